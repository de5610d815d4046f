// The viewer's model against the real X11 clipboard with copies made by other
// programs.

#include "Velmo/PasteboardViewer/PasteboardViewerViewModel.h"
#include "Velmo/PasteboardViewer/PasteboardViewerWindow.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Windows/StatusMenu.h"
#include "Velmo/Windows/WindowRouter.h"

#include "Platform/Pasteboard/X11Pasteboard.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/X11SelectionOwner.h"
#include "TestSupport/X11TestSupport.h"

#include "ViewerTestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QDrag>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QImage>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QWindow>

#include <cstdio>
#include <utility>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Makes another program the clipboard's owner, so the content reaches the viewer over X11 and not
// from within this process. True means that xclip ended with exit code 0 in time.
bool xclip(const QString& mimeType, const QByteArray& content)
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), mimeType});
    // Reached also when xclip is not installed, which then shows as a failed assertion in the
    // calling test.
    if (!p.waitForStarted(5000))
        return false;
    p.write(content);
    // xclip reads its input to the end, so it would go on waiting if the channel stayed open.
    p.closeWriteChannel();
    // xclip serves the clipboard from a child of its own and returns.
    return testsupport::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10000) && p.exitCode() == 0;
}

// Gives the first match in item order, or null, so the waits below can use it as their condition.
// The pointer leads into the model's items: look the entry up again after a rebuild.
const PasteboardViewerEntry* entryOfType(const PasteboardViewerViewModel& model, const QString& type)
{
    for (const auto& item : model.items())
        for (const auto& entry : item.entries)
            if (entry.type == type)
                return &entry;
    return nullptr;
}

bool xdotool(const QStringList& arguments)
{
    return testsupport::runProgram(QStringLiteral("xdotool"), arguments);
}

// Another program's window that starts a text drag when the mouse moves with
// the button held.
class DragSource : public QWidget {
protected:
    // A press arms the widget for one drag, which the first move after it uses up.
    void mousePressEvent(QMouseEvent*) override { m_pressed = true; }
    void mouseMoveEvent(QMouseEvent*) override
    {
        // Disarmed before the drag starts, because exec below runs an event loop of its own and a
        // further move could otherwise start a second drag inside the first.
        if (!std::exchange(m_pressed, false))
            return;
        // Neither object is deleted here: the drag takes over the data in setMimeData, and Qt
        // disposes of the drag.
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setText(QStringLiteral("dragged from another program"));
        drag->setMimeData(data);
        // Returns only when the drag has been dropped or cancelled.
        drag->exec(Qt::CopyAction);
    }

private:
    bool m_pressed = false;
};

} // namespace

// Run as another process by the drag test.
TEST(X11PasteboardViewer, DISABLED_DragSourceProcess)
{
    DragSource source;
    source.setWindowTitle(QStringLiteral("Drag source"));
    source.resize(200, 200);
    source.show();
    // The window is announced only once it is on screen, as a pointer press sent earlier would not
    // reach it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return source.windowHandle()->isExposed(); }, 20000));
    std::printf("ready %u\n", unsigned(source.winId()));
    // Output to a pipe is held in a buffer, so without the flush the line could stay there while
    // this process waits.
    std::fflush(stdout);
    // The condition is never true: the call just keeps the window answering events, and after 120
    // seconds the process ends by itself.
    testsupport::waitUntil([] { return false; }, 120000);
}

