/*
 * Checks what a quick preview shows for a captured item: the kind of content it picks, the natural
 * size it reports, and how images, links, colours and rich text behave once loaded. The tests
 * capture pasteboard entries into an item, build a controller over the fixture's settings, hand
 * the item to loadPreview and inspect the views the controller exposes. A full image arrives later
 * than loadPreview returns, so the image test counts a signal and waits for it. Files on disk live
 * in a temporary folder that goes away with the fixture.
 */
#include "Velmo/Previews/tests/PreviewsTestSupport.h"

#include "Platform/Core/Paths.h"
#include "Velmo/Previews/QuickPreviewController.h"
#include "Velmo/Previews/QuickPreviewSize.h"

#include <QDir>
#include <QDirIterator>
#include <QPainter>
#include <QThreadPool>
#include <QPdfDocument>
#include <QPdfView>
#include <QPushButton>
#include <QTextDocument>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>

using namespace previewtest;
using Kind = QuickPreviewController::ContentKind;

namespace {

// Gathers files at every depth, hidden ones included, as a set, so that two snapshots compare
// equal whatever order the iterator visits them in.
QSet<QString> filesUnder(const QString& folder)
{
    QSet<QString> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(it.next());
    return files;
}

class QuickPreviewContent : public PreviewFixture {
protected:
    // A fresh controller for each call, so that no content, scale factor or limit carries over
    // from an earlier case. The fixed 600 x 400 size is what the pixel positions sampled from
    // grabs rely on.
    std::unique_ptr<QuickPreviewController> makePreview()
    {
        auto preview = std::make_unique<QuickPreviewController>(*settings, QuickPreviewController::Presentation::popover);
        preview->resize(600, 400);
        return preview;
    }

