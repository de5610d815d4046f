#pragma once

// Executors: where a job or a coroutine runs.
//
//  - mainExecutor(): the GUI thread, through the Qt event loop (the main actor).
//  - SerialExecutor: jobs one at a time, in submission order, on the shared
//    worker pool (no thread of its own). An actor is confined to one.
//  - globalExecutor(): jobs run concurrently on the worker pool (detached work).
//  - Executor::current(): the executor running the calling code. A thread with
//    a Qt event loop that is none of the above gets an executor of its own that
//    posts to that loop.
//
// Coroutines move between executors with `co_await resumeOn(executor)`;
// `runOn(executor, fn)` runs a function (plain, or returning QCoro::Task) there
// and resumes the awaiting coroutine on the executor it was running on, so a
// caller always comes back to its own thread. `runAndWait` blocks instead, for
// code that cannot be a coroutine; it runs inline when the executor is already
// running the calling code (or is blocked waiting for it further up the chain).
//
// Rules for coroutines (QCoro 0.8 resumes an awaiter on whatever thread the
// awaited task finished on, and its tasks are not safe to finish on one thread
// while being awaited on another):
//  - await work that ends on another executor only through this layer (runOn,
//    TaskHandle, sleeps, streams, actors): these always resume the awaiting
//    coroutine on its own executor;
//  - run coroutines on an executor or a thread with a Qt event loop: with none
//    to return to, a caller resumes on the thread that finished the work;
//  - give awaiters a name (`Awaiter a{...}; co_await a;`) instead of awaiting a
//    braced temporary: GCC 12 destroys such temporaries twice;
//  - the same holds for a lambda written inside a co_await expression: GCC 12
//    copies it bit by bit and destroys both copies, so whatever it captures by
//    value is released twice. No callee can undo that, so a task made from a
//    callable that owns something (a capture with a destructor) must be
//    awaited by name: `auto work = runOn(e, [data] {...}); co_await work;`.
//    Awaiting such a call directly does not compile (see NamedTask).
// Jobs must not throw; runOn and spawn carry exceptions to the awaiting code.

#include <QCoroTask>
#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class QThreadPool;

namespace platform {

class Executor : public std::enable_shared_from_this<Executor> {
public:
    using Job = std::function<void()>;

    virtual ~Executor();

    // Queues a job. Never runs it inline. Jobs posted after the executor can no
    // longer run anything (the application has gone) are dropped.
    virtual void post(Job job) = 0;

    // True while the calling thread is running a job of this executor.
    virtual bool isCurrent() const = 0;

    // A name for logs and debugging.
    virtual QString label() const = 0;

        // The executor running the calling code: the serial executor whose job is
    // running (for a global job, that job's own serial executor), else the main executor on the GUI thread, else an executor
    // for the current thread's Qt event loop; null on a thread with no loop.
    static std::shared_ptr<Executor> current();

protected:
    Executor() = default;
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
};

using ExecutorPtr = std::shared_ptr<Executor>;

// The GUI thread (the thread of the QCoreApplication).
const ExecutorPtr& mainExecutor();

// Concurrent jobs on the worker pool. Each job runs on a serial executor of its
// own (which Executor::current() returns inside it), so a coroutine started by
// a job continues one step at a time, like a task.
const ExecutorPtr& globalExecutor();

// The worker pool that serial and global executors run on.
QThreadPool* workerPool();

// One low-priority thread for decoding and scaling large images apart from
// the worker pool and Qt's global pool: Qt scales and converts images on the
// GUI thread with the global pool's help and waits for it, and on one core
// that pool has a single thread, which a decode there would hold.
QThreadPool& imageWorkPool();

class SerialExecutor;
namespace detail {
void markAsGlobalTask(SerialExecutor& executor);
bool isGlobalTask(const Executor& executor);
// Wraps a job handed to another thread through Qt's event queue.
std::function<void()> handOff(std::function<void()> job);
} // namespace detail

// Runs jobs one at a time in submission order on the worker pool.
class SerialExecutor final : public Executor {
    struct Key {};

public:
    // Serial executors are shared: queued jobs keep theirs alive.
    static std::shared_ptr<SerialExecutor> create(const QString& label = {});

