// The engine's set-up steps: scope resolution, account check, zone and subscription.
#include "Cumulet/CoreDataSyncEngine.h"

#include "Cumulet/Syncable.h"
#include "Cumulet/SyncLogger.h"

#include "StratovaCore/CloudKitHelpers.h"
#include "Platform/Core/Localization.h"

#include <QLocale>

using namespace platform;

// ---- scope ----------------------------------------------------------------

QCoro::Task<void> CoreDataSyncEngine::resolveScopeIfNeeded(TaskContext context)
{
    // Resolving happens once per engine. The paths below that settle on a scope set this flag,
    // while the entitlement error leaves it unset, so a later call checks again.
    if (m_scopeResolved)
        co_return;
    const CloudSyncScope configured = configuredScope();
    const auto entitlement = m_entitlementEnvironment ? m_entitlementEnvironment() : CloudSyncEnvironments::entitlementValue();
    // Compared before stored state is read or changed, so a build with the wrong environment
    // leaves that state as it was. An absent entitlement value is no mismatch and lets the set-up
    // go on.
    if (entitlement && *entitlement != m_configuration.environment) {
        const Error error = CloudSyncConfigurationError{m_configuration.environment, *entitlement}.toError();
        qCCritical(syncLogger, "%s", qUtf8Printable(error.localizedDescription()));
        appendSyncLog(error.localizedDescription(), SyncLogEntry::Level::error);
        updateSyncStatus(CloudSyncStatus::failed(CloudSyncFailure::now(error)));
        throw error;
    }

    UserDefaults& defaults = *m_configuration.userDefaults;
    const QString subscriptionKey = m_configuration.legacySubscriptionKey();
    // Read first, then removed in every case, whichever branch follows. The old state thus has one
    // chance to be adopted and cannot come back in a later launch.
    const auto legacy = CoreDataSyncState::legacyState(defaults, subscriptionKey);
    if (legacy) {
        for (const QString& key : CoreDataSyncState::legacyKeys(subscriptionKey))
            defaults.remove(key);
    }

    using Case = CloudSyncStateStore<CoreDataSyncState>::Resolution::Case;
    const auto resolution = m_stateStore.resolve(configured);
    // The stored snapshot fits the configured scope: tokens and flags are taken over, and no
    // object is marked again.
    if (resolution.kind == Case::restored && resolution.snapshot) {
        m_state = resolution.snapshot->state;
        m_storedScope = resolution.snapshot->scope;
        m_scopeResolved = true;
        co_return;
    }
    if (resolution.kind == Case::scopeChanged && resolution.change) {
        auto starting = handleScopeChange(*resolution.change, context);
        co_await starting;
        co_return;
    }
    // Old state is adopted only if the store holds nothing and the policy allows it. It carries no
    // scope of its own here, so the configured scope is assumed and saved with it, and the next
    // launch finds a normal snapshot.
    if (resolution.kind == Case::fresh && legacy && m_configuration.legacyStatePolicy == LegacyStatePolicy::adopt) {
        qCInfo(syncLogger, "Adopting 5.x sync state as %s", qUtf8Printable(configured.description()));
        m_state = *legacy;
        m_storedScope = configured;
        m_scopeResolved = true;
        saveState();
        co_return;
    }
    // What remains, such as a first launch with nothing stored, starts over with an unknown
    // change. handleScopeChange then resets and marks as usual but does not tell the host.
    const CloudSyncScopeChange unknown = CloudSyncScopeChange::unknown();
    auto starting = handleScopeChange(unknown, context);
    co_await starting;
}

QCoro::Task<void> CoreDataSyncEngine::handleScopeChange(CloudSyncScopeChange change, TaskContext)
{
    // An unknown change has no earlier place to report, so the warning and the host's handler are
    // skipped. The reset and the marking below happen either way.
    const bool known = change.kind != CloudSyncScopeChange::Case::unknown;
    if (known) {
        qCCritical(syncLogger, "Sync state belongs to another scope (%s); starting over",
                   qUtf8Printable(change.description()));
        appendSyncLog(QStringLiteral("Sync state is from another place (") + change.description() +
                          QStringLiteral("); starting over"),
                      SyncLogEntry::Level::warning);
    }
    // State, scope and flag change together without a suspension between them, so other engine
    // work cannot see the new scope with old tokens. They are saved before the host's handler,
    // which may take its time or throw.
    m_state = initialState();
    m_storedScope = configuredScope();
    m_scopeResolved = true;
    m_isReady = false;
    m_configuration.userDefaults->remove(pendingRelationsDefaultsKey);
    saveState();
    if (known && m_configuration.scopeChangeHandler) {
        auto handling = m_configuration.scopeChangeHandler(change);
        co_await handling;
    }
    auto marking = markAllObjectsForUpload();
    const qint64 marked = co_await marking;
    // An empty store, as on a new device, gives 0 and leaves no line in the sync log.
    if (marked > 0) {
        qCInfo(syncLogger, "Marked %lld object(s) for upload after a scope change", static_cast<long long>(marked));
        appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.%d-records-upload-again"), QStringLiteral("%lld local record will be uploaded again"), QStringLiteral("%lld local records will be uploaded again"), marked),
                      SyncLogEntry::Level::info);
    }
}

