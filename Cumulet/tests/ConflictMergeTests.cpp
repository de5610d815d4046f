/*
 * Checks what is done with a save that was refused: errors of single records are combined into
 * one, records unknown to the cloud are found and replaced, and conflicts are settled by comparing
 * the updateDate fields. The helpers build the two sides of a conflict, a local record with
 * changed keys and a cloud copy with a change tag, and pack both into the error, which is where
 * the merge finds them. The merge returns the records to send again, in batch order, and the names
 * of those that lost.
 */
#include "Cumulet/ConflictMerge.h"

#include "RecordTestValues.h"

#include <gtest/gtest.h>

using namespace platform::cloud;
using platform::Error;
using namespace ConflictMerge;
namespace Code = platform::cloud::ErrorCode;
using synctest::kZone;
using synctest::names;
using synctest::rid;

namespace {

// A fixed moment in UTC, so that the date comparisons do not depend on when or where the tests
// run.
const QDateTime kT = QDateTime::fromMSecsSinceEpoch(1750000000000, Qt::UTC);

// A record as sent: its fields are changed keys.
Record sent(const QString& name, std::optional<QDateTime> date, const QString& title = QStringLiteral("local"))
{
    Record r(QStringLiteral("PasteItem"), rid(name));
    r.setValue(QStringLiteral("title"), title);
    // Without a date the field is left out altogether, which the table below uses as a case of its
    // own.
    if (date)
        r.setValue(QStringLiteral("updateDate"), *date);
    return r;
}

// The cloud's copy: saved, with a change tag and no changed keys.
Record cloudCopy(const QString& name, std::optional<QDateTime> date)
{
    Record r(QStringLiteral("PasteItem"), rid(name));
    // The local records built by `sent` have no "text", so finding it after a merge shows that the
    // result was built on the cloud's record.
    QMap<QString, FieldValue> fields{{QStringLiteral("title"), QStringLiteral("cloud")},
                                     {QStringLiteral("text"), QStringLiteral("cloud text")}};
    if (date)
        fields.insert(QStringLiteral("updateDate"), *date);
    r.setFieldsUnchanged(fields);
    // The tag serves as a marker that the tests look for in merged records. The dates here stay
    // the same whatever `date` is, so only the updateDate field varies between cases.
    r.setSystemFields(QStringLiteral("tag-7"), kT.addDays(-1), kT);
    return r;
}

Error conflict(const Record& server, const std::optional<Record>& client)
{
    Error e = makeError(Code::ServerRecordChanged);
    e.setUserInfoValue(ServerRecordKey, QVariant::fromValue(server));
    // When there is no client copy the key is not set, and the merge has to fall back on the
    // batch.
    if (client)
        e.setUserInfoValue(ClientRecordKey, QVariant::fromValue(*client));
    return e;
}

} // namespace

TEST(ConflictMerge, CombinedModifyError)
{
    EXPECT_FALSE(combinedModifyError({}).has_value());

    const Error only = makeError(Code::InvalidArguments, QStringLiteral("only"));
    // A single error is handed back as it is, without a partial failure around it.
    EXPECT_EQ(*combinedModifyError({{rid("A"), only}}), only);

    // Two different errors are wrapped, and the 30 seconds from B's error can still be read from
    // the combined one.
    const auto two = combinedModifyError(
        {{rid("A"), makeError(Code::ServerRecordChanged)}, {rid("B"), makeRetryableError(Code::ServiceUnavailable, 30)}});
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->code(), Code::PartialFailure);
    EXPECT_EQ(retryAfterSeconds(*two), 30.0);
    EXPECT_EQ(partialErrors(*two)->size(), 2);

    // When there are only casualties, no record has a cause to report, so a plain
    // BatchRequestFailed without a list per record comes out.
    const auto casualties = combinedModifyError({{rid("A"), makeError(Code::BatchRequestFailed)},
                                                 {rid("B"), makeError(Code::BatchRequestFailed)},
                                                 {rid("C"), makeError(Code::BatchRequestFailed)}});
    EXPECT_EQ(casualties->code(), Code::BatchRequestFailed);
    EXPECT_FALSE(partialErrors(*casualties).has_value());
}

TEST(ConflictMerge, MissingRecordIDs)
{
    const QList<Record> one = {sent("A", kT)};
    const QList<Record> two = {sent("A", kT), sent("B", kT)};
    // An UnknownItem for the whole request names no record. With one record sent it can only be
    // that one; with two it is ambiguous and nothing is reported.
    EXPECT_EQ(missingRecordIDs(one, makeError(Code::UnknownItem)), QList<RecordID>{rid("A")});
    EXPECT_TRUE(missingRecordIDs(two, makeError(Code::UnknownItem)).isEmpty());
    // Only B qualifies: X was not in the batch, A failed for another reason, and the last entry
    // names a zone and not a record.
    const Error partial = makePartialFailure({{rid("B"), makeError(Code::UnknownItem)},
                                              {rid("X"), makeError(Code::UnknownItem)},
                                              {rid("A"), makeError(Code::BatchRequestFailed)},
                                              {kZone, makeError(Code::UnknownItem)}});
    EXPECT_EQ(missingRecordIDs(two, partial), QList<RecordID>{rid("B")});
    EXPECT_TRUE(missingRecordIDs(two, makeError(Code::ServerRejectedRequest)).isEmpty());
    EXPECT_TRUE(missingRecordIDs(one, Error(QStringLiteral("NSCocoaErrorDomain"), 11)).isEmpty());
}

