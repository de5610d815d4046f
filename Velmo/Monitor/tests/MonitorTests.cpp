/*
 * Drives a PasteboardMonitor against a scripted clipboard and checks what ends up in the store,
 * what is skipped and under which reason. A test usually starts monitoring, changes the fake
 * clipboard, moves the hand-set clock if a wait matters, and calls check(), which makes one look
 * and waits for rule matching and storing to finish. Monitoring has to start before the copy under
 * test, because whatever the clipboard holds at the start is left alone. Change counts tie both
 * sides together: the fake returns the count of a copy, and the monitor's handledChangeCount shows
 * which change is settled.
 */
#include "MonitorTestSupport.h"

#include "Platform/Core/Regex.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"

#include "TestSupport/SmallDisk.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <cmath>
#include <functional>
#include <utility>

using namespace platform;
using namespace monitortest;

namespace {

// A pasteboard whose items can change without a new change count, as when a
// program clears the clipboard and then fills it.
class FakePasteboard : public Pasteboard {
public:
    QString name() const override { return QStringLiteral("fake"); }
    qint64 changeCount() override { return count; }
    QList<PasteboardItem> items() override
    {
        ++reads;
        // The list is copied before the hook runs, so the caller gets the old items although
        // content and count have already moved on.
        const QList<PasteboardItem> read = content;
        // The exchange empties the hook before it is called, so a read started from inside it, or
        // after it, does not run it again.
        if (auto copyNow = std::exchange(duringRead, nullptr))
            copyNow();
        return read;
    }
    // Runs once, in the middle of the next read: another program copies.
    // That snapshot is flagged but keeps what it read, so the monitor's own
    // guard is what keeps the mix out.
    std::function<void()> duringRead;
    // Without a hook the base class does the read. With one, the snapshot is built here so that
    // the change happens at a known point: with the count at 102, the hook's copy raises it to
    // 103, and the snapshot still says 102 with changedDuringRead set.
    void readSnapshot(SnapshotHandler done) override
    {
        if (!duringRead) {
            Pasteboard::readSnapshot(std::move(done));
            return;
        }
        PasteboardSnapshot snapshot;
        // Noted before items() is called, since the hook inside items() raises the count. Taken
        // afterwards, the two counts would agree and the change would go unflagged.
        snapshot.changeCount = count;
        snapshot.items = items();
        snapshot.changedDuringRead = count != snapshot.changeCount;
        done(std::move(snapshot));
    }
    // Raises the count and leaves the clipboard empty. writeItems() then fills it under that same
    // count, so the monitor can meet one change first empty and later filled.
    qint64 clearContents() override
    {
        content.clear();
        return ++count;
    }
    qint64 writeItems(const QList<PasteboardItem>& items) override
    {
        content += items;
        return count;
    }
    // Another program copies.
    qint64 copy(const QList<PasteboardItem>& items)
    {
        content = items;
        return ++count;
    }
    // Hands out whatever report the test last set. copy() does not reset it, so a test that wants
    // a normal read afterwards has to clear it itself.
    PasteboardReadReport lastReadReport() const override { return report; }
    // The copy in SetUp() makes this 101 before the monitor exists, so the first copy of a test is
    // normally 102.
    qint64 count = 100;
    QList<PasteboardItem> content;
    PasteboardReadReport report;
    // Counts calls of items(), which lets a test put a bound on how often the monitor reads one
    // change again.
    int reads = 0;
    // Another program takes the clipboard and does not list its types in time.
    qint64 takeWithoutAnswering()
    {
        // Only this report tells the late owner from a cleared clipboard, as the content is empty
        // in both cases. It stays set until the test assigns an empty report.
        report.timedOutTypes = QStringList{QStringLiteral("TARGETS")};
        return copy({});
    }
};

} // namespace

