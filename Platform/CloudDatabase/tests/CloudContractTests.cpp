// The service's behaviour, held once and run against every back end.

#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/tests/CloudHarness.h"
#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/Core/NotificationCenter.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>

using namespace platform;
using namespace platform::cloud;
using clouddbtest::await;
using clouddbtest::awaitError;
using clouddbtest::item;
using clouddbtest::rid;
using clouddbtest::SubscriptionID;
using clouddbtest::writeFile;
using clouddbtest::Zone1;

namespace {

// A file that can't be opened gives a marker text instead of empty bytes, so a failed content
// comparison tells a missing file from an empty one.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The fixture gives each test its own server, named by the test parameter, with one device signed
// in to it (`container` and `db`). Tests add further devices through otherDevice(), so whatever a
// second device sees must have gone through the server.
class CloudContract : public ::testing::TestWithParam<QString> {
public:
    void SetUp() override
    {
        harness = clouddbtest::makeHarness(GetParam());
        // A fatal failure here leaves SetUp before the null harness is used. GoogleTest then skips
        // the test body but still runs TearDown, which copes with a null harness.
        ASSERT_TRUE(harness) << "no harness " << qPrintable(GetParam());
        container = Container(QStringLiteral("iCloud.app.velmo.Velmo"), harness->makeClient());
        db = container.privateCloudDatabase();
        // The tests save into this zone without making it themselves. It also counts as a change
        // in the database feed, which DatabaseFeedPages relies on.
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
    }
    void TearDown() override
    {
        // The container and database are replaced by empty ones before the harness goes, because
        // resetting the harness can end the server their client talks to.
        container = Container();
        db = Database();
        harness.reset();
    }

    // Each call makes a new client of the same server under the same container identifier, so the
    // two devices share stored data but not a client object.
    Container otherDevice() { return Container(QStringLiteral("iCloud.app.velmo.Velmo"), harness->makeClient()); }

    // Saves one record and throws its per-item error, so callers can use the result unchecked. The
    // returned record carries the server's new change tag and can be the base of the next save.
    // The size check is an EXPECT because GoogleTest's fatal assertions can't be used in a
    // function that returns a value.
    static Record saveOn(const Database& d, const Record& r, SavePolicy policy = SavePolicy::IfServerRecordUnchanged)
    {
        const auto out = await(d.modifyRecords({r}, {}, policy, true));
        EXPECT_EQ(out.saveResults.size(), 1);
        if (out.saveResults.first().second.error)
            throw *out.saveResults.first().second.error;
        return *out.saveResults.first().second.value;
    }
    Record save(const Record& r, SavePolicy policy = SavePolicy::IfServerRecordUnchanged) { return saveOn(db, r, policy); }

    // Every page of the zone's feed from `token`; leaves the token at the end.
    static ZoneChangesPage drain(const Database& d, std::optional<ChangeToken>& token, int limit = 0, int* pages = nullptr)
    {
        // Only results and deletions are gathered here. The change token and `moreComing` of the
        // returned page aren't filled in, so callers take the position from `token`.
        ZoneChangesPage all;
        while (true) {
            const ZoneChangesPage page = await(d.recordZoneChanges(Zone1, token, std::nullopt, limit));
            // The count is added to and never reset, so the caller starts it at zero.
            if (pages)
                ++*pages;
            all.modificationResults += page.modificationResults;
            all.deletions += page.deletions;
            // The token moves on before the end test, so it also covers the last page and a later
            // call gets only what changed since.
            token = page.changeToken;
            if (!page.moreComing)
                return all;
        }
    }

    // Gives the record names in feed order, which the tests compare exactly. Deletions are not
    // included.
    static QStringList names(const ZoneChangesPage& page)
    {
        QStringList out;
        for (const auto& [id, result] : page.modificationResults)
            out.append(id.recordName);
        return out;
    }

