#pragma once

// Velmo itself, started as a separate process on the test's X server, with
// its output collected as it comes.

#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace velmoprocess {

inline const QString kProgram = QStringLiteral(VELMO_PROGRAM);
inline const QString kAppGroup = QStringLiteral(VELMO_APP_GROUP);

inline QProcessEnvironment velmoEnvironment(const QString& home = testsupport::homePath())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"),
               QStringLiteral("app.velmo.Velmo.AppDelegate.info=true;app.velmo.Velmo.Persistence.info=true;"
                              "app.velmo.Velmo.URLScheme.info=true"));
    env.remove(QStringLiteral("VELMO_TEST_APP"));
    env.insert(QStringLiteral("VELMO_UPDATE_FEED_URL"), QString()); // no network in tests
    // Release notes from a manifest file that is not there: no network either.
    env.insert(QStringLiteral("VELMO_RELEASE_NOTES_FEED"),
               QUrl::fromLocalFile(home + QStringLiteral("/no-release-notes.json")).toString());
    // A run ended by SIGKILL must not hold the next one in a modal suggestion.
    env.insert(QStringLiteral("suppressKeepBackgroundRunningSuggestion"), QStringLiteral("true"));
    // A later start: the first one's welcome window would stand in front.
    env.insert(QStringLiteral("firstLaunched"), QStringLiteral("true"));
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    env.remove(QStringLiteral("BROWSER"));
    return env;
}

// A sanitised Velmo run as another user cannot read the leak suppressions in a
// checkout only root may enter: it gets its own copy in its home.
inline void giveSanitizerSuppressionsTo(QProcessEnvironment& env, const QString& home)
{
    const QString key = QStringLiteral("LSAN_OPTIONS");
    if (!env.contains(key))
        return;
    QStringList options = env.value(key).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (QString& option : options) {
        const QString prefix = QStringLiteral("suppressions=");
        if (!option.startsWith(prefix))
            continue;
        const QString copy = home + QStringLiteral("/lsan.supp");
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(option.mid(prefix.size()), copy)) << qPrintable(option);
        ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        option = prefix + copy;
    }
    env.insert(key, options.join(QLatin1Char(':')));
}

// The folders Velmo's environment names, made in `home` (the runtime one
// private, as the desktop makes it).
inline bool prepareHome(const QString& home)
{
    for (const char* sub : {"/.config", "/.local/share", "/.cache", "/runtime"})
        if (!QDir().mkpath(home + QLatin1String(sub)))
            return false;
    return QFile::setPermissions(home + QStringLiteral("/runtime"),
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// One running Velmo whose output is collected as it comes.
class Velmo {
public:
    explicit Velmo(const QStringList& arguments = {}, const QProcessEnvironment& env = velmoEnvironment(),
                   const QString& program = kProgram, const QStringList& prefix = {})
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
        process.start(prefix.isEmpty() ? program : prefix.front(), prefix.isEmpty() ? arguments : prefix.mid(1) + QStringList{program} + arguments);
    }
    ~Velmo()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        // A sanitised Velmo's report (a leak at exit, say) fails the test.
        output += process.readAll();
        EXPECT_FALSE(testsupport::hasSanitizerReport(output)) << output.right(20000).constData();
    }
    // Bounds for a sanitised Velmo on a busy machine, which can take over
    // twenty seconds to get ready.
    bool waitFor(const QString& text, int timeoutMs = 60000)
    {
        return testsupport::waitUntil([&] { return output.contains(text.toUtf8()) || process.state() == QProcess::NotRunning; },
                                      timeoutMs)
            && output.contains(text.toUtf8());
    }
    int count(const QString& text) const { return int(output.count(text.toUtf8())); }
    bool waitForExit(int timeoutMs = 60000)
    {
        return testsupport::waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }
    void signal(int number) { ::kill(pid_t(process.processId()), number); }
    bool running() const { return process.state() == QProcess::Running; }

    QProcess process;
    QByteArray output;
};

inline const QString kReady = QStringLiteral("Loaded persistent store");

inline QString storeFolder(const QString& home = testsupport::homePath())
{
    return home + QStringLiteral("/.local/share/") + kAppGroup + QStringLiteral("/Documents");
}

} // namespace velmoprocess
