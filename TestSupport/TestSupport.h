#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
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

} // namespace testsupport