    // Declared first and so destroyed last, which keeps the server alive longer than the container
    // and database even without TearDown.
    std::unique_ptr<clouddbtest::CloudHarness> harness;
    Container container;
    Database db;
};

// Outcomes are read by position: `i` is the place of the record in the list passed to
// modifyRecords. No value means that record was saved.
std::optional<Error> saveError(const ModifyRecordsOutcome& out, int i) { return out.saveResults[i].second.error; }

} // namespace

// Saves one record with a field of each kind used here, then compares the copy returned by the
// save with the copy a second device reads.
TEST_P(CloudContract, RecordsKeepTheirFieldsAndSystemFields)
{
    Record r(QStringLiteral("PasteItem"), rid(QStringLiteral("all-kinds")));
    // The time ends in 123 milliseconds, so a back end that stores whole seconds fails the
    // comparison below.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    r.setValue(QStringLiteral("text"), QStringLiteral("héllo\nworld"));
    // The length is given because the array starts with a zero byte. Without it the text would end
    // there and the field would be empty.
    r.setValue(QStringLiteral("bytes"), QByteArray("\0\1\2", 3));
    r.setValue(QStringLiteral("int"), qint64(-42));
    r.setValue(QStringLiteral("double"), 2.5);
    r.setValue(QStringLiteral("date"), when);
    r.setValue(QStringLiteral("ref"), Reference{rid(QStringLiteral("parent")), Reference::Action::DeleteSelf});
    // The list mixes a string and an integer, so the type has to be kept for each element and not
    // once for the list.
    r.setValue(QStringLiteral("list"), FieldValue::list({FieldValue(QStringLiteral("a")), FieldValue(qint64(2))}));
    const Record saved = save(r);
    EXPECT_FALSE(saved.recordChangeTag().isEmpty());
    EXPECT_TRUE(saved.creationDate().isValid());
    // A saved record counts as unchanged. Only fields set after this point are changed keys for a
    // later save under SavePolicy::ChangedKeys.
    EXPECT_TRUE(saved.changedKeys().isEmpty());

    // Another device reads exactly what was saved.
    Container other = otherDevice();
    const Record fetched = await(other.privateCloudDatabase().record(rid(QStringLiteral("all-kinds"))));
    EXPECT_EQ(fetched.recordType(), QStringLiteral("PasteItem"));
    EXPECT_EQ(fetched.recordChangeTag(), saved.recordChangeTag());
    EXPECT_EQ(fetched.creationDate(), saved.creationDate());
    EXPECT_EQ(fetched.fields(), saved.fields());
    EXPECT_EQ(fetched.value(QStringLiteral("date")).toDate(), when);
    EXPECT_EQ(fetched.value(QStringLiteral("ref")).toReference().recordID, rid(QStringLiteral("parent")));
    EXPECT_EQ(fetched.value(QStringLiteral("list")).toList().size(), 2);

    EXPECT_EQ(awaitError(db.record(rid(QStringLiteral("missing")))).code(), ErrorCode::UnknownItem);
    // Both devices are one user.
    const RecordID user = await(container.userRecordID());
    EXPECT_FALSE(user.recordName.isEmpty());
    EXPECT_EQ(await(other.userRecordID()), user);
    EXPECT_EQ(await(container.accountStatus()), AccountStatus::Available);
}

