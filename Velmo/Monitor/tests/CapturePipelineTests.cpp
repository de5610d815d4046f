/*
 * Runs copies through the capture and checks what ends up in the store, then checks the
 * application records and icons behind them. Capture tests queue a CaptureValue, or call the
 * capture's pasteboard entry, wait with drain() and then read the items, application records and
 * diagnostic events; reading before the drain could miss work still queued. The icon and
 * application tests call sourceapplications directly, with images and desktop entries they write
 * themselves. Those files go below XDG_DATA_HOME, so the variable has to name a scratch folder and
 * not a user's own data.
 */
#include "MonitorTestSupport.h"

#include "Platform/Desktop/DesktopEntry.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QImage>

#include <functional>

using namespace platform;
using namespace monitortest;

namespace {

const QString kText = QStringLiteral("public.utf8-plain-text");

// Stands in for the snapshot taken when a pasteboard is read; the source identifier and the start
// time are what vary, the rest is fixed to one item and one change.
PasteboardDiagnosticSnapshot snapshotFor(const QString& bundleID)
{
    PasteboardDiagnosticSnapshot s;
    s.startDate = QDateTime::currentDateTimeUtc();
    s.changeCount = 1;
    s.attribution = PasteboardSourceAttribution::lastFrontmost;
    s.hasSourceApp = true;
    s.sourceBundleID = bundleID;
    s.itemCount = 1;
    return s;
}

// Two different texts whose 32-bit checksums are equal.
std::pair<QString, QString> collidingTexts()
{
    QHash<QString, QString> seen;
    // The loop has no limit because a repeat has to come: among 32-bit sums one is expected after
    // roughly 80,000 texts. The number makes each text unique, so an equal sum means a real
    // collision and not the same text again.
    for (int i = 0;; ++i) {
        const QString text = QStringLiteral("collision candidate %1").arg(i);
        const QString sum = Checksum::getSHA1Hash(text.toUtf8());
        auto it = seen.find(sum);
        // The older text goes first in the pair.
        if (it != seen.end())
            return {it.value(), text};
        seen.insert(sum, text);
    }
}

} // namespace

// The helper below has the same name as the fixture's capture object and hides it, which is why
// the object is written StoreFixture::capture throughout these tests.
class CapturePipeline : public StoreFixture {
protected:
    void capture(UniversalPasteboard pasteboard, const QString& bundleID = QStringLiteral("org.example.Editor"),
                 bool remote = false)
    {
        CaptureValue value;
        value.remote = remote;
        // An empty identifier leaves the source application unset, which is how the remote copies
        // are queued.
        if (!bundleID.isEmpty())
            value.sourceApp = app(bundleID, QStringLiteral("Editor"));
        value.pasteboard = std::move(pasteboard);
        value.snapshot = snapshotFor(bundleID);
        value.newChange = true;
        // Queues the value and returns; the result can be relied on after drain().
        StoreFixture::capture->enqueue(std::move(value));
    }
};

// The capture remembers each application's record between copies: a record
// deleted or given another identifier in between is not used again.
TEST_F(CapturePipeline, AnApplicationRecordChangedBetweenTwoCopiesIsNotUsedAgain)
{
    struct Case {
        const char* bundleID;
        std::function<void(const ObjectPtr&, ManagedObjectContext&)> change;
    };
    // One record disappears, the other lives on under a different identifier. A remembered object
    // that is merely checked for existence would pass the first case and fail the second.
    const Case cases[] = {
        {"org.example.Deleted", [](const ObjectPtr& app, ManagedObjectContext& context) { context.deleteObject(app); }},
        {"org.example.Renamed",
         [](const ObjectPtr& app, ManagedObjectContext&) {
             app->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.Elsewhere"));
         }},
    };
    auto& view = *store->viewContext();
    for (const Case& c : cases) {
        const QString bundleID = QString::fromLatin1(c.bundleID);
        // The first copy makes the record, the next one finds it.
        capture(read({textItem(bundleID + QStringLiteral(" first"))}), bundleID);
        capture(read({textItem(bundleID + QStringLiteral(" again"))}), bundleID);
        ASSERT_TRUE(drain());
        const ObjectPtr before = application(bundleID);
        ASSERT_TRUE(before) << c.bundleID;
        // The ID is copied before the change, so the later comparison need not ask a record that
        // may have been deleted.
        const ObjectID beforeID = before->objectID();
        c.change(before, view);
        // The change is saved before the next copy is queued, so that the capture meets it in the
        // store.
        view.save();

        capture(read({textItem(bundleID + QStringLiteral(" second"))}), bundleID);
        ASSERT_TRUE(drain());
        ObjectPtr second;
        // The two earlier copies can still be among the items, so the new one is picked by its
        // text.
        for (const ObjectPtr& item : items())
            if (item->value(QStringLiteral("text")).toString() == bundleID + QStringLiteral(" second"))
                second = item;
        ASSERT_TRUE(second) << c.bundleID;
        const ObjectPtr app = second->toOne(QStringLiteral("app"));
        ASSERT_TRUE(app) << c.bundleID;
        // In both cases a new record is expected. The identifier check rules out the renamed
        // record, and the last comparison shows that a lookup by identifier leads to the very
        // record the item points to.
        EXPECT_NE(app->objectID(), beforeID) << c.bundleID;
        EXPECT_EQ(app->value(QStringLiteral("bundleID")).toString(), bundleID) << c.bundleID;
        const ObjectPtr stored = application(bundleID);
        ASSERT_TRUE(stored) << c.bundleID;
        EXPECT_EQ(stored->objectID(), app->objectID()) << c.bundleID;
    }
}

