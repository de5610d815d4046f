/*
 * Tests how relations that waited for a missing target are set later, and when a waiting entry is
 * given up. The tests seed hosts and targets in the local store, save pending entries on the
 * engine, run a replay and then read the relations, the remaining entries and the logs. Replays
 * are throttled by the clock, so a test that runs several must advance it or bring in new records.
 * The decision on outcomes is also tested alone, as a table.
 */
#include "ReceiveTestSupport.h"

#include "Cumulet/PendingRelationReplay.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <gtest/gtest.h>

using namespace receivetest;
using namespace std::chrono_literals;
using Outcome = PendingRelationOutcome;

namespace {

// Builds a waiting entry for a note that is found by its text "recordID". The defaults give a
// fixed creation time and no strikes; tests about age pass their own.
PendingRelation entry(const QString& note, QMap<QString, QString> relations, QDateTime createdAt = kTen,
                      qint64 strikes = 0)
{
    PendingRelation r;
    r.recordType = QStringLiteral("Note");
    r.primaryKey = QStringLiteral("recordID");
    r.primaryValue = PendingRelation::PrimaryValue::string(note);
    r.relations = std::move(relations);
    r.createdAt = std::move(createdAt);
    r.strikes = strikes;
    return r;
}

// Counts the replays that really began, by their log line; a throttled call leaves the number
// unchanged.
int replays() { return linesContaining(QStringLiteral("Replaying ")); }

} // namespace

// Starts with one folder, F1, and one tag, T1. Other target names, such as F404 or TX, stand for
// targets that have not arrived.
class ReplayTest : public NotesFixture {
protected:
    void SetUp() override
    {
        NotesFixture::SetUp();
        seed([](ManagedObjectContext& c) {
            c.insertNewObject("Folder")->setValue("recordID", "F1");
            c.insertNewObject("Tag")->setValue("recordID", "T1");
        });
    }

    // The note is synced by default, so that a replay may change it; the case of a newer unsent
    // host passes false.
    ObjectPtr note(ManagedObjectContext& c, const QString& name, bool synced = true)
    {
        auto n = c.insertNewObject("Note");
        n->setValue("recordID", name);
        n->setValue("synced", synced);
        return n;
    }

    // The note's relation, read from the store.
    QString target(const QString& noteName, const QString& relation)
    {
        const ObjectPtr n = storedObject("Note", noteName);
        // A missing note gets its own text, because an empty string already means that the note
        // exists but the relation is unset.
        if (!n)
            return QStringLiteral("<no note>");
        return read([&] {
            const ObjectPtr t = n->toOne(relation);
            return t ? t->value("recordID").toString() : QString();
        });
    }
};

TEST_F(ReplayTest, AnEmptyStoreDoesNothingAndLeavesTheThrottleAlone)
{
    replay();
    EXPECT_EQ(replays(), 0);
    seed([&](ManagedObjectContext& c) { note(c, "N1"); });
    // The clock has not moved since the empty replay. Had that one counted for the throttle, the
    // next would be held back.
    e().savePendingRelations({entry("N1", {{"folder", "F1"}})});
    replay();
    EXPECT_EQ(replays(), 1) << "the first replay on a non-empty store runs at once";
    EXPECT_EQ(target("N1", "folder"), QStringLiteral("F1"));
}

TEST_F(ReplayTest, WithoutNewRecordsAReplayRunsOnceAnHour)
{
    seed([&](ManagedObjectContext& c) { note(c, "N1"); });
    // Created at the current time, the entry is only about an hour old at the end, far from
    // expiry, so there is still something to replay.
    e().savePendingRelations({entry("N1", {{"folder", "F404"}}, e().currentDate())});
    replay();
    ASSERT_EQ(replays(), 1);
    clock.advance(3599s);
    replay();
    EXPECT_EQ(replays(), 1);
    // 3599 + 1 = 3600 s: the replay is allowed at exactly one hour, not just after it.
    clock.advance(1s);
    replay();
    EXPECT_EQ(replays(), 2);

    // T2 is not the target the entry waits for; its arrival alone lifts the hourly limit.
    saveZoneChanges({record("Tag", "T2")});
    clock.advance(1s);
    replay();
    EXPECT_EQ(replays(), 3) << "new records let it run a second later";
}

