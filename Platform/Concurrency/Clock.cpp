/*
 * Provides timers backed by timerfd, a hand-driven clock for tests, and coroutine sleeps on top of
 * either. The system clock records each timer in a locked map and hands its descriptor to one
 * process-wide timer thread, where a socket notifier fires it. A sleep registers a timer and a
 * cancellation callback on one shared state; the first to arrive wins and sends the coroutine back
 * to the executor it suspended on. Locks are taken in the order sleep state, then clock, and
 * clocks run callbacks with their own mutex released.
 */
#include "Platform/Concurrency/Clock.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace platform {

Q_LOGGING_CATEGORY(lcClock, "Platform.Concurrency.Clock", QtInfoMsg)

Clock::~Clock() = default;

// --- the real clocks ----------------------------------------------------------

namespace {

// Serves both now() and timerfd_create, so a deadline computed from now() is on the same time base
// the kernel compares it with.
clockid_t clockId(ClockKind kind) { return kind == ClockKind::Boot ? CLOCK_BOOTTIME : CLOCK_MONOTONIC; }

class SystemClock final : public Clock {
public:
    Duration now(ClockKind kind) const override
    {
        timespec ts{};
        clock_gettime(clockId(kind), &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    TimerId schedule(ClockKind kind, Duration deadline, std::function<void()> fire) override
    {
        auto timer = std::make_shared<Timer>();
        timer->fire = std::move(fire);
        TimerId id;
        {
            // The timer enters the map before any job is posted, because fireTimer() takes a
            // missing id to mean that the timer was cancelled.
            std::lock_guard lock(m_mutex);
            id = m_nextId++;
            m_timers.emplace(id, timer);
        }

        const int fd = ::timerfd_create(clockId(kind), TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            qCWarning(lcClock) << "timerfd_create failed:" << errno << "; firing at once";
            // Even without a descriptor the callback goes through the timer thread instead of
            // running inside schedule(). SleepAwaitable calls schedule() with its state locked,
            // and an inline callback would lock the same mutex again.
            post([this, id] { fireTimer(id); });
            return id;
        }
        itimerspec spec{};
        // A zero it_value would disarm the timer, so deadlines of 0 or less become 1 ns, an
        // absolute time already past that expires at once. A deadline of 1500000000 ns splits into
        // 1 s and 500000000 ns.
        const auto ns = std::max<Duration::rep>(deadline.count(), 1);
        spec.it_value.tv_sec = time_t(ns / 1000000000);
        spec.it_value.tv_nsec = long(ns % 1000000000);
        ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
        timer->fd = fd;
        // A notifier must be created on the thread whose event loop watches it. If cancel() got in
        // before this job, `done` is set and the descriptor is closed without a notifier being
        // made.
        post([this, id, timer] {
            if (timer->done.load())
                return release(timer);
            timer->notifier = new QSocketNotifier(timer->fd, QSocketNotifier::Read);
            QObject::connect(timer->notifier, &QSocketNotifier::activated, timer->notifier, [this, id] {
                fireTimer(id);
            });
        });
        return id;
    }

    void cancel(TimerId id) override
    {
        std::shared_ptr<Timer> timer;
        {
            // Erasing under the mutex settles the race with fireTimer(): whichever finds the id in
            // the map takes the timer, and the other returns.
            std::lock_guard lock(m_mutex);
            auto it = m_timers.find(id);
            if (it == m_timers.end())
                return;
            timer = it->second;
            m_timers.erase(it);
            timer->done = true;
        }
        // The notifier may only be deleted on its own thread, so the release is queued there,
        // behind the setup job from schedule().
        post([timer] { release(timer); });
    }

private:
    struct Timer {
        std::function<void()> fire;
        int fd = -1;
        QSocketNotifier* notifier = nullptr; // lives on the timer thread
        std::atomic<bool> done{false};
        ~Timer()
        {
            // Only timers still pending at exit get here with resources left.
            delete notifier;
            if (fd >= 0)
                ::close(fd);
        }
    };

    // Runs on the timer thread.
    void fireTimer(TimerId id)
    {
        std::shared_ptr<Timer> timer;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_timers.find(id);
            if (it == m_timers.end())
                return;
            timer = it->second;
            m_timers.erase(it);
            timer->done = true;
        }
        release(timer);
        if (timer->fire)
            timer->fire();
        timer->fire = nullptr;
    }

    // Runs on the timer thread.
    static void release(const std::shared_ptr<Timer>& timer)
    {
        // Both fields are reset so that a second call does nothing. A timer cancelled before its
        // setup job ran is released by that job and then again by the one cancel() posted.
        delete timer->notifier;
        timer->notifier = nullptr;
        if (timer->fd >= 0)
            ::close(timer->fd);
        timer->fd = -1;
    }

    void post(std::function<void()> job)
    {
        TimerThread& t = timerThread();
        // Holding the lock keeps the receiver from being deleted during invokeMethod. Once
        // shutdown has cleared it, jobs are dropped.
        std::lock_guard lock(t.mutex);
        if (t.receiver)
            QMetaObject::invokeMethod(t.receiver, detail::handOff(std::move(job)), Qt::QueuedConnection);
    }

    // One thread with an event loop for every timer of the process; stopped
    // when the application object goes away.
    struct TimerThread {
        std::mutex mutex;
        QThread* thread = nullptr;
        QObject* receiver = nullptr;
    };
    static TimerThread& timerThread()
    {
        // The struct is never deleted, so post() can still lock its mutex after the thread has
        // been stopped.
        static TimerThread* t = [] {
            auto* tt = new TimerThread;
            tt->thread = new QThread;
            tt->thread->setObjectName(QStringLiteral("velmo.timers"));
            tt->receiver = new QObject;
            tt->receiver->moveToThread(tt->thread);
            tt->thread->start();
            qAddPostRoutine([] {
                TimerThread& t = timerThread();
                QObject* receiver;
                {
                    std::lock_guard lock(t.mutex);
                    // Clearing the receiver first stops new posts. The loop is then ended and
                    // joined, so no job can be running when the receiver is deleted.
                    receiver = std::exchange(t.receiver, nullptr);
                }
                t.thread->quit();
                t.thread->wait();
                delete receiver;
                delete t.thread;
                t.thread = nullptr;
            });
            return tt;
        }();
        return *t;
    }

    std::mutex m_mutex;
    TimerId m_nextId = 1;
    std::map<TimerId, std::shared_ptr<Timer>> m_timers;
};

} // namespace

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

// --- ManualClock ----------------------------------------------------------------

Clock::Duration ManualClock::now(ClockKind kind) const
{
    std::lock_guard lock(m_mutex);
    return kind == ClockKind::Boot ? m_boot : m_monotonic;
}

Clock::TimerId ManualClock::schedule(ClockKind kind, Duration deadline, std::function<void()> fire)
{
    TimerId id;
    {
        std::lock_guard lock(m_mutex);
        id = m_nextId++;
        // Nothing fires from here, even if the deadline has already passed; the timer waits for
        // the next advance() or suspend().
        m_timers.emplace(id, Timer{kind, deadline, std::move(fire)});
    }
    return id;
}

void ManualClock::cancel(TimerId id)
{
    std::lock_guard lock(m_mutex);
    m_timers.erase(id);
}

void ManualClock::advance(Duration by)
{
    {
        std::lock_guard lock(m_mutex);
        m_boot += by;
        m_monotonic += by;
    }
    fireDue();
}

// Starting from zero, a suspend of one hour puts the boot base at 1 h and leaves the monotonic one
// at 0, so a Boot timer due at 30 min fires and a Monotonic one does not.
void ManualClock::suspend(Duration by)
{
    {
        std::lock_guard lock(m_mutex);
        m_boot += by;
    }
    fireDue();
}

int ManualClock::pendingTimers() const
{
    std::lock_guard lock(m_mutex);
    return int(m_timers.size());
}

// Takes one due timer per round and searches again, so timers that a callback adds or cancels are
// taken into account. Time has already moved in full: after advancing 5 s from zero, timers due at
// 1 s and 3 s fire in that order and both read 5 s.
void ManualClock::fireDue()
{
    for (;;) {
        std::function<void()> fire;
        {
            std::lock_guard lock(m_mutex);
            auto best = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                const Duration now = it->second.kind == ClockKind::Boot ? m_boot : m_monotonic;
                if (it->second.deadline > now)
                    continue;
                // The strict comparison leaves equal deadlines to the lower id, so to the timer
                // scheduled first.
                if (best == m_timers.end() || it->second.deadline < best->second.deadline)
                    best = it;
            }
            if (best == m_timers.end())
                return;
            fire = std::move(best->second.fire);
            m_timers.erase(best);
        }
        // Called unlocked, since the callback may schedule, cancel or read this clock.
        fire();
    }
}