// The status menu's item opens the viewer; a copy by another program shows at
// the next poll, a text dragged from another program under Drag; once closed
// the clipboard is not read again.
TEST(X11PasteboardViewer, TheStatusMenuOpensTheViewer)
{
    auto settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.pasteboard-viewer.x11"));
    WindowViewModel windowViewModel(settings);
    WindowRouter router(windowViewModel, settings);
    // Carries a request for a window, such as the one made by the menu item, from the view model
    // to the router.
    auto routed = windowViewModel.showWindow.publisher().sink(
        [&router](const WindowViewModel::WindowType& request) { router.handleWindowRequest(request); });
    PasteboardViewerWindowRequests requests(windowViewModel);
    requests.install(router);
    MenuActions actions(windowViewModel, settings);
    actions.canShow = menuWindowsShownBy(router, true);
    QMenu menu;
    fillMainMenu(menu, actions, windowViewModel, *settings, false);
    // The entry is found by its visible text, so the test needs the menu in English.
    QAction* viewerItem = nullptr;
    for (QAction* action : menu.actions())
        if (action->text() == QStringLiteral("Clipboard Viewer"))
            viewerItem = action;
    ASSERT_TRUE(viewerItem);
    ASSERT_TRUE(viewerItem->isEnabled());
    viewerItem->trigger();
    // A guarded pointer, because closing the viewer deletes it. It turns null then, which the end
    // of the test waits for.
    QPointer<PasteboardViewerScreen> screen = requests.window();
    ASSERT_TRUE(screen);
    // There is no window handle until the native window has been created, so it is checked before
    // it is used.
    ASSERT_TRUE(testsupport::waitUntil([&] { return screen->windowHandle() && screen->windowHandle()->isExposed(); }, 20000));
    EXPECT_TRUE(screen->model().isMonitoring());

    ASSERT_TRUE(xclip(QStringLiteral("text/plain;charset=utf-8"), "copied while the viewer is open"));
    // Both are waited for: the entry may be in the model before the text view shows it.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return entryOfType(screen->model(), "public.utf8-plain-text")
                  && screen->detail()->textView()->toPlainText() == QStringLiteral("copied while the viewer is open"); },
        15000));

    // A drag from another program, dropped on the viewer.
    testsupport::HelperProcess helper(QStringLiteral("X11PasteboardViewer.DISABLED_DragSourceProcess"));
    // Zero means that the helper process gave no window in time.
    const uint32_t sourceWindow = helper.waitForWindow();
    ASSERT_NE(sourceWindow, 0u);
    // With --sync the command returns after the move has happened, so the pointer positions that
    // follow, which count from the window's corner, refer to its new place.
    ASSERT_TRUE(xdotool({"windowmove", "--sync", QString::number(sourceWindow), "0", "0"}));
    ASSERT_TRUE(xdotool({"mousemove", "--window", QString::number(sourceWindow), "100", "100"}));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    // The first move with the button down, which is what makes the source window start its drag.
    ASSERT_TRUE(xdotool({"mousemove", "--window", QString::number(sourceWindow), "130", "130"}));
    const QString viewerWindow = QString::number(screen->winId());
    ASSERT_TRUE(xdotool({"mousemove", "--window", viewerWindow, "500", "300"}));
    // The move is sent again in each round, since an earlier one may have come before the drag was
    // under way.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        xdotool({"mousemove", "--window", viewerWindow, "510", "310"});
        return screen->isDropTargeted();
    }, 20000));
    EXPECT_TRUE(screen->dropOverlay()->isVisible());
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        screen->grab().save(dir + QStringLiteral("/clipboard-viewer-drag.png"));
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    // The drop has arrived when the viewer has switched to Drag and has items. Both are awaited,
    // as the mouse button's release is handled by two programs.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return screen->model().selectedSource() == PasteboardViewerSource::drag && !screen->model().items().isEmpty(); },
        20000));
    EXPECT_FALSE(screen->dropOverlay()->isVisible());
    EXPECT_EQ(screen->detail()->textView()->toPlainText(), QStringLiteral("dragged from another program"));
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        screen->grab().save(dir + QStringLiteral("/clipboard-viewer.png"));

    // Closed: the window and its model go, and a new copy is not asked for.
    screen->close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return screen.isNull(); }, 10000));
    auto* general = static_cast<platform::X11Pasteboard*>(platform::Pasteboard::general());
    // Taken before the new copy. The wait for a higher number shows that the clipboard did notice
    // the copy, so a count of zero requests below means that nobody asked for its formats.
    const qint64 before = general->changeCount();
    testsupport::TestSelectionOwner owner({{"text/plain;charset=utf-8", "after closing"}});
    ASSERT_TRUE(testsupport::waitUntil([&] { return general->changeCount() > before; }, 10000));
    EXPECT_EQ(owner.targetsRequests(), 0);
}