// Brings record "p" to a known state, then runs a table of saves against it. After each one it
// checks both the outcome and what the server now holds.
TEST_P(CloudContract, SavePoliciesDecideConflicts)
{
    const Record first = save(item(QStringLiteral("p"), QStringLiteral("one")));
    Record second = first;
    second.setValue(QStringLiteral("title"), QStringLiteral("two"));
    // Only the second version has "count". Whether the field survives later shows if a save merged
    // into the stored record or replaced it.
    second.setValue(QStringLiteral("count"), qint64(1));
    const Record current = save(second);
    EXPECT_NE(current.recordChangeTag(), first.recordChangeTag());
    EXPECT_EQ(current.creationDate(), first.creationDate());

    // One row of the table. An empty `error` means the save must succeed, and the last two fields
    // describe record "p" afterwards, even when the row saves another record.
    struct Case {
        const char* what;
        Record record;
        SavePolicy policy;
        std::optional<qint64> error;
        QString title;     // the stored title afterwards
        bool keepsCount;   // the "count" field survives
    };
    Record stale = first;
    stale.setValue(QStringLiteral("title"), QStringLiteral("stale"));
    // Built from scratch and so without a change tag. The server must treat it as a new record and
    // refuse it, because the name is taken.
    Record fresh = item(QStringLiteral("p"), QStringLiteral("new-name-taken"));
    // A copy of the first version, so its tag is out of date and it knows nothing of "count". Only
    // "title" is a changed key, which is why the merge must leave "count" alone.
    Record changedKeys = first;
    changedKeys.setValue(QStringLiteral("title"), QStringLiteral("merged"));
    Record allKeys = item(QStringLiteral("p"), QStringLiteral("replaced"));
    Record phantom(QStringLiteral("PasteItem"), rid(QStringLiteral("never-saved")));
    // The tag is a real one borrowed from "p", but no record of this name exists. The server must
    // answer UnknownItem and neither create the record nor report a conflict.
    phantom.setSystemFields(current.recordChangeTag(), current.creationDate(), current.modificationDate());
    phantom.setValue(QStringLiteral("title"), QStringLiteral("x"));
    // The order matters, as all rows share record "p". The first three fail and must leave the
    // title at "two"; the fourth merges to "merged" and keeps "count"; the last replaces
    // everything, so "count" is gone. A new failing row belongs before the two that write.
    const Case cases[] = {
        {"a stale change tag", stale, SavePolicy::IfServerRecordUnchanged, ErrorCode::ServerRecordChanged, "two", true},
        {"a new record whose name exists", fresh, SavePolicy::IfServerRecordUnchanged, ErrorCode::ServerRecordChanged, "two", true},
        {"a tag for a record the server lacks", phantom, SavePolicy::IfServerRecordUnchanged, ErrorCode::UnknownItem, "two", true},
        {"changed keys over a stale tag", changedKeys, SavePolicy::ChangedKeys, std::nullopt, "merged", true},
        {"all keys over a stale tag", allKeys, SavePolicy::AllKeys, std::nullopt, "replaced", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = await(db.modifyRecords({c.record}, {}, c.policy, true));
        ASSERT_EQ(out.saveResults.size(), 1);
        const auto& result = out.saveResults[0].second;
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error->code(), *c.error);
            if (*c.error == ErrorCode::ServerRecordChanged) {
                // A conflict error carries both sides, so a client can merge without another
                // fetch. The server's side must still be `current`, which holds only while no
                // earlier row has written.
                const auto server = serverRecord(*result.error);
                ASSERT_TRUE(server);
                EXPECT_EQ(server->recordChangeTag(), current.recordChangeTag());
                EXPECT_EQ(server->value(QStringLiteral("title")).toString(), QStringLiteral("two"));
                ASSERT_TRUE(clientRecord(*result.error));
            }
        } else {
            ASSERT_TRUE(result.ok()) << qPrintable(result.error->debugDescription());
        }
        // Read back after failures too, since a refused save must not have changed the stored
        // record.
        const Record stored = await(db.record(rid(QStringLiteral("p"))));
        EXPECT_EQ(stored.value(QStringLiteral("title")).toString(), c.title);
        EXPECT_EQ(stored.hasValue(QStringLiteral("count")), c.keepsCount);
    }
}