    SerialExecutor(Key, const QString& label);
    ~SerialExecutor() override;

    void post(Job job) override;
    bool isCurrent() const override;
    QString label() const override;

    // Jobs queued and not yet started.
    int pendingJobs() const;

private:
    void drain();

    friend void detail::markAsGlobalTask(SerialExecutor&);
    friend bool detail::isGlobalTask(const Executor&);

    struct Queue;
    std::unique_ptr<Queue> m_queue;
    QString m_label;
    bool m_globalTask = false;
};

namespace detail {
// Marks the calling thread as running `executor` for the life of the object.
class CurrentExecutorScope {
public:
    explicit CurrentExecutorScope(Executor* executor);
    ~CurrentExecutorScope();
    CurrentExecutorScope(const CurrentExecutorScope&) = delete;
    CurrentExecutorScope& operator=(const CurrentExecutorScope&) = delete;

private:
    Executor* m_previous;
};

Executor* currentExecutorRaw();

// Executors blocked in runAndWait on behalf of the calling code (so running
// their work inline cannot break their one-at-a-time rule).
bool isHeldByCaller(const Executor* executor);
void runAndWaitImpl(const ExecutorPtr& executor, const std::function<void()>& job);

template<typename T>
struct IsQCoroTask : std::false_type {};
template<typename T>
struct IsQCoroTask<QCoro::Task<T>> : std::true_type {
    using value_type = T;
};

template<typename F>
using InvokeResult = std::invoke_result_t<std::decay_t<F>&>;

// T, or the value type of QCoro::Task<T>.
template<typename T>
struct TaskValue {
    using type = T;
};
template<typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};

// A task that can only be awaited by name (an lvalue): the task of a callable
// whose captures GCC 12 would release twice if the call were written inside
// the co_await expression (see the rules above).
template<typename T>
class NamedTask : public QCoro::Task<T> {
public:
    NamedTask(QCoro::Task<T>&& task) noexcept
        : QCoro::Task<T>(std::move(task))
    {
    }
    NamedTask(NamedTask&&) noexcept = default;
    NamedTask& operator=(NamedTask&&) noexcept = default;

    auto operator co_await() const& noexcept { return QCoro::Task<T>::operator co_await(); }
    // `co_await runOn(e, [owned] {...})`: name the task first,
    // `auto work = runOn(e, [owned] {...}); co_await work;`.
    void operator co_await() const&& = delete;
};

// What runOn, perform and the actor calls return for a callable F: a plain
// task when F owns nothing (references, pointers, no captures), else a NamedTask.
template<typename F, typename T>
using TaskFor = std::conditional_t<std::is_trivially_destructible_v<std::decay_t<F>>, QCoro::Task<T>, NamedTask<T>>;

template<typename F>
struct RunResult {
    using type = InvokeResult<F>;
};
template<typename F>
    requires IsQCoroTask<InvokeResult<F>>::value
struct RunResult<F> {
    using type = typename IsQCoroTask<InvokeResult<F>>::value_type;
};

// Holds a value or an exception.
template<typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    T take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};
template<>
struct Outcome<void> {
    std::exception_ptr error;
    void take()
    {
        if (error)
            std::rethrow_exception(error);
    }
};

// Resumes `h` on `home`, or inline when there is no home to go back to.
void resumeOnHome(const ExecutorPtr& home, std::coroutine_handle<> h);

template<typename F>
auto invokeStoring(F& fn, Outcome<typename RunResult<F>::type>& out) -> void
{
    using R = typename RunResult<F>::type;
    try {
        if constexpr (std::is_void_v<R>)
            fn();
        else
            out.value.emplace(fn());
    } catch (...) {
        out.error = std::current_exception();
    }
}

