// The live sync log sheet against a fake engine: its retained entries, a
// progress entry rewritten in place, error rows in red, starting and
// stopping, clearing, copying and closing.

#include "Velmo/Settings/SyncLiveLogView.h"
#include "Velmo/Settings/SyncViewController.h"

#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

// The engine's side: a log stream that replays what it retains, a status
// stream that starts with the current status.
struct FakeEngineLog {
    // Held by pointer so that clear() can put a new, empty stream in its place. ReplayPolicy::All
    // gives a late subscriber the entries written before it came.
    std::unique_ptr<platform::BroadcastStream<SyncLogEntry>> log =
        std::make_unique<platform::BroadcastStream<SyncLogEntry>>(platform::ReplayPolicy::All);
    platform::BroadcastStream<CloudSyncStatus> status{platform::ReplayPolicy::Latest, CloudSyncStatus::idle()};
    int clears = 0;
    QStringList copies;
    // A fixed start time makes the copied text predictable. Each write() moves it on by one
    // second, so the first two entries carry 09:05:07 and 09:05:08.
    QDateTime clock = QDateTime(QDate(2026, 3, 4), QTime(9, 5, 7));

    // Returns the entry so that a test can send it again under the same id, which is how a
    // progress line is rewritten.
    SyncLogEntry write(const QString& message, SyncLogEntry::Level level = SyncLogEntry::Level::info,
                       QUuid id = QUuid::createUuid())
    {
        SyncLogEntry entry{id, clock, level, message, std::nullopt};
        clock = clock.addSecs(1);
        log->send(entry);
        return entry;
    }

    SyncLiveLogSource source()
    {
        // The closures hold a pointer to this engine, so the engine must outlive the sheets and
        // models using them; the tests declare it first.
        SyncLiveLogSource s;
        // Looks up the stream at the moment of subscribing, so a sheet opened after a clear
        // follows the new stream.
        s.logUpdates = [this] { return log->subscribe(); };
        s.statusUpdates = [this] { return status.subscribe(); };
        s.clear = [this]() -> QCoro::Task<void> {
            ++clears;
            // The engine forgets what it retained.
            log = std::make_unique<platform::BroadcastStream<SyncLogEntry>>(platform::ReplayPolicy::All);
            co_return;
        };
        s.currentStatus = [] { return CloudSyncStatus::idle(); };
        s.copyText = [this](const QString& text) { copies << text; };
        return s;
    }
};

QStringList messages(const SyncLiveLogViewModel& model)
{
    QStringList out;
    for (const auto& line : model.lines())
        out << line.message;
    return out;
}

// Whether the row shows pixels of clear red.
bool rowHasRed(QListView* view, int row)
{
    // Grabs just this row's rectangle, so red in a neighbouring row cannot count. The limits
    // accept shades near pure red and reject an orange such as 255, 165, 0, whose green is above
    // 80.
    const QRect rect = view->visualRect(view->model()->index(row, 0));
    const QImage image = view->viewport()->grab(rect).toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            if (c.red() > 200 && c.green() < 80 && c.blue() < 80)
                return true;
        }
    return false;
}

} // namespace