// Joins the store fixture to a monitor that looks only when told to. The front application and the
// clock are plain members, so a test changes what the monitor sees by assigning to them.
class Monitor : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // Copied before the monitor is built, so it stands for content that was there at launch.
        // It must never turn up in storedTexts().
        pasteboard.copy({textItem(QStringLiteral("on the clipboard before launch"))});
        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 3600); // checks are driven by hand
        rules = std::make_unique<ContentExcludeRuleStore>(settings, testsupport::homePath());
        filters = std::make_shared<CaptureFilters>(settings, rules.get());
        monitor = std::make_unique<PasteboardMonitor>(pasteboard, *StoreFixture::capture, settings, filters);
        // Both providers read the members at the time of the call, so a change to front or now
        // counts from the next look on without setting them again.
        monitor->setFrontmostApplicationProvider([this] { return front; });
        monitor->setUptimeProvider([this] { return now; });
    }
    void TearDown() override
    {
        // The monitor was given a reference to the fixture's capture, so it has to go before the
        // base class tears that down.
        monitor.reset();
        StoreFixture::TearDown();
    }
    // Makes one look and waits for its outcome. The order of the waits matters: a copy can still
    // be with the content rules when checkPasteboard() returns, and only after its match is done
    // can draining the store cover its save. A failed ASSERT here leaves this helper only, not the
    // test that called it.
    void check(std::optional<RunningApplication> source = std::nullopt)
    {
        monitor->checkPasteboard(source);
        ASSERT_TRUE(testsupport::waitUntil([&] { return monitor->pendingMatches() == 0; }, 20000));
        ASSERT_TRUE(drain());
    }
    // An item without text gives an empty string and is not left out, so comparing the whole list
    // also checks how many items were stored.
    QStringList storedTexts()
    {
        QStringList out;
        for (const auto& item : items())
            out.append(item->value(QStringLiteral("text")).toString());
        return out;
    }

    FakePasteboard pasteboard;
    // The filters keep working with the bare pointer they were given in SetUp(), so the rules are
    // declared first and thereby destroyed after them.
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::shared_ptr<CaptureFilters> filters;
    std::unique_ptr<PasteboardMonitor> monitor;
    std::optional<RunningApplication> front = app(QStringLiteral("org.example.Front"), QStringLiteral("Front"));
    // Stands still unless a test adds to it, so waits measured by this clock end exactly when the
    // test decides.
    double now = 1000;
};

TEST_F(Monitor, LaunchContentIsLeftAloneAndTheFirstCopyIsCaptured)
{
    // Created before monitoring starts, because the start event is counted at the end of the test.
    EventLog events;
    monitor->setCheckPasteboardTimerRunning(true);
    EXPECT_TRUE(monitor->isTimerRunning());
    check();
    EXPECT_TRUE(items().isEmpty());

    const qint64 c = pasteboard.copy({textItem(QStringLiteral("first copy"))});
    check();
    EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("first copy")});
    // The count is 102 here, 100 at first plus the launch copy and this one. Equal counts mean the
    // change is settled and will not be looked at again.
    EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, c);
    EXPECT_EQ(items()[0]->value(QStringLiteral("appBundleID")).toString(), QStringLiteral("org.example.Front"));
    check(); // settled: nothing more
    EXPECT_EQ(items().size(), 1);

    const auto captures = events.named(QStringLiteral("pasteboard.capture"));
    ASSERT_EQ(captures.size(), 1);
    EXPECT_EQ(captures[0].string(QStringLiteral("sourceBundleID")), QStringLiteral("org.example.Front"));
    EXPECT_EQ(events.named(QStringLiteral("pasteboard.monitoring-start")).size(), 1);
}

TEST_F(Monitor, NothingCopiedWhileMonitoringIsOffIsEverCaptured)
{
    EventLog events;
    QSignalSpy switched(monitor.get(), &PasteboardMonitor::monitoringChanged);
    monitor->setCheckPasteboardTimerRunning(true);
    monitor->setCheckPasteboardTimerRunning(false);
    EXPECT_FALSE(monitor->isTimerRunning());
    pasteboard.copy({textItem(QStringLiteral("while paused"))});
    check();
    // An application switch is a second way into the capture, apart from the timer and check(). It
    // has to respect the switch as well, even when handed the current change count.
    monitor->frontmostApplicationDidChange(app(QStringLiteral("org.example.Old")), pasteboard.count);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(items().isEmpty());

    // Starting again takes the present clipboard as already seen, so the copy made during the
    // pause stays out for good and not just until monitoring resumes.
    monitor->setCheckPasteboardTimerRunning(true);
    check();
    EXPECT_TRUE(items().isEmpty());
    pasteboard.copy({textItem(QStringLiteral("after resuming"))});
    check();
    EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("after resuming")});
    // One signal for each real change of the switch: on, off and on again.
    EXPECT_EQ(switched.count(), 3);
    EXPECT_EQ(events.named(QStringLiteral("pasteboard.monitoring-stop")).size(), 1);
    EXPECT_EQ(events.named(QStringLiteral("pasteboard.monitoring-start")).size(), 2);
}