TEST_F(ReplayTest, EntriesLeaveWhenResolvedOrWhenTheirHostIsGoneOrNewer)
{
    seed([&](ManagedObjectContext& c) {
        note(c, "N1");
        note(c, "N2");
        auto newer = note(c, "N3", false);
        // N3 has unsent changes dated five seconds after the record the entry came from, so the
        // local state wins and the entry leaves without setting the folder.
        newer->setValue("updateDate", kTen.addSecs(5));
    });
    e().savePendingRelations({
        entry("N1", {{"folder", "F1"}, {"tag", "T1"}}),
        entry("N2", {{"folder", "F1"}, {"nonsense", "X"}}),
        entry("Gone", {{"folder", "F1"}}),
        [] {
            auto preserved = entry("N3", {{"folder", "F1"}});
            preserved.recordUpdateDate = kTen;
            return preserved;
        }(),
    });
    replay();
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(target("N1", "folder"), QStringLiteral("F1"));
    EXPECT_EQ(target("N1", "tag"), QStringLiteral("T1"));
    EXPECT_EQ(target("N2", "folder"), QStringLiteral("F1")) << "a relation the entity lacks is skipped";
    EXPECT_EQ(target("N3", "folder"), QString()) << "a newer unsent host keeps its relations";
    // Entries are counted, not relations: N1 sets two and N2 sets one, yet the line says 2.
    EXPECT_EQ(linesContaining(QStringLiteral("Resolved 2 deferred relation(s)")), 1);
    EXPECT_TRUE(liveLog(e()).contains(QStringLiteral("Reconnected 2 deferred relationships")));
}

TEST_F(ReplayTest, AHostAlreadyPointingAtItsTargetsIsResolvedWithoutASave)
{
    seed([&](ManagedObjectContext& c) {
        auto n = note(c, "N1");
        n->setToOne("folder", c.fetch(FetchRequest("Folder")).first());
    });
    // Counting starts after the seed, whose own save would otherwise be included. The counter is
    // atomic, so the observer may run on another thread.
    std::atomic<int> saves{0};
    const auto observation = NotificationCenter::defaultCenter().addObserver(
        ObjectStoreNotification::DidSave, nullptr, [&](const Notification&) { ++saves; });
    e().savePendingRelations({entry("N1", {{"folder", "F1"}})});
    replay();
    EXPECT_EQ(saves.load(), 0);
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_TRUE(liveLog(e()).contains(QStringLiteral("Reconnected 1 deferred relationship")));
}

TEST_F(ReplayTest, NothingResolvedWritesNoLiveLogLine)
{
    seed([&](ManagedObjectContext& c) { note(c, "N1"); });
    e().savePendingRelations({entry("N1", {{"folder", "F404"}}), entry("Gone", {{"folder", "F1"}})});
    replay();
    // N1 keeps waiting for its folder, while the entry for the missing host leaves without
    // counting as reconnected.
    EXPECT_EQ(pending().size(), 1);
    EXPECT_FALSE(liveLog(e()).join(u'\n').contains(QStringLiteral("Reconnected")));
}

TEST_F(ReplayTest, UnresolvedEntriesCollectStrikesAndExpireAfterTwoAtSevenDays)
{
    seed([&](ManagedObjectContext& c) { note(c, "N1"); });
    const QDateTime created = e().currentDate();
    e().savePendingRelations({entry("N1", {{"folder", "F404"}}, created)});
    // Gives -1 once the entry has left, so that it cannot be confused with an entry without
    // strikes.
    const auto strikes = [&] { return pending().isEmpty() ? -1 : pending().first().strikes; };

    replay(true);
    EXPECT_EQ(strikes(), 1);
    clock.advance(3600s);
    replay(true);
    EXPECT_EQ(strikes(), 2) << "younger than seven days, it stays";
    // Brings the age to 604799 s, one second short of seven days. The entry has its two strikes
    // but must still stay.
    clock.advance(604799s - 3600s);
    replay(false);
    EXPECT_EQ(strikes(), 2) << "a replay after a failed round adds no strike";
    EXPECT_EQ(linesContaining(QStringLiteral("Dropping pending relation")), 0);

    // The last replay was just now, so without a new record the one a second later would be
    // throttled and the expiry would not be seen.
    saveZoneChanges({record("Tag", "T2")});
    clock.advance(1s);
    replay(false);
    EXPECT_EQ(strikes(), -1) << "two strikes and seven days: it leaves, also after a failed round";
    EXPECT_EQ(linesContaining(QStringLiteral(
                  "Dropping pending relation for Note#N1: targets absent from cloud after 2 complete fetch(es)")),
              1);
}

