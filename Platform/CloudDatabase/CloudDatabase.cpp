/*
 * Runs cloud requests against a Backend in two styles: operation objects that report through
 * callbacks, and coroutine methods that return a value or throw. Both pass through Backend::gate
 * first, which may hand back an Injection, an error to report in place of the real answer or part
 * way through it. Operations turn backend exceptions into Error values for their callbacks; the
 * coroutine forms keep the exception for the awaiting caller. An operation reads its callbacks and
 * settings without a lock while it runs, so set them before Database::add. Container copies share
 * one backend and one PushReceiver.
 */
#include "Platform/CloudDatabase/CloudDatabase.h"

#include "Platform/Concurrency/Executor.h"

#include <QThread>

namespace platform::cloud {

// ---- Operation ----

Operation::Operation(OperationKind kind) : m_kind(kind) {}
Operation::~Operation() = default;

// Goes through the same CancelState that start hands to the gate, so a cancel reaches both the
// wait there and the isCancelled checks inside execute.
void Operation::cancel() { m_cancel->cancel(); }
bool Operation::isCancelled() const { return m_cancel->isCancelled(); }

Error Operation::cancelledError() { return makeError(ErrorCode::OperationCancelled); }

void Operation::start(const std::shared_ptr<Backend>& backend)
{
    // The test and the set are one atomic step: if two threads start the same operation, one reads
    // false and goes on, the other reads true and returns.
    if (m_started.exchange(true))
        return;
    // The strong reference keeps the operation alive until the gate callback is done, even if the
    // caller drops its own pointer. It requires an operation owned by a shared_ptr.
    auto self = shared_from_this();
    backend->gate(m_kind, m_cancel, [self, backend](std::optional<Injection> injection) {
        // The wait at the gate is over, so its cancel hook is dropped; from here execute notices a
        // cancel by polling.
        self->m_cancel->clearOnCancel();
        self->execute(*backend, injection);
        // Set after execute returns, so isFinished is still false inside the completion callback.
        self->m_finished.store(true);
    });
}

namespace {
// Callbacks are optional, and invoking an empty std::function throws, so unset ones are skipped.
template<typename F, typename... Args>
void call(const F& fn, Args&&... args)
{
    if (fn)
        fn(std::forward<Args>(args)...);
}

// Rethrows the exception to sort it by type. An Error comes first and passes through with its code
// and user info intact; other exceptions become InternalError, with the what() text where there is
// one.
Error asError(std::exception_ptr p)
{
    try {
        std::rethrow_exception(p);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return makeError(ErrorCode::InternalError, QString::fromUtf8(e.what()));
    } catch (...) {
        return makeError(ErrorCode::InternalError);
    }
}
} // namespace

// ---- FetchRecordZoneChangesOperation ----

FetchRecordZoneChangesOperation::FetchRecordZoneChangesOperation(QList<ZoneID> zoneIDs,
                                                                 QMap<ZoneID, ZoneConfiguration> configurations)
    : Operation(OperationKind::ZoneChanges), m_zones(std::move(zoneIDs)), m_configs(std::move(configurations))
{
}

// Walks the zones in order and pages through each. Cancellation or an injected error is fatal:
// every later zone still gets a failure result, but no more backend calls are made. A backend
// exception fails just its own zone, and the next zone is still fetched.
void FetchRecordZoneChangesOperation::execute(Backend& backend, const std::optional<Injection>& injection)
{
    PartialErrors zoneErrors;
    std::optional<Error> fatal;
    // Counts records across all zones and pages; deletions do not count. With afterItems 3 and two
    // zones of two records each, both records of the first zone and one of the second are
    // delivered, then the fetch stops.
    int delivered = 0;
    for (const ZoneID& zone : std::as_const(m_zones)) {
        if (fatal) {
            call(recordZoneFetchResultBlock, zone, Result<ZoneResult>::failure(*fatal));
            continue;
        }
        // A negative afterItems fails the request before the backend is asked for anything.
        if (injection && injection->afterItems < 0) {
            fatal = injection->error;
            call(recordZoneFetchResultBlock, zone, Result<ZoneResult>::failure(*fatal));
            continue;
        }
        // A zone missing from the map gets a default configuration: no token, every field, no
        // limit.
        const ZoneConfiguration config = m_configs.value(zone);
        std::optional<ChangeToken> token = config.previousServerChangeToken;
        while (true) {
            // Checked before each page, so a cancel between pages saves the next backend call.
            if (isCancelled()) {
                fatal = cancelledError();
                call(recordZoneFetchResultBlock, zone, Result<ZoneResult>::failure(*fatal));
                break;
            }
            ZoneChangesPage page;
            try {
                page = backend.zoneChanges(zone, token, config.desiredKeys, config.resultsLimit);
            } catch (...) {
                const Error e = asError(std::current_exception());
                // Kept for the partial failure built at the end, besides being reported for the
                // zone right away.
                zoneErrors.append(PartialError{zone, e});
                call(recordZoneFetchResultBlock, zone, Result<ZoneResult>::failure(e));
                break;
            }
            bool stopped = false;
            for (const auto& [id, result] : std::as_const(page.modificationResults)) {
                // Checked before each record. Records already delivered from this page are not
                // taken back, so a caller that resumes from its last token must be ready to see
                // them again.
                if (isCancelled()) {
                    stopped = true;
                    fatal = cancelledError();
                    break;
                }
                if (injection && delivered >= injection->afterItems) {
                    stopped = true;
                    fatal = injection->error;
                    break;
                }
                call(recordWasChangedBlock, id, result);
                ++delivered;
            }
            // Ends the zone before the page's deletions and token are reported. A token goes out
            // only once everything in its page has been delivered.
            if (stopped) {
                call(recordZoneFetchResultBlock, zone, Result<ZoneResult>::failure(*fatal));
                break;
            }
            for (const RecordDeletion& del : std::as_const(page.deletions))
                call(recordWithIDWasDeletedBlock, del.recordID, del.recordType);
            // A positive limit means one page per zone. With resultsLimit 50 and more to come, the
            // zone ends in success with moreComing still true, and the caller continues from the
            // returned token.
            const bool keepGoing = page.moreComing && fetchAllChanges && config.resultsLimit <= 0;
            if (keepGoing) {
                // Sent after the page's records and deletions, so a caller that stores this token
                // has already been given all it covers.
                call(recordZoneChangeTokensUpdatedBlock, zone, std::optional<ChangeToken>(page.changeToken), QByteArray());
                token = page.changeToken;
                continue;
            }
            call(recordZoneFetchResultBlock, zone,
                 Result<ZoneResult>::success(ZoneResult{page.changeToken, QByteArray(), page.moreComing}));
            break;
        }
    }
    // A fatal error takes precedence over the collected zone errors, which have already reached
    // the caller zone by zone.
    std::optional<Error> outcome = fatal;
    if (!outcome && !zoneErrors.isEmpty())
        outcome = makePartialFailure(zoneErrors);
    call(fetchRecordZoneChangesResultBlock, outcome);
}

// ---- FetchDatabaseChangesOperation ----

FetchDatabaseChangesOperation::FetchDatabaseChangesOperation(std::optional<ChangeToken> previousServerChangeToken)
    : Operation(OperationKind::DatabaseChanges), m_token(std::move(previousServerChangeToken))
{
}

// Pages through the database feed, handing out changed and deleted zones before each page's token.
// An injection fails the request before the first page, whatever its afterItems.
void FetchDatabaseChangesOperation::execute(Backend& backend, const std::optional<Injection>& injection)
{
    if (injection) {
        call(fetchDatabaseChangesResultBlock, Result<DatabaseResult>::failure(injection->error));
        return;
    }
    std::optional<ChangeToken> token = m_token;
    while (true) {
        // Polled once per page, not per zone. A cancel that arrives while the last page is being
        // delivered does not change its success result.
        if (isCancelled()) {
            call(fetchDatabaseChangesResultBlock, Result<DatabaseResult>::failure(cancelledError()));
            return;
        }
        DatabaseChangesPage page;
        try {
            page = backend.databaseChanges(token, resultsLimit);
        } catch (...) {
            call(fetchDatabaseChangesResultBlock, Result<DatabaseResult>::failure(asError(std::current_exception())));
            return;
        }
        for (const ZoneID& z : std::as_const(page.modifications))
            call(recordZoneWithIDChangedBlock, z);
        for (const ZoneDeletion& del : std::as_const(page.deletions))
            call(recordZoneWithIDWasDeletedBlock, del.zoneID, del.reason);
        // Same paging rule as for zones: a positive limit or fetchAllChanges set to false ends
        // after one page and passes moreComing on.
        if (page.moreComing && fetchAllChanges && resultsLimit <= 0) {
            call(changeTokenUpdatedBlock, page.changeToken);
            token = page.changeToken;
            continue;
        }
        call(fetchDatabaseChangesResultBlock,
             Result<DatabaseResult>::success(DatabaseResult{page.changeToken, page.moreComing}));
        return;
    }
}

// ---- ModifyRecordsOperation ----

ModifyRecordsOperation::ModifyRecordsOperation(QList<Record> recordsToSave, QList<RecordID> recordIDsToDelete)
    : Operation(OperationKind::ModifyRecords), m_save(std::move(recordsToSave)), m_delete(std::move(recordIDsToDelete))
{
}

// Sends the whole batch in one backend call and then reports item by item. Cancellation is checked
// only before the call: once the backend has answered, the real outcomes are reported, because the
// changes may already be stored. An injection fails the whole request, whatever its afterItems.
void ModifyRecordsOperation::execute(Backend& backend, const std::optional<Injection>& injection)
{
    std::optional<Error> requestError;
    if (isCancelled())
        requestError = cancelledError();
    else if (injection)
        requestError = injection->error;
    ModifyRecordsOutcome outcome;
    if (!requestError) {
        try {
            outcome = backend.modifyRecords(m_save, m_delete, savePolicy, isAtomic);
        } catch (...) {
            requestError = asError(std::current_exception());
        }
    }
    if (requestError) {
        // Every item shares the request's fate.
        for (const Record& r : std::as_const(m_save))
            call(perRecordSaveBlock, r.recordID(), Result<Record>::failure(*requestError));
        for (const RecordID& id : std::as_const(m_delete))
            call(perRecordDeleteBlock, id, std::optional<Error>(*requestError));
        call(modifyRecordsResultBlock, requestError);
        return;
    }
    // Failures are collected while each item is reported. If one of three saves fails, there are
    // two success callbacks and one failure, then a partial failure holding that single error.
    PartialErrors failed;
    for (const auto& [id, result] : std::as_const(outcome.saveResults)) {
        if (result.error)
            failed.append(PartialError{id, *result.error});
        call(perRecordSaveBlock, id, result);
    }
    for (const auto& [id, error] : std::as_const(outcome.deleteResults)) {
        if (error)
            failed.append(PartialError{id, *error});
        call(perRecordDeleteBlock, id, error);
    }
    call(modifyRecordsResultBlock, failed.isEmpty() ? std::nullopt : std::optional<Error>(makePartialFailure(failed)));
}

// ---- FetchRecordsOperation ----

FetchRecordsOperation::FetchRecordsOperation(QList<RecordID> recordIDs)
    : Operation(OperationKind::FetchRecords), m_ids(std::move(recordIDs))
{
}

// Fetches all records in one backend call, then delivers them one at a time. A request-wide error
// reaches only the completion callback; unlike ModifyRecordsOperation, no callback is made per
// record.
void FetchRecordsOperation::execute(Backend& backend, const std::optional<Injection>& injection)
{
    std::optional<Error> requestError;
    QList<QPair<RecordID, Result<Record>>> results;
    // A negative afterItems fails before the backend call; zero or more lets the fetch run and
    // takes effect during delivery below.
    if (isCancelled())
        requestError = cancelledError();
    else if (injection && injection->afterItems < 0)
        requestError = injection->error;
    if (!requestError) {
        try {
            results = backend.fetchRecords(m_ids, desiredKeys);
        } catch (...) {
            requestError = asError(std::current_exception());
        }
    }
    if (requestError) {
        call(fetchRecordsResultBlock, requestError);
        return;
    }
    PartialErrors failed;
    int delivered = 0;
    for (const auto& [id, result] : std::as_const(results)) {
        if (isCancelled()) {
            call(fetchRecordsResultBlock, std::optional<Error>(cancelledError()));
            return;
        }
        // With afterItems 2 and five records, two are delivered and the error is reported in place
        // of the third. Records that came back with an error count as delivered too.
        if (injection && delivered >= injection->afterItems) {
            call(fetchRecordsResultBlock, std::optional<Error>(injection->error));
            return;
        }
        if (result.error)
            failed.append(PartialError{id, *result.error});
        call(perRecordResultBlock, id, result);
        ++delivered;
    }
    call(fetchRecordsResultBlock, failed.isEmpty() ? std::nullopt : std::optional<Error>(makePartialFailure(failed)));
}

// ---- awaitable forms ----

namespace {

// Awaitable that runs one backend function behind the gate, keeps its value or exception in m_out,
// and resumes the coroutine on its home executor. It lives in the frame of the suspended
// backendCall coroutine, which is why the gate callback can capture this.
template<typename T>
class BackendCall {
public:
    BackendCall(std::shared_ptr<Backend> backend, OperationKind kind, std::function<T(Backend&)> fn)
        : m_backend(std::move(backend)), m_kind(kind), m_fn(std::move(fn)), m_home(Executor::current())
    {
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        // The error is stored, not thrown here, so the caller meets it at co_await like any other
        // failure.
        if (!m_backend) {
            m_out.error = std::make_exception_ptr(makeError(ErrorCode::BadContainer));
            platform::detail::resumeOnHome(m_home, h);
            return;
        }
        // No CancelState is passed: the awaitable forms offer no way to cancel.
        m_backend->gate(m_kind, nullptr, [this, h](std::optional<Injection> injection) {
            try {
                // Thrown into the handler below so that injected errors and the backend's own take
                // the same path. afterItems is ignored here.
                if (injection)
                    throw injection->error;
                m_out.value.emplace(m_fn(*m_backend));
            } catch (...) {
                m_out.error = std::current_exception();
            }
            // Must stay the last step: the resumed coroutine may finish and destroy this object,
            // so no member may be used afterwards.
            platform::detail::resumeOnHome(m_home, h);
        });
    }
    T await_resume() { return m_out.take(); }

private:
    std::shared_ptr<Backend> m_backend;
    OperationKind m_kind;
    std::function<T(Backend&)> m_fn;
    // Taken in the constructor, before suspending, because the gate callback may run on another
    // thread with a different current executor.
    ExecutorPtr m_home;
    platform::detail::Outcome<T> m_out;
};

// Takes its parameters by value so that they live in the coroutine frame after the calling method
// has returned.
template<typename T>
QCoro::Task<T> backendCall(std::shared_ptr<Backend> backend, OperationKind kind, std::function<T(Backend&)> fn)
{
    co_return co_await BackendCall<T>(std::move(backend), kind, std::move(fn));
}

} // namespace

void Database::add(const std::shared_ptr<Operation>& operation) const
{
    if (!operation)
        return;
    if (!m_backend) {
        operation->cancel();
        return;
    }
    // Adding an operation that has already started does nothing, since start runs once.
    operation->start(m_backend);
}

// Not a coroutine itself: it copies the arguments into the function, which may run after this
// method has returned. The other awaitable methods do the same.
QCoro::Task<ModifyZonesOutcome> Database::modifyRecordZones(QList<Zone> saving, QList<ZoneID> deleting) const
{
    return backendCall<ModifyZonesOutcome>(m_backend, OperationKind::ModifyZones, [saving, deleting](Backend& b) {
        return b.modifyZones(saving, deleting);
    });
}

// Asks for a one-element list and turns both kinds of failure into an exception: an empty answer
// becomes ZoneNotFound, and an error on the entry is thrown as it is.
QCoro::Task<Zone> Database::recordZone(ZoneID zoneID) const
{
    return backendCall<Zone>(m_backend, OperationKind::FetchZones, [zoneID](Backend& b) {
        const auto results = b.fetchZones({zoneID});
        if (results.isEmpty())
            throw makeError(ErrorCode::ZoneNotFound);
        if (results.first().second.error)
            throw *results.first().second.error;
        return *results.first().second.value;
    });
}

QCoro::Task<QList<Zone>> Database::allRecordZones() const
{
    return backendCall<QList<Zone>>(m_backend, OperationKind::FetchZones, [](Backend& b) {
        QList<Zone> zones;
        // Entries that carry an error instead of a value are left out, so one unreadable zone does
        // not fail the whole list.
        for (const auto& [id, result] : b.fetchZones({})) {
            if (result.value)
                zones.append(*result.value);
        }
        return zones;
    });
}

QCoro::Task<ModifySubscriptionsOutcome> Database::modifySubscriptions(QList<Subscription> saving,
                                                                      QStringList deleting) const
{
    return backendCall<ModifySubscriptionsOutcome>(m_backend, OperationKind::ModifySubscriptions,
                                                   [saving, deleting](Backend& b) {
                                                       return b.modifySubscriptions(saving, deleting);
                                                   });
}

QCoro::Task<QList<Subscription>> Database::allSubscriptions() const
{
    return backendCall<QList<Subscription>>(m_backend, OperationKind::FetchSubscriptions,
                                            [](Backend& b) { return b.fetchSubscriptions(); });
}

// Fetches a single page and does not loop. While moreComing is set, the caller passes the page's
// changeToken as the next since.
QCoro::Task<DatabaseChangesPage> Database::databaseChanges(std::optional<ChangeToken> since, int resultsLimit) const
{
    return backendCall<DatabaseChangesPage>(m_backend, OperationKind::DatabaseChanges, [since, resultsLimit](Backend& b) {
        return b.databaseChanges(since, resultsLimit);
    });
}

QCoro::Task<ZoneChangesPage> Database::recordZoneChanges(ZoneID zoneID, std::optional<ChangeToken> since,
                                                         std::optional<QStringList> desiredKeys, int resultsLimit) const
{
    return backendCall<ZoneChangesPage>(m_backend, OperationKind::ZoneChanges,
                                        [zoneID, since, desiredKeys, resultsLimit](Backend& b) {
                                            return b.zoneChanges(zoneID, since, desiredKeys, resultsLimit);
                                        });
}

// Errors of single records stay in the returned outcome; they are not gathered into a partial
// failure as ModifyRecordsOperation does.
QCoro::Task<ModifyRecordsOutcome> Database::modifyRecords(QList<Record> saving, QList<RecordID> deleting,
                                                          SavePolicy savePolicy, bool atomically) const
{
    return backendCall<ModifyRecordsOutcome>(m_backend, OperationKind::ModifyRecords,
                                             [saving, deleting, savePolicy, atomically](Backend& b) {
                                                 return b.modifyRecords(saving, deleting, savePolicy, atomically);
                                             });
}

QCoro::Task<QList<QPair<RecordID, Result<Record>>>> Database::records(QList<RecordID> ids,
                                                                      std::optional<QStringList> desiredKeys) const
{
    return backendCall<QList<QPair<RecordID, Result<Record>>>>(m_backend, OperationKind::FetchRecords,
                                                               [ids, desiredKeys](Backend& b) {
                                                                   return b.fetchRecords(ids, desiredKeys);
                                                               });
}

// Works like recordZone, with UnknownItem for an empty answer. Passing nullopt as the keys asks
// for every field.
QCoro::Task<Record> Database::record(RecordID id) const
{
    return backendCall<Record>(m_backend, OperationKind::FetchRecords, [id](Backend& b) {
        const auto results = b.fetchRecords({id}, std::nullopt);
        if (results.isEmpty())
            throw makeError(ErrorCode::UnknownItem);
        if (results.first().second.error)
            throw *results.first().second.error;
        return *results.first().second.value;
    });
}

// ---- Container ----

struct Container::Shared {
    QString identifier;
    std::shared_ptr<Backend> backend;
    std::unique_ptr<PushReceiver> receiver;
    ~Shared()
    {
        // Database handles can keep the backend alive longer than the container, so the handler is
        // removed first.
        if (backend)
            backend->setPushHandler(nullptr);
        // A QObject must be deleted on its own thread. If the last container copy goes away
        // elsewhere, the receiver is released and its deletion queued to that thread; otherwise
        // the unique_ptr deletes it directly.
        if (receiver && receiver->thread() != QThread::currentThread())
            receiver.release()->deleteLater();
    }
};

Container::Container(QString identifier, std::shared_ptr<Backend> backend) : d(std::make_shared<Shared>())
{
    d->identifier = std::move(identifier);
    d->backend = std::move(backend);
    d->receiver = std::make_unique<PushReceiver>();
    QPointer<PushReceiver> receiver = d->receiver.get();
    if (d->backend) {
        d->backend->setPushHandler([receiver](const QString& subscriptionID) {
            if (!receiver)
                return;
            // Queued, so the signal is emitted on the receiver's thread whichever thread the
            // backend calls from. That thread must run an event loop to get it.
            QMetaObject::invokeMethod(
                receiver.data(),
                [receiver, subscriptionID] {
                    if (receiver)
                        emit receiver->remoteNotificationReceived(subscriptionID);
                },
                Qt::QueuedConnection);
        });
    }
}

// Returns a reference, so a default-constructed container needs a static empty string to refer to.
const QString& Container::containerIdentifier() const
{
    static const QString none;
    return d ? d->identifier : none;
}

// A default-constructed container passes a null backend, and awaiting the task then throws
// BadContainer.
QCoro::Task<AccountStatus> Container::accountStatus() const
{
    return backendCall<AccountStatus>(d ? d->backend : nullptr, OperationKind::AccountStatus,
                                      [](Backend& b) { return b.accountStatus(); });
}

QCoro::Task<RecordID> Container::userRecordID() const
{
    return backendCall<RecordID>(d ? d->backend : nullptr, OperationKind::UserRecordID,
                                 [](Backend& b) { return b.userRecordID(); });
}

// The handle shares the backend, not the container's state, so it keeps working after the
// container is gone.
Database Container::privateCloudDatabase() const { return Database(d ? d->backend : nullptr); }

// The container keeps ownership: the pointer is valid while a copy of the container lives, and
// null for a default-constructed one.
PushReceiver* Container::pushReceiver() const { return d ? d->receiver.get() : nullptr; }

} // namespace platform::cloud
