// The engine's account checks, pending account changes, zone removal,
// local-data deletion and diagnostics.
#include "Cumulet/CoreDataSyncEngine.h"

#include "Cumulet/Syncable.h"
#include "Cumulet/SyncLogger.h"

#include "StratovaCore/AccountPolicy.h"
#include "StratovaCore/CloudKitHelpers.h"

#include <QLocale>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Only the first two reasons arrive here meaningfully: handleZoneRemoved deals with
// encryptedDataReset before it asks for a deletion reason. That third value would otherwise come
// out as zonePurged, so a new caller has to filter it out first.
LocalDataDeletionReason deletionReasonFor(ZoneRemovalReason reason)
{
    return reason == ZoneRemovalReason::deleted ? LocalDataDeletionReason::zoneDeleted : LocalDataDeletionReason::zonePurged;
}
} // namespace

QString zoneRemovalReasonText(ZoneRemovalReason reason)
{
    switch (reason) {
    case ZoneRemovalReason::deleted: return QStringLiteral("deleted");
    case ZoneRemovalReason::purged: return QStringLiteral("purged");
    case ZoneRemovalReason::encryptedDataReset: return QStringLiteral("encrypted data reset");
    }
    // Reached only by a value that none of the cases names. The null string then leaves the log
    // text in handleZoneRemoved with empty parentheses.
    return QString();
}

// Sorts an error into a removal that the user or service caused, or nothing. ZoneNotFound counts
// only together with the encrypted-data-reset flag; a bare ZoneNotFound gives nullopt, and
// remakeZoneIfLost relies on that to tell a lost zone from a removed one. The value `deleted` does
// not come from here but from the database change feed, through removalFor.
std::optional<ZoneRemovalReason> zoneRemovalReason(const Error& error)
{
    if (!CKError::isCloudKitError(error))
        return std::nullopt;
    if (CKError::contains(error, cloud::ErrorCode::UserDeletedZone))
        return ZoneRemovalReason::purged;
    if (CKError::contains(error, cloud::ErrorCode::ZoneNotFound) &&
        error.userInfoValue(cloud::UserDidResetEncryptedDataKey).toBool())
        return ZoneRemovalReason::encryptedDataReset;
    return std::nullopt;
}

// ---- account --------------------------------------------------------------

