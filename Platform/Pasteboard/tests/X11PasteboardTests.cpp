/*
 * Exercises the X11 pasteboard against a running X server, where the other clients are a scripted
 * selection owner, the xclip program and raw xcb connections. The fixture hands its tests the same
 * process-wide pasteboard, so a copy is recognised by the change count growing past a value taken
 * before it. Contents are read in two ways: directly through items(), data() and types(), or
 * through readSnapshot(), which delivers its result to a callback while the event loop turns.
 * Small read limits and owners told to stay silent or slow make the time-out paths run in short
 * time. The two tests at the end work without the fixture and need no display.
 */
#include "Platform/Pasteboard/ClipboardItems.h"
#include "Platform/UniformTypes/ClipboardTypes.h"
#include "Platform/Pasteboard/X11Pasteboard.h"
#include "Platform/Core/Paths.h"

#include "TestSupport/TestSupport.h"
#include "TestSupport/X11SelectionOwner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

using namespace platform;
using testsupport::TestSelectionOwner;

namespace {

// Runs a program while the event loop keeps serving our clipboard.
QByteArray runTool(const QString& program, const QStringList& args, const QByteArray& input = {})
{
    // A tool that reads our clipboard asks this process for the data, so blocking until it ends
    // would leave both sides waiting on each other. Only the start is waited for by blocking; the
    // rest goes through waitUntil.
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return "<not started>";
    // With the default null input nothing is written and the channel stays open. A given input is
    // followed by closing the channel, the end of file that a reader of standard input such as
    // xclip -i waits for.
    if (!input.isNull()) {
        p.write(input);
        p.closeWriteChannel();
    }
    // An overrun of 10 s is recorded as a failure, but the function goes on and returns what was
    // printed so far; QProcess kills a child still running when p is destroyed.
    EXPECT_TRUE(testsupport::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10000));
    return p.readAllStandardOutput();
}

// Gives its tests the general pasteboard with default limits, a wait for the next change and a
// checked snapshot read.
class X11PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cast is unchecked: these tests presume a build in which the general pasteboard is
        // the X11 one.
        pb = static_cast<X11Pasteboard*>(Pasteboard::general());
        ASSERT_FALSE(pb->availabilityError()) << pb->availabilityError()->localizedDescription().toStdString();
        // The pasteboard outlives a single test, so limits lowered by an earlier test would still
        // apply without this reset.
        pb->setReadLimits({});
    }
    bool waitForChangeAfter(qint64 count)
    {
        // Any growth counts, not just a step of one, so callers must take `count` before the copy
        // they wait for.
        return testsupport::waitUntil([&] { return pb->changeCount() > count; }, 10000);
    }
    // A snapshot read; it must not finish inside the call, and the event
    // loop turns while it runs.
    PasteboardSnapshot readSnapshot(int* ticksWhileReading = nullptr)
    {
        // Empty until the callback has run, which tells "no answer yet" from a snapshot that has
        // no items.
        std::optional<PasteboardSnapshot> result;
        QTimer ticker;
        int ticks = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(5);
        pb->readSnapshot([&](PasteboardSnapshot s) { result = std::move(s); });
        // The event loop has not turned since the call, so a value here could only come from a
        // callback made inside readSnapshot() itself.
        EXPECT_FALSE(result.has_value()) << "read on the main thread";
        EXPECT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }, 30000));
        if (ticksWhileReading)
            *ticksWhileReading = ticks;
        // After a time-out the caller gets an empty snapshot, so its own checks fail instead of
        // reading an empty optional.
        return result.value_or(PasteboardSnapshot{});
    }
    // Borrowed from Pasteboard::general() in SetUp; the fixture does not delete it.
    X11Pasteboard* pb = nullptr;
};

} // namespace

TEST_F(X11PasteboardTest, CopyByAnotherClientRaisesTheCountAndShowsItsTypes)
{
    const qint64 before = pb->changeCount();
    // The explicit length of 12 is the eight bytes of the PNG signature plus the four of "fake".
    const QByteArray png("\x89PNG\r\n\x1a\nfake", 12);
    TestSelectionOwner owner({{"UTF8_STRING", "h\xc3\xa9llo"},
                              {"text/html", "<b>h\xc3\xa9llo</b>"},
                              {"image/png", png},
                              {"application/x-foo", "raw"}});
    ASSERT_TRUE(waitForChangeAfter(before));
    const auto items = pb->items();
    ASSERT_EQ(items.size(), 1);
    // Types come back in the order the owner offered them. Known formats are mapped to uniform
    // types, and one without a mapping is kept under an identifier made from its format name
    // rather than dropped.
    EXPECT_EQ(items[0].types(),
              (QStringList{PasteboardType::UTF8PlainText, PasteboardType::HTML, PasteboardType::PNG,
                           platform::clipboard::identifierForFormat(QStringLiteral("application/x-foo"))}));
    EXPECT_EQ(items[0].string(PasteboardType::UTF8PlainText), QStringLiteral("h\u00e9llo"));
    EXPECT_EQ(items[0].data(PasteboardType::PNG), png);
    EXPECT_TRUE(pb->lastReadReport().isComplete());

    // A second look at the same change count transfers nothing again.
    pb->items();
    pb->types();
    // The count is taken at the owner, so it covers the first items() call, the data() on its
    // result and both repeated calls: one transfer for them all.
    EXPECT_EQ(owner.requestsFor("image/png"), 1);
}

