/*
 * Checks how sync errors are wrapped, classified and reported, and the helpers for CloudKit
 * records. The small builders below make plain, retryable, partial and nested errors, which the
 * tests feed to the classification and the retry-after lookup. Wrapping matters throughout:
 * failures and partial-modify errors carry another error inside, and the tests fix which functions
 * look through which wrapper. The rest covers status values, the last-writer decision, payload
 * size estimates and records rebuilt from system fields.
 */
#include "StratovaCore/AccountChange.h"
#include "StratovaCore/CloudKitHelpers.h"
#include "StratovaCore/CloudSyncScope.h"
#include "StratovaCore/CloudSyncStatus.h"
#include "StratovaCore/SyncErrorKind.h"

#include <gtest/gtest.h>

using platform::Error;
using namespace platform::cloud;
namespace code = platform::cloud::ErrorCode;

namespace {

Error ck(qint64 c) { return makeError(c); }
Error ckAfter(qint64 c, double seconds) { return makeRetryableError(c, seconds); }
RecordID rid(const char* name) { return RecordID(QString::fromLatin1(name), ZoneID(QStringLiteral("Z"))); }

// A partial failure exactly as given: no retry-after of its own.
Error partial(const PartialErrors& items, qint64 c = code::PartialFailure)
{
    Error e(platform::cloud::ErrorDomain, c);
    e.setUserInfoValue(PartialErrorsByItemIDKey, QVariant::fromValue(items));
    return e;
}

// Unlike a partial failure, this carries one underlying error and no per-item errors.
Error wrap(const QString& domain, qint64 c, const Error& underlying)
{
    Error e(domain, c);
    e.setUnderlying(underlying);
    return e;
}

} // namespace

TEST(CloudSyncFailure, NeverNestsAndComparesById)
{
    const Error network = ck(code::NetworkUnavailable);
    const CloudSyncFailure inner(network, QDateTime::currentDateTimeUtc().addSecs(-60), QUuid::createUuid());
    // Wrapping an error that already came from a failure takes over the inner id, date and error.
    // The new date and id passed here are dropped, so the time of the first failure is kept.
    const CloudSyncFailure outer(inner.toError(), QDateTime::currentDateTimeUtc(), QUuid::createUuid());
    EXPECT_EQ(outer, inner);
    EXPECT_EQ(outer.date(), inner.date());
    EXPECT_EQ(outer.error(), network);

    // Equality goes by id: the same error recorded twice gives two different failures, and the
    // statuses holding them differ as well. A copy keeps the id and stays equal.
    const auto a = CloudSyncFailure::now(network);
    const auto b = CloudSyncFailure::now(network);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(CloudSyncStatus::failed(a) == CloudSyncStatus::failed(b));
    const CloudSyncStatus copy = CloudSyncStatus::failed(a);
    EXPECT_EQ(copy, CloudSyncStatus::failed(a));
    EXPECT_TRUE(a.description().startsWith(QStringLiteral("CloudSyncFailure(transient, ")));
}

TEST(CloudSyncStatus, CasesAndStop)
{
    // Stopping without an error gives idle, and stopping with one gives a failure dated at the
    // time of the call.
    EXPECT_EQ(CloudSyncStatus::stop(std::nullopt), CloudSyncStatus::idle());
    const Error e = ck(code::NotAuthenticated);
    const auto stopped = CloudSyncStatus::stop(e);
    ASSERT_EQ(stopped.kind(), CloudSyncStatus::Case::failed);
    EXPECT_EQ(stopped.failure()->error(), e);
    // Allows two seconds for a slow run.
    EXPECT_LE(stopped.failure()->date().secsTo(QDateTime::currentDateTimeUtc()), 2);
    for (const auto& s : {CloudSyncStatus::idle(), CloudSyncStatus::waitingForRetry(), stopped})
        EXPECT_FALSE(s.isSyncing());
    EXPECT_TRUE(CloudSyncStatus::syncing().isSyncing());
    EXPECT_FALSE(CloudSyncStatus::waitingForRetry().failure());
    EXPECT_FALSE(stopped == CloudSyncStatus::idle());
}

