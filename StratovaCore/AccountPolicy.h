/*
 * The two questions of the account policy and their answers: check() says whether sync proceeds or
 * waits, and resolution() says what follows from the user's decision.
 */
#pragma once

#include "StratovaCore/AccountChange.h"
#include "StratovaCore/CloudSyncScope.h"

namespace AccountPolicy {

struct Check {
    enum class Case { awaitDecision, proceed };
    Case kind = Case::proceed;
    // Filled by awaitDecision() with the change to ask about, empty for proceed().
    std::optional<PendingAccountChange> change;

    static Check proceed() { return {Case::proceed, std::nullopt}; }
    static Check awaitDecision(const PendingAccountChange& c) { return {Case::awaitDecision, c}; }
    bool operator==(const Check&) const = default;
};

struct Resolution {
    bool startsOver = false;
    // Empty means that the local data stays.
    std::optional<LocalDataDeletionReason> deletionReason;
    // Empty when the resolution names no scope, as after a reset.
    std::optional<CloudSyncScope> scope;
    bool operator==(const Resolution&) const = default;
};

Check check(const std::optional<QString>& storedUser, const QString& currentUser,
            const std::optional<PendingAccountChange>& pending);
Resolution resolution(const PendingAccountChange& pending, LocalDataDecision decision,
                      const CloudSyncScope& configuredScope);

} // namespace AccountPolicy