// A repeated copy has to update the stored item: count raised, removal undone, time not set back.
// The application's count and the diagnostic events have to agree with that.
TEST_F(CapturePipeline, SameTextTwiceIsOneItemCopiedTwice)
{
    EventLog events;
    capture(read({textItem(QStringLiteral("hello world"))}));
    ASSERT_TRUE(drain());
    auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    const QDateTime first = stored[0]->value(QStringLiteral("timestamp")).toDateTime();
    // Hides the item by hand, so that the second copy has a flag to clear.
    stored[0]->setValue(QStringLiteral("removedFromAll"), true);
    store->viewContext()->save();

    QList<ObjectID> updatedIDs;
    // Connected after the first copy has drained, so the list holds the outcome of the second one
    // alone.
    QObject::connect(StoreFixture::capture.get(), &PasteboardCapture::captureFinished,
                     [&](const CaptureOutcome& outcome) { updatedIDs = outcome.updatedItemIDs; });
    capture(read({textItem(QStringLiteral("hello world"))}));
    ASSERT_TRUE(drain());

    stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("copyCount")).toLongLong(), 2);
    EXPECT_FALSE(stored[0]->value(QStringLiteral("removedFromAll")).toBool());
    // Not strictly greater: both copies may fall on the same clock tick.
    EXPECT_GE(stored[0]->value(QStringLiteral("timestamp")).toDateTime(), first);
    EXPECT_EQ(stored[0]->value(QStringLiteral("text")).toString(), QStringLiteral("hello world"));
    ASSERT_EQ(updatedIDs.size(), 1);
    EXPECT_EQ(updatedIDs[0], stored[0]->objectID());

    auto editor = application(QStringLiteral("org.example.Editor"));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->value(QStringLiteral("copyCount")).toLongLong(), 2);
    EXPECT_EQ(editor->value(QStringLiteral("name")).toString(), QStringLiteral("Editor"));
    const ObjectPtr itemApp = stored[0]->toOne(QStringLiteral("app"));
    ASSERT_TRUE(itemApp);
    EXPECT_EQ(itemApp->objectID(), editor->objectID());

    const auto captures = events.named(QStringLiteral("pasteboard.capture"));
    ASSERT_EQ(captures.size(), 2);
    // The first copy counts as one new item and no existing one, the second the other way round.
    EXPECT_EQ(captures[0].integer(QStringLiteral("newItems")), 1);
    EXPECT_EQ(captures[0].integer(QStringLiteral("existingItems")), 0);
    EXPECT_EQ(captures[1].integer(QStringLiteral("newItems")), 0);
    EXPECT_EQ(captures[1].integer(QStringLiteral("existingItems")), 1);
    // "hello world" is 5 + 1 + 5 = 11 bytes of UTF-8.
    EXPECT_EQ(captures[1].integer(QStringLiteral("storedBytes")), 11);
    EXPECT_EQ(captures[1].outcome, DiagnosticOutcome::success);
    EXPECT_EQ(captures[1].level, DiagnosticLevel::info);
    EXPECT_TRUE(captures[1].duration.has_value());
    // The sound belongs to the copy and not to a new item, so the repeat plays it as well.
    EXPECT_EQ(soundsPlayed, 2);
}

