/*
 * Checks how a failed batch is cut into groups that can be sent again, which error speaks for a
 * partial failure, which errors mean cancellation or a failure of the whole request, and how
 * uploads are divided up front. The tests build errors with codes per record, pass them in
 * together with the batch, and compare the resulting groups by record name. The order of groups,
 * and of records within them, is part of what is checked.
 */
#include "Cumulet/BatchSplitting.h"

#include "RecordTestValues.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Concurrency/Cancellation.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace platform::cloud;
using platform::Error;
namespace Code = platform::cloud::ErrorCode;
using namespace BatchSplitting;
using synctest::kZone;
using synctest::names;
using synctest::rid;

namespace {

QList<Record> records(const QStringList& names)
{
    QList<Record> out;
    for (const QString& n : names)
        out.append(Record(QStringLiteral("PasteItem"), rid(n)));
    return out;
}

// A missing result and an empty list both come out empty here, so has_value has to be compared
// separately.
QList<QStringList> names(const std::optional<QList<QList<Record>>>& groups)
{
    QList<QStringList> out;
    if (groups)
        for (const auto& g : *groups)
            out << names(g);
    return out;
}

PartialError item(const QString& name, qint64 code) { return {rid(name), makeError(code)}; }

const QStringList kABCD = {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")};

// Counts up from A: letters(3) is A, B, C, and letters(7).mid(3) is D to G. Beyond 26 the names
// would no longer be letters.
QStringList letters(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QString(QChar(u'A' + i));
    return out;
}

} // namespace

TEST(BatchSplitting, IndependentGroupsTable)
{
    const QString A = QStringLiteral("A"), B = QStringLiteral("B"), C = QStringLiteral("C"), D = QStringLiteral("D");
    struct Case {
        const char* name;
        QStringList batch;
        Error error;
        // nullopt means that the batch must not be split at all.
        std::optional<QList<QStringList>> groups;
    };
    // Records with an error of their own get a group each, in batch order, and the
    // BatchRequestFailed casualties follow in one last group: A and C alone, then B with D. Where
    // no record of the batch can be blamed, the batch is halved with the smaller half first, so 5
    // gives 2 and 3, and 7 gives 3 and 4.
    const QList<Case> cases = {
        {"one record is never split", {A}, makeError(Code::LimitExceeded), std::nullopt},
        {"own errors first, casualties together", kABCD,
         makePartialFailure({item(A, Code::ServerRecordChanged), item(B, Code::BatchRequestFailed),
                             item(C, Code::InvalidArguments), item(D, Code::BatchRequestFailed)}),
         QList<QStringList>{{A}, {C}, {B, D}}},
        {"all own errors give four groups", kABCD,
         makePartialFailure({item(A, Code::ServerRecordChanged), item(B, Code::InvalidArguments),
                             item(C, Code::InvalidArguments), item(D, Code::ConstraintViolation)}),
         QList<QStringList>{{A}, {B}, {C}, {D}}},
        {"foreign names: partial failure halves", letters(5),
         makePartialFailure({item(QStringLiteral("X"), Code::InvalidArguments)}),
         QList<QStringList>{{A, B}, {C, D, QStringLiteral("E")}}},
        {"limit exceeded halves 7 into 3 and 4", letters(7), makeError(Code::LimitExceeded),
         QList<QStringList>{letters(3), letters(7).mid(3)}},
        {"quota item blocks the split", kABCD,
         makePartialFailure({item(A, Code::ServerRejectedRequest), item(B, Code::QuotaExceeded)}), std::nullopt},
        {"zone items only: partial failure halves", kABCD,
         makePartialFailure({{kZone, makeError(Code::InvalidArguments)}}), QList<QStringList>{{A, B}, {C, D}}},
        {"zone items in a batch failure halves", kABCD, makeError(Code::BatchRequestFailed),
         QList<QStringList>{{A, B}, {C, D}}},
        {"server rejected the whole batch", kABCD, makeError(Code::ServerRejectedRequest), std::nullopt},
        {"network failure is request-wide", kABCD, makeError(Code::NetworkFailure), std::nullopt},
        {"not a cloud error", kABCD, Error(QStringLiteral("NSCocoaErrorDomain"), 2), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto groups = independentGroups(records(c.batch), c.error);
        // Must be an ASSERT: going on after a mismatch would dereference an empty `c.groups`
        // below.
        ASSERT_EQ(groups.has_value(), c.groups.has_value());
        if (groups) {
            EXPECT_EQ(names(groups), *c.groups);
        }
    }
}

TEST(BatchSplitting, RecordIDFormFollowsTheSameRule)
{
    // C does not appear in the error at all and still lands in the group of casualties with A;
    // only B, which has its own error, stands alone.
    const QList<RecordID> ids = {rid(QStringLiteral("A")), rid(QStringLiteral("B")), rid(QStringLiteral("C"))};
    const auto groups = independentGroups(
        ids, makePartialFailure({item(QStringLiteral("B"), Code::UnknownItem),
                                 item(QStringLiteral("A"), Code::BatchRequestFailed)}));
    ASSERT_TRUE(groups.has_value());
    EXPECT_EQ(*groups, (QList<QList<RecordID>>{{ids[1]}, {ids[0], ids[2]}}));
    EXPECT_FALSE(independentGroups(ids, makeError(Code::ZoneNotFound)).has_value());
    EXPECT_EQ(independentGroups(ids, makeError(Code::LimitExceeded))->size(), 2);
}

TEST(BatchSplitting, RepresentativeErrorPrefersTheTellingCode)
{
    // The quota error is second in the list and still wins over the rejection before it.
    const Error quota = makePartialFailure(
        {item(QStringLiteral("A"), Code::ServerRejectedRequest), item(QStringLiteral("B"), Code::QuotaExceeded)});
    EXPECT_EQ(representativeError(quota).code(), Code::QuotaExceeded);

    const Error limitAndAuth = makePartialFailure({item(QStringLiteral("A"), Code::LimitExceeded),
                                                   item(QStringLiteral("B"), Code::NotAuthenticated)});
    EXPECT_EQ(representativeError(limitAndAuth).code(), Code::NotAuthenticated);

    // A is only a casualty of the others, so its code says nothing about the cause; B's code is
    // the expected answer.
    const Error plain = makePartialFailure({item(QStringLiteral("A"), Code::BatchRequestFailed),
                                            item(QStringLiteral("B"), Code::ServerRejectedRequest),
                                            item(QStringLiteral("C"), Code::InvalidArguments)});
    EXPECT_EQ(representativeError(plain).code(), Code::ServerRejectedRequest);

    // An error that is no partial failure comes back unchanged.
    const Error whole = makeError(Code::ServiceUnavailable);
    EXPECT_EQ(representativeError(whole), whole);
}

TEST(BatchSplitting, CancellationAndRequestWide)
{
    EXPECT_TRUE(BatchSplitting::isCancellation(platform::cancellationError()));
    EXPECT_TRUE(BatchSplitting::isCancellation(makeError(Code::OperationCancelled)));
    // A cancelled item inside a partial failure is enough to make the whole error a cancellation.
    EXPECT_TRUE(BatchSplitting::isCancellation(makePartialFailure({item(QStringLiteral("A"), Code::OperationCancelled)})));
    EXPECT_FALSE(BatchSplitting::isCancellation(makeError(Code::NetworkFailure)));
    EXPECT_FALSE(BatchSplitting::isCancellation(Error(QStringLiteral("NSCocoaErrorDomain"), 20)));

    // A deleted zone affects the whole request even when it is reported for one record. A limit
    // can be met with smaller batches and a conflict concerns one record, so the next two are not
    // request-wide.
    EXPECT_TRUE(isRequestWideFailure(makePartialFailure({item(QStringLiteral("A"), Code::UserDeletedZone)})));
    EXPECT_FALSE(isRequestWideFailure(makeError(Code::LimitExceeded)));
    EXPECT_FALSE(isRequestWideFailure(makeError(Code::ServerRecordChanged)));
}

TEST(BatchSplitting, UploadPlanPutsOversizedRecordsAloneFirst)
{
    QList<Record> all;
    for (int i = 1; i <= 900; ++i) {
        Record r(QStringLiteral("PasteItemData"), rid(QString::number(i)));
        // Records 4 and 701 get 950000 bytes each; the others carry no fields and stay small.
        if (i == 4 || i == 701)
            r.setValue(QStringLiteral("data"), QByteArray(950000, 'x'));
        all.append(r);
    }
    EXPECT_EQ(oversizedRecordCount(all), 2);
    const auto plan = planUploadBatches(all, 400);
    // Two oversized records go alone, and the other 898 fill batches of 400, 400 and 98, which
    // makes five.
    ASSERT_EQ(plan.size(), 5);
    EXPECT_EQ(names(plan[0]), QStringList{QStringLiteral("4")});
    EXPECT_EQ(names(plan[1]), QStringList{QStringLiteral("701")});
    EXPECT_EQ(plan[2].size(), 400);
    EXPECT_EQ(plan[3].size(), 400);
    EXPECT_EQ(plan[4].size(), 98);
    EXPECT_EQ(plan[2].first().recordID().recordName, QStringLiteral("1"));
    // Taking out record 4 closes the gap: the batch starts 1, 2, 3, 5, so index 3 holds 5.
    EXPECT_EQ(plan[2][3].recordID().recordName, QStringLiteral("5"));
    EXPECT_EQ(plan[4].last().recordID().recordName, QStringLiteral("900"));
    // No records means no batches, not one empty batch.
    EXPECT_TRUE(planUploadBatches({}, 400).isEmpty());
}

TEST(BatchSplitting, ChunksAreConsecutive)
{
    // Round brackets make 250 elements; curly ones would make a list holding the single number
    // 250.
    QList<int> ids(250);
    std::iota(ids.begin(), ids.end(), 0);
    const auto chunks = chunked(ids, 100);
    ASSERT_EQ(chunks.size(), 3);
    EXPECT_EQ(chunks[2].size(), 50);
    // The second chunk starts at 100, right after 0 to 99, so nothing is skipped or repeated. The
    // last chunk takes the remaining 50.
    EXPECT_EQ(chunks[1].first(), 100);
    EXPECT_TRUE(chunked(QList<int>{}, 100).isEmpty());
}