TEST(X11PasteboardViewer, CopiesByAnotherProgramShowAtTheNextPoll)
{
    PasteboardViewerViewModel model;
    // Whatever is on the clipboard already is read here, so the copies made below are left to the
    // poll.
    model.refresh();
    model.startMonitoring(0.25);

    ASSERT_TRUE(xclip(QStringLiteral("text/plain;charset=utf-8"), "plain from xclip"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return entryOfType(model, "public.utf8-plain-text"); }, 15000));
    EXPECT_EQ(entryOfType(model, "public.utf8-plain-text")->preview.value, QStringLiteral("plain from xclip"));
    // Kept to show that the second copy raises the number.
    const qint64 first = model.changeCount();

    ASSERT_TRUE(xclip(QStringLiteral("text/html"), "<p>rich <b>from</b> xclip</p>"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return entryOfType(model, "public.html"); }, 15000));
    const PasteboardViewerEntry* html = entryOfType(model, "public.html");
    EXPECT_EQ(html->preview.label, QStringLiteral("HTML"));
    // The tags are gone from the preview's value and from the item's summary, and the words
    // between them stay.
    EXPECT_EQ(html->preview.value, QStringLiteral("rich from xclip"));
    EXPECT_GT(model.changeCount(), first);
    EXPECT_EQ(model.items()[0].summary, QStringLiteral("rich from xclip"));
    // The cancelled poll ends at the next turn of the event loop.
    model.stopMonitoring();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// A large image from another client is read off the main thread: keys typed
// meanwhile reach a widget at once.
TEST(X11PasteboardViewer, AWidgetKeepsGettingKeysWhileALargeImageIsRead)
{
    QImage image(6000, 4000, QImage::Format_RGB32);
    image.fill(Qt::white);
    // A band of noise: some megabytes of PNG.
    QRandomGenerator random(75);
    // A row of 6000 pixels at 32 bits each is filled by exactly 6000 numbers. Noise hardly
    // compresses, unlike the white rest, and the fixed seed gives the same image in each run.
    for (int y = 0; y < 200; ++y)
        random.fillRange(reinterpret_cast<quint32*>(image.scanLine(y)), 6000);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));

    QLineEdit edit;
    edit.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return edit.isVisible() && edit.windowHandle()->isExposed(); }));
    // xdotool types into the window that has the focus, so the edit must be active before any key
    // is sent.
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"),
                                        {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                         QString::number(edit.winId())}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return edit.hasFocus(); }, 10000));

    PasteboardViewerViewModel model;
    // The owner hands the image over in 64 KB pieces, a pause before each.
    const int pieces = int(png.size() / (64 * 1024)) + 1;
    // Spreads the transfer over about three seconds. A PNG of 3,600,000 bytes makes 54 + 1 = 55
    // pieces, and 3000 / 55 gives a pause of 54 ms. The bounds keep the pause between 20 and 200
    // ms for other sizes.
    const int pauseMs = std::clamp(3000 / pieces, 20, 200);
    testsupport::TestSelectionOwner owner({{"image/png", png, true, true, pauseMs}});
    auto* general = static_cast<platform::X11Pasteboard*>(platform::Pasteboard::general());
    // The model can read the image only after the clipboard has noticed its new owner.
    ASSERT_TRUE(testsupport::waitUntil([&] { return general->changeCount() > 0; }, 10000));

    int keysWhileReading = 0;
    // Counts a key only if it arrives during the read. A key held up until the read is over would
    // still appear in the text, but not in this number.
    QObject::connect(&edit, &QLineEdit::textChanged, [&] {
        if (model.isReading())
            ++keysWhileReading;
    });
    model.refresh();
    // The refresh returns with the read still going on. Without that the test would show nothing
    // about the keys.
    ASSERT_TRUE(model.isReading());
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"),
                                        {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                                         QStringLiteral("keys")}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return edit.text() == QStringLiteral("keys"); }, 10000));
    // One change of the text for each of the four letters, and each of them during the read.
    EXPECT_EQ(keysWhileReading, 4) << "the keys waited for the read";

    ASSERT_TRUE(testsupport::waitUntil([&] { return !model.isReading() && !model.items().isEmpty(); }, 60000));
    const PasteboardViewerEntry* entry = entryOfType(model, "public.png");
    ASSERT_TRUE(entry);
    // The entry reports the size of the whole PNG, although its preview is smaller than the image.
    EXPECT_EQ(entry->byteCount, png.size());
    // An assertion, because the image is dereferenced next.
    ASSERT_EQ(entry->preview.kind, PasteboardViewerPreview::Kind::image);
    // Decoded at the preview's size: no full-resolution copy is kept.
    EXPECT_EQ(entry->preview.image->size(),
              QSize(6000, 4000).scaled(pasteboardpreview::imagePreviewSide, pasteboardpreview::imagePreviewSide,
                                       Qt::KeepAspectRatio));
}