TEST_F(X11PasteboardTest, CopyByXclipIsSeen)
{
    const qint64 before = pb->changeCount();
    runTool(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                                      QStringLiteral("text/html"), QStringLiteral("-i")},
            "<i>from xclip</i>");
    // xclip takes the clipboard from a child process, a moment later.
    EXPECT_TRUE(testsupport::waitUntil([&] { return pb->data(PasteboardType::HTML) == QByteArray("<i>from xclip</i>"); }, 10000));
    // The poll above may pass over older content first, so the count is compared only once the
    // right HTML has shown up.
    EXPECT_GT(pb->changeCount(), before);
}

TEST_F(X11PasteboardTest, OurWriteIsReadBackByAnotherClient)
{
    const qint64 before = pb->changeCount();
    pb->clearContents();
    PasteboardItem first;
    first.setString(QStringLiteral("one"), PasteboardType::UTF8PlainText);
    first.setData("<p>one</p>", PasteboardType::HTML);
    PasteboardItem second;
    second.setString(QStringLiteral("two"), PasteboardType::UTF8PlainText);
    PasteboardItem fileA;
    fileA.setData("file:///tmp/a%20b", PasteboardType::FileURL);
    PasteboardItem fileB;
    fileB.setData("file:///tmp/c", PasteboardType::FileURL);
    pb->writeItems({first, second});
    // There is no clear between the two writes, so the second adds to the first: the checks below
    // find the texts of the first call and the URIs of the second on the same clipboard.
    const qint64 after = pb->writeItems({fileA, fileB});
    EXPECT_GT(after, before);
    EXPECT_EQ(pb->changeCount(), after); // our own write is already counted

    const QStringList clip{QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                           QStringLiteral("-t")};
    const QByteArray targets = runTool(QStringLiteral("xclip"), clip + QStringList{QStringLiteral("TARGETS")});
    EXPECT_TRUE(targets.contains("text/uri-list")) << targets.constData();
    EXPECT_TRUE(targets.contains("x-special/gnome-copied-files")) << targets.constData();
    // An X selection holds one value per target, so the two strings are joined by a newline, while
    // HTML, which only one item has, is served unchanged. In text/uri-list each URI, the last one
    // too, ends in CR LF.
    EXPECT_EQ(runTool(QStringLiteral("xclip"), clip + QStringList{QStringLiteral("UTF8_STRING")}), QByteArray("one\ntwo"));
    EXPECT_EQ(runTool(QStringLiteral("xclip"), clip + QStringList{QStringLiteral("text/html")}), QByteArray("<p>one</p>"));
    EXPECT_EQ(runTool(QStringLiteral("xclip"), clip + QStringList{QStringLiteral("text/uri-list")}),
              QByteArray("file:///tmp/a%20b\r\nfile:///tmp/c\r\n"));

    // Read back by ourselves: one item per URI.
    const auto items = pb->items();
    // Four items were written and two come back, since the split into items does not survive the X
    // formats: the joined text sits on the first item, and each of the two URIs gets an item.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].string(PasteboardType::UTF8PlainText), QStringLiteral("one\ntwo"));
    EXPECT_EQ(items[1].data(PasteboardType::FileURL), QByteArray("file:///tmp/c"));

    // Clearing is a change too and leaves nothing.
    EXPECT_GT(pb->clearContents(), after);
    EXPECT_TRUE(pb->items().isEmpty());
}

TEST_F(X11PasteboardTest, AnOwnerThatNeverAnswersTimesOutPerType)
{
    // In order: 200 ms for one type, 5000 ms for the whole read, and a size cap of 256 MiB.
    pb->setReadLimits({200, 5000, 256ll * 1024 * 1024});
    const qint64 before = pb->changeCount();
    // The false after the data makes the owner leave requests for that target unanswered. It
    // stands between two answering targets, so the read has to give up on it and go on to the PNG.
    TestSelectionOwner owner({{"text/plain;charset=utf-8", "ok"}, {"text/html", "x", false}, {"image/png", "p"}});
    ASSERT_TRUE(waitForChangeAfter(before));
    QElapsedTimer timer;
    timer.start();
    const auto items = pb->items();
    // Staying below the total of 5000 ms shows that the limit for one type ended the wait.
    EXPECT_LT(timer.elapsed(), 5000);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].types(), (QStringList{PasteboardType::UTF8PlainText, PasteboardType::PNG}));
    EXPECT_EQ(pb->lastReadReport().timedOutTypes, QStringList{QStringLiteral("text/html")});
}

