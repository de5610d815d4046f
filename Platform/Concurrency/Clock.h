#pragma once

// Clocks and cancellable sleeps.
//
// Two time bases: the boot-time clock keeps counting while the machine is
// suspended (CLOCK_BOOTTIME), the monotonic one stops (CLOCK_MONOTONIC, which is
// what QTimer and QCoro's sleeps use). Sleeps default to the boot-time clock, so
// a wait of an hour spans a suspend as it should. The clock is injectable:
// ManualClock moves time only when a test says so, and can simulate a suspend.

#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Executor.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

enum class ClockKind {
    Boot,      // counts suspended time
    Monotonic, // stops while suspended
};

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimerId = quint64;

    virtual ~Clock();

    // Time since an arbitrary origin on the given time base.
    virtual Duration now(ClockKind kind) const = 0;

    // Calls `fire` once, on a thread of the clock's choosing, when the time base
    // reaches `deadline`. Ids are never 0.
    virtual TimerId schedule(ClockKind kind, Duration deadline, std::function<void()> fire) = 0;

    // Removes a timer; once this returns its callback will not start.
    virtual void cancel(TimerId id) = 0;

    // The real clocks (timerfd on a timer thread of this layer).
    static Clock& system();
};

// A clock for tests: time moves only through advance() and suspend(). Due
// timers fire on the calling thread, in deadline order, before they return.
class ManualClock final : public Clock {
public:
    ManualClock() = default;

    Duration now(ClockKind kind) const override;
    TimerId schedule(ClockKind kind, Duration deadline, std::function<void()> fire) override;
    void cancel(TimerId id) override;

    // Both time bases move on.
    void advance(Duration by);
    // Only the boot-time base moves on, as during a system suspend.
    void suspend(Duration by);

    int pendingTimers() const;

private:
    void fireDue();

    struct Timer {
        ClockKind kind;
        Duration deadline;
        std::function<void()> fire;
    };
    mutable std::mutex m_mutex;
    Duration m_boot{0};
    Duration m_monotonic{0};
    TimerId m_nextId = 1;
    std::map<TimerId, Timer> m_timers;
};

struct SleepOptions {
    Clock* clock = nullptr; // null: Clock::system()
    ClockKind kind = ClockKind::Boot;
};

// Suspends for `duration` (measured on the chosen clock) and resumes on the
// caller's executor. Throws cancellationError() promptly when `token` is
// cancelled, also when it already is. A zero or negative duration only checks
// for cancellation.
QCoro::Task<void> sleepFor(Clock::Duration duration, CancellationToken token = {}, SleepOptions options = {});

// As sleepFor, up to a deadline on the chosen time base.
QCoro::Task<void> sleepUntil(Clock::Duration deadline, CancellationToken token = {}, SleepOptions options = {});

} // namespace platform
