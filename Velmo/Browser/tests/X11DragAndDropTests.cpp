// Drags between the item browser and windows of another process, on a real X
// server with a window manager. The pointer is driven with xdotool; every
// step waits for the process that must see it to say so.

#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Platform/Desktop/DragSource.h"
#include "Velmo/Browser/DroppedContentCapture.h"
#include "Velmo/Browser/ItemDragAndDrop.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/Panel/PasteViewController.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "TestSupport/X11TestSupport.h"

#include <QBuffer>
#include <QDrag>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <cstdio>

using namespace browsertest;
using platform::ObjectPtr;

namespace {

// The newline marks the line as complete for Helper::waitFor(). The flush is needed because
// standard output into a pipe is buffered in blocks, and the waiting test would otherwise see
// nothing until the buffer filled.
void say(const QByteArray& line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

// Runs xdotool to its end; by then the server has made the events.
bool xdotool(const QStringList& args) { return testsupport::runProgram(QStringLiteral("xdotool"), args); }

// Takes screen coordinates, so points inside a widget have to be mapped to global ones first.
bool movePointer(QPoint at)
{
    return xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
}

// The same test program in another process, running one of the helpers below.
class Helper {
public:
    // Starts this same executable with a filter for one DragHelper test. Those tests are disabled
    // so that a normal run passes over them, which is why the flag to run disabled tests is passed
    // too. `content` travels in the environment and is read by the drag source alone.
    explicit Helper(const char* test, const QByteArray& content = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMO_DRAG_HELPER_CONTENT"), QString::fromLatin1(content));
        process.setProcessEnvironment(env);
        // Errors go straight to this process's standard error, which keeps them out of the stream
        // that waitFor() searches for step lines.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_also_run_disabled_tests"),
                       QStringLiteral("--gtest_filter=DragHelper.") + QLatin1String(test)});
    }
    // The helpers sit in an event loop and do not quit after their drag, so they are killed here.
    // Waiting for the end takes the old window off the screen before the next case opens its own
    // in the same place.
    ~Helper()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Waits for a line starting with `prefix`; the rest of it.
    std::optional<QByteArray> waitFor(const QByteArray& prefix, int timeoutMs = 20000)
    {
        // Stays empty if the time runs out or the helper ends without having said the line, so a
        // crashed helper fails the test early instead of using up the whole timeout.
        std::optional<QByteArray> found;
        testsupport::waitUntil(
            [&] {
                // Output is added up and not consumed: a line that came in before the call is
                // still found, and a second wait for the same prefix returns the first match
                // again.
                output += process.readAllStandardOutput();
                for (const QByteArray& line : output.split('\n')) {
                    // A read can stop in the middle of a line. Asking for the newline as well
                    // keeps "ready 16" from being taken for the whole of "ready 160 120".
                    if (line.startsWith(prefix) && output.contains(line + '\n')) {
                        found = line.mid(prefix.size());
                        return true;
                    }
                }
                return process.state() == QProcess::NotRunning && !process.bytesAvailable();
            },
            timeoutMs);
        return found;
    }
    // Reads two numbers separated by one space, so "ready 160 120" with the prefix "ready " gives
    // the point (160, 120). Any other number of parts gives nothing.
    std::optional<QPoint> waitForPoint(const QByteArray& prefix)
    {
        const std::optional<QByteArray> rest = waitFor(prefix);
        if (!rest)
            return std::nullopt;
        const QList<QByteArray> parts = rest->trimmed().split(' ');
        if (parts.size() != 2)
            return std::nullopt;
        return QPoint(parts[0].toInt(), parts[1].toInt());
    }

    QProcess process;
    // Everything read from the helper so far. Code that reads from `process` directly must append
    // here, or a later waitFor() misses those lines. The tests also print it when a step fails.
    QByteArray output;
};

