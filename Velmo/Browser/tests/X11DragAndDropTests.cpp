// Drags between the item browser and windows of another process, on a real X
// server with a window manager. The pointer is driven with xdotool; every
// step waits for the process that must see it to say so.

#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Platform/Desktop/DragSource.h"
#include "Velmo/Browser/DroppedContentCapture.h"
#include "Velmo/Browser/ItemDragAndDrop.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "TestSupport/X11TestSupport.h"

#include <QBuffer>
#include <QDrag>
#include <QDragEnterEvent>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace browsertest;
using platform::ObjectPtr;

namespace {

void say(const QByteArray& line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

// Runs xdotool to its end; by then the server has made the events.
bool xdotool(const QStringList& args) { return testsupport::runProgram(QStringLiteral("xdotool"), args); }

bool movePointer(QPoint at)
{
    return xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
}

// The same test program in another process, running one of the helpers below.
class Helper {
public:
    explicit Helper(const char* test, const QByteArray& content = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMO_DRAG_HELPER_CONTENT"), QString::fromLatin1(content));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_also_run_disabled_tests"),
                       QStringLiteral("--gtest_filter=DragHelper.") + QLatin1String(test)});
    }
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
        std::optional<QByteArray> found;
        testsupport::waitUntil(
            [&] {
                output += process.readAllStandardOutput();
                for (const QByteArray& line : output.split('\n')) {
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
    QByteArray output;
};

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
        ASSERT_TRUE(platform::DragSource::shared()) << "the drag source filter needs Qt on xcb";
    }

    PasteItemViewController* showBrowserAt(QPoint at)
    {
        makeBrowser({360, 500});
        browser->move(at);
        showBrowser();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
        return browser.get();
    }

    ItemDragAndDrop& dnd() { return *browser->itemDragAndDrop(); }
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
            QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) {
                if (action != Qt::IgnoreAction)
                    say("accepted");
            });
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

TEST_F(X11BrowserDragAndDrop, TextDraggedByAnotherProcessBecomesAnItemOfThatProcess)
{
    PasteboardCapture capture(*store, settings);
    int sounds = 0;
    capture.setSoundPlayer([&] { ++sounds; });
    showBrowserAt({600, 80});
    // Another application is active: the drop belongs to the drag's source all the same.
    const std::optional<platform::RunningApplication> active =
        platform::RunningApplication{QStringLiteral("org.example.Active"), QStringLiteral("Active"), 4242};
    std::optional<platform::RunningApplication> attributed;
    dnd().setDropCapture([&](const QMimeData& data) {
        attributed = droppedcontent::sourceApplication(active);
        return droppedcontent::capture(capture, data, attributed);
    });

    Helper helper("DISABLED_DragSource", "text");
    const std::optional<QPoint> start = helper.waitForPoint("ready ");
    ASSERT_TRUE(start) << helper.output.constData();
    const QPoint target = centreOnScreen(browser->grid()->viewport());

    ASSERT_TRUE(movePointer(*start));
    ASSERT_TRUE(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    ASSERT_TRUE(helper.waitFor("pressed")) << helper.output.constData();
    ASSERT_TRUE(movePointer(*start + QPoint(40, 0)));
    ASSERT_TRUE(helper.waitFor("dragging")) << helper.output.constData();
    ASSERT_TRUE(movePointer(target));
    ASSERT_TRUE(helper.waitFor("accepted")) << helper.output.constData();
    EXPECT_EQ(platform::DragSource::shared()->sourceApplication().value_or(platform::RunningApplication()).pid,
              helper.process.processId());
    ASSERT_TRUE(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
    ASSERT_EQ(helper.waitFor("finished "), QByteArray::number(int(Qt::CopyAction))) << helper.output.constData();

    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 1; }, 10000));
    const ObjectPtr item = store->viewContext()->object(browser->dataSource()->identifier(0));
    EXPECT_EQ(item->value(QStringLiteral("text")).toString(), "words from another program");
    ASSERT_TRUE(attributed);
    EXPECT_EQ(attributed->pid, helper.process.processId());
    const ObjectPtr app = item->toOne(QStringLiteral("app"));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->value(QStringLiteral("bundleID")).toString(), attributed->bundleIdentifier);
    EXPECT_NE(app->value(QStringLiteral("bundleID")).toString(), "org.example.Active");
    EXPECT_EQ(sounds, 0);
    // The drag is over: nothing names a source any more.
    EXPECT_TRUE(testsupport::waitUntil([] { return platform::DragSource::shared()->sourceWindow() == 0; }));
}
