#include "AppCoreTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using appcoretest::freshSuite;
using platform::Cancellable;
using platform::Unit;
using SelectionTarget = WindowViewModel::SelectionTarget;
using ScrollDirection = WindowViewModel::ScrollDirection;

namespace {

// The first three have a store part and a "p" key, as saved lists do; unsavedList has neither, so
// its ID is temporary.
const PasteListRef allList{"x-coredata://1F2E3D4C-0000-4000-8000-000000000001/PasteList/p1", PasteListType::defaultAll};
const PasteListRef workList{"x-coredata://1F2E3D4C-0000-4000-8000-000000000001/PasteList/p7", PasteListType::normal};
const PasteListRef smartList{"x-coredata://1F2E3D4C-0000-4000-8000-000000000001/PasteList/p9", PasteListType::smart};
const PasteListRef unsavedList{"x-coredata:///PasteList/t3", PasteListType::normal};

const char* name(SelectionTarget t)
{
    switch (t) {
    case SelectionTarget::first: return "first";
    case SelectionTarget::last: return "last";
    case SelectionTarget::previous: return "previous";
    case SelectionTarget::next: return "next";
    case SelectionTarget::empty: return "empty";
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new target is not handled.
    return "?";
}

// Records the model's events as text, in the order they come.
struct EventLog {
    QStringList events;
    // Declared after events, so the subscriptions are destroyed before the list their callbacks
    // append to.
    std::vector<Cancellable> bag;
    // The callbacks capture this, so a log must stay where it was built and must not be copied or
    // moved.
    explicit EventLog(WindowViewModel& vm)
    {
        // Makes a callback that ignores its argument, for subjects whose event carries nothing
        // worth logging.
        auto add = [this](const char* label) { return [this, label](const auto&) { events << label; }; };
        vm.quitSearchMode.publisher().sink(add("quitSearchMode")).store(bag);
        vm.resetItemsToTop.publisher().sink(add("resetItemsToTop")).store(bag);
        vm.hitEnterButton.publisher().sink(add("hitEnterButton")).store(bag);
        vm.selectList.publisher().sink([this](SelectionTarget t) { events << QString("selectList ") + name(t); }).store(bag);
        vm.selectItem.publisher().sink([this](SelectionTarget t) { events << QString("selectItem ") + name(t); }).store(bag);
        vm.scrollList.publisher()
            .sink([this](ScrollDirection d) { events << (d == ScrollDirection::top ? "scrollList top" : "scrollList bottom"); })
            .store(bag);
        vm.focusSearchField.publisher().sink([this](const QString& s) { events << "focusSearchField '" + s + "'"; }).store(bag);
    }
};

} // namespace

TEST(WindowViewModel, constructionMirrorsTheSettings)
{
    struct Case {
        bool stop, hide, pin, dark;
    };
    // The mixed third case tells neighbouring flags apart: with all four equal, a model that read
    // hideStatusBar for stopMonitorPasteboard would still pass.
    for (const Case& c : {Case{false, false, false, false}, Case{true, true, true, true}, Case{true, false, true, false}}) {
        auto suite = freshSuite();
        suite->setBool("stopMonitorPasteboard", c.stop);
        suite->setBool("hideStatusBar", c.hide);
        suite->setBool("enableNewPinWindowFeature", c.pin);
        suite->setBool("enableAdaptiveDarkMode", c.dark);
        WindowViewModel vm(suite);
        EXPECT_EQ(vm.stopMonitorPasteboard(), c.stop);
        EXPECT_EQ(vm.hideStatusBar(), c.hide);
        EXPECT_EQ(vm.enableNewPinFeature(), c.pin);
        EXPECT_EQ(vm.enableAdaptiveDarkMode(), c.dark);
    }
    WindowViewModel vm(freshSuite());
    EXPECT_FALSE(vm.coreDataIsReady());
    EXPECT_FALSE(vm.isPinned());
    EXPECT_FALSE(vm.selectedList());
    EXPECT_TRUE(vm.shouldPersistSelectedList);
    EXPECT_FALSE(vm.followsDefaultList);
    EXPECT_EQ(vm.queryText(), "");
    EXPECT_EQ(vm.quickInsertMode(), QuickInsertMode::turnOff);
    EXPECT_TRUE(vm.availableKeyCodes.isEmpty());
    EXPECT_FALSE(vm.pendingDeepLinkItemObjectID());
    EXPECT_FALSE(vm.pendingDeepLinkURL);

    // The accessory-mode subject holds one value from the start.
    int accessory = 0;
    Cancellable c = vm.accessoryModePublisher.publisher().sink([&](Unit) { ++accessory; });
    // The subscription alone delivers the held value, so the count is 1 before anything is set.
    EXPECT_EQ(accessory, 1);
    vm.accessoryModePublisher.set(Unit{});
    EXPECT_EQ(accessory, 2);
}

// Shows the order within one assignment: objectWillChange first, then the property's own
// subscribers, and only then the stored value.
TEST(WindowViewModel, publishesOnEveryAssignmentAfterAnnouncingIt)
{
    WindowViewModel vm(freshSuite());
    QStringList log;
    std::vector<Cancellable> bag;
    vm.objectWillChange.publisher().sink([&](Unit) { log << "willChange"; }).store(bag);
    vm.isPinned.publisher().sink([&](bool v) { log << (v ? "pinned true" : "pinned false"); }).store(bag);
    vm.queryText.publisher().sink([&](const QString& q) { log << "query " + q; }).store(bag);
    // Only the two properties replay a value on subscribing; objectWillChange has nothing to
    // replay, so no "willChange" appears.
    EXPECT_EQ(log, QStringList({"pinned false", "query "}));  // current values first
    log.clear();

    vm.isPinned = true;
    vm.isPinned = true;  // equal values are sent too
    vm.queryText = "abc";
    EXPECT_EQ(log, QStringList({"willChange", "pinned true", "willChange", "pinned true", "willChange", "query abc"}));
    EXPECT_TRUE(vm.isPinned());

    // A subscriber gets the coming value while the old one is still stored.
    QStringList seen;
    // dropFirst skips the replayed "abc", so seen holds one pair: the value passed in, then the
    // value still stored at that moment.
    Cancellable c = vm.queryText.publisher().dropFirst().sink([&](const QString& q) { seen << q << vm.queryText(); });
    vm.queryText = "xyz";
    EXPECT_EQ(seen, QStringList({"xyz", "abc"}));
    EXPECT_EQ(vm.queryText(), "xyz");
}

// Each row gives the list shown before the reset and the list that the bar answers with.
// resetItemsToTop is expected exactly when the two are equal, which includes no list before and
// none after.
TEST(WindowViewModel, resetStateTable)
{
    struct Case {
        const char* name;
        std::optional<PasteListRef> before;
        std::optional<PasteListRef> listBarSelects;  // what the list bar switches to on "first"
        bool searchMode;
        QStringList expected;
    };
    const std::vector<Case> cases{
        {"first list already shown", allList, allList, false, {"selectList first", "resetItemsToTop"}},
        {"list bar switches", workList, allList, false, {"selectList first"}},
        {"no list at all", std::nullopt, std::nullopt, false, {"selectList first", "resetItemsToTop"}},
        {"from none to a list", std::nullopt, allList, false, {"selectList first"}},
        {"from a list to none", workList, std::nullopt, false, {"selectList first"}},
        {"search mode first", allList, allList, true, {"quitSearchMode", "selectList first", "resetItemsToTop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowViewModel vm(freshSuite());
        vm.selectedList = c.before;
        vm.inSearchMode = c.searchMode;
        EventLog log(vm);
        // The list bar reacts inside the send.
        Cancellable listBar = vm.selectList.publisher().sink([&](SelectionTarget t) {
            // Assigned during the send, so resetState already sees the answer when it compares. An
            // answer in a later turn would look like an unchanged list and add a resetItemsToTop.
            if (t == SelectionTarget::first)
                vm.selectedList = c.listBarSelects;
        });
        vm.resetState();
        EXPECT_EQ(log.events, c.expected);
    }
}

TEST(WindowViewModel, resetToDefaultStateOrder)
{
    for (bool search : {false, true}) {
        WindowViewModel vm(freshSuite());
        // Set before the log subscribes; the model sends quitSearchMode only when this is true.
        vm.inSearchMode = search;
        EventLog log(vm);
        vm.resetToDefaultState();
        // Unlike resetState, the scroll is sent first and without comparing lists, so it is
        // expected in both runs.
        QStringList expected{"scrollList top", "selectList first", "selectItem empty"};
        if (search)
            expected.prepend("quitSearchMode");
        EXPECT_EQ(log.events, expected);
    }
}

TEST(WindowViewModel, persistsTheSelectedListAfterEveryAssignment)
{
    auto suite = freshSuite();
    WindowViewModel vm(suite);
    const QString key = "lastSelectedListURI";

    vm.selectedList = workList;
    EXPECT_EQ(suite->string(key), QString::fromUtf8(workList.objectIDURI));
    vm.selectedList = unsavedList;  // never saved: the stored value keeps the previous list
    EXPECT_EQ(suite->string(key), QString::fromUtf8(workList.objectIDURI));
    vm.selectedList = smartList;
    EXPECT_EQ(suite->string(key), QString::fromUtf8(smartList.objectIDURI));
    vm.selectedList = std::nullopt;
    // Selecting no list removes the key rather than storing an empty string.
    EXPECT_FALSE(suite->object(key).isValid());

    vm.selectedList = allList;
    // With the flag off, neither the new list nor the change to none touches the settings, so the
    // URI of allList stays.
    vm.shouldPersistSelectedList = false;
    vm.selectedList = workList;
    vm.selectedList = std::nullopt;
    EXPECT_EQ(suite->string(key), QString::fromUtf8(allList.objectIDURI));
}

// Each copy selects the first list again: the settings file is written only
// when the stored list differs, also after another writer removed it.
TEST(WindowViewModel, theSameListSelectedAgainIsNotWrittenAgain)
{
    auto suite = freshSuite();
    WindowViewModel vm(suite);
    const QString key = "lastSelectedListURI";
    int writes = 0;
    QObject::connect(suite.get(), &platform::UserDefaults::didChange, [&](const QStringList& keys) {
        // contains() gives a bool, so each notification that names the key adds one. Removing the
        // key counts as well as writing it.
        writes += keys.contains(key);
    });

    vm.selectedList = allList;
    EXPECT_EQ(writes, 1);
    // The stored URI already equals that of allList, so these three assignments leave the count at
    // 1.
    for (int copy = 0; copy < 3; ++copy)
        vm.selectedList = allList;
    vm.selectedList = std::nullopt;
    vm.selectedList = std::nullopt;
    // The first change to none removes the key, the second finds nothing to remove: 1 + 1 = 2.
    EXPECT_EQ(writes, 2);
    EXPECT_FALSE(suite->object(key).isValid());

    vm.selectedList = workList;
    // Removed behind the model's back while workList is still selected. The next assignment must
    // write again, which shows that the comparison is with the settings and not with the previous
    // selection.
    suite->remove(key);
    vm.selectedList = workList;
    EXPECT_EQ(suite->string(key), QString::fromUtf8(workList.objectIDURI));
    // Continues from 2: workList is written (3), the test removes the key (4), workList is written
    // again (5).
    EXPECT_EQ(writes, 5);
}

TEST(WindowViewModel, temporaryObjectIDs)
{
    // Has no store part, so the prefix alone decides.
    EXPECT_TRUE(unsavedList.hasTemporaryID());
    EXPECT_FALSE(workList.hasTemporaryID());
    // This URI names a store, so only the "t" of its last component makes it temporary.
    EXPECT_TRUE((PasteListRef{"x-coredata://AB/PasteList/t12", PasteListType::normal}).hasTemporaryID());
}

TEST(WindowViewModel, isShowingDefaultAllList)
{
    struct Case {
        std::optional<PasteListRef> list;
        bool search;
        bool expected;
    };
    // allList appears with and without search mode to show that search mode alone turns the answer
    // to false. A smart list and no list at all are not the default list either.
    const std::vector<Case> cases{
        {allList, false, true}, {allList, true, false}, {workList, false, false},
        {smartList, false, false}, {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        WindowViewModel vm(freshSuite());
        vm.selectedList = c.list;
        vm.inSearchMode = c.search;
        EXPECT_EQ(vm.isShowingDefaultAllList(), c.expected);
    }
}

TEST(WindowViewModel, collectionViewKeyDelegate)
{
    struct Case {
        VimNavigationCommand command;
        const char* event;
    };
    // Items and lists share the targets next and previous, so the logged subject name is what
    // separates the pairs.
    const std::vector<Case> cases{
        {VimNavigationCommand::selectNextItem, "selectItem next"},
        {VimNavigationCommand::selectPreviousItem, "selectItem previous"},
        {VimNavigationCommand::selectPreviousList, "selectList previous"},
        {VimNavigationCommand::selectNextList, "selectList next"},
        {VimNavigationCommand::focusSearch, "focusSearchField ''"},
    };
    WindowViewModel vm(freshSuite());
    EventLog log(vm);
    for (const Case& c : cases) {
        // One model serves all the commands, so the log is emptied to compare each command's
        // single event alone.
        log.events.clear();
        vm.collectionViewDidReceive(c.command);
        EXPECT_EQ(log.events, QStringList{c.event});
    }
    log.events.clear();
    vm.collectionViewDidTypeText("ab");
    vm.collectionViewDidPressEnter();
    // Typed text goes through the same subject as the focusSearch command, which sends an empty
    // string instead.
    EXPECT_EQ(log.events, QStringList({"focusSearchField 'ab'", "hitEnterButton"}));
}

// The log must stay empty for unrelated keys and other settings objects, and gain one entry for
// each value that really changes.
TEST(WindowViewModel, labsSettingsFollowTheSuiteOnlyOnRealChanges)
{
    auto suite = freshSuite();
    WindowViewModel vm(suite);
    QStringList log;
    std::vector<Cancellable> bag;
    // dropFirst leaves out the value replayed on subscribing, so the log holds only later
    // assignments. A bool is formatted as a number, hence "pin 1" for true.
    vm.enableNewPinFeature.publisher().dropFirst().sink([&](bool v) { log << QString("pin %1").arg(v); }).store(bag);
    vm.enableAdaptiveDarkMode.publisher().dropFirst().sink([&](bool v) { log << QString("dark %1").arg(v); }).store(bag);

    // An unrelated change: no event.
    suite->setBool("keepState", true);
    // The refresh is posted to the main loop, so the loop is run twice to give an unwanted event
    // time to arrive before the log is checked.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.isEmpty());

    // Changes in another defaults object are not seen.
    platform::UserDefaults::standard().setBool("enableNewPinWindowFeature", true);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.isEmpty());
    EXPECT_FALSE(vm.enableNewPinFeature());

    // A real change arrives in a later turn of the loop, once per change.
    suite->setBool("enableNewPinWindowFeature", true);
    // Repeats the same value, so that a second notification would find the setting already taken
    // up.
    suite->setBool("enableNewPinWindowFeature", true);
    // Nothing may arrive inside setBool itself, since the refresh waits for a later turn.
    EXPECT_TRUE(log.isEmpty());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !log.isEmpty(); }));
    // Gives a refresh queued by the second write its turn, so that a duplicate event would show in
    // the log.
    QCoreApplication::processEvents();
    EXPECT_EQ(log, QStringList{"pin 1"});
    EXPECT_TRUE(vm.enableNewPinFeature());

    log.clear();
    suite->setBool("enableAdaptiveDarkMode", true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !log.isEmpty(); }));
    EXPECT_EQ(log, QStringList{"dark 1"});
}

// The model goes out of scope before the loop has run, so work queued by the settings change can
// outlive it.
TEST(WindowViewModel, observerEndsWithTheModel)
{
    auto suite = freshSuite();
    {
        WindowViewModel vm(suite);
        suite->setBool("enableNewPinWindowFeature", true);  // queues work for the model
    }
    QCoreApplication::processEvents();  // must not touch the destroyed model
    // There is no value to compare: the test passes when the loop runs through without a crash.
    SUCCEED();
}
