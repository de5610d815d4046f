#pragma once

// What the shell's sync alerts and prompts need of the sync controller. The
// controller itself comes with sync; until then NullSyncController stands in
// (idle, no account change, nothing to reset). Main thread.

#include "Platform/Concurrency/Publisher.h"
#include "StratovaCore/AccountChange.h"
#include "StratovaCore/CloudSyncStatus.h"
#include "Velmo/SyncStatus/SyncErrorDetail.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class SyncController {
public:
    virtual ~SyncController() = default;

    virtual CloudSyncStatus syncStatus() const = 0;
    // The detail of a failure's error (its category picks the alert's actions).
    virtual SyncErrorDetail errorDetail(const platform::Error& error) const { return SyncErrorDetail(error); }
    // The account change waiting for the user's decision; a new subscriber
    // gets the current value first.
    virtual platform::Published<std::optional<PendingAccountChange>>& accountChangePrompt() = 0;
    // Passes the decision to the engine; throws platform::Error.
    virtual QCoro::Task<void> resolvePendingAccountChange(LocalDataDecision decision) = 0;
    // Resets the sync state; every local object is uploaded again, or with
    // `deletingLocalData` the local data is deleted first. Reports its own failures.
    virtual QCoro::Task<void> resetSync(bool deletingLocalData) = 0;
};

class NullSyncController final : public SyncController {
public:
    CloudSyncStatus syncStatus() const override { return CloudSyncStatus::idle(); }
    platform::Published<std::optional<PendingAccountChange>>& accountChangePrompt() override { return m_prompt; }
    QCoro::Task<void> resolvePendingAccountChange(LocalDataDecision) override;
    QCoro::Task<void> resetSync(bool) override;

private:
    platform::Published<std::optional<PendingAccountChange>> m_prompt{std::nullopt};
};
