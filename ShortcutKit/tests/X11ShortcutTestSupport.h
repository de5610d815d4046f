#pragma once

// Key presses sent through the X server, for tests on a real display.

#include "ShortcutKit/tests/ShortcutTestSupport.h"

#include "Platform/Pasteboard/X11Connection.h"
#include "TestSupport/X11TestSupport.h"

#include <QCoreApplication>

// Presses `keys` (xdotool's notation) as a user would.
inline bool press(const QString& keys)
{
    return testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
}

// Until the server has handled everything sent so far and we have read it.
inline void settle()
{
    platform::x11::Connection::shared()->sync();
    QCoreApplication::processEvents();
    platform::x11::Connection::shared()->dispatchPending();
    QCoreApplication::processEvents();
}
