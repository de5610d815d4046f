// What only the WebDAV back end has: locations, HTTP faults, the server
// lock, damaged files and compaction. The service's behaviour itself is in
// CloudContractTests.cpp.

#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudHarness.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/tests/DavServers.h"
#include "Platform/CloudDatabase/tests/FaultProxy.h"
#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/WebDavCloud.h"
#include "Platform/CloudDatabase/WebDavHttp.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace platform;
using namespace platform::cloud;
using clouddbtest::await;
using clouddbtest::awaitError;
using clouddbtest::DavServer;
using clouddbtest::FaultProxy;
using clouddbtest::filesBelow;
using clouddbtest::ContainerID;
using clouddbtest::item;
using clouddbtest::Zone1;

namespace {

// Gives a test its own WebDAV server and makes containers that act as separate devices on it. They
// share the server's files but nothing on the client side, because each gets its own cache folder.
class WebDavCloudTest : public ::testing::Test {
public:
    // Runs before each test, so one test's files never reach another. A fatal failure here keeps
    // the test body from running with a null server.
    void SetUp() override
    {
        server = DavServer::start(DavServer::Kind::Apache);
        ASSERT_TRUE(server);
    }

    // Makes a device for the location at url. An empty password stands for the server's own, and
    // the caller's cacheFolder is overwritten. To choose the cache or the pace freely, a test
    // calls WebDavCloud::makeBackend itself.
    Container containerAt(const QUrl& url, WebDavCloud::Options options = {}, const QString& password = {})
    {
        // The counter rises first, so the first device uses "cache-1". The InlineAssets test finds
        // its writer's cache again through this number.
        options.cacheFolder = testsupport::homePath() + QStringLiteral("/cache-%1").arg(++clients);
        // The caller can shorten the intervals but not lengthen them: 600000 becomes 200, while
        // 100 stays 100.
        options.pollIntervalMs = std::min(options.pollIntervalMs, 200);
        options.interactivePollIntervalMs = std::min(options.interactivePollIntervalMs, 200);
        const WebDavCloud::Location location{url, server->user(), password.isEmpty() ? server->password() : password};
        return Container(ContainerID, WebDavCloud::makeBackend(location, ContainerID, options));
    }
    Container container(WebDavCloud::Options options = {}) { return containerAt(server->folderUrl(), options); }

    // The container's folder as the server keeps it on disk. Tests read it to see what was stored
    // and change it to play damage or a wipe.
    QString containerFolder() const { return server->dataFolder() + QLatin1Char('/') + ContainerID; }

    // A test may replace the server midway; containers made afterwards use the new one.
    std::unique_ptr<DavServer> server;
    int clients = 0;
};

} // namespace

TEST(WebDavLocation, OnlyHttpsOrLoopbackHttpIsAccepted)
{
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://cloud.example.org/remote.php/dav/files/ann/Velmo/", true},
        {"http://127.0.0.1:8080/dav/", true},
        {"http://localhost/dav/", true},
        {"http://[::1]:9000/", true},
        {"http://cloud.example.org/dav/", false},
        {"http://192.168.1.10/dav/", false},
        {"ftp://cloud.example.org/", false},
        {"file:///tmp/cloud", false},
        {"not a url", false},
    };
    // refusalReason answers with the reason as text, and an empty text means the location is
    // accepted.
    for (const auto& c : cases)
        EXPECT_EQ(WebDavCloud::refusalReason(QUrl(QString::fromLatin1(c.url))).isEmpty(), c.accepted) << c.url;

    // A refused location is no account, and nothing is sent.
    Container refused(ContainerID, WebDavCloud::makeBackend({QUrl(QStringLiteral("http://cloud.example.org/dav/")),
                                                             QStringLiteral("ann"), QStringLiteral("secret")},
                                                            ContainerID));
    // Asking for the status gives an answer and does not throw, even for a location that was
    // refused.
    EXPECT_EQ(await(refused.accountStatus()), AccountStatus::NoAccount);
    const Error e = awaitError(refused.privateCloudDatabase().modifyRecordZones({Zone{Zone1}}, {}));
    EXPECT_EQ(e.code(), ErrorCode::NotAuthenticated);
    // The reason has to reach the error's description, so that a person learns that https is
    // needed.
    EXPECT_TRUE(e.localizedDescription().contains(QStringLiteral("https"))) << qPrintable(e.localizedDescription());
}

// Addresses that mean the same place have to give one user name, and a different user or folder
// another.
TEST(WebDavLocation, TheUserIsTheCanonicalLocationAndUserName)
{
    // Written with capitals in the host, the default port 443 and a slash at the end. The same
    // address without all three must give the same name further down.
    const QString a = WebDavCloud::userRecordName(QUrl(QStringLiteral("https://Cloud.Example.org:443/dav/velmo/")), QStringLiteral("ann"));
    // The name is an underscore followed by 32 lower-case hexadecimal digits, so neither the
    // address nor the user can be read in it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^_[0-9a-f]{32}$")).match(a).hasMatch()) << qPrintable(a);
    EXPECT_EQ(WebDavCloud::userRecordName(QUrl(QStringLiteral("https://cloud.example.org/dav/velmo")), QStringLiteral("ann")), a);
    EXPECT_NE(WebDavCloud::userRecordName(QUrl(QStringLiteral("https://cloud.example.org/dav/velmo")), QStringLiteral("bob")), a);
    EXPECT_NE(WebDavCloud::userRecordName(QUrl(QStringLiteral("https://cloud.example.org/dav/other")), QStringLiteral("ann")), a);
}

// Tells apart the two ways a missing account shows: accountStatus answers NoAccount, while a call
// that needs the account fails with NotAuthenticated.
TEST_F(WebDavCloudTest, ARefusedPasswordIsNoAccount)
{
    Container c = containerAt(server->folderUrl(), {}, QStringLiteral("wrong"));
    EXPECT_EQ(await(c.accountStatus()), AccountStatus::NoAccount);
    EXPECT_EQ(awaitError(c.userRecordID()).code(), ErrorCode::NotAuthenticated);
    // A location the server lacks is no account either.
    Container missing = containerAt(server->folderUrl().resolved(QUrl(QStringLiteral("../nothing-here/"))));
    EXPECT_EQ(await(missing.accountStatus()), AccountStatus::NoAccount);
    // The same server with the right folder and password is available, so the two answers above
    // come from the password and the folder.
    EXPECT_EQ(await(container().accountStatus()), AccountStatus::Available);
}

// Devices that find the container's folder missing at the same moment (a new
// location, or one wiped under them) all make it: Apache answers the ones
// that lose that race with 403, the folder being there by then. That is
// neither a refused password nor a failed write.
TEST_F(WebDavCloudTest, AFolderAnotherDeviceMadeAtTheSameMomentIsTaken)
{
    // This device talks to the server directly. Its zone and record mean that the folder is there
    // before the second device arrives.
    Container first = container();
    const Database firstDB = first.privateCloudDatabase();
    await(firstDB.modifyRecordZones({Zone{Zone1}}, {}));
    await(firstDB.modifyRecords({item(QStringLiteral("a"), QStringLiteral("t"))}, {}));

    // Apache refuses the loser of the race with 403, or with 423 while the
    // winner holds its lock.
    QStringList expected{QStringLiteral("a")};
    for (const int status : {403, 423}) {
        SCOPED_TRACE(status);
        FaultProxy proxy(server->port());
        QUrl url = server->folderUrl();
        url.setPort(proxy.port());
        FaultProxy::Fault lostRace;
        lostRace.status = status;
        // Only the request that makes a folder gets the false answer. The trailing space ends the
        // verb, so the text matches the start of a request line.
        lostRace.onlyRequestsWith = "MKCOL ";
        proxy.setFault(lostRace);
        // Each pass makes a new device with an empty cache, which has yet to learn that the folder
        // exists.
        Container second = containerAt(url);
        EXPECT_EQ(await(second.accountStatus()), AccountStatus::Available);
        const Database db = second.privateCloudDatabase();
        const QString name = QStringLiteral("b%1").arg(status);
        const auto out = await(db.modifyRecords({item(name, QStringLiteral("t"))}, {}));
        ASSERT_TRUE(out.saveResults[0].second.ok()) << qPrintable(out.saveResults[0].second.error->debugDescription());
        // Shows that the device did ask to make the folder and was refused. Without this check, a
        // device that skipped the request would pass as well.
        EXPECT_GT(proxy.faultedRequests(), 0);
        expected << name;
        QStringList names;
        // Reads from the beginning on each pass, because no token is given, so the list grows from
        // "a,b403" to "a,b403,b423". expected grows in step and is already in sorted order.
        for (const auto& [id, result] : await(firstDB.recordZoneChanges(Zone1, std::nullopt)).modificationResults)
            names.append(id.recordName);
        names.sort();
        EXPECT_EQ(names.join(QLatin1Char(',')), expected.join(QLatin1Char(',')));
    }
}

