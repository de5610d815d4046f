/*
 * Fills stores with a small clipboard library, writes it out as a JSON archive, and reads archives
 * back into the same or another store, checking both the report's counts and the objects left
 * behind. The helpers insert objects without saving them; buildFixture is the one that saves,
 * because its library is shared by the export and round-trip tests. Exported bytes are compared
 * with kept files, so the fixture's values and dates are part of what is tested. Early tests call
 * makeArchiveData and applyArchive on the main context, later ones go through files, background
 * contexts and batched saves. The tests share no store; what lasts between them is the counters
 * that number temporary files and defaults suites.
 */
#include "VelmoKit/Archive/ArchiveBuilders.h"
#include "VelmoKit/Archive/ArchiveImages.h"
#include "VelmoKit/Archive/LibraryArchive.h"

#include "Platform/Concurrency/tests/TestAwait.h"
#include "Platform/Core/Error.h"
#include "Platform/Defaults/UserDefaults.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"
#include "TestSupport/TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

using namespace platform;

namespace {

// Seconds and milliseconds are added separately, so a time before 2001 needs both parts negative:
// at(-86400, -500) is -86400.5 in the archive's seconds. Building on UTC keeps the result
// independent of the machine's time zone.
QDateTime at(qint64 secondsSince2001, int ms = 0)
{
    return QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addSecs(secondsSince2001).addMSecs(ms);
}

// Encodes an opaque image in memory, 4×4 unless told otherwise. The exact bytes depend on the PNG
// encoder in use, so this suits tests that need a readable image, while comparisons with kept
// files need the constants below.
QByteArray png(int w = 4, int h = 4)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(qRgba(200, 40, 10, 255));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

// Fixed image bytes for the kept archive (4×4, 2×2 and 8×8 PNG files).
const QByteArray iconPng = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAACXBIWXMAAA9hAAAPYQGoP6dpAAAAFUlEQVQImWM8ocH1nwEJMDGgAcICAIJGAgFkmw9SAAAAAElFTkSuQmCC");
const QByteArray thumbnailPng = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAACXBIWXMAAA9hAAAPYQGoP6dpAAAAFElEQVQImWM8ocH1n4GBgYGJAQoAHoYB/T/PcWUAAAAASUVORK5CYII=");
const QByteArray contentPng = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAYAAADED76LAAAACXBIWXMAAA9hAAAPYQGoP6dpAAAAFklEQVQYlWM8ocH1nwEPYMInOXwUAAAM/AIJwSZ0rwAAAABJRU5ErkJggg==");

// A valid PNG whose header claims another size (CRC fixed up).
QByteArray pngClaiming(quint32 w, quint32 h)
{
    // Starting from a real 1×1 PNG means that the size and its checksum are the parts that change.
    // The file opens with 8 signature bytes, 4 length bytes and the chunk type at 12; width
    // follows at 16, height at 20, five more header bytes at 24, and the CRC at 29.
    QByteArray p = png(1, 1);
    // PNG numbers are big-endian, so the highest byte goes first: 100000 is 0x000186A0 and is
    // stored as 00 01 86 A0.
    auto put = [&](int offset, quint32 v) {
        for (int i = 0; i < 4; ++i)
            p[offset + i] = char((v >> (24 - 8 * i)) & 0xff);
    };
    put(16, w);
    put(20, h);
    // CRC-32 over chunk type and data of IHDR (bytes 12..28).
    quint32 crc = 0xffffffffu;
    // The cast to quint8 keeps a char above 0x7f from being sign-extended into the upper bits of
    // the CRC. In the inner loop, 0u minus the low bit is either zero or all ones, which applies
    // the polynomial exactly when that bit was set, without a branch.
    for (int i = 12; i < 29; ++i) {
        crc ^= quint8(p[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    // The CRC starts as all ones and is stored inverted, as PNG requires. With the old value left
    // in place a decoder could reject the header as damaged, and the size limit would not be what
    // the test exercises.
    put(29, ~crc);
    return p;
}

// A main-context store for one test. The constructor blocks until the container is set up, so
// ctx() can be used at once. ctx() hands out a plain reference into the controller, to be used
// while this object lives.
struct Store {
    PersistenceController controller{QStringLiteral("Velmo"), QStringLiteral("/dev/null")};
    Store() { controller.setupContainerAndWait(); }
    ManagedObjectContext& ctx() { return *controller.viewContext(); }
    int count(const QString& entity) { return ctx().count(FetchRequest(entity)); }
    // Null means no match or more than one, so a non-null result also proves that the object is
    // unique. A test that expects a single record for a checksum or identifier relies on that.
    ObjectPtr one(const QString& entity, const QString& format, const QVariantList& args = {})
    {
        FetchRequest r(entity);
        r.predicate = Predicate::parse(format, args);
        const auto found = ctx().fetch(r);
        return found.size() == 1 ? found.front() : nullptr;
    }
};

// The counter gives each instance a defaults suite of its own, so two rule stores in one test,
// such as source and target, don't see each other's rules. The home directory is what a "~" in a
// path pattern stands for; the default matches the fixture's paths.
struct Rules {
    std::unique_ptr<ContentExcludeRuleStore> store;
    explicit Rules(const QString& home = QStringLiteral("/home/tester"))
    {
        static int n = 0;
        store = std::make_unique<ContentExcludeRuleStore>(UserDefaults::suite(QStringLiteral("archive-rules-%1").arg(++n)),
                                                          home);
    }
};

// Leaves the saving to the caller. In these tests type -1 is the All list, 0 a list filled by hand
// and 1 a smart list, while sortType 0 sorts by time and 1 by hand.
ObjectPtr makeList(ManagedObjectContext& c, const QString& name, int type, int style, int weight, int sortType = 0)
{
    auto l = c.insertNewObject(PasteList::entityName);
    l->setValue("name", name);
    l->setValue("listType", type);
    l->setValue("listStyle", style);
    l->setValue("sortWeight", weight);
    l->setValue("sortType", sortType);
    return l;
}

// The attributes are variants so that a test can leave one unset by passing an invalid QVariant,
// which differs from an empty string: an application without a bundle identifier gets no archive
// record.
ObjectPtr makeApp(ManagedObjectContext& c, const QVariant& bundleID, const QVariant& name, const QVariant& path,
                  const QVariant& icon)
{
    auto a = c.insertNewObject(Application::entityName);
    a->setValue("bundleID", bundleID);
    a->setValue("name", name);
    a->setValue("path", path);
    a->setValue("icon", icon);
    return a;
}

// An empty content list stands for one plain-text representation made from the text, so
// makeItem(c, "abc", "t", when) stores the single byte "t". To get an item with no content object
// at all, pass withContent as false; an empty list doesn't do that.
ObjectPtr makeItem(ManagedObjectContext& c, const QString& checksum, const QString& text, const QDateTime& when,
                   const QList<PasteItemDataStruct>& content = {}, bool withContent = true)
{
    auto i = c.insertNewObject(PasteItem::entityName);
    i->setValue("baseUniformType", "public.utf8-plain-text");
    i->setValue("checksum", checksum);
    i->setValue("text", text);
    i->setValue("timestamp", when);
    if (withContent) {
        auto d = c.insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*d, content.isEmpty() ? QList<PasteItemDataStruct>{{"public.utf8-plain-text", text.toUtf8()}} : content);
        i->setToOne("itemData", d);
    }
    return i;
}

// A small library touching every member form.
void buildFixture(ManagedObjectContext& c, ContentExcludeRuleStore& rules)
{
    // Of the four lists made here, a whole-library archive carries three, since it leaves out the
    // one of type -1. The list is still needed, because the one-list test exports it by its
    // identifier.
    makeList(c, "All", -1, 1, -1);
    auto work = makeList(c, "Work", 0, 1, 0, 1);
    auto snippets = makeList(c, "Snippets", 0, 0, 1, 0);
    auto smart = makeList(c, "Images", 1, 2, 2);
    // Set on the smart list alone, so the export test can check that the key shows up in this
    // record and is missing from the others.
    smart->setValue("filterRuleData", QByteArray(R"({"ruleName":"Images","composeType":0,"predicateTypes":[]})"));

    auto editor = makeApp(c, "org.example.Editor", "Editor", "/usr/share/applications/org.example.Editor.desktop", iconPng);
    // Unset values, not empty strings. A rule and an item below both point to this application, so
    // if the archive dropped it for lacking a name or icon, they would lose their link in the
    // round trip.
    auto terminal = makeApp(c, "org.example.Terminal", QVariant(), QVariant(), QVariant());
    makeApp(c, QVariant(), "Nameless", "/usr/bin/x", QVariant());

    // The Terminal rule is inserted before the Editor rule, the reverse of the applications'
    // order. The export test expects Terminal first, which a rule list that merely followed the
    // applications would not give.
    auto r1 = c.insertNewObject(ExcludeRule::entityName);
    r1->setValue("enabled", true);
    r1->setToOne("app", terminal);
    auto r2 = c.insertNewObject(ExcludeRule::entityName);
    r2->setValue("enabled", false);
    r2->setToOne("app", editor);
    c.insertNewObject(ExcludeRule::entityName);  // no application: left out

    // Timestamps fall from i1 to i6, in step with the order of insertion, and the export test
    // finds its records by that position: index 2 is the colour and index 5 the item without
    // content. A new item placed between them shifts those indexes and the kept file.
    auto i1 = makeItem(c, "11111111", "Meeting notes / agenda", at(787654321, 250));
    i1->setToOne("app", editor);
    i1->setValue("appBundleID", "org.example.Editor");
    i1->setToOne("list", work);
    i1->setValue("sortOrder", 1024);
    i1->setValue("title", "Agenda");
    i1->setValue("copyCount", 3);

    auto i2 = makeItem(c, "22222222", "Bold text", at(787000000),
                       {{"public.rtf", QByteArray("{\\rtf1 {\\b Bold} text}")}, {"public.utf8-plain-text", "Bold text"}});
    i2->setValue("rtfData", QByteArray("{\\rtf1 {\\b Bold} text}"));
    i2->setValue("secondaryUniformType", "public.rtf");

    auto i3 = makeItem(c, "33333333", "#FF8800", at(786000000));
    // The archive carries the colour as a plain number, 16746496 for 0xFF8800.
    i3->setValue("colorHex", 0xFF8800);
    i3->setToOne("app", terminal);
    i3->setToOne("list", snippets);
    // Zero is a real position here and has to be written as 0 in the archive, not left out as if
    // it were missing.
    i3->setValue("sortOrder", 0);

    auto i4 = makeItem(c, "44444444", "", at(785000000), {{"public.png", contentPng}});
    // makeItem sets the plain-text type and a text on whatever it makes, so an image item has to
    // replace both. The invalid variant leaves the text absent, where an empty string would be a
    // present but empty member.
    i4->setValue("baseUniformType", "public.png");
    i4->setValue("text", QVariant());
    i4->setValue("thumbnailImage", thumbnailPng);
    // Combined with a list below: the item is gone from the All list but still a member of Work,
    // so a one-list archive of Work has to include it.
    i4->setValue("removedFromAll", true);
    i4->setToOne("list", work);
    i4->setValue("sortOrder", 2048);

    auto i5 = makeItem(c, "55555555", "https://example.org/a/b?q=1", at(784000000));
    i5->setValue("baseUniformType", "public.url");
    i5->setValue("urlData", QByteArray("https://example.org/a/b?q=1"));
    i5->setValue("fileUrlData", QByteArray("file:///home/tester/a%20b.txt"));

    // The time lies before the 2001 reference with a fraction, which gives the archive a negative,
    // non-whole timestamp. Leaving out the content object tests that the record is written with an
    // empty content array.
    auto i6 = makeItem(c, "66666666", "no content object", at(-86400, -500), {}, false);
    i6->setValue("appBundleID", "org.example.Gone");  // own attribute only: not carried

    // An item without a base type gets no archive record but is still part of itemCount, which is
    // why tests on this fixture expect a count of 7 and 6 records.
    auto broken = makeItem(c, "77777777", "no base type", at(0));
    broken->setValue("baseUniformType", QVariant());

    // Saves the library objects. The content rules added below live in a store of their own and
    // take no part in this save.
    c.save();

    // Identifiers are fixed because they are exported, and random ones would change the kept file
    // on each run. A failing ASSERT_TRUE in the lambda returns from the lambda alone, so
    // buildFixture carries on with the next rule.
    auto rule = [&](const char* id, ContentExcludeRuleKind kind, const QString& pattern, std::optional<QString> name,
                    bool enabled, bool cs) {
        ContentExcludeRule r(QUuid(QString::fromLatin1(id)), kind, pattern, name, enabled, cs, std::nullopt,
                             at(700000000), at(700000000), rules.homeDirectory());
        ASSERT_TRUE(rules.addRule(r));
    };
    // Given as an absolute path under the test home and with a trailing slash, to check that the
    // archive holds the portable form "~/Projects".
    rule("A0000000-0000-4000-8000-000000000001", ContentExcludeRuleKind::filePathPrefix, "/home/tester/Projects/",
         QStringLiteral("Projects"), true, false);
    rule("A0000000-0000-4000-8000-000000000002", ContentExcludeRuleKind::textContains, "password", std::nullopt, false, true);
}

// A file that can't be opened reads as empty, so a missing kept file shows up as a plain mismatch
// against the actual output.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Compares with the kept file; VELMO_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const QByteArray& actual, const QString& name)
{
    const QString path = QStringLiteral(VELMO_ARCHIVE_TESTDATA "/") + name;
    // The inner scope matters: QFile closes and flushes when it is destroyed, so the read below
    // sees the whole file. In this mode the comparison then passes with whatever was written, so
    // the change to the kept file has to be checked by eye.
    if (qEnvironmentVariableIsSet("VELMO_UPDATE_GOLDEN")) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(actual);
    }
    EXPECT_EQ(actual.toStdString(), readFile(path).toStdString()) << qPrintable(name);
}

// The ordered variant keeps object keys as they stand in the text. The plain nlohmann::json type
// sorts them by name, and keysOf could then say nothing about the order the archive writes.
nlohmann::ordered_json parse(const QByteArray& bytes) { return nlohmann::ordered_json::parse(bytes.toStdString()); }

std::vector<std::string> keysOf(const nlohmann::ordered_json& o)
{
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// The counter keeps the names apart within one run. The file object is destroyed on return, which
// flushes and closes it, so the caller can hand the path to an import straight away.
QString writeTemp(const QByteArray& bytes)
{
    static int n = 0;
    const QString path = QDir(testsupport::homePath()).filePath(QStringLiteral("archive-%1.json").arg(++n));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// Literals pass through the real decoder, so the tests using this also show which members a record
// may leave out, such as sortType in a list or listName in an item.
VelmoStruct decode(const char* json) { return archivecoding::decodeArchive(QByteArray(json)); }

// `count` short text items, newest first, with checksums "<prefix>-<i>",
// in the list `listName` when given.
QList<PasteItemStruct> textItems(int count, const QString& prefix = QStringLiteral("item"),
                                 const std::optional<QString>& listName = std::nullopt)
{
    QList<PasteItemStruct> items;
    // Read once for the whole run of items, so the timestamps are exactly one second apart and
    // strictly falling. A fresh clock reading for each item would make the distances depend on how
    // fast the loop runs.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < count; ++i) {
        PasteItemStruct item;
        item.baseUniformType = QStringLiteral("public.utf8-plain-text");
        item.checksum = QStringLiteral("%1-%2").arg(prefix).arg(i);
        item.text = QStringLiteral("text %1 of a short copy from an archive").arg(i);
        item.timestamp = now.addSecs(-i);
        item.listName = listName;
        item.pasteItemDataStructArray = {{QStringLiteral("public.utf8-plain-text"), item.text->toUtf8()}};
        items.append(item);
    }
    return items;
}

} // namespace

// ---- writing ------------------------------------------------------------------

TEST(LibraryArchive, EmptyStoreGivesAllFiveKeysAsEmptyArrays)
{
    Store store;
    Rules rules;
    // Passing no list identifier asks for the whole library, the form that also carries the
    // content rules.
    const auto out = libraryarchive::makeArchiveData(std::nullopt, store.ctx(), rules.store.get());
    EXPECT_EQ(out.itemCount, 0);
    expectGolden(out.data, "empty-library.json");
    const auto j = parse(out.data);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"lists", "applications", "items", "excludeRules", "contentExcludeRules"}));
    for (const auto& [key, value] : j.items())
        EXPECT_TRUE(value.is_array() && value.empty()) << key;
}

