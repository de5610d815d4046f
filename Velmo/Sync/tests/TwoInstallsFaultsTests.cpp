// Two installs of Velmo on one folder location while the location fails as a
// fault plan says ($VELMO_CLOUD_FAULTS): changes made on both sides during
// the fault all arrive once it is cleared (or has ended by itself) and sync
// runs again (by itself, or after a restart of both), in both stores and the
// cloud, none lost or doubled.

#include "TwoInstalls.h"

#include "Platform/CloudDatabase/FaultPlan.h"
#include "Platform/CloudDatabase/FolderCloud.h"
#include "TestSupport/X11TestSupport.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QUuid>

#include <gtest/gtest.h>

using namespace twoinstalls;
using platform::cloud::FaultPlan;
using platform::cloud::FolderCloud;

namespace {

struct FaultCase {
    const char* name;
    // The plan; "%1" is the record name of the item "new-2". Empty: none.
    const char* plan;
    // Requests the fault must have failed before it is cleared.
    int usesToMeet;
    // Every change token given so far expires on the server too.
    bool expireTokens;
    // Each install's first sync fails on the fault (B's only when
    // `othersPass` is false), which stands until it is cleared.
    bool firstSyncFails;
    // Once cleared, sync recovers by itself; else both installs restart.
    bool healsByItself;
    // While the fault stands, everything but "new-2" passes.
    bool othersPass = false;
    // A fault bounded by uses, so that no retry has backed off far when it
    // ends by itself: `plan` is A's, this is B's own. Once all has arrived,
    // A's copy meets `copyPlan`. Empty: one standing plan for both.
    const char* planB = "";
    const char* copyPlan = "";
};

// Standing faults count far beyond any run's requests; clearing ends them.
const FaultCase kCases[] = {
    // The network fails each install's first requests (A: its upload and its
    // deletion), then comes back: the retries recover by themselves.
    {"NetworkFailure",
     R"({"faults": [{"operation": "modifyRecords", "code": "networkFailure", "count": 2},
                    {"operation": "zoneChanges", "code": "networkFailure", "count": 1}]})",
     3, false, true, true, false,
     R"({"faults": [{"operation": "modifyRecords", "code": "networkFailure", "count": 1},
                    {"operation": "zoneChanges", "code": "networkFailure", "count": 1}]})",
     R"({"faults": [{"operation": "modifyRecords", "code": "networkFailure", "count": 2}]})"},
    // Fetches fail (a busy server) and are retried within the round.
    {"ServiceUnavailableOnFetch",
     R"({"faults": [{"operation": "zoneChanges", "code": "serviceUnavailable", "retryAfter": 1, "count": 100000}]})",
     3, false, false, true},
    {"ZoneNotFound", R"({"faults": [{"operation": "modifyRecords", "code": "zoneNotFound", "count": 100000}]})", 2,
     false, true, false},
    {"QuotaExceeded", R"({"faults": [{"operation": "modifyRecords", "code": "quotaExceeded", "count": 100000}]})", 2,
     false, true, false},
    // One record's own error in a batch: the batch fails for it alone.
    {"OneRecordsOwnError",
     R"({"faults": [{"operation": "modifyRecords", "code": "invalidArguments", "recordName": "%1", "count": 100000}]})",
     1, false, true, false, true},
    {"ExpiredChangeTokens",
     R"({"faults": [{"operation": "databaseChanges", "code": "changeTokenExpired"},
                    {"operation": "zoneChanges", "code": "changeTokenExpired"}]})",
     2, false, false, true},
    {"ChangeTokensExpiredOnTheServer", "", 0, true, false, true},
};

class TwoInstallsFaultsTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.isValid());
        ASSERT_TRUE(planFolder.isValid());
        planPath = planFolder.filePath(QStringLiteral("faults.json"));
        planPathB = *GetParam().planB ? planFolder.filePath(QStringLiteral("faults-b.json")) : planPath;
        a.setEnvironment(QString::fromLatin1(FaultPlan::EnvironmentVariable), planPath);
        b.setEnvironment(QString::fromLatin1(FaultPlan::EnvironmentVariable), planPathB);
    }

    static int usesLeftIn(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        const auto plan = FaultPlan::parse(f.readAll());
        return plan ? plan->usesLeft() : -1;
    }
    int planUsesLeft() const
    {
        const int left = usesLeftIn(planPath);
        if (planPathB == planPath || left < 0)
            return left;
        const int leftB = usesLeftIn(planPathB);
        return leftB < 0 ? -1 : left + leftB;
    }
    // Under the folder's lock, as the installs count uses down: a use taken
    // meanwhile cannot write the old plan back. None: the plan is removed.
    bool setPlan(const QString& path, const std::optional<QString>& plan)
    {
        try {
            FolderCloud::setFaultPlan(containerFolder(cloud.path()), path,
                                      plan ? std::optional<QByteArray>(plan->toUtf8()) : std::nullopt);
            return true;
        } catch (const platform::Error& e) {
            ADD_FAILURE() << e.debugDescription().toStdString();
            return false;
        }
    }

    QTemporaryDir cloud;
    QTemporaryDir planFolder;
    QString planPath;
    QString planPathB;  // B's plan: planPath unless it has one of its own
    Install a{QStringLiteral("A"), cloud.path(), false};
    Install b{QStringLiteral("B"), cloud.path(), true};
};

