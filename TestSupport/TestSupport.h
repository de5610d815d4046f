#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>

#include <functional>

namespace testsupport {

// The temporary home the test executable runs in (HOME and the XDG folders
// point inside it).
QString homePath();

// Spins the event loop until `done` answers true or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Writes an executable sh script `body` at `path` (a stand-in for a program
// a test's code runs); false when it cannot.
bool writeScript(const QString& path, const QByteArray& body);

// The output of a child process holds an AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer report (a sanitised program run by a test).
inline bool hasSanitizerReport(const QByteArray& output)
{
    return output.contains("ERROR: AddressSanitizer") || output.contains("ERROR: LeakSanitizer")
        || output.contains("runtime error:");
}

// The peak resident size of this process since the last reset, in bytes
// (-1 when unread).
inline qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// Resets the peak resident size to the current one.
inline bool resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace testsupport