QCoro::Task<void> CoreDataSyncEngine::verifyICloudAccount(TaskContext context)
{
    // The generation is noted before the first suspension. An account notification raises it while
    // the lookup waits, and the comparison at the end then shows that this answer may be out of
    // date.
    const qint64 started = m_accountVerification.generation;
    QString currentUser;
    for (;;) {
        // C++ does not allow co_await inside a catch block, so the error is carried out of the
        // handler and the waiting, telling and logging happen below it.
        std::optional<Error> failure;
        try {
            auto lookup = m_container.userRecordID();
            currentUser = (co_await lookup).recordName;
            break;
        } catch (const Error& e) {
            // Cancellation leaves at once, without a retry, a log warning or a recorded failure.
            if (isCancellation(e))
                throw;
            failure = e;
        }
        auto waiting = waitIfRecoverable(*failure, context);
        if (co_await waiting)
            continue;
        // The error carries a retry delay, yet waitIfRecoverable answered false. That is treated
        // as a wait cut short and reported as a cancellation, so it does not reach recordFailure.
        if (cloudKitRetryAfterSeconds(*failure))
            throw cancellationError(QStringLiteral("The retry wait was ended"));
        const std::optional<QString> storedUser = m_storedScope ? m_storedScope->userRecordName : std::nullopt;
        // A sign-out becomes a pending change only if a user was stored before, nothing is pending
        // yet and the user has not already chosen to keep the data. Without the last two
        // conditions each failed lookup while signed out would call the handler again.
        if (CKError::contains(*failure, cloud::ErrorCode::NotAuthenticated) && storedUser &&
            !m_state.pendingAccountChange && !m_state.keepsDataWhileSignedOut) {
            const PendingAccountChange change = PendingAccountChange::signedOut(storedUser);
            // Saved before the handler is told, so the open question is already on record when the
            // handler runs, and confirmAccountIfNeeded refuses to sync from here on.
            m_state.pendingAccountChange = change;
            saveState();
            appendSyncLog(QStringLiteral("No sync location is set; the data on this device is kept"),
                          SyncLogEntry::Level::warning);
            if (m_configuration.accountChangeHandler) {
                auto telling = m_configuration.accountChangeHandler(change);
                co_await telling;
            }
        }
        // No account at all (no sync location) is how an unsynced install runs, not a fault.
        if (CKError::contains(*failure, cloud::ErrorCode::NotAuthenticated) && !storedUser)
            qCInfo(syncLogger, "No sync account: %s", qUtf8Printable(failure->localizedDescription()));
        else
            qCWarning(syncLogger, "Reading the sync account failed: %s", qUtf8Printable(failure->localizedDescription()));
        // A sign-out ends here too: after the handler has been told, the lookup error itself is
        // recorded and thrown, unlike a change of user, which raisePendingAccountChange turns into
        // a CloudSyncAccountError.
        recordFailure(*failure);
        throw *failure;
    }

    // A user was found, so the choice to keep data while signed out has served its turn. Clearing
    // it lets a later sign-out raise the question again.
    m_state.keepsDataWhileSignedOut = false;
    const std::optional<QString> storedUser = m_storedScope ? m_storedScope->userRecordName : std::nullopt;
    const AccountPolicy::Check check = AccountPolicy::check(storedUser, currentUser, m_state.pendingAccountChange);
    // The policy compares the stored user, the current one and a change that may still be open.
    // When the user has to decide, raisePendingAccountChange saves the state and throws, so
    // neither the stored user nor the verified generation is updated below.
    if (check.kind == AccountPolicy::Check::Case::awaitDecision && check.change) {
        auto raising = raisePendingAccountChange(*check.change);
        co_await raising;
        co_return;
    }
    // The policy asked for no decision although a change was pending, so the question has settled
    // itself and is withdrawn. Left in place, it would keep confirmAccountIfNeeded throwing.
    if (m_state.pendingAccountChange) {
        qCInfo(syncLogger, "Back on the sync location used for syncing");
        m_state.pendingAccountChange.reset();
    }
    // A scope that is already stored is kept and only its user is filled in; the configured scope
    // is used on the first verification.
    CloudSyncScope scope = m_storedScope.value_or(configuredScope());
    scope.userRecordName = currentUser;
    m_storedScope = scope;
    saveState();
    // Marks the account as verified only if no notification came in meanwhile. For example,
    // started is 3 and a notification raises the generation to 4 during the lookup: 4 differs from
    // 3, nothing is marked, and the next confirmAccountIfNeeded looks the user up again.
    if (m_accountVerification.generation == started)
        m_accountVerification.verifiedGeneration = started;
}

// The gate in front of work that reads or changes synced data. It either returns with the account
// confirmed for the current generation or throws. Upload-only mode passes without a check. The
// fetch code calls it again after each page, which is cheap because matching generations return
// without a lookup.
QCoro::Task<void> CoreDataSyncEngine::confirmAccountIfNeeded(TaskContext context)
{
    if (m_mode == Mode::uploadOnly)
        co_return;
    // Tested before the generations, because an open decision must block syncing even if the
    // account was verified earlier.
    if (m_state.pendingAccountChange)
        throw CloudSyncAccountError{*m_state.pendingAccountChange}.toError();
    // An empty verifiedGeneration never equals a number, so resetting it is enough to force a new
    // lookup.
    if (m_accountVerification.verifiedGeneration == m_accountVerification.generation)
        co_return;
    qCInfo(syncLogger, "Confirming the sync location's account before syncing");
    auto verifying = verifyICloudAccount(context);
    co_await verifying;
}

// Puts the engine on hold until the user decides. It always ends by throwing, so a co_return after
// a call to it is not reached and callers need no result to test. The change is saved and
// readiness withdrawn before the handler is awaited, since other engine work may run during that
// wait.
QCoro::Task<void> CoreDataSyncEngine::raisePendingAccountChange(PendingAccountChange change)
{
    m_state.pendingAccountChange = change;
    saveState();
    m_isReady = false;
    qCInfo(syncLogger, "%s; waiting for the user's decision", qUtf8Printable(change.description()));
    appendSyncLog(change.description() + QStringLiteral("; waiting for the user's decision"), SyncLogEntry::Level::warning);
    if (m_configuration.accountChangeHandler) {
        auto telling = m_configuration.accountChangeHandler(change);
        co_await telling;
    }
    // Comes after the handler, so the failed status appears once the handler has returned. If the
    // handler throws, its error goes to the caller instead and this status is not set.
    const Error error = CloudSyncAccountError{change}.toError();
    updateSyncStatus(CloudSyncStatus::failed(CloudSyncFailure::now(error)));
    throw error;
}

