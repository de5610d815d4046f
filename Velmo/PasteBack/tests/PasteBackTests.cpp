/*
 * Drives PasteBack against a fake desktop and checks what reaches the clipboard, which steps
 * follow and in what order. The hooks built by FakeDesktop::environment() append to one event log,
 * and delayed steps wait in a queue until a test moves the clock with advance(). The fixture's
 * add() puts items into a store context shared by the suite and registers them under the URIs that
 * requests carry. PressModifiers and writeRequestToPasteboard are tested directly, without a
 * PasteBack.
 */
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/PasteBack/PasteBack.h"
#include "Velmo/PasteBack/PasteBackDesktop.h"
#include "Velmo/PasteBack/tests/PasteBackTestSupport.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <map>

using platform::ObjectPtr;
using pastebacktest::kText;
using TextType = CopyPasteAction::PreferTextType;

namespace {

// A fake desktop: a manual clock for scheduled steps, a key log, a focus switch.
struct FakeDesktop {
    platform::MemoryPasteboard pasteboard;
    QStringList events; // "write:<text>", "paste", "paste+shift", "return", "hud:<text>", "failure:<text>", "hide", "alert"
    // Keyed by due time. A multimap keeps entries with equal keys in insertion order, so steps due
    // at the same moment run in the order they were scheduled.
    std::multimap<qint64, std::function<void()>> pending;
    qint64 now = 0;
    bool trusted = true;
    bool copyInstead = false;
    bool targetActive = true;
    bool standalone = false;
    std::optional<PasteTarget> target = PasteTarget{42, {.bundleIdentifier = "org.example.editor"}, false};
    QList<qint64> handled;
    // Handed out by currentModifierFlags; nullopt stands for no event being handled, which differs
    // from an event with no modifiers.
    std::optional<qint64> modifiers; // of the event being handled
    std::map<QByteArray, ObjectPtr> objects;

    // The lambdas capture this and read the fields when called. A test can therefore change
    // targetActive or modifiers after building its PasteBack, and the FakeDesktop must stay in
    // place for as long as that PasteBack is used.
    PasteBackEnvironment environment()
    {
        PasteBackEnvironment env;
        env.pasteboard = &pasteboard;
        env.resolveItems = [this](const QList<QByteArray>& uris) {
            QList<ObjectPtr> items;
            for (const QByteArray& uri : uris)
                if (objects.count(uri))
                    items << objects[uri];
            return items;
        };
        // The write is logged when PasteBack reports the change count, not when the pasteboard
        // changes. The logged text is the first item's plain text, so an image shows up as a bare
        // "write:" and a write of several items shows one text.
        env.markPasteboardHandled = [this](qint64 count) {
            handled << count;
            const QList<platform::PasteboardItem> items = pasteboard.items();
            events << QStringLiteral("write:") + (items.isEmpty() ? QString() : items[0].string(kText).value_or(QString()));
        };
        env.showStatus = [this](const QString& text) { events << "hud:" + text; };
        env.showFailure = [this](const QString& text) { events << "failure:" + text; };
        env.isStandaloneWindowOpen = [this] { return standalone; };
        env.hidePanelBeforePaste = [this] { events << "hide"; };
        env.isTrusted = [this] { return trusted; };
        // The result is the user's answer: true asks for a copy in place of the paste.
        env.presentPermissionAlert = [this] {
            events << "alert";
            return copyInstead;
        };
        env.pasteTarget = [this] { return target; };
        env.activate = [](const PasteTarget&) { return true; };
        env.isActive = [this](const PasteTarget&) { return targetActive; };
        env.postPaste = [this](const PasteTarget& t) {
            events << (t.pastesPrimary ? "paste+primary" : t.isTerminal ? "paste+shift" : "paste");
        };
        env.postReturn = [this] { events << "return"; };
        // Nothing runs here, not even a step with no delay; it waits for advance().
        env.schedule = [this](int ms, std::function<void()> step) { pending.emplace(now + ms, std::move(step)); };
        env.fileManagerID = [] { return QStringLiteral("org.example.files"); };
        env.currentModifierFlags = [this] { return modifiers; };
        return env;
    }