TEST(LibraryArchive, FixtureLibraryMatchesTheKeptArchive)
{
    Store store;
    Rules rules;
    buildFixture(store.ctx(), *rules.store);
    const auto out = libraryarchive::makeArchiveData(std::nullopt, store.ctx(), rules.store.get());
    // The six items i1 to i6 plus the one without a base type. The count is of items in the
    // library, not of records written, so it can be higher than the size of the items array below.
    EXPECT_EQ(out.itemCount, 7) << "the item without a base type is counted though left out";
    expectGolden(out.data, "fixture-library.json");

    const auto j = parse(out.data);
    // Lists: all but the All list, by weight.
    ASSERT_EQ(j["lists"].size(), 3u);
    EXPECT_EQ(j["lists"][0]["name"], "Work");
    // Position 2 is the smart list, by its weight of 2. It has filterRuleData between sortWeight
    // and sortType; the Work record next must lack that key, not hold an empty value.
    EXPECT_EQ(keysOf(j["lists"][2]),
              (std::vector<std::string>{"listStyle", "listType", "name", "sortWeight", "filterRuleData", "sortType"}));
    EXPECT_EQ(keysOf(j["lists"][0]), (std::vector<std::string>{"listStyle", "listType", "name", "sortWeight", "sortType"}));
    // Applications: the one without a bundle identifier is left out; the
    // Terminal one without icon, name and path is carried with empty members.
    ASSERT_EQ(j["applications"].size(), 2u);
    EXPECT_EQ(keysOf(j["applications"][0]), (std::vector<std::string>{"bundleID", "icon", "name", "path"}));
    EXPECT_EQ(j["applications"][1]["icon"], "");
    EXPECT_EQ(j["applications"][1]["name"], "");
    EXPECT_EQ(j["applications"][1]["path"], "");
    ASSERT_EQ(j["excludeRules"].size(), 2u);
    EXPECT_EQ(j["excludeRules"][0]["appBundleID"], "org.example.Terminal");
    // Items: every member in table order, optionals only when present.
    ASSERT_EQ(j["items"].size(), 6u);
    const auto& first = j["items"][0];
    // The first item shows both kinds of member: colorHex is written although the fixture sets no
    // colour on it, while thumbnail, RTF and URL data are missing because they were not set.
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"appBundleID", "baseUniformType", "checksum", "colorHex", "copyCount",
                                                       "text", "timestamp", "title", "removedFromAll", "listName",
                                                       "sortOrder", "pasteItemDataStructArray"}));
    // An exact comparison of doubles works because .25, and the .5 further down, are exact binary
    // fractions. A value such as .1 would need a tolerance.
    EXPECT_EQ(first["timestamp"].get<double>(), 787654321.25);
    EXPECT_EQ(first["pasteItemDataStructArray"][0]["data"], QByteArray("Meeting notes / agenda").toBase64().toStdString());
    EXPECT_EQ(j["items"][2]["colorHex"], 0xFF8800);
    EXPECT_EQ(j["items"][2]["sortOrder"], 0);
    const auto& noContent = j["items"][5];
    EXPECT_FALSE(noContent.contains("appBundleID"));
    // The item has no content object, and the array is still there and empty, so a reader finds
    // the key in this record too.
    EXPECT_TRUE(noContent["pasteItemDataStructArray"].empty());
    EXPECT_EQ(noContent["timestamp"].get<double>(), -86400.5);
    // Content rules: portable path, upper-case id, no dates.
    ASSERT_EQ(j["contentExcludeRules"].size(), 2u);
    // "/home/tester/Projects/" loses the home directory in favour of "~" and also its trailing
    // slash.
    EXPECT_EQ(j["contentExcludeRules"][0]["pattern"], "~/Projects");
    EXPECT_EQ(keysOf(j["contentExcludeRules"][1]),
              (std::vector<std::string>{"id", "kind", "pattern", "enabled", "isCaseSensitive"}));
}