// Runs a coroutine-returning function to completion on the executor it was
// started on, then hands the outcome back to `home`.
template<typename F, typename R>
QCoro::Task<void> driveTask(F fn, Outcome<R>* out, ExecutorPtr home, std::coroutine_handle<> h)
{
    try {
        if constexpr (std::is_void_v<R>)
            co_await fn();
        else
            out->value.emplace(co_await fn());
    } catch (...) {
        out->error = std::current_exception();
    }
    resumeOnHome(home, h);
}

template<typename F>
class RunOnAwaitable {
public:
    using R = typename RunResult<F>::type;

    RunOnAwaitable(ExecutorPtr target, F fn)
        : m_target(std::move(target))
        , m_fn(std::move(fn))
        , m_home(Executor::current())
    {
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> h)
    {
        m_target->post([this, h] {
            if constexpr (IsQCoroTask<InvokeResult<F>>::value) {
                // The driver frees itself when it finishes.
                driveTask<F, R>(std::move(m_fn), &m_outcome, m_home, h);
            } else {
                invokeStoring(m_fn, m_outcome);
                resumeOnHome(m_home, h);
            }
        });
    }

    R await_resume() { return m_outcome.take(); }

private:
    ExecutorPtr m_target;
    F m_fn;
    ExecutorPtr m_home;
    Outcome<R> m_outcome;
};
} // namespace detail

// `co_await resumeOn(executor)` continues the coroutine on `executor`. It does
// not suspend when the executor is already running the calling code.
class ResumeOn {
public:
    explicit ResumeOn(ExecutorPtr executor, bool always = false)
        : m_executor(std::move(executor))
        , m_always(always)
    {
    }
    bool await_ready() const noexcept { return !m_executor || (!m_always && m_executor->isCurrent()); }
    void await_suspend(std::coroutine_handle<> h)
    {
        m_executor->post([h] { h.resume(); });
    }
    void await_resume() const noexcept {}

private:
    ExecutorPtr m_executor;
    bool m_always;
};

inline ResumeOn resumeOn(ExecutorPtr executor) { return ResumeOn(std::move(executor)); }

// Gives other jobs of the current executor a turn, then continues.
inline ResumeOn yieldNow() { return ResumeOn(Executor::current(), true); }

namespace detail {
template<typename F>
auto runOnTask(ExecutorPtr executor, F fn) -> QCoro::Task<typename RunResult<F>::type>
{
    // A named awaiter: GCC 12 mishandles some temporaries in co_await operands.
    RunOnAwaitable<F> awaiter(std::move(executor), std::move(fn));
    co_return co_await awaiter;
}
} // namespace detail

// Runs `fn` on `executor` and resumes the awaiting coroutine on its own
// executor (see Executor::current) with the result or the exception. `fn` may
// be a plain function or return a QCoro::Task, which then runs on `executor`
// (its own awaits decide where it continues). The job is queued at once; the
// body never runs inline in the caller. With no executor to return to (a
// thread without an event loop) the caller resumes on `executor`. When `fn`
// owns captures the task must be awaited by name (see detail::NamedTask).
template<typename F>
auto runOn(ExecutorPtr executor, F fn) -> detail::TaskFor<F, typename detail::RunResult<F>::type>
{
    return detail::runOnTask(std::move(executor), std::move(fn));
}

// Runs `fn` on `executor` and blocks until it has finished; returns its result
// or rethrows its exception. Inline when `executor` is running the calling code.
// Blocking the main thread on work that itself waits for the main thread
// deadlocks, as with any blocking call.
template<typename F>
auto runAndWait(const ExecutorPtr& executor, F&& fn) -> std::invoke_result_t<F&>
{
    using R = std::invoke_result_t<F&>;
    if (executor->isCurrent() || detail::isHeldByCaller(executor.get()))
        return fn();
    detail::Outcome<R> outcome;
    detail::runAndWaitImpl(executor, [&] {
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                outcome.value.emplace(fn());
        } catch (...) {
            outcome.error = std::current_exception();
        }
    });
    return outcome.take();
}

} // namespace platform