// The container's folder removed at the location, and the first to notice is
// a write: it takes the lock in the folder made again and finds the zone
// gone (the answer that has the zone made again), not a refused request.
TEST_F(WebDavCloudTest, AWriteThatFindsTheFolderWipedFindsTheZoneGone)
{
    // Looks ten minutes apart cannot find the wiped folder before the write does. containerAt
    // would cut the interval to 200 ms, so the back end is made directly.
    WebDavCloud::Options quiet;
    quiet.pollIntervalMs = 600000;
    quiet.interactivePollIntervalMs = 600000;
    quiet.cacheFolder = testsupport::homePath() + QStringLiteral("/cache-wiped-write");
    Container c(ContainerID, WebDavCloud::makeBackend({server->folderUrl(), server->user(), server->password()}, ContainerID, quiet));
    const Database db = c.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    await(db.modifyRecords({item(QStringLiteral("before"), QStringLiteral("t"))}, {}));
    const QString aside = containerFolder() + QStringLiteral(".wiped");
    // The rename takes the whole folder away in one step. Deleting it in place would let a request
    // meet a folder that is half gone.
    ASSERT_TRUE(QDir().rename(containerFolder(), aside));
    ASSERT_TRUE(QDir(aside).removeRecursively());

    // The error may come with the single record or be thrown for the whole request, and both are
    // accepted. If neither happens, code stays 0 and the comparison fails.
    qint64 code = 0;
    try {
        const auto out = await(db.modifyRecords({item(QStringLiteral("after"), QStringLiteral("t"))}, {}));
        if (out.saveResults[0].second.error)
            code = out.saveResults[0].second.error->code();
    } catch (const Error& e) {
        code = e.code();
    }
    EXPECT_EQ(code, ErrorCode::ZoneNotFound);
    // What a client does on that answer: it makes the zone again, after which the same write
    // succeeds on the same back end.
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    const auto out = await(db.modifyRecords({item(QStringLiteral("after"), QStringLiteral("t"))}, {}));
    EXPECT_TRUE(out.saveResults[0].second.ok());
}

// A location an earlier build wrote under the folder's old name goes on
// being read and written there; a new one gets the new name.
TEST_F(WebDavCloudTest, AnEarlierBuildsFolderIsKeptAndNewLocationsGetTheNewName)
{
    // Both names are derived from ContainerID, while the container's own ID stays the same. What
    // differs between the devices is the folder on the server.
    const QString oldName = QStringLiteral("old-") + ContainerID;
    const QString newName = QStringLiteral("new-") + ContainerID;
    // Makes a device that uses the folder name and falls back to legacy if that one is there. An
    // empty legacy plays the earlier build, which knows one name.
    const auto at = [&](const QString& name, const QString& legacy) {
        WebDavCloud::Options options;
        options.cacheFolder = testsupport::homePath() + QStringLiteral("/cache-%1").arg(++clients);
        options.legacyContainer = legacy;
        return Container(ContainerID, WebDavCloud::makeBackend({server->folderUrl(), server->user(), server->password()},
                                                               name, options));
    };
    {
        // The Container is a temporary that ends with this statement. The Database taken from it
        // goes on working, so it keeps alive what it needs.
        const Database earlier = at(oldName, {}).privateCloudDatabase();
        await(earlier.modifyRecordZones({Zone{Zone1}}, {}));
        await(earlier.modifyRecords({item(QStringLiteral("written-earlier"), QStringLiteral("a"))}, {}));
    }
    const Database now = at(newName, oldName).privateCloudDatabase();
    EXPECT_EQ(await(now.record(RecordID(QStringLiteral("written-earlier"), Zone1))).recordID().recordName,
              QStringLiteral("written-earlier"));
    await(now.modifyRecords({item(QStringLiteral("written-now"), QStringLiteral("b"))}, {}));
    // Reading the old record is not enough: had the new folder been made as well, the data would
    // be split between two places.
    EXPECT_FALSE(QFileInfo::exists(server->dataFolder() + QLatin1Char('/') + newName));
    // A device that knows just the old name reads the new record, so both builds share one folder.
    EXPECT_EQ(await(at(oldName, {}).privateCloudDatabase().record(RecordID(QStringLiteral("written-now"), Zone1)))
                  .recordID()
                  .recordName,
              QStringLiteral("written-now"));

    // Nothing there yet: the new name.
    QDir(server->dataFolder() + QLatin1Char('/') + oldName).removeRecursively();
    EXPECT_EQ(await(at(newName, oldName).accountStatus()), AccountStatus::Available);
    EXPECT_TRUE(QFileInfo(server->dataFolder() + QLatin1Char('/') + newName).isDir());
    EXPECT_FALSE(QFileInfo::exists(server->dataFolder() + QLatin1Char('/') + oldName));
}

// Puts the proxy between client and server, has it answer falsely or not at all, and compares the
// error and its retry time. After each fault the same write is tried again on the same back end.
TEST_F(WebDavCloudTest, FaultsGiveTheServiceErrorsAndRetriesSucceed)
{
    FaultProxy proxy(server->port());
    WebDavCloud::Options options;
    // Bounds the stalled case: with no answer coming, the request ends after about 1.5 s.
    options.requestTimeoutMs = 1500;
    QUrl url = server->folderUrl();
    url.setPort(proxy.port());
    Container c = containerAt(url, options);
    const Database db = c.privateCloudDatabase();
    // Made before any fault is set, so that the writes below fail because of the fault and not for
    // want of a zone.
    await(db.modifyRecordZones({Zone{Zone1}}, {}));

    using Kind = FaultProxy::Fault::Kind;
    // retryAfter is the waiting time the error must carry. The seconds of a Retry-After header are
    // passed on, so "7" becomes 7.0, and a 502 without one gives none. The 423 row carries 2.0
    // although no header was sent, so there the client supplies the time itself.
    const struct {
        const char* what;
        FaultProxy::Fault fault;
        qint64 code;
        std::optional<double> retryAfter;
    } cases[] = {
        {"503 with Retry-After", {Kind::Status, 503, "7"}, ErrorCode::ServiceUnavailable, 7.0},
        {"429 with Retry-After", {Kind::Status, 429, "3"}, ErrorCode::RequestRateLimited, 3.0},
        {"other 5xx", {Kind::Status, 502, {}}, ErrorCode::ServiceUnavailable, std::nullopt},
        {"507", {Kind::Status, 507, {}}, ErrorCode::QuotaExceeded, std::nullopt},
        // Another client's lock on a file: transient, waited out.
        {"423 on a write", {Kind::Status, 423, {}, "PUT "}, ErrorCode::ZoneBusy, 2.0},
        {"401", {Kind::Status, 401, {}}, ErrorCode::NotAuthenticated, std::nullopt},
        {"a dropped connection", {Kind::Drop, 0, {}}, ErrorCode::NetworkFailure, std::nullopt},
        {"a stalled answer", {Kind::Stall, 0, {}}, ErrorCode::NetworkFailure, std::nullopt},
    };
    int n = 0;
    // Inside the loop c is the row and hides the Container of the same name; after the loop c is
    // the container again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy.setFault(c.fault);
        // The test's thread keeps running while the request waits.
        int ticks = 0;
        // Ticks every 20 ms while the test awaits the request. During a stall of 1.5 s some 75
        // ticks are possible, and more than 3 are asked for, which leaves room for a slow machine.
        // Had the request blocked the thread, there would be none.
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        const Error e = awaitError(db.modifyRecords({item(QStringLiteral("f%1").arg(n), QStringLiteral("t"))}, {}));
        ticker.stop();
        EXPECT_EQ(e.code(), c.code) << qPrintable(e.debugDescription());
        EXPECT_EQ(retryAfterSeconds(e), c.retryAfter);
        // The fault must really have been met, otherwise the error could have another cause.
        EXPECT_GT(proxy.faultedRequests(), 0);
        if (c.fault.kind == Kind::Stall)
            EXPECT_GT(ticks, 3);
        // Cleared before the retry, which writes the record under the same name as the failed
        // attempt.
        proxy.clearFault();
        const auto out = await(db.modifyRecords({item(QStringLiteral("f%1").arg(n), QStringLiteral("t"))}, {}));
        EXPECT_TRUE(out.saveResults[0].second.ok());
        ++n;
    }
    // Reads meet the faults too.
    proxy.setFault({Kind::Status, 503, "2"});
    const Error readError = awaitError(c.privateCloudDatabase().record(RecordID(QStringLiteral("f0"), Zone1)));
    EXPECT_EQ(readError.code(), ErrorCode::ServiceUnavailable);
    proxy.clearFault();
    EXPECT_EQ(await(db.record(RecordID(QStringLiteral("f0"), Zone1))).value(QStringLiteral("title")).toString(), QStringLiteral("t"));
}

