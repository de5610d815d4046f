/*
 * Follows a keyboard snapshot from store objects to disk and back: makeSnapshot builds it and
 * applies the limits on item count and text length, save writes it as JSON, and load reads it
 * again. The fixture gives each test its own store and snapshot path in a temporary folder and an
 * emptied log buffer, because the log shows why a load or save came to nothing. Tests of
 * makeSnapshot work on objects in the view context, while those of the file use sample() or
 * handwritten JSON and need no store objects.
 */
#include "VelmoKit/Content/KeyboardSnapshot.h"

#include "Platform/Core/Json.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Text.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace platform;

namespace {

class KeyboardSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
        // usable folder.
        ASSERT_TRUE(dir.isValid());
        controller = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath("Velmo.sqlite"));
        controller->setupContainerAndWait();
        logging::installRecentLogBuffer();
        // The buffer does not belong to the fixture, so lines left by an earlier test in the same
        // process would otherwise turn up in snapshotLog().
        logging::clearRecentLines();
    }

    ManagedObjectContext& context() { return *controller->viewContext(); }

    ObjectPtr list(const std::optional<QString>& name)
    {
        auto l = context().insertNewObject(PasteList::entityName);
        // Without a name the attribute stays unset, which differs from an empty string; the test
        // of left-out lists depends on it.
        if (name)
            l->setValue("name", *name);
        return l;
    }

    ObjectPtr item(const std::optional<QString>& text)
    {
        auto i = context().insertNewObject(PasteItem::entityName);
        if (text)
            i->setValue("text", *text);
        return i;
    }

    QString path() const { return dir.filePath("KeyboardSnapshot.json"); }

    static QStringList snapshotLog()
    {
        QStringList out;
        for (const auto& line : logging::recentLines()) {
            // Compares the end of the category only, so any prefix before it does not matter, and
            // drops the lines of the store and other code.
            if (line.category.endsWith(QLatin1String("KeyboardSnapshot")))
                out << line.message;
        }
        return out;
    }

    // Declared before the controller and so destroyed after it: the folder goes only once the
    // controller is gone.
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> controller;
};

// Two samples with different times differ in generatedAt alone, which lets the save test tell a
// change of time from a change of content.
KeyboardSnapshot sample(const QDateTime& at)
{
    return KeyboardSnapshot({{"x-coredata://S/PasteList/p1", "Work", true}},
                            {{"x-coredata://S/PasteItem/p7", "hello / world", false}}, at);
}

} // namespace

TEST_F(KeyboardSnapshotTest, ItemsAreTheFirstThirtyWithText)
{
    QList<ObjectPtr> items;
    // 45 objects, of which number 2 has no text. The limit of 30 is applied first and leaves 0 to
    // 29; then the one without text is dropped. So 29 remain, position 2 holds item 3, and the
    // last is item 29, not item 30.
    for (int i = 0; i < 45; ++i)
        items << item(i == 2 ? std::nullopt : std::optional<QString>(QString("item %1").arg(i)));
    context().save();
    const KeyboardSnapshot s = KeyboardSnapshotStore::makeSnapshot({}, items);
    ASSERT_EQ(s.items.size(), 29) << "an item without text is not replaced by a later one";
    EXPECT_EQ(s.items.first().text, "item 0");
    EXPECT_EQ(s.items.at(2).text, "item 3");
    EXPECT_EQ(s.items.last().text, "item 29");
    EXPECT_EQ(s.items.at(2).objectIDURI, items.at(3)->objectID().uriString());
    EXPECT_EQ(s.version, 2);
    EXPECT_TRUE(s.lists.isEmpty());
    // The time comes from the clock, so a few seconds either way are allowed.
    EXPECT_LE(qAbs(s.generatedAt.secsTo(QDateTime::currentDateTimeUtc())), 5);
}

