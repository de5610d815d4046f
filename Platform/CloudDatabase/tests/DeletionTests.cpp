// Deletion as both back ends promise it.
#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::cloud;
using clouddbtest::await;
using clouddbtest::rid;
using clouddbtest::Zone1;

namespace {

enum class Kind { memory, folder };

class DeletionTest : public ::testing::TestWithParam<Kind> {
public:
    void SetUp() override
    {
        if (GetParam() == Kind::memory) {
            memory = InMemoryCloud::create();
            container = memory->makeContainer();
        } else {
            const QString root = testsupport::homePath() + QStringLiteral("/deletion-") + QString::number(++s_counter);
            container = FolderCloud::makeContainer(QStringLiteral("iCloud.app.velmo.Velmo"), root);
        }
        db = container.privateCloudDatabase();
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
    }

    void save(const QList<Record>& records)
    {
        const auto out = await(db.modifyRecords(records, {}, SavePolicy::AllKeys, true));
        for (const auto& [id, result] : out.saveResults)
            ASSERT_FALSE(result.error) << id.recordName.toStdString();
    }

    QList<std::optional<Error>> remove(const QList<RecordID>& ids)
    {
        QList<std::optional<Error>> errors;
        for (const auto& [id, error] : await(db.modifyRecords({}, ids)).deleteResults)
            errors << error;
        return errors;
    }

    // Deleted record name -> type, and live record names, since `token`.
    std::pair<QMap<QString, QString>, QSet<QString>> changesSince(std::optional<ChangeToken> token)
    {
        QMap<QString, QString> deleted;
        QSet<QString> live;
        for (;;) {
            const ZoneChangesPage page = await(db.recordZoneChanges(Zone1, token));
            for (const auto& d : page.deletions)
                deleted.insert(d.recordID.recordName, d.recordType);
            for (const auto& [id, result] : page.modificationResults)
                live << id.recordName;
            token = page.changeToken;
            if (!page.moreComing)
                return {deleted, live};
        }
    }

    static Record item(const QString& name)
    {
        Record r(QStringLiteral("PasteItem"), rid(name));
        r.setValue(QStringLiteral("title"), name);
        return r;
    }
    // Refers to `target`: with delete-self (content goes with its item) or plainly.
    static Record referring(const QString& type, const QString& name, const QString& target, Reference::Action action)
    {
        Record r(type, rid(name));
        r.setValue(QStringLiteral("pasteItem"), Reference{rid(target), action});
        return r;
    }

    std::shared_ptr<InMemoryCloud> memory;
    Container container;
    Database db;
    static inline int s_counter = 0;
};

} // namespace

TEST_P(DeletionTest, DeletingARecordTheCloudNoLongerHasSucceeds)
{
    save({item("a")});
    EXPECT_EQ(remove({rid("a")}), (QList<std::optional<Error>>{std::nullopt}));
    EXPECT_EQ(remove({rid("a"), rid("never")}), (QList<std::optional<Error>>{std::nullopt, std::nullopt}))
        << "sent twice, or for a record that never was";
}

TEST_P(DeletionTest, RecordsReferringWithDeleteSelfGoInTheSameChange)
{
    save({item("item"), item("other"),
          referring(QStringLiteral("PasteItemData"), "content", "item", Reference::Action::DeleteSelf),
          referring(QStringLiteral("PasteItemData"), "nested", "content", Reference::Action::DeleteSelf),
          referring(QStringLiteral("PasteItemData"), "otherContent", "other", Reference::Action::DeleteSelf),
          referring(QStringLiteral("Application"), "plain", "item", Reference::Action::None)});
    const ChangeToken before = await(db.recordZoneChanges(Zone1, std::nullopt)).changeToken;
    // The item's own content tombstone is not sent.
    EXPECT_EQ(remove({rid("item")}), (QList<std::optional<Error>>{std::nullopt}));

    const auto [deleted, live] = changesSince(before);
    EXPECT_EQ(deleted, (QMap<QString, QString>{{"item", "PasteItem"}, {"content", "PasteItemData"}, {"nested", "PasteItemData"}}));
    const auto [none, all] = changesSince(std::nullopt);
    EXPECT_EQ(all, (QSet<QString>{"other", "otherContent", "plain"})) << "plain references and other items stay";
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, DeletionTest, ::testing::Values(Kind::memory, Kind::folder),
                         [](const auto& info) { return info.param == Kind::memory ? "Memory" : "Folder"; });