    // The clock jumps to its end time before any step runs, so a step that schedules a follow-up
    // counts from there. From 0, advance(5000) runs a step due at 1000, and a follow-up 1000 ms
    // later is due at 6000, not 2000, so it waits for another call.
    void advance(qint64 ms)
    {
        now += ms;
        while (!pending.empty() && pending.begin()->first <= now) {
            // The step leaves the queue before it runs, so while it schedules more, pending holds
            // just the steps still to come.
            auto step = std::move(pending.begin()->second);
            pending.erase(pending.begin());
            step();
        }
    }
};

// GoogleTest builds a new fixture for each test, so the desktop starts fresh, while the static
// controller is shared across the suite.
class PasteBackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        controller = new PersistenceController(QStringLiteral("PasteBackRequestTests"), QStringLiteral("/dev/null"));
        controller->setupContainerAndWait();
    }
    static void TearDownTestSuite()
    {
        delete controller;
        controller = nullptr;
    }
    void SetUp() override
    {
        // The counter outlives the single test and gives each one its own suite name, so a setting
        // changed in one is not read in the next.
        static int n = 0;
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.pasteback.%1").arg(++n));
        AppSettings::registerDefaults(*settings);
    }
    // The view context is shared, so unsaved objects a test inserted are dropped here before the
    // next test starts.
    void TearDown() override { controller->viewContext()->rollback(); }

    // Inserts an item with its data object and returns the URI that requests use for it. Without
    // stored representations the item gets one, its text as UTF-8 plain text. The first item is
    // "item-0", the next "item-1".
    QByteArray add(const QString& text, const QString& base = QStringLiteral("public.utf8-plain-text"),
                   const QList<PasteItemDataStruct>& stored = {})
    {
        auto& context = *controller->viewContext();
        ObjectPtr item = context.insertNewObject(PasteItem::entityName);
        item->setValue("text", text);
        item->setValue("baseUniformType", base);
        ObjectPtr data = context.insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*data, stored.isEmpty() ? QList<PasteItemDataStruct>{{kText, text.toUtf8()}} : stored);
        item->setToOne("itemData", data);
        const QByteArray uri = "item-" + QByteArray::number(qint64(desktop.objects.size()));
        desktop.objects[uri] = item;
        return uri;
    }

    static CopyPasteAction request(CopyPasteAction::Action action, QList<QByteArray> uris,
                                   TextType type = TextType::originText())
    {
        return {action, type, uris};
    }

    static inline PersistenceController* controller = nullptr;
    std::shared_ptr<platform::UserDefaults> settings;
    FakeDesktop desktop;
};

constexpr auto Paste = CopyPasteAction::Action::paste;
constexpr auto Copy = CopyPasteAction::Action::copy;

} // namespace

// A copy writes first, then hides the panel and shows the HUD. The single handled count has to
// equal the final change count, so the mark must come after the last change to the pasteboard.
TEST_F(PasteBackTest, CopyWritesMarksHandledAndShowsHUD)
{
    PasteBack back(desktop.environment(), *settings);
    const QByteArray a = add("alpha");
    // The count is read beforehand so that the check holds whatever value a new item starts with.
    const qint64 before = desktop.objects[a]->value("copyCount").toLongLong();
    back.handleCopyPasteAction(request(Copy, {a}));
    EXPECT_EQ(desktop.events, (QStringList{"write:alpha", "hide", "hud:1 Item Copied"}));
    EXPECT_EQ(desktop.handled, QList<qint64>{desktop.pasteboard.changeCount()});
    EXPECT_EQ(desktop.pasteboard.items()[0].string(kText), "alpha");
    EXPECT_EQ(desktop.objects[a]->value("copyCount").toLongLong(), before + 1);
}

// A paste happens only with the paste action, the setting on and no standalone window; the other
// rows end as copies. The order differs too: a paste hides the panel before writing, a copy after.
TEST_F(PasteBackTest, RequestRouting)
{
    struct Case {
        const char* name;
        CopyPasteAction::Action action;
        bool pasteToActiveApp;
        bool standalone;
        QStringList events;
    };
    const Case cases[] = {
        {"paste", Paste, true, false, {"hide", "write:t", "paste"}},
        {"copy", Copy, true, false, {"write:t", "hide", "hud:1 Item Copied"}},
        {"paste setting off copies", Paste, false, false, {"write:t", "hide", "hud:1 Item Copied"}},
        {"standalone window copies", Paste, true, true, {"write:t", "hide", "hud:1 Item Copied"}},
    };
    for (const Case& c : cases) {
        desktop.events.clear();
        desktop.standalone = c.standalone;
        settings->setBool(rawValue(AppSettingsKey::pasteToActiveApp), c.pasteToActiveApp);
        PasteBack back(desktop.environment(), *settings);
        back.handleCopyPasteAction(request(c.action, {add("t")}));
        EXPECT_EQ(desktop.events, c.events) << c.name;
    }
}