// Nothing is drained between the six copies, so a later one may be queued before the first has
// been stored. It still has to find that item: one record with a count of 6, not several with
// smaller counts.
TEST_F(CapturePipeline, QuickCopiesOfTheSameContentNeverMakeTwoItems)
{
    for (int i = 0; i < 6; ++i)
        capture(read({textItem(QStringLiteral("copied in a hurry"))}));
    ASSERT_TRUE(drain());
    const auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("copyCount")).toLongLong(), 6);
}

// An equal checksum may suggest a match, but the content has to decide. The third copy meets two
// stored candidates with its checksum and has to raise the count of b, not of the first candidate
// a.
TEST_F(CapturePipeline, DifferentContentSharingAChecksumIsStoredAsTwoItems)
{
    const auto [a, b] = collidingTexts();
    ASSERT_NE(a, b);
    capture(read({textItem(a)}));
    capture(read({textItem(b)}));
    capture(read({textItem(b)}));
    ASSERT_TRUE(drain());
    const auto stored = items();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0]->value(QStringLiteral("checksum")), stored[1]->value(QStringLiteral("checksum")));
    // The indexes rely on items() listing the records in the order they were copied.
    EXPECT_EQ(stored[0]->value(QStringLiteral("text")).toString(), a);
    EXPECT_EQ(stored[1]->value(QStringLiteral("text")).toString(), b);
    EXPECT_EQ(stored[0]->value(QStringLiteral("copyCount")).toLongLong(), 1);
    EXPECT_EQ(stored[1]->value(QStringLiteral("copyCount")).toLongLong(), 2);
}

// Rich text from the word processor's identifier is matched by what it says after being read and
// written again; from other identifiers it is matched byte for byte.
TEST_F(CapturePipeline, WordProcessorRichTextIsComparedAfterARoundTrip)
{
    const QByteArray plain = "{\\rtf1\\ansi Hello}";
    // The \* mark tells an RTF reader to skip a group whose keyword it does not know. The scratch
    // group is therefore lost in a round trip and both inputs come down to "Hello".
    const QByteArray noisy = "{\\rtf1\\ansi{\\*\\velmounknown scratch}Hello}";
    auto rtf = [](const QByteArray& bytes) { return item({{QStringLiteral("public.rtf"), bytes}}); };

    capture(read({rtf(plain)}), QStringLiteral("com.microsoft.Word"));
    capture(read({rtf(noisy)}), QStringLiteral("com.microsoft.Word"));
    ASSERT_TRUE(drain());
    auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("copyCount")).toLongLong(), 2);

    // Any other application: the raw bytes count, so each is an item of its own.
    capture(read({rtf(plain)}), QStringLiteral("org.example.Writer"));
    capture(read({rtf(noisy)}), QStringLiteral("org.example.Writer"));
    capture(read({rtf(noisy)}), QStringLiteral("org.example.Writer"));
    ASSERT_TRUE(drain());
    // One item from the word processor, plus the plain and the noisy bytes as two new ones; the
    // second noisy copy is expected to join the first, giving 1 + 2 = 3.
    EXPECT_EQ(items().size(), 3);
}

