#pragma once

// The one HUD model: what is on screen, the queue of waiting requests and the
// rules that decide which request wins. It owns no window or timer; its only
// timing is the 0.2 s gap after a HUD has left (finishDismissal()). Main
// thread only.

#include "HUDKit/HUDTypes.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

#include <optional>

// One HUD request.
struct PendingHUD {
    QString title;
    QString systemImage; // "" for activity and progress
    HUDStyle style = HUDStyle::Info;
    HUDIndicator indicator = HUDIndicator::symbol(QStringLiteral("checkmark"));
    HUDPlacement placement = HUDPlacement::Capsule;
    bool blocksInteraction = false; // covers the screen and swallows clicks
    std::optional<HUDDuration> duration; // none: until replaced or dismissed
};

class HUDState final : public QObject {
    Q_OBJECT
public:
    // The gap between one HUD leaving and the next one appearing.
    static constexpr HUDDuration transitionGap{200};

    HUDState() = default;
    // The instance the HUD entry points and the panel use.
    static HUDState& shared();

    bool isPresented() const { return m_isPresented; }
    // Grows (wrapping) with every presentation: the identity of the container on screen.
    quint64 showTrigger() const { return m_showTrigger; }
    // The last presented request's fields; they stay after it has left.
    QString title() const { return m_title; }
    QString systemImage() const { return m_systemImage; }
    HUDStyle style() const { return m_style; }
    HUDIndicator indicator() const { return m_indicator; }
    HUDPlacement placement() const { return m_placement; }
    bool blocksInteraction() const { return m_blocksInteraction; }
    std::optional<HUDDuration> duration() const { return m_duration; }
    // Waiting requests, oldest first.
    QList<PendingHUD> pending() const { return m_pending; }
    // Grows with every forced presentation and every dismissal.
    quint64 presentationGeneration() const { return m_generation; }
    // The gap after a HUD has left is running.
    bool isTransitioning() const { return m_isTransitioning; }

    // A status message: replaces a spinner or progress HUD at once, else waits
    // behind what is shown.
    void showStatus(const QString& title, HUDStyle style, HUDPlacement placement, HUDDuration duration);
    void showStatus(const QString& title, const QString& symbol, HUDStyle style, HUDPlacement placement,
                    HUDDuration duration);
    // A spinner: replaces whatever is shown and drops the queue.
    void showActivity(const QString& title, HUDPlacement placement, bool blocksInteraction);
    // A progress bar (value clamped to 0...1): updates a progress HUD in place,
    // else replaces whatever is shown and drops the queue.
    void showProgress(const QString& title, double value, HUDPlacement placement, bool blocksInteraction);
    // Capsule status conveniences, 2 s.
    void show(const QString& title, HUDStyle style);
    void show(const QString& title, const QString& systemImage);
    void show(const QString& title, const QString& systemImage, HUDStyle style);
    // Hides at once, drops the queue.
    void dismiss();

    // The container on screen has played its exit: the HUD leaves, and after
    // the gap the next queued request is shown unless something newer was
    // presented or dismissed meanwhile.
    QCoro::Task<void> finishDismissal();

    // Used by the in-window overlay when its container is shown again.
    void setPresented(bool presented);

Q_SIGNALS:
    // Some property changed to a different value (showTrigger changes on every
    // presentation).
    void changed();

private:
    void show(const PendingHUD& request, bool replacingCurrent);
    void showNow(const PendingHUD& request);
    void present(const PendingHUD& request);
    void presentNextIfIdle();

    template<typename T>
    void assign(T& field, const T& value)
    {
        if (!(field == value)) {
            field = value;
            m_dirty = true;
        }
    }
    void notify();

    bool m_isPresented = false;
    quint64 m_showTrigger = 0;
    QString m_title;
    QString m_systemImage;
    HUDStyle m_style = HUDStyle::Info;
    HUDIndicator m_indicator = HUDIndicator::symbol(QStringLiteral("checkmark"));
    HUDPlacement m_placement = HUDPlacement::Capsule;
    bool m_blocksInteraction = false;
    std::optional<HUDDuration> m_duration = HUDDuration(2000);
    QList<PendingHUD> m_pending;
    quint64 m_generation = 0;
    bool m_isTransitioning = false;
    bool m_dirty = false;
};