// An empty list and a list whose URIs resolve to nothing end the same way, with no hide, no HUD
// and a change count still at 0.
TEST_F(PasteBackTest, EmptyRequestDoesNothing)
{
    PasteBack back(desktop.environment(), *settings);
    back.handleCopyPasteAction(request(Copy, {}));
    back.handleCopyPasteAction(request(Paste, {"no-such-item"}));
    EXPECT_TRUE(desktop.events.isEmpty());
    EXPECT_EQ(desktop.pasteboard.changeCount(), 0);
}

// Covers when several items are pasted one by one. Images go a second apart in an editor but in
// one paste to the file manager; texts go one by one, each followed by Return, in the word
// processor and in one paste elsewhere. Where one paste carries all, the log still names just the
// first text and the second list is empty.
TEST_F(PasteBackTest, SequentialModes)
{
    // These items store no plain text, which is why their writes are logged as "write:".
    const QByteArray png1 = add("", "public.png", {{"public.png", "p1"}});
    const QByteArray png2 = add("", "public.png", {{"public.png", "p2"}});
    struct Case {
        const char* name;
        QList<QByteArray> items;
        QString target;
        bool terminal;
        QStringList first;
        QStringList afterOneSecond;
    };
    const QByteArray t1 = add("one");
    const QByteArray t2 = add("two");
    const Case cases[] = {
        {"two images one second apart", {png1, png2}, "org.example.editor", false, {"hide", "write:", "paste"},
         {"write:", "paste"}},
        {"texts into a word processor get Return", {t1, t2}, "com.microsoft.Word", false,
         {"hide", "write:one", "paste", "return"}, {"write:two", "paste", "return"}},
        {"texts elsewhere in one paste", {t1, t2}, "org.example.editor", false, {"hide", "write:one", "paste"}, {}},
        {"images into the file manager at once", {png1, png2}, "org.example.files", false, {"hide", "write:", "paste"}, {}},
        {"terminal gets Ctrl+Shift+V", {t1}, "org.example.term", true, {"hide", "write:one", "paste+shift"}, {}},
    };
    for (const Case& c : cases) {
        desktop.events.clear();
        desktop.target = PasteTarget{7, {.bundleIdentifier = c.target}, c.terminal};
        PasteBack back(desktop.environment(), *settings);
        back.handleCopyPasteAction(request(Paste, c.items));
        EXPECT_EQ(desktop.events, c.first) << c.name;
        desktop.events.clear();
        // Stopping at 999 ms and then adding 1 pins the second step to exactly 1000 ms after the
        // first.
        desktop.advance(999);
        EXPECT_TRUE(desktop.events.isEmpty()) << c.name;
        desktop.advance(1);
        EXPECT_EQ(desktop.events, c.afterOneSecond) << c.name;
        // Runs whatever the case still has scheduled while its PasteBack is alive, so that no step
        // leaks into the next case. The clock is not reset, which does no harm because delays are
        // added to the current time.
        desktop.advance(5000);
    }
}

// Three images leave two steps to come after the first paste. In the first block a new request
// drops both. In the second the target loses focus, so the next step still writes its image but
// posts no key, and the third image is not written.
TEST_F(PasteBackTest, NewRequestOrFocusChangeStopsTheSequence)
{
    const QList<QByteArray> images{add("", "public.png", {{"public.png", "a"}}), add("", "public.png", {{"public.png", "b"}}),
                                   add("", "public.png", {{"public.png", "c"}})};
    {
        PasteBack back(desktop.environment(), *settings);
        back.handleCopyPasteAction(request(Paste, images));
        back.handleCopyPasteAction(request(Copy, {add("later")}));
        // Cleared after both requests, so anything logged from here on would come from the
        // abandoned sequence.
        desktop.events.clear();
        desktop.advance(5000);
        EXPECT_TRUE(desktop.events.isEmpty());
        EXPECT_EQ(desktop.pasteboard.items()[0].string(kText), "later");
    }
    {
        PasteBack back(desktop.environment(), *settings);
        back.handleCopyPasteAction(request(Paste, images));
        desktop.events.clear();
        // Changed after the first paste, so the loss of focus is noticed by the scheduled step.
        desktop.targetActive = false;
        desktop.advance(1000);
        // The item is on the clipboard, no key is posted, the HUD says so.
        EXPECT_EQ(desktop.events, (QStringList{"write:", "hud:1 Item Copied"}));
        desktop.events.clear();
        desktop.advance(5000);
        EXPECT_TRUE(desktop.events.isEmpty());
    }
}