QCoro::Task<std::optional<PendingAccountChange>> CoreDataSyncEngine::pendingAccountChange()
{
    // The state belongs to the engine, so the read is made there and the caller gets a copy.
    return isolated([this] { return m_state.pendingAccountChange; });
}

QCoro::Task<void> CoreDataSyncEngine::resolvePendingAccountChange(LocalDataDecision decision)
{
    // The strong pointer is captured by the pipeline's work and keeps the engine alive while the
    // decision is applied; the inner closure can therefore make do with a raw pointer.
    // shared_from_this needs an engine that a shared_ptr owns.
    auto self = std::static_pointer_cast<CoreDataSyncEngine>(shared_from_this());
    return runInPipeline(TaskContext(), [self, decision](const TaskContext&) -> QCoro::Task<void> {
        auto applying = self->onEngine([engine = self.get(), decision]() -> QCoro::Task<void> {
            auto work = engine->applyAccountDecision(decision);
            co_await work;
        });
        co_await applying;
    });
}

QCoro::Task<void> CoreDataSyncEngine::applyAccountDecision(LocalDataDecision decision)
{
    // With nothing pending there is nothing to decide. This also makes a second call for the same
    // change harmless, as the first one cleared it.
    if (!m_state.pendingAccountChange)
        co_return;
    // A copy, because m_state is replaced and the pending change reset before `pending` is read
    // for the last time.
    const PendingAccountChange pending = *m_state.pendingAccountChange;
    const AccountPolicy::Resolution resolution = AccountPolicy::resolution(pending, decision, configuredScope());
    appendSyncLog(QStringLiteral("Data on this device: ") +
                      (decision == LocalDataDecision::keep ? QStringLiteral("keep") : QStringLiteral("delete")) +
                      QStringLiteral(" (") + pending.description() + QLatin1Char(')'),
                  SyncLogEntry::Level::info);
    // Marking goes before deleting: objects that the host's own deletion handler chooses to leave
    // are then already flagged for upload. Without a deletion reason the step only marks, and all
    // local data stays.
    if (resolution.startsOver) {
        auto marking = markAllObjectsForUpload();
        co_await marking;
        if (resolution.deletionReason) {
            auto deleting = deleteLocalData(*resolution.deletionReason);
            co_await deleting;
        }
        // Only the last sync date survives. Change tokens and the zone and subscription flags
        // belong to the place synced before, and keeping them would make the next round skip data
        // it has not seen.
        CoreDataSyncState fresh;
        fresh.lastSyncDate = m_state.lastSyncDate;
        m_state = fresh;
        m_recordsLeftOut.clear();
        // Waiting relations live in the user defaults, outside m_state, so replacing the state
        // does not remove them.
        m_configuration.userDefaults->remove(pendingRelationsDefaultsKey);
        m_isReady = false;
    }
    if (resolution.scope)
        m_storedScope = resolution.scope;
    m_state.pendingAccountChange.reset();
    // Remembers the answer to a sign-out. While the user stays signed out, verifyICloudAccount
    // sees this flag and does not raise the same question again; it clears the flag once a user is
    // found.
    if (pending.kind == PendingAccountChange::Case::signedOut && decision == LocalDataDecision::keep)
        m_state.keepsDataWhileSignedOut = true;
    saveState();
    // The earlier verification was made before the decision, so the next sync has to look the user
    // up against the scope stored now.
    m_accountVerification.verifiedGeneration.reset();
    updateSyncStatus(CloudSyncStatus::idle());
}

void CoreDataSyncEngine::observeAccountChanges()
{
    // Makes repeated calls harmless; a second observer would handle each notification twice.
    if (m_accountObserver.isActive())
        return;
    // A weak pointer, so that the observer, which the engine itself holds, does not keep that
    // engine alive.
    std::weak_ptr<CoreDataSyncEngine> weak = std::static_pointer_cast<CoreDataSyncEngine>(shared_from_this());
    m_accountObserver = NotificationCenter::defaultCenter().addObserver(
        cloud::AccountChangedNotification, nullptr, [weak](const Notification&) {
            // Only starts a task; engine state is touched on the engine.
            if (weak.expired())
                return;
            detach(TaskContext(), [weak](const TaskContext&) -> QCoro::Task<void> {
                auto handling = handleAccountChanged(weak);
                co_await handling;
            });
        });
}

