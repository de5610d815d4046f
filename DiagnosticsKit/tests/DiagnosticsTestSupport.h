/*
 * Gives the diagnostics tests their shared tools: fixed UTC dates and a UTC calendar, ready-made
 * events, whole-file reads and writes, a store whose work can be held or made to fail, and a way
 * to turn a thrown error into text. Events built here carry one launch identifier unless a test
 * passes another. GatedStore puts its waits and failures in front of the base class's work, which
 * then runs as usual.
 */
#pragma once

#include "DiagnosticsKit/DiagnosticConfiguration.h"
#include "DiagnosticsKit/DiagnosticEvent.h"
#include "DiagnosticsKit/DiagnosticStore.h"

#include "Platform/Concurrency/tests/TestAwait.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace diagtest {

using concurrencytest::await;

inline QDateTime utc(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
}

inline DiagnosticCalendar utcCalendar() { return DiagnosticCalendar::gregorian(QTimeZone::utc()); }

inline const QUuid& fixedLaunch()
{
    static const QUuid id(QStringLiteral("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    return id;
}

// The default id is made anew at each call, so two events never share one by accident. Pass an id
// where a test depends on it, such as the order of events with equal timestamps.
inline DiagnosticEvent makeEvent(DiagnosticLevel level, const QDateTime& timestamp,
                                 std::optional<QString> summary = std::nullopt, DiagnosticMetadata metadata = {},
                                 QUuid id = QUuid::createUuid(), QUuid launch = fixedLaunch())
{
    return DiagnosticEvent(DiagnosticEvent::currentSchema, id, timestamp, level, "test.event",
                           DiagnosticSource("Velmo", "mac-app"), launch, std::nullopt, std::nullopt,
                           std::move(summary), std::move(metadata));
}

// A file that cannot be opened gives the same empty array as an empty file, so tests that expect
// emptiness also check that the file exists.
inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

inline void writeAll(const QString& path, const QByteArray& data)
{
    // Opening for writing makes the file but not its folders, so these come first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// A journal whose appends and preparation tests can slow down or fail one at a time:
// an append whose summary is `slowSummary` waits for `appendGate` before it is
// written, one whose summary is `failSummary` throws; prepare() counts its runs,
// waits for `prepareGate` when one is set and throws while `failPrepare` holds.
class GatedStore final : public DiagnosticStore {
public:
    using DiagnosticStore::DiagnosticStore;

    QString slowSummary = QStringLiteral("slow");
    QString failSummary = QStringLiteral("fail");
    platform::AsyncEvent appendGate;
    std::shared_ptr<platform::AsyncEvent> prepareGate;
    std::atomic<bool> failPrepare{false};
    std::atomic<int> prepares{0};

    QCoro::Task<DiagnosticAppendOutcome> append(DiagnosticEvent event) override
    {
        if (event.summary == slowSummary) {
            platform::AsyncEvent gate = appendGate;
            co_await gate;
        }
        // Checked after the wait, so a summary equal to both strings would wait first and then
        // throw.
        if (event.summary == failSummary)
            throw DiagnosticsKitError::storage(QStringLiteral("refused"));
        auto appending = DiagnosticStore::append(std::move(event));
        co_return co_await appending;
    }

    QCoro::Task<void> prepare() override
    {
        // Counted before the gate and the failure, so a held or failing run shows up too.
        ++prepares;
        // The local copy of the pointer keeps the event alive if a test resets prepareGate during
        // the wait.
        if (auto gate = prepareGate)
            co_await *gate;
        // Read after the gate, so a test can still decide on failure while the call is held.
        if (failPrepare)
            throw DiagnosticsKitError::storage(QStringLiteral("no journal folder"));
        auto preparing = DiagnosticStore::prepare();
        co_await preparing;
    }
};

// The error text of an awaited operation that must throw.
template<typename T>
QString errorOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const platform::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    // A marker that matches no expected message, so a task that does not throw fails the caller's
    // comparison.
    return QStringLiteral("<no error>");
}

} // namespace diagtest