// The permission check comes before the panel is hidden, the clipboard written or the copy
// counted, so a refused paste leaves the log with the alert alone.
TEST_F(PasteBackTest, WithoutXTestTheAlertAndNothingPasted)
{
    desktop.trusted = false;
    PasteBack back(desktop.environment(), *settings);
    const QByteArray item = add("secret");
    const qint64 before = desktop.objects[item]->value("copyCount").toLongLong();
    back.handleCopyPasteAction(request(Paste, {item}));
    EXPECT_EQ(desktop.events, QStringList{"alert"});
    EXPECT_EQ(desktop.pasteboard.changeCount(), 0);
    EXPECT_EQ(desktop.objects[item]->value("copyCount").toLongLong(), before); // counted after the check

    desktop.events.clear();
    // With this answer the same paste request goes on as a copy, with a copy's order of write,
    // hide and HUD.
    desktop.copyInstead = true;
    back.handleCopyPasteAction(request(Paste, {item}));
    EXPECT_EQ(desktop.events, (QStringList{"alert", "write:secret", "hide", "hud:1 Item Copied"}));
}

// The log holds no "alert" although isTrusted would return false: a missing target turns the
// request into a copy before permission matters.
TEST_F(PasteBackTest, WithNoWindowToPasteIntoTheItemsAreCopied)
{
    desktop.target = std::nullopt;
    desktop.trusted = false; // nothing is pasted, so nothing needs XTest
    PasteBack back(desktop.environment(), *settings);
    back.handleCopyPasteAction(request(Paste, {add("kept")}));
    EXPECT_EQ(desktop.events, (QStringList{"write:kept", "hide", "hud:1 Item Copied"}));
}