    // Deletes itself and its contents when the fixture is destroyed, so each test starts with an
    // empty folder.
    QTemporaryDir files;
};

TEST_F(QuickPreviewContent, EachItemKindGetsItsViewAndNaturalSize)
{
    ASSERT_TRUE(files.isValid());
    const QString png = files.filePath(QStringLiteral("picture.png"));
    {
        // The inner scope closes the file and so flushes it; without that the bytes could still
        // sit in the buffer when the item is loaded.
        QFile f(png);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pngOf(Qt::blue, {64, 48}));
    }
    const QString gone = files.filePath(QStringLiteral("gone.txt"));
    {
        QFile f(gone);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("soon gone");
    }
    const QString notes = files.filePath(QStringLiteral("notes.txt"));
    {
        QFile f(notes);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("first line of the notes\n");
    }
    const QString archive = files.filePath(QStringLiteral("bundle.bin"));
    {
        QFile f(archive);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 4096 control bytes under a .bin suffix, expected to be shown as a card and not as text
        // or an image.
        f.write(QByteArray(4096, '\x01'));
    }
    // The entry holds only the encoded URL, so whatever the preview shows of the file has to be
    // read from disk.
    auto fileEntry = [](const QString& path) {
        return Entry{QStringLiteral("public.file-url"), QUrl::fromLocalFile(path).toEncoded()};
    };
    struct Case {
        const char* name;
        std::initializer_list<Entry> entries;
        Kind kind;
        // Empty where loadPreview is expected to report no natural size. An empty optional differs
        // from a size of zero, so the comparison tells the two apart.
        std::optional<QSizeF> size;
        bool openButton = false;
    };
    // One page of 8.5 x 11 inches; at 72 points to the inch that is the 612 x 792 the PDF case
    // expects.
    const QByteArray pdf = letterPdf();
    const Case cases[] = {
        {"link with an image: the page, no size",
         {{QStringLiteral("public.url"), "https://example.org/a/page"}, {QStringLiteral("public.png"), pngOf(Qt::red, {30, 20})}},
         Kind::link, std::nullopt, true},
        {"PNG file: the image itself", {fileEntry(png)}, Kind::image, std::nullopt},
        {"text file: its text", {fileEntry(notes)}, Kind::text, std::nullopt},
        {"other file: a card", {fileEntry(archive)}, Kind::fileCard, std::nullopt},
        {"PDF: page 0's size", {{QStringLiteral("com.adobe.pdf"), pdf}}, Kind::pdf, QSizeF(612, 792)},
        {"broken PDF: empty", {{QStringLiteral("com.adobe.pdf"), QByteArray("%PDF-1.4 nothing else")}}, Kind::pdf, std::nullopt},
        {"image: its size in points", {{QStringLiteral("public.png"), pngOf(Qt::green, {2000, 1000})}}, Kind::image, QSizeF(1000, 500)},
    };
    // Every temporary folder a copy could go to, watched.
    const QString scratch = testsupport::homePath() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(scratch));
    // On Unix QDir::tempPath() reads TMPDIR, so temporary files that go through Qt land in this
    // folder, where the snapshot below sees them.
    qputenv("TMPDIR", scratch.toLocal8Bit());
    auto temporaryFiles = [] {
        return filesUnder(QDir::tempPath()) + filesUnder(platform::paths::temporaryDirectory())
            + filesUnder(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    };
    for (const Case& c : cases) {
        // Taken before the item is captured, so a copy made by the capture would show up as a
        // difference just as one made by the load.
        const QSet<QString> tempBefore = temporaryFiles();
        const platform::ObjectPtr item = captured(c.entries);
        ASSERT_TRUE(item) << c.name;
        auto preview = makePreview();
        // Set before loading, since loadPreview works out the size: 2000 x 1000 pixels at two
        // pixels to the point are 1000 x 500 points, as the last case expects.
        preview->backingScaleFactor = 2.0;
        EXPECT_EQ(preview->loadPreview(item), c.size) << c.name;
        EXPECT_EQ(preview->contentKind(), c.kind) << c.name;
        EXPECT_EQ(preview->openInBrowserButton() != nullptr, c.openButton) << c.name;
        EXPECT_EQ(temporaryFiles(), tempBefore) << c.name << ": nothing copied";
    }

    // The PDF shows its document; the broken one nothing.
    auto preview = makePreview();
    preview->loadPreview(captured({{QStringLiteral("com.adobe.pdf"), pdf}}));
    // Asserted before the calls below go through the view and its document, which a null pointer
    // would turn into a crash.
    ASSERT_TRUE(preview->pdfView());
    ASSERT_TRUE(preview->pdfView()->document());
    EXPECT_EQ(preview->pdfView()->document()->pageCount(), 1);
    EXPECT_EQ(preview->pdfView()->zoomMode(), QPdfView::ZoomMode::FitToWidth);

    // A missing file says so: what resolving it said, else our message.
    const platform::ObjectPtr missing = captured({fileEntry(gone)});
    // The file goes only after the item was captured from it, so it is the load that meets the
    // missing file.
    ASSERT_TRUE(QFile::remove(gone));
    preview->loadPreview(missing);
    ASSERT_EQ(preview->contentKind(), Kind::text);
    EXPECT_TRUE(preview->textView()->toPlainText().contains(QStringLiteral("does not exist")))
        << preview->textView()->toPlainText().toStdString();
    EXPECT_TRUE(preview->textView()->isReadOnly());
    // A file item whose bookmark is gone altogether.
    missing->setValue(QStringLiteral("fileUrlData"), QByteArray());
    // With empty bookmark bytes there is no resolving error to quote, so the whole message is the
    // controller's own and can be compared exactly; the case before looks only for a fragment.
    preview->loadPreview(missing);
    ASSERT_EQ(preview->contentKind(), Kind::text);
    EXPECT_EQ(preview->textView()->toPlainText().toStdString(), "The file does not exist or cannot be read.");
    // Discards the unsaved edit of the item's bookmark, so that a later save of this context
    // cannot store it.
    store->viewContext()->rollback();
}

// Left half red, right half blue.
QByteArray halvesPng(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    // Blue starts at width / 2 and takes all that remains, so an odd width leaves no gap: 5 pixels
    // give 2 red and 3 blue. The painter is a temporary and ends with this statement, before the
    // image is saved.
    QPainter(&image).fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}