TEST(LibraryArchive, FixtureExportedImportedAndExportedAgainIsEqual)
{
    Store source;
    Rules sourceRules;
    buildFixture(source.ctx(), *sourceRules.store);
    const auto first = libraryarchive::makeArchiveData(std::nullopt, source.ctx(), sourceRules.store.get());

    Store target;
    // A different home directory from the source. If the import stored the expanded path, the
    // second export could not come out equal to the first.
    Rules targetRules(QStringLiteral("/home/other"));
    const auto report = libraryarchive::applyArchive(archivecoding::decodeArchive(first.data), target.ctx(),
                                                     targetRules.store.get());
    EXPECT_EQ(report.applicationsAdded, 2);
    EXPECT_EQ(report.excludeRulesAdded, 2);
    EXPECT_EQ(report.contentExcludeRulesAdded, 2);
    EXPECT_EQ(report.listsAdded, 3);
    EXPECT_EQ(report.itemsAdded, 6);
    EXPECT_EQ(report.imagesDropped, 0);

    const auto second = libraryarchive::makeArchiveData(std::nullopt, target.ctx(), targetRules.store.get());
    // Equal text, not just equal content: key order, record order and number formats have to
    // survive the trip as well. Going through std::string lets a failure print readable JSON.
    EXPECT_EQ(second.data.toStdString(), first.data.toStdString());

    // The application without an icon reads back with none, and keeps its item and rule.
    auto terminal = target.one(Application::entityName, "bundleID == %@", {"org.example.Terminal"});
    ASSERT_TRUE(terminal);
    // The archive holds an empty string for this icon, and it has to come back as an unset
    // attribute. Storing empty bytes would make "has no icon" and "has an empty icon" two
    // different states.
    EXPECT_FALSE(terminal->value("icon").isValid());
    auto colour = target.one(PasteItem::entityName, "checksum == %@", {"33333333"});
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->toOne("app"), terminal);
    EXPECT_EQ(colour->value("appBundleID").toString(), "org.example.Terminal");
    EXPECT_TRUE(target.one(ExcludeRule::entityName, "app.bundleID == %@", {"org.example.Terminal"}));
    // The "~" path keeps "~" under another account.
    EXPECT_EQ(targetRules.store->rules().at(0).pattern, "~/Projects");

    // Importing the same archive again adds nothing.
    const auto again = libraryarchive::applyArchive(archivecoding::decodeArchive(first.data), target.ctx(),
                                                    targetRules.store.get());
    // The report belongs to one call, so these counters start from zero again. Their sum being 0
    // shows that lists, applications and both kinds of rule are recognised as present, not just
    // the items.
    EXPECT_EQ(again.itemsAdded + again.listsAdded + again.applicationsAdded + again.excludeRulesAdded
                  + again.contentExcludeRulesAdded,
              0);
    EXPECT_EQ(again.itemsAlreadyStored, 6);
}

