/*
 * Decides whether sync may go on for the current user and what the user's answer leads to. Both
 * functions depend on their arguments alone and store nothing, so the caller has to keep the
 * pending change and carry out the result.
 */
#include "StratovaCore/AccountPolicy.h"

namespace AccountPolicy {

Check check(const std::optional<QString>& storedUser, const QString& currentUser,
            const std::optional<PendingAccountChange>& pending)
{
    using C = PendingAccountChange::Case;
    if (!pending) {
        // Without a stored user there is nothing to compare, so the current one is accepted.
        if (!storedUser || *storedUser == currentUser)
            return Check::proceed();
        return Check::awaitDecision(PendingAccountChange::switched(*storedUser, currentUser));
    }
    switch (pending->kind) {
    case C::switched:
        // Returning to the old account cancels the switch. Otherwise the origin stays and the
        // target follows: a pending A to B with C signed in becomes A to C.
        if (currentUser == pending->from)
            return Check::proceed();
        return Check::awaitDecision(PendingAccountChange::switched(pending->from, currentUser));
    case C::signedOut:
        // The same user is back, or the earlier one is unknown. Anyone else turns the sign-out
        // into a switch.
        if (!pending->previous || *pending->previous == currentUser)
            return Check::proceed();
        return Check::awaitDecision(PendingAccountChange::switched(*pending->previous, currentUser));
    case C::encryptedDataReset:
        // The right user alone does not settle a reset; it waits for a decision. A different user
        // takes precedence over it.
        if (!storedUser || *storedUser == currentUser)
            return Check::awaitDecision(PendingAccountChange::encryptedDataReset());
        return Check::awaitDecision(PendingAccountChange::switched(*storedUser, currentUser));
    }
    return Check::proceed();
}

Resolution resolution(const PendingAccountChange& pending, LocalDataDecision decision,
                      const CloudSyncScope& configuredScope)
{
    using C = PendingAccountChange::Case;
    const bool remove = decision == LocalDataDecision::delete_;
    switch (pending.kind) {
    case C::switched: {
        CloudSyncScope scope = configuredScope;
        // Only the user changes; the rest of the configured scope is kept.
        scope.userRecordName = pending.to;
        return {true, remove ? std::optional(LocalDataDeletionReason::accountSwitched) : std::nullopt, scope};
    }
    case C::signedOut:
        // Keeping the data after a sign-out changes nothing: no fresh start, no deletion, no
        // scope.
        if (!remove)
            return {false, std::nullopt, std::nullopt};
        return {true, LocalDataDeletionReason::signedOut, configuredScope};
    case C::encryptedDataReset:
        return {true, remove ? std::optional(LocalDataDeletionReason::encryptedDataReset) : std::nullopt, std::nullopt};
    }
    return {};
}

} // namespace AccountPolicy
