// The monitor against the real X11 clipboard, with xclip as the other program.

#include "X11MonitorTestSupport.h"

#include "Platform/Pasteboard/X11Pasteboard.h"
#include "TestSupport/X11SelectionOwner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QFile>
#include <QImage>

using namespace platform;
using namespace monitortest;
using testsupport::ForeignWindow;
using testsupport::runProgram;
using testsupport::TestSelectionOwner;

TEST_F(X11Monitor, TextFromAnotherClientIsStoredWithItsSourceAndCountedOnce)
{
    EventLog events;
    copy("hello from another client");
    ASSERT_TRUE(settled());
    auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("text")).toString(), QStringLiteral("hello from another client"));
    EXPECT_EQ(stored[0]->value(QStringLiteral("appBundleID")).toString(), QStringLiteral("org.example.VelmoCopier"));
    auto source = application(QStringLiteral("org.example.VelmoCopier"));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->value(QStringLiteral("name")).toString(), QStringLiteral("Copier"));

    copy("hello from another client");
    ASSERT_TRUE(settled());
    stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("copyCount")).toLongLong(), 2);
    EXPECT_EQ(events.named(QStringLiteral("pasteboard.capture")).size(), 2);
}

// A copy was taken for the active window's: a script's copy with no window
// active was skipped as of no source, and an excluded program copying in
// the background was stored as the active window's copy.
TEST_F(X11Monitor, ACopysSourceIsTheProgramThatOwnsTheClipboardWhateverWindowIsActive)
{
    // A program of its own that copies without a window, known by its
    // executable's name: xclip under another name.
    const QString bin = dir.path() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString script = bin + QStringLiteral("/velmo-script-copier");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/xclip"), script));
    // Run in the foreground: the process that connected is the one that
    // serves the copy, until the next copy takes the clipboard.
    std::vector<std::unique_ptr<QProcess>> copiers;
    auto copyByScript = [&](const QByteArray& text) {
        const qint64 before = Pasteboard::general()->changeCount();
        auto copier = std::make_unique<QProcess>();
        copier->start(script, {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        ASSERT_TRUE(copier->waitForStarted(5000));
        copier->write(text);
        copier->closeWriteChannel();
        copiers.push_back(std::move(copier));
        ASSERT_TRUE(testsupport::waitUntil([&] { return Pasteboard::general()->changeCount() > before; }, 10000));
    };
    const auto stopCopiers = qScopeGuard([&] {
        for (auto& copier : copiers) {
            copier->kill();
            copier->waitForFinished(5000);
        }
    });
    EventLog events;

    {
        SCOPED_TRACE("no window is active");
        ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("1550"),
                                                           QStringLiteral("950"), QStringLiteral("click"), QStringLiteral("1")}));
        ASSERT_TRUE(testsupport::waitUntil([&] { return activeWindow(x11::Connection::shared()) == 0; }, 10000));
        copyByScript("copied by a script");
        ASSERT_TRUE(settled());
        const auto stored = items();
        ASSERT_EQ(stored.size(), 1) << "skips: " << events.named(QStringLiteral("pasteboard.skip")).size();
        EXPECT_EQ(stored[0]->value(QStringLiteral("appBundleID")).toString(), QStringLiteral("velmo-script-copier"));
        ASSERT_TRUE(application(QStringLiteral("velmo-script-copier")));
    }
    {
        SCOPED_TRACE("an excluded program copies while another window is active");
        auto& view = *store->viewContext();
        const ObjectPtr app = application(QStringLiteral("velmo-script-copier"));
        ASSERT_TRUE(app);
        ObjectPtr rule = view.insertNewObject(ExcludeRule::entityName);
        rule->setValue(QStringLiteral("enabled"), true);
        rule->setToOne(QStringLiteral("app"), app);
        view.save();
        ASSERT_TRUE(foreign->activate());
        ASSERT_TRUE(testsupport::waitUntil([&] {
            auto a = observer->frontmostApplication();
            return a && a->bundleIdentifier == QLatin1String("org.example.VelmoCopier");
        }, 10000));
        events.clear();
        copyByScript("a password the script copied");
        ASSERT_TRUE(settled());
        const auto skips = events.named(QStringLiteral("pasteboard.skip"));
        ASSERT_EQ(skips.size(), 1);
        EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QStringLiteral("appExclusion"));
        EXPECT_EQ(items().size(), 1) << "nothing more stored";
    }
}

