/*
 * Trims persistent history and old clips in one background pass. cleanOldItems collects the token,
 * the pending count and the settings in a detached task, then runs deleteOldItemsAndHistory on a
 * new context's queue. There history, clips and the final save are separate steps, and an Error
 * thrown by one is caught so that the next still runs.
 */
#include "Velmo/SyncStatus/OldItemsCleanup.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncCoordinator.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <limits>

VELMO_LOGGING_CATEGORY(lcPasteSyncSupport, "app.velmo.Velmo.PasteSyncSupport")

using namespace platform;

namespace OldItemsCleanup {

namespace {
// Log form of a token: store "abc" at transaction 42 gives "abc#42".
QString tokenText(const HistoryToken& token)
{
    return token.storeIdentifier() + QLatin1Char('#') + QString::number(token.transactionNumber());
}
} // namespace

Outcome deleteOldItemsAndHistory(ManagedObjectContext& context, const std::optional<QByteArray>& tokenBytes,
                                 qint64 pendingRelations, bool syncEnabled, qint64 retentionDays)
{
    // Each field is set only after its call has returned, so a step that throws leaves it false or
    // empty.
    Outcome outcome;
    if (tokenBytes) {
        const HistoryToken token = HistoryToken::fromData(*tokenBytes);
        PersistentStoreCoordinator* coordinator = context.persistentStoreCoordinator();
        // A null token would delete all history, read or not.
        if (!token.isNull() && coordinator) {
            try {
                coordinator->deleteHistory(token);
                outcome.historyDeleted = true;
                qCDebug(lcPasteSyncSupport).noquote() << "Deleted persist history before" << tokenText(token);
            } catch (const Error& e) {
                qCCritical(lcPasteSyncSupport).noquote()
                    << "Deleted persist history before" << tokenText(token) << "failed:" << e.localizedDescription();
            }
        }
    }

    // When this is skipped oldItems stays empty, which differs from 0: the deletion ran and
    // returned none.
    if (retentionDays > 0) {
        // Without sync no fetch round ever resolves the queue; the retention applies.
        if (pendingRelations > 0 && syncEnabled) {
            qCInfo(lcPasteSyncSupport, "Skipped deleting old items: %lld relation(s) still pending resolution",
                   static_cast<long long>(pendingRelations));
        } else {
            try {
                // The cap is 2147483647 / 86400 = 24855 days, so days times 86400 still fits an
                // int. A retention of 100000 becomes 24855 instead of overflowing.
                const int days = int(std::min<qint64>(retentionDays, std::numeric_limits<int>::max() / 86400));
                outcome.oldItems = pasteitem::deleteItemsOlderThanDays(days, context);
                qCDebug(lcPasteSyncSupport, "%d old paste items has been deleted.", *outcome.oldItems);
            } catch (const Error& e) {
                qCWarning(lcPasteSyncSupport).noquote() << "Deleting old items failed:" << e.localizedDescription();
            }
        }
    }

    try {
        // Having nothing to save counts as saved.
        if (context.hasChanges())
            context.save();
        outcome.saved = true;
    } catch (const Error&) {
        // Drops the unsaved deletions from the context. oldItems keeps its count even then, so
        // read it together with saved.
        context.rollback();
    }
    return outcome;
}

TaskHandle<void> cleanOldItems(const Sources& sources)
{
    qCDebug(lcPasteSyncSupport) << "Clean old items\u2026";
    // The getters run here, in the caller, and the task shares ownership of what they return. The
    // store is a plain pointer and must outlive its use in the task.
    const std::shared_ptr<SyncCoordinator> coordinator = sources.coordinator ? sources.coordinator() : nullptr;
    const std::shared_ptr<CoreDataSyncEngine> engine = sources.engine ? sources.engine() : nullptr;
    PersistenceController* store = sources.store;
    const std::shared_ptr<UserDefaults> settings = sources.settings;
    const std::function<qint64()> retentionDays = sources.retentionDays;
    return detach(TaskContext(), [coordinator, engine, store, settings, retentionDays](const TaskContext&) -> QCoro::Task<void> {
        std::optional<QByteArray> tokenBytes;
        if (coordinator) {
            auto reading = coordinator->historyToken();
            // A null token is dropped here, so history is left alone.
            if (const std::optional<HistoryToken> token = co_await reading; token && !token->isNull())
                tokenBytes = token->toData();
        }
        // No engine counts as nothing pending, and no settings as sync off.
        const qint64 pending = engine ? engine->pendingRelationsCount() : 0;
        const bool syncEnabled = settings && settings->boolValue(QStringLiteral("enableSync"));
        if (!store)
            co_return;
        const ContextPtr context = store->newBackgroundContext();
        // The closure holds the context until the block has run. retentionDays is called on the
        // context's queue, not the caller's thread; an empty function gives 0, so no clip goes by
        // age.
        auto cleaning = context->perform([context, tokenBytes, pending, syncEnabled, retentionDays] {
            deleteOldItemsAndHistory(*context, tokenBytes, pending, syncEnabled, retentionDays ? retentionDays() : 0);
        });
        co_await cleaning;
    });
}

} // namespace OldItemsCleanup