// For a userDefaults request Alt reverses the setting: the text is plain when exactly one of
// "option is 1" and "Alt held" is true. With option 1 and Alt held it is rich again. A request
// that names its own form is not affected by either.
TEST_F(PasteBackTest, TheEventsModifiersChooseThePlainText)
{
    constexpr qint64 Option = 0x80000;
    // Command stands in for a modifier without effect. Option | Command is 0x180000, so the Alt
    // bit has to be tested by itself and not by comparing the whole value.
    constexpr qint64 Command = 0x100000;
    const QList<PasteItemDataStruct> rich{{kText, "rich"}, {"public.rtf", "{\\rtf1 {\\b rich}}"}, {"public.html", "<b>rich</b>"}};
    struct Case {
        const char* name;
        qint64 pasteTextOption;
        std::optional<qint64> modifiers;
        TextType type;
        bool plain;
    };
    const Case cases[] = {
        {"as copied by default", 0, std::nullopt, TextType::userDefaults(), false},
        {"Alt held", 0, Option, TextType::userDefaults(), true},
        {"Alt among others", 0, Option | Command, TextType::userDefaults(), true},
        {"another modifier", 0, Command, TextType::userDefaults(), false},
        {"plain by default", 1, std::nullopt, TextType::userDefaults(), true},
        {"plain by default, Alt held", 1, Option, TextType::userDefaults(), false},
        {"original text ignores the chord", 0, Option, TextType::originText(), false},
        {"the plain form ignores the chord", 1, Option, TextType::plainText(TextType::PlainTextType::raw), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings->setInteger(rawValue(AppSettingsKey::pasteTextOption), c.pasteTextOption);
        desktop.modifiers = c.modifiers;
        for (const CopyPasteAction::Action action : {Paste, Copy}) {
            PasteBack back(desktop.environment(), *settings);
            back.handleCopyPasteAction(request(action, {add("rich", "public.utf8-plain-text", rich)}, c.type));
            // value(0) gives an empty item if nothing was written, and the text check below then
            // fails instead of the test reading out of range.
            const platform::PasteboardItem written = desktop.pasteboard.items().value(0);
            EXPECT_EQ(written.string(kText), "rich");
            // Plain means that both rich types are gone. For a row that expects rich text, this
            // passes as soon as one of the two is present.
            EXPECT_EQ(!written.hasType("public.rtf") && !written.hasType("public.html"), c.plain);
        }
    }

    // Each step of a sequence writes as the request's event asked, though
    // the key was let go meanwhile.
    settings->setInteger(rawValue(AppSettingsKey::pasteTextOption), 0);
    // The word processor target makes two texts a sequence, which leaves a second write one second
    // later to look at.
    desktop.target = PasteTarget{7, {.bundleIdentifier = "com.microsoft.Word"}, false};
    desktop.modifiers = Option;
    PasteBack back(desktop.environment(), *settings);
    back.handleCopyPasteAction(request(Paste, {add("rich", "public.utf8-plain-text", rich), add("rich", "public.utf8-plain-text", rich)},
                                       TextType::userDefaults()));
    // With the setting at 0 and no Alt, a step that asked for the modifiers again would write rich
    // text, so the plain result shows that the request's choice was kept.
    desktop.modifiers = std::nullopt;
    desktop.events.clear();
    desktop.advance(1000);
    ASSERT_EQ(desktop.events, (QStringList{"write:rich", "paste", "return"}));
    EXPECT_FALSE(desktop.pasteboard.items().value(0).hasType("public.rtf"));
}

// The presses object is never handed an event; it has to notice those sent to the window. QWindow
// needs a running QGuiApplication, so the test program must create one first.
TEST(PressModifiers, TheModifiersOfTheLastPressOutlastTheirRelease)
{
    PressModifiers presses;
    QWindow window;
    // The rvalue reference lets the calls below pass temporaries. sendEvent delivers synchronously
    // and does not take ownership, so the event lives long enough.
    auto send = [&](QEvent&& event) { QCoreApplication::sendEvent(&window, &event); };
    auto key = [](QEvent::Type type, int key, Qt::KeyboardModifiers modifiers) {
        return QKeyEvent(type, key, modifiers);
    };
    auto mouse = [](QEvent::Type type, Qt::KeyboardModifiers modifiers) {
        return QMouseEvent(type, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, modifiers);
    };
    EXPECT_EQ(presses.atLastPress(), std::nullopt) << "no press yet";

    // Alt+Return as X11 reports it (a key's state is the one before it), let
    // go at once: the request that Return asked for still sees Alt.
    send(key(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier));
    // The event's own state is still empty here, so the pressed modifier key itself has to be
    // added.
    EXPECT_EQ(presses.atLastPress(), Qt::AltModifier);
    send(key(QEvent::KeyPress, Qt::Key_Return, Qt::AltModifier));
    send(key(QEvent::KeyRelease, Qt::Key_Return, Qt::AltModifier));
    send(key(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier));
    EXPECT_EQ(presses.atLastPress(), Qt::AltModifier);

    // The next press counts, keys or mouse.
    send(mouse(QEvent::MouseButtonPress, Qt::NoModifier));
    // A press without modifiers is a value of its own, not the nullopt from before the first
    // press.
    EXPECT_EQ(presses.atLastPress(), Qt::NoModifier);
    // A double click counts as a press and its release does not, so Shift stays although the
    // release reports no modifier.
    send(mouse(QEvent::MouseButtonDblClick, Qt::ShiftModifier));
    send(mouse(QEvent::MouseButtonRelease, Qt::NoModifier));
    EXPECT_EQ(presses.atLastPress(), Qt::ShiftModifier);
    send(key(QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier));
    send(key(QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier));
    // Control comes from the event's state and Alt from the key being pressed; both are needed for
    // the full chord.
    EXPECT_EQ(presses.atLastPress(), Qt::ControlModifier | Qt::AltModifier);
}

// Two files requested as full paths become one pasteboard item with a path per line, not one item
// each. The second half asks for a bulleted plain form, which would carry no RTF, to show that the
// file manager overrides the text type.
TEST_F(PasteBackTest, FullFilePathsAndFileManagerWrites)
{
    platform::MemoryPasteboard board;
    const QByteArray a = add("/tmp/a", "public.file-url");
    const QByteArray b = add("/tmp/b", "public.file-url");
    const QList<ObjectPtr> files{desktop.objects[a], desktop.objects[b]};
    writeRequestToPasteboard(board, files, TextType::fullFilePath(), {}, {}, {});
    EXPECT_EQ(board.items().size(), 1);
    EXPECT_EQ(board.items()[0].string(kText), "/tmp/a\n/tmp/b");

    const QByteArray rich = add("r", "public.rtf", {{"public.rtf", "{\\rtf1 r}"}, {kText, "r"}});
    writeRequestToPasteboard(board, {desktop.objects[rich]}, TextType::plainText(TextType::PlainTextType::withDashBullet),
                             "org.example.files", "org.example.files", {});
    EXPECT_TRUE(board.items()[0].hasType("public.rtf")); // the file manager gets the representations whatever the type
}

// The first pasteboard item carries the joined HTML and RTF of the whole request. The second
// source has no rich form, so its plain text is what gets joined after "<br>" and a line feed.
TEST_F(PasteBackTest, SeveralRichItemsGiveOneJoinedRichText)
{
    platform::MemoryPasteboard board;
    const QByteArray a = add("first", "public.rtf", {{"public.rtf", "{\\rtf1\\ansi first}"}, {kText, "first"}, {"public.html", "<b>first</b>"}});
    const QByteArray b = add("second", "public.utf8-plain-text", {{kText, "second"}});
    writeRequestToPasteboard(board, {desktop.objects[a], desktop.objects[b]}, TextType::originText(), {}, {}, {});
    const QList<platform::PasteboardItem> items = board.items();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].string("public.html"), "<b>first</b><br>\nsecond");
    const QString rtf = QString::fromUtf8(items[0].data("public.rtf").value_or(QByteArray()));
    // Looks for the words alone, so the test does not depend on the exact RTF markup around them.
    EXPECT_TRUE(rtf.contains("first") && rtf.contains("second")) << rtf.toStdString();
    // The second item must not offer RTF, as the joined RTF in the first already holds its text.
    EXPECT_FALSE(items[1].hasType("public.rtf"));
}