TEST(LibraryArchive, OneListArchiveCarriesTheListItsMembersAndTheirApplications)
{
    Store store;
    Rules rules;
    buildFixture(store.ctx(), *rules.store);
    auto work = store.one(PasteList::entityName, "name == %@", {"Work"});
    const auto out = libraryarchive::makeArchiveData(work->objectID(), store.ctx(), rules.store.get());
    // Work holds the meeting notes and the image. Only the notes have an application, so the
    // archive carries Editor and not Terminal.
    EXPECT_EQ(out.itemCount, 2);
    const auto j = parse(out.data);
    // A one-list archive has no contentExcludeRules key at all, where a whole-library archive of
    // an empty store has the key with an empty array.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"lists", "applications", "items", "excludeRules"}));
    ASSERT_EQ(j["lists"].size(), 1u);
    EXPECT_EQ(j["lists"][0]["name"], "Work");
    EXPECT_EQ(j["items"].size(), 2u);
    ASSERT_EQ(j["applications"].size(), 1u);
    EXPECT_EQ(j["applications"][0]["bundleID"], "org.example.Editor");
    // Editor does have an exclusion rule in the fixture, so the empty array shows that rules are
    // left out of a one-list archive on purpose and not for want of any.
    EXPECT_TRUE(j["excludeRules"].empty());

    // The All list and a smart list carry every item, and themselves whatever their type.
    for (const char* name : {"All", "Images"}) {
        auto list = store.one(PasteList::entityName, "name == %@", {name});
        const auto all = libraryarchive::makeArchiveData(list->objectID(), store.ctx(), rules.store.get());
        EXPECT_EQ(all.itemCount, 7) << name;
        const auto k = parse(all.data);
        EXPECT_EQ(k["lists"][0]["name"], name);
        EXPECT_EQ(k["applications"].size(), 2u) << name;
    }

    // A list that is gone gives the whole library.
    auto gone = makeList(store.ctx(), "Temp", 0, 1, 9);
    store.ctx().save();
    const ObjectID goneID = gone->objectID();
    store.ctx().deleteObject(gone);
    store.ctx().save();
    const auto whole = parse(libraryarchive::makeArchiveData(goneID, store.ctx(), rules.store.get()).data);
    // The presence of this key tells the two forms apart, since a one-list archive doesn't have
    // it.
    EXPECT_TRUE(whole.contains("contentExcludeRules"));
}

TEST(LibraryArchive, BuildersFollowTheirPresenceRules)
{
    Store store;
    auto& c = store.ctx();
    auto noIcon = makeApp(c, "a.b", "Name", "/p", QVariant());
    ASSERT_TRUE(application::createApplicationStruct(*noIcon));
    EXPECT_TRUE(application::createApplicationStruct(*noIcon)->icon.isEmpty());
    EXPECT_FALSE(application::createApplicationStruct(*makeApp(c, QVariant(), "N", "/p", png())));

    // Two ways for a rule to lack an identifier are tried in turn: no application at all, then an
    // application that has no bundle identifier. Neither gives a record.
    auto orphanRule = c.insertNewObject(ExcludeRule::entityName);
    EXPECT_FALSE(excluderule::createExcludeRuleStruct(*orphanRule));
    orphanRule->setToOne("app", makeApp(c, QVariant(), "N", "/p", QVariant()));
    EXPECT_FALSE(excluderule::createExcludeRuleStruct(*orphanRule));

    auto item = makeItem(c, "abc", "t", at(1), {}, false);
    item->setValue("appBundleID", "x.y");
    auto record = pasteitem::createPasteItemStruct(*item);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->appBundleID);
    EXPECT_TRUE(record->pasteItemDataStructArray.isEmpty());
    // The item is in no list and was given no order, yet its record holds a present 0 and not an
    // absent value.
    EXPECT_EQ(record->sortOrder, std::optional<qint64>(0));
    // Clears one required attribute at a time on an otherwise complete item, so each of the three
    // is shown to prevent the record by itself.
    for (const char* key : {"baseUniformType", "checksum", "timestamp"}) {
        auto broken = makeItem(c, "abc", "t", at(1));
        broken->setValue(key, QVariant());
        EXPECT_FALSE(pasteitem::createPasteItemStruct(*broken)) << key;
    }

    // Unlike items, a list with nothing set still gives a record, with an empty name and sort type
    // 0.
    auto unnamed = c.insertNewObject(PasteList::entityName);
    const auto list = pastelist::createPasteListStruct(*unnamed);
    EXPECT_EQ(list.name, "");
    EXPECT_FALSE(list.filterRuleData);
    EXPECT_EQ(list.sortType, std::optional<qint16>(0));
}

// ---- reading ------------------------------------------------------------------

TEST(LibraryArchive, ItemRecordsAreAppliedAsTheRulesSay)
{
    Store store;
    auto& c = store.ctx();
    // Sorted by hand, and its one item at order 1024 is the position that new members are placed
    // above further down.
    auto manual = makeList(c, "Manual", 0, 1, 0, 1);
    auto existing = makeItem(c, "aaaa0001", "kept", at(100));
    existing->setToOne("list", manual);
    existing->setValue("sortOrder", 1024);
    existing->setValue("copyCount", 5);
    makeApp(c, "org.example.Known", "Known", "/k", QVariant());
    c.save();

    // Each record sets up one case: a stored list with other settings, a list named twice, a
    // checksum already stored, a checksum that occurs twice in the archive, and links to a list
    // and an application that don't exist. The first item differs from the stored one in almost
    // everything, so any update of the stored item would show.
    const auto archive = decode(R"({"lists":[
        {"listStyle":1,"listType":0,"name":"Manual","sortWeight":5,"sortType":0},
        {"listStyle":0,"listType":0,"name":"Fresh","sortWeight":1},
        {"listStyle":0,"listType":0,"name":"Fresh","sortWeight":2},
        {"listStyle":2,"listType":1,"name":"Smart","sortWeight":3,"filterRuleData":"e30K"}],
      "applications":[], "excludeRules":[],
      "items":[
        {"baseUniformType":"public.png","checksum":"aaaa0001","colorHex":1,"copyCount":99,"timestamp":0,
         "removedFromAll":true,"listName":"Fresh","pasteItemDataStructArray":[]},
        {"baseUniformType":"t","checksum":"bbbb0001","colorHex":0,"copyCount":1,"timestamp":0,"removedFromAll":false,
         "listName":"Manual","pasteItemDataStructArray":[{"type":"public.utf8-plain-text","data":"b25l"}]},
        {"baseUniformType":"t","checksum":"bbbb0002","colorHex":0,"copyCount":1,"timestamp":-1.5,"removedFromAll":true,
         "listName":"Manual","sortOrder":0,"pasteItemDataStructArray":[]},
        {"baseUniformType":"t","checksum":"bbbb0002","colorHex":0,"copyCount":7,"timestamp":5,"removedFromAll":false,
         "pasteItemDataStructArray":[]},
        {"baseUniformType":"t","checksum":"cccc0001","colorHex":0,"copyCount":1,"timestamp":0,"removedFromAll":false,
         "listName":"Nowhere","appBundleID":"org.example.Unknown","pasteItemDataStructArray":[]},
        {"baseUniformType":"t","checksum":"cccc0002","colorHex":0,"copyCount":1,"timestamp":0,"removedFromAll":false,
         "appBundleID":"org.example.Known","sortOrder":77,"pasteItemDataStructArray":[]}]})");
    const auto report = libraryarchive::applyArchive(archive, c, nullptr);
    // Fresh and Smart. Manual is found by its name, and the second Fresh record finds the list the
    // first one made.
    EXPECT_EQ(report.listsAdded, 2);
    EXPECT_EQ(report.itemsAdded, 4);
    // One is the checksum stored beforehand, the other is the repeated bbbb0002: a duplicate
    // within the archive is counted like an item the store already had.
    EXPECT_EQ(report.itemsAlreadyStored, 2);

    // The stored item is untouched; the stored list keeps its sort type.
    EXPECT_EQ(existing->value("copyCount").toLongLong(), 5);
    EXPECT_EQ(existing->toOne("list"), manual);
    EXPECT_EQ(manual->value("sortType").toInt(), 1);
    EXPECT_EQ(store.count(PasteList::entityName), 3);
    auto fresh = store.one(PasteList::entityName, "name == %@", {"Fresh"});
    EXPECT_EQ(fresh->value("sortWeight").toInt(), 1);
    EXPECT_EQ(fresh->value("sortType").toInt(), 0) << "no sortType reads as by time";
    EXPECT_EQ(store.one(PasteList::entityName, "name == %@", {"Smart"})->value("filterRuleData").toByteArray(),
              QByteArray("{}\n"));

    // New members without an order go above the manual list's items, first on top.
    auto one = store.one(PasteItem::entityName, "checksum == %@", {"bbbb0001"});
    auto two = store.one(PasteItem::entityName, "checksum == %@", {"bbbb0002"});
    // Orders are given in steps of 1024 upwards from the stored top, which is 1024. With two new
    // members the first gets 1024 - 2048 = -1024 and the second 1024 - 1024 = 0; as smaller orders
    // come first, the archive's order is kept and the old item stays below both.
    EXPECT_EQ(one->value("sortOrder").toLongLong(), 1024 - 2 * 1024);
    EXPECT_EQ(two->value("sortOrder").toLongLong(), 1024 - 1024);
    EXPECT_TRUE(two->value("removedFromAll").toBool());
    EXPECT_EQ(two->value("copyCount").toLongLong(), 1) << "the first record of a checksum wins";
    // The record's -1.5 is one and a half seconds before the reference date, so both the sign and
    // the fraction have to survive.
    EXPECT_EQ(two->value("timestamp").toDateTime(), at(-1, -500));
    EXPECT_EQ(one->value("timestamp").toDateTime(), at(0));
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*one->toOne("itemData")),
              (QList<PasteItemDataStruct>{{"public.utf8-plain-text", "one"}}));

    // Links that can't be resolved don't cost the item: it is stored without list and application,
    // and the identifier of the unknown application isn't kept on the item either.
    auto lost = store.one(PasteItem::entityName, "checksum == %@", {"cccc0001"});
    EXPECT_FALSE(lost->toOne("list"));
    EXPECT_FALSE(lost->toOne("app"));
    EXPECT_FALSE(lost->value("appBundleID").isValid());
    auto known = store.one(PasteItem::entityName, "checksum == %@", {"cccc0002"});
    EXPECT_EQ(known->value("appBundleID").toString(), "org.example.Known");
    // This item belongs to no list, so no new position is worked out and the record's order is
    // stored as given.
    EXPECT_EQ(known->value("sortOrder").toLongLong(), 77);
}

