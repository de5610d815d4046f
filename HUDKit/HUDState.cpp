/*
 * Decides which HUD is on screen and which requests wait. A request either joins the queue or
 * reaches present(), which copies it into the fields. Fields are set through assign(), which marks
 * the model dirty on a real difference, and notify() turns that mark into one changed() signal.
 * The generation counter lets finishDismissal() notice, after its gap, that a forced show or a
 * dismissal overtook it.
 */
#include "HUDKit/HUDState.h"

#include "HUDKit/HUDTimer.h"

#include <algorithm>

HUDState& HUDState::shared()
{
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static HUDState* state = new HUDState;
    return *state;
}

void HUDState::notify()
{
    if (!m_dirty)
        return;
    // Cleared before the signal, so a slot that changes the model again sets a mark of its own.
    m_dirty = false;
    Q_EMIT changed();
}

void HUDState::show(const PendingHUD& request, bool replacingCurrent)
{
    // Spinners and progress HUDs carry no duration, so a status takes over from them. Behind
    // another status, or during the gap, it falls through to the queue.
    if (replacingCurrent && m_isPresented && !m_indicator.isSymbol()) {
        showNow(request);
        return;
    }
    if (!m_isPresented && !m_isTransitioning) {
        present(request);
        return;
    }
    m_pending.append(request);
    m_dirty = true;
    notify();
}

void HUDState::showNow(const PendingHUD& request)
{
    // Outdates a finishDismissal() still waiting in its gap, which then leaves the transition flag
    // to this method.
    ++m_generation;
    if (!m_pending.isEmpty()) {
        m_pending.clear();
        m_dirty = true;
    }
    assign(m_isTransitioning, false);
    m_dirty = true;
    present(request);
}

void HUDState::present(const PendingHUD& request)
{
    assign(m_title, request.title);
    assign(m_systemImage, request.systemImage);
    assign(m_style, request.style);
    assign(m_indicator, request.indicator);
    assign(m_placement, request.placement);
    assign(m_blocksInteraction, request.blocksInteraction);
    assign(m_duration, request.duration);
    assign(m_isPresented, true);
    ++m_showTrigger; // unsigned: wraps
    m_dirty = true;
    notify();
}

void HUDState::presentNextIfIdle()
{
    if (m_isPresented || m_isTransitioning || m_pending.isEmpty())
        return;
    // Taken out of the queue before present() emits changed(), since a slot may alter the queue.
    const PendingHUD next = m_pending.takeFirst();
    m_dirty = true;
    present(next);
}

QCoro::Task<void> HUDState::finishDismissal()
{
    // Remembered across the wait: if it is 5 here and dismiss() makes it 6 during the gap, the
    // coroutine ends without touching the newer state.
    const quint64 generation = m_generation;
    assign(m_isPresented, false);
    assign(m_isTransitioning, true);
    notify();
    co_await hudSleep(transitionGap);
    if (m_generation != generation)
        co_return;
    assign(m_isTransitioning, false);
    notify();
    presentNextIfIdle();
}

void HUDState::dismiss()
{
    ++m_generation;
    m_dirty = true;
    if (!m_pending.isEmpty())
        m_pending.clear();
    // No gap follows a direct dismissal: with both flags down, the next request is presented at
    // once.
    assign(m_isTransitioning, false);
    assign(m_isPresented, false);
    assign(m_blocksInteraction, false);
    notify();
}

void HUDState::showProgress(const QString& title, double value, HUDPlacement placement, bool blocksInteraction)
{
    // NaN passes the clamp unchanged, as it never compares.
    const double v = std::min(std::max(value, 0.0), 1.0);
    // Updating in place leaves the show trigger, the generation and the queue alone, so the same
    // container stays on screen while its bar moves.
    if (m_isPresented && m_indicator.kind() == HUDIndicator::Kind::Progress) {
        assign(m_title, title);
        assign(m_indicator, HUDIndicator::progress(v));
        assign(m_placement, placement);
        assign(m_blocksInteraction, blocksInteraction);
        assign(m_duration, std::optional<HUDDuration>());
        assign(m_style, HUDStyle::Info);
        assign(m_systemImage, QString());
        notify();
        return;
    }
    showNow(PendingHUD{title, QString(), HUDStyle::Info, HUDIndicator::progress(v), placement, blocksInteraction,
                       std::nullopt});
}

void HUDState::showStatus(const QString& title, HUDStyle style, HUDPlacement placement, HUDDuration duration)
{
    showStatus(title, symbolName(style), style, placement, duration);
}

void HUDState::showStatus(const QString& title, const QString& symbol, HUDStyle style, HUDPlacement placement,
                          HUDDuration duration)
{
    show(PendingHUD{title, symbol, style, HUDIndicator::symbol(symbol), placement, false, duration}, true);
}

void HUDState::showActivity(const QString& title, HUDPlacement placement, bool blocksInteraction)
{
    showNow(PendingHUD{title, QString(), HUDStyle::Info, HUDIndicator::activity(), placement, blocksInteraction,
                       std::nullopt});
}

void HUDState::show(const QString& title, HUDStyle style) { show(title, symbolName(style), style); }

void HUDState::show(const QString& title, const QString& systemImage) { show(title, systemImage, HUDStyle::Info); }

void HUDState::show(const QString& title, const QString& systemImage, HUDStyle style)
{
    show(PendingHUD{title, systemImage, style, HUDIndicator::symbol(systemImage), HUDPlacement::Capsule, false,
                    HUDDuration(2000)},
         true);
}

void HUDState::setPresented(bool presented)
{
    // Changes visibility alone; no gap starts and no queued request is presented.
    assign(m_isPresented, presented);
    notify();
}
