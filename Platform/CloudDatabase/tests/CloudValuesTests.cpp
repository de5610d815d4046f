/*
 * Checks that record system fields, change tokens and field maps come back equal after encoding,
 * and that damaged bytes give an empty result instead of a half-read value. It also covers how a
 * record tracks its changed keys, which parts count towards the payload size, and how a partial
 * failure hands back the errors of its items. Each test builds its values in memory, so the tests
 * share no state and can run in any order.
 */
#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/CloudValues.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::cloud;

namespace {

// Has a change tag and both dates but no fields, so a test that needs a field adds it and knows
// exactly which keys to expect.
Record sampleRecord()
{
    Record r(QStringLiteral("PasteItem"), RecordID(QStringLiteral("A-1"), ZoneID(QStringLiteral("Velmo"))));
    r.setSystemFields(QStringLiteral("7x"), QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC),
                      QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC));
    return r;
}

} // namespace

TEST(CloudValues, SystemFieldsRoundTripWithoutFields)
{
    Record r = sampleRecord();
    // This field is set only to show that it is lost: the system fields carry type, ID, tag and
    // dates, and the record read back has no keys and counts as unedited.
    r.setValue(QStringLiteral("title"), QStringLiteral("hello"));
    const auto back = Record::fromSystemFields(r.encodedSystemFields());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->recordType(), r.recordType());
    EXPECT_EQ(back->recordID(), r.recordID());
    EXPECT_EQ(back->recordChangeTag(), QStringLiteral("7x"));
    EXPECT_EQ(back->creationDate(), r.creationDate());
    EXPECT_EQ(back->modificationDate(), r.modificationDate());
    EXPECT_TRUE(back->allKeys().isEmpty());
    EXPECT_TRUE(back->changedKeys().isEmpty());
}

TEST(CloudValues, DamagedSystemFieldsAndTokensGiveNothing)
{
    const QByteArray good = sampleRecord().encodedSystemFields();
    // Every truncation, a flipped magic and trailing bytes are refused.
    for (int n = 0; n < good.size(); ++n)
        EXPECT_FALSE(Record::fromSystemFields(good.left(n))) << n;
    QByteArray flipped = good;
    flipped[0] = 'X';
    EXPECT_FALSE(Record::fromSystemFields(flipped));
    EXPECT_FALSE(Record::fromSystemFields(good + "z"));
    QByteArray hugeLength = good;
    // Read as a little-endian 32-bit number, offsets 5 to 8 now hold at least 0x7f0000ff, over two
    // billion and far beyond the bytes that follow. The decoder must refuse such a length.
    hugeLength[5] = char(0xff);
    hugeLength[8] = char(0x7f);
    EXPECT_FALSE(Record::fromSystemFields(hugeLength));

    const ChangeToken token = ChangeToken::make({QByteArray(16, 'a'), QStringLiteral("Velmo"), 3, 42});
    const auto back = ChangeToken::fromBytes(token.toBytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, token);
    // The position is the last of the four parts given to make(), so a correct 42 shows that the
    // parts before it were read with the right lengths.
    EXPECT_EQ(back->parts()->position, 42);
    EXPECT_FALSE(ChangeToken::fromBytes(QByteArray("not a token")));
    EXPECT_FALSE(ChangeToken::fromBytes(token.toBytes().chopped(1)));
}

