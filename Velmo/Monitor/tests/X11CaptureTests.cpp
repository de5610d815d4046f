// Capture against the real X11 clipboard with copies made by other programs
// while the monitor reads: nothing filtered is stored, nothing is lost.

#include "X11MonitorTestSupport.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QSet>

#include "Platform/Pasteboard/X11Pasteboard.h"

#include "Velmo/Monitor/SourceApplications.h"

using namespace platform;
using namespace monitortest;

namespace {

class X11Capture : public X11Monitor {
protected:
    void SetUp() override
    {
        interval = 0.5; // the default
        // A password manager's entry, there before anything reads the
        // desktop entries (their index is rescanned at most every 2 s).
        ASSERT_TRUE(testsupport::writeDesktopEntry(
            QStringLiteral("org.keepassxc.KeePassXC.desktop"),
            "[Desktop Entry]\nType=Application\nName=KeePassXC\nExec=/bin/true\nStartupWMClass=KeePassXC\n"));
        X11Monitor::SetUp();
    }
    QStringList storedTexts()
    {
        QStringList texts;
        for (const auto& item : items())
            texts << item->value(QStringLiteral("text")).toString();
        return texts;
    }
};

} // namespace

TEST_F(X11Capture, AConcealedCopyMadeWhileACaptureReadsIsNeverStored)
{
    EventLog events;
    // The first owner answers slowly: the monitor is still reading it when a
    // password manager puts a concealed copy on the clipboard.
    // Patient limits: the slow answer is waited for, not timed out.
    auto* general = static_cast<X11Pasteboard*>(Pasteboard::general());
    const PasteboardReadLimits limits = general->readLimits();
    general->setReadLimits({8000, 16000, limits.totalSizeCap, 15000});
    ClipboardOwnerProcess slow;
    ASSERT_TRUE(slow.start({QStringLiteral("--text"), QStringLiteral("visible copy"), QStringLiteral("--delay-ms"),
                            QStringLiteral("3000")}));
    ASSERT_TRUE(slow.waitForLine("asked"));
    ClipboardOwnerProcess secret;
    ASSERT_TRUE(secret.start({QStringLiteral("--text"), QStringLiteral("s3cret-passw0rd"), QStringLiteral("--concealed")}));

    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            for (const auto& skip : events.named(QStringLiteral("pasteboard.skip")))
                if (skip.string(QStringLiteral("reason")) == QLatin1String("concealed"))
                    return true;
            return false;
        },
        20000));
    ASSERT_TRUE(settled());
    general->setReadLimits(limits);
    for (const QString& text : storedTexts())
        EXPECT_FALSE(text.contains(QStringLiteral("s3cret"))) << text.toStdString();
    for (const auto& capture : events.named(QStringLiteral("pasteboard.capture"))) {
        const auto concealed = capture.metadata.value(QStringLiteral("concealed"));
        EXPECT_FALSE(concealed && concealed->boolean() && *concealed->boolean());
    }
}

TEST_F(X11Capture, APasswordWhoseMarkerIsNeverAnsweredIsNotStored)
{
    EventLog events;
    // The text is answered at once; the password-manager hint it offers
    // beside it never is.
    auto* general = static_cast<X11Pasteboard*>(Pasteboard::general());
    const PasteboardReadLimits limits = general->readLimits();
    general->setReadLimits({300, 4000, limits.totalSizeCap, 15000});
    ClipboardOwnerProcess secret;
    ASSERT_TRUE(secret.start({QStringLiteral("--text"), QStringLiteral("s3cret-passw0rd"), QStringLiteral("--concealed"),
                              QStringLiteral("--never-answer"), QStringLiteral("x-kde-passwordManagerHint")}));
    ASSERT_TRUE(secret.waitForLine("asked x-kde-passwordManagerHint"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return !events.named(QStringLiteral("pasteboard.skip")).isEmpty()
                || !events.named(QStringLiteral("pasteboard.capture")).isEmpty();
        },
        20000));
    ASSERT_TRUE(settled());
    general->setReadLimits(limits);
    EXPECT_TRUE(storedTexts().isEmpty()) << storedTexts().join(u',').toStdString();
    const auto skips = events.named(QStringLiteral("pasteboard.skip"));
    ASSERT_EQ(skips.size(), 1);
    EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QStringLiteral("concealed"));
}

TEST_F(X11Capture, DistinctCopiesMadeSixHundredMillisecondsApartAreEachStored)
{
#ifdef VELMO_SANITIZED
    const int copiesToMake = 50; // the spacing alone makes 200 take two minutes
#else
    const int copiesToMake = 200;
#endif
    const qint64 spacingMs = 600; // the input: how fast a person copies
    QElapsedTimer sinceLast;
    for (int i = 0; i < copiesToMake; ++i) {
        if (i > 0)
            testsupport::waitUntil([&] { return sinceLast.elapsed() >= spacingMs; }, int(spacingMs) + 1000);
        sinceLast.start();
        copy(QStringLiteral("copy number %1").arg(i).toUtf8());
    }
    ASSERT_TRUE(settled());
    ASSERT_TRUE(testsupport::waitUntil([&] { return items().size() >= copiesToMake; }, 10000));
    const QStringList texts = storedTexts();
    EXPECT_EQ(texts.size(), copiesToMake);
    QSet<QString> distinct(texts.begin(), texts.end());
    for (int i = 0; i < copiesToMake; ++i)
        EXPECT_TRUE(distinct.contains(QStringLiteral("copy number %1").arg(i))) << i;
}