// Two devices change the same version at once. The test leaves open which one wins, and holds only
// that one save succeeds and the other reports a conflict.
TEST_P(CloudContract, ConcurrentSavesOfOneRecordGiveOneConflict)
{
    const Record base = save(item(QStringLiteral("c"), QStringLiteral("base")));
    Container other = otherDevice();
    Record mine = base;
    mine.setValue(QStringLiteral("title"), QStringLiteral("mine"));
    Record theirs = base;
    theirs.setValue(QStringLiteral("title"), QStringLiteral("theirs"));
    // QCoro tasks start when they are called, so both saves are under way before the first await.
    // Awaiting the first call directly would run the saves one after the other.
    auto a = db.modifyRecords({mine}, {});
    auto b = other.privateCloudDatabase().modifyRecords({theirs}, {});
    const auto outA = await(std::move(a));
    const auto outB = await(std::move(b));
    // Each failed save counts as one. A sum of 0 would mean a lost update, and 2 would mean that
    // neither change was stored.
    const int conflicts = int(!outA.saveResults[0].second.ok()) + int(!outB.saveResults[0].second.ok());
    EXPECT_EQ(conflicts, 1);
    const auto& loser = outA.saveResults[0].second.ok() ? outB : outA;
    const auto& winner = outA.saveResults[0].second.ok() ? outA : outB;
    EXPECT_EQ(loser.saveResults[0].second.error->code(), ErrorCode::ServerRecordChanged);
    // The loser is handed the winner's version, tag included, and not the base both started from.
    EXPECT_EQ(serverRecord(*loser.saveResults[0].second.error)->recordChangeTag(),
              winner.saveResults[0].second.value->recordChangeTag());
}

// Sends mixtures of good and bad items, first as an atomic batch and then item by item, and ends
// with the limit on the size of a request.
TEST_P(CloudContract, BatchesFailWholeOrPerItem)
{
    const Record existing = save(item(QStringLiteral("x"), QStringLiteral("v1")));
    Record x2 = existing;
    x2.setValue(QStringLiteral("title"), QStringLiteral("v2"));
    // This save moves the server's tag on, so `existing` and the copy made of it below are out of
    // date.
    save(x2);
    Record conflicting = existing;  // stale now
    conflicting.setValue(QStringLiteral("title"), QStringLiteral("lost"));
    const Record good = item(QStringLiteral("good"), QStringLiteral("g"));
    // No test step makes this zone, so a save into it must fail with ZoneNotFound.
    const Record otherZone(QStringLiteral("PasteItem"), RecordID(QStringLiteral("z"), ZoneID(QStringLiteral("NoSuchZone"))));

    // Atomic: the good item is a casualty and nothing is written.
    const auto atomic = await(db.modifyRecords({good, conflicting}, {}, SavePolicy::IfServerRecordUnchanged, true));
    // Each item gets a result even when the whole batch fails: the item at fault has its own
    // error, and the others get BatchRequestFailed.
    EXPECT_EQ(saveError(atomic, 0)->code(), ErrorCode::BatchRequestFailed);
    EXPECT_EQ(saveError(atomic, 1)->code(), ErrorCode::ServerRecordChanged);
    EXPECT_EQ(awaitError(db.record(rid(QStringLiteral("good")))).code(), ErrorCode::UnknownItem);

    // Not atomic: each item stands alone.
    Record withZone = otherZone;
    withZone.setValue(QStringLiteral("title"), QStringLiteral("t"));
    // The same request also deletes "x", whose save conflicts. The deletion names only an ID and
    // carries no change tag, so the conflict must not stop it.
    const auto partial = await(db.modifyRecords({good, conflicting, withZone}, {rid(QStringLiteral("x"))},
                                                SavePolicy::IfServerRecordUnchanged, false));
    EXPECT_FALSE(saveError(partial, 0));
    EXPECT_EQ(saveError(partial, 1)->code(), ErrorCode::ServerRecordChanged);
    EXPECT_EQ(saveError(partial, 2)->code(), ErrorCode::ZoneNotFound);
    ASSERT_EQ(partial.deleteResults.size(), 1);
    // A deletion's result is an optional error, so an empty one means the record was deleted.
    EXPECT_FALSE(partial.deleteResults[0].second);
    EXPECT_EQ(await(db.record(rid(QStringLiteral("good")))).value(QStringLiteral("title")).toString(), QStringLiteral("g"));
    EXPECT_EQ(awaitError(db.record(rid(QStringLiteral("x")))).code(), ErrorCode::UnknownItem);

    // The request limit, and one more item than it.
    QList<Record> many;
    // The `<=` makes one item more than the limit. Removing the last one below leaves exactly the
    // limit.
    for (int i = 0; i <= MaxItemsPerModifyRequest; ++i)
        many.append(item(QStringLiteral("m%1").arg(i), QStringLiteral("t")));
    // Too large a request fails as a whole, by an exception from the task and not by per-item
    // results.
    EXPECT_EQ(awaitError(db.modifyRecords(many, {})).code(), ErrorCode::LimitExceeded);
    many.removeLast();
    // The same new records are sent again without change tags. Had the refused request stored any
    // of them, that one would now conflict.
    const auto full = await(db.modifyRecords(many, {}));
    EXPECT_TRUE(std::all_of(full.saveResults.begin(), full.saveResults.end(), [](const auto& r) { return r.second.ok(); }));
}

