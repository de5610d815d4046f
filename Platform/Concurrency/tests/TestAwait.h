#pragma once

#include "Platform/Concurrency/Executor.h"

#include "TestSupport/TestSupport.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>

namespace concurrencytest {

// Drives `task` from the main thread's event loop until it ends; returns its
// value or rethrows its error. Fails the test on time-out.
template<typename T>
T await(QCoro::Task<T> task, int timeoutMs = 5000)
{
    auto out = std::make_shared<platform::detail::Outcome<T>>();
    auto done = std::make_shared<bool>(false);
    auto driver = [](QCoro::Task<T> t, std::shared_ptr<platform::detail::Outcome<T>> out,
                     std::shared_ptr<bool> done) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await t;
            else
                out->value.emplace(co_await t);
        } catch (...) {
            out->error = std::current_exception();
        }
        *done = true;
    };
    auto running = driver(std::move(task), out, done);
    if (!testsupport::waitUntil([&] { return *done; }, timeoutMs))
        throw std::runtime_error("timed out");
    return out->take();
}

// A task that has been started and runs on its own; finished() tells when it has ended.
template<typename T>
class Started {
public:
    explicit Started(QCoro::Task<T> task)
        : m_out(std::make_shared<platform::detail::Outcome<T>>())
        , m_done(std::make_shared<bool>(false))
    {
        m_driver = drive(std::move(task), m_out, m_done);
    }
    bool finished() const { return *m_done; }
    bool waitFinished(int timeoutMs = 5000) const
    {
        auto done = m_done;
        return testsupport::waitUntil([done] { return *done; }, timeoutMs);
    }
    T take() { return m_out->take(); }

private:
    static QCoro::Task<void> drive(QCoro::Task<T> t, std::shared_ptr<platform::detail::Outcome<T>> out,
                                   std::shared_ptr<bool> done)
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
    std::shared_ptr<platform::detail::Outcome<T>> m_out;
    std::shared_ptr<bool> m_done;
    QCoro::Task<void> m_driver;
};

template<typename T>
Started<T> start(QCoro::Task<T> task)
{
    return Started<T>(std::move(task));
}

// Processes events for a short while (lets queued jobs that should NOT
// complete anything show that they don't).
inline void settle(int ms = 30)
{
    testsupport::waitUntil([] { return false; }, ms);
}

} // namespace concurrencytest
