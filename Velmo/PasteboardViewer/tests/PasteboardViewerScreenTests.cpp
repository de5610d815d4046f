// The clipboard viewer's window, offscreen, over an in-memory clipboard.

#include "Velmo/PasteboardViewer/PasteboardViewerScreen.h"
#include "Velmo/PasteboardViewer/PasteboardViewerWindow.h"

#include "Velmo/AppCore/WindowViewModel.h"

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"

#include "ViewerTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QFontInfo>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QScreen>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <chrono>

using viewertest::CountingPasteboard;
using viewertest::item;

namespace {

// The tests put data on the board under this identifier, and the sidebar shows it as
// "text/plain;charset=utf-8". Entry IDs and board look-ups still use the identifier itself.
const QString kPlain = QStringLiteral("public.utf8-plain-text");

// Fills in nothing but the IDs, which is what the selection rule is tested on. The other fields
// keep their defaults, so these items are no use for tests that show content.
PasteboardViewerItem viewerItem(int id, QStringList entryIDs)
{
    PasteboardViewerItem item;
    item.id = id;
    for (const auto& entryID : entryIDs) {
        PasteboardViewerEntry entry;
        entry.id = entryID;
        item.entries << entry;
    }
    return item;
}

// The caller passes the preview ready-made and nothing here derives it from the data. A test can
// therefore pair the single byte "x" with an image or a URL preview.
PasteboardViewerEntry entryWith(const QString& type, const QByteArray& data, PasteboardViewerPreview preview)
{
    PasteboardViewerEntry entry;
    entry.id = QStringLiteral("item-0-entry-0-") + type;
    entry.type = type;
    // An unknown type leaves the optional unset instead of holding an empty string.
    const QString description = pasteboardpreview::typeDescription(type);
    if (!description.isEmpty())
        entry.typeDescription = description;
    // The count is that of the whole data, while the prefix below stops at 512 bytes. For 513
    // bytes the entry says 513 and carries 512, and the inspector's footer reports that
    // difference.
    entry.byteCount = data.size();
    entry.dataSize = pasteboardpreview::byteCountText(data.size());
    entry.rawBytesPrefix = data.left(512);
    entry.preview = std::move(preview);
    return entry;
}

// Fixture for the window tests. The environment points at the board and the clock, which are
// members here, so a window must be gone before the fixture is. Tests keep their windows as
// locals, which are destroyed before TearDown runs its last turn of the event loop.
class PasteboardViewerWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter separates the tests of one process and the process ID separates runs side by
        // side. With a shared suite, a frame saved by one test would change the size another test
        // expects from a new window.
        static int n = 0;
        settings = platform::UserDefaults::suite(
            QStringLiteral("app.velmo.tests.pasteboard-viewer.%1.%2").arg(QCoreApplication::applicationPid()).arg(++n));
        environment.pasteboard = &board;
        environment.settings = settings;
        environment.clock = &clock;
        // Opened URLs and revealed paths are recorded in two separate lists, so a test can tell
        // which of the two ways was taken and nothing is launched on the desktop.
        environment.openURL = [this](const QUrl& url) { opened << url; };
        environment.revealFile = [this](const QString& path) { revealed << path; };
    }
    // The test's windows are gone: their cancelled polls end at the next turn.
    void TearDown() override { turn(); }
    // Successive screens share the board, the clock and the settings. KeepsItsFrame depends on
    // this: the second screen finds what the first one saved.
    std::unique_ptr<PasteboardViewerScreen> makeScreen()
    {
        auto screen = std::make_unique<PasteboardViewerScreen>(environment);
        return screen;
    }
    // The second pass gives work that was queued during the first one a chance to run as well.
    void turn()
    {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // The turn before the step lets queued work set its timers against the old time, and the turn
    // after it runs whatever the new time has released. Without the first, a poll about to start
    // would count from the later time and miss the step.
    void advance(std::chrono::milliseconds by)
    {
        turn();
        clock.advance(by);
        turn();
    }

    std::shared_ptr<platform::UserDefaults> settings;
    CountingPasteboard board;
    platform::ManualClock clock;
    PasteboardViewerEnvironment environment;
    QList<QUrl> opened;
    QStringList revealed;
};

// Flattens the tree depth first, each level indented by two more spaces, so that a nested list can
// be compared with a plain string list. The default, invalid parent stands for the top level, and
// a row without children ends the recursion.
QStringList rowTexts(const QStandardItemModel* model, const QModelIndex& parent = {})
{
    QStringList texts;
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex index = model->index(r, 0, parent);
        texts << index.data().toString();
        for (const auto& child : rowTexts(model, index))
            texts << QStringLiteral("  ") + child;
    }
    return texts;
}

} // namespace