// Plays the other device with plain LOCK requests, once with a lock that outlasts the writer's
// patience and once with one that soon runs out.
TEST_F(WebDavCloudTest, AHeldLockWaitsAndAnExpiredOneIsTaken)
{
    WebDavCloud::Options options;
    // The writer gives up after 300 ms, far sooner than the 60 s for which the other device asks.
    options.lockWaitMs = 300;
    Container c = container(options);
    const Database db = c.privateCloudDatabase();
    // Done before the lock is taken, because making the zone is a write too and would have to wait
    // as well.
    await(db.modifyRecordZones({Zone{Zone1}}, {}));

    // Another device holds the lock.
    webdav::HttpSession other(server->user(), server->password(), {});
    // The lock is held on one file in the container's folder, so the rest of the location stays
    // free.
    const QUrl lock(server->folderUrl().toString() + ContainerID + QStringLiteral("/lock"));
    // The standard WebDAV request body for an exclusive write lock: while it stands, the server
    // grants no second one.
    const QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                            "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
    const webdav::HttpResponse held = other.run(webdav::HttpRequest{"LOCK", lock, {{"Timeout", "Second-60"}, {"Depth", "0"}}, body, {}, {}});
    ASSERT_TRUE(held.ok()) << held.status;
    // A held lock is a passing state: the error is ServiceUnavailable and has to carry a time
    // after which to try again.
    const Error busy = awaitError(db.modifyRecords({item(QStringLiteral("a"), QStringLiteral("t"))}, {}));
    EXPECT_EQ(busy.code(), ErrorCode::ServiceUnavailable);
    EXPECT_TRUE(retryAfterSeconds(busy).has_value());
    // Released with the token from the LOCK answer. Otherwise the lock would stand for the rest of
    // its 60 s and get in the way of the next part.
    EXPECT_TRUE(other.run(webdav::HttpRequest{"UNLOCK", lock, {{"Lock-Token", held.lockToken}}, {}, {}, {}}).ok());

    // A device that went away leaves a lock the server ends after its time.
    const webdav::HttpResponse left = other.run(webdav::HttpRequest{"LOCK", lock, {{"Timeout", "Second-1"}, {"Depth", "0"}}, body, {}, {}});
    ASSERT_TRUE(left.ok()) << left.status;
    // A copy of the options went to the first container, so the longer wait applies to the new one
    // made below. 20 s leaves ample time for a lock of one second to end.
    options.lockWaitMs = 20000;
    Container patient = container(options);
    const auto out = await(patient.privateCloudDatabase().modifyRecords({item(QStringLiteral("a"), QStringLiteral("t"))}, {}));
    EXPECT_TRUE(out.saveResults[0].second.ok());
}