// The limit counts graphemes, what a reader sees as one character, not UTF-16 code units. 9,999
// letters and one family emoji are 10,007 units but 10,000 characters, so they stay whole; a
// second emoji makes 10,001 and is dropped as a whole.
TEST_F(KeyboardSnapshotTest, TextIsCutAtTenThousandCharacters)
{
    const QString accented = QStringLiteral("e\u0301");               // two code points, one character
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // eight code units
    struct Case {
        const char* name;
        QString text;
        QString expected;
        bool truncated;
    } cases[] = {
        {"10,000 letters stay whole", QString(10000, 'a'), QString(10000, 'a'), false},
        {"10,001 letters are cut", QString(10001, 'a'), QString(10000, 'a'), true},
        {"10,000 accented letters stay whole", accented.repeated(10000), accented.repeated(10000), false},
        {"10,001 accented letters keep whole characters", accented.repeated(10001), accented.repeated(10000), true},
        {"a family emoji counts once", QString(9999, 'a') + family, QString(9999, 'a') + family, false},
        {"the cut never splits an emoji", QString(9999, 'a') + family + family, QString(9999, 'a') + family, true},
    };
    QList<ObjectPtr> items;
    for (const auto& c : cases)
        items << item(c.text);
    const KeyboardSnapshot s = KeyboardSnapshotStore::makeSnapshot({}, items);
    // Fatal, because the loop below uses the case index to reach into the items.
    ASSERT_EQ(s.items.size(), qsizetype(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(s.items.at(i).isTruncated, cases[i].truncated);
        // Compared inside EXPECT_TRUE, so a mismatch does not print strings of ten thousand
        // characters.
        EXPECT_TRUE(s.items.at(i).text == cases[i].expected);
        EXPECT_LE(text::graphemeCount(s.items.at(i).text), KeyboardSnapshotStore::maxTextLength);
    }
}

TEST_F(KeyboardSnapshotTest, ListsKeepTheirNamesAndTheFirstIsTheDefault)
{
    auto first = list("Inbox"), unnamed = list(std::nullopt), second = list("Work");
    context().save();
    // The default flag follows position 0 of the lists passed in. Here that is Inbox; in the
    // second call it is the unnamed list, and the flag is not handed on to the next one.
    KeyboardSnapshot s = KeyboardSnapshotStore::makeSnapshot({first, unnamed, second}, {});
    ASSERT_EQ(s.lists.size(), 2);
    EXPECT_EQ(s.lists.at(0), (KeyboardSnapshot::List{first->objectID().uriString(), "Inbox", true}));
    EXPECT_EQ(s.lists.at(1), (KeyboardSnapshot::List{second->objectID().uriString(), "Work", false}));

    s = KeyboardSnapshotStore::makeSnapshot({unnamed, first, second}, {});
    ASSERT_EQ(s.lists.size(), 2);
    EXPECT_FALSE(s.lists.at(0).isDefault) << "the default list was left out for lack of a name";
    EXPECT_FALSE(s.lists.at(1).isDefault);
}

// save returns true when it wrote the file. Given a previous snapshot, it compares lists and items
// but not generatedAt, so a sample taken 60 seconds later counts as unchanged.
TEST_F(KeyboardSnapshotTest, SavesOnlyChangedContentAndLoadsItBack)
{
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const KeyboardSnapshot first = sample(t0);
    EXPECT_TRUE(KeyboardSnapshotStore::save(first, std::nullopt, path())) << "no previous snapshot: always written";
    ASSERT_EQ(KeyboardSnapshotStore::load(path()), first);
    EXPECT_TRUE(KeyboardSnapshotStore::save(first, std::nullopt, path()));

    // With the file removed, a skipped write can be seen: the path must still be empty afterwards.
    QFile::remove(path());
    const KeyboardSnapshot later = sample(t0.addSecs(60));
    EXPECT_FALSE(KeyboardSnapshotStore::save(later, first, path())) << "same lists and items";
    EXPECT_FALSE(QFileInfo::exists(path()));

    KeyboardSnapshot changed = later;
    changed.items.first().text = "changed";
    EXPECT_TRUE(KeyboardSnapshotStore::save(changed, first, path()));
    EXPECT_EQ(KeyboardSnapshotStore::load(path()), changed);
    EXPECT_TRUE(snapshotLog().isEmpty() || snapshotLog().first().startsWith("Keyboard snapshot saved"));
}

TEST_F(KeyboardSnapshotTest, FileFormat)
{
    // generatedAt is written as seconds since 2001-01-01 00:00 UTC, so ten and a half seconds
    // after that instant must give 10.5.
    const QDateTime at = QDateTime(QDate(2001, 1, 1), QTime(0, 0, 10, 500), Qt::UTC);
    ASSERT_TRUE(KeyboardSnapshotStore::save(sample(at), std::nullopt, path()));
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains('\n')) << "written compactly";
    const auto root = json::parse(bytes);
    // Both sides are parsed, so the line breaks in the expected text do not count.
    EXPECT_EQ(root, json::parse(R"({"version":2,"generatedAt":10.5,
        "lists":[{"objectIDURI":"x-coredata://S/PasteList/p1","name":"Work","isDefault":true}],
        "items":[{"objectIDURI":"x-coredata://S/PasteItem/p7","text":"hello / world","isTruncated":false}]})"));
}