TEST_F(X11PasteboardTest, IncrementalTransfersAndTheSizeCap)
{
    // The 32 pieces named for 2 MiB further down mean 64 KiB each, so 3 MiB + 17 bytes make 48
    // full pieces and a last one of 17 bytes. The fill repeats every 251 bytes, which does not
    // divide the piece size, so neighbouring full pieces differ and a swapped or lost one is
    // noticed.
    QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 % 251);
    {
        // Each block has an owner of its own, destroyed at the end of the block before the next
        // one takes its starting count.
        const qint64 before = pb->changeCount();
        TestSelectionOwner owner({{"image/png", big, true, true}, {"text/html", "small"}});
        ASSERT_TRUE(waitForChangeAfter(before));
        EXPECT_EQ(pb->data(PasteboardType::PNG), big);
        EXPECT_EQ(pb->data(PasteboardType::HTML), QByteArray("small"));
    }
    {
        // A cap of 1 MiB lies below both 3 MiB targets, one marked to be sent in pieces and one
        // not. Both must end up in overCapTypes, and the small HTML offered after them must still
        // be read.
        pb->setReadLimits({1500, 4000, 1024 * 1024});
        const qint64 before = pb->changeCount();
        TestSelectionOwner owner({{"image/png", big, true, true}, {"application/x-blob", big}, {"text/html", "small"}});
        ASSERT_TRUE(waitForChangeAfter(before));
        const auto items = pb->items();
        ASSERT_EQ(items.size(), 1);
        EXPECT_EQ(items[0].types(), QStringList{PasteboardType::HTML});
        EXPECT_EQ(pb->lastReadReport().overCapTypes,
                  (QStringList{QStringLiteral("image/png"), QStringLiteral("application/x-blob")}));
    }
}

TEST_F(X11PasteboardTest, ASilentOwnerCostsAtMostTheTotalTimeOut)
{
    // Waiting 300 ms for each of five silent types in turn would take 1500 ms; the total of 700 ms
    // has to cut that short.
    pb->setReadLimits({300, 700, 256ll * 1024 * 1024});
    const qint64 before = pb->changeCount();
    TestSelectionOwner owner({{"text/html", "x", false}, {"image/png", "p", false}, {"application/pdf", "d", false},
                              {"text/rtf", "r", false}, {"image/gif", "g", false}});
    ASSERT_TRUE(waitForChangeAfter(before));
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(pb->items().isEmpty());
    EXPECT_LT(timer.elapsed(), 1500);
    // Types for which no time was left are reported as timed out along with those waited for, so
    // the report accounts for all five.
    EXPECT_EQ(pb->lastReadReport().timedOutTypes.size(), 5);
}

TEST_F(X11PasteboardTest, ALargeWriteOfOursIsServedInPieces)
{
    // A letter that depends on the position replaces each 997th byte, so a piece that is lost or
    // out of place changes the result, which 5 MiB of plain 'x' would hide.
    QByteArray big(5 * 1024 * 1024, 'x');
    for (qsizetype i = 0; i < big.size(); i += 997)
        big[i] = char('a' + i % 26);
    PasteboardItem item;
    item.setData(big, PasteboardType::HTML);
    pb->clearContents();
    pb->writeItems({item});
    const QByteArray out = runTool(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                             QStringLiteral("clipboard"), QStringLiteral("-t"),
                                                             QStringLiteral("text/html")});
    EXPECT_EQ(out.size(), big.size());
    // Compared as a bool so that a failure does not print 5 MiB twice; the size check before it
    // gives the readable message.
    EXPECT_TRUE(out == big);
}

namespace {

// Another X client with a window of its own, on its own connection.
struct OtherClient {
    // xcb_connect() returns an object even when it fails, in an error state, and that object must
    // be disconnected too. This is why the constructor may return early while the destructor
    // disconnects in either case.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE;

    OtherClient()
    {
        if (xcb_connection_has_error(c))
            return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        // A selection is owned by a window, so the client needs one even though it shows nothing.
        // It is input-only and never mapped.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        // 9 is the length of the name, and the 0 before it asks the server to create the atom if
        // it does not exist. Waiting for the reply also sends the queued window request, and the
        // server handles requests in order, so the window exists once the constructor returns.
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
        clipboard = reply ? reply->atom : XCB_NONE;
        free(reply);
    }
    ~OtherClient() { xcb_disconnect(c); }
    // Also false when the connection works but the atom could not be had, so a caller that checked
    // it can use `clipboard` directly.
    bool isOpen() const { return !xcb_connection_has_error(c) && clipboard != XCB_NONE; }
};

} // namespace

