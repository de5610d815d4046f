#pragma once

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

} // namespace testsupport
