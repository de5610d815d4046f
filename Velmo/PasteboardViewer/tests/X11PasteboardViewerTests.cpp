// The viewer's model against the real X11 clipboard with copies made by other
// programs.

#include "Velmo/PasteboardViewer/PasteboardViewerViewModel.h"

#include "Platform/Pasteboard/X11Pasteboard.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/X11SelectionOwner.h"
#include "TestSupport/X11TestSupport.h"

#include "ViewerTestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QWindow>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

bool xclip(const QString& mimeType, const QByteArray& content)
{
    QProcess p;
    p.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), mimeType});
    if (!p.waitForStarted(5000))
        return false;
    p.write(content);
    p.closeWriteChannel();
    // xclip serves the clipboard from a child of its own and returns.
    return testsupport::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10000) && p.exitCode() == 0;
}

const PasteboardViewerEntry* entryOfType(const PasteboardViewerViewModel& model, const QString& type)
{
    for (const auto& item : model.items())
        for (const auto& entry : item.entries)
            if (entry.type == type)
                return &entry;
    return nullptr;
}

} // namespace

TEST(X11PasteboardViewer, CopiesByAnotherProgramShowAtTheNextPoll)
{
    PasteboardViewerViewModel model;
    model.refresh();
    model.startMonitoring(0.25);

    ASSERT_TRUE(xclip(QStringLiteral("text/plain;charset=utf-8"), "plain from xclip"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return entryOfType(model, "public.utf8-plain-text"); }, 15000));
    EXPECT_EQ(entryOfType(model, "public.utf8-plain-text")->preview.value, QStringLiteral("plain from xclip"));
    const qint64 first = model.changeCount();

    ASSERT_TRUE(xclip(QStringLiteral("text/html"), "<p>rich <b>from</b> xclip</p>"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return entryOfType(model, "public.html"); }, 15000));
    const PasteboardViewerEntry* html = entryOfType(model, "public.html");
    EXPECT_EQ(html->preview.label, QStringLiteral("HTML"));
    EXPECT_EQ(html->preview.value, QStringLiteral("rich from xclip"));
    EXPECT_GT(model.changeCount(), first);
    EXPECT_EQ(model.items()[0].summary, QStringLiteral("rich from xclip"));
}

// A large image from another client is read off the main thread: keys typed
// meanwhile reach a widget at once.
TEST(X11PasteboardViewer, AWidgetKeepsGettingKeysWhileALargeImageIsRead)
{
    QImage image(6000, 4000, QImage::Format_RGB32);
    image.fill(Qt::white);
    // A band of noise: some megabytes of PNG.
    QRandomGenerator random(75);
    for (int y = 0; y < 200; ++y)
        random.fillRange(reinterpret_cast<quint32*>(image.scanLine(y)), 6000);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));

    QLineEdit edit;
    edit.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return edit.isVisible() && edit.windowHandle()->isExposed(); }));
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"),
                                        {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                         QString::number(edit.winId())}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return edit.hasFocus(); }, 10000));

    PasteboardViewerViewModel model;
    // The owner hands the image over in 64 KB pieces, a pause before each.
    const int pieces = int(png.size() / (64 * 1024)) + 1;
    const int pauseMs = std::clamp(3000 / pieces, 20, 200);
    testsupport::TestSelectionOwner owner({{"image/png", png, true, true, pauseMs}});
    auto* general = static_cast<platform::X11Pasteboard*>(platform::Pasteboard::general());
    ASSERT_TRUE(testsupport::waitUntil([&] { return general->changeCount() > 0; }, 10000));

    int keysWhileReading = 0;
    QObject::connect(&edit, &QLineEdit::textChanged, [&] {
        if (model.isReading())
            ++keysWhileReading;
    });
    model.refresh();
    ASSERT_TRUE(model.isReading());
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"),
                                        {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                                         QStringLiteral("keys")}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return edit.text() == QStringLiteral("keys"); }, 10000));
    EXPECT_EQ(keysWhileReading, 4) << "the keys waited for the read";

    ASSERT_TRUE(testsupport::waitUntil([&] { return !model.isReading() && !model.items().isEmpty(); }, 60000));
    const PasteboardViewerEntry* entry = entryOfType(model, "public.png");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->byteCount, png.size());
    ASSERT_EQ(entry->preview.kind, PasteboardViewerPreview::Kind::image);
    EXPECT_EQ(entry->preview.image->size(), QSize(6000, 4000));
}