TEST(LibraryArchive, LookupsSeeTheContextsUnsavedChanges)
{
    Store store;
    auto& c = store.ctx();
    auto deleted = makeItem(c, "dddd0001", "deleted", at(1));
    auto renamed = makeItem(c, "dddd0002", "renamed", at(2));
    auto app = makeApp(c, "org.example.Old", "Old", "/o", QVariant());
    c.save();
    // From here nothing is saved before the import runs. A lookup that asked only the saved rows
    // would still find dddd0001, dddd0002 and org.example.Old, and would miss dddd0003, dddd0004
    // and the two new bundle identifiers.
    makeItem(c, "dddd0003", "unsaved", at(3));
    c.deleteObject(deleted);
    renamed->setValue("checksum", "dddd0004");
    app->setValue("bundleID", "org.example.Renamed");
    makeApp(c, "org.example.Unsaved", "Unsaved", "/u", QVariant());

    auto record = [](const char* checksum, const char* bundleID) {
        PasteItemStruct s;
        s.baseUniformType = "t";
        s.checksum = checksum;
        s.timestamp = at(9);
        s.appBundleID = QString::fromLatin1(bundleID);
        return s;
    };
    VelmoStruct archive;
    archive.applications = {{"org.example.Old", {}, "Old again", "/o"}, {"org.example.Unsaved", {}, "", ""}};
    archive.items = {record("dddd0001", "org.example.Renamed"), record("dddd0002", "org.example.Unsaved"),
                     record("dddd0003", "org.example.Old"), record("dddd0004", "org.example.Old")};
    const auto report = libraryarchive::applyArchive(archive, c, nullptr);
    EXPECT_EQ(report.applicationsAdded, 1) << "the renamed application no longer answers to its stored identifier";
    // dddd0001 was deleted and dddd0002 has given up its checksum, so both are added. dddd0003 is
    // the unsaved insert and dddd0004 the renamed item's new checksum, so both count as stored.
    EXPECT_EQ(report.itemsAdded, 2);
    EXPECT_EQ(report.itemsAlreadyStored, 2);
    auto first = store.one(PasteItem::entityName, "checksum == %@", {"dddd0001"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->toOne("app"), app);
    auto second = store.one(PasteItem::entityName, "checksum == %@", {"dddd0002"});
    ASSERT_TRUE(second);
    // The name proves that the link goes to the unsaved application already in the context, as the
    // archive's record for that identifier has an empty name.
    EXPECT_EQ(second->toOne("app")->value("name").toString(), "Unsaved");
}

TEST(LibraryArchive, ApplicationsAndExclusionRules)
{
    Store store;
    auto& c = store.ctx();
    auto stored = makeApp(c, "org.example.Stored", "Stored", "/s", QVariant());
    auto storedRule = c.insertNewObject(ExcludeRule::entityName);
    storedRule->setValue("enabled", false);
    storedRule->setToOne("app", stored);
    c.save();

    VelmoStruct archive;
    // The stored application comes with another icon, name and path, none of which may overwrite
    // it. The new one comes twice: the first record wins, so the image in the second must not fill
    // in the missing icon.
    archive.applications = {{"org.example.Stored", png(), "Renamed", "/elsewhere"},
                            {"org.example.New", QByteArray(), "", ""},
                            {"org.example.New", png(), "Second", "/x"}};
    archive.excludeRuleStruct = {{"org.example.Stored", true}, {"org.example.New", true}, {"org.example.Missing", true}};
    const auto report = libraryarchive::applyArchive(archive, c, nullptr);
    EXPECT_EQ(report.applicationsAdded, 1);
    // Three rule records, three outcomes: Stored already has a rule, New gets one, and Missing is
    // counted as skipped because no application answers to it.
    EXPECT_EQ(report.excludeRulesAdded, 1);
    EXPECT_EQ(report.excludeRulesSkippedWithoutApplication, 1);
    EXPECT_EQ(stored->value("name").toString(), "Stored");
    EXPECT_FALSE(storedRule->value("enabled").toBool()) << "an existing rule is not updated";
    auto added = store.one(Application::entityName, "bundleID == %@", {"org.example.New"});
    ASSERT_TRUE(added);
    EXPECT_FALSE(added->value("icon").isValid()) << "an empty icon reads back as none";
    EXPECT_EQ(added->value("name").toString(), "");
    EXPECT_EQ(store.count(ExcludeRule::entityName), 2);
    EXPECT_FALSE(store.one(ExcludeRule::entityName, "app == nil"));
}

TEST(LibraryArchive, AllListRecordMapsOntoTheStoresAllListAndUnknownKindsAreSkipped)
{
    Store store;
    auto& c = store.ctx();
    makeList(c, "All", -1, 1, -1);
    c.save();
    // The All record has another name than the stored list, so it can be matched by its type of -1
    // and not by name. The next two each have one value out of the known range, first the type and
    // then the style.
    const auto archive = decode(R"({"lists":[
        {"listStyle":1,"listType":-1,"name":"Alle","sortWeight":-1},
        {"listStyle":1,"listType":2,"name":"Future kind","sortWeight":3},
        {"listStyle":7,"listType":0,"name":"Future style","sortWeight":4},
        {"listStyle":2,"listType":0,"name":"Known","sortWeight":5}],
      "applications":[],"items":[],"excludeRules":[]})");
    const auto report = libraryarchive::applyArchive(archive, c, nullptr);
    EXPECT_EQ(report.allListsMapped, 1);
    EXPECT_EQ(report.listsSkippedUnknownKind, 2);
    EXPECT_EQ(report.listsAdded, 1);
    // The stored All list and Known. A second list called Alle would make it three.
    EXPECT_EQ(c.count(FetchRequest(PasteList::entityName)), 2);
    FetchRequest allLists(PasteList::entityName);
    allLists.predicate = Predicate::parse("listType == -1");
    EXPECT_EQ(c.count(allLists), 1);

    // Into a store without an All list the record makes one.
    Store empty;
    // The same archive now adds two lists, Alle and Known, because there is no list of type -1 to
    // map the first record onto.
    const auto first = libraryarchive::applyArchive(archive, empty.ctx(), nullptr);
    EXPECT_EQ(first.listsAdded, 2);
    EXPECT_EQ(empty.ctx().count(allLists), 1);
}