TEST_F(Monitor, ClearedThenFilledIsOneCaptureFromTheFirstLooksApplication)
{
    monitor->setCheckPasteboardTimerRunning(true);
    // The look that follows finds change 102 empty. It is not settled yet, because the program may
    // be about to fill it.
    const qint64 c = pasteboard.clearContents();
    check();
    EXPECT_TRUE(monitor->hasPendingRecheck());
    // A tick during the wait adds no second re-check.
    now += 0.01;
    check();
    EXPECT_TRUE(monitor->hasPendingRecheck());

    // The application in front changes before the content arrives. The item must still name the
    // one seen at the first look, which is where the change was made.
    front = app(QStringLiteral("org.example.Later"));
    pasteboard.writeItems({textItem(QStringLiteral("filled in place"))});
    // The clock has moved by 0.06 in all since the first look, and content that turns up by then
    // is still taken.
    now += 0.05;
    check();
    EXPECT_FALSE(monitor->hasPendingRecheck());
    const auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("appBundleID")).toString(), QStringLiteral("org.example.Front"));
    // Filling in place left the count at c, so the empty look and the filled one settle one and
    // the same change.
    EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, c);
}

TEST_F(Monitor, AnEmptyClipboardIsDroppedOnceAfterTheGracePeriod)
{
    EventLog events;
    monitor->setUptimeProvider(nullptr); // real time: the re-checks run on their own
    QSignalSpy skipped(monitor.get(), &PasteboardMonitor::changeSkipped);
    monitor->setCheckPasteboardTimerRunning(true);
    const qint64 c = pasteboard.clearContents();
    // Called directly, since the outcome comes from a later re-check that check() does not wait
    // for. The wait below is for the signal.
    monitor->checkPasteboard(std::nullopt);
    ASSERT_TRUE(testsupport::waitUntil([&] { return skipped.count() > 0; }, 5000));
    EXPECT_EQ(skipped.count(), 1);
    EXPECT_EQ(skipped.at(0).at(0).toString(), QStringLiteral("emptyContent"));
    EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, c);
    EXPECT_FALSE(monitor->hasPendingRecheck());
    const auto skips = events.named(QStringLiteral("pasteboard.skip"));
    ASSERT_EQ(skips.size(), 1);
    EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QStringLiteral("emptyContent"));
    // The dropped change counts as handled, so another look at the same empty clipboard must not
    // report it a second time.
    check();
    EXPECT_EQ(skipped.count(), 1);
}

TEST_F(Monitor, StoppingDuringAnEmptyWaitForgetsIt)
{
    monitor->setCheckPasteboardTimerRunning(true);
    pasteboard.clearContents();
    check();
    ASSERT_TRUE(monitor->hasPendingRecheck());
    // Stopping has to clear both the scheduled re-check and the pendingEmpty state. Either one
    // left over could bring back a change from before the stop.
    monitor->stopCheckPasteboardTimer();
    EXPECT_FALSE(monitor->hasPendingRecheck());
    EXPECT_FALSE(monitor->pasteboardMonitor().pendingEmpty);
}

TEST_F(Monitor, ACopyJustBeforeAnApplicationSwitchBelongsToTheApplicationLeft)
{
    monitor->setCheckPasteboardTimerRunning(true);
    const qint64 k = pasteboard.copy({textItem(QStringLiteral("made in the old app"))});
    // The provider already names the new application, as it would in a real switch, so the right
    // source can only come from the argument of the call below.
    front = app(QStringLiteral("org.example.New"));
    // Takes the application being left and the change count at the moment of the switch. A count
    // not yet handled is captured at once under that application, without waiting for a tick.
    monitor->frontmostApplicationDidChange(app(QStringLiteral("org.example.Old"), QStringLiteral("Old")), k);
    ASSERT_TRUE(drain());
    auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("appBundleID")).toString(), QStringLiteral("org.example.Old"));

    // A switch without a new copy settles nothing new.
    monitor->frontmostApplicationDidChange(app(QStringLiteral("org.example.New")), k);
    ASSERT_TRUE(drain());
    EXPECT_EQ(items().size(), 1);
}

TEST_F(Monitor, OurOwnWritesAreNeverCaptured)
{
    monitor->setCheckPasteboardTimerRunning(true);
    pasteboard.copy({textItem(QStringLiteral("pasted back by us"))});
    // Marks the count before the next look. Once the two counts agree there is nothing new to
    // capture, whatever the clipboard holds.
    monitor->markPasteboardHandled(pasteboard.changeCount());
    check();
    EXPECT_TRUE(items().isEmpty());
}

