#pragma once

// Runs a task to its end on the test's thread, spinning the event loop;
// returns its value or rethrows its exception.

#include "Platform/Core/Error.h"
#include "TestSupport/TestSupport.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>

namespace clouddbtest {

template<typename T>
T await(QCoro::Task<T>&& task, int timeoutMs = 30000)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto run = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(t));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto driver = run(std::move(task));
    if (!testsupport::waitUntil([&] { return done; }, timeoutMs))
        throw std::runtime_error("task did not finish");
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

template<typename T>
platform::Error awaitError(QCoro::Task<T>&& task)
{
    try {
        await(std::move(task));
    } catch (const platform::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return {};
}

} // namespace clouddbtest