// Some applications put several pasteboard items down for what the user sees as one copy. Each row
// gives the source, the items, the aggregate setting and how many items should come out.
TEST_F(CapturePipeline, MergeRulesOfSomeApplicationsKeepOnlyTheFirstItem)
{
    struct Case {
        const char* bundleID;
        QList<PasteboardItem> items;
        bool aggregate;
        // Items added by this row, not the total in the store.
        int expected;
    };
    // The new variable already hides the member within its own initializer, so this-> is needed.
    const QString dir = this->dir.path();
    auto file = [&](const char* name) {
        return item({{QStringLiteral("public.file-url"), QUrl::fromLocalFile(dir + "/" + name).toEncoded()}});
    };
    // The first two rows have the same shape and differ in their source: the preview is dropped
    // for one browser and kept for the other. The last two differ in the setting: three files give
    // three items, or one when aggregated. Each row has content of its own, so that no copy is
    // taken for a repeat of an earlier one.
    const QList<Case> cases = {
        {"com.microsoft.edgemac",
         {textItem("https://example.org/a"), item({{"org.microsoft.link-preview", "preview-a"}})}, false, 1},
        {"org.example.Browser",
         {textItem("https://example.org/b"), item({{"org.microsoft.link-preview", "preview-b"}})}, false, 2},
        {"ru.keepcoder.Telegram", {file("c.png"), item({{"public.tiff", "tiff-c"}})}, false, 1},
        {"net.shinyfrog.bear",
         {textItem("note d"), item({{"net.shinyfrog.bear.note-uuid-pasteboard-type", "uuid-d"}})}, false, 1},
        {"com.apple.finder", {file("e1.txt"), file("e2.txt"), file("e3.txt")}, false, 3},
        {"com.apple.finder", {file("f1.txt"), file("f2.txt"), file("f3.txt")}, true, 1},
    };
    int total = 0;
    for (const Case& c : cases) {
        // Set before the pasteboard is read and queued, and for each row, because the value would
        // otherwise carry over from the row before.
        settings->setBool(QStringLiteral("enableAggregate"), c.aggregate);
        MemoryPasteboard pasteboard;
        pasteboard.simulateExternalChange(c.items);
        capture(UniversalPasteboard::readForCapture(pasteboard, PasteboardReadPolicy{}), QString::fromLatin1(c.bundleID));
        ASSERT_TRUE(drain());
        // The store is not emptied between rows, so the expected totals run 1, 3, 4, 5, 8, 9.
        total += c.expected;
        EXPECT_EQ(items().size(), total) << c.bundleID << " aggregate " << c.aggregate;
    }
}

// With no source application and the remote flag set, the copies are credited to the record kept
// for remote clipboards. The equal text still makes a single item, while that record counts both
// copies.
TEST_F(CapturePipeline, RemoteCopiesCountTowardsTheRemoteDevice)
{
    capture(read({textItem(QStringLiteral("from the phone"))}), QString(), true);
    capture(read({textItem(QStringLiteral("from the phone"))}), QString(), true);
    ASSERT_TRUE(drain());
    auto remote = application(QStringLiteral("com.apple.is-remote-clipboard"));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->value(QStringLiteral("name")).toString(), QStringLiteral("Remote Device"));
    EXPECT_EQ(remote->value(QStringLiteral("copyCount")).toLongLong(), 2);
    EXPECT_EQ(items().size(), 1);
}

// Fills the queue far beyond what quick copying would, to show that nothing is dropped or merged
// under load.
TEST_F(CapturePipeline, ThousandDistinctCopiesAllBecomeItems)
{
    EventLog events;
    for (int i = 0; i < 1000; ++i)
        capture(read({textItem(QStringLiteral("distinct copy number %1").arg(i))}));
    ASSERT_TRUE(drain(120000));
    const auto stored = items();
    ASSERT_EQ(stored.size(), 1000);
    QSet<QString> texts;
    for (const auto& item : stored) {
        texts.insert(item->value(QStringLiteral("text")).toString());
        EXPECT_EQ(item->value(QStringLiteral("copyCount")).toLongLong(), 1);
    }
    // A thousand records could still hide a lost text behind a doubled one; a thousand different
    // texts cannot.
    EXPECT_EQ(texts.size(), 1000);
    EXPECT_EQ(events.named(QStringLiteral("pasteboard.capture")).size(), 1000);
}

