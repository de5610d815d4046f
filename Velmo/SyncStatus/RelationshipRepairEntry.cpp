/*
 * Runs a relationship repair, then a sync, and refuses a second repair while one is in progress.
 * forSync binds the steps to the engine, coordinator and settings, and repairRelationships drives
 * them. The running task's handle sits in m_task so that cancelRepair and the destructor can reach
 * it. The coroutine may outlive the object, so after each wait it checks the shared alive flag
 * before touching a member.
 */
#include "Velmo/SyncStatus/RelationshipRepairEntry.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncCoordinator.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"

VELMO_LOGGING_CATEGORY(lcRelationshipRepair, "app.velmo.Velmo.CloudManager")

using namespace platform;

namespace {
Error cancelled() { return cancellationError(QStringLiteral("The relationship repair was cancelled")); }
} // namespace

RelationshipRepairEntry::Dependencies
RelationshipRepairEntry::forSync(std::function<std::shared_ptr<CoreDataSyncEngine>()> engine,
                                 std::function<std::shared_ptr<SyncCoordinator>()> coordinator,
                                 std::shared_ptr<UserDefaults> settings, std::function<bool()> environmentIsReady)
{
    Dependencies d;
    // Missing settings read as sync off.
    d.isSyncEnabled = [settings] { return settings && settings->boolValue(QStringLiteral("enableSync")); };
    d.environmentIsReady = std::move(environmentIsReady);
    d.repair = [engine](OnProgress onProgress, TaskContext context) -> QCoro::Task<RelationshipRepairReport> {
        // Asked for at each repair, so a replaced engine is picked up. No engine fails the repair,
        // while no coordinator below merely skips the sync.
        const std::shared_ptr<CoreDataSyncEngine> e = engine ? engine() : nullptr;
        if (!e)
            throw SyncUnavailableError::make();
        auto repairing = e->repairRelationships(std::move(onProgress), context);
        co_return co_await repairing;
    };
    d.syncNow = [coordinator]() -> QCoro::Task<void> {
        const std::shared_ptr<SyncCoordinator> c = coordinator ? coordinator() : nullptr;
        if (!c)
            co_return;
        auto syncing = c->syncNow();
        co_await syncing;
    };
    return d;
}

RelationshipRepairEntry::RelationshipRepairEntry(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
{
}

// The flag goes false before the cancel, so a repairRelationships resumed by it already sees that
// the object is gone.
RelationshipRepairEntry::~RelationshipRepairEntry()
{
    *m_alive = false;
    m_task.cancel();
}

void RelationshipRepairEntry::cancelRepair()
{
    // Leaves m_inProgress set: the waiting coroutine clears it once the task ends, and until then
    // a new repair is refused.
    if (m_task.isValid())
        m_task.cancel();
}

void RelationshipRepairEntry::clear()
{
    m_task = {};
    m_inProgress.set(false);
}

QCoro::Task<RelationshipRepairReport> RelationshipRepairEntry::repairRelationships(OnProgress onProgress)
{
    const Dependencies& d = m_dependencies;
    if (!d.isSyncEnabled() || !d.environmentIsReady())
        throw SyncUnavailableError::make();
    // Nothing suspends between this check and the set, so two calls on one thread can't both pass.
    if (m_inProgress.value())
        throw RelationshipRepairInProgressError::make();
    m_inProgress.set(true);

    // Copied because the task may still run after this object, and d with it, is gone.
    const auto repair = d.repair;
    const TaskHandle<RelationshipRepairReport> task =
        spawn(mainExecutor(), TaskContext(),
              [repair, onProgress](const TaskContext& context) -> QCoro::Task<RelationshipRepairReport> {
                  context.checkCancellation();
                  auto repairing = repair(onProgress, context);
                  const RelationshipRepairReport report = co_await repairing;
                  // A cancel that arrives while the repair is finishing discards its report.
                  context.checkCancellation();
                  co_return report;
              });
    // Replaces, never cancels, a handle kept there.
    m_task = task;

    const std::shared_ptr<bool> alive = m_alive;
    // Past the try exactly one of these is set, so *failure may be read whenever report is empty.
    std::optional<RelationshipRepairReport> report;
    std::optional<Error> failure;
    try {
        report = co_await task.value();
    } catch (const Error& e) {
        failure = e;
    }
    // Must come before clear() and any use of d, which refers to a member.
    if (!*alive)
        throw cancelled();
    if (!report) {
        clear();
        // The real error reaches the caller only if nobody cancelled and sync is still on. An
        // engine error after enableSync was turned off ends as a cancellation.
        if (!task.isCancelled() && d.isSyncEnabled() && !isCancellation(*failure))
            throw *failure;
        throw cancelled();
    }
    if (!d.isSyncEnabled()) {
        clear();
        throw cancelled();
    }
    try {
        // The repair still counts as in progress during this sync. A failure is only logged, since
        // the report is already in hand.
        auto syncing = d.syncNow();
        co_await syncing;
    } catch (const Error& e) {
        qCInfo(lcRelationshipRepair).noquote() << "Sync after the relationship repair failed:" << e.localizedDescription();
    }
    if (!*alive)
        throw cancelled();
    clear();
    // Conditions may have changed during the sync; if so the caller gets a cancellation, although
    // the repair itself has run.
    if (d.isSyncEnabled() && d.environmentIsReady())
        co_return *report;
    throw cancelled();
}

namespace SyncTexts {
// Copies the counts one by one for the overload that words the text; a count not copied here won't
// reach it.
QString relationshipRepairSummary(const RelationshipRepairReport& report, const QLocale& locale)
{
    RelationshipRepairCounts counts;
    counts.scannedRecords = report.scannedRecords;
    counts.adoptedRelations = report.adoptedRelations;
    counts.restampedObjects = report.restampedObjects;
    counts.preservedLocalRelations = report.preservedLocalRelations;
    counts.missingLocalObjects = report.missingLocalObjects;
    counts.missingLocalTargets = report.missingLocalTargets;
    return relationshipRepairSummary(counts, locale);
}
} // namespace SyncTexts