// Text opens as large as its lines within the preview's limits: six short
// lines give the smallest preview, not 40 % x 60 % of the screen; a long
// paragraph wraps at half the screen's width.
TEST_F(QuickPreviewContent, TextPreviewsAreSizedToTheirLines)
{
    const QSizeF screen(1600, 1000);
    auto preview = makePreview();
    const auto six = preview->loadPreview(
        captured({{QStringLiteral("public.utf8-plain-text"), "one\ntwo\nthree\nfour\nfive\nsix"}}));
    ASSERT_TRUE(six);
    EXPECT_EQ(preview->contentKind(), QuickPreviewController::ContentKind::text);
    EXPECT_LT(six->width(), 600);
    EXPECT_LT(six->height(), 400);
    // With no stored size, each side that falls short is raised to the minimum on its own, 600
    // wide and 400 high.
    EXPECT_EQ(quickPreviewInitialSize(six, std::nullopt, screen), QSizeF(600, 400));

    QTextDocument paragraph;
    paragraph.setDocumentMargin(20);
    // 26 characters repeated 200 times make 5200 in one paragraph without a line break, so its
    // width can only come from wrapping.
    paragraph.setPlainText(QString(QStringLiteral("a long paragraph of words ")).repeated(200));
    const auto wrapped = QuickPreviewController::textNaturalSize(paragraph, screen);
    ASSERT_TRUE(wrapped);
    // Half of the 1600 wide screen is 800. The height has to exceed 400 because the wrapped lines
    // pile up.
    EXPECT_LE(wrapped->width(), 800);
    EXPECT_GT(wrapped->height(), 400);
    // A document without text has no natural size at all, as opposed to a size made of its
    // margins.
    EXPECT_FALSE(QuickPreviewController::textNaturalSize(QTextDocument(), screen));
}

// Follows one image through its stages: thumbnail at once, full decode later, a decode bounded by
// the screen, a decode dropped by the next item, and a refusal by the allocation limit.
TEST_F(QuickPreviewContent, LargeImageShowsItsThumbnailAtOnceThenTheFullImage)
{
    const platform::ObjectPtr image = captured({{QStringLiteral("public.png"), halvesPng({1200, 800})}});
    const platform::ObjectPtr text = captured({{QStringLiteral("public.utf8-plain-text"), "words"}});
    // The thumbnail has to exist on the item beforehand, as it is what fills the view until the
    // decode is done.
    ASSERT_TRUE(pasteitem::getThumbnailImage(*image));
    auto preview = makePreview();
    preview->backingScaleFactor = 1.0;
    // Stands in for the real screen, so the result does not depend on the machine. At a scale of
    // 1, 1440 x 900 holds 1200 x 800 whole and the first decode is not reduced.
    preview->screenAreaProvider = [] { return std::optional<QRect>(QRect(0, 0, 1440, 900)); };
    preview->show();
    int finished = 0;
    bool decoded = false;
    // Counts the signals and does not just note one, so that a dropped decode which still reported
    // would show as an extra count.
    QObject::connect(preview.get(), &QuickPreviewController::imageDecodeFinished, preview.get(), [&](bool ok) {
        ++finished;
        decoded = ok;
    });

    // The natural size comes from the header; the thumbnail shows meanwhile.
    EXPECT_EQ(preview->loadPreview(image), QSizeF(1200, 800));
    ASSERT_EQ(preview->contentKind(), Kind::image);
    // The full image is 1200 wide, so a width of at most 512 proves that the thumbnail is what is
    // shown.
    EXPECT_LE(preview->shownImage().width(), 512);
    EXPECT_TRUE(preview->isDecodingImage());
    const QImage first = preview->grab().toImage();
    // The halves meet in the middle of the 600 wide preview, at x 300. Sampling at 150 and 450
    // hits the middle of each colour, away from the edge that scaling blurs.
    EXPECT_EQ(first.pixelColor(150, 150), QColor(Qt::red));
    EXPECT_EQ(first.pixelColor(450, 150), QColor(Qt::blue));
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished == 1; }, 30000));
    EXPECT_TRUE(decoded);
    EXPECT_FALSE(preview->isDecodingImage());
    EXPECT_EQ(preview->shownImage().size(), QSize(1200, 800));
    const QImage full = preview->grab().toImage();
    EXPECT_EQ(full.pixelColor(150, 150), QColor(Qt::red));
    EXPECT_EQ(full.pixelColor(450, 150), QColor(Qt::blue));

    // Never decoded past what the screen shows.
    preview->screenAreaProvider = [] { return std::optional<QRect>(QRect(0, 0, 600, 600)); };
    EXPECT_EQ(preview->loadPreview(image), QSizeF(1200, 800));
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished == 2; }, 30000));
    // 1200 x 800 in 600 x 600 is limited by its width: a factor of 0.5 gives 600 x 400. The
    // natural size reported above stays that of the whole image.
    EXPECT_EQ(preview->shownImage().size(), QSize(600, 400));

    // Moving on to another item drops the decode: it never lands.
    preview->loadPreview(image);
    ASSERT_TRUE(preview->isDecodingImage());
    preview->loadPreview(text);
    EXPECT_FALSE(preview->isDecodingImage());
    // Lets a worker that is still busy finish and then delivers what it posted, so a late result
    // has had its chance to arrive before the count is checked.
    QThreadPool::globalInstance()->waitForDone();
    drainEvents();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(preview->contentKind(), Kind::text);

    // Past the allocation limit it is no image.
    preview->fileLimits.imageAllocationLimitMB = 1;
    // 1200 x 800 at 4 bytes a pixel takes 3,840,000 bytes, well above the limit of 1 MB.
    EXPECT_EQ(preview->loadPreview(image), std::nullopt);
    EXPECT_NE(preview->contentKind(), Kind::image);
}