TEST(CloudValues, FieldsEncodeEveryKindAndRefuseDamage)
{
    QMap<QString, FieldValue> fields;
    fields.insert(QStringLiteral("s"), QStringLiteral("tëxt"));
    // The explicit length 3 is needed: without it QByteArray would stop at the leading zero byte
    // and the value would be empty.
    fields.insert(QStringLiteral("b"), QByteArray("\x00\x01\x02", 3));
    fields.insert(QStringLiteral("i"), qint64(-5));
    fields.insert(QStringLiteral("d"), 2.5);
    fields.insert(QStringLiteral("t"), QDateTime::fromMSecsSinceEpoch(123456, Qt::UTC));
    fields.insert(QStringLiteral("r"), Reference{RecordID(QStringLiteral("x"), ZoneID(QStringLiteral("Z"))),
                                                 Reference::Action::DeleteSelf});
    fields.insert(QStringLiteral("a"), Asset{QStringLiteral("name")});
    fields.insert(QStringLiteral("l"), FieldValue::list({FieldValue(QStringLiteral("a")), FieldValue(qint64(1))}));
    const QByteArray bytes = encodeFields(fields);
    const auto back = decodeFields(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, fields);
    // n starts at 0, so empty input is refused as well and is not taken for a map without fields.
    for (int n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(decodeFields(bytes.left(n))) << n;
}

TEST(CloudValues, SettingNullRemovesTheFieldAndMarksItChanged)
{
    Record r = sampleRecord();
    // Loads the field without marking it as changed, so the changed key expected at the end can
    // only come from setting it to null.
    r.setFieldsUnchanged({{QStringLiteral("a"), FieldValue(qint64(1))}});
    EXPECT_TRUE(r.changedKeys().isEmpty());
    r.setValue(QStringLiteral("a"), FieldValue());
    EXPECT_FALSE(r.hasValue(QStringLiteral("a")));
    EXPECT_EQ(r.changedKeys(), QStringList{QStringLiteral("a")});
}

TEST(CloudValues, PayloadSizeLeavesAssetsOut)
{
    Record r = sampleRecord();
    r.setValue(QStringLiteral("blob"), QByteArray(1000, 'x'));
    r.setValue(QStringLiteral("file"), Asset{QStringLiteral("/tmp/x")});
    r.setValue(QStringLiteral("n"), qint64(1));
    // Key names count along with values: "blob" is 4 + 1000, "file" is 4 with nothing for its
    // asset, and "n" is 1 + 8 for the integer, 1017 in all.
    EXPECT_EQ(recordPayloadSize(r), 4 + 1000 + 4 + 1 + 8);
    EXPECT_TRUE(r.containsAsset());
}

// A partial failure carries the per-item errors with their own retry-after,
// never one for the whole request (the engine splits such a batch instead of
// waiting to resend all of it).
TEST(CloudErrors, PartialFailureKeepsRetryAfterOnTheItemsOnly)
{
    const RecordID a(QStringLiteral("a"), ZoneID(QStringLiteral("Z")));
    // The keys are of three kinds, a record ID, a zone ID and a plain string, since one request
    // can fail for each of them.
    const PartialErrors mixed{
        {a, makeRetryableError(ErrorCode::ZoneBusy, 5)},
        {ZoneID(QStringLiteral("Z")), makeRetryableError(ErrorCode::ServiceUnavailable, 30)},
        {QStringLiteral("sub"), makeError(ErrorCode::UnknownItem)},
    };
    const PartialErrors allRetryable{{a, makeRetryableError(ErrorCode::RequestRateLimited, 7)}};
    const PartialErrors noneRetryable{{a, makeError(ErrorCode::ServerRecordChanged)}};
    for (const PartialErrors& items : {mixed, allRetryable, noneRetryable}) {
        const Error e = makePartialFailure(items);
        EXPECT_EQ(e.domain(), QStringLiteral("CKErrorDomain"));
        // Code 2 is the partial failure itself; the items' own codes are reached only through
        // partialErrors().
        EXPECT_EQ(e.code(), 2);
        EXPECT_FALSE(retryAfterSeconds(e));
        const auto back = partialErrors(e);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, items);
    }
    // Entry 1 is the zone's, with 30 seconds. The order of the items survives the trip through the
    // error.
    EXPECT_EQ(retryAfterSeconds(partialErrors(makePartialFailure(mixed))->at(1).error), 30.0);
    EXPECT_FALSE(partialErrors(makeError(ErrorCode::InternalError)));
    EXPECT_FALSE(retryAfterSeconds(makeError(ErrorCode::InternalError)));
}