namespace {

// Files of ours that are open but have no name any more, in `folder`.
int unnamedFilesOpenIn(const QString& folder)
{
    // On Linux the links in /proc/self/fd give the path of an open file, with " (deleted)"
    // appended once its name is gone.
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Such a link points to a path that no longer exists, and QDir lists broken links only with
    // the System filter.
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        // Adds 1 when both tests hold. The slash after the folder keeps a sibling out: for /a/b, a
        // file /a/bc/f does not count.
        n += target.startsWith(folder + QLatin1Char('/')) && target.endsWith(QStringLiteral(" (deleted)"));
    }
    return n;
}

} // namespace

// A large text is served from an unnamed file of ours, in pieces, as every
// text target; the file is closed once another client takes the clipboard.
TEST_F(X11PasteboardTest, ALargeTextIsServedFromAFileAndLetGoWhenAnotherClientCopies)
{
    const QString caches = paths::cachesDirectory();
    ASSERT_FALSE(caches.isEmpty());
    // The i / 4093 term shifts the letters by one every 4093 bytes, so the text is not a plain
    // repeat of a 26-letter cycle.
    QByteArray ascii(6 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < ascii.size(); ++i)
        ascii[i] = char('a' + (i * 7919 + i / 4093) % 26);
    // Two-byte and three-byte characters, some cut between pieces of a megabyte.
    const QByteArray accented = QByteArray("d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC ").repeated(8 * 1024 * 1024 / 12 + 5);
    // ASCII text has the same bytes in UTF-8 and Latin-1, so one file serves all targets; accented
    // text needs a second one for STRING. The accented unit is 11 bytes long and repeated 699055
    // times, 7689605 bytes in all. As 11 does not divide a megabyte, the cuts fall at different
    // places within the unit.
    const struct {
        const char* name;
        QByteArray text;
        int files; // one for the text, one more for a STRING form of its own
    } cases[] = {{"ASCII", ascii, 1}, {"accented", accented, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PasteboardItem item;
        item.setData(c.text, PasteboardType::UTF8PlainText);
        pb->clearContents();
        // Counted after the clear, so the difference below comes from the write alone and not from
        // content of the previous round.
        const int before = unnamedFilesOpenIn(caches);
        pb->writeItems({item});
        EXPECT_EQ(unnamedFilesOpenIn(caches), before + c.files);
        const QStringList clip{QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                               QStringLiteral("-t")};
        for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"})
            EXPECT_TRUE(runTool(QStringLiteral("xclip"), clip + QStringList{QString::fromLatin1(target)}) == c.text) << target;
        // STRING is Latin-1 by convention. The euro sign has no place there, so the expected bytes
        // hold whatever toLatin1() puts in its stead.
        EXPECT_TRUE(runTool(QStringLiteral("xclip"), clip + QStringList{QStringLiteral("STRING")})
                    == QString::fromUtf8(c.text).toLatin1());
        // Read back by ourselves from the file too.
        const auto items = pb->items();
        ASSERT_EQ(items.size(), 1);
        EXPECT_TRUE(items[0].data(PasteboardType::UTF8PlainText) == c.text);

        // Taken before xclip starts, so that the wait below can only be satisfied by the change
        // xclip causes.
        const qint64 count = pb->changeCount();
        runTool(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-i")},
                QByteArray("another program's copy"));
        ASSERT_TRUE(waitForChangeAfter(count));
        // The count may rise before the old content has been let go, so closing the files is
        // waited for rather than checked once. Ending at `before` also shows that none of this
        // round's files is left behind.
        EXPECT_TRUE(testsupport::waitUntil([&] { return unnamedFilesOpenIn(caches) == before; }, 10000))
            << unnamedFilesOpenIn(caches) - before << " still open";
    }
}

// Another client takes the clipboard from us and we write at once: the clear
// of our older ownership arrives after the new write and must not end it.
TEST_F(X11PasteboardTest, WritesRightAfterAnotherClientTookTheClipboardStick)
{
    const OtherClient client;
    ASSERT_TRUE(client.isOpen());
    xcb_connection_t* other = client.c;
    const xcb_window_t window = client.window;
    const xcb_atom_t clipboard = client.clipboard;

    // Whether the late clear meets the new ownership is a matter of timing, so a single round
    // would prove little.
    const int writes = 300;
    QStringList lost;
    for (int i = 0; i < writes; ++i) {
        // From here to writeItems() the test does not turn the event loop, so the clear caused by
        // this request can still be unhandled when our new ownership begins.
        xcb_set_selection_owner(other, window, clipboard, XCB_CURRENT_TIME);
        // A round trip: once the reply is here the server has processed the ownership change, so
        // our write surely comes after it.
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        const QString text = QStringLiteral("write %1").arg(i);
        pb->clearContents();
        PasteboardItem item;
        item.setString(text, PasteboardType::UTF8PlainText);
        ASSERT_NO_THROW(pb->writeItems({item}));
        const QByteArray out = runTool(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                                 QStringLiteral("clipboard"), QStringLiteral("-t"),
                                                                 QStringLiteral("UTF8_STRING")});
        // Losses are collected instead of ending the test, so the message gives their number and
        // the first five.
        if (out != text.toUtf8())
            lost << QStringLiteral("%1 read as \"%2\"").arg(i).arg(QString::fromUtf8(out));
    }
    EXPECT_TRUE(lost.isEmpty()) << lost.size() << " of " << writes << " writes lost: "
                                << lost.mid(0, 5).join(QStringLiteral("; ")).toStdString();
}