// Encodes a real image instead of placeholder bytes, so that the receiving side gets data it can
// decode as PNG.
QByteArray pngBytes(QColor color)
{
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QPoint centreOnScreen(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

class X11BrowserDragAndDrop : public BrowserFixture {
protected:
    void SetUp() override
    {
        BrowserFixture::SetUp();
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no pointer is moved
        // when the filter is absent.
        ASSERT_TRUE(platform::DragSource::shared()) << "the drag source filter needs Qt on xcb";
    }

    // Callers pass (600, 80), which keeps the browser clear of the helper windows: those ask for x
    // = 40 and a width of 240, so they end near 280.
    PasteItemViewController* showBrowserAt(QPoint at)
    {
        makeBrowser({360, 500});
        browser->move(at);
        showBrowser();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
        return browser.get();
    }

    // Valid only after showBrowserAt() has made the browser.
    ItemDragAndDrop& dnd() { return *browser->itemDragAndDrop(); }

    // Has a helper process drag `content` onto `target` and drop it there.
    static void dragFromAnotherProcess(Helper& helper, QWidget* target)
    {
        // Each ASSERT below leaves only this function, so callers have to check HasFatalFailure()
        // before they go on.
        const std::optional<QPoint> start = helper.waitForPoint("ready ");
        ASSERT_TRUE(start) << helper.output.constData();
        ASSERT_TRUE(movePointer(*start));
        ASSERT_TRUE(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
        // The source measures the drag from the point of the press, so the press must have reached
        // it before the pointer moves.
        ASSERT_TRUE(helper.waitFor("pressed")) << helper.output.constData();
        // 40 pixels is well past Qt's usual start distance of 10, so this single move starts the
        // drag.
        ASSERT_TRUE(movePointer(*start + QPoint(40, 0)));
        ASSERT_TRUE(helper.waitFor("dragging")) << helper.output.constData();
        ASSERT_TRUE(movePointer(centreOnScreen(target)));
        // Releasing the button before the target has accepted would end the drag without a drop.
        ASSERT_TRUE(helper.waitFor("accepted")) << helper.output.constData();
        ASSERT_TRUE(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
        // The helper prints the number of the action that exec() returned. CopyAction is 1, so the
        // line expected is "finished 1".
        ASSERT_EQ(helper.waitFor("finished "), QByteArray::number(int(Qt::CopyAction))) << helper.output.constData();
    }
};

} // namespace

// Shows a label that starts a drag of text (or a PNG image) when dragged,
// telling the test each step on standard output.
TEST(DragHelper, DISABLED_DragSource)
{
    class Source : public QLabel {
    public:
        using QLabel::QLabel;
        QByteArray content = qgetenv("VELMO_DRAG_HELPER_CONTENT");

    protected:
        void mousePressEvent(QMouseEvent* event) override
        {
            m_press = event->position().toPoint();
            say("pressed");
        }
        void mouseMoveEvent(QMouseEvent* event) override
        {
            // Moves without a press, or still within the start distance, are ignored. Clearing the
            // press afterwards means one press starts one drag at most.
            if (!m_press || (event->position().toPoint() - *m_press).manhattanLength() < QApplication::startDragDistance())
                return;
            m_press.reset();
            auto* data = new QMimeData;
            if (content == "image")
                data->setData(QStringLiteral("image/png"), pngBytes(Qt::magenta));
            else
                data->setText(QStringLiteral("words from another program"));
            auto* drag = new QDrag(this);
            drag->setMimeData(data);
            // The action changes from IgnoreAction once the target under the pointer agrees to the
            // drop, which is the moment the test waits for before it releases the button.
            QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) {
                if (action != Qt::IgnoreAction)
                    say("accepted");
            });
            // Has to be said before exec(), which returns only when the drag is over.
            say("dragging");
            const Qt::DropAction done = drag->exec(Qt::CopyAction);
            // Stays up: the target reads the data after the drop.
            say("finished " + QByteArray::number(int(done)));
        }

    private:
        std::optional<QPoint> m_press;
    };
    Source source(QStringLiteral("drag me"));
    source.setWindowTitle(QStringLiteral("Drag source"));
    source.setAlignment(Qt::AlignCenter);
    source.move(40, 40);
    source.resize(240, 160);
    source.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&source));
    const QPoint centre = centreOnScreen(&source);
    say("ready " + QByteArray::number(centre.x()) + ' ' + QByteArray::number(centre.y()));
    QCoreApplication::exec();
}

// Shows a label that takes drops of text and says what it got.
TEST(DragHelper, DISABLED_DropTarget)
{
    class Target : public QLabel {
    public:
        using QLabel::QLabel;

    protected:
        void dragEnterEvent(QDragEnterEvent* event) override
        {
            if (!event->mimeData()->hasText())
                return;
            event->acceptProposedAction();
            // Every entry is accepted, but only the first is reported.
            if (m_told)
                return;
            m_told = true;
            // Said once Qt has sent its acceptance and the server has it.
            QTimer::singleShot(0, this, [] {
                if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
                    xcb_connection_t* c = x11->connection();
                    // The server handles the requests of one connection in order. Waiting for the
                    // reply to this harmless question therefore proves that what was sent before
                    // it has arrived. The reply is allocated by xcb and has to be freed by the
                    // caller.
                    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                }
                say("over");
            });
        }
        // Accepting the entry is not enough: the answer to the latest move also decides whether a
        // release counts as a drop.
        void dragMoveEvent(QDragMoveEvent* event) override { event->acceptProposedAction(); }
        void dropEvent(QDropEvent* event) override
        {
            event->acceptProposedAction();
            say("dropped " + event->mimeData()->text().toUtf8());
        }

    private:
        bool m_told = false;
    };
    Target target(QStringLiteral("drop here"));
    target.setAcceptDrops(true);
    target.setWindowTitle(QStringLiteral("Drop target"));
    target.setAlignment(Qt::AlignCenter);
    target.move(40, 40);
    target.resize(240, 160);
    target.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
    const QPoint centre = centreOnScreen(&target);
    say("ready " + QByteArray::number(centre.x()) + ' ' + QByteArray::number(centre.y()));
    QCoreApplication::exec();
}