TEST(LibraryArchive, ContentExcludeRulesFollowTheKeysPresence)
{
    Store store;
    Rules rules(QStringLiteral("/Users/u2"));
    const char* base = R"({"lists":[],"applications":[],"items":[],"excludeRules":[])";
    // A missing key and an explicit null are treated alike: the archive says nothing about content
    // rules, and none are added.
    for (const char* tail : {"}", ",\"contentExcludeRules\":null}"}) {
        const auto report = libraryarchive::applyArchive(decode((std::string(base) + tail).c_str()), store.ctx(), rules.store.get());
        EXPECT_EQ(report.contentExcludeRulesAdded, 0);
        EXPECT_TRUE(rules.store->rules().isEmpty());
    }
    // Seven records, two of which are added. The second differs from the first in nothing but
    // being disabled, and that doesn't make it a new rule; the next four have patterns that are
    // empty or just white space.
    const auto archive = decode(R"({"lists":[],"applications":[],"items":[],"excludeRules":[],"contentExcludeRules":[
        {"kind":"textContains","pattern":"token","enabled":true,"isCaseSensitive":false},
        {"kind":"textContains","pattern":"token","enabled":false,"isCaseSensitive":false},
        {"kind":"textPrefix","pattern":"","enabled":true,"isCaseSensitive":false},
        {"kind":"filePathPrefix","pattern":"  \n","enabled":true,"isCaseSensitive":false},
        {"kind":"fileNamePattern","pattern":"   ","enabled":true,"isCaseSensitive":false},
        {"kind":"pasteboardType","pattern":"\t","enabled":true,"isCaseSensitive":false},
        {"kind":"filePathPrefix","pattern":"~/Downloads","name":"  ","enabled":true,"isCaseSensitive":false}]})");
    const auto report = libraryarchive::applyArchive(archive, store.ctx(), rules.store.get());
    EXPECT_EQ(report.contentExcludeRulesAdded, 2);
    const auto stored = rules.store->rules();
    ASSERT_EQ(stored.size(), 2);
    // Kept with its "~" and not expanded to /Users/u2, so the rule stays portable. The name below
    // was two blanks and is stored as no name.
    EXPECT_EQ(stored[1].pattern, "~/Downloads");
    EXPECT_FALSE(stored[1].name.has_value());
}

TEST(LibraryArchive, FailedSaveStoresNothingButKeepsAddedContentRules)
{
    Store store;
    Rules rules;
    auto& c = store.ctx();
    auto invalid = c.insertNewObject(PasteItem::entityName);
    // The object is left pending in the same context the import uses, so the import's own save has
    // to validate it and fails, although the archive itself is in order.
    invalid->setValue("copyCount", QVariant());  // a required value: the save fails
    const auto archive = decode(R"({"lists":[{"listStyle":1,"listType":0,"name":"L","sortWeight":0}],
        "applications":[{"bundleID":"a.b","icon":"","name":"A","path":"/a"}],
        "items":[{"baseUniformType":"t","checksum":"ffff0001","colorHex":0,"copyCount":1,"timestamp":0,
                  "removedFromAll":false,"pasteItemDataStructArray":[]}],
        "excludeRules":[{"appBundleID":"a.b","enabled":true}],
        "contentExcludeRules":[{"kind":"textContains","pattern":"kept","enabled":true,"isCaseSensitive":false}]})");
    EXPECT_THROW(libraryarchive::applyArchive(archive, c, rules.store.get()), Error);
    // The failed import also clears the context. Otherwise its objects would stay pending, and the
    // next save from elsewhere could store them after all; the invalid item inserted above goes
    // with them.
    EXPECT_FALSE(c.hasChanges());
    for (const QString& entity : {PasteList::entityName, Application::entityName, PasteItem::entityName, ExcludeRule::entityName})
        EXPECT_EQ(store.count(entity), 0) << qPrintable(entity);
    // Content rules are held outside the object context, so rolling it back doesn't touch them.
    // Code that reports a failed import can't assume that nothing at all was changed.
    EXPECT_EQ(rules.store->rules().size(), 1);
}

TEST(LibraryArchive, ImagesAreDecodedUnderLimits)
{
    EXPECT_TRUE(archiveimages::isAcceptable(QByteArray()));
    EXPECT_TRUE(archiveimages::isAcceptable(png()));
    // Bytes in no known image format are let through: the check is about what decoding would cost,
    // not about whether the data is an image.
    EXPECT_TRUE(archiveimages::isAcceptable(QByteArray("not an image format anyone reads")));
    EXPECT_FALSE(archiveimages::isAcceptable(pngClaiming(100000, 100000)));
    // 16000 × 16000 pixels at four bytes each come to 1,024,000,000 bytes, claimed by a file of
    // well under a kilobyte.
    EXPECT_FALSE(archiveimages::isAcceptable(pngClaiming(16000, 16000))) << "beyond the allocation limit";
    // Signature and header chunk take 8 + 25 = 33 bytes, so a cut at 40 leaves the size readable
    // and harmless but the pixel data missing. Looking at the header alone would accept it.
    EXPECT_FALSE(archiveimages::isAcceptable(png().left(40))) << "a cut-off PNG";

    Store store;
    VelmoStruct archive;
    archive.applications = {{"org.example.Bomb", pngClaiming(16000, 16000), "Bomb", "/b"}};
    PasteItemStruct item;
    item.baseUniformType = "public.png";
    item.checksum = "bomb0001";
    item.timestamp = at(0);
    item.thumbnailImage = pngClaiming(100000, 1);
    archive.items = {item};
    const auto report = libraryarchive::applyArchive(archive, store.ctx(), nullptr);
    // One icon and one thumbnail. The records they came in are still stored, just without their
    // images, as the two lookups below show.
    EXPECT_EQ(report.imagesDropped, 2);
    EXPECT_FALSE(store.one(Application::entityName, "bundleID == %@", {"org.example.Bomb"})->value("icon").isValid());
    EXPECT_FALSE(store.one(PasteItem::entityName, "checksum == %@", {"bomb0001"})->value("thumbnailImage").isValid());
}

TEST(LibraryArchive, CreateFromRecordLeavesRemovedFromAllAndDoesNotSave)
{
    Store store;
    PasteItemStruct s;
    s.baseUniformType = "public.utf8-plain-text";
    s.checksum = "c0ffee00";
    s.timestamp = at(10);
    s.removedFromAll = true;
    s.listName = "Nowhere";
    s.appBundleID = "org.example.None";
    // Creates the item without the steps that applyArchive adds around it. The record asks for
    // removedFromAll, but the created item has it false, so a caller that needs the flag has to
    // set it, and has to save as well.
    auto item = pasteitem::create(s, store.ctx());
    EXPECT_FALSE(item->value("removedFromAll").toBool());
    EXPECT_EQ(item->value("sortOrder").toLongLong(), 0);
    EXPECT_FALSE(item->toOne("list"));
    EXPECT_FALSE(item->value("appBundleID").isValid());
    // The record has no content entries, and a content object is made all the same.
    EXPECT_TRUE(item->toOne("itemData"));
    EXPECT_TRUE(store.ctx().hasChanges());
}

// ---- through files and background contexts ------------------------------------

TEST(LibraryArchive, RejectedFileAppliesNothing)
{
    Store store;
    Rules rules;
    // The excludeRules key is missing here, which makes the file unreadable as an archive although
    // the records before it are well formed.
    const QString path = writeTemp(R"({"lists":[{"listStyle":1,"listType":0,"name":"L","sortWeight":0}],
        "applications":[{"bundleID":"a","icon":"","name":"","path":""}],"items":[],
        "contentExcludeRules":[{"kind":"textContains","pattern":"x","enabled":true,"isCaseSensitive":false}]})");
    EXPECT_THROW(concurrencytest::await(libraryarchive::importArchive(path, store.controller, rules.store.get())), Error);
    EXPECT_EQ(store.count(PasteList::entityName), 0);
    EXPECT_EQ(store.count(Application::entityName), 0);
    // In contrast to a save that fails, a file that doesn't decode leaves the content rules alone
    // too, even the valid one in this file.
    EXPECT_TRUE(rules.store->rules().isEmpty());

    // A plain try block is used because EXPECT_THROW checks the type but gives no access to the
    // error's code. ADD_FAILURE covers the case where nothing is thrown.
    try {
        concurrencytest::await(libraryarchive::importArchive(path + ".missing", store.controller, rules.store.get()));
        ADD_FAILURE() << "a missing file was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), CocoaError::FileReadNoSuchFile);
    }
}