// The owner copies again while its first copy is read: what was read may be
// a mix of the two and is not kept; the next read takes the new copy whole.
TEST_F(X11PasteboardTest, ASnapshotDuringWhichTheClipboardChangedIsDiscarded)
{
    const qint64 before = pb->changeCount();
    TestSelectionOwner::Target text{"UTF8_STRING", "copied twice"};
    // Makes the owner take the clipboard anew when it is asked for the text, which puts the second
    // copy in the middle of our read.
    text.copiesAgainWhenAsked = true;
    TestSelectionOwner owner({text});
    ASSERT_TRUE(waitForChangeAfter(before));
    const PasteboardSnapshot mixed = readSnapshot();
    // A change during the read yields a flagged snapshot without items, never the part read so
    // far.
    EXPECT_TRUE(mixed.changedDuringRead);
    EXPECT_TRUE(mixed.items.isEmpty());
    EXPECT_EQ(owner.requestsFor("UTF8_STRING"), 1) << "the change came while the text was read";

    // The discarded snapshot carries a count that the second copy still exceeds, so it can serve
    // as the starting point for the next wait.
    ASSERT_TRUE(waitForChangeAfter(mixed.changeCount));
    const PasteboardSnapshot whole = readSnapshot();
    EXPECT_FALSE(whole.changedDuringRead);
    ASSERT_EQ(whole.items.size(), 1);
    EXPECT_EQ(whole.items[0].string(PasteboardType::UTF8PlainText), QStringLiteral("copied twice"));
}

namespace {

// The server's time now, from a property change on a window of `c`.
uint32_t serverTime(xcb_connection_t* c, xcb_window_t window)
{
    // PropertyNotify events reach only clients that selected them on the window, so the mask must
    // be set before the change below.
    const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, mask);
    // Appending zero bytes leaves the property's content as it is but still raises a
    // PropertyNotify, and that event carries the server's clock.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    // Other events are dropped on the way. The loop ends without a result when the connection
    // breaks, as xcb_wait_for_event() then returns null.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        // The mask removes the top bit, which marks events sent by a client, so just the event
        // code is compared.
        const bool notify = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
        const uint32_t time = notify ? reinterpret_cast<xcb_property_notify_event_t*>(e)->time : 0;
        free(e);
        if (notify)
            return time;
    }
    // 0 means that no time could be had; it is also the value of XCB_CURRENT_TIME, so it must not
    // be passed on as a real timestamp.
    return 0;
}

} // namespace

// A SelectionClear that the server sent for an ownership of ours older than
// the current one (another client took the clipboard and we took it back
// before the clear was handled) leaves the current content served.
TEST_F(X11PasteboardTest, TheLateClearOfAnEarlierOwnershipIsIgnored)
{
    const OtherClient client;
    ASSERT_TRUE(client.isOpen());
    xcb_connection_t* other = client.c;
    const xcb_window_t window = client.window;
    const xcb_atom_t clipboard = client.clipboard;

    // Taken before our write, so it is certain to be no later than the start of the ownership
    // tested here.
    const uint32_t beforeWrite = serverTime(other, window);
    ASSERT_NE(beforeWrite, 0u);
    PasteboardItem item;
    item.setString(QStringLiteral("still ours"), PasteboardType::UTF8PlainText);
    ASSERT_NO_THROW(pb->writeItems({item}));
    // Asks the server which window owns the selection, so the test needs no access to the
    // pasteboard's own window.
    auto* owner = xcb_get_selection_owner_reply(other, xcb_get_selection_owner(other, clipboard), nullptr);
    ASSERT_TRUE(owner);
    const xcb_window_t ours = owner->owner;
    free(owner);
    ASSERT_NE(ours, XCB_NONE);

    // A clear stamped before our ownership is ignored; one stamped after it
    // ends our serving (so the first was seen, and let be).
    auto sendClear = [&](uint32_t time) {
        xcb_selection_clear_event_t clear;
        std::memset(&clear, 0, sizeof clear);
        clear.response_type = XCB_SELECTION_CLEAR;
        clear.time = time;
        clear.owner = ours;
        clear.selection = clipboard;
        xcb_send_event(other, 0, ours, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&clear));
        // Waits until the server has handled the sent event, so it is on its way to us before
        // xclip is started.
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    };
    const QStringList read{QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                           QStringLiteral("-t"), QStringLiteral("UTF8_STRING")};
    // Earlier than our ownership by its stamp, though it arrives while we own the selection: the
    // timestamp has to decide, not the arrival.
    sendClear(beforeWrite - 1);
    EXPECT_EQ(runTool(QStringLiteral("xclip"), read), QByteArray("still ours"));
    // A time read now and raised by one is later than the start of our ownership, so this clear is
    // valid and xclip gets nothing. No client took the selection in either case; the stamp is what
    // differs.
    sendClear(serverTime(other, window) + 1);
    EXPECT_EQ(runTool(QStringLiteral("xclip"), read), QByteArray());
}

