#pragma once

// Actors: objects confined to one executor.
//
// An actor's state is touched only on its executor: a SerialExecutor of its own
// on the worker pool by default, or mainExecutor() for main-actor objects. Its
// public operations wrap their bodies in isolated(): the body runs on the
// actor's executor, one job at a time, and the caller resumes on its own
// executor with the result. A body that is a coroutine gives the actor up at
// each co_await (awaits of this layer resume it on the actor's executor), so
// another call may run meanwhile and the body must expect the actor's state to
// have changed after every await, exactly as actor calls interleave.
//
//     class Counter : public platform::Actor {
//     public:
//         QCoro::Task<int> add(int n) {
//             return isolated([this, n]() -> QCoro::Task<int> {
//                 m_value += n;
//                 co_await platform::sleepFor(1s);
//                 co_return m_value;
//             });
//         }
//     private:
//         int m_value = 0;
//     };
//
// Lifetime: own actors by std::shared_ptr. A call holds the actor alive from
// the moment its body starts until it ends. A call whose body has not started
// when the actor has gone (every owner dropped it) or has been shut down ends
// with cancellationError(), never touching the dead object. WeakActor lets a
// caller hold an actor without keeping it alive.

#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"

#include <QString>

#include <atomic>
#include <memory>

namespace platform {

// Liveness of an actor, shared with the calls made on it.
struct ActorLife {
    std::atomic<bool> alive{true};
    std::atomic<bool> closed{false};
};

class Actor : public std::enable_shared_from_this<Actor> {
public:
    // A null executor gives the actor a SerialExecutor of its own.
    explicit Actor(ExecutorPtr executor = nullptr, const QString& label = {});
    virtual ~Actor();

    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    const ExecutorPtr& executor() const { return m_executor; }
    const QString& label() const { return m_label; }

    // True when the calling code runs on the actor's executor.
    bool isIsolated() const { return m_executor->isCurrent(); }

    // Cancelled when the actor is shut down or destroyed; bodies and the tasks
    // an actor starts for itself run under it.
    const TaskContext& actorContext() const { return m_context; }

    // Stops taking calls: calls not yet started, and every later call, end with
    // the cancellation error; the actor's context is cancelled. Running calls
    // see the cancellation at their own checks.
    void shutdown();
    bool isShutDown() const { return m_life->closed.load(); }

protected:
    // Runs `fn` (plain, or returning QCoro::Task) on the actor's executor and
    // resumes the caller on its own executor. See the header comment; a
    // callable that owns captures gives a task awaited by name (NamedTask).
    template<typename F>
    auto isolated(F fn) -> detail::TaskFor<F, typename detail::RunResult<F>::type>;

    // Starts `fn(context)` as a task on the actor (unstructured, like a task
    // created inside an actor method) under a child of `context` that is also
    // cancelled with the actor. It ends with the cancellation error, without
    // running, when the actor has gone before it starts.
    // When `fn` owns captures the handle must be awaited by name (see
    // detail::NamedTaskHandle).
    template<typename F>
    auto spawnIsolated(TaskContext context, F fn) -> detail::HandleFor<F, typename detail::SpawnValue<F>::type>;

public:
    // Holds what a call needs to find the actor again, without keeping it alive.
    class Guard {
    public:
        // The actor for the length of a call, or throws cancellationError().
        std::shared_ptr<Actor> acquire() const;
        bool isAlive() const;

    private:
        friend class Actor;
        std::weak_ptr<Actor> m_weak;
        bool m_shared = false;
        std::shared_ptr<ActorLife> m_life;
        QString m_label;
    };
    Guard guard() const;

private:
    ExecutorPtr m_executor;
    QString m_label;
    std::shared_ptr<ActorLife> m_life;
    TaskContext m_context;
};

namespace detail {

// Keeps `strong` (held in the frame) until the body has finished.
template<typename R, typename F>
QCoro::Task<R> holdWhileRunning([[maybe_unused]] std::shared_ptr<Actor> strong, F fn)
{
    if constexpr (std::is_void_v<R>)
        co_await fn();
    else
        co_return co_await fn();
}

template<typename F>
auto guarded(Actor::Guard guard, F fn)
{
    using R = typename RunResult<F>::type;
    if constexpr (IsQCoroTask<InvokeResult<F>>::value) {
        return [guard = std::move(guard), fn = std::move(fn)]() mutable -> QCoro::Task<R> {
            return holdWhileRunning<R>(guard.acquire(), std::move(fn));
        };
    } else {
        return [guard = std::move(guard), fn = std::move(fn)]() mutable -> R {
            auto strong = guard.acquire();
            return fn();
        };
    }
}

} // namespace detail

template<typename F>
auto Actor::isolated(F fn) -> detail::TaskFor<F, typename detail::RunResult<F>::type>
{
    return runOn(m_executor, detail::guarded(guard(), std::move(fn)));
}

template<typename F>
auto Actor::spawnIsolated(TaskContext context, F fn) -> detail::HandleFor<F, typename detail::SpawnValue<F>::type>
{
    using T = typename detail::SpawnValue<F>::type;
    TaskContext child = context.child();
    // Cancelled with the actor too.
    auto link = std::make_shared<CancellationRegistration>(
        m_context.token().onCancel([token = child.token()] { token.cancel(); }));
    return spawn(m_executor, child,
                 [g = guard(), fn = std::move(fn), link](const TaskContext& c) mutable -> QCoro::Task<T> {
                     auto strong = g.acquire();
                     if constexpr (detail::IsQCoroTask<detail::SpawnResult<F>>::value) {
                         if constexpr (std::is_void_v<T>)
                             co_await fn(c);
                         else
                             co_return co_await fn(c);
                     } else {
                         if constexpr (std::is_void_v<T>)
                             fn(c);
                         else
                             co_return fn(c);
                     }
                 });
}

// A reference to an actor that does not keep it alive. call() runs
// `fn(actor)` (plain, or returning QCoro::Task) on the actor's executor and
// ends with the cancellation error when the actor has gone or shut down.
template<typename A>
class WeakActor {
public:
    WeakActor() = default;
    WeakActor(const std::shared_ptr<A>& actor)
        : m_guard(actor->guard())
        , m_executor(actor->executor())
    {
    }

    bool isAlive() const { return m_executor && m_guard.isAlive(); }

    template<typename F>
    auto call(F fn) const -> detail::TaskFor<F, typename detail::TaskValue<std::invoke_result_t<F&, A&>>::type>
    {
        using Inner = std::invoke_result_t<F&, A&>;
        auto bound = [guard = m_guard, fn = std::move(fn)]() mutable -> Inner {
            auto strong = std::static_pointer_cast<A>(guard.acquire());
            if constexpr (detail::IsQCoroTask<Inner>::value)
                return detail::holdWhileRunning<typename detail::IsQCoroTask<Inner>::value_type>(
                    strong, [strong, &fn]() { return fn(*strong); });
            else
                return fn(*strong);
        };
        if (!m_executor)
            return runOn(mainExecutor(), [] () -> Inner { throw cancellationError(QStringLiteral("No actor")); });
        return runOn(m_executor, std::move(bound));
    }

private:
    Actor::Guard m_guard;
    ExecutorPtr m_executor;
};

} // namespace platform
