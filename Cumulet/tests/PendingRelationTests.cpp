/*
 * Checks the stored JSON form of pending relations, how the engine reads, merges and replaces its
 * stored list, and how an entry is made from a cloud record. The plain tests use the value type
 * and makePendingRelation alone. The fixture tests go through an engine whose list lives under one
 * defaults key, so they can plant bytes there and see what the engine leaves behind. Log checks
 * read a shared buffer of recent lines, which is installed and cleared before the engine runs.
 */
#include "EngineTestSupport.h"

#include "Platform/Core/Logging.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::cloud;
using synctest::EngineFixture;
using PV = PendingRelation::PrimaryValue;

namespace {

// A whole second, so that it survives the JSON form exactly: 1700000000 seconds after 1970 are
// 721692800 seconds after 1 January 2001, the origin of the encoded dates.
const QDateTime kCreated = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);

// Leaves recordUpdateDate and strikes at their defaults; a test that needs them sets them on the
// returned copy.
PendingRelation entry(const QString& type, PV value, QString primaryKey = QStringLiteral("recordID"))
{
    PendingRelation r;
    r.recordType = type;
    r.primaryKey = primaryKey;
    r.primaryValue = value;
    r.relations = {{QStringLiteral("folder"), QStringLiteral("F1")}};
    r.createdAt = kCreated;
    return r;
}

bool logged(const QString& text)
{
    for (const auto& line : logging::recentLines())
        if (line.message.contains(text))
            return true;
    return false;
}

} // namespace

TEST(PendingRelation, JsonFormInKeyOrderAndBack)
{
    PendingRelation r = entry(QStringLiteral("Note"), PV::string(QStringLiteral("abc")));
    r.recordUpdateDate = kCreated.addSecs(-10);
    r.strikes = 2;
    const QByteArray json = PendingRelation::encodeList({r});
    // Compared byte for byte, so key order and the trailing .0 of the dates belong to the stored
    // form. Ten seconds before kCreated gives 721692790.0.
    EXPECT_EQ(json, QByteArray(R"([{"recordType":"Note","primaryKey":"recordID","primaryValue":{"string":{"_0":"abc"}},)"
                               R"("relations":{"folder":"F1"},"recordUpdateDate":721692790.0,"createdAt":721692800.0,"strikes":2}])"));
    EXPECT_EQ(PendingRelation::decodeList(json), QList<PendingRelation>{r});

    const PendingRelation number = entry(QStringLiteral("Note"), PV::int64(-5), QStringLiteral("serial"));
    const QByteArray numberJson = PendingRelation::encodeList({number});
    EXPECT_TRUE(numberJson.contains(R"("primaryValue":{"int64":{"_0":-5}})"));
    // An unset update date leaves its key out; no null is written.
    EXPECT_FALSE(numberJson.contains("recordUpdateDate"));
    EXPECT_EQ(PendingRelation::decodeList(numberJson).first(), number);
    EXPECT_EQ(number.description(), QStringLiteral("Note#-5"));

    // Unknown keys are ignored; a null date reads as absent.
    const auto read = PendingRelation::decodeList(
        R"([{"x":1,"strikes":0,"createdAt":721692800,"relations":{},"recordUpdateDate":null,"primaryKey":"k",)"
        R"("primaryValue":{"int64":{"_0":7,"y":2}},"recordType":"T"}])");
    EXPECT_FALSE(read.first().recordUpdateDate);
    EXPECT_EQ(read.first().primaryValue, PV::int64(7));

    // Equality keeps text and number apart, though both read as Note#5 in the text form that
    // queueing compares.
    EXPECT_NE(PV::string(QStringLiteral("5")), PV::int64(5));
    EXPECT_NE(qHash(PV::string(QStringLiteral("5"))), qHash(PV::int64(5)));
}

TEST_F(EngineFixture, DamagedStoreReadsAsEmptyAndStaysUntilTheNextSave)
{
    logging::installRecentLogBuffer();
    logging::clearRecentLines();
    // Well-formed JSON, but primaryValue holds two cases at once, string and int64. One is
    // allowed, so the decode fails and the whole list reads as empty.
    const QByteArray damaged = R"([{"recordType":"T","primaryKey":"k","primaryValue":{"string":{"_0":"a"},"int64":{"_0":1}},)"
                               R"("relations":{},"createdAt":0,"strikes":0}])";
    defaults->setData(CoreDataSyncEngine::pendingRelationsDefaultsKey, damaged);
    EXPECT_EQ(e().pendingRelationsCount(), 0);
    EXPECT_TRUE(logged(QStringLiteral("Decode pending relations failed, discarding store:")));
    EXPECT_TRUE(logged(QStringLiteral("Invalid number of keys found, expected one.")));
    // Reading must not write: the bytes that failed to decode are still in place.
    EXPECT_EQ(defaults->data(CoreDataSyncEngine::pendingRelationsDefaultsKey), damaged);

    // An empty batch changes nothing, not even a damaged store.
    e().queuePendingRelations({});
    EXPECT_EQ(defaults->data(CoreDataSyncEngine::pendingRelationsDefaultsKey), damaged);

    // Queueing starts from the empty list and replaces the damaged bytes.
    e().queuePendingRelations({entry(QStringLiteral("Note"), PV::string(QStringLiteral("a")))});
    EXPECT_EQ(e().pendingRelationsCount(), 1);

    // A value that is not data reads as empty, silently.
    defaults->setString(CoreDataSyncEngine::pendingRelationsDefaultsKey, QStringLiteral("[]"));
    EXPECT_EQ(e().loadPendingRelations().size(), 0);
}

