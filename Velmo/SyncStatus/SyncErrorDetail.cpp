/*
 * Turns a sync failure into the title, message, category and record names that SyncErrorDetail
 * carries. The constructor tries its explanations in a fixed order and keeps the first that fits:
 * a transient failure, an account change, a cloud error, then anything else. A cloud error is
 * first reduced to a category by categoryOf, and that category picks the wording through the
 * file-local message function. The helpers build text from the chain of underlying errors and from
 * the errors of single items. Apart from a constant table no state is kept, so the calls need no
 * order.
 */
#include "Velmo/SyncStatus/SyncErrorDetail.h"

#include "Velmo/SyncStatus/SyncTexts.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Core/Localization.h"
#include "StratovaCore/AccountChange.h"
#include "StratovaCore/CloudKitHelpers.h"
#include "StratovaCore/SyncErrorKind.h"

#include <QUuid>

#include <algorithm>
#include <variant>

using platform::Error;
using platform::localized;
namespace cloud = platform::cloud;
using Type = SyncErrorDetail::ErrorType;

namespace {

// The error as a person reads it: its description and those of the errors
// under it, never a raw domain and code (those are in the log).
QString textualDescription(const Error& error)
{
    // Walks from the outermost error inwards. Empty descriptions are skipped and an exact repeat
    // is kept once: a chain reading A, B, A gives "A — B".
    QStringList parts;
    for (const Error* e = &error; e; e = e->underlying()) {
        const QString text = e->userInfoValue(Error::LocalizedDescriptionKey).toString();
        if (!text.isEmpty() && !parts.contains(text))
            parts << text;
    }
    // Without this fallback a chain that holds no description at all would give an empty message.
    if (parts.isEmpty())
        parts << localized(QStringLiteral("sync.error.no-description"), QStringLiteral("The operation couldn\u2019t be completed."));
    return parts.join(QStringLiteral(" \u2014 "));
}

QString itemDescription(const cloud::ItemID& item)
{
    if (const auto* record = std::get_if<cloud::RecordID>(&item))
        return record->recordName + QStringLiteral(" (") + record->zoneID.description() + QLatin1Char(')');
    if (const auto* zone = std::get_if<cloud::ZoneID>(&item))
        return zone->description();
    // Fetched without a test, and std::get throws std::bad_variant_access on a mismatch, so a
    // further alternative in cloud::ItemID needs its own branch above this line.
    return std::get<QString>(item);
}

QString networkMessage(const Error& error)
{
    // The empty string in the middle becomes a blank line once joined, which sets the error's own
    // description apart from the advice.
    return QStringList{
        localized(QStringLiteral("sync.network-unavailable"),
                  QStringLiteral("Velmo can't reach the sync location right now. This is usually caused by an "
                                 "unstable network connection. Sync will resume automatically once the connection "
                                 "recovers, so there's nothing you need to do. If it keeps failing, check whether a "
                                 "VPN, proxy, or firewall is blocking the sync location.")),
        QString(),
        error.localizedDescription(),
    }.join(QLatin1Char('\n'));
}

QString batchFailureMessage(const Error& error)
{
    QStringList lines{
        localized(QStringLiteral("sync.cloudkit-atomic-failure"),
                  QStringLiteral("The sync location rejected a batch of clipboard items because one record failed, "
                                 "so the whole batch was rolled back. A common cause is an item larger than the sync "
                                 "location\u2019s 1 MB record limit (especially very long text or RTF). Open Live Sync "
                                 "Log, click Sync Now, and send us the last lines of the log.")),
        QString(),
        textualDescription(error),
    };
    // The blank separator is added together with the item lines, so a failure without item errors
    // does not end in an empty line.
    if (const QStringList items = SyncErrorDetail::underlyingItemErrorLines(error); !items.isEmpty())
        lines << QString() << items;
    return lines.join(QLatin1Char('\n'));
}

QString errorDescriptionMessage(const Error& error)
{
    return (QStringList{textualDescription(error)} + SyncErrorDetail::underlyingItemErrorLines(error))
        .join(QLatin1Char('\n'));
}

QString message(const Error& error, Type type)
{
    switch (type) {
    case Type::notAuthenticated:
        return localized(QStringLiteral("sync.cloudkit-need-authenticated"),
                         QStringLiteral("Velmo is not signed in to the sync location. Please check the sync "
                                        "location and its account in Velmo's settings."));
    case Type::quotaExceeded:
        return localized(QStringLiteral("sync.icloud-storage-is-full"),
                         QStringLiteral("The sync location's storage is full. Please free some space there or "
                                        "upgrade its storage."));
    case Type::limitExceeded:
        return localized(QStringLiteral("sync.cloudkit-large-item"),
                         QStringLiteral("Synchronization encountered too large clipboard item and could not be "
                                        "completed. Do you want to delete this item to complete the synchronization?"));
    case Type::accountTemporarilyUnavailable:
        return localized(QStringLiteral("sync.account-temporarily-unavailable"),
                         QStringLiteral("The sync account is temporarily unavailable. Please check the sync "
                                        "location and its account in Velmo's settings."));
    case Type::userDeletedZone:
        return localized(QStringLiteral("sync.icloud-purge.choose-options"),
                         QStringLiteral("You can choose to sync local data to the sync location, or purge local data "
                                        "then start to sync new data to the sync location."));
    case Type::network:
        return networkMessage(error);
    // These two have no fixed text here; they leave the switch and are worded from the error
    // itself.
    case Type::accountChanged:
    case Type::other:
        break;
    }
    // Tested only after the switch, so a more specific cause wins: a failed batch whose item error
    // is over quota is already quotaExceeded and gets the storage text, not the batch text.
    if (error.is(cloud::ErrorDomain, cloud::ErrorCode::BatchRequestFailed))
        return batchFailureMessage(error);
    return errorDescriptionMessage(error);
}

} // namespace