TEST(LastWriterWins, DecisionTable)
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    struct Case { bool unsent; std::optional<QDateTime> local; std::optional<QDateTime> remote; bool keeps; };
    // Without an unsent local change the remote side wins, even against a local date five years
    // later. With one, the local side stays on a tie, when the remote has no date, or when neither
    // has. It loses to a remote date one second later, or to any remote date when its own is
    // missing.
    const Case cases[] = {
        {false, t.addYears(5), t, false},
        {true, std::nullopt, std::nullopt, true},
        {true, std::nullopt, t, false},
        {true, t, std::nullopt, true},
        {true, t, t, true},
        {true, t.addSecs(1), t, true},
        {true, t, t.addSecs(1), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LastWriterWins::keepsLocal(c.unsent, c.local, c.remote), c.keeps);
}

TEST(SyncErrorClassification, KindTable)
{
    const Error network = ck(code::NetworkFailure);
    // Two wrappers deep, so unpacking has to repeat until it reaches the network error.
    const Error partialModify =
        CloudKitPartialModifyError{{}, CloudKitPartialModifyError{{}, network}.toError()}.toError();
    const Error account = CloudSyncAccountError{PendingAccountChange::signedOut(std::nullopt)}.toError();
    const Error config =
        CloudSyncConfigurationError{CloudSyncEnvironment::development, CloudSyncEnvironment::production}.toError();

    struct Case { const char* what; Error error; SyncErrorKind kind; };
    // In a partial failure, one item that needs the user outweighs transient ones, and one unknown
    // item is enough to make the whole other. Batch casualties and zone items are not counted, so
    // a failure made only of these is other as well. Underlying errors are followed for a foreign
    // domain and for an internal error, through more than one level.
    const std::vector<Case> cases = {
        {"failure around notAuthenticated", CloudSyncFailure::now(ck(code::NotAuthenticated)).toError(),
         SyncErrorKind::requiresUserAction},
        {"wrapper in wrapper around networkFailure", partialModify, SyncErrorKind::transient},
        {"partialFailure without items", ck(code::PartialFailure), SyncErrorKind::other},
        {"partial: all transient", partial({{rid("a"), ck(code::NetworkFailure)}, {rid("b"), ck(code::ZoneBusy)}}),
         SyncErrorKind::transient},
        {"partial: one unknownItem",
         partial({{rid("a"), ck(code::NetworkFailure)}, {rid("b"), ck(code::UnknownItem)}}), SyncErrorKind::other},
        {"partial: one quotaExceeded",
         partial({{rid("a"), ck(code::NetworkFailure)}, {rid("b"), ck(code::QuotaExceeded)}}),
         SyncErrorKind::requiresUserAction},
        {"partial: only batch casualties", partial({{rid("a"), ck(code::BatchRequestFailed)}}), SyncErrorKind::other},
        {"partial: only zone items", partial({{ZoneID(QStringLiteral("Z")), ck(code::NetworkFailure)}}),
         SyncErrorKind::other},
        {"serverRecordChanged", ck(code::ServerRecordChanged), SyncErrorKind::other},
        {"changeTokenExpired", ck(code::ChangeTokenExpired), SyncErrorKind::other},
        {"URL timedOut", Error(platform::ErrorDomain::Url, platform::UrlError::TimedOut), SyncErrorKind::transient},
        {"URL badURL", Error(platform::ErrorDomain::Url, -1000), SyncErrorKind::other},
        {"other domain over notConnected",
         wrap(QStringLiteral("X"), 1, Error(platform::ErrorDomain::Url, platform::UrlError::NotConnectedToInternet)),
         SyncErrorKind::transient},
        {"other domain over notAuthenticated", wrap(QStringLiteral("X"), 1, ck(code::NotAuthenticated)),
         SyncErrorKind::requiresUserAction},
        {"internalError over URL timedOut",
         wrap(platform::cloud::ErrorDomain, code::InternalError, Error(platform::ErrorDomain::Url, platform::UrlError::TimedOut)),
         SyncErrorKind::transient},
        {"notAuthenticated two levels deep",
         wrap(platform::cloud::ErrorDomain, code::InternalError,
              wrap(platform::cloud::ErrorDomain, code::InternalError, ck(code::NotAuthenticated))),
         SyncErrorKind::requiresUserAction},
        {"account error", account, SyncErrorKind::requiresUserAction},
        {"configuration error", config, SyncErrorKind::requiresUserAction},
        {"account error in a wrapper", CloudKitPartialModifyError{{}, account}.toError(),
         SyncErrorKind::requiresUserAction},
    };
    // The label names the failing row, since the rows share this one check.
    for (const auto& c : cases)
        EXPECT_EQ(syncErrorKind(c.error), c.kind) << c.what;
}