TEST_F(Monitor, SkippedCopiesCarryTheirReason)
{
    EventLog events;
    ContentExcludeRule rule(QUuid::createUuid(), ContentExcludeRuleKind::textContains, QStringLiteral("TOPSECRET"),
                            std::nullopt, true, false, std::nullopt, QDateTime::currentDateTimeUtc(),
                            QDateTime::currentDateTimeUtc(), testsupport::homePath());
    ASSERT_TRUE(rules->addRule(rule));
    // The limit is in units of 1024 * 1024 bytes. The text of 1048577 characters below is skipped,
    // while the one of 1048576 at the end is stored.
    settings->setDouble(QStringLiteral("ignoreClipboardDataLargerThan"), 1.0);
    monitor->setCheckPasteboardTimerRunning(true);

    struct Case {
        QList<PasteboardItem> items;
        const char* reason;
    };
    PasteboardItem concealed = textItem(QStringLiteral("hunter2"));
    // The marker types carry empty data, so their presence alone has to decide. The ordinary text
    // beside them would otherwise be captured.
    concealed.setData("", QStringLiteral("org.nspasteboard.ConcealedType"));
    PasteboardItem generated = textItem(QStringLiteral("generated"));
    generated.setData("", QStringLiteral("org.nspasteboard.AutoGeneratedType"));
    PasteboardItem transient = textItem(QStringLiteral("passing through"));
    transient.setData("", QStringLiteral("org.nspasteboard.TransientType"));
    const QList<Case> cases = {
        {{concealed}, "concealed"},
        {{generated}, "autoGenerated"},
        {{transient}, "transient"},
        {{textItem(QStringLiteral("  \n\t "))}, "blankText"},
        {{textItem(QString(1024 * 1024 + 1, QLatin1Char('x')))}, "sizeLimit"},
        {{textItem(QStringLiteral("the TOPSECRET plan"))}, "contentExclusion"},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the expected single skip belongs to the copy just made.
        events.clear();
        const qint64 count = pasteboard.copy(c.items);
        check();
        // A skipped copy is settled like a stored one. If it were not, each later look would take
        // it up and report it again.
        EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, count) << c.reason;
        const auto skips = events.named(QStringLiteral("pasteboard.skip"));
        ASSERT_EQ(skips.size(), 1) << c.reason;
        EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QLatin1String(c.reason));
    }
    EXPECT_TRUE(items().isEmpty());
    // Of the six copies only the last contains the rule's text, so a higher number would mean that
    // one copy was counted more than once.
    EXPECT_EQ(rules->stats(rule.id).hitCount, 1);

    // A size exactly at the limit passes.
    pasteboard.copy({textItem(QString(1024 * 1024, QLatin1Char('y')))});
    check();
    EXPECT_EQ(items().size(), 1);
}

TEST_F(Monitor, CopiesAreReadWhileSlowRulesMatchAndARuleOutOfTimeKeepsItsCopyOut)
{
    EventLog events;
    // This local hides the fixture's clock of the same name. It only dates the rule.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The nested repetition can split a run of a's in a vast number of ways. When the run is
    // followed by another character the end anchor fails for each of them, so the match runs out
    // of its allowance instead of finishing.
    const ContentExcludeRule slow(QUuid::createUuid(), ContentExcludeRuleKind::textRegex, QStringLiteral("(a+)+$"),
                                  QStringLiteral("Runs of a"), true, false, std::nullopt, now, now,
                                  testsupport::homePath());
    ASSERT_TRUE(rules->addRule(slow));
    QStringList tooSlow;
    QObject::connect(monitor.get(), &PasteboardMonitor::contentRuleTooSlow,
                     [&tooSlow](const QString& name) { tooSlow << name; });
    monitor->setCheckPasteboardTimerRunning(true);

    // Each change is read and handled at once; the rules look at it later,
    // in order, on their own thread.
    const QString runOfA = QString(30 * 1024, QLatin1Char('a')) + QLatin1Char('!');
    // Slow and quick texts alternate, with 30720 a's in each slow one. The plain copies therefore
    // show that a rule out of time holds back its own copy and not those queued behind it.
    const QStringList copies{runOfA, QStringLiteral("plain one"), runOfA + QLatin1Char('?'), QStringLiteral("plain two")};
    // Created on the test's own thread before the first copy, so a match run directly inside
    // checkPasteboard() would show up as steps.
    const platform::text::RegexWorkMeter interfaceThread;
    for (const QString& text : copies) {
        const qint64 count = pasteboard.copy({textItem(text)});
        // Called directly and not through check(), which would wait for each match and hide
        // whether the count is settled before matching ends.
        monitor->checkPasteboard(std::nullopt);
        EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, count) << "read first, matched after";
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return monitor->pendingMatches() == 0; }, 60000));
    ASSERT_TRUE(drain());
    EXPECT_EQ(interfaceThread.steps(), 0) << "no pattern runs on the interface thread";
    EXPECT_EQ(storedTexts(), (QStringList{QStringLiteral("plain one"), QStringLiteral("plain two")}));
    const auto skips = events.named(QStringLiteral("pasteboard.skip"));
    ASSERT_EQ(skips.size(), 2);
    for (const auto& skip : skips)
        EXPECT_EQ(skip.string(QStringLiteral("reason")), QStringLiteral("contentExclusion"));
    // Two copies ran out of time under the same rule, yet its name is reported a single time.
    EXPECT_EQ(tooSlow, QStringList{QStringLiteral("Runs of a")}) << "told once";
    EXPECT_EQ(soundsPlayed, 2) << "a copy matched in the background is still a new copy";
}