// Damages the server's files one after another, from a single record to the feed and then the
// state. Each time a device with an empty cache reads, so that nothing comes from an earlier good
// copy.
TEST_F(WebDavCloudTest, DamagedFilesAreErrorsNeverCrashes)
{
    Container c = container();
    const Database db = c.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    await(db.modifyRecords({item(QStringLiteral("a"), QStringLiteral("t"))}, {}));

    // A record whose fields are damaged fails that record alone.
    QDir feed(containerFolder() + QStringLiteral("/feed"));
    // Sorted by name, so the last file is the newest one, which holds the record just written.
    const QStringList files = feed.entryList({QStringLiteral("e*.json")}, QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty());
    {
        QFile f(feed.filePath(files.last()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray text = f.readAll();
        f.close();
        // Extra characters at the front of the value leave the JSON well formed. The file still
        // parses as a whole, and only the record's own fields are wrong.
        text.replace("\"fields\":\"", "\"fields\":\"AAAA");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    Container reader = container();
    const ZoneChangesPage page = await(reader.privateCloudDatabase().recordZoneChanges(Zone1, std::nullopt));
    // The record is still listed, with an error in place of its value, so the reader learns that
    // something is there which it could not read.
    ASSERT_EQ(page.modificationResults.size(), 1);
    EXPECT_EQ(page.modificationResults[0].second.error->code(), ErrorCode::BadDatabase);

    // A feed file that is not one fails the request (as an answer that
    // cannot be read: retried later, never read as empty).
    {
        // The high number sorts this file behind all the others, so it looks like the newest
        // change.
        QFile f(feed.filePath(QStringLiteral("e9999999999999999.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{not json");
    }
    Container third = container();
    EXPECT_EQ(awaitError(third.privateCloudDatabase().recordZoneChanges(Zone1, std::nullopt)).code(), ErrorCode::ServiceUnavailable);
    // So does a damaged state file.
    {
        QFile f(containerFolder() + QStringLiteral("/state.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // An empty array is valid JSON but not the object a state has to be, so a check of the
        // syntax alone would let it through.
        f.write("[]");
    }
    EXPECT_EQ(awaitError(container().privateCloudDatabase().allRecordZones()).code(), ErrorCode::ServiceUnavailable);
}

// A low limit forces compaction during ordinary writes. Afterwards an old token, the files on the
// server and a new device's reading are checked.
TEST_F(WebDavCloudTest, TheFeedIsCompactedAndNewDevicesReadTheCompactedFeed)
{
    WebDavCloud::Options options;
    // Three feed files are enough to start a compaction, so the writes below are bound to pass the
    // limit.
    options.compactAfterFiles = 3;
    Container writer = container(options);
    const Database db = writer.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    std::optional<ChangeToken> early;
    for (int i = 0; i < 6; ++i) {
        await(db.modifyRecords({item(QStringLiteral("r%1").arg(i), QStringLiteral("t%1").arg(i))}, {}));
        // Kept from the time when r0 was the only record, so that it points to a place before the
        // compaction.
        if (i == 0)
            early = await(db.recordZoneChanges(Zone1, std::nullopt)).changeToken;
    }
    // Removes one of the six, to see that the compacted feed does not bring it back.
    await(db.modifyRecords({}, {RecordID(QStringLiteral("r1"), Zone1)}));
    const QStringList compacted = QDir(containerFolder() + QStringLiteral("/feed")).entryList({QStringLiteral("s*.done")}, QDir::Files);
    EXPECT_FALSE(compacted.isEmpty());
    // Eight changes were made: the zone, six records and one deletion. At most four separate files
    // may be left.
    EXPECT_LE(QDir(containerFolder() + QStringLiteral("/feed")).entryList({QStringLiteral("e*.json")}, QDir::Files).size(), 4);

    // The token's place in the feed has been compacted away. The error tells its holder to start
    // again without a token, as the new reader does below.
    EXPECT_EQ(awaitError(db.recordZoneChanges(Zone1, early)).code(), ErrorCode::ChangeTokenExpired);
    Container reader = container();
    std::optional<ChangeToken> token;
    QStringList names;
    // Passes each page's token to the next request until no more is to come, since one page need
    // not hold the whole feed.
    while (true) {
        const ZoneChangesPage page = await(reader.privateCloudDatabase().recordZoneChanges(Zone1, token));
        for (const auto& [id, result] : page.modificationResults)
            names.append(id.recordName);
        token = page.changeToken;
        if (!page.moreComing)
            break;
    }
    names.sort();
    // Five of the six names, each once. Neither the deleted r1 nor a repeated record may appear.
    EXPECT_EQ(names, (QStringList{QStringLiteral("r0"), QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r4"),
                                  QStringLiteral("r5")}));
}

namespace {

// Answers empty bytes for a file that cannot be opened. The callers compare with content that is
// not empty, so a missing file fails there.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes an asset's source file into the test's home folder, replacing one of the same name, and
// returns its path. The file is closed by the time the caller has the path, so its bytes are
// complete on disk.
QString writeSource(const QString& name, const QByteArray& bytes)
{
    const QString path = testsupport::homePath() + QLatin1Char('/') + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    return path;
}

} // namespace

// Writes the same record under three limits for inline assets, counts what the server holds, and
// reads it back with a device that has the default limit. Old and new layouts must read alike.
TEST_F(WebDavCloudTest, SmallAssetsTravelInTheFeedAndAssetFilesStillRead)
{
    const QByteArray small(1000, 's');
    // 5003 bytes. The different ending shows up a copy that was cut short.
    const QByteArray large = QByteArray(5000, 'L') + "end";
    const QString smallSource = writeSource(QStringLiteral("small"), small);
    const QString largeSource = writeSource(QStringLiteral("large"), large);
    // The record has three assets: the small one twice and the large one once. At 0 none fits,
    // giving three files. At 4096 the two of 1000 bytes go inline and the one of 5003 stays a
    // file. At 65536 all three go inline. The feed file says format 1 when nothing is inline and 2
    // otherwise.
    const struct {
        const char* what;
        qint64 inlineAssetBytes;
        int assetFiles;     // on the server
        int feedFormat;     // of the file with the records
    } cases[] = {
        {"every asset a file (the layout before inline assets)", 0, 3, 1},
        {"small ones inline, large ones files", 4096, 1, 2},
        {"all inline", 64 * 1024, 0, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server per row, so the files counted below come from this row's record alone.
        server = DavServer::start(DavServer::Kind::Apache);
        ASSERT_TRUE(server);
        WebDavCloud::Options options;
        options.inlineAssetBytes = c.inlineAssetBytes;
        Container writer = container(options);
        const Database db = writer.privateCloudDatabase();
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
        Record r = item(QStringLiteral("a%1").arg(++n), QStringLiteral("t"));
        r.setValue(QStringLiteral("data"), Asset{smallSource});
        // Assets inside a list have to be found and stored as well, not just those that are a
        // field's direct value.
        r.setValue(QStringLiteral("parts"), FieldValue::list({FieldValue(Asset{largeSource}), FieldValue(Asset{smallSource})}));
        const auto out = await(db.modifyRecords({r}, {}));
        ASSERT_TRUE(out.saveResults[0].second.ok());
        // The record handed back by the save has to point to a readable copy of the asset as well.
        EXPECT_EQ(readAll(out.saveResults[0].second.value->value(QStringLiteral("data")).toAsset().filePath), small);

        // What the server holds.
        EXPECT_EQ(filesBelow(containerFolder() + QStringLiteral("/assets")).size(), c.assetFiles);
        // Sorted by name, so the last entry is the file with the record, the newest change.
        const QStringList feed = QDir(containerFolder() + QStringLiteral("/feed")).entryList({QStringLiteral("e*.json")}, QDir::Files, QDir::Name);
        ASSERT_FALSE(feed.isEmpty());
        const QByteArray last = readAll(containerFolder() + QStringLiteral("/feed/") + feed.last());
        EXPECT_TRUE(last.contains(QStringLiteral("\"format\":%1").arg(c.feedFormat).toUtf8())) << last.left(200).constData();

        // A reader with the default limit reads either layout, through the feed and by record.
        Container reader = container();
        const ZoneChangesPage page = await(reader.privateCloudDatabase().recordZoneChanges(Zone1, std::nullopt));
        ASSERT_EQ(page.modificationResults.size(), 1);
        // The page was just checked to hold one record. Its value is taken without a check of its
        // own, so an error in it would end the test here.
        const Record fetched = *page.modificationResults[0].second.value;
        EXPECT_EQ(readAll(fetched.value(QStringLiteral("data")).toAsset().filePath), small);
        const FieldList parts = fetched.value(QStringLiteral("parts")).toList();
        ASSERT_EQ(parts.size(), 2);
        EXPECT_EQ(readAll(parts[0].toAsset().filePath), large);
        EXPECT_EQ(readAll(parts[1].toAsset().filePath), small);
        // The same asset by the other route: a request for the single record instead of a page of
        // changes.
        const Record byID = await(reader.privateCloudDatabase().record(r.recordID()));
        EXPECT_EQ(readAll(byID.value(QStringLiteral("data")).toAsset().filePath), small);
    }
}

// An inline asset has no file of its own on the server, so the feed is its only lasting copy. The
// test empties the local cache twice, before a read and before a compaction, to see that neither
// depends on it.
TEST_F(WebDavCloudTest, InlineAssetsOutliveACacheClearAndACompaction)
{
    const QByteArray bytes = QByteArray(2000, 'c') + "end";
    const QString source = writeSource(QStringLiteral("inline"), bytes);
    WebDavCloud::Options options;
    // High enough that the few writes here start no compaction; the one under test is called by
    // hand.
    options.compactAfterFiles = 1000;
    Container writer = container(options);
    // clients still holds the number given to the writer. This has to be read before container()
    // is called again, which raises it.
    const QString writerCache = testsupport::homePath() + QStringLiteral("/cache-%1").arg(clients);
    const Database db = writer.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    for (int i = 0; i < 3; ++i) {
        Record r = item(QStringLiteral("c%1").arg(i), QStringLiteral("t"));
        r.setValue(QStringLiteral("data"), Asset{source});
        ASSERT_TRUE(await(db.modifyRecords({r}, {})).saveResults[0].second.ok());
    }
    // A deleted record between two living ones, which must be missing after the compaction.
    await(db.modifyRecords({}, {RecordID(QStringLiteral("c1"), Zone1)}));

    // The cache is emptied: a read brings the assets back from the feed.
    QDir(writerCache).removeRecursively();
    QDir().mkpath(writerCache);
    const Record c0 = await(db.record(RecordID(QStringLiteral("c0"), Zone1)));
    EXPECT_EQ(readAll(c0.value(QStringLiteral("data")).toAsset().filePath), bytes);

    // Emptied again, then the feed is compacted: the assets go into the compacted feed.
    QDir(writerCache).removeRecursively();
    QDir().mkpath(writerCache);
    // Runs on the writer's own back end and is finished when the call returns, since the files are
    // examined at once.
    WebDavCloud::compact(writer.privateCloudDatabase().backend());
    // No separate change file is left, and none of the assets was turned into a file by the
    // compaction.
    EXPECT_TRUE(QDir(containerFolder() + QStringLiteral("/feed")).entryList({QStringLiteral("e*.json")}, QDir::Files).isEmpty());
    EXPECT_TRUE(filesBelow(containerFolder() + QStringLiteral("/assets")).isEmpty());

    // A new device has nothing but the compacted feed to read from, so matching bytes prove that
    // the assets went into it.
    Container reader = container();
    const ZoneChangesPage page = await(reader.privateCloudDatabase().recordZoneChanges(Zone1, std::nullopt));
    QStringList names;
    for (const auto& [id, result] : page.modificationResults) {
        names.append(id.recordName);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(readAll(result.value->value(QStringLiteral("data")).toAsset().filePath), bytes) << qPrintable(id.recordName);
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("c0"), QStringLiteral("c2")}));
}

// Alters the asset entry of one feed file as a damaged or foreign file might look. The record with
// the asset must fail, the other one must still arrive, and the name in the entry must not lead to
// a file elsewhere.
TEST_F(WebDavCloudTest, ADamagedInlineAssetFailsItsRecordAndWritesNothingOutsideTheCache)
{
    const QString source = writeSource(QStringLiteral("inline"), QByteArray(100, 'd'));
    Container writer = container();
    const Database db = writer.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    Record r = item(QStringLiteral("d"), QStringLiteral("t"));
    r.setValue(QStringLiteral("data"), Asset{source});
    await(db.modifyRecords({r}, {}));
    // A second record in a file of its own. It stays intact and shows that the damage does not
    // spread.
    await(db.modifyRecords({item(QStringLiteral("plain"), QStringLiteral("t"))}, {}));

    const QStringList feed = QDir(containerFolder() + QStringLiteral("/feed")).entryList({QStringLiteral("e*.json")}, QDir::Files, QDir::Name);
    // The last file is the one with "plain", so the one before it belongs to "d".
    const QString path = containerFolder() + QStringLiteral("/feed/") + feed[feed.size() - 2];
    const QByteArray original = readAll(path);
    // The first group captures the asset's name, 36 characters of hexadecimal digits and dashes;
    // the second captures its content.
    const QRegularExpression name(QStringLiteral("\"assets\":\\{\"([0-9a-f-]{36})\":\"([^\"]*)\""));
    const auto m = name.match(QString::fromUtf8(original));
    // If the layout of the feed changed, the replacements below would alter nothing, so a missing
    // match ends the test.
    ASSERT_TRUE(m.hasMatch()) << original.left(300).constData();
    const struct {
        const char* what;
        QString from;
        QString to;
    } cases[] = {
        {"a name that is a path", m.captured(1), QStringLiteral("../../escaped")},
        {"bytes that are not base64", m.captured(2), QStringLiteral("!!not base64!!")},
    };
    // Each pass starts again from the original text, so that just one kind of damage is present at
    // a time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QString::fromUtf8(original).replace(c.from, c.to).toUtf8());
        f.close();
        // A new device with an empty cache; an earlier one might still have the sound asset.
        Container reader = container();
        const ZoneChangesPage page = await(reader.privateCloudDatabase().recordZoneChanges(Zone1, std::nullopt));
        ASSERT_EQ(page.modificationResults.size(), 2);
        // Both records are listed, and just "plain" may be good; the page itself does not fail.
        for (const auto& [id, result] : page.modificationResults)
            EXPECT_EQ(result.ok(), id.recordName == QLatin1String("plain")) << qPrintable(id.recordName);
        // A cache sits at "cache-N" in the home folder, so joining "../../escaped" to it climbs
        // two levels and lands beside the home folder. The next line looks one level lower, inside
        // it.
        EXPECT_FALSE(QFileInfo::exists(testsupport::homePath() + QStringLiteral("/../escaped")));
        EXPECT_FALSE(QFileInfo::exists(testsupport::homePath() + QStringLiteral("/escaped")));
    }
}

// Follows the default cache location through a write, a cleared cache and a read, and checks the
// permissions of every file and folder on the way.
TEST_F(WebDavCloudTest, TheAssetCacheIsClosedToOtherUsers)
{
    // A fresh home: the cache folders are all made by the back end.
    const QByteArray savedCacheHome = qgetenv("XDG_CACHE_HOME");
    const QString cacheHome = testsupport::homePath() + QStringLiteral("/fresh-home/.cache");
    QDir(testsupport::homePath() + QStringLiteral("/fresh-home")).removeRecursively();
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome));
    const auto restore = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", savedCacheHome); });
    // The path of an earlier build's cache, made from the user name that stands for address and
    // user. A copy is placed there to see that it is cleared away.
    const QString earlierCache = cacheHome + QStringLiteral("/velmo/cloud-assets/")
                                 + WebDavCloud::userRecordName(server->folderUrl(), server->user()) + QLatin1Char('-') + ContainerID;
    QDir().mkpath(earlierCache);
    clouddbtest::writeFile(earlierCache + QStringLiteral("/0a1b2c3d-0000-0000-0000-000000000000"), "an earlier build's copy");
    // Closes the two outer folders by hand. Those below them keep the permissions mkpath gave, and
    // it is up to the back end to remove or close them.
    QFile::setPermissions(cacheHome, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(testsupport::homePath() + QStringLiteral("/fresh-home"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString inlineSource = writeSource(QStringLiteral("inline"), QByteArray(100, 'i'));
    // 100 KiB, large enough to be stored as a file, while the 100 bytes above go inline, so both
    // ways into the cache are covered.
    const QString fileSource = writeSource(QStringLiteral("file"), QByteArray(100 * 1024, 'f'));
    // No cacheFolder is set, so the back end uses its default place under XDG_CACHE_HOME.
    // containerAt would set one and bypass what is tested.
    WebDavCloud::Options options;
    options.pollIntervalMs = 200;
    const WebDavCloud::Location location{server->folderUrl(), server->user(), server->password()};
    // The writer starts with the earlier cache in place, the reader with no cache at all.
    for (const char* device : {"writer", "reader"}) {
        SCOPED_TRACE(device);
        // The reader is another install of the same home: it reads both kinds back into a cache made anew.
        if (QLatin1String(device) == QLatin1String("reader"))
            QDir(cacheHome).removeRecursively();
        Container c(ContainerID, WebDavCloud::makeBackend(location, ContainerID, options));
        const Database db = c.privateCloudDatabase();
        if (QLatin1String(device) == QLatin1String("writer")) {
            await(db.modifyRecordZones({Zone{Zone1}}, {}));
            Record r = item(QStringLiteral("secret"), QStringLiteral("t"));
            r.setValue(QStringLiteral("data"), Asset{inlineSource});
            r.setValue(QStringLiteral("image"), Asset{fileSource});
            ASSERT_TRUE(await(db.modifyRecords({r}, {})).saveResults[0].second.ok());
        }
        const Record fetched = await(db.record(RecordID(QStringLiteral("secret"), Zone1)));
        // Reading the files' assets brings both into the cache before the walk below counts them.
        EXPECT_EQ(readAll(fetched.value(QStringLiteral("image")).toAsset().filePath).size(), 100 * 1024);
        EXPECT_TRUE(fetched.value(QStringLiteral("data")).toAsset().filePath.startsWith(cacheHome + QLatin1Char('/')));

        int files = 0;
        // Takes in folders and hidden entries too: an open folder would let others list the names
        // even if the files were closed. "." and ".." are left out, as the latter lies outside the
        // tree.
        QDirIterator it(testsupport::homePath() + QStringLiteral("/fresh-home"), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
            // Not one bit for group or others may be set, be it read, write or execute.
            EXPECT_FALSE(info.permissions() & others) << qPrintable(info.filePath());
            files += info.isFile();
        }
        // One inline and one stored asset make two. A third file would be the earlier copy or
        // something left over.
        EXPECT_EQ(files, 2) << "both assets, and nothing of the earlier build's cache";
    }
}

// A server that trickles its answer (a byte every 100 ms: never idle long
// enough for the transfer time-out) is cut by the whole-request limit, the
// shorter one of control requests, or the minimum rate.
TEST(WebDavHttp, AServerThatTricklesItsAnswerIsCut)
{
    // control marks a request for a small control file; the three times are in milliseconds.
    // minimumBytes is the least that must arrive within one rate window, and 0 asks for nothing.
    struct Case {
        const char* what;
        QByteArray verb;
        bool control;
        int deadlineMs, controlDeadlineMs, rateWindowMs;
        qint64 minimumBytes;
        const char* error;
    };
    // In each row one limit is tight and the others lie ten minutes off, so the error can come
    // from that limit alone. The full answer would take 4 s: 40 bytes at 100 ms each. The PROPFIND
    // row leaves control false and still gets the short limit. In the last row about 5 bytes
    // arrive in 500 ms, where 64 are required.
    const Case cases[] = {
        {"the whole-request limit", "GET", false, 1000, 600000, 600000, 0, "The server did not finish answering in time"},
        {"a control file's short limit", "GET", true, 600000, 1000, 600000, 0, "The server did not finish answering in time"},
        {"a listing is a control request", "PROPFIND", false, 600000, 1000, 600000, 0, "The server did not finish answering in time"},
        {"the minimum rate", "GET", false, 600000, 600000, 500, 64, "The server is answering too slowly"},
    };
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one. getsockname then writes the chosen
    // port back into address for the client's URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int count = int(std::size(cases));
    // Serves exactly one connection per row, one after the other. The number has to match the loop
    // below, or join would wait for a thread stuck in accept.
    std::thread server([listener, count] {
        for (int c = 0; c < count; ++c) {
            const int client = ::accept(listener, nullptr, nullptr);
            char request[4096];
            (void)::read(client, request, sizeof request);
            // sizeof counts the zero byte that ends the string, so one is taken off; otherwise
            // that byte would be sent as part of the body.
            const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
            (void)::write(client, head, sizeof head - 1);
            // Stops as soon as the client has gone. MSG_NOSIGNAL makes send fail in that case,
            // where the default is a SIGPIPE that would end the whole test program.
            for (int i = 0; i < 40 && ::send(client, "x", 1, MSG_NOSIGNAL) == 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::close(client);
        }
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        webdav::HttpLimits limits;
        // The time-out for a silent connection. A byte every 100 ms keeps it from running out, so
        // the other limits have to do the cutting.
        limits.requestTimeoutMs = 2000;
        limits.requestDeadlineMs = c.deadlineMs;
        limits.controlDeadlineMs = c.controlDeadlineMs;
        limits.rateWindowMs = c.rateWindowMs;
        limits.minimumBytesPerWindow = c.minimumBytes;
        // A new session per row, so that it opens a new connection with this row's limits.
        webdav::HttpSession session(QStringLiteral("u"), QStringLiteral("p"), limits);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/state.json").arg(ntohs(address.sin_port)));
        webdav::HttpRequest request{c.verb, url, {}, {}, {}, {}};
        request.control = c.control;
        const webdav::HttpResponse r = session.run(request);
        // The server did send "200 OK", but an answer that was cut counts as none, and its status
        // is 0.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.errorString, QString::fromLatin1(c.error));
        // For the caller a cut answer is a failure of the network, like a lost connection.
        EXPECT_EQ(webdav::errorFor(r, QStringLiteral("Reading the sync state")).code(), ErrorCode::NetworkFailure);
    }
    // The thread still uses the listening socket, so it is joined before the socket is closed.
    server.join();
    ::close(listener);
}

// An answer that says it is larger than the cap is refused at its headers,
// never read (here it would never end).
TEST(WebDavHttp, AnAnswerLargerThanTheCapIsNotRead)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread server([listener] {
        const int client = ::accept(listener, nullptr, nullptr);
        char request[4096];
        (void)::read(client, request, sizeof request);
        // Announces 300 MiB (300 x 1048576 = 314572800 bytes) but sends four, after which the
        // server falls silent.
        const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\nxxxx";
        (void)::write(client, head, sizeof head - 1);
        // Waits for the client to go.
        while (::read(client, request, sizeof request) > 0) {
        }
        ::close(client);
    });
    webdav::HttpLimits limits;
    // A full minute, so the refusal cannot be mistaken for a time-out.
    limits.requestTimeoutMs = 60000;
    // 1 MiB, far below the size announced.
    limits.maxBodyBytes = 1024 * 1024;
    webdav::HttpSession session(QStringLiteral("u"), QStringLiteral("p"), limits);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/feed/e1.json").arg(ntohs(address.sin_port)));
    const webdav::HttpResponse r = session.run(webdav::HttpRequest{"GET", url, {}, {}, {}, {}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errorString, QStringLiteral("The server's answer is larger than allowed"));
    // At most the four bytes that were sent may have been kept.
    EXPECT_LE(r.body.size(), 4);
    // The server thread reads until the connection closes. That join returns while the session
    // still exists shows that refusing the answer also closes the connection.
    server.join();
    ::close(listener);
}

// The writer renews the server lock while it holds it: a write that takes
// longer than the lock's time keeps the other device out until it ends.
// (The lock's time is the option's, 2 s here, rather than the 30 s it is.)
TEST_F(WebDavCloudTest, AWriterKeepsTheLockPastItsTimeByRenewingIt)
{
    FaultProxy proxy(server->port());
    WebDavCloud::Options slow;
    // Renewed every 2 s: a busy machine delays a renewal far less than the
    // lock's life.
    slow.staleLockSeconds = 6;
    // Longer than twice the lock's 6 s, so without renewal the lock would run out while the write
    // is still stalled.
    slow.requestTimeoutMs = 15000;  // its stalled feed write ends after 15 s
    QUrl url = server->folderUrl();
    url.setPort(proxy.port());
    Container writer = containerAt(url, slow);
    const Database writerDB = writer.privateCloudDatabase();
    await(writerDB.modifyRecordZones({Zone{Zone1}}, {}));
    WebDavCloud::Options patient;
    patient.staleLockSeconds = 6;
    // The other device waits up to 60 s, well past the 15 s stall, so it ends by getting the lock
    // and not by giving up.
    patient.lockWaitMs = 60000;
    // Goes to the server directly, so the fault in the proxy does not touch its own feed write.
    Container other = container(patient);
    const Database otherDB = other.privateCloudDatabase();
    // A first request before the stall, so the device is already connected and knows the zone when
    // its write has to wait.
    await(otherDB.recordZone(Zone1));

    // The writer's feed file never gets an answer; its lock renewals do.
    FaultProxy::Fault stall;
    stall.kind = FaultProxy::Fault::Kind::Stall;
    // Matches the upload of a feed file and not the requests for the lock, which have to get
    // through for the renewal to work.
    stall.onlyRequestsWith = "/feed/e";
    proxy.setFault(stall);
    const QList<Record> held{item(QStringLiteral("held"), QStringLiteral("t"))};
    const QList<Record> after{item(QStringLiteral("after"), QStringLiteral("t"))};
    bool writerEnded = false;
    bool otherEnded = false;
    bool writerEndedFirst = false;
    // A coroutine made from a lambda goes on using the lambda's captures after it is suspended.
    // The lambda therefore has a name and lives as long as the test, and so do the flags it refers
    // to.
    const auto write = [&]() -> QCoro::Task<void> {
        try {
            // The stalled upload is expected to end in an error. What matters is when it ends, so
            // the error is dropped.
            co_await writerDB.modifyRecords(held, QList<RecordID>());
        } catch (const Error&) {
        }
        writerEnded = true;
    };
    // A QCoro task starts running at the call, up to its first wait, so the write is under way
    // while the test goes on.
    QCoro::Task<void> writing = write();
    // A feed file is uploaded under the lock, so the first stalled request proves that the lock is
    // held. Starting the other device earlier could let it take the lock first.
    ASSERT_TRUE(testsupport::waitUntil([&] { return proxy.faultedRequests() > 0; }, 20000)) << "the writer holds the lock";
    const auto wait = [&]() -> QCoro::Task<void> {
        try {
            co_await otherDB.modifyRecords(after, QList<RecordID>());
        } catch (const Error& e) {
            ADD_FAILURE() << qPrintable(e.debugDescription());
        }
        // Records the order at the moment the other write ends; checked later, writerEnded would
        // be true in either case.
        writerEndedFirst = writerEnded;
        otherEnded = true;
    };
    QCoro::Task<void> waiting = wait();
    ASSERT_TRUE(testsupport::waitUntil([&] { return otherEnded && writerEnded; }, 60000));
    EXPECT_TRUE(writerEndedFirst) << "the other device wrote while the writer still held the lock";
    proxy.clearFault();
}

// One bad answer never ends syncing: after garbage in the state file, a feed
// file that is not one, or a refused upload, the error names what failed,
// and once the server is healthy again the same device's next write goes up
// (no new back end, as no restart) and reaches the other device.
TEST_F(WebDavCloudTest, AfterABadAnswerTheNextWriteGoesUpWithoutARestart)
{
    FaultProxy proxy(server->port());
    QUrl url = server->folderUrl();
    url.setPort(proxy.port());
    Container writer = containerAt(url);
    // This one Database is used in all rows below; that nothing is opened again is the point of
    // the test.
    const Database db = writer.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    await(db.modifyRecords({item(QStringLiteral("first"), QStringLiteral("t"))}, {}));
    Container other = container();
    const Database otherDB = other.privateCloudDatabase();
    // Kept between calls, so each otherReads call returns just what has come since the one before.
    std::optional<ChangeToken> token;
    const auto otherReads = [&] {
        QStringList names;
        for (;;) {
            const ZoneChangesPage page = await(otherDB.recordZoneChanges(Zone1, token));
            for (const auto& [id, result] : page.modificationResults)
                names.append(id.recordName);
            token = page.changeToken;
            if (!page.moreComing)
                return names;
        }
    };
    // Takes in "first", so the later calls start behind it.
    otherReads();

    const QString statePath = containerFolder() + QStringLiteral("/state.json");
    const QString badFeed = containerFolder() + QStringLiteral("/feed/e9999999999999999.json");
    // ASSERT_TRUE returns without a value, so it needs a function that returns void, as this
    // lambda does.
    const auto writeFile = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    // Affects uploads only. Reading the state and taking the lock still work, so the failure falls
    // on the feed file.
    const auto putFault = [&](int status) {
        FaultProxy::Fault fault;
        fault.status = status;
        fault.onlyRequestsWith = "PUT ";
        proxy.setFault(fault);
    };
    // Filled when the state file is broken and written back when it is healed, so the server
    // returns to exactly the state it had.
    QByteArray goodState;
    // Each row pairs a way of breaking the server with the way of undoing it. named is the file or
    // the step that the error's text has to mention.
    const struct {
        const char* what;
        std::function<void()> breakServer;
        std::function<void()> heal;
        qint64 code;
        const char* named;  // in the error's description
    } cases[] = {
        {"garbage in the state file",
         [&] {
             QFile f(statePath);
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             goodState = f.readAll();
             f.close();
             // The escape ends after 01 because "g" is no hexadecimal digit, so the file starts
             // with one control byte followed by the word.
             writeFile(statePath, "\x01garbage");
         },
         [&] { writeFile(statePath, goodState); }, ErrorCode::ServiceUnavailable, "state.json"},
        {"a feed file that is not one", [&] { writeFile(badFeed, "{not json"); }, [&] { QFile::remove(badFeed); },
         ErrorCode::ServiceUnavailable, "feed/e9999999999999999.json"},
        {"401 on upload", [&] { putFault(401); }, [&] { proxy.clearFault(); }, ErrorCode::NotAuthenticated, "Writing the sync feed"},
        {"507 on upload", [&] { putFault(507); }, [&] { proxy.clearFault(); }, ErrorCode::QuotaExceeded, "Writing the sync feed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakServer();
        // Uses a name of its own, so a record of the failed attempt cannot be mistaken for the one
        // written after healing.
        const Error e = awaitError(db.modifyRecords({item(QStringLiteral("failed-%1").arg(n), QStringLiteral("t"))}, {}));
        EXPECT_EQ(e.code(), c.code) << qPrintable(e.debugDescription());
        EXPECT_TRUE(e.localizedDescription().contains(QLatin1String(c.named))) << qPrintable(e.localizedDescription());
        c.heal();
        const QString name = QStringLiteral("after-%1").arg(n++);
        const auto out = await(db.modifyRecords({item(name, QStringLiteral("t"))}, {}));
        ASSERT_TRUE(out.saveResults[0].second.ok()) << qPrintable(out.saveResults[0].second.error->debugDescription());
        // Asks whether the new record is among those read, not whether it is the only one.
        EXPECT_TRUE(otherReads().contains(name));
    }
}

// The reader goes through the proxy and the writer does not, so records pile up on the server
// while the reader gets unusable answers. Afterwards it must receive all of them, which it could
// not if its token had moved on during the fault.
TEST_F(WebDavCloudTest, AListingOrStateThatCannotBeReadFailsTheReadAndSkipsNothing)
{
    FaultProxy proxy(server->port());
    QUrl url = server->folderUrl();
    url.setPort(proxy.port());
    Container writer = container();
    const Database db = writer.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    await(db.modifyRecords({item(QStringLiteral("first"), QStringLiteral("t"))}, {}));
    Container reader = containerAt(url);
    const Database readerDB = reader.privateCloudDatabase();
    std::optional<ChangeToken> token;
    const auto readerReads = [&] {
        QStringList names;
        for (;;) {
            const ZoneChangesPage page = await(readerDB.recordZoneChanges(Zone1, token));
            for (const auto& [id, result] : page.modificationResults)
                names.append(id.recordName);
            token = page.changeToken;
            if (!page.moreComing)
                return names;
        }
    };
    // Also brings the token up to date, so that later reads return the new records alone.
    EXPECT_EQ(readerReads(), QStringList{QStringLiteral("first")});

    // The beginning of a proper listing, to which the rows add an unfinished entry or an immediate
    // end.
    const QByteArray listingStart = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
    // Each false answer has a status of success, 200 or 207, so the damage can be noticed only in
    // the body. A listing that is well formed but empty has to fail too, since a real one names at
    // least the folder itself.
    const struct {
        const char* what;
        QByteArray request;  // in the request line
        int status;
        QByteArray body;
    } cases[] = {
        {"a listing that is garbage", "PROPFIND ", 207, "\x01\x02 not xml at all"},
        {"a listing cut short", "PROPFIND ", 207, listingStart + "<D:response><D:href>/dav/x/feed/</D:href>"},
        {"a listing with no folder in it", "PROPFIND ", 207, listingStart + "</D:multistatus>"},
        {"another document in place of a listing", "PROPFIND ", 200, "<html><body>Please wait</body></html>"},
        {"a state file cut short", "state.json", 200, R"({"format":1,"storeID":"00112233)"},
        {"a state file that is not JSON", "state.json", 200, "<html>maintenance</html>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList written;
        for (int i = 0; i < 3; ++i)
            written << QStringLiteral("during-%1-%2").arg(n).arg(i);
        // Set first: the reader's own looks must not read the writes before the fault.
        FaultProxy::Fault fault;
        fault.status = c.status;
        fault.body = c.body;
        fault.onlyRequestsWith = c.request;
        proxy.setFault(fault);
        // Goes straight to the server, so these writes succeed while the fault is set.
        for (const QString& name : std::as_const(written))
            await(db.modifyRecords({item(name, QStringLiteral("t"))}, {}));
        // A failed request the engine retries, never an empty or short folder.
        const Error e = awaitError(readerDB.recordZoneChanges(Zone1, token));
        EXPECT_EQ(e.code(), ErrorCode::ServiceUnavailable) << qPrintable(e.debugDescription());
        EXPECT_GT(proxy.faultedRequests(), 0);
        proxy.clearFault();
        // Three records per row. A missing one was skipped during the fault; an additional one
        // means the token had fallen back.
        QStringList read = readerReads();
        read.sort();
        EXPECT_EQ(read.join(QLatin1Char(',')), written.join(QLatin1Char(','))) << "after the fault, the reader gets every record written during it";
        ++n;
    }
}

// The pace of the looks at the server: 5 s while the session is active and
// the network up, the slow pace while idle or when the server cannot answer
// "unchanged", none while the network is down, doubling after failures.
TEST(WebDavPace, TheLookFollowsSessionNetworkFailuresAndConditionalAnswers)
{
    WebDavCloud::Options options;  // 5 s active, 30 s slow, 5 min at most after failures
    // A pace is made of: session active, network up, failures in a row, server answers
    // "unchanged", and server is local, which is false when left out. Failures double the 5 s, so
    // three give 5 x 2 x 2 x 2 = 40 s, and the slow pace is a lower bound, so one failure while
    // idle gives 30 s and not 10. With 1000 failures the cap must hold without the doubling
    // overflowing. No value means no look is planned.
    const struct {
        const char* what;
        WebDavCloud::PollPace pace;
        std::optional<int> interval;
    } cases[] = {
        {"active", {true, true, 0, true}, 5000},
        {"idle", {false, true, 0, true}, 30000},
        {"no ETag from the server", {true, true, 0, false}, 30000},
        {"network down", {true, false, 0, true}, std::nullopt},
        {"network down and failing", {true, false, 3, true}, std::nullopt},
        {"one failure", {true, true, 1, true}, 10000},
        {"three failures", {true, true, 3, true}, 40000},
        {"many failures: capped", {true, true, 12, true}, 300000},
        {"very many failures: still capped", {true, true, 1000, true}, 300000},
        {"idle with one failure: the slow pace", {false, true, 1, true}, 30000},
        {"idle with three failures", {false, true, 3, true}, 40000},
        // A server on this machine or the local network needs no internet.
        {"network down, a local server", {true, false, 0, true, true}, 5000},
        {"network down, a local server failing", {true, false, 3, true, true}, 40000},
        {"network down, a local server, idle", {false, false, 0, true, true}, 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WebDavCloud::pollIntervalMs(c.pace, options), c.interval);
    }
}

// Decides which servers are still looked at when the desktop reports no network.
TEST(WebDavPace, ServersOnThisMachineOrTheLocalNetworkAreLocal)
{
    const struct {
        const char* url;
        bool local;
    } cases[] = {
        {"http://127.0.0.1:8080/dav/", true},
        {"http://[::1]:8080/dav/", true},
        {"https://localhost/dav/", true},
        {"https://192.168.1.20/remote.php/dav/", true},
        {"https://10.0.0.5/dav/", true},
        {"https://172.20.1.1/dav/", true},
        {"https://169.254.3.4/dav/", true},
        {"https://[fd12:3456::1]/dav/", true},
        {"https://nas.local/dav/", true},
        {"https://172.32.0.1/dav/", false},
        {"https://cloud.example.com/dav/", false},
        {"https://8.8.8.8/dav/", false},
        {"https://[2001:db8::1]/dav/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebDavCloud::isLocalServer(QUrl(QString::fromLatin1(c.url))), c.local) << c.url;
}

namespace {

// A device whose looks run on a manual clock, at the default pace.
struct ManualDevice {
    // Declared before container, so it exists when the back end is given its address and is
    // destroyed after it.
    ManualClock clock;
    Container container;

    ManualDevice(const DavServer& server, const QUrl& url, const QString& cache)
        : container(ContainerID, WebDavCloud::makeBackend(WebDavCloud::Location{url, server.user(), server.password()},
                                                          ContainerID, options(cache, &clock)))
    {
    }
    // A look that has just ended may still hold the back end on a worker;
    // the clock it was given must outlive it.
    ~ManualDevice()
    {
        // A weak pointer does not keep the back end alive, so it shows when the last holder has
        // let go.
        const std::weak_ptr<Backend> backend = container.privateCloudDatabase().backend();
        // Gives up this struct's own hold; what is left is a worker that may still be finishing a
        // look.
        container = Container();
        EXPECT_TRUE(testsupport::waitUntil([&] { return backend.expired(); }, 20000));
    }
    // Static because it runs while the container member is still being made. The intervals are
    // left alone, so the looks keep the default pace, and cacheFolder is the one the test names.
    static WebDavCloud::Options options(const QString& cache, Clock* clock)
    {
        WebDavCloud::Options o;
        o.cacheFolder = cache;
        o.clock = clock;
        o.requestTimeoutMs = 2000;
        return o;
    }
    WebDavCloud::LookCounts counts() const { return WebDavCloud::lookCounts(container.privateCloudDatabase().backend()); }
    // Moves the clock on; answers how many looks that started, once they have ended.
    int advance(std::chrono::milliseconds by)
    {
        // The difference in looks counts those that started while the clock was moved. This is the
        // fake clock: no real time passes, and a look falls due exactly at its millisecond.
        const int before = counts().looks;
        clock.advance(by);
        const int started = counts().looks - before;
        // A look has ended when it is counted under one of four results: not modified, same state,
        // full look or failed. Waiting until they add up to the number of looks lets the tests
        // compare the counts at once and lets the next look be planned.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                const auto c = counts();
                return c.notModified + c.sameState + c.fullLooks + c.failed == c.looks;
            },
            20000));
        return started;
    }
};

} // namespace

// Follows one device through quiet times, another install's write, an idle session and a network
// reported as down, counting looks and their results on a manual clock.
TEST_F(WebDavCloudTest, AChangeIsSeenAtTheNextFiveSecondLookAndAnUnchangedStateAnswers304)
{
    using namespace std::chrono_literals;
    ManualDevice device(*server, server->folderUrl(), testsupport::homePath() + QStringLiteral("/cache-manual"));
    QSignalSpy pushes(device.container.pushReceiver(), &PushReceiver::remoteNotificationReceived);
    const Database db = device.container.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    // A subscription is set up because the spy waits for the notification that a change brings.
    ASSERT_TRUE(await(db.modifySubscriptions({Subscription{clouddbtest::SubscriptionID, true}}, {})).saveResults[0].second.ok());
    // The other install looks only by itself, and rarely.
    WebDavCloud::Options quiet;
    // Ten minutes of real time, so this install does not look by itself during the test. It is
    // there to write.
    quiet.pollIntervalMs = quiet.interactivePollIntervalMs = 600000;
    quiet.cacheFolder = testsupport::homePath() + QStringLiteral("/cache-other");
    const Container other(ContainerID, WebDavCloud::makeBackend(
                                           WebDavCloud::Location{server->folderUrl(), server->user(), server->password()},
                                           ContainerID, quiet));

    // Nothing before five seconds; then one look that finds the state this
    // device wrote (the server gives no ETag for a PUT: the same bytes), and
    // one answered 304; neither reads the feed.
    EXPECT_EQ(device.advance(4999ms), 0);
    // The boundary is exact: nothing at 4999 ms, one look at 5000 ms.
    EXPECT_EQ(device.advance(1ms), 1);
    EXPECT_EQ(device.counts().sameState, 1);
    EXPECT_EQ(device.advance(5000ms), 1);
    EXPECT_EQ(device.counts().notModified, 1);
    EXPECT_EQ(device.counts().fullLooks, 0);

    // A copy saved by the other install is seen at the next look.
    const auto out = await(other.privateCloudDatabase().modifyRecords({clouddbtest::item("a", "t")}, {}));
    ASSERT_FALSE(out.saveResults[0].second.error);
    EXPECT_EQ(device.advance(4999ms), 0);
    // The write alone must not cause a notification; it takes this device's next look.
    EXPECT_EQ(pushes.count(), 0);
    EXPECT_EQ(device.advance(1ms), 1);
    EXPECT_EQ(device.counts().fullLooks, 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pushes.count() == 1; }, 20000));

    // Never more than one look per five seconds.
    int looks = 0;
    // Twenty steps of one second make 20 s, which at one look per 5 s gives four.
    for (int i = 0; i < 20; ++i)
        looks += device.advance(1000ms);
    EXPECT_EQ(looks, 4);
    EXPECT_EQ(device.counts().fullLooks, 1);
    // One from before the other install's write and the four just counted.
    EXPECT_EQ(device.counts().notModified, 5);
    EXPECT_EQ(device.counts().sameState, 1);

    // An idle session looks at the slow pace; a session active again at once.
    auto restore = qScopeGuard([] {
        WebDavCloud::setSessionActive(true);
        WebDavCloud::setNetworkUp(true);
    });
    WebDavCloud::setSessionActive(false);
    // The idle pace counts 30 s from the last look, with the same exact boundary.
    EXPECT_EQ(device.advance(29999ms), 0);
    EXPECT_EQ(device.advance(1ms), 1);
    // 10 s into the next wait of 30 s nothing is due. The session then turns active, and the look
    // comes without the clock moving at all.
    EXPECT_EQ(device.advance(10000ms), 0);
    WebDavCloud::setSessionActive(true);
    EXPECT_EQ(device.advance(0ms), 1);

    // A server on this machine is still looked at while the desktop reports
    // no network (a remote one is not: the pace table above).
    WebDavCloud::setNetworkUp(false);
    // The server's address is a loopback one, so the usual 5 s still apply with the network
    // reported as down.
    EXPECT_EQ(device.advance(4999ms), 0);
    EXPECT_EQ(device.advance(1ms), 1);
    WebDavCloud::setNetworkUp(true);
    EXPECT_EQ(device.advance(5000ms), 1);
    EXPECT_EQ(device.counts().failed, 0);
    // Idle, active and network changes led to no further full look and no further notification:
    // nothing on the server had changed.
    EXPECT_EQ(device.counts().fullLooks, 1);
    EXPECT_EQ(pushes.count(), 1);
}

// Lets looks fail through the proxy and checks the growing pauses to the millisecond, then the
// return to 5 s after the first success.
TEST_F(WebDavCloudTest, FailedLooksBackOffAndASuccessfulOneRestoresThePace)
{
    using namespace std::chrono_literals;
    FaultProxy proxy(server->port());
    QUrl url = server->folderUrl();
    url.setPort(proxy.port());
    ManualDevice device(*server, url, testsupport::homePath() + QStringLiteral("/cache-failing"));
    // Made while the proxy still passes everything on, so the device has written a state that
    // later looks can find again.
    await(device.container.privateCloudDatabase().modifyRecordZones({Zone{Zone1}}, {}));

    // From here on every request through the proxy gets a 503, and so does each look.
    proxy.setFault({FaultProxy::Fault::Kind::Status, 503, {}});
    EXPECT_EQ(device.advance(5000ms), 1);
    EXPECT_EQ(device.counts().failed, 1);
    // Then 10 s, 20 s.
    EXPECT_EQ(device.advance(9999ms), 0);
    EXPECT_EQ(device.advance(1ms), 1);
    EXPECT_EQ(device.advance(19999ms), 0);
    EXPECT_EQ(device.advance(1ms), 1);
    EXPECT_EQ(device.counts().failed, 3);

    proxy.clearFault();
    // The device cannot know that the server has recovered, so the pause of 40 s already begun
    // runs to its end.
    EXPECT_EQ(device.advance(39999ms), 0);
    EXPECT_EQ(device.advance(1ms), 1);
    EXPECT_EQ(device.counts().failed, 3);
    // One success is enough to go back from 40 s to 5 s.
    EXPECT_EQ(device.advance(5000ms), 1);
    // The two looks after the fault. Either result will do: both mean that nothing had changed and
    // the feed was not read.
    EXPECT_EQ(device.counts().notModified + device.counts().sameState, 2);
    EXPECT_EQ(device.counts().fullLooks, 0);
}

// Looks that the server refuses (a password changed there) are told to sync,
// once until a look succeeds, so that it meets the refusal and says so; a
// server that fails for a while is waited out without it.
TEST_F(WebDavCloudTest, ALookTheServerRefusesIsToldToSyncOnce)
{
    using namespace std::chrono_literals;
    FaultProxy proxy(server->port());
    QUrl url = server->folderUrl();
    url.setPort(proxy.port());
    ManualDevice device(*server, url, testsupport::homePath() + QStringLiteral("/cache-refused"));
    QSignalSpy pushes(device.container.pushReceiver(), &PushReceiver::remoteNotificationReceived);
    const Database db = device.container.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    ASSERT_TRUE(await(db.modifySubscriptions({Subscription{clouddbtest::SubscriptionID, true}}, {})).saveResults[0].second.ok());

    // A 503 is a passing failure and must bring no notification. If it did, the count checked
    // further down would be too high.
    proxy.setFault({FaultProxy::Fault::Kind::Status, 503, {}});
    EXPECT_EQ(device.advance(5000ms), 1);
    proxy.setFault({FaultProxy::Fault::Kind::Status, 401, {}});
    // After one failure the next look is due in 10 s, and this one meets the refusal.
    EXPECT_EQ(device.advance(10000ms), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pushes.count() == 1; }, 20000));
    // The second refusal in a row comes 20 s later and must stay silent.
    EXPECT_EQ(device.advance(20000ms), 1);
    // One 503 and two 401s: a refusal counts as a failed look and lengthens the pause like any
    // other.
    EXPECT_EQ(device.counts().failed, 3);

    proxy.clearFault();
    // 40 s after the third failure a look succeeds, which also makes the next refusal worth a
    // notification again.
    EXPECT_EQ(device.advance(40000ms), 1);
    EXPECT_EQ(device.counts().failed, 3);
    // Still the one notification, so neither the 503, nor the repeated refusal, nor the success
    // added another.
    EXPECT_EQ(pushes.count(), 1);
    proxy.setFault({FaultProxy::Fault::Kind::Status, 401, {}});
    // The success restored the pace of 5 s, so the new refusal is met after that time and
    // announced as the second.
    EXPECT_EQ(device.advance(5000ms), 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return pushes.count() == 2; }, 20000));
}