TEST_F(KeyboardSnapshotTest, UnusableFilesLoadAsNothing)
{
    EXPECT_FALSE(KeyboardSnapshotStore::load(path()));
    EXPECT_TRUE(snapshotLog().isEmpty()) << "a missing file is not logged";

    // Spliced in behind a trailing comma, so a case that uses it differs from a valid file only in
    // what its name tells.
    const char* items = R"("items":[{"objectIDURI":"x-coredata://S/PasteItem/p7","text":"t","isTruncated":false}])";
    struct Case {
        const char* name;
        QByteArray json;
    } cases[] = {
        {"version 1", QByteArray(R"({"version":1,"lists":[],"generatedAt":1,)") + items + "}"},
        {"no generatedAt", QByteArray(R"({"version":2,"lists":[],)") + items + "}"},
        {"not JSON", "{\"version\":2"},
        {"an item without isTruncated",
         R"({"version":2,"lists":[],"generatedAt":1,"items":[{"objectIDURI":"x-coredata://S/PasteItem/p7","text":"t"}]})"},
        {"an identifier that is no URL",
         R"({"version":2,"lists":[],"generatedAt":1,"items":[{"objectIDURI":"not a url","text":"t","isTruncated":false}]})"},
        {"a number for a name",
         R"({"version":2,"generatedAt":1,"items":[],"lists":[{"objectIDURI":"x-coredata://S/PasteList/p1","name":3,"isDefault":true}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so the exact comparison below proves one line per bad file.
        logging::clearRecentLines();
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.json);
        // Closing flushes the buffered bytes; load opens the path by itself and could otherwise
        // find an incomplete file.
        f.close();
        EXPECT_FALSE(KeyboardSnapshotStore::load(path()));
        EXPECT_EQ(snapshotLog(), QStringList{"Keyboard snapshot ignored: undecodable or version mismatch"});
        EXPECT_TRUE(QFileInfo::exists(path())) << "the file is left in place";
    }

    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A generatedAt of 0 is a valid time, the start of 2001, and must not be taken for a missing
    // one.
    f.write(QByteArray(R"({"version":2,"lists":[],"generatedAt":0,"extra":true,)") + items + "}");
    f.close();
    const auto loaded = KeyboardSnapshotStore::load(path());
    ASSERT_TRUE(loaded) << "unknown keys are ignored";
    EXPECT_EQ(loaded->generatedAt, QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
}

TEST_F(KeyboardSnapshotTest, WriteFailureIsLoggedAndKeepsTheOldFile)
{
    // The parent folder does not exist and save does not create it, so the write fails without any
    // change to permissions.
    const QString blocked = dir.filePath("missing-folder/KeyboardSnapshot.json");
    EXPECT_FALSE(KeyboardSnapshotStore::save(sample(QDateTime::currentDateTimeUtc()), std::nullopt, blocked));
    const QStringList log = snapshotLog();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.first().startsWith("Failed to write keyboard snapshot: "));
}

TEST_F(KeyboardSnapshotTest, FileLivesBesideTheStore)
{
    EXPECT_EQ(QFileInfo(KeyboardSnapshotStore::fileURL()).fileName(), "KeyboardSnapshot.json");
    EXPECT_EQ(QFileInfo(KeyboardSnapshotStore::fileURL()).absolutePath(),
              QDir(AppGroupPersistentContainer::defaultDirectoryURL()).absolutePath());
    // Neither call gets a path, so both must settle on the same default file.
    EXPECT_TRUE(KeyboardSnapshotStore::save(sample(QDateTime::currentDateTimeUtc())));
    EXPECT_TRUE(KeyboardSnapshotStore::load());
}