// An entry that still exists in any item stays selected. Otherwise the selection falls to the
// first entry of the first item, or to nothing.
TEST(PasteboardViewerRules, SelectionUpkeep)
{
    const QList<PasteboardViewerItem> ab = {viewerItem(0, {"a1", "a2"}), viewerItem(1, {"b1"})};
    // The second item is still there, but with "b2" in place of "b1". The selection goes back to
    // "a1" and does not move to the neighbour "b2".
    const QList<PasteboardViewerItem> aOnly = {viewerItem(0, {"a1", "a2"}), viewerItem(1, {"b2"})};
    // The fallback looks at the first item alone: "b1" exists in the second item, yet the expected
    // result is no selection.
    const QList<PasteboardViewerItem> firstEmpty = {viewerItem(0, {}), viewerItem(1, {"b1"})};
    struct Case {
        const char* name;
        QList<PasteboardViewerItem> items;
        // An empty optional means that nothing is selected, both before and after the rule is
        // applied.
        std::optional<QString> current;
        std::optional<QString> expected;
    };
    const QList<Case> cases = {
        {"kept while it exists", ab, "b1", "b1"},
        {"gone: the first entry", aOnly, "b1", "a1"},
        {"first item without entries", firstEmpty, "zz", std::nullopt},
        {"first arrival", ab, std::nullopt, "a1"},
        {"no items", {}, "a1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pasteboardviewer::upkeepSelection(c.items, c.current), c.expected) << c.name;
}

// A row of n bytes takes 4n + 7 characters. So 39 characters hold 8 bytes (4 * 8 + 7), while 38
// fall back to 4. A width of 300 would hold more but stops at 32, and a width of zero, as before
// the first layout, gives 8.
TEST(PasteboardViewerRules, BytesPerRowFromTheWidth)
{
    const double characterWidth = 7.25;
    const QList<std::pair<int, int>> cases = {{0, 8}, {38, 4}, {39, 8}, {55, 12}, {71, 16}, {135, 32}, {300, 32}};
    // The extra half pixel keeps the product clear of the exact boundary, where floating-point
    // division could lose a character. It is far less than one character, so it cannot add one.
    // Zero is passed as it is, since it is a case of its own.
    for (const auto& [characters, perRow] : cases)
        EXPECT_EQ(pasteboardviewer::rawBytesPerRow(characters ? characters * characterWidth + 0.5 : 0, characterWidth), perRow) << characters;
    // The scheme decides. Web and mail addresses go to the browser opening, and a file URL goes to
    // the file manager even when it names a .desktop file, so that it is shown and not launched.
    // The two other schemes tried here are refused.
    EXPECT_EQ(pasteboardviewer::urlOpening(QUrl("https://example.com")), pasteboardviewer::URLOpening::browser);
    EXPECT_EQ(pasteboardviewer::urlOpening(QUrl("mailto:a@example.com")), pasteboardviewer::URLOpening::browser);
    EXPECT_EQ(pasteboardviewer::urlOpening(QUrl("file:///usr/share/applications/x.desktop")),
              pasteboardviewer::URLOpening::fileManager);
    EXPECT_EQ(pasteboardviewer::urlOpening(QUrl("javascript:alert(1)")), pasteboardviewer::URLOpening::refused);
    EXPECT_EQ(pasteboardviewer::urlOpening(QUrl("smb://server/share")), pasteboardviewer::URLOpening::refused);
}

TEST_F(PasteboardViewerWindow, ListsOneItemFlatAndSeveralUnderHeaders)
{
    board.simulateExternalChange({item({{kPlain, "only"}, {"public.html", "<b>only</b>"}})});
    auto screen = makeScreen();
    screen->show();
    turn();
    EXPECT_EQ(screen->windowTitle(), QStringLiteral("Clipboard Viewer"));
    // Types by their MIME names, as a Linux desktop names them.
    EXPECT_EQ(rowTexts(screen->sidebarModel()), (QStringList{"text/html", "text/plain;charset=utf-8"}));
    // The first entry of the first item is selected and shown.
    EXPECT_EQ(screen->selectedEntryID(), QStringLiteral("item-0-entry-1-public.html"));
    // The HTML preview holds the text without its tags.
    EXPECT_EQ(screen->detail()->textView()->toPlainText(), QStringLiteral("only"));

    for (int i = 0; i < 6; ++i)
        board.simulateExternalChange({item({{kPlain, "one"}}), item({{kPlain, "two"}})});
    // Refreshing directly replaces a step of the clock, and its result is there without another
    // turn. The number 7 in the status text below is one change at the start plus six from the
    // loop: it counts changes of the board, not reads by the viewer.
    screen->model().refresh();
    EXPECT_EQ(rowTexts(screen->sidebarModel()),
              (QStringList{"Item 1", "  text/plain;charset=utf-8", "Item 2", "  text/plain;charset=utf-8"}));
    // The header rows only group entries and have no entry of their own to select.
    EXPECT_FALSE(screen->sidebarModel()->item(0)->flags() & Qt::ItemIsSelectable);
    // The HTML entry selected before is gone from the board, so the upkeep rule picks the first
    // entry of the first item.
    EXPECT_EQ(screen->selectedEntryID(), QStringLiteral("item-0-entry-0-public.utf8-plain-text"));
    EXPECT_EQ(screen->statusText(), QStringLiteral("2 items \u2022 change #7"));

    // Choosing a row selects its entry.
    const QModelIndex second = screen->sidebarModel()->index(0, 0, screen->sidebarModel()->index(1, 0));
    // The index is the first child of the second header. Setting it on the view, not on the model,
    // tests the path a user's click or arrow key takes.
    screen->sidebar()->setCurrentIndex(second);
    EXPECT_EQ(screen->selectedEntryID(), QStringLiteral("item-1-entry-0-public.utf8-plain-text"));
    EXPECT_EQ(screen->detail()->textView()->toPlainText(), QStringLiteral("two"));

    // Copy writes the type identifier as plain text.
    screen->copyType(QStringLiteral("public.html"));
    EXPECT_EQ(board.string(kPlain), QStringLiteral("public.html"));
}

TEST_F(PasteboardViewerWindow, EmptyStatesFollowTheSource)
{
    auto screen = makeScreen();
    screen->show();
    turn();
    EXPECT_TRUE(screen->emptyState()->isVisible());
    EXPECT_EQ(screen->emptyTitle()->text(), QStringLiteral("Clipboard is empty"));
    EXPECT_TRUE(screen->emptyDescription()->isVisible());
    EXPECT_EQ(screen->emptyDescription()->text(), QStringLiteral("Copy something, then reload this viewer."));
    // No turn follows the click: the source, the texts and the placeholders must all have changed
    // by the time it returns.
    screen->sourceButton(PasteboardViewerSource::drag)->click();
    EXPECT_EQ(screen->model().selectedSource(), PasteboardViewerSource::drag);
    EXPECT_EQ(screen->emptyTitle()->text(), QStringLiteral("No dragged content"));
    EXPECT_TRUE(screen->emptyDescription()->isVisible());
    EXPECT_EQ(screen->emptyDescription()->text(), QStringLiteral("Drag something or drop it here to inspect its types."));
    EXPECT_EQ(screen->selectedEntryID(), std::nullopt);
    EXPECT_TRUE(screen->inspector()->showsPlaceholder());
    EXPECT_EQ(screen->detail()->page(), PasteboardViewerDetailView::Page::placeholder);
}

// A long copy: its previews are built off the main thread, and the text
// view gets only the head, its title saying how much of how much it shows.
TEST_F(PasteboardViewerWindow, ALongTextShowsItsHeadAndSaysHowMuch)
{
    const QByteArray text = QByteArray("A line of a long log, copied whole.\n").repeated(200000); // 7.2 MB
    board.simulateExternalChange({item({{kPlain, text}})});
    auto screen = makeScreen();
    screen->show();
    // Both conditions are needed. Before the first read begins the model may already report that
    // it is not reading, but it has no items yet. The wait is an assertion because the checks
    // below would otherwise look at an unfinished view.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !screen->model().isReading() && !screen->model().items().isEmpty(); }));
    turn();
    const QString shown = screen->detail()->textView()->toPlainText();
    // The size is in characters and the limit in bytes. They can be compared because the text is
    // pure ASCII, one byte for each character.
    EXPECT_LE(shown.size(), pasteboardpreview::textPreviewByteLimit);
    EXPECT_TRUE(text.startsWith(shown.toUtf8())) << "the head, as it was copied";
    EXPECT_EQ(screen->detail()->textTitle()->text(),
              QStringLiteral("Text \u2014 Showing the first %1 of %2.")
                  .arg(pasteboardpreview::byteCountText(pasteboardpreview::textPreviewByteLimit),
                       pasteboardpreview::byteCountText(text.size())));
}

TEST_F(PasteboardViewerWindow, InspectorFitsTheDumpToItsWidthAndShowsMetadata)
{
    PasteboardViewerInspector inspector;
    inspector.resize(320, 600);
    inspector.show();
    // One byte more than the prefix holds, the smallest size for which the footer appears. The
    // 512-byte entry at the end of this test is the other side of that boundary.
    const QByteArray bytes(513, 'x');
    inspector.setEntry(QStringLiteral("Item 1"), entryWith(kPlain, bytes, PasteboardViewerPreview::binary({})));
    turn();
    EXPECT_TRUE(inspector.footer()->isVisible());
    EXPECT_EQ(inspector.footer()->text(), QStringLiteral("Showing the first 512 of 513 bytes."));
    EXPECT_TRUE(inspector.descriptionLabel()->isVisible());

    // The rows follow the width, for any width.
    for (const int width : {260, 400, 560}) {
        inspector.resize(width, 600);
        turn();
        const int perRow = inspector.bytesPerRow();
        // Rounded down, because a character that fits only in part does not count.
        const int characters = int(inspector.rawBytes()->width() / inspector.characterWidth());
        EXPECT_EQ(perRow, pasteboardviewer::rawBytesPerRow(inspector.rawBytes()->width(), inspector.characterWidth()));
        const QString firstRow = inspector.rawBytes()->text().section('\n', 0, 0);
        // The first row is full at these widths, as the 512 bytes of the prefix are far more than
        // the largest row of 32. With 16 bytes in a row it is 71 characters long.
        EXPECT_EQ(firstRow.size(), 4 * perRow + 7) << width;
        // A row never has fewer than 4 bytes, which take 23 characters. In a narrower view the row
        // may therefore be wider than the view, hence the maximum.
        EXPECT_LE(firstRow.size(), std::max(characters, 4 * 4 + 7)) << width;
    }

    // Bytes that read as markup are shown as they are.
    inspector.setEntry(QStringLiteral("Item 1"), entryWith(QStringLiteral("com.example.<b>x</b>"), "<img src=\"/etc/x.png\">",
                                                          PasteboardViewerPreview::binary({})));
    EXPECT_TRUE(inspector.rawBytes()->text().contains(QStringLiteral("<img src=")));
    // A QLabel guesses its format by default and would render such a string as rich text. Each
    // label that shows a "<" must have been set to plain text explicitly.
    for (QLabel* label : inspector.findChildren<QLabel*>())
        if (label->text().contains(QLatin1Char('<')))
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();

    // 512 bytes: no footer; a description equal to the type: no row.
    PasteboardViewerEntry plain = entryWith(QStringLiteral("com.example.private"), QByteArray(512, 'y'),
                                            PasteboardViewerPreview::binary({}));
    plain.typeDescription = plain.type;
    inspector.setEntry(QStringLiteral("Item 1"), plain);
    EXPECT_FALSE(inspector.footer()->isVisible());
    EXPECT_FALSE(inspector.descriptionLabel()->isVisible());
    // Without an item title the inspector shows its placeholder, even though an entry is passed
    // along.
    inspector.setEntry(std::nullopt, plain);
    EXPECT_TRUE(inspector.showsPlaceholder());
}

// What the screen shows of the dump: its text rows (bands of ink) and how far
// the widest reaches, from the window's own painted contents.
struct DumpInk {
    int rows = 0;
    // Counted in pixels from the left edge of the dump; -1 means that no ink was found.
    int right = -1;
};

// Scans the dump's area line by line and counts the bands of lines that contain ink. The window
// must be visible and painted before the call. Widget coordinates serve directly as pixel
// positions, which holds for a device pixel ratio of 1.
DumpInk inkOfDump(PasteboardViewerHexDumpView* dump)
{
    QWidget* window = dump->window();
    // Grabbing from the screen gives what was last painted. Grabbing the widget would make it
    // paint again, and a missing repaint would go unnoticed.
    const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
    const QRect area(dump->mapTo(window, QPoint(0, 0)), dump->size());
    const QRgb background = dump->palette().color(QPalette::Window).rgb();
    const auto inked = [&](int x, int y) {
        const QRgb pixel = shot.pixel(x, y);
        // Compares grey levels with a wide margin, so that the faint edges of smoothed glyphs do
        // not count as ink.
        return std::abs(qGray(pixel) - qGray(background)) > 80;
    };
    DumpInk ink;
    bool inRow = false;
    // The bounds are cut to the size of the picture, since reading a pixel outside it is invalid.
    for (int y = area.top(); y <= std::min(area.bottom(), shot.height() - 1); ++y) {
        bool any = false;
        for (int x = area.left(); x <= std::min(area.right(), shot.width() - 1); ++x) {
            if (inked(x, y)) {
                any = true;
                ink.right = std::max(ink.right, x - area.left());
            }
        }
        // Adds one only on the line where a band begins, so a text row many pixels high counts
        // once. Two rows count as two only if at least one blank line lies between them.
        ink.rows += any && !inRow;
        inRow = any;
    }
    return ink;
}

TEST_F(PasteboardViewerWindow, ResizedDumpIsRepaintedWithTheNewBytesPerRow)
{
    PasteboardViewerInspector inspector;
    inspector.resize(560, 700);
    inspector.show();
    inspector.setEntry(QStringLiteral("Item 1"), entryWith(QStringLiteral("com.example.binary"), QByteArray(64, 'A'),
                                                          PasteboardViewerPreview::binary({})));
    PasteboardViewerHexDumpView* dump = inspector.rawBytes();
    EXPECT_EQ(dump->font().pointSizeF(), 11);
    EXPECT_TRUE(QFontInfo(dump->font()).fixedPitch());

    int previous = 0;
    // Neighbouring widths must give different row lengths, which the loop checks. Coming back to
    // 560 tests growing as well as shrinking.
    for (const int width : {560, 260, 400, 560}) {
        inspector.resize(width, 700);
        // A resize changes the computed row length at once, but the painted one follows when the
        // event loop delivers the paint event. Reading the picture earlier would show the old
        // rows. This wait runs on real time, not on the manual clock.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dump->paintedBytesPerRow() == dump->bytesPerRow(); }));
        const int perRow = dump->bytesPerRow();
        EXPECT_NE(perRow, previous) << width;
        previous = perRow;
        // 64 bytes in rows of n ("0000  41 41 ...  AAAA"); the last "A" of
        // a full row ends the (4n + 7)th character cell.
        const DumpInk ink = inkOfDump(dump);
        const double cell = dump->characterWidth();
        // Rounded up, because the last row may be partly filled: 64 bytes make 4 rows of 16 but 6
        // rows of 12.
        EXPECT_EQ(ink.rows, (64 + perRow - 1) / perRow) << width;
        // The last letter must lie inside its own cell. For 8 bytes in a row the ink ends after 38
        // cells and before 39, with one pixel to spare for the glyph's edge.
        EXPECT_GT(ink.right, (4 * perRow + 6) * cell) << width;
        EXPECT_LT(ink.right, (4 * perRow + 7) * cell + 1) << width;
    }
}

// The rows are drawn glyph by glyph in their cells: the picture is that of
// the text drawn by the font, for every printable character and for the dots
// of the others.
TEST_F(PasteboardViewerWindow, DumpRowsAreDrawnAsTheirText)
{
    PasteboardViewerInspector inspector;
    inspector.resize(560, 700);
    inspector.show();
    // Each byte value occurs once, so printable characters and those replaced by dots are both
    // covered.
    QByteArray bytes;
    for (int c = 0; c < 256; ++c)
        bytes += char(c);
    inspector.setEntry(QStringLiteral("Item 1"), entryWith(QStringLiteral("com.example.binary"), bytes,
                                                          PasteboardViewerPreview::binary({})));
    turn();
    PasteboardViewerHexDumpView* dump = inspector.rawBytes();
    // Both pictures use the same format, so that comparing them compares colours and not the way
    // they are stored.
    const QImage shown = dump->grab().toImage().convertToFormat(QImage::Format_RGB32);

    QImage expected(shown.size(), QImage::Format_RGB32);
    expected.fill(dump->palette().color(dump->backgroundRole()));
    QPainter painter(&expected);
    painter.setFont(dump->font());
    painter.setPen(dump->palette().color(dump->foregroundRole()));
    const QFontMetrics metrics(dump->font());
    const QStringList rows = dump->text().split(QLatin1Char('\n'));
    ASSERT_EQ(rows.size(), (256 + dump->bytesPerRow() - 1) / dump->bytesPerRow());
    // Drawing text at a point places its baseline there, so the ascent is added to the top of the
    // row.
    for (int row = 0; row < rows.size(); ++row)
        painter.drawText(QPointF(0, row * metrics.lineSpacing() + metrics.ascent()), rows[row]);
    // The painter has to finish with the image before the image is compared.
    painter.end();
    EXPECT_EQ(shown, expected);
}

TEST_F(PasteboardViewerWindow, DumpTextIsSelectableAndCopied)
{
    PasteboardViewerInspector inspector;
    inspector.resize(400, 600);
    inspector.show();
    inspector.setEntry(QStringLiteral("Item 1"), entryWith(QStringLiteral("com.example.binary"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                          PasteboardViewerPreview::binary({})));
    turn();
    PasteboardViewerHexDumpView* dump = inspector.rawBytes();
    const double cell = dump->characterWidth();
    const int line = QFontMetrics(dump->font()).lineSpacing();
    // One pixel inside the left edge of the cell and halfway down the row, so the point belongs
    // clearly to the boundary before that column. A drag from column 0 to column 4 thus covers the
    // four digits of the offset and no more.
    const auto at = [&](int column, int row) { return QPoint(int(column * cell) + 1, row * line + line / 2); };

    // A drag over the first offset.
    QTest::mousePress(dump, Qt::LeftButton, {}, at(0, 0));
    // Built by hand so that the event says the left button is held during the move, which is what
    // makes it a drag.
    QMouseEvent move(QEvent::MouseMove, at(4, 0), dump->mapToGlobal(at(4, 0)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(dump, &move);
    QTest::mouseRelease(dump, Qt::LeftButton, {}, at(4, 0));
    EXPECT_EQ(dump->selectedText(), QStringLiteral("0000"));

    // A double click takes one byte.
    QTest::mouseDClick(dump, Qt::LeftButton, {}, at(9, 0));
    // The offset takes columns 0 to 3 and two spaces follow, so "41" is at columns 6 and 7 and
    // "42" at 9 and 10. Column 9 is the first digit of the second byte.
    EXPECT_EQ(dump->selectedText(), QStringLiteral("42"));
    // A third click right after takes the row and its line break.
    const QStringList rows = dump->text().split(QLatin1Char('\n'));
    ASSERT_GE(rows.size(), 2);
    // Sends a press and its release with a chosen timestamp. Whether a click counts as the third
    // depends on the time since the double click, and fixed timestamps make that independent of
    // how fast the test runs.
    const auto press = [&](QPoint point, ulong timestamp) {
        QMouseEvent event(QEvent::MouseButtonPress, point, dump->mapToGlobal(point), Qt::LeftButton, Qt::LeftButton, {});
        event.setTimestamp(timestamp);
        QApplication::sendEvent(dump, &event);
        QMouseEvent release(QEvent::MouseButtonRelease, point, dump->mapToGlobal(point), Qt::LeftButton, Qt::NoButton, {});
        release.setTimestamp(timestamp);
        QApplication::sendEvent(dump, &release);
    };
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, at(9, 1), dump->mapToGlobal(at(9, 1)), Qt::LeftButton,
                            Qt::LeftButton, {});
    doubleClick.setTimestamp(1000);
    QApplication::sendEvent(dump, &doubleClick);
    press(at(9, 1), 1050);
    EXPECT_EQ(dump->selectedText(), rows[1] + QLatin1Char('\n'));
    // Too late for a third click: a plain click.
    QApplication::sendEvent(dump, &doubleClick);
    // One millisecond past the desktop's double-click interval, counted from the double click at
    // 1000.
    press(at(9, 1), 1000 + ulong(QGuiApplication::styleHints()->mouseDoubleClickInterval()) + 1);
    EXPECT_EQ(dump->selectedText(), QString());

    // From the start, Shift+Down and Shift+End reach the end of the second row.
    QTest::mouseClick(dump, Qt::LeftButton, {}, at(0, 0));
    // A plain click leaves nothing selected and sets the start from which the Shift keys extend.
    EXPECT_EQ(dump->selectedText(), QString());
    // Down moves from the start of the first row to the start of the second, and End goes to the
    // end of that row. The selection includes the line break between the rows but not the one
    // after them.
    QTest::keyClick(dump, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(dump, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(dump->selectedText(), rows[0] + QLatin1Char('\n') + rows[1]);

    // Select All and Copy put the whole dump on the clipboard as text.
    QGuiApplication::clipboard()->clear();
    // The clipboard was cleared first, so text left over from before cannot satisfy the
    // comparison. This is the application's own clipboard, not the test's in-memory board.
    QTest::keyClick(dump, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(dump, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dump->text());
    EXPECT_TRUE(dump->text().startsWith(QStringLiteral("0000  41 42 43")));

    // A new width re-flows the rows and drops the selection.
    inspector.resize(260, 600);
    turn();
    EXPECT_EQ(dump->selectedText(), QString());
}

TEST_F(PasteboardViewerWindow, DetailPreviews)
{
    PasteboardViewerDetailView detail(environment.openURL, environment.revealFile);
    detail.resize(400, 300);
    detail.show();

    // A text without a title starts at the top.
    detail.setEntry(entryWith(kPlain, "x", PasteboardViewerPreview::text({}, "untitled")));
    turn();
    EXPECT_FALSE(detail.textTitle()->isVisible());
    // Measured in the detail view's coordinates, because the text view may sit inside other
    // widgets and its own position would then be relative to those.
    const int untitledTop = detail.textView()->mapTo(&detail, QPoint()).y();
    detail.setEntry(entryWith(kPlain, "x", PasteboardViewerPreview::text("Text", "titled")));
    turn();
    EXPECT_TRUE(detail.textTitle()->isVisible());
    EXPECT_LT(untitledTop, detail.textView()->mapTo(&detail, QPoint()).y());
    EXPECT_LT(untitledTop, 20);

    // A 2 x 2 image fills the column, undistorted.
    QImage small(2, 2, QImage::Format_RGB32);
    // Four different colours, so a flipped or turned picture would show the wrong one in a corner.
    small.setPixel(0, 0, qRgb(255, 0, 0));
    small.setPixel(1, 0, qRgb(0, 255, 0));
    small.setPixel(0, 1, qRgb(0, 0, 255));
    small.setPixel(1, 1, qRgb(255, 255, 255));
    detail.setEntry(entryWith(QStringLiteral("public.png"), "x", PasteboardViewerPreview::fromImage(small)));
    turn();
    const QRect drawn = detail.imageView()->imageRect();
    EXPECT_EQ(drawn.width(), drawn.height());
    // In a view wider than it is high, a square image is limited by the height.
    EXPECT_EQ(drawn.height(), detail.imageView()->height());
    const QImage grab = detail.imageView()->grab().toImage();
    // The points at one and three quarters are the centres of the enlarged pixels, away from the
    // borders where scaling may blend neighbouring colours.
    const QPoint topLeft = drawn.topLeft() + QPoint(drawn.width() / 4, drawn.height() / 4);
    const QPoint bottomRight = drawn.topLeft() + QPoint(drawn.width() * 3 / 4, drawn.height() * 3 / 4);
    EXPECT_EQ(grab.pixelColor(topLeft), QColor(255, 0, 0));
    EXPECT_EQ(grab.pixelColor(bottomRight), QColor(255, 255, 255));

    // Open: web addresses to the opener, files to the file manager, others off.
    detail.setEntry(entryWith(QStringLiteral("public.url"), "x", PasteboardViewerPreview::url("https://example.com/a")));
    EXPECT_EQ(detail.urlLabel()->text(), QStringLiteral("https://example.com/a"));
    detail.openButton()->click();
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://example.com/a")});
    detail.setEntry(entryWith(QStringLiteral("public.file-url"), "x", PasteboardViewerPreview::url("file:///tmp/a%20b.txt")));
    detail.openButton()->click();
    // The path is decoded: "%20" in the URL arrives as a space.
    EXPECT_EQ(revealed, QStringList{"/tmp/a b.txt"});
    // Still the one web address from before, so the file URL was not passed to the opener too.
    EXPECT_EQ(opened.size(), 1);
    detail.setEntry(entryWith(QStringLiteral("public.url"), "x", PasteboardViewerPreview::url("javascript:alert(1)")));
    EXPECT_FALSE(detail.openButton()->isEnabled());
    // The disabled button has to explain itself.
    EXPECT_FALSE(detail.openButton()->toolTip().isEmpty());

    // A refusal by the opener is shown.
    detail.setEntry(entryWith(QStringLiteral("public.url"), "x", PasteboardViewerPreview::url("https://example.com/b")));
    // The second function can stay empty, because a web address never reaches the file manager.
    // The exception must end in the click handler and turn into a message; it must not pass into
    // the event loop.
    PasteboardViewerDetailView refusing([](const QUrl&) { throw platform::Error(QStringLiteral("test"), 1, QStringLiteral("No browser")); }, {});
    refusing.setEntry(entryWith(QStringLiteral("public.url"), "x", PasteboardViewerPreview::url("https://example.com/b")));
    refusing.openButton()->click();
    EXPECT_FALSE(refusing.openMessage()->text().isEmpty());
}

TEST_F(PasteboardViewerWindow, DragsShowTheOverlayAndDropsSwitchToDrag)
{
    board.simulateExternalChange({item({{kPlain, "clipboard"}})});
    auto screen = makeScreen();
    screen->show();
    turn();

    QMimeData dragged;
    dragged.setText(QStringLiteral("dragged text"));
    const QPoint at(screen->width() / 2, screen->height() / 2);
    // The events are built by hand and sent straight to the screen, so no real drag is running.
    // They refer to the mime data without owning it, which is why it is a local that outlives
    // them.
    QDragEnterEvent enter(at, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(screen->isDropTargeted());
    EXPECT_TRUE(screen->dropOverlay()->isVisible());
    // The overlay covers the window while a drag is over it. If it took mouse events, it would
    // come between the pointer and the screen that handles the drop.
    EXPECT_TRUE(screen->dropOverlay()->testAttribute(Qt::WA_TransparentForMouseEvents));
    QDragLeaveEvent leave;
    QApplication::sendEvent(screen.get(), &leave);
    EXPECT_FALSE(screen->dropOverlay()->isVisible());
    // A drag that leaves without dropping does not change the source.
    EXPECT_EQ(screen->model().selectedSource(), PasteboardViewerSource::general);

    QMimeData dropped;
    dropped.setText(QStringLiteral("dropped text"));
    QDragEnterEvent enterAgain(at, Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen.get(), &enterAgain);
    // Sent in the order Qt delivers them: enter, move, drop.
    QDragMoveEvent move(at, Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen.get(), &move);
    QDropEvent drop(at, Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(screen->dropOverlay()->isVisible());
    EXPECT_EQ(screen->model().selectedSource(), PasteboardViewerSource::drag);
    EXPECT_TRUE(screen->sourceButton(PasteboardViewerSource::drag)->isChecked());
    // The first drag was #1, the dropped one #2 from its entry on.
    EXPECT_EQ(screen->statusText(), QStringLiteral("1 item \u2022 change #2"));
    EXPECT_EQ(screen->detail()->textView()->toPlainText(), QStringLiteral("dropped text"));
}

TEST_F(PasteboardViewerWindow, PollsWhileShown)
{
    board.simulateExternalChange({item({{kPlain, "first"}})});
    auto screen = makeScreen();
    screen->show();
    turn();
    // Shown: one read, and a poll.
    EXPECT_EQ(board.reads, 1);
    EXPECT_TRUE(screen->model().isMonitoring());
    board.simulateExternalChange({item({{kPlain, "second"}})});
    advance(std::chrono::milliseconds(260));
    // The step brings exactly one more read, made by the poll after the board changed.
    EXPECT_EQ(board.reads, 2);
    EXPECT_EQ(screen->detail()->textView()->toPlainText(), QStringLiteral("second"));

    // Reported again while polling: nothing starts.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(screen.get(), &activate);
    // Activation begins monitoring only when none is running. On a window that is already polling
    // it must not cause an extra read.
    EXPECT_EQ(board.reads, 2);
    // Shown again while polling: the poll is replaced, one runs.
    QShowEvent shown;
    QApplication::sendEvent(screen.get(), &shown);
    // The replaced poll has been cancelled but ends only at a later turn, so its timer may still
    // be pending until then. Two timers afterwards would mean two polls reading side by side.
    turn();
    EXPECT_EQ(clock.pendingTimers(), 1);

    // Closed: no read after.
    screen->close();
    EXPECT_FALSE(screen->model().isMonitoring());
    const int reads = board.reads;
    // The board changes after the close, so a poll that was still running would have something to
    // read and would raise the count.
    board.simulateExternalChange({item({{kPlain, "third"}})});
    advance(std::chrono::milliseconds(600));
    EXPECT_EQ(board.reads, reads);
    // Closing the window also saves its frame.
    EXPECT_TRUE(settings->string(PasteboardViewerScreen::frameKey).has_value());

    // Activated while stopped: read and poll again.
    QApplication::sendEvent(screen.get(), &activate);
    EXPECT_TRUE(screen->model().isMonitoring());
    EXPECT_EQ(board.reads, reads + 1);
}

TEST_F(PasteboardViewerWindow, KeepsItsFrame)
{
    auto screen = makeScreen();
    // The suite is new for this test, so no frame is saved yet and the default size applies.
    EXPECT_EQ(screen->size(), QSize(1200, 720));
    screen->show();
    turn();
    screen->setGeometry(50, 60, 900, 650);
    screen->close();
    // The first screen is closed but still exists, so the frame comes from what closing it stored.
    // It is applied on construction, before the window is shown.
    auto again = makeScreen();
    EXPECT_EQ(again->geometry(), QRect(50, 60, 900, 650));
}

// One window: a second request raises it; closing it lets the application
// decide again whether it needs a window.
TEST_F(PasteboardViewerWindow, OneWindowWhoseClosingIsAnnounced)
{
    WindowViewModel windowViewModel(settings);
    int announced = 0;
    auto subscription = windowViewModel.accessoryModePublisher.publisher().sink([&](platform::Unit) { ++announced; });
    // Subscribing may already deliver a value. The reset makes the count cover only what follows.
    announced = 0;
    PasteboardViewerWindowRequests requests(windowViewModel, environment);
    requests.showPasteboardViewerWindow();
    // The pointer clears itself when the window is deleted, so the test can see the deletion
    // without touching a dead object.
    QPointer<PasteboardViewerScreen> first = requests.window();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    requests.showPasteboardViewerWindow();
    EXPECT_EQ(requests.window(), first);
    first->close();
    // The window is deleted some time after close returns, hence the wait. The condition also asks
    // for exactly one announcement.
    ASSERT_TRUE(testsupport::waitUntil([&] { return first.isNull() && announced == 1; }));
    requests.showPasteboardViewerWindow();
    // After the first window is gone a request makes a new one and does not reach for the old.
    EXPECT_TRUE(requests.window());
}