TEST_F(X11PasteboardTest, ASnapshotAsksTheOwnerOnlyForWhatACaptureStores)
{
    const QByteArray png("\x89PNG\r\n\x1a\nfake", 12);
    // One offer by an owner, the types the snapshot must have in order, and the formats the owner
    // must not be asked for.
    struct Case {
        const char* name;
        QList<TestSelectionOwner::Target> offered;
        QStringList types;
        QList<QByteArray> neverAsked;
    };
    // Among the images PNG wins wherever it stands: with JPEG, TIFF, PNG offered, just the PNG is
    // requested. Without a PNG the first image offered is taken, so TIFF before JPEG gives TIFF.
    // Text is read besides the image.
    const QList<Case> cases = {
        {"png first",
         {{"image/png", png}, {"image/jpeg", "j"}, {"image/tiff", "t"}, {"image/x-icns", "i"}, {"UTF8_STRING", "cap"}},
         {PasteboardType::PNG, PasteboardType::UTF8PlainText},
         {"image/jpeg", "image/tiff", "image/x-icns"}},
        {"png last",
         {{"image/jpeg", "j"}, {"image/tiff", "t"}, {"image/png", png}},
         {PasteboardType::PNG},
         {"image/jpeg", "image/tiff"}},
        {"no png: the first image", {{"image/tiff", "t"}, {"image/jpeg", "j"}}, {PasteboardType::TIFF}, {"image/jpeg"}},
        {"png alone", {{"image/png", png}}, {PasteboardType::PNG}, {}},
    };
    for (const Case& c : cases) {
        const qint64 before = pb->changeCount();
        TestSelectionOwner owner(c.offered);
        ASSERT_TRUE(waitForChangeAfter(before)) << c.name;
        const PasteboardSnapshot snapshot = readSnapshot();
        EXPECT_EQ(snapshot.changeCount, pb->changeCount()) << c.name;
        EXPECT_FALSE(snapshot.changedDuringRead) << c.name;
        ASSERT_EQ(snapshot.items.size(), 1) << c.name;
        EXPECT_EQ(snapshot.items[0].types(), c.types) << c.name;
        // Counted at the owner, so a format that was transferred and then thrown away would be
        // noticed as well.
        for (const QByteArray& format : c.neverAsked)
            EXPECT_EQ(owner.requestsFor(format), 0) << c.name << " " << format.constData();
    }
}

// The reader hands what it read over and keeps no copy of it: a large copy
// is not held in memory until the next one.
TEST_F(X11PasteboardTest, ASnapshotsBytesAreHeldByTheSnapshotAlone)
{
    const qint64 before = pb->changeCount();
    TestSelectionOwner owner({{"UTF8_STRING", "a copy read for the history"}, {"text/html", "<b>a copy</b>"}});
    ASSERT_TRUE(waitForChangeAfter(before));
    // Const on purpose of the check below: a non-const loop over a shared Qt list would detach it,
    // and the sharing looked for would be gone.
    const PasteboardSnapshot snapshot = readSnapshot();
    ASSERT_EQ(snapshot.items.size(), 1);
    ASSERT_EQ(snapshot.items[0].entries().size(), 2);
    // Shared at no level: the list, an item's entries, their bytes.
    const auto heldByItAlone = [&] {
        // isDetached() is true when no other object shares the same storage, so a copy left in the
        // reader at one of these levels makes it false.
        bool alone = snapshot.items.isDetached();
        for (const PasteboardItem& item : snapshot.items) {
            alone = alone && item.entries().isDetached();
            for (const PasteboardEntry& entry : item.entries())
                alone = alone && entry.data.isDetached();
        }
        return alone;
    };
    // Waited for because the reader may drop its last references a moment after the callback has
    // run.
    EXPECT_TRUE(testsupport::waitUntil(heldByItAlone, 5000));
}