// Goes through capturePasteboard, the step before the queue, which marks the change as handled and
// may drop the HTML of certain sources. The rows lie on both sides of the limits: the
// spreadsheet's HTML stays at 100000 bytes and goes at 100001, but only if it comes before the
// text.
TEST_F(CapturePipeline, CaptureEntryMarksHandledAndKeepsOnlyTextForSpreadsheetAndConsoleCases)
{
    qint64 handled = 0;
    QList<qint64> marked;
    // These two functions read and write the handled change count; here a local variable takes the
    // place of lasting storage, and the list records each write.
    StoreFixture::capture->setChangeCountHandling([&] { return handled; }, [&](qint64 c) {
        marked.append(c);
        handled = c;
    });
    struct Case {
        const char* bundleID;
        qsizetype htmlBytes;
        bool htmlFirst;
        bool keepsHTML;
    };
    const Case cases[] = {
        {"com.microsoft.Excel", 100000, true, true},
        {"com.microsoft.Excel", 100001, true, false},
        {"com.microsoft.Excel", 100001, false, true},
        {"org.example.Sheets", 100001, true, true},
        {"com.parallels.desktop.console", 50, false, false},
        {"com.parallels.desktop.console", 60, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        const QByteArray suffix = QByteArray::number(n);
        // Gives exactly htmlBytes bytes that differ from row to row: in row 2, 100000 times 'x'
        // and then "2" make 100001. Equal bytes in two rows could be taken for a repeated copy.
        const QByteArray sized = QByteArray(c.htmlBytes - suffix.size(), 'x') + suffix;
        const auto htmlEntry = std::pair{QStringLiteral("public.html"), sized};
        const auto textEntry = std::pair{kText, QByteArray("cells ") + QByteArray::number(n)};
        MemoryPasteboard pasteboard;
        // The order of the entries is part of the case, because which type comes first can decide
        // whether the HTML is kept.
        pasteboard.simulateExternalChange({c.htmlFirst ? item({htmlEntry, textEntry}) : item({textEntry, htmlEntry})});
        StoreFixture::capture->capturePasteboard(pasteboard, app(QString::fromLatin1(c.bundleID)), false,
                                                 PasteboardReadPolicy{}, snapshotFor(QString::fromLatin1(c.bundleID)));
        // Checked before the drain: the change has to be marked by the time the call returns, not
        // once the item is stored.
        EXPECT_EQ(handled, pasteboard.changeCount());
        ASSERT_TRUE(drain());
        const auto stored = items();
        // Each row has to add one item; last() below then gives the one just captured.
        ASSERT_EQ(stored.size(), n);
        const auto data = pasteitemdata::getPasteItemDataArray(*stored.last()->toOne(QStringLiteral("itemData")));
        QStringList types;
        for (const auto& d : data)
            types.append(d.type);
        EXPECT_EQ(types.contains(QStringLiteral("public.html")), c.keepsHTML) << c.bundleID << " " << c.htmlBytes;
        // The plain text has to survive in each row, whether or not the HTML does.
        EXPECT_TRUE(types.contains(kText));
    }
    // One mark for each of the six rows. The comparison of counts inside the loop could also be
    // met by a value left from an earlier row.
    EXPECT_EQ(marked.size(), 6);
}

// The check answers true when the copy may be captured and false when it is excluded. The first
// argument turns the check on, the second is the known source and the third is asked for the
// frontmost application.
TEST_F(CapturePipeline, ApplicationExclusionNeedsAnEnabledRule)
{
    auto& view = *store->viewContext();
    auto excluded = view.insertNewObject(Application::entityName);
    excluded->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.Vault"));
    auto rule = view.insertNewObject(ExcludeRule::entityName);
    rule->setValue(QStringLiteral("enabled"), true);
    rule->setToOne(QStringLiteral("app"), excluded);
    auto allowed = view.insertNewObject(Application::entityName);
    allowed->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.Notes"));
    // A rule that exists but is switched off has to let its application through, so both kinds are
    // stored.
    auto off = view.insertNewObject(ExcludeRule::entityName);
    off->setValue(QStringLiteral("enabled"), false);
    off->setToOne(QStringLiteral("app"), allowed);
    view.save();

    auto none = [] { return std::optional<RunningApplication>(); };
    auto& c = *StoreFixture::capture;
    EXPECT_FALSE(c.excludedApplicationCheck(true, app(QStringLiteral("org.example.Vault")), none));
    // The same application passes once the check is turned off.
    EXPECT_TRUE(c.excludedApplicationCheck(false, app(QStringLiteral("org.example.Vault")), none));
    EXPECT_TRUE(c.excludedApplicationCheck(true, app(QStringLiteral("org.example.Notes")), none));
    EXPECT_TRUE(c.excludedApplicationCheck(true, app(QStringLiteral("org.example.Unknown")), none));
    // With neither a source nor a frontmost application there is nothing to judge, and the answer
    // is no.
    EXPECT_FALSE(c.excludedApplicationCheck(true, std::nullopt, none));
    // This differs from having no application at all: one is known, but it has no identifier a
    // rule could match, so the copy is allowed.
    RunningApplication nameless;
    nameless.pid = 77;
    EXPECT_TRUE(c.excludedApplicationCheck(true, nameless, none));
    // Without a given source the frontmost application is judged.
    auto vaultInFront = [this] { return std::optional<RunningApplication>(app(QStringLiteral("org.example.Vault"))); };
    EXPECT_FALSE(c.excludedApplicationCheck(true, std::nullopt, vaultInFront));
}

// An item whose data is empty is skipped without failing the copy it came with; the readable item
// is stored and counted as the one new item.
TEST_F(CapturePipeline, ItemsWithoutReadableBytesAreLeftOutAndOthersStay)
{
    UniversalPasteboard pasteboard = read({textItem(QStringLiteral("kept"))});
    pasteboard.items.append({PasteItemDataStruct{QStringLiteral("public.png"), QByteArray()}});
    // Adds an entry for the added item too, keeping the URL list in step with the items.
    pasteboard.urls.append(std::nullopt);
    EventLog events;
    capture(pasteboard);
    ASSERT_TRUE(drain());
    EXPECT_EQ(items().size(), 1);
    const auto captures = events.named(QStringLiteral("pasteboard.capture"));
    ASSERT_EQ(captures.size(), 1);
    EXPECT_EQ(captures[0].integer(QStringLiteral("newItems")), 1);
}

// Uses the fixture for its store; the tests call sourceapplications directly and queue no copies.
class SourceApplications : public StoreFixture {};

// Many applications ship only a scalable icon (as xterm does): it is found in
// the theme's scalable folder and stored as a PNG drawn at 128 px; a theme the
// user's theme inherits from is searched as well.
TEST_F(SourceApplications, ScalableAndInheritedThemeIconsAreFound)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QString scalable = data + QStringLiteral("/icons/hicolor/scalable/apps");
    QDir().mkpath(scalable);
    QFile svg(scalable + QStringLiteral("/velmo-test-vector.svg"));
    ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
    svg.write(R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><circle cx="24" cy="24" r="20" fill="#2a7"/></svg>)");
    svg.close();
    const auto vector = sourceapplications::iconData(QStringLiteral("velmo-test-vector"));
    ASSERT_TRUE(vector);
    const QImage drawn = QImage::fromData(*vector, "PNG");
    EXPECT_EQ(drawn.size(), QSize(128, 128));
    // The circle's centre at 24 of 48 lands on 64 of 128, well inside its scaled radius of about
    // 53, so the pixel has the plain fill colour. The short form #2a7 stands for 22 aa 77.
    EXPECT_EQ(drawn.pixelColor(64, 64), QColor(0x22, 0xaa, 0x77));

    // The user's theme inherits from another theme that holds the icon.
    const QString themes = data + QStringLiteral("/icons");
    QDir().mkpath(themes + QStringLiteral("/VelmoTestTheme"));
    // The base theme gets a folder and an image but no index.theme, so the search has to manage
    // without one.
    QDir().mkpath(themes + QStringLiteral("/VelmoTestBase/32x32/apps"));
    QFile index(themes + QStringLiteral("/VelmoTestTheme/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Velmo Test\nInherits=VelmoTestBase\nDirectories=\n");
    index.close();
    QImage bitmap(32, 32, QImage::Format_ARGB32);
    bitmap.fill(Qt::red);
    ASSERT_TRUE(bitmap.save(themes + QStringLiteral("/VelmoTestBase/32x32/apps/velmo-test-inherited.png")));
    const QString before = QIcon::themeName();
    // Not found while the test theme is not in use. The same name has to be found after the
    // switch, so a failed search must not be remembered across a change of theme.
    EXPECT_FALSE(sourceapplications::iconData(QStringLiteral("velmo-test-inherited")));
    QIcon::setThemeName(QStringLiteral("VelmoTestTheme"));
    EXPECT_TRUE(sourceapplications::iconData(QStringLiteral("velmo-test-inherited")));
    // The theme name is shared by the whole process and is put back for other tests. The checks in
    // between are EXPECT and not ASSERT, so a failure there does not skip this line.
    QIcon::setThemeName(before);
    EXPECT_FALSE(sourceapplications::iconData(QStringLiteral("velmo-no-such-icon")));
}

// Follows one application record through creation, an unchanged second lookup and a new icon, then
// tries applications that lack a desktop entry or an identifier.
TEST_F(SourceApplications, RunningApplicationsAreFoundOrCreatedWithTheirIcon)
{
    // An icon in the user's icon theme folder.
    const QString icons = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/icons/hicolor/48x48/apps");
    QDir().mkpath(icons);
    QImage small(16, 16, QImage::Format_ARGB32);
    small.fill(Qt::red);
    ASSERT_TRUE(small.save(icons + QStringLiteral("/velmo-test-app.png")));

    auto& view = *store->viewContext();
    RunningApplication running = app(QStringLiteral("org.example.Painter"));
    // No such file exists; the path is expected to be stored as given, and the icon comes from the
    // icon name.
    running.desktopEntryPath = QStringLiteral("/nowhere/org.example.Painter.desktop");
    running.iconName = QStringLiteral("velmo-test-app");
    auto created = sourceapplications::findOrCreate(running, view);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->value(QStringLiteral("name")).toString(), QStringLiteral("org.example.Painter"));
    EXPECT_EQ(created->value(QStringLiteral("path")).toString(), running.desktopEntryPath);
    const QByteArray icon = created->value(QStringLiteral("icon")).toByteArray();
    EXPECT_TRUE(icon.startsWith("\x89PNG"));
    // Saved here so that hasChanges() below speaks for the second lookup alone.
    view.save();
    // Read before the icon is replaced, because the handler is expected to receive this old date.
    const QDateTime stamped = created->value(QStringLiteral("updateDate")).toDateTime();

    // Same icon size: nothing changes. Another size: replaced, old date handed on.
    QList<QDateTime> invalidated;
    sourceapplications::setIconInvalidationHandler([&](const ObjectID&, const QDateTime& old) { invalidated.append(old); });
    EXPECT_EQ(sourceapplications::findOrCreate(running, view), created);
    EXPECT_FALSE(view.hasChanges());
    QImage big(64, 64, QImage::Format_ARGB32);
    big.fill(Qt::blue);
    // Overwrites the same file, so the name still leads there but the stored encoding is out of
    // date.
    ASSERT_TRUE(big.save(icons + QStringLiteral("/velmo-test-app.png")));
    sourceapplications::findOrCreate(running, view);
    // Sizes are compared because the replacement itself depends on the byte count.
    EXPECT_NE(created->value(QStringLiteral("icon")).toByteArray().size(), icon.size());
    ASSERT_EQ(invalidated.size(), 1);
    EXPECT_EQ(invalidated[0], stamped);
    // The handler refers to a local list and is kept outside this test, so it has to be removed
    // before the list goes away.
    sourceapplications::setIconInvalidationHandler(nullptr);

    // Without a desktop entry: no icon and no path; no identifier: nothing.
    RunningApplication bare = app(QStringLiteral("org.example.Bare"), QStringLiteral("Bare"));
    auto b = sourceapplications::findOrCreate(bare, view);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->value(QStringLiteral("icon")).isNull());
    EXPECT_TRUE(b->value(QStringLiteral("path")).isNull());
    EXPECT_EQ(b->value(QStringLiteral("name")).toString(), QStringLiteral("Bare"));
    EXPECT_FALSE(sourceapplications::findOrCreate(RunningApplication{}, view));
}

