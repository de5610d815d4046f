#pragma once

#include "Cumulet/RelationshipRepair.h"
#include "Velmo/SyncStatus/SyncTexts.h"

#include "Platform/Concurrency/Publisher.h"
#include "Platform/Concurrency/Task.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

class CoreDataSyncEngine;
class SyncCoordinator;
namespace platform { class UserDefaults; }

// The app's guarded entry to the relationship repair: one repair at a time,
// run as a main-thread task the sync switch can cancel, followed by a sync
// so that restamped objects upload. Main thread.
class RelationshipRepairEntry : public QObject {
    Q_OBJECT
public:
    using OnProgress = std::function<void(const RelationshipRepairProgress&)>;

    struct Dependencies {
        // "enableSync" as stored now.
        std::function<bool()> isSyncEnabled;
        // The controller's start has made sync ready.
        std::function<bool()> environmentIsReady;
        // The engine's repair; cancelling the context cancels it.
        std::function<QCoro::Task<RelationshipRepairReport>(OnProgress, platform::TaskContext)> repair;
        // A sync round after a repair; its failure is ignored.
        std::function<QCoro::Task<void>()> syncNow;
    };

    // The controller's engine and coordinator, read when a repair starts;
    // "enableSync" from `settings`.
    static Dependencies forSync(std::function<std::shared_ptr<CoreDataSyncEngine>()> engine,
                                std::function<std::shared_ptr<SyncCoordinator>()> coordinator,
                                std::shared_ptr<platform::UserDefaults> settings,
                                std::function<bool()> environmentIsReady);

    explicit RelationshipRepairEntry(Dependencies dependencies, QObject* parent = nullptr);
    ~RelationshipRepairEntry() override;

    // Runs a repair and returns its report. Throws SyncUnavailableError while
    // sync is off or not ready, RelationshipRepairInProgressError while one
    // runs (that one goes on), the cancellation error when the sync switch
    // ended it (or sync went off or unready by its end), else the repair's
    // failure. `onProgress` is called wherever the engine calls it.
    QCoro::Task<RelationshipRepairReport> repairRelationships(OnProgress onProgress = {});

    // Announced on every change.
    platform::Published<bool>& isRelationshipRepairInProgress() { return m_inProgress; }
    bool hasRepairTask() const { return m_task.isValid(); }
    // For the sync switch, before "enableSync" is written: cancels the
    // running repair, which then fails with the cancellation error.
    void cancelRepair();

private:
    void clear();

    Dependencies m_dependencies;
    platform::Published<bool> m_inProgress{false};
    platform::TaskHandle<RelationshipRepairReport> m_task;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

namespace SyncTexts {
// The summary of a finished repair's report.
QString relationshipRepairSummary(const RelationshipRepairReport& report, const QLocale& locale = QLocale());
} // namespace SyncTexts