// The texts of the cloud's records of a type, sorted; none while it cannot be read.
std::optional<QStringList> cloudValues(const std::shared_ptr<platform::cloud::Backend>& backend,
                                       const QString& recordType, const QString& key)
{
    try {
        QStringList values;
        for (const auto& [zoneID, zone] : backend->fetchZones({})) {
            if (!zone.ok())
                continue;
            std::optional<platform::cloud::ChangeToken> token;
            platform::cloud::ZoneChangesPage page;
            do {
                page = backend->zoneChanges(zoneID, token, std::nullopt, 200);
                for (const auto& [id, record] : page.modificationResults) {
                    if (record.ok() && record.value->recordType() == recordType)
                        values << record.value->value(key).toString();
                }
                token = page.changeToken;
            } while (page.moreComing);
        }
        values.sort();
        return values;
    } catch (...) {
        return std::nullopt;
    }
}

std::string joined(const std::optional<QList<QStringList>>& rows)
{
    if (!rows)
        return "(unreadable)";
    QStringList lines;
    for (const QStringList& row : *rows)
        lines << row.join(QLatin1Char('|'));
    return lines.join(QLatin1Char('\n')).toStdString();
}

} // namespace

TEST_P(TwoInstallsFaultsTest, EveryItemArrivesOnceAfterTheFaultIsCleared)
{
    const FaultCase& c = GetParam();
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();

    // Synced before the fault: a list with an item, an item to edit, one to delete.
    ASSERT_TRUE(a.stop()) << a.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& s) {
        auto trip = s.insertNewObject(PasteList::entityName);
        trip->setValue(QStringLiteral("name"), QStringLiteral("Trip"));
        newItem(s, QStringLiteral("base-1"));
        newItem(s, QStringLiteral("base-2"));
        newItem(s, QStringLiteral("base-3"), trip);
    });
    a.start();
    const QString items = QStringLiteral(
        "SELECT i.ZTEXT, IFNULL(i.ZTITLE, '-'), IFNULL(l.ZNAME, '-'), i.ZCOPYCOUNT FROM ZPASTEITEM i "
        "LEFT JOIN ZPASTELIST l ON i.ZLIST = l.Z_PK ORDER BY i.ZTEXT, i.Z_PK");
    const QString dash = QStringLiteral("-");
    const QString trip = QStringLiteral("Trip");
    const QString one = QStringLiteral("1");
    ASSERT_TRUE(b.waitForStore(items, {{QStringLiteral("base-1"), dash, dash, one},
                                       {QStringLiteral("base-2"), dash, dash, one},
                                       {QStringLiteral("base-3"), dash, trip, one}}))
        << b.describe();

    // Both stopped, each makes changes of its own: they meet the fault at start.
    ASSERT_TRUE(a.stop()) << a.describe();
    ASSERT_TRUE(b.stop()) << b.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& s) {
        platform::FetchRequest lists(PasteList::entityName);
        lists.predicate = platform::Predicate::parse(QStringLiteral("name == %@"), {QStringLiteral("Trip")});
        newItem(s, QStringLiteral("new-1"), s.fetch(lists).value(0));
        newItem(s, QStringLiteral("new-2"));
        itemNamed(s, QStringLiteral("base-1"))->setValue(QStringLiteral("title"), QStringLiteral("Renamed"));
        s.deleteObject(itemNamed(s, QStringLiteral("base-2")));
    });
    editStore(b.storePath(), [](platform::ManagedObjectContext& s) {
        auto work = s.insertNewObject(PasteList::entityName);
        work->setValue(QStringLiteral("name"), QStringLiteral("Work"));
        newItem(s, QStringLiteral("from-b"), work);
    });
    const auto target = a.read(QStringLiteral("SELECT ZRECORDID FROM ZPASTEITEM WHERE ZTEXT = 'new-2'"));
    ASSERT_TRUE(target && target->size() == 1) << joined(target);
    const bool endsByItself = *c.planB;
    int usesPlanned = 0;
    if (*c.plan) {
        ASSERT_TRUE(setPlan(planPath, QString::fromUtf8(c.plan).replace(QStringLiteral("%1"), target->at(0).at(0))));
        if (endsByItself) {
            ASSERT_TRUE(setPlan(planPathB, QString::fromUtf8(c.planB)));
        }
        usesPlanned = planUsesLeft();
        ASSERT_GT(usesPlanned, 0) << "the plan is refused";
    }
    if (c.expireTokens) {
        const QString folder = containerFolder(cloud.path());
        ASSERT_FALSE(folder.isEmpty());
        FolderCloud::expireChangeTokens(folder);
    }
    a.start();
    b.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return usesPlanned - planUsesLeft() >= c.usesToMeet; }, kSyncTimeoutMs))
        << "the fault was not met\n" << a.describe() << '\n' << b.describe();
    if (c.firstSyncFails) {
        const QString failed = QStringLiteral("Initial sync failed");
        ASSERT_TRUE(a.waitFor(failed)) << a.describe();
        if (c.othersPass) {
            // What the fault does not touch goes both ways meanwhile.
            EXPECT_TRUE(b.waitForStore(itemsWithText(QStringLiteral("new-1")), {{QStringLiteral("new-1"), one}}))
                << b.describe();
            EXPECT_TRUE(a.waitForStore(itemsWithText(QStringLiteral("from-b")), {{QStringLiteral("from-b"), one}}))
                << a.describe();
        } else {
            ASSERT_TRUE(b.waitFor(failed)) << b.describe();
        }
        // (A read can fail while B writes: retried.)
        if (!endsByItself) {
            EXPECT_TRUE(b.waitForStore(itemsWithText(QStringLiteral("new-2")), {}, 10000)) << "passed the standing fault";
        }
    }

    QList<QStringList> expected = {{QStringLiteral("base-1"), QStringLiteral("Renamed"), dash, one},
                                   {QStringLiteral("base-3"), dash, trip, one},
                                   {QStringLiteral("from-b"), dash, QStringLiteral("Work"), one},
                                   {QStringLiteral("new-1"), dash, trip, one},
                                   {QStringLiteral("new-2"), dash, dash, one}};
    QStringList texts = {"base-1", "base-3", "from-b", "new-1", "new-2"};
    // The cloud holds each of `texts` once.
    FolderCloud::Options reading;
    reading.watchForChanges = false;
    reading.faultPlanPath.clear();
    std::shared_ptr<platform::cloud::Backend> backend;
    std::optional<QStringList> inCloud;
    const auto cloudHoldsTexts = [&] {
        if (!backend)
            backend = FolderCloud::makeBackend(containerFolder(cloud.path()), reading);
        QDeadlineTimer nextRead;
        return testsupport::waitUntil([&] {
            // A read of the whole zone now and then, not at every turn.
            if (!nextRead.hasExpired())
                return false;
            nextRead.setRemainingTime(200);
            return (inCloud = cloudValues(backend, QStringLiteral("PasteItem"), QStringLiteral("text"))) == texts;
        }, kSyncTimeoutMs);
    };
    const auto inCloudText = [&] { return (inCloud ? inCloud->join(',') : QStringLiteral("(unreadable)")).toStdString(); };
    if (endsByItself) {
        // The fault has ended by itself: the retries bring all made so far, once.
        ASSERT_TRUE(a.waitForStore(items, expected)) << joined(a.read(items)) << '\n' << a.describe();
        ASSERT_TRUE(b.waitForStore(items, expected)) << joined(b.read(items)) << '\n' << b.describe();
        ASSERT_TRUE(cloudHoldsTexts()) << inCloudText();
        // A's copy meets a fault of its own.
        ASSERT_TRUE(setPlan(planPath, QString::fromUtf8(c.copyPlan)));
        ASSERT_GT(usesLeftIn(planPath), 0) << "the plan is refused";
    }

    // Copied on A meanwhile, from another program's window (what the
    // clipboard holds when Velmo starts is not a copy).
    ASSERT_TRUE(a.waitFor(QStringLiteral("clipboard monitoring on"))) << a.describe();
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    // (A text of its own: the clipboard may still hold the last case's.)
    const QString copied = QStringLiteral("copied on A, ") + QString::fromLatin1(c.name);
    QGuiApplication::clipboard()->setText(copied);
    ASSERT_TRUE(a.waitForStore(itemsWithText(copied), {{copied, one}})) << a.describe();
    if (endsByItself) {
        // Its upload fails until the fault has ended by itself.
        ASSERT_TRUE(testsupport::waitUntil([&] { return usesLeftIn(planPath) == 0; }, kSyncTimeoutMs)) << a.describe();
    } else if (c.healsByItself && planUsesLeft() > 0) {
        // A retry meets the standing fault after the copy too.
        const int used = usesPlanned - planUsesLeft();
        ASSERT_TRUE(testsupport::waitUntil([&] { return usesPlanned - planUsesLeft() > used; }, kSyncTimeoutMs))
            << a.describe();
    }

    // The fault is cleared; sync runs again by itself or after a restart.
    ASSERT_TRUE(setPlan(planPath, std::nullopt));
    ASSERT_TRUE(setPlan(planPathB, std::nullopt));
    if (!c.healsByItself) {
        ASSERT_TRUE(a.stop()) << a.describe();
        ASSERT_TRUE(b.stop()) << b.describe();
        a.start();
        b.start();
    }

    // Each item once (copied once) in both stores, and one All list and one
    // of each other list.
    expected.insert(2, {copied, dash, dash, one});
    texts.insert(2, copied);
    EXPECT_TRUE(a.waitForStore(items, expected)) << joined(a.read(items)) << '\n' << a.describe();
    EXPECT_TRUE(b.waitForStore(items, expected)) << joined(b.read(items)) << '\n' << b.describe();
    const QString lists = QStringLiteral("SELECT (SELECT COUNT(*) FROM ZPASTELIST WHERE ZLISTTYPE = -1), "
                                         "(SELECT COUNT(*) FROM ZPASTELIST WHERE ZNAME = 'Trip'), "
                                         "(SELECT COUNT(*) FROM ZPASTELIST WHERE ZNAME = 'Work')");
    const QList<QStringList> once = {{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")}};
    EXPECT_TRUE(a.waitForStore(lists, once)) << joined(a.read(lists));
    EXPECT_TRUE(b.waitForStore(lists, once)) << joined(b.read(lists));

    // The cloud holds each item once, and each list once.
    EXPECT_TRUE(cloudHoldsTexts()) << inCloudText();
    const QStringList listNames = cloudValues(backend, QStringLiteral("PasteList"), QStringLiteral("name")).value_or(QStringList());
    EXPECT_EQ(listNames.count(trip), 1) << listNames.join(',').toStdString();
    EXPECT_EQ(listNames.count(QStringLiteral("Work")), 1) << listNames.join(',').toStdString();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

INSTANTIATE_TEST_SUITE_P(Planned, TwoInstallsFaultsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An install killed (kill -9) and started again shows its after-crash
// suggestion; left unanswered, it holds nothing back: 20 copies made on it
// meanwhile all reach the other install.
TEST(TwoInstallsCrash, AnUnansweredAfterCrashSuggestionHoldsNoSyncBack)
{
    const SyncPlace place(Place::Folder);
    ASSERT_TRUE(place.isValid());
    Install a(QStringLiteral("A"), place.environmentFolder(), false);
    Install b(QStringLiteral("B"), place.environmentFolder(), true);
    ASSERT_NO_FATAL_FAILURE(place.startSyncing(a, b));
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    const QString before = QStringLiteral("before the crash ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(before);
    ASSERT_TRUE(b.waitForStore(itemsWithText(before), {{before, QStringLiteral("1")}})) << b.describe();

    ASSERT_TRUE(a.crash()) << a.describe();
    // Keep Running off, so that nothing starts it again and it suggests it;
    // started before (its welcome seen), as the suggestion needs.
    const auto settings = settingsOf(a);
    settings->setBool(QStringLiteral("keepBackgroundRunning"), false);
    settings->setBool(QStringLiteral("firstLaunched"), true);
    settings->synchronize();
    a.start();
    ASSERT_TRUE(a.waitFor(kReady)) << a.describe();
    ASSERT_TRUE(a.windowShows(QStringLiteral("Velmo"))) << a.describe();
    ASSERT_TRUE(editor.activate());

    const QString tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (int i = 0; i < 20; ++i) {
        const QString text = QStringLiteral("copy %1 %2").arg(i).arg(tag);
        QGuiApplication::clipboard()->setText(text);
        ASSERT_TRUE(a.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << a.describe();
    }
    const QList<QStringList> all = {{QStringLiteral("20"), QStringLiteral("20"), QStringLiteral("1")}};
    EXPECT_TRUE(b.waitForStore(itemsTagged(tag), all)) << b.describe();
    // Still unanswered.
    EXPECT_TRUE(a.windowShows(QStringLiteral("Velmo"), 5000)) << a.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}