TEST_F(SourceApplications, AnIconFileIsEncodedOnceUntilItChanges)
{
    const QString icons = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/icons/hicolor/256x256/apps");
    QDir().mkpath(icons);
    const QString path = icons + QStringLiteral("/velmo-cached-icon.png");
    QImage image(256, 256, QImage::Format_ARGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(path));
    const auto first = sourceapplications::iconData(QStringLiteral("velmo-cached-icon"));
    ASSERT_TRUE(first && first->startsWith("\x89PNG"));

    // Bytes that do not decode, of the same size and time: the file is not
    // read again, the encoded icon is handed out as before.
    QFile file(path);
    // Size and time are noted before the file is overwritten, because both have to look unchanged
    // to keep the cached icon in use.
    const qint64 size = file.size();
    const QDateTime modified = QFileInfo(path).lastModified();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(size, 'x'));
    // Written out before the time is set back; a buffered write reaching the file later would give
    // it a new modification time.
    ASSERT_TRUE(file.flush());
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    file.close();
    EXPECT_EQ(sourceapplications::iconData(QStringLiteral("velmo-cached-icon")), first);

    // A new modification time: read again (and now unreadable).
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Five seconds are enough to show even where a file system stores times coarsely.
    ASSERT_TRUE(file.setFileTime(modified.addSecs(5), QFileDevice::FileModificationTime));
    file.close();
    EXPECT_FALSE(sourceapplications::iconData(QStringLiteral("velmo-cached-icon")));
}