TEST_F(X11Monitor, SecretsBlanksOversizedAndRuledCopiesAreSkipped)
{
    EventLog events;
    ContentExcludeRule rule(QUuid::createUuid(), ContentExcludeRuleKind::textContains, QStringLiteral("do-not-keep"),
                            std::nullopt, true, false, std::nullopt, QDateTime::currentDateTimeUtc(),
                            QDateTime::currentDateTimeUtc(), testsupport::homePath());
    ASSERT_TRUE(rules->addRule(rule));
    settings->setDouble(QStringLiteral("ignoreClipboardDataLargerThan"), 1.0);

    struct Case {
        QByteArray data;
        const char* target;
        const char* reason;
    };
    const Case cases[] = {
        {"secret", "x-kde-passwordManagerHint", "concealed"},
        {"   \n\t  ", "UTF8_STRING", "blankText"},
        {QByteArray(1024 * 1024 + 100, 'q'), "UTF8_STRING", "sizeLimit"},
        {"please do-not-keep this", "UTF8_STRING", "contentExclusion"},
    };
    for (const Case& c : cases) {
        events.clear();
        copy(c.data, QString::fromLatin1(c.target));
        ASSERT_TRUE(settled()) << c.reason;
        const auto skips = events.named(QStringLiteral("pasteboard.skip"));
        ASSERT_EQ(skips.size(), 1) << c.reason;
        EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QLatin1String(c.reason));
        EXPECT_EQ(skips[0].string(QStringLiteral("sourceBundleID")), QStringLiteral("org.example.VelmoCopier"));
    }
    EXPECT_TRUE(items().isEmpty());
}