QCoro::Task<void> CoreDataSyncEngine::handleAccountChanged(std::weak_ptr<CoreDataSyncEngine> weak)
{
    // Works in two visits to the engine with a two-second pause between them. The first visit
    // takes a new generation number, the second goes on only if that number is still the latest. A
    // burst of notifications thus leads to one restart.
    auto engine = weak.lock();
    if (!engine)
        co_return;
    CoreDataSyncEngine* self = engine.get();
    auto noting = engine->onEngine([self]() -> std::optional<qint64> {
        // Raised even when syncing is off or the mode is not full. An earlier verification is void
        // in that case too, and the next confirmAccountIfNeeded will look the user up again.
        const qint64 mine = ++self->m_accountVerification.generation;
        if (!self->m_isSyncEnabled || self->m_mode != Mode::full)
            return std::nullopt;
        // A count of the old account's records is no use any more.
        self->cancelInventoryScan();
        return mine;
    });
    const std::optional<qint64> mine = co_await noting;
    if (!mine)
        co_return;

    // The pause holds the engine only weakly: an engine dropped meanwhile ends it.
    const SleepOptions options{engine->m_clock, ClockKind::Boot};
    // The clock and the token are copied out while the strong pointer is still held, because the
    // pause must not touch the engine after the reset.
    const CancellationToken token = engine->actorContext().token();
    engine.reset();
    try {
        auto pause = sleepFor(2s, token, options);
        co_await pause;
    } catch (const Error&) {
        // An interrupted pause goes on.
    }
    engine = weak.lock();
    if (!engine)
        co_return;
    self = engine.get();
    auto continuing = engine->onEngine([self, mine = *mine]() -> QCoro::Task<void> {
        // Example: two notifications take generations 5 and 6 within two seconds. The first wakes,
        // finds 6 where it expects 5 and stops; the second finds its own 6 and goes on. The mode
        // and the switch are tested again because they may have changed during the pause.
        if (self->m_accountVerification.generation != mine || !self->m_isSyncEnabled || self->m_mode != Mode::full)
            co_return;
        qCInfo(syncLogger, "Sync location changed; verifying the sync environment");
        self->appendSyncLog(QStringLiteral("Sync location changed, checking\u2026"), SyncLogEntry::Level::info);
        // Both flags tell of the former account's zone and subscription. They are saved as cleared
        // before start(), so an interrupted set-up does not leave them claiming too much.
        self->m_state.createdCustomZone = false;
        self->m_state.subscribedToPrivateChanges = false;
        self->saveState();
        self->m_isReady = false;
        // This runs in a detached task with no caller waiting for the error, so it is logged and
        // ends here.
        try {
            auto starting = self->start();
            co_await starting;
        } catch (const Error& e) {
            qCWarning(syncLogger, "Sync after account change failed: %s", qUtf8Printable(e.localizedDescription()));
        }
    });
    co_await continuing;
}

// ---- zone removal and local data ------------------------------------------

QCoro::Task<void> CoreDataSyncEngine::handleZoneRemoved(ZoneRemovalReason reason, TaskContext context)
{
    const QString text = zoneRemovalReasonText(reason);
    qCInfo(syncLogger, "The sync zone was removed (%s)", qUtf8Printable(text));
    appendSyncLog(QStringLiteral("The sync zone was removed (") + text + QLatin1Char(')'), SyncLogEntry::Level::warning);
    // An encrypted data reset deletes nothing by itself: the user is asked first. The call throws,
    // so the caller sees a failed sync and no zone is made.
    if (reason == ZoneRemovalReason::encryptedDataReset) {
        auto raising = raisePendingAccountChange(PendingAccountChange::encryptedDataReset());
        co_await raising;
        co_return;
    }
    // As with an account decision, marking precedes deletion so that objects the host keeps will
    // be uploaded into the new zone.
    auto marking = markAllObjectsForUpload();
    co_await marking;
    auto deleting = deleteLocalData(deletionReasonFor(reason));
    co_await deleting;
    // Both change tokens go, so the new zone is read from its start. The subscription flag is
    // carried over on purpose: createCustomZone subscribes again only when it finds the flag set.
    CoreDataSyncState fresh;
    fresh.lastSyncDate = m_state.lastSyncDate;
    fresh.subscribedToPrivateChanges = m_state.subscribedToPrivateChanges;
    m_state = fresh;
    m_configuration.userDefaults->remove(pendingRelationsDefaultsKey);
    // Saved before the zone is requested. Should the request fail, the tokens of the removed zone
    // are already gone from the stored state.
    saveState();
    auto creating = createCustomZone(context);
    co_await creating;
}