TEST_F(X11PasteboardTest, ALargeTransferIsKeptAliveByItsBytesAndASilentOwnerStillTimesOut)
{
    // The fourth value, 500 ms, is the longest pause allowed between two pieces of a running
    // transfer, next to 300 ms for one type and 600 ms in total.
    pb->setReadLimits({300, 600, 256ll * 1024 * 1024, 500});
    QByteArray big(2 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 % 253);
    {
        // 32 pieces 30 ms apart: longer than every budget but the piece pause.
        const qint64 before = pb->changeCount();
        // 32 pieces at 30 ms take about 960 ms, past both the 300 and the 600 ms, while no single
        // gap comes near 500 ms. So the transfer may go on only because bytes keep arriving.
        TestSelectionOwner owner({{"image/png", big, true, true, 30}, {"text/html", "small"}});
        ASSERT_TRUE(waitForChangeAfter(before));
        int ticks = 0;
        const PasteboardSnapshot snapshot = readSnapshot(&ticks);
        EXPECT_GT(ticks, 0);
        ASSERT_EQ(snapshot.items.size(), 1);
        EXPECT_TRUE(snapshot.items[0].data(PasteboardType::PNG) == big);
        // The HTML is still read although more than the total of 600 ms has passed, so time in
        // which pieces arrive must not use up the budget of later types.
        EXPECT_EQ(snapshot.items[0].data(PasteboardType::HTML), QByteArray("small"));
        EXPECT_TRUE(snapshot.report.isComplete());
    }
    {
        const qint64 before = pb->changeCount();
        // Here no first byte ever comes, so the allowance for running transfers does not apply and
        // the PNG times out.
        TestSelectionOwner owner({{"image/png", "p", false}, {"text/html", "small"}});
        ASSERT_TRUE(waitForChangeAfter(before));
        const PasteboardSnapshot snapshot = readSnapshot();
        ASSERT_EQ(snapshot.items.size(), 1);
        EXPECT_EQ(snapshot.items[0].types(), QStringList{PasteboardType::HTML});
        EXPECT_EQ(snapshot.report.timedOutTypes, QStringList{QStringLiteral("image/png")});
    }
}

TEST_F(X11PasteboardTest, ASnapshotTheOwnerDidNotAnswerIsNotKeptAndTheOwnerIsAskedAgain)
{
    pb->setReadLimits({200, 1000, 256ll * 1024 * 1024, 500});
    {
        const qint64 before = pb->changeCount();
        // Lists its types only when asked a second time.
        TestSelectionOwner owner({{"text/plain;charset=utf-8", "late"}}, 1);
        ASSERT_TRUE(waitForChangeAfter(before));
        const PasteboardSnapshot first = readSnapshot();
        EXPECT_TRUE(first.items.isEmpty());
        // "TARGETS" stands for the list of types itself: without it there is nothing to ask for,
        // hence no items.
        EXPECT_EQ(first.report.timedOutTypes, QStringList{QStringLiteral("TARGETS")});
        const PasteboardSnapshot second = readSnapshot();
        // No new copy was made in between. The second read succeeds at the same count because the
        // unanswered one was not kept as its result.
        EXPECT_EQ(second.changeCount, first.changeCount);
        ASSERT_EQ(second.items.size(), 1);
        EXPECT_EQ(second.items[0].data(PasteboardType::UTF8PlainText), QByteArray("late"));
        EXPECT_TRUE(second.report.isComplete());
        EXPECT_EQ(owner.targetsRequests(), 2);
    }
    {
        // The main thread keeps what it read, so that it does not wait on the
        // owner again; a snapshot still asks the owner.
        const qint64 before = pb->changeCount();
        // The 1 is the number of requests for the type list that the owner leaves unanswered, as
        // in the block above.
        TestSelectionOwner owner({{"text/plain;charset=utf-8", "late"}}, 1);
        ASSERT_TRUE(waitForChangeAfter(before));
        EXPECT_TRUE(pb->items().isEmpty());
        EXPECT_EQ(pb->lastReadReport().timedOutTypes, QStringList{QStringLiteral("TARGETS")});
        EXPECT_TRUE(pb->items().isEmpty());
        const PasteboardSnapshot snapshot = readSnapshot();
        ASSERT_EQ(snapshot.items.size(), 1);
        EXPECT_EQ(snapshot.items[0].data(PasteboardType::UTF8PlainText), QByteArray("late"));
        // One request from the first items() and one from the snapshot; the second items() was
        // answered from what was kept, empty as it was.
        EXPECT_EQ(owner.targetsRequests(), 2);
    }
}