// Follows the zone's feed from a second device: paging, resuming from a stored token, leaving out
// fields, and refusing a token of the wrong feed.
TEST_P(CloudContract, ZoneFeedPagesWithTokensAndDeletionsTravel)
{
    Container other = otherDevice();
    const Database theirs = other.privateCloudDatabase();
    for (int i = 0; i < 5; ++i)
        save(item(QStringLiteral("r%1").arg(i), QStringLiteral("t%1").arg(i)));
    Record r2 = await(db.record(rid(QStringLiteral("r2"))));
    r2.setValue(QStringLiteral("title"), QStringLiteral("t2b"));
    // Saving again moves "r2" behind "r4" in the feed, since a record is listed at its latest
    // change.
    save(r2);
    await(db.modifyRecords({}, {rid(QStringLiteral("r1"))}));

    // The other device pages through the feed two at a time; each record comes once, in its latest form.
    std::optional<ChangeToken> token;
    int pages = 0;
    const ZoneChangesPage all = drain(theirs, token, 2, &pages);
    // Four records and one deletion make five entries, so pages of two come as 2 + 2 + 1.
    // Deletions count towards the limit like records.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(names(all), (QStringList{QStringLiteral("r0"), QStringLiteral("r3"), QStringLiteral("r4"), QStringLiteral("r2")}));
    EXPECT_EQ(all.modificationResults[3].second.value->value(QStringLiteral("title")).toString(), QStringLiteral("t2b"));
    ASSERT_EQ(all.deletions.size(), 1);
    EXPECT_EQ(all.deletions[0].recordID, rid(QStringLiteral("r1")));
    // The record is gone by now, so the deletion itself has to bring the type along.
    EXPECT_EQ(all.deletions[0].recordType, QStringLiteral("PasteItem"));

    // Nothing since; then only what changed, through a token kept as bytes.
    EXPECT_TRUE(await(theirs.recordZoneChanges(Zone1, token)).modificationResults.isEmpty());
    save(item(QStringLiteral("r9"), QStringLiteral("new")));
    await(db.modifyRecords({}, {rid(QStringLiteral("r0"))}));
    // Goes through bytes and back, as a client does that keeps its token between runs. The
    // restored token must continue at the same place.
    std::optional<ChangeToken> kept = ChangeToken::fromBytes(token->toBytes());
    ASSERT_TRUE(kept);
    const ZoneChangesPage later = drain(theirs, kept);
    EXPECT_EQ(names(later), QStringList{QStringLiteral("r9")});
    ASSERT_EQ(later.deletions.size(), 1);
    EXPECT_EQ(later.deletions[0].recordID, rid(QStringLiteral("r0")));

    // Desired keys: an empty list gives IDs and system fields only.
    const ZoneChangesPage bare = await(theirs.recordZoneChanges(Zone1, std::nullopt, QStringList{}));
    // drain passes no list at all and gets every field. The empty list is a different request, so
    // a back end must not treat the two alike.
    ASSERT_FALSE(bare.modificationResults.isEmpty());
    EXPECT_TRUE(bare.modificationResults[0].second.value->allKeys().isEmpty());
    EXPECT_FALSE(bare.modificationResults[0].second.value->recordChangeTag().isEmpty());

    // A token of the database feed is not one of the zone's.
    const ChangeToken dbToken = await(theirs.databaseChanges(std::nullopt)).changeToken;
    // It must be refused, not read as a position in the zone, or a client that mixed up its tokens
    // would silently miss changes.
    EXPECT_EQ(awaitError(theirs.recordZoneChanges(Zone1, dbToken)).code(), ErrorCode::InvalidArguments);
}