// A text past what an item's searchable text keeps (1 MiB) is stored whole
// once, compressed, in its content; the item's text is its beginning, cut
// before a character, and the whole text is what pastes and edits read.
TEST_F(X11Capture, AVeryLongTextIsStoredWholeOnceAndItsSearchableTextIsCut)
{
    QByteArray whole;
    for (int i = 0; whole.size() < 3 * 1024 * 1024; ++i)
        whole += "line " + QByteArray::number(i) + " of a long copy: caf\xc3\xa9 \xe2\x82\xac " + QByteArray::number(i * 7919) + '\n';
    whole += "the very end";
    copy(whole);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(testsupport::waitUntil([&] { return items().size() == 1; }, 10000));
    const ObjectPtr item = items().front();
    const QByteArray stored = item->value(QStringLiteral("text")).toString().toUtf8();
    EXPECT_LE(stored.size(), PasteItem::maxStoredTextUTF8Bytes);
    EXPECT_GT(stored.size(), PasteItem::maxStoredTextUTF8Bytes - 4);
    EXPECT_TRUE(whole.startsWith(stored)) << "not the text's beginning, cut before a character";
    const auto content = representations(item);
    ASSERT_EQ(content.size(), 1);
    EXPECT_TRUE(content.front().data == whole);
    EXPECT_TRUE(pasteitemdata::fullText(*item) == QString::fromUtf8(whole));
    // On disk: the content compressed, the cut text with its search copy,
    // the search index over that copy and their log; the whole text in the
    // row (twice, and logged) is over four times the copy.
    qint64 onDisk = 0;
    QDirIterator files(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        onDisk += files.nextFileInfo().size();
    EXPECT_LT(onDisk, 3 * whole.size());
}

// Qt offers an image as PNG and as every other format it can write; the
// capture asks for the PNG alone and stores it with its thumbnail, at sizes
// whose encoding keeps the owner silent for a while.
TEST_F(X11Capture, AnImageFromAQtProgramBecomesOnePngWithItsThumbnail)
{
    // The owner encodes the PNG before it answers; on a loaded test machine
    // that takes longer than the default wait.
    auto* general = static_cast<X11Pasteboard*>(Pasteboard::general());
    const PasteboardReadLimits limits = general->readLimits();
    general->setReadLimits({limits.perTypeTimeoutMs, limits.totalTimeoutMs, limits.totalSizeCap, 90000});
    const QList<QSize> sizes = {{3000, 2000}, {6000, 4000}};
    for (const QSize& size : sizes) {
        const qsizetype before = items().size();
        ClipboardOwnerProcess owner;
        ASSERT_TRUE(owner.start({QStringLiteral("--image"), QStringLiteral("%1x%2").arg(size.width()).arg(size.height())}));
        ASSERT_TRUE(testsupport::waitUntil([&] { return items().size() > before; }, 120000)) << size.width();
        ASSERT_TRUE(settled());
        const auto stored = items();
        ASSERT_EQ(stored.size(), before + 1);
        const ObjectPtr image = stored.last();
        const auto reps = representations(image);
        ASSERT_EQ(reps.size(), 1) << size.width();
        EXPECT_EQ(reps[0].type, QStringLiteral("public.png"));
        EXPECT_EQ(capturetest::imageSize(reps[0].data), size);
        const QImage thumbnail = QImage::fromData(image->value(QStringLiteral("thumbnailImage")).toByteArray());
        EXPECT_FALSE(thumbnail.isNull()) << size.width();
        owner.stop();
    }
    general->setReadLimits(limits);
}

// With a timer that never ticks during the test, the change event alone
// brings a copy by another program into the store.
TEST_F(X11Capture, ACopyIsCapturedOnItsChangeEventAlone)
{
    settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 3600);
    monitor->monitorIntervalDidChange();
    ASSERT_EQ(monitor->timerIntervalMs(), 3600 * 1000);
    copy("seen through the change event");
    ASSERT_TRUE(testsupport::waitUntil([&] { return items().size() == 1; }, 10000));
    EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("seen through the change event")});
}

// A window that names no application (no WM_CLASS, no PID) is in front when
// another program copies: the copy has no source, whatever was in front before.
TEST_F(X11Capture, ACopyFromAWindowThatNamesNoApplicationHasNoSource)
{
    EventLog events;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t bare = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, bare, screen->root, 50, 50, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, bare);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QString::number(bare)}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !observer->frontmostApplication(); }, 10000));

    copy("copied in a window of no application");
    ASSERT_TRUE(settled());
    const auto skips = events.named(QStringLiteral("pasteboard.skip"));
    ASSERT_EQ(skips.size(), 1);
    EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QStringLiteral("unknownSource"));
    EXPECT_TRUE(items().isEmpty());
    xcb_disconnect(c);
}

// The default exclusions: a copy made in a password manager's window is
// skipped for its application, once the defaults are in the store.
TEST_F(X11Capture, ACopyFromAPasswordManagersWindowIsSkipped)
{
    EventLog events;
    auto& view = *store->viewContext();
    sourceapplications::createDefaultAppExclusionRules(view);
    view.save();

    ForeignWindow keeper("KeePassXC", 4343);
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QString::number(keeper.window)}));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            auto a = observer->frontmostApplication();
            return a && a->bundleIdentifier == QLatin1String("org.keepassxc.KeePassXC");
        },
        10000));

    copy("an entry's user name");
    ASSERT_TRUE(settled());
    const auto skips = events.named(QStringLiteral("pasteboard.skip"));
    ASSERT_EQ(skips.size(), 1);
    EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QStringLiteral("appExclusion"));
    EXPECT_EQ(skips[0].string(QStringLiteral("ruleBundleID")), QStringLiteral("org.keepassxc.KeePassXC"));
    EXPECT_TRUE(items().isEmpty());
}
