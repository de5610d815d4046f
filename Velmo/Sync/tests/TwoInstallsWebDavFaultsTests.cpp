// Two installs on a local WebDAV server, one or both behind a proxy that for
// a while answers with what does not parse or trickles its answers; and two
// given the server's empty folder at the same moment.

#include "TwoInstalls.h"

#include "Platform/CloudDatabase/tests/FaultProxy.h"
#include "TestSupport/X11TestSupport.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

using namespace twoinstalls;
using clouddbtest::FaultProxy;

// While the reader's listings of the sync feed (or its reads of the state
// file) come back garbled, the writer's copies reach the server; once the
// server answers well again, the reader holds every one of them, once, with
// no restart. A garbled answer read as an empty folder let the reader's
// change token pass them for good.
TEST(TwoInstallsWebDavFaults, AnswersThatDoNotParseLoseNothing)
{
    const SyncPlace place(Place::WebDav);
    ASSERT_TRUE(place.isValid());
    FaultProxy proxy(place.port());
    QUrl throughProxy(place.url());
    throughProxy.setPort(proxy.port());
    Install a(QStringLiteral("A"), QString(), false);
    Install b(QStringLiteral("B"), QString(), true);
    ASSERT_NO_FATAL_FAILURE(place.startSyncing(a, b, std::nullopt, throughProxy));
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());

    const struct {
        const char* what;
        QByteArray request;
        int status;
        QByteArray body;
    } faults[] = {
        {"garbled feed listings", "PROPFIND ", 207, "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:hr"},
        {"a state file cut short", "state.json", 200, "{\"format\":1,\"storeID\":\"0011"},
    };
    QStringList copied;
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        FaultProxy::Fault fault;
        fault.status = f.status;
        fault.body = f.body;
        fault.onlyRequestsWith = f.request;
        proxy.setFault(fault);
        const int metBefore = proxy.faultedRequests();
        for (int i = 0; i < 3; ++i) {
            const QString text = QStringLiteral("%1 %2 ").arg(QLatin1String(f.what)).arg(i) + QUuid::createUuid().toString(QUuid::WithoutBraces);
            QGuiApplication::clipboard()->setText(text);
            ASSERT_TRUE(a.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << a.describe();
            copied << text;
        }
        // The reader meets the fault while the copies are on the server.
        EXPECT_TRUE(testsupport::waitUntil([&] { return proxy.faultedRequests() >= metBefore + 2; }, kSyncTimeoutMs))
            << b.describe();
        proxy.clearFault();
        for (const QString& text : std::as_const(copied))
            EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << text.toStdString() << b.describe();
    }

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// Two installs given an empty WebDAV folder at the same moment: one makes
// the sync folder under its lock, the other waits the lock out; both sync
// within 30 s. The moment the other meets the lock is too short to hit
// reliably, so B's server answers its folder making as it does while A
// holds the lock (423) until A syncs. B used to stop syncing until restarted.
TEST(TwoInstallsWebDavFaults, InstallsStartingTogetherOnAnEmptyFolderBothSync)
{
    const SyncPlace place(Place::WebDav);
    ASSERT_TRUE(place.isValid());
    FaultProxy proxy(place.port());
    QUrl throughProxy(place.url());
    throughProxy.setPort(proxy.port());
    FaultProxy::Fault locked;
    locked.status = 423;
    locked.onlyRequestsWith = "MKCOL ";
    proxy.setFault(locked);
    Install a(QStringLiteral("A"), QString(), false);
    Install b(QStringLiteral("B"), QString(), true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kReady)) << a.describe();
    ASSERT_TRUE(b.waitFor(kReady)) << b.describe();
    const QDeadlineTimer due(30000);
    {
        auto toA = a.startCommand({QStringLiteral("--sync-location"), place.url(), QStringLiteral("--sync-user"), place.user()},
                                  place.password().toUtf8() + '\n');
        auto toB = b.startCommand({QStringLiteral("--sync-location"), throughProxy.toString(), QStringLiteral("--sync-user"),
                                   place.user()},
                                  place.password().toUtf8() + '\n');
        for (QProcess* command : {toA.get(), toB.get()}) {
            const auto [code, output] = Install::finish(*command);
            EXPECT_EQ(code, 0) << output.toStdString();
        }
    }
    EXPECT_TRUE(a.waitFor(kSyncing, int(due.remainingTime()))) << a.describe();
    proxy.clearFault();
    EXPECT_GE(proxy.faultedRequests(), 1);
    EXPECT_TRUE(b.waitFor(kSyncing, int(due.remainingTime()))) << b.describe();

    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    const QString text = QStringLiteral("started together ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(text);
    EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << b.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// The state file's answer trickled, a byte every 5 s, to both installs, for a while,
// then a healthy server: what was copied meanwhile and after reaches the
// other install within 60 s of the fault's end. The fault lasts longer than
// the limits that cut such a request (30 s under 4 KB, 60 s for a state file),
// so that each install has been cut more than once and backs off.
TEST(TwoInstallsWebDavFaults, AServerThatTricklesHoldsNeitherInstallBackOnceHealthy)
{
    constexpr int kFaultMs = 70000;
    const SyncPlace place(Place::WebDav);
    ASSERT_TRUE(place.isValid());
    FaultProxy proxy(place.port());
    QUrl throughProxy(place.url());
    throughProxy.setPort(proxy.port());
    Install a(QStringLiteral("A"), QString(), false);
    Install b(QStringLiteral("B"), QString(), true);
    ASSERT_NO_FATAL_FAILURE(place.startSyncing(a, b, throughProxy, throughProxy));
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());

    FaultProxy::Fault trickle;
    trickle.kind = FaultProxy::Fault::Kind::Trickle;
    trickle.status = 200;
    // Longer than any fault here takes to trickle.
    trickle.body = "{\"format\":1" + QByteArray(200, ' ') + "}";
    trickle.onlyRequestsWith = "state.json";
    proxy.setFault(trickle);
    const QDeadlineTimer faultEnds(kFaultMs);
    const QString during = QStringLiteral("during the trickle ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(during);
    ASSERT_TRUE(a.waitForStore(itemsWithText(during), {{during, QStringLiteral("1")}})) << a.describe();
    // Both meet it, for the fault's length.
    EXPECT_TRUE(testsupport::waitUntil([&] { return faultEnds.hasExpired() && proxy.faultedRequests() >= 2; },
                                       kFaultMs + kSyncTimeoutMs));
    proxy.clearFault();
    const QDeadlineTimer due(60000);

    const QString after = QStringLiteral("after the trickle ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(after);
    for (const QString& text : {during, after})
        EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}}, int(due.remainingTime())))
            << text.toStdString() << " not within 60 s of the fault's end\n" << b.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}