TEST_F(X11Monitor, RichTextImagesAndFilesBecomeItems)
{
    const QByteArray png = capturetest::encodedImage({64, 48}, "png", Qt::darkGreen);
    ASSERT_FALSE(png.isEmpty());
    const QString fileA = dir.path() + QStringLiteral("/report.txt");
    const QString fileB = dir.path() + QStringLiteral("/notes.md");
    for (const QString& f : {fileA, fileB}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("content");
    }

    copy("<p>Hello <b>bold</b> world</p>", QStringLiteral("text/html"));
    ASSERT_TRUE(settled());
    copy("{\\rtf1\\ansi Rich {\\b text}}", QStringLiteral("text/rtf"));
    ASSERT_TRUE(settled());
    copy(png, QStringLiteral("image/png"));
    ASSERT_TRUE(settled());
    copy(QUrl::fromLocalFile(fileA).toEncoded() + "\r\n" + QUrl::fromLocalFile(fileB).toEncoded() + "\r\n",
         QStringLiteral("text/uri-list"));
    ASSERT_TRUE(settled());

    const auto stored = items();
    ASSERT_EQ(stored.size(), 5);
    QHash<QString, ObjectPtr> byFirstType;
    for (const auto& item : stored) {
        const auto reps = representations(item);
        ASSERT_FALSE(reps.isEmpty());
        if (reps[0].type == QLatin1String("public.file-url"))
            byFirstType.insert(item->value(QStringLiteral("text")).toString(), item);
        else
            byFirstType.insert(reps[0].type, item);
    }
    const auto html = byFirstType.value(QStringLiteral("public.html"));
    ASSERT_TRUE(html);
    EXPECT_EQ(html->value(QStringLiteral("baseUniformType")).toString(), QStringLiteral("public.text"));
    EXPECT_FALSE(html->value(QStringLiteral("rtfData")).toByteArray().isEmpty());

    const auto rtf = byFirstType.value(QStringLiteral("public.rtf"));
    ASSERT_TRUE(rtf);
    EXPECT_EQ(rtf->value(QStringLiteral("baseUniformType")).toString(), QStringLiteral("public.text"));
    EXPECT_TRUE(rtf->value(QStringLiteral("rtfData")).toByteArray().startsWith("{\\rtf"));

    const auto picture = byFirstType.value(QStringLiteral("public.png"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->value(QStringLiteral("baseUniformType")).toString(), QStringLiteral("public.image"));
    const QImage thumb = QImage::fromData(picture->value(QStringLiteral("thumbnailImage")).toByteArray());
    EXPECT_EQ(thumb.size(), QSize(64, 48));
    EXPECT_EQ(representations(picture)[0].data, png);

    for (const QString& f : {fileA, fileB}) {
        const auto item = byFirstType.value(f);
        ASSERT_TRUE(item) << f.toStdString();
        EXPECT_EQ(item->value(QStringLiteral("baseUniformType")).toString(), QStringLiteral("public.file-url"));
        EXPECT_FALSE(item->value(QStringLiteral("fileUrlData")).toByteArray().isEmpty());
    }
}

TEST_F(X11Monitor, NothingIsStoredWhileMonitoringIsOff)
{
    monitor->setCheckPasteboardTimerRunning(false);
    copy("copied while paused");
    // Several intervals pass without a capture.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(interval * 1000 * 3))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(items().isEmpty());

    monitor->setCheckPasteboardTimerRunning(true);
    copy("copied after resuming");
    ASSERT_TRUE(testsupport::waitUntil([&] { return items().size() == 1; }, 5000));
    EXPECT_EQ(items()[0]->value(QStringLiteral("text")).toString(), QStringLiteral("copied after resuming"));
}

// Another client owns the clipboard and is slow to list its types; reads get
// short limits so that its silence is seen quickly.
class X11MonitorBusyOwner : public X11Monitor {
protected:
    void SetUp() override
    {
        board = static_cast<X11Pasteboard*>(Pasteboard::general());
        saved = board->readLimits();
        board->setReadLimits({200, 1000, 256ll * 1024 * 1024, 500});
        X11Monitor::SetUp();
    }
    void TearDown() override
    {
        X11Monitor::TearDown();
        board->setReadLimits(saved);
    }
    // Waits until the change after `before` is there and then settled.
    bool settledAfter(qint64 before)
    {
        if (!testsupport::waitUntil([&] { return board->changeCount() > before; }, 10000))
            return false;
        const qint64 count = board->changeCount();
        return testsupport::waitUntil([&] { return monitor->pasteboardMonitor().handledChangeCount >= count; }, 60000)
            && testsupport::waitUntil([&] { return monitor->pendingMatches() == 0; }, 60000) && drain();
    }

    X11Pasteboard* board = nullptr;
    PasteboardReadLimits saved;
};

TEST_F(X11MonitorBusyOwner, AnOwnerThatListsItsTypesLateIsAskedAgainAndItsCopyStoredOnce)
{
    EventLog events;
    const qint64 before = board->changeCount();
    // The first request for its types goes unanswered until the next one.
    TestSelectionOwner owner({{"UTF8_STRING", "listed after a while"}}, 1);
    ASSERT_TRUE(settledAfter(before));
    const auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("text")).toString(), QStringLiteral("listed after a while"));
    EXPECT_EQ(stored[0]->value(QStringLiteral("appBundleID")).toString(), QStringLiteral("org.example.VelmoCopier"));
    EXPECT_EQ(events.named(QStringLiteral("pasteboard.capture")).size(), 1);
    EXPECT_TRUE(events.named(QStringLiteral("pasteboard.skip")).isEmpty());
    EXPECT_GE(owner.targetsRequests(), 2);
}

TEST_F(X11MonitorBusyOwner, AnOwnerThatNeverListsItsTypesIsSkippedAndTheNextCopyIsStored)
{
    EventLog events;
    {
        const qint64 before = board->changeCount();
        TestSelectionOwner owner({{"UTF8_STRING", "never listed"}}, -1);
        ASSERT_TRUE(settledAfter(before));
        EXPECT_TRUE(items().isEmpty());
        const auto skips = events.named(QStringLiteral("pasteboard.skip"));
        ASSERT_EQ(skips.size(), 1);
        EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QStringLiteral("emptyContent"));
        // Asked again before it was given up, a bounded number of times.
        EXPECT_GT(owner.targetsRequests(), 1);
        EXPECT_LE(owner.targetsRequests(), 10);
    }
    copy("the next copy");
    ASSERT_TRUE(settled());
    const auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("text")).toString(), QStringLiteral("the next copy"));
}