TEST_F(X11BrowserDragAndDrop, ContentDraggedByAnotherProcessBecomesAnItemOfThatProcess)
{
    PasteboardCapture capture(*store, settings);
    int sounds = 0;
    // Counts the sounds played by the capture. The check at the end expects none for items that
    // come in by a drop.
    capture.setSoundPlayer([&] { ++sounds; });
    showBrowserAt({600, 80});
    // Another application is active: the drop belongs to the drag's source all the same.
    const std::optional<platform::RunningApplication> active =
        platform::RunningApplication{QStringLiteral("org.example.Active"), QStringLiteral("Active"), 4242, {}, {}, {}};
    std::optional<platform::RunningApplication> attributed;
    // Keeps the application found at the time of the drop, so that the stored item can be compared
    // with it after the drag has ended and the source is no longer known.
    dnd().setDropCapture([&](const QMimeData& data) {
        attributed = droppedcontent::sourceApplication(active);
        return droppedcontent::capture(capture, data, attributed);
    });

    struct Case {
        QByteArray content;
        QString text;
        QString baseType;
    };
    const Case cases[] = {
        {"text", QStringLiteral("words from another program"), QStringLiteral("public.text")},
        {"image", QString(), QStringLiteral("public.image")},
    };
    // Both cases share one store, so the row count goes to 1 and then 2. The newest item is
    // expected at row 0.
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.constData());
        // Without this the second case could pass on the application found in the first.
        attributed.reset();
        Helper helper("DISABLED_DragSource", c.content);
        dragFromAnotherProcess(helper, browser->grid()->viewport());
        if (HasFatalFailure())
            return;

        ++stored;
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == stored; }, 10000));
        const ObjectPtr item = store->viewContext()->object(browser->dataSource()->identifier(0));
        EXPECT_EQ(item->value(QStringLiteral("baseUniformType")).toString().toStdString(), c.baseType.toStdString());
        if (!c.text.isEmpty()) {
            EXPECT_EQ(item->value(QStringLiteral("text")).toString(), c.text);
        }
        // Set only if the capture ran. Its process must be this case's helper, not the active
        // application with pid 4242.
        ASSERT_TRUE(attributed);
        EXPECT_EQ(attributed->pid, helper.process.processId());
        const ObjectPtr app = item->toOne(QStringLiteral("app"));
        ASSERT_TRUE(app);
        EXPECT_EQ(app->value(QStringLiteral("bundleID")).toString(), attributed->bundleIdentifier);
        EXPECT_NE(app->value(QStringLiteral("bundleID")).toString(), "org.example.Active");
        // The drag is over: nothing names a source any more.
        EXPECT_TRUE(testsupport::waitUntil([] { return platform::DragSource::shared()->sourceWindow() == 0; }));
    }
    EXPECT_EQ(sounds, 0);
}