TEST(SyncErrorClassification, ContainsLooksIntoItemsOnlyOfPartialFailures)
{
    const PartialErrors items{{rid("a"), ck(code::QuotaExceeded)}};
    EXPECT_TRUE(CKError::contains(partial(items), code::QuotaExceeded));
    // The same items under another code must be ignored, so the code is checked before the items.
    EXPECT_FALSE(CKError::contains(partial(items, code::InternalError), code::QuotaExceeded));
}

TEST(SyncErrorClassification, CausalItemsSkipBatchCasualtiesAndZones)
{
    // Only A is a cause. B failed because another item in its batch did, and the last entry is
    // keyed by a zone and so has no record id to return.
    const Error e = partial({{rid("A"), ck(code::NetworkFailure)},
                             {rid("B"), ck(code::BatchRequestFailed)},
                             {ZoneID(QStringLiteral("Z")), ck(code::ZoneNotFound)}});
    ASSERT_EQ(CKError::causalPartialCKErrors(e).size(), 1);
    EXPECT_EQ(CKError::causalPartialCKErrors(e).first().code(), code::NetworkFailure);
    EXPECT_EQ(CKError::causalPartialRecordIDs(e), QList<RecordID>{rid("A")});
}

TEST(SyncErrorClassification, SuggestedRetryAfter)
{
    // The error itself asks for 5 seconds and its items for 10 and 30, so the longest wait is 30.
    // The item asking for 30 is a batch casualty: such items count here, though classification
    // skips them.
    Error own = partial({{rid("a"), ckAfter(code::ZoneBusy, 10)}, {rid("b"), ckAfter(code::BatchRequestFailed, 30)}});
    own.setUserInfoValue(ErrorRetryAfterKey, 5.0);
    EXPECT_EQ(suggestedRetryAfterSeconds(own), 30.0);
    // This helper reads the error's own value and leaves the items out.
    EXPECT_EQ(cloudKitRetryAfterSeconds(own), 5.0);
    EXPECT_EQ(suggestedRetryAfterSeconds(ckAfter(code::ServiceUnavailable, 7)), 7.0);
    EXPECT_FALSE(suggestedRetryAfterSeconds(ck(code::ServiceUnavailable)));
    EXPECT_FALSE(suggestedRetryAfterSeconds(Error(platform::ErrorDomain::Url, platform::UrlError::TimedOut)));
    // A wait inside a failure wrapper is not found, although classification does look through that
    // wrapper. The partial-modify wrapper on the next line is unpacked.
    EXPECT_FALSE(suggestedRetryAfterSeconds(CloudSyncFailure::now(ckAfter(code::ZoneBusy, 3)).toError()));
    EXPECT_EQ(suggestedRetryAfterSeconds(CloudKitPartialModifyError{{}, ckAfter(code::ZoneBusy, 3)}.toError()), 3.0);
}

