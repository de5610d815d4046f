#pragma once

// Tasks: units of asynchronous work, as QCoro::Task<T> coroutines, and handles
// to unstructured tasks started with spawn()/detach().
//
// QCoro 0.8's tasks start at once in the caller and cannot be cancelled. Here:
//  - spawn() never runs the body inline: it starts on the chosen executor's next
//    turn, and returns a TaskHandle that can be cancelled and awaited (by any
//    number of waiters, each resuming on its own executor);
//  - cancellation travels in an explicit TaskContext: the body receives its
//    context and checks it (checkCancellation, or the waits of this layer that
//    take its token).
//
// Task-local values: there are none implicitly. A TaskContext carries them
// explicitly and is passed down by the code that needs them; a spawned task
// gets a copy of its creator's values, and a child context shares them.

#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Executor.h"

#include <QCoroTask>

#include <any>
#include <coroutine>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// Identifies one task-local value of type T. Define keys as static objects;
// the key's address is its identity.
template<typename T>
class TaskLocal {
public:
    explicit TaskLocal(const char* name)
        : m_name(name)
    {
    }
    const char* name() const { return m_name; }

private:
    const char* m_name;
};

class TaskContext {
public:
    // A root context: a fresh token and no values.
    TaskContext() = default;
    explicit TaskContext(CancellationToken token)
        : m_token(std::move(token))
    {
    }

    const CancellationToken& token() const { return m_token; }
    bool isCancelled() const { return m_token.isCancelled(); }
    // Throws cancellationError() when cancelled.
    void checkCancellation() const { m_token.throwIfCancelled(); }

    // Same values; a token that is cancelled with this one, or on its own.
    TaskContext child() const { return TaskContext(m_token.child(), m_values); }
    // Same values; a fresh token not tied to this one's cancellation.
    TaskContext detached() const { return TaskContext(CancellationToken(), m_values); }

    // The value bound to `key`, if any.
    template<typename T>
    const T* value(const TaskLocal<T>& key) const
    {
        if (!m_values)
            return nullptr;
        auto it = m_values->find(&key);
        return it == m_values->end() ? nullptr : std::any_cast<T>(&it->second);
    }

    // This context with `key` bound to `value` (same token).
    template<typename T>
    TaskContext with(const TaskLocal<T>& key, T value) const
    {
        auto values = m_values ? std::make_shared<Values>(*m_values) : std::make_shared<Values>();
        (*values)[&key] = std::any(std::move(value));
        return TaskContext(m_token, std::move(values));
    }

private:
    using Values = std::map<const void*, std::any>;
    TaskContext(CancellationToken token, std::shared_ptr<const Values> values)
        : m_token(std::move(token))
        , m_values(std::move(values))
    {
    }

    CancellationToken m_token;
    std::shared_ptr<const Values> m_values;
};

namespace detail {

// Parked coroutines to resume on their own executors once something happens.
class Waiters {
public:
    void add(std::coroutine_handle<> h) { m_list.push_back({Executor::current(), h}); }
    void resumeAll()
    {
        auto list = std::move(m_list);
        m_list.clear();
        for (auto& w : list)
            resumeOnHome(w.home, w.handle);
    }
    bool empty() const { return m_list.empty(); }

private:
    struct Waiter {
        ExecutorPtr home;
        std::coroutine_handle<> handle;
    };
    std::vector<Waiter> m_list;
};

} // namespace detail

// A one-shot event that coroutines can wait for; thread-safe.
class AsyncEvent {
public:
    AsyncEvent()
        : m_state(std::make_shared<State>())
    {
    }

    void set() const
    {
        std::unique_lock lock(m_state->mutex);
        if (m_state->set)
            return;
        m_state->set = true;
        detail::Waiters waiters = std::move(m_state->waiters);
        lock.unlock();
        waiters.resumeAll();
    }
    bool isSet() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->set;
    }

    // Waits until set; resumes on the caller's executor. Not cut short by cancellation.
    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const
            {
                std::lock_guard lock(state->mutex);
                return state->set;
            }
            bool await_suspend(std::coroutine_handle<> h)
            {
                std::lock_guard lock(state->mutex);
                if (state->set)
                    return false;
                state->waiters.add(h);
                return true;
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{m_state};
    }

private:
    struct State {
        std::mutex mutex;
        bool set = false;
        detail::Waiters waiters;
    };
    std::shared_ptr<State> m_state;
};

namespace detail {

template<typename T>
struct TaskState {
    std::mutex mutex;
    bool finished = false;
    Outcome<T> outcome;
    Waiters waiters;
    TaskContext context;

    void finish(Outcome<T>&& result)
    {
        std::unique_lock lock(mutex);
        outcome = std::move(result);
        finished = true;
        Waiters w = std::move(waiters);
        lock.unlock();
        w.resumeAll();
    }