// Takes a token from each feed, lets the server expire them, and checks that a client can recover
// by starting again without a token.
TEST_P(CloudContract, ExpiredTokensFailBothFeeds)
{
    save(item(QStringLiteral("a"), QStringLiteral("t")));
    std::optional<ChangeToken> zoneToken;
    drain(db, zoneToken);
    const ChangeToken dbToken = await(db.databaseChanges(std::nullopt)).changeToken;
    // Saved after both tokens were taken, so there is a change they would miss. The feeds must
    // report the expiry and not just an empty page.
    save(item(QStringLiteral("b"), QStringLiteral("t")));

    harness->expireChangeTokens();
    EXPECT_EQ(awaitError(db.recordZoneChanges(Zone1, zoneToken)).code(), ErrorCode::ChangeTokenExpired);
    EXPECT_EQ(awaitError(db.databaseChanges(dbToken)).code(), ErrorCode::ChangeTokenExpired);
    // Starting over gives every record, also a page at a time (the pages' tokens are below the horizon).
    std::optional<ChangeToken> fresh;
    // With a limit of 1, the token after "a" lies in the part of the history that has expired, yet
    // it was given out after the expiry. The back end has to accept it, or a restart in pages
    // would never finish.
    EXPECT_EQ(names(drain(db, fresh, 1)), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    save(item(QStringLiteral("c"), QStringLiteral("t")));
    // After the restart the token works as usual and brings only the new record.
    EXPECT_EQ(names(drain(db, fresh)), QStringList{QStringLiteral("c")});
}

// Takes one zone through its whole life as a second device sees it, with the database feed read
// from the previous token at each stage.
TEST_P(CloudContract, ZonesAreMadeDeletedAndMadeAgain)
{
    const ZoneID other(QStringLiteral("Other"));
    Container device = otherDevice();
    const Database theirs = device.privateCloudDatabase();
    const DatabaseChangesPage start = await(theirs.databaseChanges(std::nullopt));
    EXPECT_TRUE(start.modifications.contains(Zone1));

    await(db.modifyRecordZones({Zone{other}}, {}));
    // This record lies outside the zone that gets deleted, and the last line checks that it is
    // still there.
    save(item(QStringLiteral("kept"), QStringLiteral("t")));
    Record inOther(QStringLiteral("PasteItem"), RecordID(QStringLiteral("o"), other));
    inOther.setValue(QStringLiteral("title"), QStringLiteral("t"));
    save(inOther);
    std::optional<ChangeToken> otherToken;
    {
        const ZoneChangesPage page = await(theirs.recordZoneChanges(other, std::nullopt));
        EXPECT_EQ(page.modificationResults.size(), 1);
        // Kept to be used twice: once while the zone is missing and once after it has been made
        // again, with a different error each time.
        otherToken = page.changeToken;
    }

    const auto zones = await(db.allRecordZones());
    EXPECT_TRUE(zones.contains(Zone{other}));
    // The default zone is listed although nothing here made it.
    EXPECT_TRUE(zones.contains(Zone{ZoneID(DefaultZoneName)}));
    const DatabaseChangesPage made = await(theirs.databaseChanges(start.changeToken));
    EXPECT_TRUE(made.modifications.contains(other));
    EXPECT_TRUE(made.deletions.isEmpty());

    // Zone deletions have results of their own: the default zone is refused, while the other zone
    // in the same call is still deleted.
    const auto removed = await(db.modifyRecordZones({}, {other, ZoneID(DefaultZoneName)}));
    EXPECT_FALSE(removed.deleteResults[0].second);
    EXPECT_EQ(removed.deleteResults[1].second->code(), ErrorCode::PermissionFailure);
    EXPECT_EQ(awaitError(theirs.recordZone(other)).code(), ErrorCode::ZoneNotFound);
    // While the zone is missing, that is what gets reported, whatever the token's state.
    EXPECT_EQ(awaitError(theirs.recordZoneChanges(other, otherToken)).code(), ErrorCode::ZoneNotFound);
    const auto saveInGone = await(theirs.modifyRecords({inOther}, {}));
    EXPECT_EQ(saveError(saveInGone, 0)->code(), ErrorCode::ZoneNotFound);
    const DatabaseChangesPage gone = await(theirs.databaseChanges(made.changeToken));
    ASSERT_EQ(gone.deletions.size(), 1);
    EXPECT_EQ(gone.deletions[0].zoneID, other);
    EXPECT_EQ(gone.deletions[0].reason, ZoneDeletionReason::Deleted);

    // Made again: empty, and tokens of the old zone have expired.
    await(db.modifyRecordZones({Zone{other}}, {}));
    // The name is in use again, but the old token must not continue into the new zone. The error
    // tells a device that what it holds of the old zone is out of date.
    EXPECT_EQ(awaitError(theirs.recordZoneChanges(other, otherToken)).code(), ErrorCode::ChangeTokenExpired);
    EXPECT_TRUE(await(theirs.recordZoneChanges(other, std::nullopt)).modificationResults.isEmpty());
    EXPECT_EQ(await(theirs.record(rid(QStringLiteral("kept")))).value(QStringLiteral("title")).toString(), QStringLiteral("t"));
}

// Zone1 from SetUp and the five zones made here are six changes, so pages of two give exactly
// three. The third page is full but must already say that nothing more is coming.
TEST_P(CloudContract, DatabaseFeedPages)
{
    for (int i = 0; i < 5; ++i)
        await(db.modifyRecordZones({Zone{ZoneID(QStringLiteral("Z%1").arg(i))}}, {}));
    std::optional<ChangeToken> token;
    QList<ZoneID> seen;
    int pages = 0;
    while (true) {
        const DatabaseChangesPage page = await(db.databaseChanges(token, 2));
        ++pages;
        seen += page.modifications;
        token = page.changeToken;
        if (!page.moreComing)
            break;
    }
    EXPECT_EQ(pages, 3);
    // Six also shows that the default zone is not reported as a change.
    EXPECT_EQ(seen.size(), 6);
    EXPECT_TRUE(await(db.databaseChanges(token)).modifications.isEmpty());
}

// Saves files as field values and reads them back on another device, by a single fetch and through
// the zone's feed.
TEST_P(CloudContract, AssetsTravelAsFiles)
{
    // The parameter is part of the file name, so back ends don't share a source file. The
    // different ending of the content shows up a file that was cut short.
    const QString source = writeFile(testsupport::homePath() + QStringLiteral("/asset-") + GetParam(),
                                     QByteArray(3000, 'q') + "end");
    Record r(QStringLiteral("PasteItemData"), rid(QStringLiteral("d")));
    r.setValue(QStringLiteral("data"), Asset{source});
    r.setValue(QStringLiteral("parts"), FieldValue::list({FieldValue(Asset{source}), FieldValue(Asset{source})}));
    save(r);
    // The save must have taken a copy. If the field still led to the source file, the other device
    // would read this text.
    writeFile(source, "changed after the save");

    Container other = otherDevice();
    const Record fetched = await(other.privateCloudDatabase().record(rid(QStringLiteral("d"))));
    EXPECT_EQ(readFile(fetched.value(QStringLiteral("data")).toAsset().filePath), QByteArray(3000, 'q') + "end");
    const FieldList parts = fetched.value(QStringLiteral("parts")).toList();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(readFile(parts[1].toAsset().filePath), QByteArray(3000, 'q') + "end");
    std::optional<ChangeToken> token;
    const ZoneChangesPage page = drain(other.privateCloudDatabase(), token);
    ASSERT_EQ(page.modificationResults.size(), 1);
    EXPECT_EQ(readFile(page.modificationResults[0].second.value->value(QStringLiteral("data")).toAsset().filePath),
              QByteArray(3000, 'q') + "end");

    QFile::remove(source);
    Record missing(QStringLiteral("PasteItemData"), rid(QStringLiteral("e")));
    missing.setValue(QStringLiteral("data"), Asset{source});
    const auto out = await(db.modifyRecords({missing}, {}));
    // A missing source file is an error of that item, so the call itself returns normally.
    EXPECT_EQ(saveError(out, 0)->code(), ErrorCode::AssetFileNotFound);
}

// Checks that a subscription made on one device is seen by the other, and that each device is told
// of the other's saves but not of its own.
TEST_P(CloudContract, SubscriptionsPushOtherDevicesChanges)
{
    Container other = otherDevice();
    // Both spies are in place before the subscription exists, so an early push can't be missed and
    // the counts below are complete.
    QSignalSpy mine(container.pushReceiver(), &PushReceiver::remoteNotificationReceived);
    QSignalSpy theirs(other.pushReceiver(), &PushReceiver::remoteNotificationReceived);

    const auto subs = await(db.modifySubscriptions({Subscription{SubscriptionID, true}}, {}));
    ASSERT_TRUE(subs.saveResults[0].second.ok());
    const QList<Subscription> expected{Subscription{SubscriptionID, true}};
    // Subscriptions belong to the account and not to the device that made them, so the second
    // device lists the same one.
    EXPECT_EQ(await(other.privateCloudDatabase().allSubscriptions()), expected);
    const auto unknown = await(db.modifySubscriptions({}, {QStringLiteral("nope")}));
    EXPECT_EQ(unknown.deleteResults[0].second->code(), ErrorCode::UnknownItem);

    save(item(QStringLiteral("a"), QStringLiteral("t")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return theirs.count() > 0; }, 20000));
    EXPECT_EQ(theirs.first().first().toString(), SubscriptionID);
    saveOn(other.privateCloudDatabase(), item(QStringLiteral("b"), QStringLiteral("t")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return mine.count() > 0; }, 20000));
    // Neither was pushed its own change.
    EXPECT_EQ(mine.count(), 1);
    EXPECT_EQ(theirs.count(), 1);

    // Without the subscription nothing is pushed.
    await(db.modifySubscriptions({}, {SubscriptionID}));
    EXPECT_TRUE(await(db.allSubscriptions()).isEmpty());
}

