#pragma once

// Helpers of the window tests that drive a real X server.

#include "TestSupport/X11TestSupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

namespace windowstest {

inline bool xdotool(const QStringList& args)
{
    return testsupport::runProgram(QStringLiteral("xdotool"), args);
}

// The clipboard's text as another program (xclip) reads it.
inline QString readClipboardWithXclip()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"});
    EXPECT_TRUE(xclip.waitForStarted(5000));
    testsupport::waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000);
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

// The types the clipboard's owner offers.
inline QStringList clipboardTargets()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-o", "-selection", "clipboard", "-t", "TARGETS"});
    EXPECT_TRUE(xclip.waitForStarted(5000));
    testsupport::waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000);
    return QString::fromUtf8(xclip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace windowstest
