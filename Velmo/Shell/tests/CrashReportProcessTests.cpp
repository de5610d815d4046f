// Velmo itself, with crash reports allowed, crashing and started again.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/LoopbackHttpsServer.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/VelmoProcess.h"
#include "TestSupport/X11TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

using namespace velmoprocess;

namespace {

// The event of a crash-report envelope (header, item header, event).
QJsonObject eventOf(const QByteArray& envelope)
{
    return QJsonDocument::fromJson(envelope.split('\n').value(2)).object();
}

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A SIGSEGV of a running Velmo whose user allowed crash reports is sent once,
// at the next start, with the release, the install's user and where the
// crashed program's modules lay, to the crash-report service (a loopback
// sink here). Analytics, allowed too, sends nothing, as the privacy text says.
TEST(VelmoCrashReport, ASegfaultOfAVelmoAllowedToReportIsSentOnceAtTheNextStart)
{
    LoopbackHttpsServer sink(LoopbackHttpsServer::Scheme::http);
    ASSERT_TRUE(sink.start());
    sink.setHandler([](const LoopbackHttpsServer::Request&) { return LoopbackHttpsServer::Response{200, "OK", {}, "{}", true}; });
    const QString home = testsupport::freshHome(QStringLiteral("crash-report"));
    {
        // The choice made in the welcome, as Velmo stores it.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
        auto suite = platform::UserDefaults::suite(kAppGroup);
        qputenv("XDG_CONFIG_HOME", saved);
        ASSERT_TRUE(suite);
        suite->setBool(QStringLiteral("app.velmo.telemetry.crashReporting"), true);
        suite->setBool(QStringLiteral("app.velmo.telemetry.analytics"), true);
        suite->setInteger(QStringLiteral("app.velmo.telemetry.promptedVersion"), 1);
        suite->synchronize();
    }
    QProcessEnvironment env = velmoEnvironment(home);
    env.insert(QStringLiteral("SENTRY_DSN"), QStringLiteral("http://publickey@127.0.0.1:%1/7").arg(sink.serverPort()));
    env.insert(QStringLiteral("SENTRY_RELEASE"), QStringLiteral("velmo@crash-test"));
    env.insert(QStringLiteral("POSTHOG_PROJECT_TOKEN"), QStringLiteral("phc_crash_test"));
    env.insert(QStringLiteral("POSTHOG_HOST"), sink.origin());
    // A sanitiser's own SIGSEGV handler would end Velmo with an exit code.
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":handle_segv=0"));
    const QString cache = home + QStringLiteral("/.cache/") + QStringLiteral(VELMO_BUNDLE_ID) + QStringLiteral("/DiagnosticsSentryCache");
    const auto fatalEvents = [&] {
        QList<QJsonObject> events;
        for (const auto& request : sink.requests()) {
            const QJsonObject event = eventOf(request.body);
            if (event.value(QStringLiteral("level")).toString() == QLatin1String("fatal"))
                events << event;
        }
        return events;
    };
    {
        Velmo velmo({}, env);
        ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
        // Crash reporting is on once the install's user is in the scope kept for a crash.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return fileText(cache + QStringLiteral("/native-crash.scope")).contains("\"user\""); }, 60000))
            << velmo.output.constData();
        velmo.signal(SIGSEGV);
        ASSERT_TRUE(velmo.waitForExit());
        EXPECT_EQ(velmo.process.exitStatus(), QProcess::CrashExit);
    }
    EXPECT_TRUE(fatalEvents().isEmpty());

    Velmo again({}, env);
    ASSERT_TRUE(again.waitFor(kReady)) << again.output.constData();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !fatalEvents().isEmpty(); }, 60000)) << again.output.constData();
    again.signal(SIGTERM);
    ASSERT_TRUE(again.waitForExit());
    const QList<QJsonObject> events = fatalEvents();
    ASSERT_EQ(events.size(), 1);
    const QJsonObject event = events.front();
    EXPECT_EQ(event.value(QStringLiteral("extra")).toObject().value(QStringLiteral("signal")).toInt(), SIGSEGV);
    EXPECT_EQ(event.value(QStringLiteral("release")).toString(), QStringLiteral("velmo@crash-test"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$"))
                    .match(event.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString())
                    .hasMatch())
        << QJsonDocument(event).toJson().constData();
    // The crashed program's own code is named with its load address.
    const QString modules = event.value(QStringLiteral("extra")).toObject().value(QStringLiteral("moduleBases")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("(^|\\n)0x[0-9a-f]+ ") + QRegularExpression::escape(kProgram) + QStringLiteral("(\\n|$)"))
                    .match(modules)
                    .hasMatch())
        << qPrintable(modules);
    EXPECT_FALSE(event.value(QStringLiteral("extra")).toObject().value(QStringLiteral("returnAddresses")).toString().isEmpty());
    // Every request was a crash report: analytics, allowed, sent nothing.
    for (const auto& request : sink.requests())
        EXPECT_TRUE(request.path.endsWith("/envelope/")) << request.path.constData();
}