// --- sleeps ---------------------------------------------------------------------

namespace {

// Resolved exactly once: by the timer or by cancellation.
class SleepAwaitable {
public:
    SleepAwaitable(Clock& clock, ClockKind kind, Clock::Duration deadline, CancellationToken token)
        : m_state(std::make_shared<State>())
        , m_clock(clock)
        , m_kind(kind)
        , m_deadline(deadline)
        , m_token(std::move(token))
    {
    }

    // Cancellation is checked before the deadline, so a cancelled token throws even if the time
    // has already come. Returning true skips the suspension, and await_resume() then reports the
    // outcome.
    bool await_ready()
    {
        if (m_token.isCancelled()) {
            m_state->cancelled = true;
            return true;
        }
        return m_clock.now(m_kind) >= m_deadline;
    }

    void await_suspend(std::coroutine_handle<> h)
    {
        // Work on copies: once the timer or the cancellation has resolved the
        // sleep, the coroutine (and this awaitable) may be gone.
        auto state = m_state;
        Clock* clock = &m_clock;
        const ClockKind kind = m_kind;
        const Clock::Duration deadline = m_deadline;
        const CancellationToken token = m_token;
        // Home and handle are stored before the timer or the callback exists, because either may
        // resolve the sleep at once from another thread.
        state->home = Executor::current();
        state->handle = h;
        state->clock = clock;
        {
            // A timer that fires immediately blocks in resolve() on this mutex until its id is
            // stored.
            std::lock_guard lock(state->mutex);
            state->timer = clock->schedule(kind, deadline, [state] { state->resolve(false); });
        }
        CancellationRegistration registration = token.onCancel([state] { state->resolve(true); });
        // If the sleep was resolved meanwhile, the registration stays in the local variable and is
        // removed when this function returns. Storing it then would be too late, as resolve() has
        // already collected the field.
        std::lock_guard lock(state->mutex);
        if (!state->resolved)
            state->registration = std::move(registration);
    }

