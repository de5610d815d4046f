// Two machines on one WebDAV location: this process and a peer process with
// a home of its own (WebDavPeer.cpp).

#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/tests/DavServers.h"
#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/WebDavCloud.h"
#include "Platform/CloudDatabase/WebDavKeyValueStore.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::cloud;
using clouddbtest::await;
using clouddbtest::DavServer;
using clouddbtest::ContainerID;
using clouddbtest::item;
using clouddbtest::Zone1;

namespace {

// Drives the peer program over its pipes: one command line goes out, and the answer lines come
// back in order. The lines carry no identifier, so a test must read all the answers to one command
// before it reads those of the next, or every later answer is taken for the wrong one.
class Peer {
public:
    explicit Peer(const DavServer& server)
    {
        const QString home = testsupport::homePath() + QStringLiteral("/peer-home");
        QDir().mkpath(home + QStringLiteral("/.cache"));
        // The XDG variables are replaced along with HOME because an inherited XDG_CACHE_HOME or
        // similar would take precedence over HOME, and both processes could then share local
        // state.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("VELMO_PEER_URL"), server.folderUrl().toString());
        env.insert(QStringLiteral("VELMO_PEER_USER"), server.user());
        m_process.setProcessEnvironment(env);
        // The peer's error output goes straight to this process's error stream, so what next()
        // reads holds only the peer's standard output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/PlatformCloudDatabase_peer"), {});
        EXPECT_TRUE(m_process.waitForStarted(30000)) << "the peer program did not start";
        // The password must be the first line, as the peer reads it before it builds its cloud. It
        // then says "ready" after the first exchange of its settings store, or after 20 seconds
        // without one.
        send(server.password());
        EXPECT_EQ(next(), QStringLiteral("ready"));
    }
    ~Peer()
    {
        // Closing the pipe gives the peer the end of its input, on which its command loop returns
        // 0. A peer still busy after 10 seconds is killed.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }

    // Does not wait for an answer, so the test can do work of its own while the peer carries out
    // the command.
    void send(const QString& line) { m_process.write(line.toUtf8() + '\n'); }
    // Returns the next answer line, or a marker beginning with "<" if none comes. The default of
    // 120 seconds is longer than the peer's own waits of 20 seconds, so "no-push" or "missing"
    // arrives before this gives up.
    QString next(int timeoutMs = 120000)
    {
        if (!testsupport::waitUntil([&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                                    timeoutMs))
            return QStringLiteral("<timed out>");
        // Checked after the wait because a peer that has ended may have left whole lines behind;
        // those are handed out first.
        if (!m_process.canReadLine())
            return QStringLiteral("<peer ended>");
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    // Fits commands answered by a single line. "changes" answers with several lines and
    // "stale-update" with two, so those use send() and next().
    QString ask(const QString& line)
    {
        send(line);
        return next();
    }
    // The answer lines of "changes", up to "end".
    QStringList changes()
    {
        send(QStringLiteral("changes"));
        QStringList lines;
        for (QString l = next(); l != QLatin1String("end"); l = next()) {
            // A command that fails in the peer answers "error …" and no "end" follows, so waiting
            // on for "end" would only run into the timeout. The lines read so far are still
            // returned.
            if (l.startsWith(QLatin1Char('<')) || l.startsWith(QLatin1String("error"))) {
                ADD_FAILURE() << qPrintable(l);
                break;
            }
            lines.append(l);
        }
        return lines;
    }

private:
    QProcess m_process;
};

// The zone's changes since `token`; an expired token starts over, as the sync engine does.
QStringList drain(const Database& db, std::optional<ChangeToken>& token)
{
    QStringList lines;
    while (true) {
        ZoneChangesPage page;
        try {
            page = await(db.recordZoneChanges(Zone1, token));
        } catch (const Error& e) {
            if (e.code() != ErrorCode::ChangeTokenExpired)
                throw;
            // Without a token the next request reads the zone from its beginning. Any other error
            // goes on to the test.
            token.reset();
            continue;
        }
        for (const auto& [id, result] : page.modificationResults)
            lines.append(QStringLiteral("rec %1 %2").arg(id.recordName, result.value->value(QStringLiteral("title")).toString()));
        for (const RecordDeletion& d : page.deletions)
            lines.append(QStringLiteral("del ") + d.recordID.recordName);
        // The token moves on with each page and belongs to the caller, so the next call continues
        // where this one stopped.
        token = page.changeToken;
        if (!page.moreComing)
            return lines;
    }
}

} // namespace

TEST(WebDavTwoProcesses, RecordsConflictsAndDeletionsTravelAndNothingIsLostOrDoubled)
{
    auto server = DavServer::start(DavServer::Kind::Apache);
    ASSERT_TRUE(server);
    WebDavCloud::Options options;
    options.pollIntervalMs = 100;
    options.interactivePollIntervalMs = 100;
    Container mine(ContainerID, WebDavCloud::makeBackend({server->folderUrl(), server->user(), server->password()}, ContainerID, options));
    const Database db = mine.privateCloudDatabase();
    // The peer never creates the zone, so it has to exist before the peer's first command.
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    await(db.modifySubscriptions({Subscription{QStringLiteral("PrivateSubscriptionID-Velmo"), true}}, {}));
    QSignalSpy pushes(mine.pushReceiver(), &PushReceiver::remoteNotificationReceived);
    std::optional<ChangeToken> token;
    drain(db, token);

    Peer peer(*server);
    // Besides finding the zone empty, this gives the peer a token, so that its next answer holds
    // only what is saved from here on.
    EXPECT_EQ(peer.changes(), QStringList());

    // Mine reaches the peer by a push and its feed.
    await(db.modifyRecords({item(QStringLiteral("shared"), QStringLiteral("mine"))}, {}));
    // The peer counts pushes from its start and sets the count back to zero after answering, so a
    // push that came before the command still counts.
    EXPECT_EQ(peer.ask(QStringLiteral("wait-push")), QStringLiteral("pushed"));
    EXPECT_EQ(peer.changes(), QStringList{QStringLiteral("rec shared mine")});

    // The peer's reaches me the same way.
    EXPECT_TRUE(peer.ask(QStringLiteral("save theirs peer")).startsWith(QLatin1String("ok")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return pushes.count() > 0; }, 20000));
    EXPECT_TRUE(drain(db, token).contains(QStringLiteral("rec theirs peer")));

    // Both update the same version at once: exactly one conflict.
    Record base = await(db.record(RecordID(QStringLiteral("shared"), Zone1)));
    // The peer fetches the record and then blocks until "go". With `base` fetched above, both
    // sides hold the same version before either saves.
    peer.send(QStringLiteral("stale-update shared peer-edit"));
    EXPECT_EQ(peer.next(), QStringLiteral("fetched"));
    base.setValue(QStringLiteral("title"), QStringLiteral("my-edit"));
    // Sent just before this side's own save so that the two race. Either may win, which is why the
    // checks below accept both outcomes.
    peer.send(QStringLiteral("go"));
    const auto out = await(db.modifyRecords({base}, {}));
    const QString theirs = peer.next();
    const bool iWon = out.saveResults[0].second.ok();
    const bool theyWon = theirs.startsWith(QLatin1String("ok"));
    // Fails if both saves succeed, which would mean a lost update, and also if both are refused.
    EXPECT_NE(iWon, theyWon) << qPrintable(theirs);
    if (!iWon)
        EXPECT_EQ(out.saveResults[0].second.error->code(), ErrorCode::ServerRecordChanged);
    else
        EXPECT_EQ(theirs, QStringLiteral("error %1").arg(ErrorCode::ServerRecordChanged));

    // A deletion travels.
    EXPECT_EQ(peer.ask(QStringLiteral("delete theirs")), QStringLiteral("ok"));
    const QStringList afterDelete = drain(db, token);
    EXPECT_TRUE(afterDelete.contains(QStringLiteral("del theirs"))) << qPrintable(afterDelete.join(QLatin1Char('|')));
    // The answer is not needed; the call moves the peer's token past the conflict and the
    // deletion.
    peer.changes();

    // Saves by both at once (1,000; fewer in a sanitised build): every one
    // arrives once on the other side.
#ifdef VELMO_SANITIZED
    constexpr int burst = 100;
#else
    constexpr int burst = 500;
#endif
    // Only sent here, not awaited: the peer saves p-0, p-1 and so on while the loop below saves
    // m-0, m-1 and so on.
    peer.send(QStringLiteral("burst %1").arg(burst));
    for (int i = 0; i < burst; ++i) {
        const auto saved = await(db.modifyRecords({item(QStringLiteral("m-%1").arg(i), QStringLiteral("mine"))}, {}));
        ASSERT_TRUE(saved.saveResults[0].second.ok()) << qPrintable(saved.saveResults[0].second.error->debugDescription());
    }
    // The peer answers after its last save, so the drain below can expect all its records.
    EXPECT_EQ(peer.next(), QStringLiteral("ok"));
    // A set counts a repeated line once, so its size shows that nothing is missing. Doubled
    // records are looked for with the third device below.
    QSet<QString> seenHere;
    for (const QString& line : drain(db, token)) {
        if (line.startsWith(QLatin1String("rec p-")))
            seenHere.insert(line);
    }
    EXPECT_EQ(seenHere.size(), burst);
    QSet<QString> seenThere;
    for (const QString& line : peer.changes()) {
        if (line.startsWith(QLatin1String("rec m-")))
            seenThere.insert(line);
    }
    EXPECT_EQ(seenThere.size(), burst);

    // A device starting now reads every record exactly once.
    WebDavCloud::Options fresh = options;
    // A cache folder of its own keeps this device apart from `mine`, which runs in the same
    // process and home.
    fresh.cacheFolder = testsupport::homePath() + QStringLiteral("/fresh-device");
    Container third(ContainerID, WebDavCloud::makeBackend({server->folderUrl(), server->user(), server->password()}, ContainerID, fresh));
    std::optional<ChangeToken> none;
    const QStringList all = drain(third.privateCloudDatabase(), none);
    QStringList records;
    for (const QString& line : all) {
        // Takes the second word, the record name: "rec m-3 mine" gives "m-3".
        if (line.startsWith(QLatin1String("rec ")))
            records.append(line.section(QLatin1Char(' '), 1, 1));
    }
    // With a burst of 500 this is 1001. "theirs" is not among them, as it was deleted.
    EXPECT_EQ(records.size(), 2 * burst + 1);  // both bursts and "shared"
    EXPECT_EQ(QSet<QString>(records.begin(), records.end()).size(), records.size());
}

// Synced settings on one WebDAV location: each device's value reaches the
// other, keys written at once by both are both kept, and a device that starts
// with a value of its own takes the one on the server.
TEST(WebDavTwoProcesses, SyncedSettingsTravelAndNeitherDeviceUndoesTheOthers)
{
    auto server = DavServer::start(DavServer::Kind::Apache);
    ASSERT_TRUE(server);
    const WebDavCloud::Location location{server->folderUrl(), server->user(), server->password()};
    const QString folder = QStringLiteral("app.velmo.Velmo-Settings");
    WebDavUbiquitousKeyValueStore::Options options;
    options.pollIntervalMs = 100;
    const QString key = QStringLiteral("removeHistoryItemsAfter");
    WebDavUbiquitousKeyValueStore mine(location, folder, options);
    QMap<QString, int> announced;
    QObject::connect(&mine, &UbiquitousKeyValueStore::didChangeExternally, [&](int reason, const QStringList& keys) {
        for (const QString& k : keys)
            announced.insert(k, reason);
    });
    // Started before the first set(), so that the peer has already read the server's settings and
    // sees the 7 as a server change, not as part of its initial sync.
    Peer peer(*server);

    mine.set(key, qint64(7));
    // The peer answers "arrived" only when the key was announced and also holds the value, then
    // forgets the announcement.
    EXPECT_EQ(peer.ask(QStringLiteral("kv-wait %1 7").arg(key)),
              QStringLiteral("arrived %1").arg(UbiquitousKeyValueStore::ServerChange));

    // Both write a key of their own at once.
    peer.send(QStringLiteral("kv-set theirs 2"));
    mine.set(QStringLiteral("mine"), qint64(1));
    // The peer says "ok" only once its store reports itself synchronized.
    EXPECT_EQ(peer.next(), QStringLiteral("ok"));
    EXPECT_EQ(peer.ask(QStringLiteral("kv-wait mine 1")), QStringLiteral("arrived %1").arg(UbiquitousKeyValueStore::ServerChange));
    EXPECT_TRUE(testsupport::waitUntil([&] { return mine.longLong(QStringLiteral("theirs")) == 2; }, 20000));
    // The -1 stands for a key that was never announced.
    EXPECT_EQ(announced.value(QStringLiteral("theirs"), -1), int(UbiquitousKeyValueStore::ServerChange));

    EXPECT_EQ(peer.ask(QStringLiteral("kv-set %1 14").arg(key)), QStringLiteral("ok"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return mine.longLong(key) == 14; }, 20000));

    // A device that starts now with 30: the server's 14 wins, and stays.
    WebDavUbiquitousKeyValueStore late(location, folder, options);
    QSignalSpy initial(&late, &UbiquitousKeyValueStore::didChangeExternally);
    // Set before the test waits on anything, so the 30 is already in place when the first exchange
    // is handled.
    late.set(key, qint64(30));
    EXPECT_TRUE(testsupport::waitUntil([&] { return late.isSynchronized(); }, 20000));
    EXPECT_EQ(late.longLong(key), 14);
    // Must stop the test on failure, since first() below needs at least one signal.
    ASSERT_GE(initial.count(), 1);
    EXPECT_EQ(initial.first().at(0).toInt(), int(UbiquitousKeyValueStore::InitialSyncChange));
    EXPECT_TRUE(initial.first().at(1).toStringList().contains(key));
    // Another exchange by the first device shows that the 30 did not reach it through the server.
    EXPECT_TRUE(mine.synchronize());
    EXPECT_TRUE(testsupport::waitUntil([&] { return mine.isSynchronized(); }, 20000));
    EXPECT_EQ(mine.longLong(key), 14);
    EXPECT_EQ(mine.longLong(QStringLiteral("theirs")), 2);
}