TEST_F(EngineFixture, QueueingReplacesBySameTextFormAndAppends)
{
    // The text forms are Note#abc, Note#5 and Folder#x. The second batch brings Note#abc under
    // another key name and Note#5 as a number, so a and b go, c stays and the newcomers follow it.
    const PendingRelation a = entry(QStringLiteral("Note"), PV::string(QStringLiteral("abc")), QStringLiteral("other"));
    const PendingRelation b = entry(QStringLiteral("Note"), PV::string(QStringLiteral("5")));
    const PendingRelation c = entry(QStringLiteral("Folder"), PV::string(QStringLiteral("x")));
    e().queuePendingRelations({a, b, c});

    PendingRelation newer = entry(QStringLiteral("Note"), PV::string(QStringLiteral("abc")));
    newer.relations = {{QStringLiteral("folder"), QStringLiteral("F2")}};
    const PendingRelation five = entry(QStringLiteral("Note"), PV::int64(5));
    e().queuePendingRelations({newer, five});
    EXPECT_EQ(e().loadPendingRelations(), (QList<PendingRelation>{c, newer, five}))
        << "same text form replaces, whatever the key name or the value's case";

    // Two entries with the same text form in one batch both stay.
    e().queuePendingRelations({c, c});
    // The stored c is replaced by both new ones; with newer and five that makes 4.
    EXPECT_EQ(e().pendingRelationsCount(), 4);

    // Saving an empty list removes the key itself.
    e().savePendingRelations({});
    EXPECT_FALSE(defaults->object(CoreDataSyncEngine::pendingRelationsDefaultsKey).isValid());
    EXPECT_EQ(e().pendingRelationsCount(), 0);
}

TEST(PendingRelation, MadeFromRecordsWithReferencesAndAUsablePrimaryValue)
{
    const ZoneID zone(QStringLiteral("Zone"));
    auto record = [&](const QString& name) { return Record(QStringLiteral("Note"), RecordID(name, zone)); };
    const Reference folder{RecordID(QStringLiteral("F1"), zone)};
    const Reference other{RecordID(QStringLiteral("N9"), zone)};

    // The two reference fields become relations, field name to target record name, and title is
    // left out. Text in updateDate is no date, so the date stays unset but the entry is still
    // made.
    Record both = record(QStringLiteral("N1"));
    both.setValue(QStringLiteral("folder"), folder);
    both.setValue(QStringLiteral("parent"), other);
    both.setValue(QStringLiteral("title"), QStringLiteral("t"));
    both.setValue(QStringLiteral("updateDate"), QStringLiteral("not a date"));
    auto made = makePendingRelation(both, {});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->primaryKey, QStringLiteral("recordID"));
    EXPECT_EQ(made->primaryValue, PV::string(QStringLiteral("N1")));
    EXPECT_EQ(made->relations, (QMap<QString, QString>{{"folder", "F1"}, {"parent", "N9"}}));
    EXPECT_FALSE(made->recordUpdateDate);
    EXPECT_EQ(made->strikes, 0);

    // Names the identifying field for a record type. Without a mapping, as in the case above, the
    // record name serves under the key recordID.
    const QMap<QString, QString> bySerial{{QStringLiteral("Note"), QStringLiteral("serial")}};
    Record numbered = record(QStringLiteral("N2"));
    numbered.setValue(QStringLiteral("folder"), folder);
    // A double without a fraction becomes an integer key: 12.0 gives 12.
    numbered.setValue(QStringLiteral("serial"), 12.0);
    numbered.setValue(QStringLiteral("updateDate"), kCreated);
    made = makePendingRelation(numbered, bySerial);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->primaryValue, PV::int64(12));
    EXPECT_EQ(made->recordUpdateDate, kCreated);

    numbered.setValue(QStringLiteral("serial"), 12.5);
    EXPECT_FALSE(makePendingRelation(numbered, bySerial)) << "a fractional number is no primary value";
    numbered.setValue(QStringLiteral("serial"), FieldValue());
    EXPECT_FALSE(makePendingRelation(numbered, bySerial)) << "a missing primary value";
    EXPECT_FALSE(makePendingRelation(record(QStringLiteral("N3")), {})) << "no reference field";
}