TEST_F(Monitor, ExcludedOrUnknownSourcesAreSkipped)
{
    EventLog events;
    // The exclusion is stored as two linked objects, an application and an enabled rule pointing
    // at it, and saved before monitoring starts.
    auto& view = *store->viewContext();
    auto vault = view.insertNewObject(Application::entityName);
    vault->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.Vault"));
    auto rule = view.insertNewObject(ExcludeRule::entityName);
    rule->setValue(QStringLiteral("enabled"), true);
    rule->setToOne(QStringLiteral("app"), vault);
    view.save();
    monitor->setCheckPasteboardTimerRunning(true);

    front = app(QStringLiteral("org.example.Vault"));
    pasteboard.copy({textItem(QStringLiteral("a password"))});
    check();
    // The provider now returns no application at all. Such a copy is kept out with a reason of its
    // own, distinct from that of an excluded application.
    front.reset();
    pasteboard.copy({textItem(QStringLiteral("from nowhere"))});
    check();
    EXPECT_TRUE(items().isEmpty());
    const auto skips = events.named(QStringLiteral("pasteboard.skip"));
    ASSERT_EQ(skips.size(), 2);
    EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QStringLiteral("appExclusion"));
    EXPECT_EQ(skips[1].string(QStringLiteral("reason")), QStringLiteral("unknownSource"));
}

TEST_F(Monitor, ANewIntervalRestartsOnlyARunningTimer)
{
    monitor->observeSettings();
    settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 0.25);
    // Asks for the new interval while the timer is off. The value is taken over, but the timer
    // must stay stopped.
    monitor->monitorIntervalDidChange();
    EXPECT_FALSE(monitor->isTimerRunning()); // not started behind the switch's back
    EXPECT_EQ(monitor->observedMonitorClipboardInterval(), 0.25);

    monitor->setCheckPasteboardTimerRunning(true);
    EXPECT_EQ(monitor->timerIntervalMs(), 250);
    settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 0.75);
    // No direct call this time: the change has to arrive through the observation set up by
    // observeSettings(), so the test waits for it. 0.75 seconds become 750 ms.
    ASSERT_TRUE(testsupport::waitUntil([&] { return monitor->timerIntervalMs() == 750; }, 5000));
    EXPECT_TRUE(monitor->isTimerRunning());

    monitor->setCheckPasteboardTimerRunning(false);
    settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 0.1);
    monitor->monitorIntervalDidChange();
    EXPECT_FALSE(monitor->isTimerRunning());
    // A nonsensical interval falls back to the default.
    settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 0);
    monitor->setCheckPasteboardTimerRunning(true);
    EXPECT_EQ(monitor->timerIntervalMs(), 500);
}

TEST_F(Monitor, TheTimerCapturesOnItsOwn)
{
    settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 0.02);
    monitor->setUptimeProvider(nullptr);
    monitor->setCheckPasteboardTimerRunning(true);
    pasteboard.copy({textItem(QStringLiteral("seen by a tick"))});
    // No check() is made here, so only the running timer can have found the copy. The requested 20
    // ms is below the timer's floor, so the ticks come 50 ms apart.
    ASSERT_TRUE(testsupport::waitUntil([&] { return items().size() == 1; }, 5000));
    EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("seen by a tick")});
}

TEST_F(Monitor, TheTimerIntervalHasAFloorOfFiftyMilliseconds)
{
    struct Case {
        double seconds;
        int milliseconds;
    };
    // Small positive values are raised to the floor, so 0.001 gives 50, while values that are no
    // interval give the default of 500. NaN has its own case because it compares false with any
    // number, so a plain test for zero or less would let it pass.
    const Case cases[] = {
        {0.001, 50}, {0.05, 50}, {0.2, 200}, {2, 2000}, {0, 500}, {-1, 500}, {std::nan(""), 500},
    };
    for (const Case& c : cases) {
        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), c.seconds);
        // From the second case on the timer is already running, so switching it on again must also
        // pick up the changed interval.
        monitor->setCheckPasteboardTimerRunning(true);
        EXPECT_EQ(monitor->timerIntervalMs(), c.milliseconds) << c.seconds;
    }
}

