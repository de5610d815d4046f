#pragma once

// A first-in, first-out pipeline of asynchronous operations: each operation
// starts only after the one submitted before it has ended, whatever that one's
// outcome, so at most one runs at a time.
//
//  - Operations run on the worker pool (not on the submitter's executor) with a
//    context that keeps the caller's task-local values but not its
//    cancellation; cancelling the caller cancels the operation's context.
//  - An operation cancelled before it started never runs: its caller gets the
//    cancellation error, after every earlier operation has ended.
//  - An operation's error reaches only its own caller, unchanged; the next
//    operation still runs.
//  - Submitting from inside an operation of the same pipeline (under its
//    context) fails at once with ConcurrencyError::PipelineReentry: waiting for
//    it could never end, since it would wait for the submitter itself.
//
// Submission is thread-safe; submissions run in the order in which they reach
// run().

#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"

#include <QCoroTask>

#include <memory>
#include <mutex>
#include <set>

namespace platform {

class SerialPipeline {
public:
    SerialPipeline() = default;
    SerialPipeline(const SerialPipeline&) = delete;
    SerialPipeline& operator=(const SerialPipeline&) = delete;

    // Submits `operation(context)` (returning QCoro::Task<T>) and waits for its
    // outcome; resumes on the caller's executor.
    template<typename F>
    auto run(const TaskContext& caller, F operation) -> QCoro::Task<typename detail::SpawnValue<F>::type>
    {
        using T = typename detail::SpawnValue<F>::type;
        if (isInside(caller))
            return reentryFailure<T>();

        AsyncEvent previous;
        AsyncEvent ended;
        {
            std::lock_guard lock(m_mutex);
            previous = m_tail;
            m_tail = ended;
        }
        TaskContext context = caller.detached().with(insideKey(), markInside(caller));
        TaskHandle<T> handle = detach(context, [previous, ended, op = std::move(operation)](
                                                   const TaskContext& c) mutable -> QCoro::Task<T> {
            // Not cut short by cancellation.
            co_await previous;
            detail::Outcome<T> outcome;
            try {
                c.checkCancellation();
                if constexpr (std::is_void_v<T>)
                    co_await op(c);
                else
                    outcome.value.emplace(co_await op(c));
            } catch (...) {
                outcome.error = std::current_exception();
            }
            ended.set();
            co_return outcome.take();
        });
        return handle.value(caller.token());
    }

    // True when every operation submitted so far has ended.
    bool isIdle() const
    {
        std::lock_guard lock(m_mutex);
        return m_tail.isSet();
    }

private:
    using Inside = std::set<const SerialPipeline*>;
    static const TaskLocal<Inside>& insideKey()
    {
        static const TaskLocal<Inside> key("SerialPipeline.inside");
        return key;
    }
    bool isInside(const TaskContext& context) const
    {
        const Inside* inside = context.value(insideKey());
        return inside && inside->count(this);
    }
    Inside markInside(const TaskContext& context) const
    {
        const Inside* inside = context.value(insideKey());
        Inside marked = inside ? *inside : Inside{};
        marked.insert(this);
        return marked;
    }

    template<typename T>
    static QCoro::Task<T> reentryFailure()
    {
        throw Error(ConcurrencyError::Domain, ConcurrencyError::PipelineReentry,
                    QStringLiteral("An operation of a serial pipeline waited for another operation of the same "
                                   "pipeline; it could never finish."));
        co_return detail::Outcome<T>{}.take();
    }

    static AsyncEvent initialTail()
    {
        AsyncEvent e;
        e.set();
        return e;
    }

    mutable std::mutex m_mutex;
    AsyncEvent m_tail = initialTail();
};

} // namespace platform