    void await_resume()
    {
        if (m_state->cancelled)
            throw cancellationError();
    }

private:
    struct State {
        std::mutex mutex;
        bool resolved = false;
        bool cancelled = false;
        // Not owned: the clock must outlive every sleep that uses it.
        Clock* clock = nullptr;
        Clock::TimerId timer = 0;
        ExecutorPtr home;
        std::coroutine_handle<> handle;
        CancellationRegistration registration;

        void resolve(bool byCancel)
        {
            CancellationRegistration done;
            {
                std::lock_guard lock(mutex);
                if (resolved)
                    return;
                resolved = true;
                cancelled = byCancel;
                if (byCancel && timer)
                    clock->cancel(timer);
                // Moved out under the lock but reset after it, because the reset takes the token's
                // mutex. It also drops the callback kept in the token, which holds a reference to
                // this state.
                done = std::move(registration);
            }
            done.reset();
            const auto h = handle;
            const ExecutorPtr target = std::move(home);
            detail::resumeOnHome(target, h);
        }
    };

    std::shared_ptr<State> m_state;
    Clock& m_clock;
    ClockKind m_kind;
    Clock::Duration m_deadline;
    CancellationToken m_token;
};

} // namespace

QCoro::Task<void> sleepUntil(Clock::Duration deadline, CancellationToken token, SleepOptions options)
{
    Clock& clock = options.clock ? *options.clock : Clock::system();
    SleepAwaitable awaiter(clock, options.kind, deadline, std::move(token));
    co_await awaiter;
}

QCoro::Task<void> sleepFor(Clock::Duration duration, CancellationToken token, SleepOptions options)
{
    Clock& clock = options.clock ? *options.clock : Clock::system();
    // Checked before the duration, so that a zero or negative sleep still throws when cancelled.
    token.throwIfCancelled();
    if (duration <= Clock::Duration::zero())
        co_return;
    // The deadline is fixed once, before suspending: at 5 s on the chosen base, a sleep of 2 s
    // ends at 7 s.
    SleepAwaitable awaiter(clock, options.kind, clock.now(options.kind) + duration, std::move(token));
    co_await awaiter;
}

} // namespace platform