// Each branch that matches returns, so a later test can rely on the earlier ones having failed.
// The title set here stays unless an account change or a deleted zone replaces it.
SyncErrorDetail::SyncErrorDetail(const Error& error)
    : id(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
    , title(localized(QStringLiteral("sync.sync-failed-title"), QStringLiteral("Sync Failed")))
{
    // The kind comes first: a transient cloud error is a network problem whatever its code.
    if (syncErrorKind(error) == SyncErrorKind::transient) {
        // categoryOf is not consulted on this path, so a transient error that also holds a quota
        // code still reads as a network problem.
        message = networkMessage(error);
        errorType = Type::network;
        return;
    }
    if (const auto account = CloudSyncAccountError::from(error)) {
        const auto change = account->decisionRequired.kind;
        // Signing out becomes notAuthenticated and keeps the default title; the other kinds become
        // accountChanged and take title and message from SyncTexts.
        if (change == PendingAccountChange::Case::signedOut) {
            errorType = Type::notAuthenticated;
            // The leading :: is required: inside the constructor a plain message is the QString
            // member, which hides the file-local function.
            message = ::message(error, errorType);
        } else {
            errorType = Type::accountChanged;
            title = SyncTexts::accountChangeAlertTitle(change);
            message = SyncTexts::accountChangeAlertMessage(change);
        }
        return;
    }
    if (CKError::isCloudKitError(error)) {
        errorType = categoryOf(error);
        message = ::message(error, errorType);
        // Names are gathered for this category alone. The list can still be empty, when the size
        // error is not tied to a record, so callers must handle limitExceeded without names.
        if (errorType == Type::limitExceeded)
            oversizedRecordNames = oversizedRecordNamesIn(error);
        // The message of this category offers a choice, so the title becomes a question instead of
        // the plain failure notice.
        if (errorType == Type::userDeletedZone)
            title = localized(QStringLiteral("sync.icloud-purge.ask-to-sync"),
                              QStringLiteral("Sync will be reset. Would you like to sync local data to the sync "
                                             "location?"));
        return;
    }
    // Neither transient, nor an account change, nor a cloud error: only the chain of descriptions
    // is shown, without item lines.
    message = textualDescription(error);
    errorType = Type::other;
}

Type SyncErrorDetail::categoryOf(const Error& cloudError)
{
    // The row order is the priority, not the depth at which a code sits. An error holding both
    // LimitExceeded and UserDeletedZone is userDeletedZone, because that row is tried first;
    // moving rows changes which message people see.
    static const std::pair<qint64, Type> order[] = {
        {cloud::ErrorCode::NotAuthenticated, Type::notAuthenticated},
        {cloud::ErrorCode::QuotaExceeded, Type::quotaExceeded},
        {cloud::ErrorCode::UserDeletedZone, Type::userDeletedZone},
        {cloud::ErrorCode::LimitExceeded, Type::limitExceeded},
        {cloud::ErrorCode::AccountTemporarilyUnavailable, Type::accountTemporarilyUnavailable},
    };
    for (const auto& [code, type] : order) {
        if (CKError::contains(cloudError, code))
            return type;
    }
    return Type::other;
}

QStringList SyncErrorDetail::underlyingItemErrorLines(const Error& error)
{
    const auto items = cloud::partialErrors(error);
    if (!items)
        return {};
    QStringList lines;
    for (const auto& item : *items) {
        // Items marked BatchRequestFailed fell with the batch and did not cause the failure. With
        // one oversized record and two such casualties, only the oversized one is listed.
        if (!cloud::isCloudError(item.error) || item.error.code() == cloud::ErrorCode::BatchRequestFailed)
            continue;
        lines << itemDescription(item.itemID) + QStringLiteral(": ") + textualDescription(item.error);
    }
    // Must come before the heading is added, since callers take an empty list to mean there is
    // nothing to show.
    if (lines.isEmpty())
        return {};
    // Sorting makes the text independent of the order in which the item errors arrive. The heading
    // is put in front afterwards, or it would be sorted in among the items.
    std::sort(lines.begin(), lines.end());
    lines.prepend(QStringLiteral("Underlying item errors:"));
    return lines;
}

// Collects from this error's items, then recurses into the underlying error. Items r2, r1, r2 that
// are all too large give r1, r2.
QStringList SyncErrorDetail::oversizedRecordNamesIn(const Error& error)
{
    QStringList names;
    const auto items = cloud::partialErrors(error);
    if (items) {
        for (const auto& item : *items) {
            const auto* record = std::get_if<cloud::RecordID>(&item.itemID);
            if (record && CKError::contains(item.error, cloud::ErrorCode::LimitExceeded)
                && !names.contains(record->recordName))
                names << record->recordName;
        }
    }
    // The descent stops at the first underlying error that is not a cloud error, so item errors
    // below such a wrapper are not found.
    if (const Error* underlying = error.underlying(); underlying && CKError::isCloudKitError(*underlying))
        for (const QString& name : oversizedRecordNamesIn(*underlying))
            if (!names.contains(name))
                names << name;
    // Sorted again after the merge, because names from the deeper level were appended behind this
    // level's own.
    names.sort();
    return names;
}

// Fixed identifiers spelled like the enumerators and not localised, so they do not vary with the
// language.
QString syncErrorTypeName(SyncErrorDetail::ErrorType type)
{
    switch (type) {
    case Type::notAuthenticated: return QStringLiteral("notAuthenticated");
    case Type::quotaExceeded: return QStringLiteral("quotaExceeded");
    case Type::limitExceeded: return QStringLiteral("limitExceeded");
    case Type::accountTemporarilyUnavailable: return QStringLiteral("accountTemporarilyUnavailable");
    case Type::userDeletedZone: return QStringLiteral("userDeletedZone");
    case Type::accountChanged: return QStringLiteral("accountChanged");
    case Type::network: return QStringLiteral("network");
    case Type::other: return QStringLiteral("other");
    }
    // Reached only by a value outside the enum, for example one cast from an integer.
    return {};
}
