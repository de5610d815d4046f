/*
 * Turns a callback-based fetch of one page of zone changes into a result that a coroutine can
 * await. The operation's callbacks gather records and tokens in a shared collector; its completion
 * packs them into a page, stores it and sets the event the coroutine waits on. A cancellation box
 * links the task to the operation, so that a cancel takes effect before or after the start. Errors
 * of a running operation travel inside the page beside the records received so far, while a
 * cancellation before the start is thrown.
 */
#include "Cumulet/ZoneRecordPages.h"

using namespace platform;
using namespace platform::cloud;

// The flag test and the add share one lock, so a concurrent cancel either comes first and nothing
// is added, or comes later and finds the operation to cancel.
bool CancellableOperationBox::start(const std::shared_ptr<Operation>& operation, const Database& database)
{
    std::lock_guard lock(m_lock);
    if (m_cancelled)
        return false;
    m_operation = operation;
    database.add(operation);
    return true;
}

void CancellableOperationBox::cancel()
{
    std::shared_ptr<Operation> operation;
    {
        std::lock_guard lock(m_lock);
        m_cancelled = true;
        operation = m_operation;
    }
    // Called after the lock is released, so that code run by the cancellation can use this box
    // without deadlock.
    if (operation)
        operation->cancel();
}

bool CancellableOperationBox::isCancelled() const
{
    std::lock_guard lock(m_lock);
    return m_cancelled;
}

namespace ZoneRecordPages {

namespace {

// What the operation's callbacks gather; they come one at a time, and the
// completion reads it last.
struct Collector {
    QList<Record> records;
    std::optional<ChangeToken> finalToken;
    std::optional<ChangeToken> intermediateToken;
    bool moreComing = false;
    std::optional<Error> error;
};

// The one-shot continuation of a page.
struct Outcome {
    std::mutex mutex;
    std::optional<ZoneRecordPage> page;
    std::optional<Error> error;
    AsyncEvent done;
};

} // namespace

QCoro::Task<ZoneRecordPage> fetch(Database database, ZoneID zone, std::optional<ChangeToken> since,
                                  QStringList desiredKeys, TaskContext context)
{
    auto collector = std::make_shared<Collector>();
    auto box = std::make_shared<CancellableOperationBox>();
    auto outcome = std::make_shared<Outcome>();
    // Registered before the check, so a cancellation arriving between the two still reaches the
    // box and makes start refuse.
    const CancellationRegistration onCancel = context.token().onCancel([box] { box->cancel(); });
    context.checkCancellation();

    ZoneConfiguration configuration;
    configuration.previousServerChangeToken = since;
    configuration.desiredKeys = desiredKeys;
    auto operation = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{zone},
                                                                      QMap<ZoneID, ZoneConfiguration>{{zone, configuration}});
    // A record that failed on its own is left out without failing the page.
    operation->recordWasChangedBlock = [collector](const RecordID&, const Result<Record>& result) {
        if (result.value)
            collector->records.append(*result.value);
    };
    operation->recordZoneChangeTokensUpdatedBlock = [collector](const ZoneID&, const std::optional<ChangeToken>& token,
                                                                const QByteArray&) {
        if (token)
            collector->intermediateToken = token;
    };
    operation->recordZoneFetchResultBlock = [collector](const ZoneID&,
                                                        const Result<FetchRecordZoneChangesOperation::ZoneResult>& result) {
        if (result.value) {
            collector->finalToken = result.value->serverChangeToken;
            collector->moreComing = result.value->moreComing;
        } else {
            collector->error = result.error;
        }
    };
    operation->fetchRecordZoneChangesResultBlock = [collector, outcome](const std::optional<Error>& error) {
        // The zone's own error takes precedence over the operation's.
        if (error && !collector->error)
            collector->error = error;
        ZoneRecordPage page;
        page.records = std::move(collector->records);
        // Without a final token the last intermediate one is used: if T1 and T2 arrive before a
        // failure, the page carries T2 and moreComing is true, so the caller can continue from
        // there.
        page.changeToken = collector->finalToken ? collector->finalToken : collector->intermediateToken;
        page.failure = collector->error;
        page.moreComing = page.failure ? true : collector->moreComing;
        {
            std::lock_guard lock(outcome->mutex);
            outcome->page = std::move(page);
        }
        outcome->done.set();
    };
    operation->qualityOfService = 25; // user-initiated

    // An operation that was not added never completes, so the outcome must be filled here or the
    // await below would not end.
    if (!box->start(operation, database)) {
        std::lock_guard lock(outcome->mutex);
        outcome->error = cancellationError(QStringLiteral("The zone page was cancelled before it started"));
        outcome->done.set();
    }
    co_await outcome->done;
    std::lock_guard lock(outcome->mutex);
    if (outcome->error)
        throw *outcome->error;
    co_return std::move(*outcome->page);
}

} // namespace ZoneRecordPages
