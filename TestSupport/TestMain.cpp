/*
 * Runs a test executable inside a throwaway home and supplies the helpers its tests share. The
 * folders and environment variables are set up before the application object and the tests exist,
 * so code that looks up its paths later finds the temporary ones. The home is removed when main()
 * returns.
 */
#include "TestSupport/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {
QString g_home;
}

namespace testsupport {

QString homePath() { return g_home; }

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // Checked after `done`, so a condition that already holds succeeds even with a timeout of
        // 0, and the last events processed still count.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool writeScript(const QString& path, const QByteArray& body)
{
    QFile script(path);
    return script.open(QIODevice::WriteOnly) && script.write("#!/bin/sh\n" + body + "\n") > 0
        && script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace testsupport

int main(int argc, char** argv)
{
    // Every test executable gets a private home so nothing touches the user's files.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/velmo-test-XXXXXX"));
    if (!home.isValid())
        return 2;
    g_home = home.path();
    const QByteArray h = g_home.toUtf8();
    QDir(g_home).mkpath(QStringLiteral(".config"));
    QDir(g_home).mkpath(QStringLiteral(".local/share"));
    QDir(g_home).mkpath(QStringLiteral(".cache"));
    QDir(g_home).mkpath(QStringLiteral("runtime"));
    // The runtime folder must be open to its owner alone, as the XDG specification demands.
    QFile::setPermissions(g_home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setenv("HOME", h.constData(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/.config").constData(), 1);
    setenv("XDG_DATA_HOME", (h + "/.local/share").constData(), 1);
    setenv("XDG_CACHE_HOME", (h + "/.cache").constData(), 1);
    setenv("XDG_RUNTIME_DIR", (h + "/runtime").constData(), 1);

    const QByteArray kind = qgetenv("VELMO_TEST_APP");
    // Declared after `home`, so the application is destroyed while its folders still exist.
    std::unique_ptr<QCoreApplication> app;
    // Only "gui" needs a display; any other value, or none, runs without one.
    if (kind == "gui")
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);

    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
