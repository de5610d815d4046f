#pragma once

// Waiting for a coroutine from plain code: the calling thread's event loop
// runs until the task ends. For tests, benchmarks and the last steps of a
// program; never from inside a coroutine.

#include "Platform/Concurrency/Executor.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QThread>

#include <exception>
#include <memory>
#include <stdexcept>

namespace platform {

// A started task whose outcome is kept until taken.
template<typename T>
class DrivenTask {
public:
    explicit DrivenTask(QCoro::Task<T> task)
        : m_out(std::make_shared<detail::Outcome<T>>())
        , m_done(std::make_shared<bool>(false))
    {
        m_driver = drive(std::move(task), m_out, m_done);
    }
    bool finished() const { return *m_done; }
    // Runs the event loop until the task ends; false when `timeoutMs` (< 0: none) passes first.
    bool waitFinished(int timeoutMs = -1) const
    {
        QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
        while (!*m_done) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!*m_done)
                QThread::msleep(1);
        }
        return true;
    }
    // The value, or the task's error rethrown.
    T take() { return m_out->take(); }

private:
    static QCoro::Task<void> drive(QCoro::Task<T> t, std::shared_ptr<detail::Outcome<T>> out, std::shared_ptr<bool> done)
    {
        try {
            if constexpr (std::is_void_v<T>)
                co_await t;
            else
                out->value.emplace(co_await t);
        } catch (...) {
            out->error = std::current_exception();
        }
        *done = true;
    }

    std::shared_ptr<detail::Outcome<T>> m_out;
    std::shared_ptr<bool> m_done;
    QCoro::Task<void> m_driver;
};

// Runs the event loop until `task` ends and gives its value or rethrows its
// error (also one thrown before the task first suspends). Throws
// std::runtime_error("timed out") when `timeoutMs` (< 0: none) passes first.
template<typename T>
T blockingWait(QCoro::Task<T> task, int timeoutMs = -1)
{
    DrivenTask<T> driven(std::move(task));
    if (!driven.waitFinished(timeoutMs))
        throw std::runtime_error("timed out");
    return driven.take();
}

} // namespace platform
