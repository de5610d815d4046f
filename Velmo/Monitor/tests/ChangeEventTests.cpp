// The monitor checks as soon as the pasteboard reports a change; the timer
// stays as the fallback for changes no event reports.

#include "MonitorTestSupport.h"

#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"

#include <QSignalSpy>

using namespace platform;
using namespace monitortest;

// Puts a monitor on an in-memory pasteboard, over the base fixture's store and capture. The timer
// interval is an hour, so the tests play the tick themselves by calling onAutoCheckPasteboard().
class ChangeEvents : public StoreFixture {
protected:
    void SetUp() override
    {
        // The base creates the settings and the capture that the monitor is built from, so it runs
        // first.
        StoreFixture::SetUp();
        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 3600); // no tick during a test
        rules = std::make_unique<ContentExcludeRuleStore>(settings, testsupport::homePath());
        monitor = std::make_unique<PasteboardMonitor>(pasteboard, *StoreFixture::capture, settings,
                                                      std::make_shared<CaptureFilters>(settings, rules.get()));
        monitor->setFrontmostApplicationProvider([] { return std::optional<RunningApplication>(app(QStringLiteral("org.example.Front"))); });
        monitor->setCheckPasteboardTimerRunning(true);
    }
    void TearDown() override
    {
        // The monitor was built on the base's capture, so it has to go before the base destroys
        // that.
        monitor.reset();
        StoreFixture::TearDown();
    }
    // Lets queued change events arrive and every capture finish.
    bool settle()
    {
        // Events go first: while a change is still queued no job is pending, and drain() would
        // return at once with nothing captured.
        QCoreApplication::processEvents();
        return drain() && testsupport::waitUntil([&] { return !monitor->isReading(); });
    }

    MemoryPasteboard pasteboard;
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::unique_ptr<PasteboardMonitor> monitor;
};

TEST_F(ChangeEvents, AReportedChangeIsCapturedWithoutATick)
{
    EventLog events;
    const qint64 c = pasteboard.simulateExternalChange({textItem(QStringLiteral("reported"))});
    ASSERT_TRUE(testsupport::waitUntil([&] { return items().size() == 1; }));
    ASSERT_TRUE(settle());
    // The settled count must be the one this change produced, so that a later tick finds nothing
    // new.
    EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, c);
    EXPECT_EQ(events.named(QStringLiteral("pasteboard.capture")).size(), 1);
}

TEST_F(ChangeEvents, AChangeIsCapturedOnceWhenTheEventAndTheTickComeTogether)
{
    EventLog events;
    struct Case {
        const char* name;
        bool tickFirst;
    };
    const Case cases[] = {{"tick, then the event", true}, {"the event, then a tick", false}};
    int n = 0;
    for (const Case& c : cases) {
        // Each round copies different text, since a repeat would refresh the existing item. Store,
        // log and sound counter carry over between rounds, so n is the total expected after each.
        pasteboard.simulateExternalChange({textItem(QStringLiteral("copy %1").arg(++n))});
        if (c.tickFirst) {
            monitor->onAutoCheckPasteboard();
            QCoreApplication::processEvents();
        } else {
            QCoreApplication::processEvents();
            monitor->onAutoCheckPasteboard();
        }
        ASSERT_TRUE(settle()) << c.name;
        // One more tick after the change is settled must add nothing.
        monitor->onAutoCheckPasteboard();
        ASSERT_TRUE(settle()) << c.name;
        EXPECT_EQ(items().size(), n) << c.name;
        EXPECT_EQ(events.named(QStringLiteral("pasteboard.capture")).size(), n) << c.name;
        EXPECT_EQ(soundsPlayed, n) << c.name;
    }
}

TEST_F(ChangeEvents, AChangeWhoseEventIsLostIsCaughtByTheTimer)
{
    pasteboard.simulateUnannouncedChange({textItem(QStringLiteral("no event"))});
    ASSERT_TRUE(settle());
    // Still empty here shows that no event led to a capture, so the item found later comes from
    // the tick.
    EXPECT_TRUE(items().isEmpty());
    monitor->onAutoCheckPasteboard(); // the next tick
    ASSERT_TRUE(settle());
    ASSERT_EQ(items().size(), 1);
    EXPECT_EQ(items()[0]->value(QStringLiteral("text")).toString(), QStringLiteral("no event"));
}

TEST_F(ChangeEvents, EventsAreIgnoredWhileMonitoringIsOff)
{
    monitor->setCheckPasteboardTimerRunning(false);
    pasteboard.simulateExternalChange({textItem(QStringLiteral("while paused"))});
    ASSERT_TRUE(settle());
    EXPECT_TRUE(items().isEmpty());
    // Our own write announced by its event is never captured either.
    monitor->setCheckPasteboardTimerRunning(true);
    const qint64 written = pasteboard.setString(QStringLiteral("ours"));
    // Marked before settle() delivers the queued event, so the check it triggers finds the count
    // already settled. Marking afterwards would let our own text be captured.
    monitor->markPasteboardHandled(written);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(items().isEmpty());
}