// A copy whose types were all left out for the read cap is over the size
// limit, not an emptied clipboard.
TEST_F(Monitor, ACopyOverTheHardCapIsSkippedForItsSize)
{
    struct Case {
        const char* name;
        QList<PasteboardItem> content;
        QStringList overCap;
        const char* reason; // nothing: waits out the empty grace period
    };
    const QList<Case> cases = {
        {"every type over the cap", {}, {QStringLiteral("image/png")}, "sizeLimit"},
        {"one type over the cap", {textItem(QStringLiteral("caption"))}, {QStringLiteral("image/png")}, "sizeLimit"},
        {"nothing over the cap, nothing read", {}, {}, nullptr},
    };
    monitor->setCheckPasteboardTimerRunning(true);
    for (const Case& c : cases) {
        EventLog events;
        pasteboard.copy(c.content);
        // Set after the copy and before the look, because the report describes the read that
        // check() makes. Each case replaces the list of the one before, and the last case empties
        // it.
        pasteboard.report.overCapTypes = c.overCap;
        check();
        const auto skips = events.named(QStringLiteral("pasteboard.skip"));
        if (!c.reason) {
            EXPECT_TRUE(skips.isEmpty()) << c.name;
            EXPECT_TRUE(monitor->hasPendingRecheck()) << c.name;
            // Settles the empty change by hand, since with the clock standing still its grace
            // period would not run out.
            monitor->markPasteboardHandled(pasteboard.count);
            continue;
        }
        ASSERT_EQ(skips.size(), 1) << c.name;
        EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QLatin1String(c.reason)) << c.name;
        EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, pasteboard.count) << c.name;
    }
    EXPECT_TRUE(items().isEmpty());
}

// A failed save is recorded and told once per failure, with its kind.
TEST_F(Monitor, AFailedCaptureSaveIsRecordedAndToldWithItsKind)
{
    struct Case {
        const char* name;
        Error error;
        const char* kind;
    };
    // Builds a store error that carries the SQLite result code in its user info, which is where
    // the kind has to be found.
    auto sqlite = [](int rc) {
        Error e = objectStoreError(ObjectStoreError::SQLite, QStringLiteral("injected"));
        e.setUserInfoValue(SQLiteErrorCodeKey, rc);
        return e;
    };
    // The kind is looked for beneath wrapping errors too, in SQLite codes as well as in errno
    // values. The extended code 8 | (3 << 8) is 776, whose low byte is still 8, so it counts as
    // read-only. An error of an unknown domain is told as its domain and code.
    const QList<Case> cases = {
        {"disk full", sqlite(13), "diskFull"},
        {"read-only", sqlite(8), "readOnly"},
        {"read-only, extended code", sqlite(8 | (3 << 8)), "readOnly"},
        {"damaged", sqlite(11), "corrupt"},
        {"not a database", sqlite(26), "corrupt"},
        {"wrapped", objectStoreError(ObjectStoreError::PersistentStoreSave, QStringLiteral("save")).withUnderlying(sqlite(13)),
         "diskFull"},
        {"full disk under a file write",
         objectStoreError(ObjectStoreError::PersistentStoreSave, QStringLiteral("save"))
             .withUnderlying(Error(ErrorDomain::Posix, ENOSPC, QStringLiteral("No space left on device"))),
         "diskFull"},
        {"quota", Error(ErrorDomain::Posix, EDQUOT, QStringLiteral("quota")), "diskFull"},
        {"read-only file system", Error(ErrorDomain::Posix, EROFS, QStringLiteral("ro")), "readOnly"},
        {"other file error", Error(ErrorDomain::Posix, EIO, QStringLiteral("io")), "ioError"},
        {"other", Error(QStringLiteral("org.example"), 7, QStringLiteral("odd")), "org.example:7"},
    };
    QSignalSpy failed(monitor.get(), &PasteboardMonitor::captureSaveFailed);
    monitor->setCheckPasteboardTimerRunning(true);
    int n = 0;
    for (const Case& c : cases) {
        EventLog events;
        // The hook throws a copy of the error at each save until it is replaced, so no copy in
        // this loop can reach the store.
        StoreFixture::capture->setBeforeSave([error = c.error] { throw error; });
        failed.clear();
        pasteboard.copy({textItem(QStringLiteral("lost %1").arg(++n))});
        check();
        ASSERT_EQ(failed.count(), 1) << c.name;
        EXPECT_EQ(failed[0][0].toString(), QLatin1String(c.kind)) << c.name;
        const auto saveFails = events.named(QStringLiteral("pasteboard.save-fail"));
        ASSERT_EQ(saveFails.size(), 1) << c.name;
        EXPECT_EQ(saveFails[0].string(QStringLiteral("kind")), QLatin1String(c.kind)) << c.name;
        EXPECT_EQ(saveFails[0].level, DiagnosticLevel::error);
        EXPECT_EQ(saveFails[0].outcome, DiagnosticOutcome::failure);
        const auto captures = events.named(QStringLiteral("pasteboard.capture"));
        ASSERT_EQ(captures.size(), 1) << c.name;
        EXPECT_EQ(captures[0].outcome, DiagnosticOutcome::failure);
        // One failure, one error: the capture event stays below the error reports' level.
        EXPECT_LT(captures[0].level, DiagnosticLevel::error) << c.name;
        // Settled all the same: the next check does not capture it again.
        check();
        EXPECT_EQ(failed.count(), 1) << c.name;
    }
    // Saving works again from here on. The single text stored below also shows that none of the
    // eleven failed copies was kept back and saved later.
    StoreFixture::capture->setBeforeSave(nullptr);
    failed.clear();
    pasteboard.copy({textItem(QStringLiteral("kept"))});
    check();
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("kept")});
}

