/*
 * Checks how SyncErrorDetail turns an error into the type, title and message that the alert shows.
 * The helpers item(), partial() and batch() build cloud errors with an error per record, and the
 * tests compare the result with English text. They go from the order in which codes win, through
 * the fixed texts and the list of item errors, to network, account and other errors. The type
 * decides the text, so a change in the order of categories also changes messages.
 */
#include "Velmo/SyncStatus/SyncErrorDetail.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Core/Localization.h"
#include "StratovaCore/AccountChange.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace cloud = platform::cloud;
namespace code = cloud::ErrorCode;
using platform::Error;
using Type = SyncErrorDetail::ErrorType;

namespace {

class SyncErrorDetailTest : public ::testing::Test {
protected:
    // The expected strings are English, so the language is pinned. The setting is global, so
    // TearDown clears it for the tests that follow.
    void SetUp() override { platform::localization::setPreferredLanguages(QStringList{QStringLiteral("en")}); }
    void TearDown() override { platform::localization::setPreferredLanguages(std::nullopt); }
};

// One entry of a per-record error list: the record's name and a cloud error with code `c`.
cloud::PartialError item(const char* record, qint64 c)
{
    return {cloud::RecordID(QString::fromUtf8(record)), cloud::makeError(c)};
}

Error partial(const cloud::PartialErrors& items) { return cloud::makePartialFailure(items); }

// Like partial(), but the outer error itself has the batch code, and the item errors are attached
// by hand under the key for partial errors. This leads to the batch text instead of the general
// one.
Error batch(const cloud::PartialErrors& items)
{
    Error e = cloud::makeError(code::BatchRequestFailed);
    e.setUserInfoValue(cloud::PartialErrorsByItemIDKey, QVariant::fromValue(items));
    return e;
}

const QString syncFailed = QStringLiteral("Sync Failed");

} // namespace

TEST_F(SyncErrorDetailTest, CategoryByCodeFirstMatchWins)
{
    struct Case { const char* name; Error error; Type expected; };
    // In the three partial failures named "beats", the winning code stands second. Taking the
    // first item's code would fail there: quota in "a" and not authenticated in "b" must give
    // notAuthenticated.
    const Case cases[] = {
        {"quota in an item of a partial failure", partial({item("a", code::QuotaExceeded), item("b", code::BatchRequestFailed)}),
         Type::quotaExceeded},
        {"not authenticated beats quota", partial({item("a", code::QuotaExceeded), item("b", code::NotAuthenticated)}),
         Type::notAuthenticated},
        {"deleted zone beats limit", partial({item("a", code::LimitExceeded), item("b", code::UserDeletedZone)}),
         Type::userDeletedZone},
        {"limit beats account unavailable",
         partial({item("a", code::AccountTemporarilyUnavailable), item("b", code::LimitExceeded)}), Type::limitExceeded},
        {"own code", cloud::makeError(code::AccountTemporarilyUnavailable), Type::accountTemporarilyUnavailable},
        {"underlying code", cloud::makeError(code::InternalError).withUnderlying(cloud::makeError(code::QuotaExceeded)),
         Type::quotaExceeded},
        {"another code", cloud::makeError(code::PermissionFailure), Type::other},
    };
    for (const auto& c : cases) {
        // The static function and the constructor must agree on the category.
        EXPECT_EQ(SyncErrorDetail::categoryOf(c.error), c.expected) << c.name;
        EXPECT_EQ(SyncErrorDetail(c.error).errorType, c.expected) << c.name;
    }
}

TEST_F(SyncErrorDetailTest, TitleAndMessageOfEachCloudCategory)
{
    struct Case { Error error; QString title; QString message; };
    // The messages are compared whole, so these categories show neither the error's description
    // nor a list of items, even for the quota error that sits inside a partial failure.
    const Case cases[] = {
        {cloud::makeError(code::NotAuthenticated), syncFailed,
         QStringLiteral("Velmo is not signed in to the sync location. Please check the sync location and its account in Velmo's settings.")},
        {partial({item("a", code::QuotaExceeded)}), syncFailed,
         QStringLiteral("The sync location's storage is full. Please free some space there or upgrade its storage.")},
        {cloud::makeError(code::LimitExceeded), syncFailed,
         QStringLiteral("Synchronization encountered too large clipboard item and could not be completed. Do you want "
                        "to delete this item to complete the synchronization?")},
        {cloud::makeError(code::AccountTemporarilyUnavailable), syncFailed,
         QStringLiteral("The sync account is temporarily unavailable. Please check the sync location and its account in Velmo's settings.")},
        {cloud::makeError(code::UserDeletedZone),
         QStringLiteral("Sync will be reset. Would you like to sync local data to the sync location?"),
         QStringLiteral("You can choose to sync local data to the sync location, or purge local data then start to "
                        "sync new data to the sync location.")},
    };
    for (const auto& c : cases) {
        const SyncErrorDetail d(c.error);
        EXPECT_EQ(d.title, c.title) << c.error.debugDescription().toStdString();
        EXPECT_EQ(d.message, c.message) << c.error.debugDescription().toStdString();
    }
}