TEST(SyncLiveLog, RetainedEntriesOldestFirstAndAProgressEntryRewrittenInPlace)
{
    FakeEngineLog engine;
    // These three entries are written before the sheet exists, so they can reach it through the
    // replay alone.
    engine.write("Sync started");
    const QUuid progress = QUuid::createUuid();
    const SyncLogEntry first = engine.write("Downloading… received 0", SyncLogEntry::Level::progress, progress);
    engine.write("Nothing pending to upload");
    SyncLiveLogDialog sheet(engine.source(), [] {});
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    SyncLiveLogViewModel& model = *sheet.viewModel();
    ASSERT_TRUE(testsupport::waitUntil([&] { return model.lines().size() == 3; }));
    EXPECT_EQ(messages(model), QStringList({"Sync started", "Downloading… received 0", "Nothing pending to upload"}));

    // Enough rows to scroll, then ten rewrites of the progress entry.
    for (int i = 0; i < 30; ++i)
        engine.write(QStringLiteral("Uploaded batch %1").arg(i));
    // Three replayed entries and thirty new ones make 33 rows.
    ASSERT_TRUE(testsupport::waitUntil([&] { return model.lines().size() == 33; }));
    // Sets the copy confirmation, so that the rewrites below have something to reset.
    sheet.copyButton()->click();
    EXPECT_TRUE(sheet.didCopyLog());
    // Made once all 33 rows are in, so it counts the rewrites and nothing earlier.
    QSignalSpy changed(&model, &SyncLiveLogViewModel::linesChanged);
    for (int i = 1; i <= 10; ++i) {
        // A copy of the first progress entry keeps its id and date, and the message alone changes.
        // The tenth update reads "received 100".
        SyncLogEntry update = first;
        update.message = QStringLiteral("Downloading… received %1").arg(i * 10);
        engine.log->send(update);
    }
    // Ten updates must give ten signals, one each. Scrolling is deferred, so the position is read
    // once no scroll is pending.
    ASSERT_TRUE(testsupport::waitUntil([&] { return changed.count() == 10 && !sheet.isScrollPending(); }));
    EXPECT_EQ(model.lines().size(), 33);
    EXPECT_EQ(model.lines()[1].message, "Downloading… received 100");
    EXPECT_EQ(model.lines()[1].date, first.date);
    // Each change resets the copy confirmation and shows the last row.
    EXPECT_FALSE(sheet.didCopyLog());
    QListView* view = sheet.logView();
    EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    // Shows that the rows overflow the view; with a maximum of 0 the comparison above would hold
    // without any scrolling.
    EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
    // Row 32 is the last of 33. Its bottom edge must lie within the viewport, so a row that is cut
    // off fails too.
    const QRect last = view->visualRect(model.index(32));
    EXPECT_TRUE(view->viewport()->rect().contains(last.bottomLeft())) << last.y();
}

TEST(SyncLiveLog, OnlyErrorRowsAreRedAndRowsUseTheFixedWidthFont)
{
    FakeEngineLog engine;
    engine.write("All is well");
    // The warning row guards against colouring every level above info.
    engine.write("The server is slow", SyncLogEntry::Level::warning);
    engine.write("Upload failed: disk full", SyncLogEntry::Level::error);
    SyncLiveLogDialog sheet(engine.source(), [] {});
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.viewModel()->lines().size() == 3; }));
    EXPECT_EQ(sheet.size(), QSize(540, 360));
    EXPECT_TRUE(QFontInfo(sheet.logView()->font()).fixedPitch());
    EXPECT_FALSE(rowHasRed(sheet.logView(), 0));
    EXPECT_FALSE(rowHasRed(sheet.logView(), 1));
    EXPECT_TRUE(rowHasRed(sheet.logView(), 2));
    EXPECT_EQ(sheet.viewModel()->lines()[2].isError, true);
    EXPECT_EQ(sheet.viewModel()->lines()[1].isError, false);
}

TEST(SyncLiveLog, StartingTwiceOrAgainDoublesNothing)
{
    FakeEngineLog engine;
    engine.write("one");
    engine.write("two");
    SyncLiveLogViewModel model(engine.source());
    model.start();
    // A second start while running must be ignored: the start count stays 1 and each stream has
    // one subscriber.
    model.start();
    EXPECT_EQ(model.startCount(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return model.lines().size() == 2; }));
    EXPECT_EQ(engine.log->subscriberCount(), 1);
    EXPECT_EQ(engine.status.subscriberCount(), 1);
    model.stop();
    EXPECT_FALSE(model.isStarted());
    // Subscriptions end some turns after stop() returns. Waiting for zero keeps the old one from
    // being counted with the one made by the next start.
    ASSERT_TRUE(testsupport::waitUntil([&] { return engine.log->subscriberCount() == 0; }));
    // Nobody is subscribed now, but the stream retains the entry. The restart replays all three to
    // a model that showed two, so plain appending would give five lines.
    engine.write("three");
    model.start();
    EXPECT_EQ(model.startCount(), 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return model.lines().size() == 3; }));
    // The replay again: nothing doubled.
    QCoreApplication::processEvents();
    EXPECT_EQ(messages(model), QStringList({"one", "two", "three"}));
    EXPECT_EQ(engine.log->subscriberCount(), 1);
}

