#pragma once

#include "Platform/Concurrency/BlockingWait.h"

#include "TestSupport/TestSupport.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>

namespace concurrencytest {

// True when `co_await` can be applied to an expression of type T.
template<typename T>
concept AwaitableAs = requires(T&& t) { std::forward<T>(t).operator co_await(); };

// Drives `task` from the main thread's event loop until it ends; returns its
// value or rethrows its error. Fails the test on time-out.
template<typename T>
T await(QCoro::Task<T> task, int timeoutMs = 5000)
{
    return platform::blockingWait(std::move(task), timeoutMs);
}

// A task that has been started and runs on its own; finished() tells when it has ended.
template<typename T>
class Started : public platform::DrivenTask<T> {
public:
    using platform::DrivenTask<T>::DrivenTask;
    bool waitFinished(int timeoutMs = 5000) const { return platform::DrivenTask<T>::waitFinished(timeoutMs); }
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