QCoro::Task<qint64> CoreDataSyncEngine::markAllObjectsForUpload()
{
    // Without a context factory or any types there is nothing to mark; callers get 0, the same as
    // for an empty store.
    if (!m_configuration.makeBackgroundContext || m_configuration.syncableManagedObjectTypes.isEmpty())
        co_return 0;
    const ContextPtr context = makeEngineContext();
    const QStringList types = m_configuration.syncableManagedObjectTypes;
    auto work = context->perform([context, types]() -> qint64 {
        qint64 count = 0;
        for (const QString& type : types) {
            const QList<ObjectID> ids = context->fetchObjectIDs(FetchRequest(type));
            for (qsizetype start = 0; start < ids.size(); start += kObjectBatchSize) {
                for (const ObjectID& id : ids.mid(start, kObjectBatchSize)) {
                    ObjectPtr object;
                    try {
                        object = context->existingObject(id);
                    } catch (const Error&) {
                        continue;
                    }
                    if (!object || !Syncable::isAdoptedBy(*object) || Syncable::excludedFromSync(*object))
                        continue;
                    // Clears what was stored from the former record, so the object is sent as new,
                    // and lowers the synced flag so that it counts as unsent. For types that track
                    // dirty keys the list is emptied as well: it describes edits made against the
                    // former record.
                    object->setValue(Syncable::recordDataKey, QVariant());
                    object->setValue(Syncable::syncedKey, false);
                    if (SyncableDirtyKeyTracking::isAdoptedBy(*object))
                        object->setValue(SyncableDirtyKeyTracking::dirtyKeysKey, QVariant());
                    // Counts objects really marked, not ids fetched. Of 5 ids with one object gone
                    // and one excluded, the result is 3.
                    ++count;
                }
                // Saved batch by batch, and before the reset, which would drop unsaved marks. If a
                // later batch fails, the earlier ones stay marked; marking them again does no
                // harm.
                if (context->hasChanges())
                    context->save();
                context->reset();
            }
        }
        return count;
    });
    const qint64 marked = co_await work;
    co_return marked;
}

// ---- zone and subscription ------------------------------------------------

QCoro::Task<void> CoreDataSyncEngine::createCustomZone(TaskContext context)
{
    auto attempts = retryingRecoverable(context, QStringLiteral("Create custom zone error"), [this]() -> QCoro::Task<void> {
        const cloud::ZoneID zone = zoneID();
        QList<cloud::Zone> saving;
        saving.append(cloud::Zone{zone});
        auto request = m_privateDatabase.modifyRecordZones(saving, QList<cloud::ZoneID>());
        const cloud::ModifyZonesOutcome outcome = co_await request;
        // The request as a whole can succeed while the single zone in it failed. Throwing that
        // zone's error inside the closure hands it to retryingRecoverable, just like an error of
        // the request.
        for (const auto& saved : outcome.saveResults) {
            if (saved.first == zone && saved.second.error)
                throw *saved.second.error;
        }
    });
    co_await attempts;
    qCInfo(syncLogger, "Create custom zone ok");
    // Set only after the attempts have succeeded, since a failure throws past this line.
    m_state.createdCustomZone = true;
    saveState();
    if (m_state.subscribedToPrivateChanges) {
        // The zone is made again: a location that lost it (its folder removed)
        // lost the subscription with it.
        m_state.subscribedToPrivateChanges = false;
        // Saved as not subscribed before the new attempt. If that attempt fails, the flag stays
        // down and does not vouch for a subscription that is gone.
        saveState();
        auto subscribing = subscribeToPrivateDatabaseChanges(context);
        co_await subscribing;
    }
}