// Where a name was found is remembered; an icon moved to another folder (an
// update of its package) is found there at once.
TEST_F(SourceApplications, AMovedIconIsFoundAtItsNewPlace)
{
    const QString hicolor = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/icons/hicolor");
    QDir().mkpath(hicolor + QStringLiteral("/48x48/apps"));
    QDir().mkpath(hicolor + QStringLiteral("/16x16/apps"));
    const QString first = hicolor + QStringLiteral("/48x48/apps/velmo-moved-icon.png");
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(first));
    const auto before = sourceapplications::iconData(QStringLiteral("velmo-moved-icon"));
    ASSERT_TRUE(before);
    // The two images differ in size, 48 and 16 pixels, so the size tells which file an icon came
    // from.
    EXPECT_EQ(QImage::fromData(*before, "PNG").size(), QSize(48, 48));

    // The remembered place is now gone, so the next lookup has to search again instead of
    // reporting no icon.
    ASSERT_TRUE(QFile::remove(first));
    QImage moved(16, 16, QImage::Format_ARGB32);
    moved.fill(Qt::blue);
    ASSERT_TRUE(moved.save(hicolor + QStringLiteral("/16x16/apps/velmo-moved-icon.png")));
    const auto after = sourceapplications::iconData(QStringLiteral("velmo-moved-icon"));
    ASSERT_TRUE(after);
    EXPECT_EQ(QImage::fromData(*after, "PNG").size(), QSize(16, 16));

    ASSERT_TRUE(QFile::remove(hicolor + QStringLiteral("/16x16/apps/velmo-moved-icon.png")));
    // With both files gone, neither the remembered place nor the bytes encoded earlier may produce
    // an icon.
    EXPECT_FALSE(sourceapplications::iconData(QStringLiteral("velmo-moved-icon")));
}