QCoro::Task<void> CoreDataSyncEngine::deleteLocalData(LocalDataDeletionReason reason)
{
    // A host handler replaces the built-in deletion entirely. The filters and batches below apply
    // only when no handler is set and a background context can be made.
    if (m_configuration.deleteLocalData) {
        auto deleting = m_configuration.deleteLocalData(reason);
        co_await deleting;
    } else if (m_configuration.makeBackgroundContext) {
        const ContextPtr context = makeEngineContext();
        QStringList types = m_configuration.syncableManagedObjectTypes;
        // Types are emptied in reverse of the configured order: with A, B, C configured, C goes
        // first and A last.
        std::reverse(types.begin(), types.end());
        auto work = context->perform([context, types] {
            for (const QString& type : types) {
                const QList<ObjectID> ids = context->fetchObjectIDs(FetchRequest(type));
                // Works through the ids in slices. If the batch size were 100, 250 ids would give
                // slices of 100, 100 and 50, since mid() shortens the last one. Only the ids of a
                // type are held at once, not its objects.
                for (qsizetype start = 0; start < ids.size(); start += kObjectBatchSize) {
                    for (const ObjectID& id : ids.mid(start, kObjectBatchSize)) {
                        ObjectPtr object;
                        try {
                            object = context->existingObject(id);
                        } catch (const Error&) {
                            // An object may have vanished since its id was fetched. It is passed
                            // over, and the rest of the batch goes on.
                            continue;
                        }
                        // Objects that do not take part in sync are left on the device, the same
                        // ones markAllObjectsForUpload passes over.
                        if (!object || object->isDeleted() || !Syncable::isAdoptedBy(*object) ||
                            Syncable::excludedFromSync(*object))
                            continue;
                        context->deleteObject(object);
                    }
                    // Saving has to come before the reset, which would throw away deletions not
                    // yet written. The reset then releases the batch's objects, keeping memory use
                    // to about one batch.
                    if (context->hasChanges())
                        context->save();
                    context->reset();
                }
            }
        });
        co_await work;
    }
    qCInfo(syncLogger, "Deleted the data on this device (%s)", qUtf8Printable(description(reason)));
    appendSyncLog(QStringLiteral("Deleted the data on this device (") + description(reason) + QLatin1Char(')'),
                  SyncLogEntry::Level::warning);
}

// ---- counts and diagnostics -----------------------------------------------

QCoro::Task<qint64> CoreDataSyncEngine::unsyncedObjectsCount()
{
    if (!m_configuration.makeBackgroundContext)
        co_return 0;
    const ContextPtr context = makeEngineContext();
    const QStringList types = m_configuration.syncableManagedObjectTypes;
    auto counting = context->perform([context, types]() -> qint64 {
        qint64 total = 0;
        for (const QString& type : types) {
            FetchRequest request(type);
            // Counts in the store without loading objects. The value looked for is the one
            // markAllObjectsForUpload writes, so right after a full marking its objects show up
            // here.
            request.predicate = Predicate::parse(QStringLiteral("%K == NO"), {Syncable::syncedKey});
            total += context->count(request);
        }
        return total;
    });
    const qint64 total = co_await counting;
    co_return total;
}

QCoro::Task<CloudSyncDiagnostics> CoreDataSyncEngine::diagnostics()
{
    return isolated([this]() -> QCoro::Task<CloudSyncDiagnostics> {
        qint64 pending = 0;
        // A failed count must not cost the caller the whole report, so it is given as 0. A pending
        // count of 0 can therefore also mean that counting failed.
        try {
            auto counting = unsyncedObjectsCount();
            pending = co_await counting;
        } catch (const Error&) {
            pending = 0;
        }
        QStringList notes;
        if (m_mode == Mode::uploadOnly)
            notes << QStringLiteral("Upload-only mode (app extension)");
        const qsizetype relations = loadPendingRelations().size();
        if (relations > 0)
            notes << QString::number(relations) + QStringLiteral(" relation(s) waiting for their target records");
        const auto entitlement = m_entitlementEnvironment ? m_entitlementEnvironment() : CloudSyncEnvironments::entitlementValue();
        // Before a scope is stored, the configured one is shown. Sync counts as active only when
        // it is both switched on and ready, so an engine waiting for an account decision is
        // reported as inactive.
        co_return CloudSyncDiagnostics(QStringLiteral("CoreData"), m_storedScope.value_or(configuredScope()), entitlement,
                                       m_syncStatus, m_isSyncEnabled && m_isReady, m_state.zoneChangeToken.has_value(),
                                       pending, std::nullopt, m_state.lastSyncDate, m_lastFailure, {},
                                       m_state.pendingAccountChange, notes);
    });
}