TEST_F(Monitor, ACopyMadeWhileTheClipboardIsReadIsTheOneCaptured)
{
    monitor->setCheckPasteboardTimerRunning(true);
    pasteboard.copy({textItem(QStringLiteral("first copy"))});
    // Armed once the first copy is in place. The read then returns the first text while the count
    // has gone from 102 to 103, so the items and the current count no longer belong together.
    pasteboard.duringRead = [this] { pasteboard.copy({textItem(QStringLiteral("second copy"))}); };
    check();
    // The read that saw both is dropped and the clipboard read again at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !items().isEmpty(); }, 5000));
    ASSERT_TRUE(drain());
    EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("second copy")});
    EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, pasteboard.count);
}

TEST_F(Monitor, ALargeCopyOntoAFullDiskIsToldAsAFullDisk)
{
    // Lies inside the fixture's own folder and is declared first, so it outlives the other locals
    // of this test.
    const testsupport::SmallDisk disk(dir.path() + QStringLiteral("/small-disk"));
    ASSERT_TRUE(disk.isMounted()) << qPrintable(disk.error());
    const QString mountPoint = disk.path();

    // The store on the small disk; the monitor uses the capture, the capture the store.
    monitor.reset();
    // Lets work still under way finish before the capture and the store it writes to are replaced.
    ASSERT_TRUE(drain());
    StoreFixture::capture.reset();
    store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), mountPoint + QStringLiteral("/Velmo.sqlite"));
    store->setupContainerAndWait();
    StoreFixture::capture = std::make_unique<PasteboardCapture>(*store, settings);
    StoreFixture::capture->setSoundPlayer([] {});
    monitor = std::make_unique<PasteboardMonitor>(pasteboard, *StoreFixture::capture, settings, filters);
    // The providers belonged to the monitor that was just dropped, so the new one needs them
    // again.
    monitor->setFrontmostApplicationProvider([this] { return front; });
    monitor->setUptimeProvider([this] { return now; });
    monitor->setCheckPasteboardTimerRunning(true);
    // A small copy first proves that the store on this disk works, so the failures below come from
    // the full disk and not from the setup.
    pasteboard.copy({textItem(QStringLiteral("stored first"))});
    check();
    ASSERT_EQ(storedTexts(), QStringList{QStringLiteral("stored first")});

    // Text that does not compress, so that its content is kept in a file of its own.
    QRandomGenerator random(64);
    // Draws 120000 characters from the 90 between '!' and 'z'. The generator has a fixed seed, so
    // each run gets the same texts, and successive calls go on in the sequence and give different
    // ones.
    auto largeText = [&random] {
        QString text;
        for (int i = 0; i < 120000; ++i)
            text += QChar(u'!' + char16_t(random.bounded(90)));
        return text;
    };
    ASSERT_TRUE(disk.fill());

    QSignalSpy failed(monitor.get(), &PasteboardMonitor::captureSaveFailed);
    // Fails twice in a row, to show that the second failure is told as well. The spy is not
    // cleared, so its count goes from 1 to 2.
    for (int copy = 0; copy < 2; ++copy) {
        EventLog events;
        pasteboard.copy({textItem(largeText())});
        check();
        ASSERT_EQ(failed.count(), copy + 1);
        EXPECT_EQ(failed.last().at(0).toString(), QStringLiteral("diskFull"));
        const auto saveFails = events.named(QStringLiteral("pasteboard.save-fail"));
        ASSERT_EQ(saveFails.size(), 1);
        EXPECT_EQ(saveFails[0].string(QStringLiteral("kind")), QStringLiteral("diskFull"));
    }
    // No file of a failed save is left behind.
    const QString external = mountPoint + QStringLiteral("/.Velmo_SUPPORT/_EXTERNAL_DATA");
    EXPECT_TRUE(QDir(external).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // Room again: the next large copy is kept.
    ASSERT_TRUE(QFile::remove(mountPoint + QStringLiteral("/filler")));
    pasteboard.copy({textItem(largeText())});
    check();
    EXPECT_EQ(failed.count(), 2);
    // The small first text and this last large one. The external folder holds one file, because
    // the small text needs none.
    EXPECT_EQ(storedTexts().size(), 2);
    EXPECT_EQ(QDir(external).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(Monitor, AnOwnerThatAnswersLateIsReadAgainAndKeepsTheSourceOfTheFirstLook)
{
    EventLog events;
    monitor->setCheckPasteboardTimerRunning(true);
    // The change is first met through the application switch, not through a tick, so the source to
    // remember is the application passed in below.
    const qint64 k = pasteboard.takeWithoutAnswering();
    front = app(QStringLiteral("org.example.New"));
    monitor->frontmostApplicationDidChange(app(QStringLiteral("org.example.Old"), QStringLiteral("Old")), k);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(monitor->hasPendingRecheck());
    // Long past the empty grace period, the owner still has not answered.
    now += 10;
    check();
    EXPECT_TRUE(items().isEmpty());
    EXPECT_TRUE(monitor->hasPendingRecheck());

    // Assigned directly and not through copy(), which would raise the count. The late answer
    // belongs to the same change k.
    pasteboard.content = {textItem(QStringLiteral("answered at last"))};
    pasteboard.report = {};
    now += 1;
    check();
    const auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("appBundleID")).toString(), QStringLiteral("org.example.Old"));
    EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, k);
    EXPECT_FALSE(monitor->hasPendingRecheck());
    EXPECT_TRUE(events.named(QStringLiteral("pasteboard.skip")).isEmpty());
    check();
    EXPECT_EQ(items().size(), 1);
}