TEST(LibraryArchive, ExportAndImportThroughBackgroundContexts)
{
    Store source;
    Rules sourceRules;
    buildFixture(source.ctx(), *sourceRules.store);
    const auto exported = concurrencytest::await(
        libraryarchive::makeArchiveData(source.controller, std::nullopt, sourceRules.store.get()));
    EXPECT_EQ(exported.itemCount, 7);

    Store target;
    // The import saves through a background context. Merging lets the main context, which the
    // checks below query, take up what was saved there.
    target.ctx().setAutomaticallyMergesChangesFromParent(true);
    Rules targetRules;
    const auto report = concurrencytest::await(
        libraryarchive::importArchive(writeTemp(exported.data), target.controller, targetRules.store.get()));
    EXPECT_EQ(report.itemsAdded, 6);
    EXPECT_EQ(report.contentExcludeRulesAdded, 2);
    EXPECT_EQ(target.count(PasteItem::entityName), 6);
    const auto again = libraryarchive::makeArchiveData(std::nullopt, target.ctx(), targetRules.store.get());
    EXPECT_EQ(again.data.toStdString(), exported.data.toStdString());
}

TEST(LibraryArchive, ImportReportsItsProgressInSteps)
{
    Store source;
    Rules sourceRules;
    buildFixture(source.ctx(), *sourceRules.store);
    const auto exported = libraryarchive::makeArchiveData(std::nullopt, source.ctx(), sourceRules.store.get());
    Store target;
    Rules targetRules;
    QList<double> fractions;
    // The callback writes to a local list by reference, so the import must be awaited here;
    // reading or destroying the list while the import runs would be a race.
    concurrencytest::await(libraryarchive::importArchive(writeTemp(exported.data), target.controller,
                                                         targetRules.store.get(),
                                                         [&](double fraction) { fractions << fraction; }));
    // Applications and rules, then the items one by one, then the end.
    ASSERT_GE(fractions.size(), 2);
    // The first step must already show progress without claiming to be finished, so it lies
    // strictly between 0 and 1.
    EXPECT_GT(fractions[0], 0.0);
    EXPECT_LT(fractions[0], 1.0);
    EXPECT_EQ(fractions.last(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST(LibraryArchive, ALongImportMovesItsProgressWhileItemsAreApplied)
{
    VelmoStruct archive;
    archive.items = textItems(1000);
    Store target;
    Rules targetRules;
    QList<double> fractions;
    const auto report = concurrencytest::await(libraryarchive::importArchive(
        writeTemp(archivecoding::encodeArchive(archive)), target.controller, targetRules.store.get(),
        [&](double fraction) { fractions << fraction; }));
    EXPECT_EQ(report.itemsAdded, 1000);
    // About a hundred steps on the way, each further than the one before.
    EXPECT_GE(fractions.size(), 100);
    // With greater_equal, adjacent_find looks for a neighbour that fails to grow. Finding none
    // means the fractions rise strictly, which is more than the is_sorted check in the test before
    // asks for.
    EXPECT_TRUE(std::adjacent_find(fractions.begin(), fractions.end(), std::greater_equal<double>()) == fractions.end());
    // Guards against steps that jump to the end early: halfway through the reports the import must
    // still be under way.
    EXPECT_LT(fractions[fractions.size() / 2], 1.0);
    EXPECT_EQ(fractions.last(), 1.0);
}

namespace {

// A store in a file of its own (the in-memory one keeps every row in memory).
struct FileStore {
    // Must stay declared before the controller. Members are built in order, and the controller's
    // path comes from this directory; they are destroyed in reverse, so the database is gone
    // before its directory is removed.
    QTemporaryDir dir;
    PersistenceController controller{QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite"))};
    FileStore() { controller.setupContainerAndWait(); }
    ManagedObjectContext& ctx() { return *controller.viewContext(); }
};

// Checksums of the list's members, first first.
QStringList memberChecksums(ManagedObjectContext& c, const QString& listName)
{
    FetchRequest request(PasteItem::entityName);
    request.predicate = Predicate::parse(QStringLiteral("list.name == %@"), {listName});
    // Ascending, since the smallest order is the top of a list sorted by hand. Negative orders
    // from imports therefore come first.
    request.sortDescriptors = {{QStringLiteral("sortOrder"), true}};
    QStringList checksums;
    for (const auto& item : c.fetch(request))
        checksums << item->value("checksum").toString();
    return checksums;
}

// What a failed import must leave as it was: every object's identity and
// placement, and the count of each entity, a line each.
std::string storeSnapshot(ManagedObjectContext& c)
{
    QStringList lines;
    for (const QString& entity : {PasteItem::entityName, PasteItemData::entityName, PasteList::entityName,
                                  Application::entityName, ExcludeRule::entityName})
        lines << QStringLiteral("%1: %2").arg(entity).arg(c.count(FetchRequest(entity)));
    for (const auto& item : c.fetch(PasteItem::fetchRequest())) {
        const ObjectPtr list = item->toOne("list");
        const ObjectPtr app = item->toOne("app");
        // The four values go into one arg call, which replaces the placeholders in a single pass.
        // With chained calls, a checksum or name containing "%2" would be taken for a placeholder.
        lines << QStringLiteral("item %1 %2 %3 %4").arg(item->value("checksum").toString(),
                                                       list ? list->value("name").toString() : QString(),
                                                       app ? app->value("bundleID").toString() : QString(),
                                                       item->value("sortOrder").toString());
    }
    for (const auto& list : c.fetch(PasteList::fetchRequest()))
        lines << QStringLiteral("list %1 %2").arg(list->value("name").toString(), list->value("sortType").toString());
    for (const auto& app : c.fetch(Application::fetchRequest()))
        lines << QStringLiteral("app %1").arg(app->value("bundleID").toString());
    // Sorting makes the text independent of the order in which objects are fetched. Capitals sort
    // before small letters, so the count lines come first, starting with Application.
    std::sort(lines.begin(), lines.end());
    return lines.join(u'\n').toStdString();
}

} // namespace

TEST(LibraryArchive, ALargeImportIsSavedInBatchesWithinBoundedMemory)
{
    FileStore store;
    // Short text items in a list sorted by hand.
    constexpr int count = 12000;
    QString path;
    {
        // Kept in a block of its own so that the 12000 records are released before the memory
        // baseline is taken below.
        VelmoStruct archive;
        archive.lists = {{1, 0, QStringLiteral("Imported"), 0, std::nullopt, qint16(1)}};
        archive.items = textItems(count, QStringLiteral("large"), QStringLiteral("Imported"));
        path = writeTemp(archivecoding::encodeArchive(archive));
    }
    Rules rules;
    QList<double> fractions;
    // The peak is a high-water mark for the whole process. Without the reset, a higher peak from
    // an earlier test or from building the archive would hide the import's growth, so the test
    // stops if it can't be reset.
    ASSERT_TRUE(testsupport::resetPeakResident());
    const qint64 before = testsupport::peakResidentBytes();
    const auto report = concurrencytest::await(libraryarchive::importArchive(
        path, store.controller, rules.store.get(), [&](double fraction) { fractions << fraction; }), 60000);
    const qint64 grown = testsupport::peakResidentBytes() - before;
    EXPECT_EQ(report.itemsAdded, count);
    // Each item decoded as it is read and one batch of objects: about 2 KB
    // an item here (6 KB with the whole tree and every object to one save).
    // The sanitisers' shadow memory and the up to 256 MB of freed blocks they
    // hold back count in the resident size too: a gross bound there, the
    // normal tree keeps the tight one.
#ifdef VELMO_SANITIZED
    constexpr qint64 kBytesAnItem = 48 * 1024;
#else
    constexpr qint64 kBytesAnItem = 4096;
#endif
    // For 12000 items the bound is 49,152,000 bytes, about 47 MiB, and about 562 MiB in a
    // sanitised build. It is proportional to the count, so the count can be changed without
    // touching it.
    EXPECT_LT(grown, qint64(count) * kBytesAnItem) << "grew by " << grown / (1 << 20) << " MiB";
    EXPECT_GE(fractions.size(), 100);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // The batches keep the archive's order at the top of the list.
    const QStringList members = memberChecksums(store.ctx(), QStringLiteral("Imported"));
    ASSERT_EQ(members.size(), count);
    // Samples 13 members, from 0 to 11964, to keep the output short if the order is wrong. The
    // last member is checked separately because the stride doesn't reach it.
    for (int i = 0; i < count; i += 997)
        EXPECT_EQ(members[i], QStringLiteral("large-%1").arg(i));
    EXPECT_EQ(members.last(), QStringLiteral("large-%1").arg(count - 1));
}

TEST(LibraryArchive, AnImportThatFailsLateLeavesTheStoreAsItWas)
{
    // A store with a list sorted by hand, an application and items.
    FileStore store;
    auto& c = store.ctx();
    auto kept = makeList(c, "Kept", 0, 1, 0, 1);
    auto keptApp = makeApp(c, "org.example.Kept", "Kept", "/kept", QVariant());
    for (int i = 0; i < 3; ++i) {
        auto item = makeItem(c, QStringLiteral("kept-%1").arg(i), QStringLiteral("kept %1").arg(i), at(100 + i));
        item->setToOne("list", kept);
        item->setToOne("app", keptApp);
        // Orders 1000, 2000 and 3000 put kept-0 on top, which is the order the checks after a
        // failed import expect.
        item->setValue("sortOrder", 1000 * (i + 1));
    }
    c.save();

    // More than two batches: new items in a new list, in the kept one, of a
    // new application and a kept one, and one already stored.
    constexpr int count = 2 * libraryarchive::importBatchSize + 700;
    VelmoStruct archive;
    archive.lists = {{1, 0, QStringLiteral("Kept"), 0, std::nullopt, qint16(1)},
                     {1, 0, QStringLiteral("New"), 1, std::nullopt, qint16(1)}};
    archive.applications = {{QStringLiteral("org.example.New"), {}, QStringLiteral("New"), QStringLiteral("/new")},
                            {QStringLiteral("org.example.Kept"), {}, QStringLiteral("Kept"), QStringLiteral("/kept")}};
    archive.excludeRuleStruct = {{QStringLiteral("org.example.New"), true}};
    archive.items = textItems(count, QStringLiteral("new"));
    for (int i = 0; i < count; ++i) {
        // The two remainders are independent, so new and kept lists occur with both new and kept
        // applications. Item 0 goes to Kept and item 1 to New, which is why those two head their
        // lists at the end.
        archive.items[i].listName = i % 3 == 0 ? QStringLiteral("Kept") : QStringLiteral("New");
        archive.items[i].appBundleID = i % 2 == 0 ? QStringLiteral("org.example.New") : QStringLiteral("org.example.Kept");
    }
    // Takes the checksum of a stored item. As 7 % 3 is 1, its record names the list New, but the
    // stored item has to stay in Kept.
    archive.items[7].checksum = QStringLiteral("kept-1");
    const std::string before = storeSnapshot(c);
    // Makes sure the snapshot holds real content before it serves as the reference; two empty
    // snapshots would compare equal and prove nothing.
    ASSERT_TRUE(before.starts_with("Application: 1\n")) << before;

    struct Case {
        const char* name;
        std::function<void()> import;
    };
    // The count is two batches plus 700, so this index is two batches plus 400. Both failures thus
    // strike when two full batches have already been saved, the case where undoing takes more than
    // dropping unsaved changes.
    const qsizetype late = count - 300;
    const std::vector<Case> cases{
        {"a record that does not decode, late in the file",
         [&] {
             QByteArray bytes = archivecoding::encodeArchive(archive);
             // The quotes are part of the search text, so a shorter number can't match the start
             // of a longer one. Replacing them too leaves valid JSON with a number where the
             // checksum string belongs, so the record fails and not the syntax.
             const QByteArray bad = QStringLiteral("\"new-%1\"").arg(late).toUtf8();
             ASSERT_TRUE(bytes.contains(bad));
             bytes.replace(bad, "17");
             Rules rules;
             concurrencytest::await(libraryarchive::importArchive(writeTemp(bytes), store.controller, rules.store.get()), 60000);
         }},
        {"a save that fails after two batches were saved",
         [&] {
             ContextPtr background = store.controller.newBackgroundContext();
             background->performAndWait([&] {
                 ArchiveImportReport report;
                 bool refused = false;
                 // Applications go in before the items, because an item is linked to an
                 // application that can be found by its identifier.
                 libraryarchive::applyApplicationsAndRules(archive, *background, report);
                 // The callback runs many times once the late index is reached, and std::exchange
                 // lets the first of those calls alone insert the refused object. The error must
                 // then travel out through performAndWait for the test to see it.
                 libraryarchive::applyListsAndItems(archive, *background, report, [&](qsizetype done) {
                     // An object the store refuses, in the last batch.
                     if (done >= late && !std::exchange(refused, true))
                         background->insertNewObject(PasteItem::entityName)->setValue("copyCount", QVariant());
                 }, libraryarchive::importBatchSize);
             });
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_THROW(test.import(), Error);
        // The main context may still hold values read before the import. Refreshing makes the
        // snapshot reflect the store itself.
        c.refreshAllObjects();
        EXPECT_EQ(storeSnapshot(c), before);
        EXPECT_EQ(memberChecksums(c, "Kept").join(u' ').toStdString(), "kept-0 kept-1 kept-2");
    }

    // The same archive, whole, imports in batches as one would.
    Rules rules;
    // Runs on the store that has just been through both failures, so leftovers from them would
    // show here as items already stored.
    const auto report = concurrencytest::await(
        libraryarchive::importArchive(writeTemp(archivecoding::encodeArchive(archive)), store.controller, rules.store.get()),
        60000);
    EXPECT_EQ(report.itemsAdded, count - 1);
    EXPECT_EQ(report.itemsAlreadyStored, 1);
    const QStringList keptMembers = memberChecksums(c, "Kept");
    // The items for Kept are those with i % 3 == 0, and (count + 2) / 3 is that number rounded up:
    // ten items would give 0, 3, 6 and 9, so 4. Item 7 isn't among them.
    ASSERT_EQ(keptMembers.size(), 3 + (count + 2) / 3);
    EXPECT_EQ(keptMembers.first(), "new-0");
    EXPECT_EQ(keptMembers.mid(keptMembers.size() - 3), QStringList({"kept-0", "kept-1", "kept-2"}));
    EXPECT_EQ(memberChecksums(c, "New").value(0), "new-1");
    // The one rule in the archive, added once; neither failed attempt left a copy behind.
    EXPECT_EQ(store.controller.viewContext()->count(ExcludeRule::fetchRequest()), 1);
}

TEST(LibraryArchive, AFileOverTheLimitIsRefusedUnread)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.json"));
    QFile huge(path);
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    // One byte over the limit is the smallest size that has to be refused, so this tests the edge
    // of the limit itself.
    ASSERT_TRUE(huge.resize(libraryarchive::maximumArchiveFileSize + 1));  // sparse: no disk used
    huge.close();
    try {
        libraryarchive::readArchive(path);
        ADD_FAILURE() << "a file over the limit was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 263);
        // The message has to name the limit, so a change to maximumArchiveFileSize also needs a
        // change to this text.
        EXPECT_TRUE(e.localizedDescription().contains(QStringLiteral("1 GiB")));
    }
}

TEST(LibraryArchive, ProposedFileName)
{
    // Single digits are padded with zeros, which makes the names sort by date. The seven seconds
    // are dropped, so two exports within one minute are offered the same name.
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::LocalTime);
    EXPECT_EQ(libraryarchive::proposedFileName(local), "Velmo-Export-2026-03-04-05-06.json");
}
