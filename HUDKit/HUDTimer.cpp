/*
 * Runs one-shot sleeps and callbacks against a fixed deadline on the HUD clock. hudSleep() and
 * hudAfter() each take a child of one process-wide token, so cancelling that parent ends them
 * together. Both wait in sleepUntilDeadline(), which turns an exception into an early return, so
 * fireAt() has to check the token itself before calling back.
 */
#include "HUDKit/HUDTimer.h"

#include "Platform/Concurrency/Task.h"

#include <QPointer>

namespace {

// The parent of every HUD timer's token: cancelled by hudShutdown().
const platform::CancellationToken& hudLifetime()
{
    static const platform::CancellationToken token;
    return token;
}

QCoro::Task<void> sleepUntilDeadline(platform::Clock::Duration deadline, platform::CancellationToken token)
{
    try {
        co_await platform::sleepUntil(deadline, token, {&hudClock(), platform::ClockKind::Boot});
    } catch (...) {
    }
}

QCoro::Task<void> fireAt(platform::Clock::Duration deadline, platform::CancellationToken token, QPointer<QObject> guard,
                         bool guarded, std::function<void()> fn)
{
    co_await sleepUntilDeadline(deadline, token);
    // A null QPointer is ambiguous: the flag tells a destroyed guard, which stops the call, from
    // no guard at all, which does not.
    if (token.isCancelled() || (guarded && !guard))
        co_return;
    fn();
}

} // namespace

QCoro::Task<void> hudSleep(HUDDuration duration, platform::CancellationToken token)
{
    const auto deadline = hudClock().now(platform::ClockKind::Boot) + duration;
    const platform::CancellationToken linked = hudLifetime().child();
    // The child already follows the shared parent; this links the caller's token to it as well.
    // The registration is a local so that it lasts as long as the sleep.
    const platform::CancellationRegistration forward = token.onCancel([linked] { linked.cancel(); });
    co_await sleepUntilDeadline(deadline, linked);
}

platform::CancellationToken hudAfter(HUDDuration duration, QObject* guard, std::function<void()> fn)
{
    platform::CancellationToken token = hudLifetime().child();
    const auto deadline = hudClock().now(platform::ClockKind::Boot) + duration;
    // The coroutine frame outlives the dropped task and frees itself at the end.
    fireAt(deadline, token, QPointer<QObject>(guard), guard != nullptr, std::move(fn));
    return token;
}

// The parent is never replaced, so timers made later also descend from a cancelled token.
void hudCancelTimers() { hudLifetime().cancel(); }
