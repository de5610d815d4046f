/*
 * Lets tests of release notes run coroutines and build the JSON they feed in. One helper blocks on
 * a task and passes on its result, while a small class starts a task and lets the test carry on
 * and poll for its end. The builders nest: localized text goes into a note, and notes go into the
 * bytes of a manifest.
 */
#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/tests/TestAwait.h"
#include "Platform/Core/Json.h"

#include "TestSupport/TestSupport.h"

#include <QCoroTask>

#include <memory>
#include <stdexcept>

namespace releasenotestest {

using Json = platform::json::Sorted;

// Drives `task` from the main thread's event loop until it ends; returns its
// value or rethrows its error.
template<typename T>
T await(QCoro::Task<T> task, int timeoutMs = 10000)
{
    return concurrencytest::await(std::move(task), timeoutMs);
}

// A started task that runs on its own.
class Started {
public:
    explicit Started(QCoro::Task<void> task)
        : m_done(std::make_shared<bool>(false))
    {
        m_driver = drive(std::move(task), m_done);
    }
    bool finished() const { return *m_done; }
    bool wait(int timeoutMs = 10000) const
    {
        auto done = m_done;
        return testsupport::waitUntil([done] { return *done; }, timeoutMs);
    }

private:
    // Takes both arguments by value, so they live in the coroutine's frame across the suspension.
    // An error from the task is swallowed here, so the flag says that the task ended, not that it
    // succeeded.
    static QCoro::Task<void> drive(QCoro::Task<void> t, std::shared_ptr<bool> done)
    {
        try {
            co_await t;
        } catch (...) {
        }
        *done = true;
    }
    std::shared_ptr<bool> m_done;
    QCoro::Task<void> m_driver;
};

inline Json text(const char* en) { return Json{{"en", en}}; }

// A valid note for both platforms.
inline Json note(const char* id, const char* publishedAt = "2024-05-01T10:00:00Z", qint64 minBuild = 10,
                 const char* presentation = "auto")
{
    // The id doubles as the English title, so notes with different ids differ in their titles too.
    return Json{{"id", id},
                {"publishedAt", publishedAt},
                {"presentation", presentation},
                {"targets", Json{{"macos", Json{{"minBuild", minBuild}}}, {"ios", Json{{"minBuild", minBuild}}}}},
                {"title", text(id)},
                {"highlights", Json::array({Json{{"symbol", "star.fill"}, {"title", text("H")}, {"detail", text("D")}}})},
                {"sections", Json::array({Json{{"kind", "new"}, {"items", Json::array({Json{{"text", text("Item")}}})}}})}};
}

inline QByteArray manifestBytes(const Json& notes, qint64 schemaVersion = 1)
{
    Json m{{"schemaVersion", schemaVersion}, {"notes", notes}};
    return QByteArray::fromStdString(m.dump());
}

} // namespace releasenotestest