TEST_F(Monitor, AnOwnerThatNeverAnswersIsReadAgainOnlyABoundedNumberOfTimes)
{
    EventLog events;
    QSignalSpy skipped(monitor.get(), &PasteboardMonitor::changeSkipped);
    monitor->setCheckPasteboardTimerRunning(true);
    {
        // A newer copy ends the reads again at once.
        pasteboard.takeWithoutAnswering();
        check();
        pasteboard.report = {};
        const qint64 newer = pasteboard.copy({textItem(QStringLiteral("newer copy"))});
        check();
        EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("newer copy")});
        EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, newer);
        EXPECT_FALSE(monitor->hasPendingRecheck());
    }
    const qint64 k = pasteboard.takeWithoutAnswering();
    // Reset so that the bounds below cover only the reads made for change k.
    pasteboard.reads = 0;
    // Each turn moves the clock on by 1 so that the wait for the next read can run out. The limit
    // of 50 ends the loop even if the monitor never gives up.
    for (int tick = 0; tick < 50 && monitor->pasteboardMonitor().handledChangeCount != k; ++tick) {
        now += 1;
        check();
    }
    EXPECT_EQ(monitor->pasteboardMonitor().handledChangeCount, k);
    EXPECT_GT(pasteboard.reads, 2);
    // A range and not an exact number, so the spacing of the reads may change as long as they
    // repeat and then stop.
    EXPECT_LE(pasteboard.reads, 10);
    ASSERT_EQ(skipped.count(), 1);
    EXPECT_EQ(skipped.at(0).at(0).toString(), QStringLiteral("emptyContent"));
    // The signal carries the change count as its second argument, which ties the skip to k and not
    // to the change overtaken earlier.
    EXPECT_EQ(skipped.at(0).at(1).toLongLong(), k);
    EXPECT_EQ(events.named(QStringLiteral("pasteboard.skip")).size(), 1);
    EXPECT_FALSE(monitor->hasPendingRecheck());
    EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("newer copy")});
}