// When the stored content reads as nothing, a text item falls back to the text in its row, but
// only if that text is sure to be whole. Other items report a failure, and a failed request must
// leave the clipboard as it was.
TEST_F(PasteBackTest, AnItemWhoseContentCannotBeReadGivesItsWholeStoredTextElseSaysSo)
{
    const QString missing = QStringLiteral("The content of this item is missing from the store folder, so it cannot be copied.");
    // Each "c" takes one byte in UTF-8, so this text is exactly at the row's limit, where it can
    // no longer be told from a longer text that was cut.
    const QString cut(PasteItem::maxStoredTextUTF8Bytes, QLatin1Char('c'));
    struct Case {
        const char* name;
        QString text;
        QString base;
        CopyPasteAction::Action action;
        QStringList events;
    };
    const Case cases[] = {
        {"text, copied", "whole text", "public.utf8-plain-text", Copy, {"write:whole text", "hide", "hud:1 Item Copied"}},
        {"text, pasted", "whole text", "public.utf8-plain-text", Paste, {"hide", "write:whole text", "paste"}},
        {"an image has no text to give", "", "public.image", Copy, {"failure:" + missing}},
        {"an image's file name is not its content", "photo.png", "public.image", Copy, {"failure:" + missing}},
        {"a text cut in the row is not given as whole", cut, "public.utf8-plain-text", Copy, {"failure:" + missing}},
        {"nothing is pasted either", "", "public.image", Paste, {"hide", "failure:" + missing}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.events.clear();
        platform::PasteboardItem before;
        // A known content is put on the clipboard for each case, so that a failed request can be
        // seen to have left it alone.
        before.setString(QStringLiteral("copied before"), kText);
        desktop.pasteboard.clearContents();
        desktop.pasteboard.writeItems({before});
        const QByteArray uri = add(c.text, c.base);
        // What a data file gone missing leaves: a row whose content reads as nothing.
        desktop.objects[uri]->toOne("itemData")->setValue("data", QByteArray());
        PasteBack back(desktop.environment(), *settings);
        back.handleCopyPasteAction(request(c.action, {uri}));
        EXPECT_EQ(desktop.events, c.events);
        // The failure is the first event of a copy but the second of a paste, which hides the
        // panel before it. value(1) gives an empty string when the list has a single entry.
        if (c.events.front().startsWith("failure:") || c.events.value(1).startsWith("failure:"))
            EXPECT_EQ(desktop.pasteboard.items().value(0).string(kText), "copied before") << "the clipboard keeps its content";
    }
}