QCoro::Task<bool> CoreDataSyncEngine::remakeZoneIfLost(const Error& failure, TaskContext context)
{
    // Takes only a plain ZoneNotFound. A removal that zoneRemovalReason recognises belongs to
    // handleZoneRemoved, which deletes local data, whereas this method keeps the data and sends it
    // again. False means nothing was done and the caller goes on with its own error.
    if (!CKError::contains(failure, cloud::ErrorCode::ZoneNotFound) || zoneRemovalReason(failure))
        co_return false;
    // Asked once more: a zone that is there after all keeps its records, which
    // sending everything as new would overwrite.
    try {
        auto asking = m_privateDatabase.recordZone(zoneID());
        co_await asking;
        co_return false;
    } catch (const Error& e) {
        if (isCancellation(e))
            throw;
        // The second question has to give the same answer as the first. A different error, a
        // network failure for instance, proves nothing about the zone, so nothing is remade.
        if (!CKError::contains(e, cloud::ErrorCode::ZoneNotFound) || zoneRemovalReason(e))
            co_return false;
    }
    qCWarning(syncLogger, "The zone is missing at the sync location; making it again");
    appendSyncLog(QStringLiteral("The sync location lost its data; making it again and sending everything"),
                  SyncLogEntry::Level::warning);
    // The flag goes down before the request. If making the zone fails, the saved state still says
    // that it is missing.
    m_state.createdCustomZone = false;
    saveState();
    // With the zone, the subscription is made again (it went with the folder).
    auto creating = createCustomZone(context);
    co_await creating;
    // Runs once the zone exists. It resets the objects' record data, because the records they
    // refer to were lost with the zone.
    auto marking = markAllObjectsForUpload();
    co_await marking;
    co_return true;
}

QCoro::Task<void> CoreDataSyncEngine::ensureCustomZoneExists(TaskContext context)
{
    // Each turn asks for the zone once. A found, handled or remade zone ends the loop, a
    // recoverable error starts another turn, and the rest is recorded and thrown.
    for (;;) {
        std::optional<Error> failure;
        try {
            auto request = m_privateDatabase.recordZone(zoneID());
            co_await request;
            co_return;
        } catch (const Error& e) {
            if (isCancellation(e))
                throw;
            failure = e;
        }
        // The order of the checks matters: a recognised removal comes first, then a lost zone,
        // then a wait. Waiting first could repeat a request whose answer will not change.
        if (const auto removal = zoneRemovalReason(*failure)) {
            auto handling = handleZoneRemoved(*removal, context);
            co_await handling;
            // handleZoneRemoved makes a new zone before it returns, so there is nothing more to
            // ask. For an encrypted data reset it throws instead.
            co_return;
        }
        // Reported as made before, but gone: made again, everything sent again.
        auto remaking = remakeZoneIfLost(*failure, context);
        if (co_await remaking)
            co_return;
        auto waiting = waitIfRecoverable(*failure, context);
        if (co_await waiting)
            continue;
        // A retry delay was given but the wait did not complete, so this ends as a cancellation
        // and is not recorded as a sync failure.
        if (cloudKitRetryAfterSeconds(*failure))
            throw cancellationError(QStringLiteral("The retry wait was ended"));
        qCWarning(syncLogger, "Failed to check for custom zone existence: %s",
                  qUtf8Printable(failure->localizedDescription()));
        recordFailure(*failure);
        throw *failure;
    }
}

QCoro::Task<void> CoreDataSyncEngine::subscribeToPrivateDatabaseChanges(TaskContext context)
{
    const QString subscriptionID = m_configuration.subscriptionID();
    auto attempts = retryingRecoverable(context, QStringLiteral("Subscribe change error"),
                                 [this, subscriptionID]() -> QCoro::Task<void> {
                                     QList<cloud::Subscription> saving;
                                     saving.append(cloud::Subscription{subscriptionID, true});
                                     auto request = m_privateDatabase.modifySubscriptions(saving, QStringList());
                                     const cloud::ModifySubscriptionsOutcome outcome = co_await request;
                                     // As with zones, an error can sit in the result of the one
                                     // subscription while the request itself succeeds; it is
                                     // thrown so that the retry logic sees it.
                                     for (const auto& saved : outcome.saveResults) {
                                         if (saved.first == subscriptionID && saved.second.error)
                                             throw *saved.second.error;
                                     }
                                 });
    co_await attempts;
    qCInfo(syncLogger, "Subscribe change succeed");
    // Raised last, so a failed or cancelled attempt leaves the engine unsubscribed in the saved
    // state.
    m_state.subscribedToPrivateChanges = true;
    saveState();
}