// Calls the header reader and the decoder directly, without a controller, a thread or an event
// loop in between.
TEST_F(QuickPreviewContent, ImageDecodeFitsItsBoundAndStopsWhenTold)
{
    QuickPreviewImageSource source;
    source.bytes = halvesPng({2000, 1000});
    const QuickPreviewImageHeader header = readQuickPreviewImageHeader(source, 256);
    EXPECT_TRUE(header.readable);
    EXPECT_EQ(header.pixelSize, QSize(2000, 1000));
    // Fitted with its proportions kept: 500 / 2000 is the smaller factor, 0.25, so the height
    // becomes 250.
    EXPECT_EQ(decodeQuickPreviewImage(source, QSize(500, 500), 256, nullptr).size(), QSize(500, 250));
    // A bound larger than the image leaves it at its own size; decoding never enlarges.
    EXPECT_EQ(decodeQuickPreviewImage(source, QSize(4000, 4000), 256, nullptr).size(), QSize(2000, 1000));
    // The flag is set before the decode begins, so the outcome does not hang on timing: a stopped
    // decode returns a null image. The calls above pass no flag.
    auto stop = std::make_shared<std::atomic_bool>(true);
    EXPECT_TRUE(decodeQuickPreviewImage(source, QSize(500, 500), 256, stop).isNull());
    source.bytes = "not an image";
    EXPECT_FALSE(readQuickPreviewImageHeader(source, 256).readable);
}

TEST_F(QuickPreviewContent, LinksOpenOnlyInABrowserAndOnlyWebAndMail)
{
    struct Case {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"https://example.org/x?y=1", true},
        {"http://example.org/", true},
        {"mailto:someone@example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
    };
    for (const Case& c : cases) {
        auto preview = makePreview();
        const platform::ObjectPtr item = captured({{QStringLiteral("public.url"), QByteArray(c.url)}});
        // Capturing need not make a link item of every URL. That is accepted only for URLs that
        // must not open, and the checks that need a link are then skipped.
        if (!pasteitem::getURL(*item)) {
            EXPECT_FALSE(c.openable) << c.url << " is not a link item";
            continue;
        }
        EXPECT_EQ(preview->loadPreview(item), std::nullopt) << c.url;
        ASSERT_EQ(preview->contentKind(), Kind::link) << c.url;
        EXPECT_EQ(preview->openInBrowserButton() != nullptr, c.openable) << c.url;
        EXPECT_TRUE(preview->linkView()->toPlainText().contains(QString::fromLatin1(c.url).section(QLatin1Char('?'), 0, 0)))
            << c.url;
    }
}