// An unresolved entry gains a strike only after a complete fetch, and leaves when it then has at
// least two strikes and is at least 604800 s old. The other three outcomes remove it at once.
TEST(PendingRelationReplay, OutcomesDecideWhichEntriesStay)
{
    struct Row {
        const char* name;
        Outcome outcome;
        qint64 strikes;
        qint64 ageSeconds;
        bool afterCompleteFetch;
        qint64 expectedStrikes; // -1: leaves
    };
    const Row rows[] = {
        {"resolved", Outcome::resolved(), 0, 0, true, -1},
        {"object missing", Outcome::objectMissing(), 0, 0, true, -1},
        {"preserved", Outcome::preservedLocal(), 0, 0, true, -1},
        {"first strike", Outcome::unresolved(1), 0, 700000, true, 1},
        {"second strike, young", Outcome::unresolved(1), 1, 604799, true, 2},
        {"second strike, seven days", Outcome::unresolved(1), 1, 604800, true, -1},
        {"no strike after a failed round", Outcome::unresolved(2), 1, 604800, false, 1},
        {"two strikes, failed round, seven days", Outcome::unresolved(1), 2, 604800, false, -1},
    };
    // With a fixed "now", the creation time is now minus the row's age, so the rows one second
    // either side of the limit are exact.
    const QDateTime now = kTen.addDays(30);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto e = entry("N1", {{"folder", "F1"}}, now.addSecs(-row.ageSeconds), row.strikes);
        const auto remaining =
            PendingRelationReplay::applyPendingRelationOutcomes({row.outcome}, {e}, row.afterCompleteFetch, now);
        // Entries that leave for another reason, such as a missing object or expiry, do not count
        // as resolved.
        EXPECT_EQ(remaining.resolved, row.outcome == Outcome::resolved() ? 1 : 0);
        if (row.expectedStrikes < 0) {
            EXPECT_TRUE(remaining.entries.isEmpty());
        } else {
            ASSERT_EQ(remaining.entries.size(), 1);
            EXPECT_EQ(remaining.entries.first().strikes, row.expectedStrikes);
        }
    }
    EXPECT_EQ(PendingRelationReplay::missingText({{"T.s", 1}, {"T.r", 2}}), QStringLiteral("T.r=2, T.s=1"));
}

TEST_F(ReplayTest, TheClosingLineCountsTheMissingRelations)
{
    seed([&](ManagedObjectContext& c) {
        note(c, "N1");
        note(c, "N2");
        note(c, "N3");
    });
    // N2 finds its tag but not its folder, so it is set in part and still waits. Three entries
    // remain, missing two folders and one tag.
    e().savePendingRelations({entry("N1", {{"folder", "FX"}}), entry("N2", {{"folder", "FY"}, {"tag", "T1"}}),
                              entry("N3", {{"tag", "TX"}})});
    replay();
    EXPECT_EQ(linesContaining(QStringLiteral(
                  "3 pending relation(s) still waiting for targets (missing: Note.folder=2, Note.tag=1)")),
              1);
    EXPECT_EQ(target("N2", "tag"), QStringLiteral("T1")) << "the targets that are there are set";
}

TEST_F(ReplayTest, ManyEntriesRunInChunksAndAFailedChunkKeepsThemAll)
{
    QList<PendingRelation> entries;
    seed([&](ManagedObjectContext& c) {
        for (int i = 0; i < 1200; ++i) {
            const QString name = QStringLiteral("N%1").arg(i);
            note(c, name);
            // Strikes alternate between 0 and 1, so the comparison after the failed replay would
            // notice if strikes were changed or reset.
            entries << entry(name, {{"folder", "F1"}}, kTen, i % 2);
        }
    });
    e().savePendingRelations(entries);
    replay();
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_TRUE(liveLog(e()).contains(QStringLiteral("Reconnected %1 deferred relationships").arg(QLocale().toString(1200))));
    EXPECT_EQ(target("N1199", "folder"), QStringLiteral("F1"));

    // The third chunk names a target whose lookup fails.
    for (int i = 0; i < 1200; ++i)
        entries[i].relations = i < 1000 ? QMap<QString, QString>{{"tag", "T1"}} : QMap<QString, QString>{{"broken", "B1"}};
    e().savePendingRelations(entries);
    // Gets past the hourly limit; a throttled replay would return without reaching the failing
    // lookup.
    clock.advance(3600s);
    EXPECT_THROW(replay(true), Error);
    EXPECT_EQ(pending(), entries) << "all entries stay, strikes unchanged";
    // T1 exists and the first 1000 entries name it, so their chunks had work to do before the
    // failure. The empty relation shows that this work was not kept.
    EXPECT_EQ(target("N0", "tag"), QString()) << "nothing of the failed replay is saved";
    EXPECT_FALSE(liveLog(e()).join(u'\n').contains(QStringLiteral("Reconnected 1000")));
}

TEST_F(ReplayTest, AnEntryWhosePrimaryValueCannotMatchItsKeyDoesNotBlockTheOthers)
{
    seed([&](ManagedObjectContext& c) { note(c, "N1"); });
    PendingRelation odd = entry("N0", {{"folder", "F1"}});
    // The number cannot equal a text key, so the lookup has to end as "no object" and not as an
    // error.
    odd.primaryValue = PendingRelation::PrimaryValue::int64(7); // "recordID" is text
    // The odd entry goes first, so an error in its lookup would keep N1 from being handled.
    e().savePendingRelations({odd, entry("N1", {{"folder", "F1"}})});
    replay();
    EXPECT_TRUE(pending().isEmpty()) << "the odd entry finds no object and leaves";
    EXPECT_EQ(target("N1", "folder"), QStringLiteral("F1"));
}
