#include "Velmo/SyncStatus/OldItemsCleanup.h"

#include "SyncedStoreFixture.h"

#include "Platform/ObjectStore/PersistentStoreCoordinator.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using syncedstore::await;
using syncedstore::SyncedStore;

// The coordinator's token bounds the history clean-up: a deletion it has not
// read yet survives the clean-up and still reaches the cloud.
TEST_F(SyncedStore, HistoryTheSyncHasNotReadSurvivesTheCleanUp)
{
    {
        auto context = store->newBackgroundContext();
        context->performAndWait([&] {
            for (const char* text : {"kept", "gone"})
                context->insertNewObject(PasteItem::entityName)->setValue("text", QString::fromUtf8(text));
            context->save();
        });
    }
    await(manager->syncNow());
    // The deletion scan after the debounce sets the history token.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1s);
        return await(manager->coordinator()->historyToken()).has_value();
    }, 30000));
    const platform::HistoryToken token = *await(manager->coordinator()->historyToken());
    const int recordsBefore = cloud->recordCount();

    // The clock stands still: no round reads the deletion before the clean-up.
    {
        auto context = store->newBackgroundContext();
        context->performAndWait([&] {
            context->deleteObject(only(*context, PasteItem::entityName, QStringLiteral("text == %@"), {QStringLiteral("gone")}));
            context->save();
        });
    }
    auto& history = *store->container().persistentStoreCoordinator();
    ASSERT_GT(history.currentHistoryToken().transactionNumber(), token.transactionNumber());

    retentionDays = 0;
    const platform::TaskHandle<void> cleaning = OldItemsCleanup::cleanOldItems(cleanup);
    await(cleaning.value());
    const auto kept = history.fetchHistory(platform::HistoryToken());
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_GT(kept.first().token.transactionNumber(), token.transactionNumber()) << "read history is gone";

    // The deletion still reaches the cloud.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1s);
        return cloud->recordCount() == recordsBefore - 1;
    }, 30000));
}