TEST_F(X11PasteboardTest, ALateAnswerToAnAbandonedRequestIsNotTakenForTheNextOne)
{
    pb->setReadLimits({200, 1000, 256ll * 1024 * 1024, 500});
    const qint64 before = pb->changeCount();
    // Answers the first request for the text only when asked again, with what
    // it held then, and the new request after it.
    TestSelectionOwner::Target text{"text/plain;charset=utf-8", "fresh"};
    // The first request is held back and answered with heldData when the next one arrives, so the
    // stale answer reaches us while we wait for the fresh one.
    text.held = 1;
    text.heldData = "stale";
    TestSelectionOwner owner({text});
    ASSERT_TRUE(waitForChangeAfter(before));
    const PasteboardSnapshot first = readSnapshot();
    EXPECT_TRUE(first.items.isEmpty());
    EXPECT_FALSE(first.report.timedOutTypes.isEmpty());
    const PasteboardSnapshot second = readSnapshot();
    ASSERT_EQ(second.items.size(), 1);
    // The late answer must be matched to the request it belongs to. Taking the first answer for
    // the right type would give "stale".
    EXPECT_EQ(second.items[0].data(PasteboardType::UTF8PlainText), QByteArray("fresh"));
    // One abandoned request and one new one: the stale answer must not lead to a third.
    EXPECT_EQ(owner.requestsFor("text/plain;charset=utf-8"), 2);
}

TEST_F(X11PasteboardTest, PasswordManagerHintMarksTheCopyConcealed)
{
    const qint64 before = pb->changeCount();
    // The hint is an extra target beside the text, and its presence adds the Concealed type to the
    // item.
    TestSelectionOwner owner({{"text/plain", "s3cret"}, {"x-kde-passwordManagerHint", "secret"}});
    ASSERT_TRUE(waitForChangeAfter(before));
    const auto items = pb->items();
    ASSERT_EQ(items.size(), 1);
    EXPECT_TRUE(items[0].hasType(PasteboardType::Concealed));
}

TEST_F(X11PasteboardTest, AnOfferedPasswordMarkerThatIsNotReadStillConceals)
{
    pb->setReadLimits({200, 2000, 256ll * 1024 * 1024, 500});
    const qint64 before = pb->changeCount();
    TestSelectionOwner::Target hint{"x-kde-passwordManagerHint", "secret"};
    // The owner still lists the hint among its types but does not deliver its value.
    hint.respond = false;
    TestSelectionOwner owner({{"text/plain", "s3cret"}, hint});
    ASSERT_TRUE(waitForChangeAfter(before));
    const auto items = pb->items();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].data(PasteboardType::UTF8PlainText), QByteArray("s3cret"));
    // The offer alone is enough to conceal. If the value were needed, a slow owner would turn a
    // marked copy into an ordinary one.
    EXPECT_TRUE(items[0].hasType(PasteboardType::Concealed));
    EXPECT_EQ(pb->lastReadReport().timedOutTypes, QStringList{QStringLiteral("x-kde-passwordManagerHint")});
    const PasteboardSnapshot snapshot = readSnapshot();
    ASSERT_EQ(snapshot.items.size(), 1);
    EXPECT_TRUE(snapshot.items[0].hasType(PasteboardType::Concealed));
}

TEST(X11PasteboardWithoutDisplay, AWaylandSessionIsNamed)
{
    // sessionProblem() looks at the process environment, so the test changes it and keeps the old
    // values to set them again.
    const QByteArray type = qgetenv("XDG_SESSION_TYPE"), wayland = qgetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "wayland");
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    const auto problem = x11::Connection::sessionProblem();
    // Set back before ASSERT_TRUE, which leaves the test at once on failure and would otherwise
    // skip these two lines.
    qputenv("XDG_SESSION_TYPE", type);
    qputenv("WAYLAND_DISPLAY", wayland);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->code(), x11::NoDisplay);
    EXPECT_TRUE(problem->localizedDescription().contains(QStringLiteral("Wayland")));
    qputenv("XDG_SESSION_TYPE", "x11");
    EXPECT_FALSE(x11::Connection::sessionProblem());
    qputenv("XDG_SESSION_TYPE", type);
}

TEST(X11PasteboardWithoutDisplay, EveryCallFailsCleanly)
{
    // A display number on which no server is expected, so the connection fails whatever DISPLAY
    // says.
    x11::Connection connection(":987");
    EXPECT_FALSE(connection.isOpen());
    EXPECT_TRUE(connection.unavailableError().localizedDescription().contains(QStringLiteral("X11")));
    X11Pasteboard pb(&connection);
    ASSERT_TRUE(pb.availabilityError());
    // Without a connection, reads give neutral results, a count of 0 and no items, while calls
    // that would change the clipboard throw.
    EXPECT_EQ(pb.changeCount(), 0);
    EXPECT_TRUE(pb.items().isEmpty());
    // Written out instead of EXPECT_THROW because the domain and code of the error are checked
    // too.
    try {
        pb.clearContents();
        FAIL() << "clearContents should throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), x11::ErrorDomain);
        EXPECT_EQ(e.code(), x11::NoDisplay);
    }
    EXPECT_THROW(pb.writeItems({}), Error);
}