TEST_F(X11BrowserDragAndDrop, AnItemDraggedOntoAnotherProcessArrivesAsText)
{
    auto& context = *store->viewContext();
    const QString text = QStringLiteral("text for another program");
    // Builds a stored text item by hand. The text is set on the item itself and again as bytes in
    // the linked data object.
    auto item = context.insertNewObject(PasteItem::entityName);
    item->setValue(QStringLiteral("text"), text);
    item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
    item->setValue(QStringLiteral("checksum"), QStringLiteral("sum-out"));
    item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
    auto data = context.insertNewObject(PasteItemData::entityName);
    pasteitemdata::saveStringData(*data, text.toUtf8());
    item->setToOne(QStringLiteral("itemData"), data);
    context.save();

    // Started before the browser is shown, so the drop point is known before the gesture begins.
    Helper target("DISABLED_DropTarget");
    const std::optional<QPoint> drop = target.waitForPoint("ready ");
    ASSERT_TRUE(drop) << target.output.constData();
    showBrowserAt({600, 80});
    ASSERT_EQ(browser->dataSource()->rowCount(), 1);
    QWidget* viewport = browser->grid()->viewport();
    const QPoint card = viewport->mapToGlobal(browser->grid()->visualRect(browser->dataSource()->index(0)).center());

    // The drag runs in a loop of its own inside this process: the rest of
    // the gesture is made from there, each step once the last one showed.
    enum class Step { starting, entering, dropping, done };
    Step step = Step::starting;
    // Makes a tick that comes in while an earlier one is still inside a step return at once, so
    // that no step is made twice.
    bool busy = false;
    QTimer driver;
    driver.setInterval(5);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (busy)
            return;
        busy = true;
        if (step == Step::starting && dnd().draggingReorderObjectIDs()) {
            step = Step::entering;
            EXPECT_TRUE(movePointer(*drop));
        } else if (step == Step::entering) {
            // Reads whatever is there without waiting, since a blocking wait here would hold up
            // the drag's own loop. The text goes into `output` so that the waitFor() at the end
            // still finds it.
            target.output += target.process.readAllStandardOutput();
            if (target.output.contains("over\n")) {
                step = Step::dropping;
                EXPECT_TRUE(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
            }
        } else if (step == Step::dropping && !dnd().draggingReorderObjectIDs()) {
            step = Step::done;
        }
        busy = false;
    });
    // Must be running before the pointer moves: once the drag has begun, the lines below may not
    // get their turn until it is over.
    driver.start();

    ASSERT_TRUE(movePointer(card));
    ASSERT_TRUE(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    // 30 pixels, past the usual start distance of 10, turns the press into a drag of the card.
    ASSERT_TRUE(movePointer(card + QPoint(30, 0)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return step == Step::done; }, 20000)) << target.output.constData();
    // Whatever the target read from the drop follows the prefix, so this compares the text as the
    // other process received it.
    EXPECT_EQ(target.waitFor("dropped "), text.toUtf8()) << target.output.constData();
}

TEST_F(X11BrowserDragAndDrop, TextDroppedOnThePinnedPanelBecomesOneItemOfTheDraggingProcess)
{
    PasteboardCapture capture(*store, settings);
    int sounds = 0;
    capture.setSoundPlayer([&] { ++sounds; });
    PasteItemViewController::Services services;
    services.context = store->viewContext();
    services.settings = settings;
    // The factory and the default drop capture are set before the panel is made, because the panel
    // creates its browser itself and the test has no chance to configure that one by hand.
    PasteItemViewController::installAsPanelBrowser(services);
    ItemDragAndDrop::setDefaultDropCapture([&](const QMimeData& data) {
        // No active application is passed, so the item's application can only come from the drag
        // itself.
        return droppedcontent::capture(capture, data, droppedcontent::sourceApplication(std::nullopt));
    });
    std::unique_ptr<PasteFloatPanel> panel(PasteFloatPanel::makeFloatPanel(*windowViewModel));
    windowViewModel->isPinned = true;
    panel->move(600, 80);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    // The panel hands out its browser through a general type. The cast also proves that the
    // factory installed above was the one used.
    auto* embedded = dynamic_cast<PasteItemViewController*>(
        panel->containerViewController()->pasteViewController()->pasteItemBrowser());
    ASSERT_TRUE(embedded);
    drain();

    Helper helper("DISABLED_DragSource", "text");
    dragFromAnotherProcess(helper, embedded->grid()->viewport());
    // Both defaults outlive the test, and the capture refers to local objects. They are cleared
    // ahead of the failure check so that a failed drag does not leave them set for later tests.
    ItemDragAndDrop::setDefaultDropCapture(nullptr);
    PasteViewController::setDefaultBrowserFactory(nullptr, nullptr);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(testsupport::waitUntil([&] { return embedded->dataSource()->rowCount() == 1; }, 10000));
    // Reaching one row is not proof of a single item. Pending work is run first and the count
    // checked again, so that a second item from the same drop would show.
    drain();
    EXPECT_EQ(embedded->dataSource()->rowCount(), 1);
    const ObjectPtr item = store->viewContext()->object(embedded->dataSource()->identifier(0));
    EXPECT_EQ(item->value(QStringLiteral("text")).toString(), "words from another program");
    const ObjectPtr app = item->toOne(QStringLiteral("app"));
    ASSERT_TRUE(app);
    // Looks the application up from the helper's process id, independently of the drop, and
    // compares it with what was stored.
    const platform::RunningApplication helperApp = platform::applicationForProcess(helper.process.processId());
    EXPECT_EQ(app->value(QStringLiteral("bundleID")).toString(), helperApp.bundleIdentifier);
    EXPECT_EQ(sounds, 0);
}