TEST(CKRecordHelpers, PayloadEstimate)
{
    Record r(QStringLiteral("Item"), rid("r"));
    // Five characters but six bytes in UTF-8, as the accented letter takes two. With the five
    // bytes of the key "title" the estimate is 11.
    r.setValue(QStringLiteral("title"), FieldValue(QString::fromUtf8("caf\u00e9s").left(5)));
    EXPECT_EQ(CKRecord::estimatedInlinePayloadSize(r), 5 + 6);
    r.setValue(QStringLiteral("blob"), FieldValue(QByteArray(1000, 'x')));
    r.setValue(QStringLiteral("file"), FieldValue(Asset{QStringLiteral("/tmp/x")}));
    r.setValue(QStringLiteral("refs"), FieldValue::list({FieldValue(Reference{rid("a")}), FieldValue(Reference{rid("b")}),
                                                         FieldValue(Reference{rid("c")})}));
    // On top of the earlier 11 come 4 + 1000 for the blob, 4 for "file", whose asset adds only its
    // key, and 4 + 384 for three references at 128 each.
    EXPECT_EQ(CKRecord::estimatedInlinePayloadSize(r), 11 + 4 + 1000 + 4 + 4 + 384);
    EXPECT_TRUE(CKRecord::containsAssets(r));

    Record big(QStringLiteral("Item"), rid("big"));
    // The key "d" counts one byte, so this record is estimated at exactly 900000, which is still
    // within the limit. One more byte of data exceeds it.
    big.setValue(QStringLiteral("d"), FieldValue(QByteArray(900000 - 1, 'x')));
    EXPECT_FALSE(CKRecord::exceedsRecommendedInlinePayloadLimit(big));
    big.setValue(QStringLiteral("d"), FieldValue(QByteArray(900000, 'x')));
    EXPECT_TRUE(CKRecord::exceedsRecommendedInlinePayloadLimit(big));
}

TEST(CKRecordHelpers, MakeFromSystemFields)
{
    Record saved(QStringLiteral("Item"), rid("r"));
    saved.setSystemFields(QStringLiteral("tag-1"), QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc());
    const QByteArray fields = CKRecord::encodedSystemFields(saved);
    // The saved change tag is taken over only when both the record type and the id match.
    // Otherwise a new record without a tag is made, so one record's tag cannot end up on another.
    EXPECT_EQ(CKRecord::make(QStringLiteral("Item"), rid("r"), fields).recordChangeTag(), QStringLiteral("tag-1"));
    EXPECT_TRUE(CKRecord::make(QStringLiteral("List"), rid("r"), fields).recordChangeTag().isEmpty());
    EXPECT_TRUE(CKRecord::make(QStringLiteral("Item"), rid("other"), fields).recordChangeTag().isEmpty());
    // Bytes that cannot be decoded give a new record of the requested type instead of an error.
    EXPECT_EQ(CKRecord::make(QStringLiteral("Item"), rid("r"), QByteArray("garbage")).recordType(), QStringLiteral("Item"));
}

TEST(CloudKitPartialModifyError, UnpackCollectsSavedRecordsOutermostFirst)
{
    const Record a(QStringLiteral("T"), rid("A")), b(QStringLiteral("T"), rid("B")), c(QStringLiteral("T"), rid("C"));
    const Error network = ck(code::NetworkFailure);
    // The outer wrapper holds A and B and the inner one C, so the collected order is A, B, C.
    const Error nested = CloudKitPartialModifyError{{a, b}, CloudKitPartialModifyError{{c}, network}.toError()}.toError();
    const auto [saved, underlying] = CloudKitPartialModifyError::unpack(nested);
    ASSERT_EQ(saved.size(), 3);
    EXPECT_EQ(saved[0].recordID(), rid("A"));
    EXPECT_EQ(saved[2].recordID(), rid("C"));
    // The error returned is the first one that is not itself a wrapper.
    EXPECT_EQ(underlying, network);
    EXPECT_EQ(nested.localizedDescription(), network.localizedDescription());
    // An error without a wrapper comes back unchanged with an empty list, so callers need not test
    // for a wrapper first.
    const auto plain = CloudKitPartialModifyError::unpack(network);
    EXPECT_TRUE(plain.first.isEmpty());
    EXPECT_EQ(plain.second, network);
}