// Back ends whose account can change under a running process.
class CloudAccountContract : public CloudContract {};

// Switches the server's account under a running client. The same container and database objects
// must then show the new user and an empty database.
TEST_P(CloudAccountContract, AccountChangePostsTheNotification)
{
    save(item(QStringLiteral("a"), QStringLiteral("t")));
    const RecordID before = await(container.userRecordID());
    // Atomic, so that the observer may run on another thread than the waiting test. It is declared
    // before the observation and so outlives it.
    std::atomic<int> notifications = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(AccountChangedNotification, nullptr,
                                                                       [&](const Notification&) { ++notifications; });
    harness->switchAccount();
    ASSERT_TRUE(testsupport::waitUntil([&] { return notifications > 0; }, 20000));
    EXPECT_NE(await(container.userRecordID()), before);
    EXPECT_EQ(awaitError(db.recordZone(Zone1)).code(), ErrorCode::ZoneNotFound);
    // The zone is gone along with the record, so the error is ZoneNotFound and not UnknownItem.
    EXPECT_EQ(awaitError(db.record(rid(QStringLiteral("a")))).code(), ErrorCode::ZoneNotFound);
}

namespace {
// GoogleTest allows only letters, digits and underscores in these names and needs them to be
// unique, so names of new back ends must keep to that.
std::string paramName(const ::testing::TestParamInfo<QString>& info)
{
    return info.param.toStdString();
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Backends, CloudContract, ::testing::ValuesIn(clouddbtest::harnessNames()), paramName);
// Tests written for the base fixture are not run again here. This suite has only its own test, for
// the back ends that can switch accounts.
INSTANTIATE_TEST_SUITE_P(Backends, CloudAccountContract, ::testing::ValuesIn(clouddbtest::harnessNames(true)), paramName);