    // Waits for the outcome; a copy for each waiter.
    struct Awaiter {
        std::shared_ptr<TaskState> state;
        bool await_ready()
        {
            std::lock_guard lock(state->mutex);
            return state->finished;
        }
        bool await_suspend(std::coroutine_handle<> h)
        {
            std::lock_guard lock(state->mutex);
            if (state->finished)
                return false;
            state->waiters.add(h);
            return true;
        }
        T await_resume()
        {
            std::lock_guard lock(state->mutex);
            if (state->outcome.error)
                std::rethrow_exception(state->outcome.error);
            if constexpr (!std::is_void_v<T>)
                return *state->outcome.value;
        }
    };
};

template<typename F>
using SpawnResult = std::invoke_result_t<std::decay_t<F>&, const TaskContext&>;

template<typename F>
struct SpawnValue {
    using type = SpawnResult<F>;
};
template<typename F>
    requires IsQCoroTask<SpawnResult<F>>::value
struct SpawnValue<F> {
    using type = typename IsQCoroTask<SpawnResult<F>>::value_type;
};

template<typename T, typename F>
QCoro::Task<void> runSpawned(std::shared_ptr<TaskState<T>> state, F fn)
{
    Outcome<T> outcome;
    try {
        const TaskContext& context = state->context;
        if constexpr (IsQCoroTask<SpawnResult<F>>::value) {
            if constexpr (std::is_void_v<T>)
                co_await fn(context);
            else
                outcome.value.emplace(co_await fn(context));
        } else {
            if constexpr (std::is_void_v<T>)
                fn(context);
            else
                outcome.value.emplace(fn(context));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    state->finish(std::move(outcome));
}

} // namespace detail

// A handle to a spawned task. Copies refer to the same task. Dropping every
// handle does not cancel the task.
template<typename T>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state)
        : m_state(std::move(state))
    {
    }

    // Cancels the task's context (and every child of it).
    void cancel() const
    {
        if (m_state)
            m_state->context.token().cancel();
    }
    bool isCancelled() const { return m_state && m_state->context.isCancelled(); }
    bool isFinished() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->finished;
    }
    bool isValid() const { return bool(m_state); }
    const TaskContext& context() const { return m_state->context; }

    // Waits for the task and gives its value or rethrows its error; resumes on
    // the caller's executor. Awaiting does not cancel the task when the waiter is
    // cancelled (see value(token)).
    auto operator co_await() const { return typename detail::TaskState<T>::Awaiter{m_state}; }

    QCoro::Task<T> value() const
    {
        auto state = m_state;
        typename detail::TaskState<T>::Awaiter awaiter{state};
        co_return co_await awaiter;
    }

    // As value(), and cancels the task when `token` is cancelled while waiting
    // (the task still decides its own outcome).
    QCoro::Task<T> value(CancellationToken token) const
    {
        auto state = m_state;
        auto registration = token.onCancel([state] { state->context.token().cancel(); });
        typename detail::TaskState<T>::Awaiter awaiter{state};
        co_return co_await awaiter;
    }

private:
    std::shared_ptr<detail::TaskState<T>> m_state;
};

namespace detail {

// The handle of a task whose callable owns captures: it can only be awaited
// by name, like NamedTask (GCC 12 releases the captures of a lambda written
// inside a co_await expression twice). Name the handle first:
// `auto task = spawn(e, c, [owned](const TaskContext&) {...}); co_await task;`.
template<typename T>
class NamedTaskHandle : public TaskHandle<T> {
public:
    using TaskHandle<T>::TaskHandle;

    auto operator co_await() const& { return TaskHandle<T>::operator co_await(); }
    void operator co_await() const&& = delete;
    QCoro::Task<T> value() const& { return TaskHandle<T>::value(); }
    void value() const&& = delete;
    QCoro::Task<T> value(CancellationToken token) const& { return TaskHandle<T>::value(std::move(token)); }
    void value(CancellationToken) const&& = delete;
};

// What spawn returns for a callable F: a plain handle when F owns nothing
// (references, pointers, no captures), else a NamedTaskHandle.
template<typename F, typename T>
using HandleFor = std::conditional_t<std::is_trivially_destructible_v<std::decay_t<F>>, TaskHandle<T>, NamedTaskHandle<T>>;

} // namespace detail

// Starts `fn(context)` (a plain function, or one returning QCoro::Task) on
// `executor`'s next turn, never inline. The task runs under `context.child()`:
// cancelling `context` reaches it, cancelling the handle reaches only it.
// When `fn` owns captures the handle must be awaited by name (see
// detail::NamedTaskHandle); it converts to a TaskHandle to be kept.
template<typename F>
auto spawn(ExecutorPtr executor, TaskContext context, F fn)
    -> detail::HandleFor<F, typename detail::SpawnValue<F>::type>
{
    using T = typename detail::SpawnValue<F>::type;
    auto state = std::make_shared<detail::TaskState<T>>();
    state->context = context.child();
    detail::HandleFor<F, T> handle(state);
    executor->post([state = std::move(state), fn = std::move(fn)]() mutable {
        // The driver frees itself when it finishes.
        detail::runSpawned<T>(std::move(state), std::move(fn));
    });
    return handle;
}

// A task on the worker pool, like spawn(globalExecutor(), ...). Pass
// TaskContext() for a task that inherits nothing, or a context's detached() for
// one that keeps the values but not the cancellation.
template<typename F>
auto detach(TaskContext context, F fn)
{
    return spawn(globalExecutor(), std::move(context), std::move(fn));
}

} // namespace platform
