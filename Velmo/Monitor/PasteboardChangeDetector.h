/*
 * Decides, from a change count, an item count and a time passed in, whether a pasteboard change is
 * to be processed, skipped as empty or looked at again shortly. The state struct remembers the
 * settled count and one empty change under observation. Nothing here reads a clock or starts a
 * timer, so the caller must act on the decision it gets. A process decision leaves the count
 * unsettled: until markHandled is called, the same count is reported again.
 */
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

// What one look at the general pasteboard means.
template<typename App>
struct PasteboardCheckDecision {
    enum class Kind { waitEmpty, skipEmpty, process, idle };

    Kind kind = Kind::idle;
    double retryDelay = 0;          // waitEmpty
    std::optional<App> sourceApp;   // skipEmpty, process

    static PasteboardCheckDecision waitEmpty(double delay) { return {Kind::waitEmpty, delay, std::nullopt}; }
    static PasteboardCheckDecision skipEmpty(std::optional<App> app) { return {Kind::skipEmpty, 0, std::move(app)}; }
    static PasteboardCheckDecision process(std::optional<App> app) { return {Kind::process, 0, std::move(app)}; }
    static PasteboardCheckDecision idle() { return {}; }

    // Compares just the field that belongs to the kind: two waitEmpty decisions with equal delays
    // are equal whatever their sources.
    bool operator==(const PasteboardCheckDecision& other) const
    {
        if (kind != other.kind)
            return false;
        switch (kind) {
        case Kind::waitEmpty:
            return retryDelay == other.retryDelay;
        case Kind::skipEmpty:
        case Kind::process:
            return sourceApp == other.sourceApp;
        case Kind::idle:
            return true;
        }
        return true;
    }
};

// The change detector: which change count is settled, and an emptied
// pasteboard that is waiting out its grace period. Main thread only.
template<typename App>
struct PasteboardMonitorState {
    struct PendingEmpty {
        qint64 changeCount = 0;
        double firstSeenAt = 0;          // uptime, seconds
        std::optional<App> sourceApp;
    };

    qint64 handledChangeCount = 0;
    std::optional<PendingEmpty> pendingEmpty;
    double retryInterval = 0.03;
    double emptyGracePeriod = 0.15;

    // Decides what change count `c` with `n` items means. `frontmost` gives
    // the frontmost application when the source has to be chosen here.
    PasteboardCheckDecision<App> decide(qint64 c, qint64 n, std::optional<App> a, double t,
                                        const std::function<std::optional<App>()>& frontmost = {})
    {
        using D = PasteboardCheckDecision<App>;
        if (c == handledChangeCount) {
            pendingEmpty.reset();
            return D::idle();
        }
        std::optional<App> source;
        // The source noted when this empty change was first seen outranks later ones, since
        // another window may be active by the time of a recheck.
        if (pendingEmpty && pendingEmpty->changeCount == c && pendingEmpty->sourceApp)
            source = pendingEmpty->sourceApp;
        else if (a)
            source = std::move(a);
        else if (frontmost)
            source = frontmost();

        if (n != 0) {
            pendingEmpty.reset();
            return D::process(std::move(source));
        }
        // With no grace period an empty change is settled on the first look.
        if (!(emptyGracePeriod > 0)) {
            handledChangeCount = c;
            pendingEmpty.reset();
            return D::skipEmpty(std::move(source));
        }
        // A first look, or a different count, starts the grace period anew. With the defaults the
        // first wait is min(0.15, 0.03) = 0.03 s.
        if (!pendingEmpty || pendingEmpty->changeCount != c) {
            pendingEmpty = PendingEmpty{c, t, std::move(source)};
            return D::waitEmpty(std::min(emptyGracePeriod, retryInterval));
        }
        // A time earlier than the first look counts as no time elapsed; the small tolerance below
        // absorbs floating-point rounding at the limit.
        const double elapsed = std::max(0.0, t - pendingEmpty->firstSeenAt);
        if (emptyGracePeriod <= elapsed + 0.000001) {
            handledChangeCount = c;
            pendingEmpty.reset();
            return D::skipEmpty(std::move(source));
        }
        const double remaining = emptyGracePeriod - elapsed;
        // The last wait is cut to end with the grace period: after 0.14 s the delay is 0.01 s, not
        // 0.03. After 0.148 s the remaining 0.002 s is raised to 0.005 s.
        double delay = retryInterval <= remaining + 0.000001 ? retryInterval : remaining;
        delay = std::max(delay, 0.005);
        return D::waitEmpty(delay);
    }

    // Declares a change count settled.
    void markHandled(qint64 changeCount)
    {
        handledChangeCount = changeCount;
        pendingEmpty.reset();
    }
};
