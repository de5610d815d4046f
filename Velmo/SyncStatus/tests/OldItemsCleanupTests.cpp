/*
 * Checks which clips and which history transactions OldItemsCleanup::deleteOldItemsAndHistory
 * removes, using a store on disk. The fixture builds the clips and a history that runs on past a
 * remembered token. A test then calls clean() with a token, a pending count, the sync switch and a
 * retention in days, and reads the result back with clips() and history(). The recent log buffer
 * shows whether the clip deletion was skipped.
 */
#include "Velmo/SyncStatus/OldItemsCleanup.h"

#include "Cumulet/SyncableChangeStamper.h"

#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "Platform/ObjectStore/Predicate.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using platform::HistoryToken;
using platform::ObjectPtr;

namespace {

// A line counts once, however often it contains the text. The count covers the whole buffer, so a
// test that wants an exact number clears the buffer first.
int linesContaining(const QString& text)
{
    int n = 0;
    for (const auto& line : platform::logging::recentLines())
        n += line.message.contains(text) ? 1 : 0;
    return n;
}

// Three clips: one old and in no list, one old in a list, one new; three
// saves of history, the token after the second.
class OldItemsCleanupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::logging::installRecentLogBuffer();
        makeStore();
    }

    // A new store in a folder of its own.
    void makeStore()
    {
        // The store must close before the next line replaces the folder, because destroying the
        // old QTemporaryDir removes its directory with the database in it.
        store.reset();
        folder = std::make_unique<QTemporaryDir>(QDir::home().filePath(QStringLiteral("old-items-XXXXXX")));
        ASSERT_TRUE(folder->isValid());
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder->filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The engine's mark keeps the stamper from dating the clips now.
        auto context = store->newBackgroundContext();
        context->userInfo().insert(SyncEngineContextKey, true);
        context->performAndWait([&] {
            auto list = context->insertNewObject(PasteList::entityName);
            list->setValue("name", QStringLiteral("Work"));
            context->save();
            // The ages are in days: with a retention of 30, both clips of 40 days are too old and
            // the one of 1 day is not.
            for (const auto& [text, age, listed] : {std::tuple{"old", 40, false}, std::tuple{"old listed", 40, true},
                                                    std::tuple{"new", 1, false}}) {
                auto item = context->insertNewObject(PasteItem::entityName);
                item->setValue("text", QString::fromUtf8(text));
                item->setValue("updateDate", now.addDays(-age));
                if (listed)
                    item->setToOne("list", list);
            }
            context->save();
            // The saves of "Work" and of the clips lie at or below this token and the save of
            // "Later" lies above it, so a clean-up bounded by the token has something to delete
            // and something to keep.
            token = coordinator().currentHistoryToken();
            context->insertNewObject(PasteList::entityName)->setValue("name", QStringLiteral("Later"));
            context->save();
        });
    }

    platform::PersistentStoreCoordinator& coordinator() { return *store->container().persistentStoreCoordinator(); }

    // The transactions still kept, by number.
    QList<qint64> history()
    {
        QList<qint64> numbers;
        for (const auto& t : coordinator().fetchHistory(HistoryToken()))
            numbers << t.token.transactionNumber();
        return numbers;
    }

    // Text of each clip still stored, with "*" when it left the All list.
    QStringList clips()
    {
        // A new context reads what was saved, not the pending state of the context that cleaned.
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            QStringList out;
            for (const ObjectPtr& item : context->fetch(PasteItem::fetchRequest()))
                out << item->value("text").toString() + (item->value("removedFromAll").toBool() ? "*" : "");
            // The fetch asks for no order, so sorting makes the result comparable.
            out.sort();
            return out;
        });
    }

    OldItemsCleanup::Outcome clean(std::optional<QByteArray> tokenBytes, qint64 pending, bool syncEnabled, qint64 days)
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            return OldItemsCleanup::deleteOldItemsAndHistory(*context, tokenBytes, pending, syncEnabled, days);
        });
    }

    // Declared before the store, so it is destroyed after it and the directory outlives the open
    // database.
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<PersistenceController> store;
    HistoryToken token;
};

} // namespace

TEST_F(OldItemsCleanupTest, ClipsGoByRetentionUnlessRelationsWaitWhileSyncIsOn)
{
    struct Row {
        const char* name;
        qint64 days;
        qint64 pending;
        bool syncEnabled;
        QStringList clipsAfter;
        int skipLines;
    };
    const QStringList all{"new", "old", "old listed"};
    // "old" is deleted; "old listed" is kept by its list and only leaves the All list, which
    // clips() marks with the asterisk.
    const QStringList cleaned{"new", "old listed*"};
    const Row rows[] = {
        {"a retention of 0 keeps every clip", 0, 0, true, all, 0},
        {"pending relations with sync on keep the clips", 30, 2, true, all, 1},
        {"pending relations with sync off do not", 30, 2, false, cleaned, 0},
        {"nothing pending", 30, 0, true, cleaned, 0},
    };
    for (const Row& row : rows) {
        // A clean-up changes the store, so each row needs a new one. The log is cleared after
        // that, which leaves only lines from this row's clean-up to count.
        makeStore();
        platform::logging::clearRecentLines();
        const auto outcome = clean(token.toData(), row.pending, row.syncEnabled, row.days);
        EXPECT_TRUE(outcome.saved) << row.name;
        EXPECT_EQ(clips(), row.clipsAfter) << row.name;
        // The 2 in the text is the row's pending count.
        EXPECT_EQ(linesContaining(QStringLiteral("Skipped deleting old items: 2 relation(s) still pending resolution")),
                  row.skipLines)
            << row.name;
        EXPECT_TRUE(outcome.historyDeleted) << row.name << ": history goes whatever happens to the clips";
        ASSERT_FALSE(history().isEmpty()) << row.name;
        // The first transaction left must be newer than the token, and the check above ensures
        // that one is left at all.
        EXPECT_GT(history().first(), token.transactionNumber()) << row.name << ": only up to the token";
    }
}

TEST_F(OldItemsCleanupTest, WithoutAUsableTokenNoHistoryGoes)
{
    const QList<qint64> before = history();
    // The three unusable forms: no token, bytes that are not a token, and the bytes of a default
    // token.
    for (const std::optional<QByteArray>& bytes : {std::optional<QByteArray>(), std::optional<QByteArray>("not a token"),
                                                   std::optional<QByteArray>(HistoryToken().toData())}) {
        EXPECT_FALSE(clean(bytes, 0, true, 0).historyDeleted);
        // Compares only the transactions that existed before, so any that a clean-up appends do
        // not matter.
        EXPECT_EQ(history().mid(0, before.size()), before);
    }
    // Clips are still cleaned.
    EXPECT_EQ(clean(std::nullopt, 0, true, 30).oldItems, 2);
    // The count of 2 above includes the clip that only left the All list.
    EXPECT_EQ(clips(), (QStringList{"new", "old listed*"}));
}