TEST(SyncLiveLog, ClearEmptiesTheSheetAndTheEngineAndCopyNeedsLines)
{
    FakeEngineLog engine;
    SyncLiveLogDialog sheet(engine.source(), [] {});
    sheet.show();
    // Empty: the note, no copy.
    EXPECT_TRUE(sheet.emptyLabel()->isVisible());
    EXPECT_EQ(sheet.emptyLabel()->text(), "Sync events will appear here as sync runs.");
    EXPECT_FALSE(sheet.copyButton()->isEnabled());
    // Called on the model directly, since the disabled button would not let a click through;
    // copying with no lines must leave the clipboard function uncalled.
    sheet.viewModel()->copyLog();
    EXPECT_TRUE(engine.copies.isEmpty());
    EXPECT_TRUE(sheet.clearButton()->isEnabled());

    engine.write("Sync started");
    engine.write("Sync finished", SyncLogEntry::Level::error);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.viewModel()->lines().size() == 2; }));
    EXPECT_FALSE(sheet.emptyLabel()->isVisible());
    EXPECT_TRUE(sheet.copyButton()->isEnabled());
    sheet.copyButton()->click();
    // "HH:mm:ss", two spaces, the message; no line feed after the last.
    EXPECT_EQ(engine.copies, QStringList({"09:05:07  Sync started\n09:05:08  Sync finished"}));

    // The engine's clear runs as a coroutine task, so the test waits for the lines to go before it
    // looks at the counter.
    sheet.clearButton()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.viewModel()->lines().isEmpty(); }));
    EXPECT_EQ(engine.clears, 1);
    EXPECT_TRUE(sheet.emptyLabel()->isVisible());
    EXPECT_FALSE(sheet.copyButton()->isEnabled());
    // Reopened, it shows only what came after the clear.
    sheet.hide();
    // This goes to the stream that replaced the cleared one, which is why a new sheet replays this
    // entry alone.
    engine.write("After the clear");
    SyncLiveLogDialog again(engine.source(), [] {});
    again.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return again.viewModel()->lines().size() == 1; }));
    EXPECT_EQ(messages(*again.viewModel()), QStringList({"After the clear"}));
}

TEST(SyncLiveLog, TheBusyIndicatorFollowsTheStatus)
{
    FakeEngineLog engine;
    SyncLiveLogDialog sheet(engine.source(), [] {});
    sheet.show();
    EXPECT_FALSE(sheet.busyIndicator()->isVisible());
    // Status updates arrive through a subscription, so each change of the indicator is waited for.
    engine.status.send(CloudSyncStatus::syncing());
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.busyIndicator()->isVisible(); }));
    engine.status.send(CloudSyncStatus::idle());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet.busyIndicator()->isVisible(); }));
}

TEST(SyncLiveLog, ThePaneOpensOneSheetThatEscapeClosesThroughOnClose)
{
    FakeEngineLog engine;
    SyncPaneEnvironment environment;
    environment.settings = platform::UserDefaults::suite(QStringLiteral("SyncLiveLogTest"));
    // The pane builds its sheet from its own environment, so the fake engine's functions are
    // handed over one by one.
    const SyncLiveLogSource source = engine.source();
    environment.syncLogUpdates = source.logUpdates;
    environment.syncStatusUpdates = source.statusUpdates;
    environment.clearSyncLog = source.clear;
    environment.copyText = source.copyText;
    environment.locationDefaults = environment.settings.get();
    environment.keyringAvailable = [] { return false; };
    SyncViewController pane(environment);
    pane.show();
    engine.write("Sync started");
    pane.onShowLiveSyncLog();
    QPointer<SyncLiveLogDialog> sheet = pane.liveLogSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // Asking again while the sheet is open must return the same dialog, not stack a second one.
    pane.onShowLiveSyncLog();
    EXPECT_EQ(pane.liveLogSheet(), sheet.data());
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet->viewModel()->lines().size() == 1; }));
    QTest::keyClick(sheet, Qt::Key_Escape);
    // The sheet may be hidden or already deleted at this point, so the null pointer is tested
    // first.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet || !sheet->isVisible(); }));
    // Deferred deletions wait for control to return to an event loop, and the test body runs
    // outside one. Sending them by hand makes the deletion happen now, so the pointer can be
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(sheet);
    EXPECT_FALSE(pane.liveLogSheet());
    // Following ended with the sheet.
    ASSERT_TRUE(testsupport::waitUntil([&] { return engine.log->subscriberCount() == 0; }));
    environment.settings->removePersistentDomain();
}