TEST_F(SyncErrorDetailTest, BatchFailureMessage)
{
    const QString batchText = QStringLiteral(
        "The sync location rejected a batch of clipboard items because one record failed, so the whole batch was "
        "rolled back. A common cause is an item larger than the sync location\u2019s 1 MB record limit (especially "
        "very long text or RTF). Open Live Sync Log, click Sync Now, and send us the last lines of the log.");

    // Every item only rolled back: no item block.
    const Error rolledBack = batch({item("a", code::BatchRequestFailed), item("b", code::BatchRequestFailed)});
    const SyncErrorDetail plain(rolledBack);
    EXPECT_EQ(plain.errorType, Type::other);
    EXPECT_EQ(plain.title, syncFailed);
    // With no item to blame, the message is the batch text, an empty line and the error's own
    // description.
    EXPECT_EQ(plain.message, batchText + QStringLiteral("\n\n") + rolledBack.localizedDescription());
    EXPECT_FALSE(plain.message.contains(QStringLiteral("Underlying item errors:")));

    // Causal items, sorted, after an empty line; casualties and foreign errors skipped.
    cloud::PartialErrors items{item("z", code::InvalidArguments), item("b", code::BatchRequestFailed),
                               item("c", code::ServerRecordChanged)};
    // Its domain is not the cloud's, so its code 1 must not be read as a cloud code. Of the four
    // items z, b, c and d, only c and z are listed, in that order.
    items.append({cloud::RecordID(QStringLiteral("d")), Error(QStringLiteral("Other"), 1, QStringLiteral("x"))});
    const Error withItems = batch(items);
    const SyncErrorDetail detailed(withItems);
    // item() builds all record IDs in the same way, so the zone text taken from "c" also fits "z".
    const QString zone = QStringLiteral(" (") + cloud::RecordID(QStringLiteral("c")).zoneID.description() + QLatin1Char(')');
    // Joined with line breaks, each empty string becomes an empty line: one after the batch text
    // and one before the item heading.
    EXPECT_EQ(detailed.message,
              QStringList({batchText, QString(), withItems.localizedDescription(), QString(),
                           QStringLiteral("Underlying item errors:"),
                           QStringLiteral("c") + zone + QStringLiteral(": ") + cloud::makeError(code::ServerRecordChanged).localizedDescription(),
                           QStringLiteral("z") + zone + QStringLiteral(": ") + cloud::makeError(code::InvalidArguments).localizedDescription()})
                  .join(QLatin1Char('\n')));
}

TEST_F(SyncErrorDetailTest, OtherCloudErrorListsItemsWithoutEmptyLine)
{
    // Given as y then x and expected as x then y, so the list must be sorted by record name and
    // not keep the order of the items.
    const Error error = partial({item("y", code::InvalidArguments), item("x", code::PermissionFailure)});
    const SyncErrorDetail d(error);
    EXPECT_EQ(d.errorType, Type::other);
    const QStringList lines = d.message.split(QLatin1Char('\n'));
    // Description, heading and two items make four lines. The assertion stops the test before the
    // indexing below could run past the end.
    ASSERT_EQ(lines.size(), 4) << d.message.toStdString();
    EXPECT_EQ(lines[0], error.localizedDescription());
    // Follows the description directly; the empty line before this heading belongs to the batch
    // message.
    EXPECT_EQ(lines[1], QStringLiteral("Underlying item errors:"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("x ("))) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("y ("))) << lines[3].toStdString();

    // Without item errors the message is the description alone.
    const Error single = cloud::makeError(code::PermissionFailure);
    EXPECT_EQ(SyncErrorDetail(single).message, single.localizedDescription());
}

TEST_F(SyncErrorDetailTest, TransientErrorsAreNetworkWhateverTheirCode)
{
    const QString networkText = QStringLiteral(
        "Velmo can't reach the sync location right now. This is usually caused by an unstable network connection. "
        "Sync will resume automatically once the connection recovers, so there's nothing you need to do. If it keeps "
        "failing, check whether a VPN, proxy, or firewall is blocking the sync location.");
    // One cloud error and two URL errors, one of them mapped from a network error number, must all
    // end in the same category.
    for (const Error& e : {cloud::makeError(code::NetworkUnavailable), platform::urlErrorFromNetworkError(3 /* host not found */),
                           Error(platform::ErrorDomain::Url, platform::UrlError::TimedOut, QStringLiteral("timed out"))}) {
        const SyncErrorDetail d(e);
        EXPECT_EQ(d.errorType, Type::network) << e.debugDescription().toStdString();
        EXPECT_EQ(d.title, syncFailed);
        // The general text comes first and the original description stays below it, so the actual
        // cause is still visible.
        EXPECT_EQ(d.message, networkText + QStringLiteral("\n\n") + e.localizedDescription());
    }
}