TEST_F(QuickPreviewContent, ColourShowsAsItsBackground)
{
    const platform::ObjectPtr item = captured({{QStringLiteral("public.utf8-plain-text"), "#1A2B3C"}});
    // The coloured background depends on the text being recognised as a colour, so that is
    // established first.
    ASSERT_TRUE(pasteitem::swatchColor(*item));
    auto preview = makePreview();
    EXPECT_TRUE(preview->loadPreview(item)) << "sized to its one line";
    ASSERT_EQ(preview->contentKind(), Kind::text);
    preview->show();
    drainEvents();
    const QImage shot = preview->grab().toImage();
    // Away from the centred title and the toolbar.
    EXPECT_EQ(shot.pixelColor(30, 10).name(), QStringLiteral("#1a2b3c"));
    // QColor::name() gives lower-case digits, hence the spelling above; the text itself must keep
    // the capitals it was captured with.
    EXPECT_TRUE(preview->textView()->toPlainText().contains(QStringLiteral("#1A2B3C")));
}

// A palette change may rewrite the colours of rich text on show, but has to leave plain text and
// images as they are.
TEST_F(QuickPreviewContent, OnlyShownRichTextFollowsThePalette)
{
    // Entry 1 of the colour table is black and \cf1 selects it, so the words carry an explicit
    // dark colour that would be hard to read on a dark palette.
    const QByteArray rtf = "{\\rtf1\\ansi{\\colortbl;\\red0\\green0\\blue0;}\\cf1 Dark words}";
    const platform::ObjectPtr rich = captured({{QStringLiteral("public.rtf"), rtf}});
    const platform::ObjectPtr plain = captured({{QStringLiteral("public.utf8-plain-text"), "plain words"}});
    const platform::ObjectPtr image = captured({{QStringLiteral("public.png"), pngOf(Qt::white, {40, 40})}});
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    dark.setColor(QPalette::Text, Qt::white);

    // charFormat() describes the character before the cursor, so the cursor first steps past the
    // first character.
    auto textColour = [](QTextEdit* view) {
        QTextCursor cursor(view->document());
        cursor.movePosition(QTextCursor::NextCharacter);
        return cursor.charFormat().foreground().color();
    };

    auto preview = makePreview();
    preview->loadPreview(rich);
    ASSERT_EQ(preview->contentKind(), Kind::text);
    const QColor light = textColour(preview->textView());
    preview->setPalette(dark);
    drainEvents();
    const QColor adapted = textColour(preview->textView());
    EXPECT_NE(adapted, light) << "re-adapted for the dark palette";
    // Being different is not enough, as another dark colour would be too; more than half lightness
    // means it reads on a dark background.
    EXPECT_GT(adapted.lightnessF(), 0.5);

    // Turning adaptive dark mode off re-adapts at once.
    settings->setBool(QStringLiteral("enableAdaptiveDarkMode"), false);
    drainEvents();
    EXPECT_NE(preview->textView()->palette().color(QPalette::Base), dark.color(QPalette::Base))
        .operator<<("a card colour of its own instead");
    settings->setBool(QStringLiteral("enableAdaptiveDarkMode"), true);

    auto plainPreview = makePreview();
    plainPreview->loadPreview(plain);
    // The HTML includes inline formats, so an identical string shows that no colour was written
    // into the document.
    const QString before = plainPreview->textView()->toHtml();
    plainPreview->setPalette(dark);
    drainEvents();
    EXPECT_EQ(plainPreview->textView()->toHtml(), before);

    auto imagePreview = makePreview();
    imagePreview->loadPreview(image);
    QWidget* view = imagePreview->imageView();
    imagePreview->setPalette(dark);
    drainEvents();
    // The same widget as before the change: the image view is kept, not built anew.
    EXPECT_EQ(imagePreview->imageView(), view);
    EXPECT_EQ(imagePreview->contentKind(), Kind::image);
}

} // namespace