TEST(ConflictMerge, ReplacedRecordKeepsItsPlace)
{
    Record b = sent("B", kT, QStringLiteral("sent title"));
    b.setValue(QStringLiteral("text"), QStringLiteral("sent text"));
    const QList<Record> batch = {sent("A", kT), b, sent("C", kT), sent("D", kT)};
    // The fresh copy has a title but neither text nor date, so each field below shows which side
    // it came from.
    Record freshB(QStringLiteral("PasteItem"), rid("B"));
    freshB.setValue(QStringLiteral("title"), QStringLiteral("fresh title"));

    // B has a fresh copy and is replaced at its place. C was reported missing without one and
    // drops out, while A and D stay.
    const auto out = replacingMissingRecords(batch, {rid("B"), rid("C")}, {freshB});
    EXPECT_EQ(names(out), (QStringList{"A", "B", "D"}));
    // The fresh copy's own fields win; text and updateDate, which it lacks, are filled in from the
    // record that was sent.
    EXPECT_EQ(out[1].value(QStringLiteral("title")), FieldValue(QStringLiteral("fresh title")));
    EXPECT_EQ(out[1].value(QStringLiteral("text")), FieldValue(QStringLiteral("sent text")));
    EXPECT_EQ(out[1].value(QStringLiteral("updateDate")), FieldValue(kT));
}

TEST(ConflictMergeTable, LastWriterWins)
{
    struct Case {
        const char* name;
        std::optional<QDateTime> local;
        std::optional<QDateTime> server;
        bool localWins;
    };
    // A tie goes to the local change, also when neither side has a date. A missing local date
    // loses against a dated cloud copy.
    const QList<Case> cases = {
        {"equal dates keep the local change", kT, kT, true},
        {"newer local wins", kT.addSecs(1), kT, true},
        {"older local loses", kT.addSecs(-1), kT, false},
        {"local without date loses", std::nullopt, kT, false},
        {"neither has a date: a tie", std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Record local = sent("B", c.local);
        // A is a casualty and C is not mentioned in the error; both have to be sent again
        // whichever side wins B.
        const QList<Record> batch = {sent("A", kT), local, sent("C", kT)};
        const Error error = makePartialFailure({{rid("A"), makeError(Code::BatchRequestFailed)},
                                                {rid("B"), conflict(cloudCopy("B", c.server), local)}});
        const auto merged = lastWriterWinsMerge(batch, error);
        ASSERT_TRUE(merged.has_value());
        if (c.localWins) {
            EXPECT_EQ(names(merged->resend), (QStringList{"A", "B", "C"}));
            EXPECT_TRUE(merged->lost.isEmpty());
            const Record& b = merged->resend[1];
            // The resent record is the cloud's copy with the local fields laid over it: it keeps
            // the cloud's tag and text and takes the local title. With the old tag the next save
            // would run into the same conflict.
            EXPECT_EQ(b.recordChangeTag(), QStringLiteral("tag-7"));
            EXPECT_EQ(b.value(QStringLiteral("title")), FieldValue(QStringLiteral("local")));
            EXPECT_EQ(b.value(QStringLiteral("text")), FieldValue(QStringLiteral("cloud text")));
        } else {
            EXPECT_EQ(names(merged->resend), (QStringList{"A", "C"}));
            EXPECT_EQ(merged->lost, QStringList{"B"});
            // A had no conflict, so it goes back exactly as it was sent.
            EXPECT_EQ(merged->resend[0], batch[0]);
        }
    }
}

TEST(ConflictMerge, MergeCornerCases)
{
    const QList<Record> batch = {sent("A", kT), sent("B", kT)};
    // No value means that the error holds no conflict to settle, which is different from a merge
    // in which everything lost.
    EXPECT_FALSE(lastWriterWinsMerge(batch, Error(QStringLiteral("NSCocoaErrorDomain"), 14)).has_value());
    EXPECT_FALSE(lastWriterWinsMerge(batch, makeError(Code::NetworkFailure)).has_value());
    EXPECT_FALSE(
        lastWriterWinsMerge(batch, makePartialFailure({{rid("A"), makeError(Code::InvalidArguments)}})).has_value());

    // A whole-request conflict names its record through the client copy; the batch's copy stands in for a missing one.
    const auto whole = lastWriterWinsMerge(batch, conflict(cloudCopy("A", kT.addSecs(-5)), sent("A", kT)));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->resend[0].recordChangeTag(), QStringLiteral("tag-7"));
    // The local date is 5 seconds newer, so B wins, and its title can only come from the batch.
    const auto noClient = lastWriterWinsMerge(
        batch, makePartialFailure({{rid("B"), conflict(cloudCopy("B", kT.addSecs(-5)), std::nullopt)}}));
    ASSERT_TRUE(noClient.has_value());
    EXPECT_EQ(noClient->resend[1].value(QStringLiteral("title")), FieldValue(QStringLiteral("local")));

    // A conflict without the cloud's copy is lost.
    const auto noServer =
        lastWriterWinsMerge(batch, makePartialFailure({{rid("B"), makeError(Code::ServerRecordChanged)}}));
    // There is neither a date to compare with nor a record to build on, yet the merge still
    // returns a result.
    ASSERT_TRUE(noServer.has_value());
    EXPECT_EQ(noServer->lost, QStringList{"B"});
}