TEST_F(SyncErrorDetailTest, AccountChanges)
{
    // A sign-out is an account error, not a cloud error, yet it must read exactly like the cloud's
    // NotAuthenticated.
    const SyncErrorDetail out(CloudSyncAccountError{PendingAccountChange::signedOut(QStringLiteral("A"))}.toError());
    EXPECT_EQ(out.errorType, Type::notAuthenticated);
    EXPECT_EQ(out.title, syncFailed);
    EXPECT_EQ(out.message, SyncErrorDetail(cloud::makeError(code::NotAuthenticated)).message);

    const SyncErrorDetail switched(
        CloudSyncAccountError{PendingAccountChange::switched(QStringLiteral("A"), QStringLiteral("B"))}.toError());
    // A switched account and an encrypted data reset share this type, so only title and message
    // tell them apart.
    EXPECT_EQ(switched.errorType, Type::accountChanged);
    EXPECT_EQ(switched.title, QStringLiteral("Sync Account Changed"));
    // Only the start of the message is fixed here; the rest may change without failing the test.
    EXPECT_TRUE(switched.message.startsWith(QStringLiteral("This device's sync account is different"))) << switched.message.toStdString();

    const SyncErrorDetail reset(CloudSyncAccountError{PendingAccountChange::encryptedDataReset()}.toError());
    EXPECT_EQ(reset.errorType, Type::accountChanged);
    EXPECT_EQ(reset.title, QStringLiteral("Sync Data Was Reset"));
}

// What the alert shows names what failed, never a raw error domain and code.
TEST_F(SyncErrorDetailTest, NoMessageShowsARawErrorDomainOrCode)
{
    // The 400 is part of the description and may be shown; the check below rejects only numbers in
    // parentheses.
    const Error refused = cloud::makeError(code::ServerRejectedRequest, QStringLiteral("Making the sync folder: HTTP 400"));
    // The cause has its own domain and code, but only its description may appear, after the outer
    // one and a dash.
    const Error withCause = cloud::makeError(code::InvalidArguments, QStringLiteral("Saving the item failed"))
                                .withUnderlying(Error(platform::ErrorDomain::Cocoa, platform::CocoaError::FileWriteNoPermission,
                                                      QStringLiteral("No permission")));
    const struct {
        const char* what;
        Error error;
        QString shows;
    } cases[] = {
        {"a refused request", refused, QStringLiteral("Making the sync folder: HTTP 400")},
        {"an error with its cause", withCause, QStringLiteral("Saving the item failed \u2014 No permission")},
        {"an error without a description", Error(QStringLiteral("SomeDomain"), 15), QStringLiteral("The operation couldn\u2019t be completed.")},
        {"a partial failure's items", partial({item("y", code::InvalidArguments)}), QString()},
    };
    for (const auto& c : cases) {
        // Adds the case's name to any failure in this round of the loop.
        SCOPED_TRACE(c.what);
        const SyncErrorDetail d(c.error);
        // Would catch "SomeDomain" from the error without a description, which must show the
        // generic sentence instead.
        EXPECT_FALSE(d.message.contains(QStringLiteral("Domain"))) << d.message.toStdString();
        // Matches digits alone in parentheses, such as "(15)", but not "HTTP 400" or a zone name
        // in parentheses.
        EXPECT_FALSE(d.message.contains(QRegularExpression(QStringLiteral("\\(\\d+\\)")))) << d.message.toStdString();
        // An empty text means that the case has only the two checks above, as for the partial
        // failure.
        if (!c.shows.isEmpty())
            EXPECT_TRUE(d.message.contains(c.shows)) << d.message.toStdString();
    }
}

TEST_F(SyncErrorDetailTest, OtherErrorShowsItsDescription)
{
    const Error e(platform::ErrorDomain::Cocoa, platform::CocoaError::FileWriteNoPermission, QStringLiteral("No permission"));
    const SyncErrorDetail d(e);
    EXPECT_EQ(d.errorType, Type::other);
    EXPECT_EQ(d.title, syncFailed);
    // An error from outside the cloud that is not a network error gets no added text.
    EXPECT_EQ(d.message, e.localizedDescription());
}

TEST_F(SyncErrorDetailTest, TwoDetailsOfOneErrorDifferOnlyInId)
{
    const Error e = partial({item("a", code::QuotaExceeded)});
    const SyncErrorDetail a(e), b(e);
    // The id is made for each object and not derived from the error, so it cannot be used to
    // compare errors.
    EXPECT_NE(a.id, b.id);
    // QUuid::fromString returns a null UUID for text it cannot parse, so this checks the format of
    // the id.
    EXPECT_FALSE(QUuid::fromString(a.id).isNull()) << a.id.toStdString();
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.errorType, b.errorType);
}