// Makes two of the default applications look installed, gives one of them a rule beforehand and
// checks that the defaults add just what is missing.
TEST_F(SourceApplications, DefaultExclusionsCoverInstalledPasswordKeepersOnce)
{
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QDir().mkpath(apps);
    for (const char* id : {"org.keepassxc.KeePassXC.desktop", "1password.desktop"}) {
        QFile f(apps + QLatin1Char('/') + QLatin1String(id));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Desktop Entry]\nType=Application\nName=Keeper\nExec=/bin/true\n");
    }
    auto& view = *store->viewContext();
    // 1Password is already excluded by a disabled rule: it stays disabled.
    auto onePassword = sourceapplications::findOrCreate(apps + QStringLiteral("/1password.desktop"), view);
    ASSERT_TRUE(onePassword);
    // The entry says Name=Keeper, yet the expected name is that of the file without ".desktop".
    EXPECT_EQ(onePassword->value(QStringLiteral("name")).toString(), QStringLiteral("1password"));
    // The enabled flag is not set here, and the rule is expected to read as disabled.
    auto disabled = view.insertNewObject(ExcludeRule::entityName);
    disabled->setToOne(QStringLiteral("app"), onePassword);
    view.save();

    sourceapplications::createDefaultAppExclusionRules(view);
    // Called again with the first call's rule still unsaved; it has to notice that rule and add no
    // second one.
    sourceapplications::createDefaultAppExclusionRules(view);
    view.save();
    const auto rules = view.fetch(ExcludeRule::fetchRequest());
    // The disabled rule made above and one new rule for the other entry.
    ASSERT_EQ(rules.size(), 2);
    QHash<QString, bool> byApp;
    for (const auto& r : rules)
        byApp.insert(r->toOne(QStringLiteral("app"))->value(QStringLiteral("bundleID")).toString(),
                     r->value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(byApp.value(QStringLiteral("org.keepassxc.KeePassXC")), true);
    // An existing rule counts even when disabled, so the user's choice is not overridden by the
    // defaults.
    EXPECT_EQ(byApp.value(QStringLiteral("1password")), false);
}
