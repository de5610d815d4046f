/*
 * Checks item cards from stored object to painted pixels. The fixture fills a temporary store with
 * one item of each kind; contentFor() or makeCellContent() turns an item into a CellContent, and
 * paintCell() draws that into an image whose pixels are then sampled or counted. Most tests paint
 * without a view; two put the delegate in a real list view, to check selection, palette change and
 * title editing. Sampling positions depend on the card sizes and margins used here, so a layout
 * change may move them off their target.
 */
#include "Velmo/Panel/ItemCells.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "Platform/RichText/TextDocument.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "TestSupport/TestSupport.h"

#include <QHash>
#include <QBuffer>
#include <QFontMetrics>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTest>

using namespace platform;
using itemcell::CellContent;

namespace {

// A store in a temporary folder holding one item of each kind the cards show.
class ItemCellTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the folder goes after the container and the objects
    // that use its store.
    QTemporaryDir dir;
    std::unique_ptr<PersistentContainer> container;
    ContextPtr context;
    ObjectPtr text, rtf, image, file, link, colour, empty;

    // Opaque and of one colour, so it can be compared exactly after the picture has been scaled.
    static constexpr QRgb kImageColour = 0xFFD02030;

    ObjectPtr newItem(const QString& baseType)
    {
        auto o = context->insertNewObject(PasteItem::entityName);
        o->setValue("baseUniformType", baseType);
        o->setValue("timestamp", QDateTime::currentDateTimeUtc());
        // The address of the object serves as its checksum, which differs between objects alive at
        // the same time.
        o->setValue("checksum", QString::number(qint64(quintptr(o.get()))));
        return o;
    }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        container = std::make_unique<PersistentContainer>(QStringLiteral("Velmo"), velmoModel(),
                                                          dir.filePath(QStringLiteral("Velmo.sqlite")));
        // The stores have to be loaded before objects are inserted and saved.
        container->loadPersistentStores();
        context = container->viewContext();

        text = newItem("public.utf8-plain-text");
        text->setValue("text", QString("Meeting notes\nsecond line\nthird line"));
        rtf = newItem("public.rtf");
        rtf->setValue("text", QString("Yellow run and the rest"));
        // Colour entry 0 is empty and entry 1 is yellow, which both \highlight1 and \cb1 name.
        // \fs28 is 14 points, as RTF counts half points.
        rtf->setValue("rtfData", QByteArray("{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}{\\colortbl;\\red255\\green255\\blue0;}"
                                            "\\f0\\fs28 {\\highlight1\\cb1 Yellow run} and the rest}"));
        image = newItem("public.png");
        QImage png(40, 30, QImage::Format_ARGB32);
        png.fill(kImageColour);
        QByteArray pngData;
        QBuffer buffer(&pngData);
        buffer.open(QIODevice::WriteOnly);
        png.save(&buffer, "PNG");
        image->setValue("thumbnailImage", pngData);
        file = newItem("public.file-url");
        file->setValue("title", QString("report.pdf"));
        file->setValue("fileUrlData", QByteArray("bookmark"));
        link = newItem("public.url");
        link->setValue("title", QString("Example Domain"));
        link->setValue("text", QString("https://example.com/page"));
        link->setValue("urlData", QByteArray("https://example.com/page"));
        colour = newItem("public.text");
        colour->setValue("secondaryUniformType", QString("com.apple.cocoa.pasteboard.color"));
        colour->setValue("text", QString("#1a2B3c"));
        colour->setValue("colorHex", qint64(0x1A2B3C));
        // A base type and nothing to show, which makes the card fall back to the question mark.
        empty = newItem("public.data");
        // Saving here leaves the context without changes at the start of a test; the title test
        // relies on that when it checks hasChanges().
        context->save();
    }

    // Sets its colours itself, so results do not depend on the desktop's theme.
    static QPalette darkPalette()
    {
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        palette.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
        palette.setColor(QPalette::Base, QColor(0x18, 0x18, 0x18));
        palette.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
        return palette;
    }

    static QPalette lightPalette()
    {
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
        palette.setColor(QPalette::WindowText, Qt::black);
        palette.setColor(QPalette::Highlight, QColor(0x00, 0x7A, 0xFF));
        return palette;
    }

    QImage paint(ItemCellLayout layout, const ObjectPtr& item, bool selected = false, const QPalette& palette = lightPalette(),
                 QSize size = {220, 220})
    {
        // No item lookup is needed, as paintCell() is handed its content directly. A new delegate
        // for each call means nothing kept from an earlier painting can affect the image.
        ItemCellDelegate delegate(layout, nullptr);
        QImage out(size, QImage::Format_ARGB32);
        // Anything the card leaves unpainted, such as rounded corners, stays transparent and can
        // be told from its background by its alpha.
        out.fill(Qt::transparent);
        QPainter painter(&out);
        const QRect rect(QPoint(), size);
        // The content is made for the same rectangle and palette it is then painted with.
        delegate.paintCell(&painter, rect, delegate.contentFor(*item, rect, palette), selected, palette);
        painter.end();
        return out;
    }

    // Both ends are included, because QRect's bottom() and right() are the last row and column
    // inside the rectangle: a height of 40 from 20 ends at 59.
    static int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test)
    {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                n += test(image.pixelColor(x, y)) ? 1 : 0;
        return n;
    }
};

TEST_F(ItemCellTest, ContentFollowsTheFirstMatchingKindPerLayout)
{
    // The same item goes through all three layouts with one palette, so differences come from the
    // layout alone.
    itemcell::CellEnvironment env;
    env.palette = lightPalette();
    const auto grid = [&](const ObjectPtr& o) { return itemcell::makeCellContent(*o, ItemCellLayout::grid, env); };
    const auto list = [&](const ObjectPtr& o) { return itemcell::makeCellContent(*o, ItemCellLayout::list, env); };
    const auto plain = [&](const ObjectPtr& o) { return itemcell::makeCellContent(*o, ItemCellLayout::plainText, env); };

    EXPECT_EQ(grid(text).plainText, "Meeting notes\nsecond line\nthird line");
    ASSERT_TRUE(grid(rtf).richText);
    EXPECT_EQ(grid(rtf).richText->string(), "Yellow run and the rest");
    EXPECT_FALSE(plain(rtf).richText) << "the plain layout never shows formatting";
    EXPECT_EQ(plain(rtf).plainText, "Yellow run and the rest");
    EXPECT_TRUE(grid(image).thumbnail);
    EXPECT_TRUE(plain(image).thumbnail);

    // A file item without text shows its title only, never the empty symbol.
    EXPECT_EQ(grid(file).title, "report.pdf");
    EXPECT_FALSE(grid(file).questionMark);
    EXPECT_TRUE(grid(file).plainText.isEmpty());

    // The rich list shows a link's title and URL; the grid its plain text.
    EXPECT_EQ(list(link).title, "Example Domain");
    EXPECT_EQ(list(link).plainText, "https://example.com/page");
    EXPECT_EQ(grid(link).plainText, "https://example.com/page");

    ASSERT_TRUE(grid(colour).richText);
    // The stored text is "#1a2B3c"; the card shows it in upper case.
    EXPECT_EQ(grid(colour).richText->string(), "#1A2B3C");
    EXPECT_EQ(grid(colour).colors.background, QColor(0x1A, 0x2B, 0x3C));
    // #1A2B3C is dark, so the text on it is white.
    EXPECT_EQ(grid(colour).colors.text, QColor(Qt::white));
    EXPECT_EQ(plain(colour).colors, itemcell::defaultColors(env.palette)) << "the plain layout does not recolour";

    EXPECT_TRUE(grid(empty).questionMark);
    EXPECT_TRUE(list(empty).questionMark);
    // The plain layout has no symbol to draw and shows the question mark as ordinary text, so the
    // flag stays off.
    EXPECT_EQ(plain(empty).plainText, "?");
    EXPECT_FALSE(plain(empty).questionMark);

    EXPECT_FALSE(grid(text).time.isEmpty());
    // Without a timestamp the time is left empty, not filled with a made-up one.
    empty->setValue("timestamp", QVariant());
    EXPECT_TRUE(grid(empty).time.isEmpty());
}

TEST_F(ItemCellTest, ColourCardIsPaintedInItsColourWithLightHexText)
{
    const QImage card = paint(ItemCellLayout::grid, colour);
    // Ten pixels from the right edge at half height lies beside the text, so this is the pure card
    // colour.
    EXPECT_EQ(card.pixelColor(card.width() - 10, card.height() / 2), QColor(0x1A, 0x2B, 0x3C));
    // "#1A2B3C" sits in the text area: light pixels on the dark colour.
    const int light = countPixels(card, QRect(15, 20, 150, 40), [](QColor c) { return c.lightnessF() > 0.6; });
    EXPECT_GT(light, 20);
}

TEST_F(ItemCellTest, ImageEmptyAndRichCardsPaintTheirContent)
{
    const QImage picture = paint(ItemCellLayout::grid, image);
    // The middle of the 220-pixel card lies inside the picture. A picture of one colour keeps it
    // when scaled, so an exact comparison works.
    EXPECT_EQ(picture.pixel(110, 110), kImageColour);

    const QImage question = paint(ItemCellLayout::grid, empty);
    // The background is read from the card itself, so the count below does not depend on the
    // palette's exact colour.
    const QColor background = question.pixelColor(question.width() - 10, question.height() / 2);
    const int glyph = countPixels(question, QRect(90, 90, 40, 40), [&](QColor c) { return c != background; });
    EXPECT_GT(glyph, 10) << "the empty card shows the question mark";

    const QImage rich = paint(ItemCellLayout::grid, rtf);
    // Strong red and green with little blue: this takes in the highlight but not white or grey,
    // whose blue is as high as the rest.
    const int yellow = countPixels(rich, rich.rect(), [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() < 80; });
    EXPECT_GT(yellow, 50) << "the yellow background run is drawn";

    const QImage plainRow = paint(ItemCellLayout::plainText, rtf, false, lightPalette(), {400, 60});
    EXPECT_EQ(countPixels(plainRow, plainRow.rect(), [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() < 80; }), 0)
        << "the plain layout paints no formatting";
}

// Rich text was cut by the base font's line spacing: its second line was
// lost, leaving a sliver of a highlighted run.
TEST_F(ItemCellTest, RichTextRowsShowWholeLaidOutLines)
{
    const auto yellow = [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() < 80; };
    const auto dark = [](QColor c) { return c.lightnessF() < 0.4; };
    // The rows (y) where `test` holds for a pixel of the text's columns
    // (left of the time), as runs [first, last].
    const auto bands = [](const QImage& image, const std::function<bool(QColor)>& test, int left = 0) {
        QList<std::pair<int, int>> runs;
        for (int y = 0; y < image.height(); ++y) {
            bool hit = false;
            // Looks through 200 columns and stops at the first hit, so the image must be at least
            // left + 200 wide; the cards here are 400.
            for (int x = left; x < left + 200 && !hit; ++x)
                hit = test(image.pixelColor(x, y));
            if (!hit)
                continue;
            // A row right below the last run extends it; otherwise a new run starts. Hits in rows
            // 10, 11, 12 and 20 give (10, 12) and (20, 20).
            if (!runs.isEmpty() && runs.back().second == y - 1)
                runs.back().second = y;
            else
                runs.append({y, y});
        }
        return runs;
    };
    const QFont large; // cards show rich text in the base font
    const int ascent = QFontMetrics(large).ascent();

    // Two lines, the second one highlighted: both whole, the highlight too.
    ObjectPtr twoLines = newItem("public.rtf");
    twoLines->setValue("text", QString("First line\nSecond line"));
    twoLines->setValue("rtfData", QByteArray("{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}{\\colortbl;\\red255\\green255\\blue0;}"
                                             "\\f0\\fs28 First line\\par {\\highlight1\\cb1 Second line}}"));
    // A first paragraph that wraps, then a highlighted one: no room for it.
    ObjectPtr wrapping = newItem("public.rtf");
    wrapping->setValue("text", QString("Long"));
    // At this width the first paragraph wraps and takes up the rows the card has, so the
    // highlighted one must not show at all.
    wrapping->setValue("rtfData", QByteArray("{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}{\\colortbl;\\red255\\green255\\blue0;}"
                                             "\\f0\\fs28 Words that run on well past the width of one row of the list"
                                             " and on\\par {\\highlight1\\cb1 Hidden line}}"));
    context->save();

    const QImage card = paint(ItemCellLayout::list, twoLines, false, lightPalette(), {400, 80});
    const QList<std::pair<int, int>> highlight = bands(card, yellow);
    ASSERT_EQ(highlight.size(), 1) << "one highlighted run";
    // Both ends of a run count, hence the + 1. A sliver of a cut line would be lower than the
    // font's ascent.
    EXPECT_GE(highlight[0].second - highlight[0].first + 1, ascent) << "the second line is whole, not a sliver";
    EXPECT_LT(highlight[0].second, 80 - 2) << "and ends inside the card";
    // Text of the first line above the highlight, and of the second inside it.
    const int firstLine = countPixels(card, QRect(67, 0, 200, highlight[0].first), dark);
    const int secondLine = countPixels(card, QRect(67, highlight[0].first, 200, highlight[0].second - highlight[0].first + 1), dark);
    EXPECT_GT(firstLine, 30);
    EXPECT_GT(secondLine, 30);

    const QImage cut = paint(ItemCellLayout::list, wrapping, false, lightPalette(), {400, 80});
    EXPECT_EQ(countPixels(cut, cut.rect(), yellow), 0) << "no sliver of the next paragraph's highlight";
    // Starts at column 67 to keep the symbol out; its height would otherwise pass for text.
    const QList<std::pair<int, int>> text = bands(cut, dark, 67);
    ASSERT_FALSE(text.isEmpty());
    // Dark pixels spread over more than one line's height can only come from two lines.
    EXPECT_GT(text.back().second - text.front().first, QFontMetrics(large).height()) << "two lines of the first paragraph";

    // The plain layout shows both lines of the stored text.
    const QImage plainRow = paint(ItemCellLayout::plainText, twoLines, false, lightPalette(), {400, 80});
    const QList<std::pair<int, int>> plainText = bands(plainRow, dark, 20);
    ASSERT_FALSE(plainText.isEmpty());
    EXPECT_GT(plainText.back().second - plainText.front().first, QFontMetrics(QFont()).lineSpacing());
}

TEST(FitDocumentToLines, KeepsWholeLinesAndEndsACutOneInAnEllipsis)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    // With no margin around the text, the document's height is that of its lines alone, which the
    // expected heights count on.
    const auto document = [&](const QString& text, int width) {
        auto d = std::make_unique<QTextDocument>();
        d->setDefaultFont(font);
        d->setDocumentMargin(0);
        d->setPlainText(text);
        d->setTextWidth(width);
        return d;
    };
    // The line height is measured with the same font, so the test also holds where another font
    // takes the place of the named one.
    const int line = int(std::ceil(document(QStringLiteral("x"), 400)->size().height()));
    const QString ellipsis = QStringLiteral("…");
    struct Case {
        const char* what;
        QString text;
        int width;
        int maxLines;
        int height;
        int lines;      // shown
        bool elided;
    };
    const QString longLine = QStringLiteral("many words that wrap onto more lines than a row shows at all here");
    // The lower of the two limits decides. With room for a line and a half, one whole line is
    // shown; a height of 2 or a limit of 0 lines still leaves one. The ellipsis appears whenever
    // text was dropped, be it a paragraph or the rest of a wrapped one.
    const Case cases[] = {
        {"all fits", QStringLiteral("one\ntwo"), 400, 2, 1000, 2, false},
        {"a third paragraph", QStringLiteral("one\ntwo\nthree"), 400, 2, 1000, 2, true},
        {"a wrapping paragraph", longLine, 120, 2, 1000, 2, true},
        {"room for one line and a half", QStringLiteral("one\ntwo"), 400, 2, line + line / 2, 1, true},
        {"no room still shows one", QStringLiteral("one\ntwo"), 400, 2, 2, 1, true},
        {"no line limit below one", QStringLiteral("one\ntwo"), 400, 0, 1000, 1, true},
        {"one line that fits", QStringLiteral("one"), 400, 1, line, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto d = document(c.text, c.width);
        // Cuts the document in place and returns the height of what is left, so the text has to be
        // read after this call.
        const int height = itemcell::fitDocumentToLines(*d, c.maxLines, c.height);
        EXPECT_EQ(height, c.lines * line);
        const QString shown = d->toPlainText();
        EXPECT_EQ(shown.endsWith(ellipsis), c.elided) << shown.toStdString();
        if (c.elided) {
            // The ellipsis stays on the last shown line.
            int laidOut = 0;
            // Adding the ellipsis could push the last word to a further line. Counting the lines
            // of every block catches that, which the text alone would not show.
            for (QTextBlock b = d->begin(); b.isValid(); b = b.next())
                laidOut += b.layout()->lineCount();
            EXPECT_EQ(laidOut, c.lines) << shown.toStdString();
        } else {
            EXPECT_EQ(shown, c.text);
        }
    }
}

// Cards are shown again and again: what their first painting worked out is
// kept with their content. A card painted from it, also at another size,
// must be the card painted afresh.
TEST_F(ItemCellTest, ACardPaintedAgainIsTheCardPaintedAfreshAlsoAtAnotherSize)
{
    // Unlike the fixture's paint(), this takes the delegate from the caller, so a second call
    // meets what the first one kept.
    const auto paintWith = [](ItemCellDelegate& delegate, const ObjectPtr& item, QSize size, bool selected) {
        QImage out(size, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        const QRect rect(QPoint(), size);
        delegate.paintCell(&painter, rect, delegate.contentFor(*item, rect, lightPalette()), selected, lightPalette());
        painter.end();
        return out;
    };
    // Each second size changes both width and height, so line breaks and line counts worked out
    // for the first size no longer fit.
    const struct {
        ItemCellLayout layout;
        QSize first, second;
    } layouts[] = {
        {ItemCellLayout::grid, {220, 220}, {300, 160}},
        {ItemCellLayout::list, {400, 80}, {260, 70}},
        {ItemCellLayout::plainText, {400, 60}, {250, 90}},
    };
    // The short titles of the other items would fit at both sizes and could not show a cut kept
    // from the wrong width.
    text->setValue("title", QString("A title long enough to be cut short at the narrower of the two sizes"));
    for (const auto& c : layouts) {
        for (const ObjectPtr& item : {text, rtf, image, file, link, colour, empty}) {
            SCOPED_TRACE(testing::Message() << "layout " << int(c.layout) << ", item "
                                            << item->value("baseUniformType").toString().toStdString());
            ItemCellDelegate kept(c.layout, nullptr);
            // This first painting fills what kept holds for the item; the comparisons below run
            // against it.
            const QImage first = paintWith(kept, item, c.first, false);
            ItemCellDelegate fresh(c.layout, nullptr);
            // The selection may change from one painting to the next, so it must not be part of
            // what is kept.
            EXPECT_EQ(paintWith(kept, item, c.first, true), paintWith(fresh, item, c.first, true));
            // Painting the card selected must leave no trace in the next unselected one.
            EXPECT_EQ(paintWith(kept, item, c.first, false), first);
            ItemCellDelegate freshAtSecond(c.layout, nullptr);
            // The other size must be worked out anew, not drawn with the breaks of the first.
            EXPECT_EQ(paintWith(kept, item, c.second, false), paintWith(freshAtSecond, item, c.second, false));
            ItemCellDelegate freshAgain(c.layout, nullptr);
            // Going back to the first size checks that the second did not leave its own
            // measurements behind.
            EXPECT_EQ(paintWith(kept, item, c.first, false), paintWith(freshAgain, item, c.first, false));
        }
    }
}

TEST_F(ItemCellTest, SelectionDrawsTheAccentBorder)
{
    const QColor accent = lightPalette().color(QPalette::Highlight);
    const QImage plainCard = paint(ItemCellLayout::grid, text, false);
    const QImage selectedCard = paint(ItemCellLayout::grid, text, true);
    // Pixel (110, 1) is the middle of the top border and (1, 110) below the middle of the left
    // one, both clear of the rounded corners.
    EXPECT_NE(plainCard.pixelColor(110, 1), accent);
    EXPECT_EQ(selectedCard.pixelColor(110, 1), accent);
    EXPECT_EQ(selectedCard.pixelColor(1, 110), accent);
}

TEST_F(ItemCellTest, DarkPaletteRepaintsTheCards)
{
    const QImage light = paint(ItemCellLayout::grid, text, false, lightPalette());
    const QImage dark = paint(ItemCellLayout::grid, text, false, darkPalette());
    // Near the lower right corner, where the short text does not reach, the pixel shows the card's
    // background.
    EXPECT_GT(light.pixelColor(200, 200).lightnessF(), 0.8);
    EXPECT_LT(dark.pixelColor(200, 200).lightnessF(), 0.3);
}

// Rich text copied from a light page (near-black on no background) stays
// readable on a dark card, whether the adaptive dark mode is on or off: its
// text reaches 4.5:1 against the card it is drawn on.
TEST_F(ItemCellTest, DarkRichTextCardsKeepTheirTextReadable)
{
    // Text of #141414 on the dark palette's #202020 would have a contrast of about 1.1:1, so an
    // unchanged colour fails this test clearly.
    const ObjectPtr nearBlack = newItem("public.rtf");
    nearBlack->setValue("text", QString("Near black text"));
    nearBlack->setValue("rtfData", QByteArray("{\\rtf1\\ansi{\\colortbl;\\red20\\green20\\blue20;}\\cf1\\fs32 Near black text}"));
    context->save();
    // Relative luminance as WCAG defines it: channels are made linear and then weighed, giving 0
    // for black and 1 for white.
    const auto luminance = [](QColor c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    for (const bool adaptive : {true, false}) {
        ItemCellDelegate delegate(ItemCellLayout::list, nullptr);
        // Set before contentFor(), as the text colours are part of the content made there.
        delegate.setAdaptiveDarkMode(adaptive);
        const QSize size(300, 90);
        QImage card(size, QImage::Format_ARGB32);
        card.fill(Qt::transparent);
        QPainter painter(&card);
        const QRect rect(QPoint(), size);
        delegate.paintCell(&painter, rect, delegate.contentFor(*nearBlack, rect, darkPalette()), false, darkPalette());
        painter.end();
        // The card's colour is the most common one; the text is the pixel
        // that differs most from it.
        QHash<QRgb, int> counts;
        for (int y = 0; y < card.height(); ++y)
            for (int x = 0; x < card.width(); ++x)
                ++counts[card.pixel(x, y)];
        // Zero means that no colour has been chosen yet. It cannot be confused with a real one,
        // because the opaque pixels accepted below have an alpha of 255.
        QRgb background = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (qAlpha(it.key()) == 255 && (background == 0 || it.value() > counts.value(background)))
                background = it.key();
        const double cardLuminance = luminance(QColor::fromRgb(background));
        // Equal colours have a ratio of 1, the lowest there is.
        double best = 1;
        for (int y = 0; y < card.height(); ++y)
            for (int x = 70; x < card.width() - 10; ++x) {
                const double l = luminance(card.pixelColor(x, y));
                // The lighter value goes on top whichever side it is on, so the ratio works for
                // light on dark and dark on light. White on black gives 1.05 / 0.05 = 21.
                best = std::max(best, (std::max(l, cardLuminance) + 0.05) / (std::min(l, cardLuminance) + 0.05));
            }
        EXPECT_GE(best, 4.5) << "adaptive " << adaptive;
    }
}

// A real list view: only visible rows are painted, the selection and a
// palette switch reach the grabbed image.
TEST_F(ItemCellTest, ListViewPaintsCellsThroughTheDelegate)
{
    // The order matters: the checks below expect the colour card in row 0 and the text card in row
    // 1.
    const QList<ObjectPtr> items{colour, text, image, file, link, rtf, empty};
    QStandardItemModel model;
    for (qsizetype i = 0; i < items.size(); ++i)
        model.appendRow(new QStandardItem());
    QListView view;
    view.setPalette(lightPalette());
    view.setViewMode(QListView::IconMode);
    view.setMovement(QListView::Static);
    view.setResizeMode(QListView::Adjust);
    view.setUniformItemSizes(true);
    view.setSpacing(5);
    view.setModel(&model);
    // The lookup holds items by reference; items is declared before the view and so outlives the
    // view and this delegate.
    auto* delegate = new ItemCellDelegate(
        ItemCellLayout::grid, [&](const QModelIndex& index) { return items.value(index.row()); }, &view);
    delegate->setCellSize({200, 200});
    view.setItemDelegate(delegate);
    view.resize(900, 480);
    view.show();
    // Positions and grabbed pixels are dependable once the window is exposed and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setCurrentIndex(model.index(0, 0));
    view.selectionModel()->select(model.index(0, 0), QItemSelectionModel::ClearAndSelect);

    const QRect first = view.visualRect(model.index(0, 0));
    QImage shot = view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const qreal ratio = shot.devicePixelRatio();
    // Turns view positions into image pixels: at a ratio of 2, (100, 50) is read at (200, 100).
    const auto at = [&](int x, int y) { return shot.pixelColor(int(x * ratio), int(y * ratio)); };
    EXPECT_EQ(at(first.right() - 10, first.center().y()), QColor(0x1A, 0x2B, 0x3C));
    EXPECT_EQ(at(first.center().x(), first.top() + 1), lightPalette().color(QPalette::Highlight));

    const QRect second = view.visualRect(model.index(1, 0));
    EXPECT_GT(at(second.right() - 10, second.bottom() - 10).lightnessF(), 0.8);
    // The light card has been painted already, so content kept for it must not be used under the
    // new palette. Sizes stay the same, so the rectangle taken before still fits.
    view.setPalette(darkPalette());
    shot = view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_LT(at(second.right() - 10, second.bottom() - 10).lightnessF(), 0.3);
}

} // namespace

namespace {

TEST_F(ItemCellTest, TitleCommitSavesOnlyChangesAndRollsBackAFailedSave)
{
    using itemcell::TitleCommit;
    // The new title equals the old one, so nothing is written and the context stays without
    // changes.
    EXPECT_EQ(itemcell::commitTitle(*text, "", ""), TitleCommit::unchanged);
    EXPECT_FALSE(context->hasChanges());

    EXPECT_EQ(itemcell::commitTitle(*text, "  Notes ", ""), TitleCommit::saved);
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(text->value("title").toString(), "  Notes ") << "not trimmed";

    // A null QString must not clear the value: the title stays a valid, empty string.
    EXPECT_EQ(itemcell::commitTitle(*text, QString(), "  Notes "), TitleCommit::saved);
    EXPECT_TRUE(text->value("title").isValid());
    EXPECT_EQ(text->value("title").toString(), "") << "an empty title is stored as the empty string";

    // A save that fails (a required value missing) keeps the old title.
    file->setValue("title", QString("report.pdf"));
    // The missing value is on image, not on the item being renamed. A save covers the whole
    // context, so this change makes the title's save fail too.
    image->setValue("copyCount", QVariant());
    EXPECT_EQ(itemcell::commitTitle(*file, "Renamed", "report.pdf"), TitleCommit::failed);
    EXPECT_EQ(file->value("title").toString(), "report.pdf");

    // Clears pending changes such as the emptied copyCount before the last case, where the item
    // has been deleted and its title is left alone.
    context->rollback();
    context->deleteObject(link);
    EXPECT_EQ(itemcell::commitTitle(*link, "x", "Example Domain"), TitleCommit::skipped);
}

TEST_F(ItemCellTest, InlineTitleEditorCommitsOrReportsAReset)
{
    const QList<ObjectPtr> items{text, file};
    QStandardItemModel model;
    model.appendRow(new QStandardItem());
    model.appendRow(new QStandardItem());
    QListView view;
    auto* delegate = new ItemCellDelegate(
        ItemCellLayout::list, [&](const QModelIndex& index) { return items.value(index.row()); }, &view);
    delegate->setCellSize({400, 70});
    view.setItemDelegate(delegate);
    view.setModel(&model);
    // Turns off editing by click or key; edit() called from code still opens the editor.
    view.setEditTriggers(QAbstractItemView::NoEditTriggers);
    view.resize(420, 200);
    view.show();
    // The editor can take keyboard focus only in an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QList<std::pair<int, bool>> ended;
    // Stores the row number at once, because the index may no longer be valid after the view's
    // reset.
    QObject::connect(delegate, &ItemCellDelegate::titleEditingDidChange, &view,
                     [&](const QModelIndex& index, bool reset) { ended << std::pair{index.row(), reset}; });

    view.edit(model.index(0, 0));
    auto* editor = view.findChild<QLineEdit*>("editableTitleLabel");
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(testsupport::waitUntil([&] { return editor->hasFocus(); }));
    QTest::keyClicks(editor, "Agenda");
    QTest::keyClick(editor, Qt::Key_Return);
    // The end of editing may be reported from the event loop, so the test waits for it instead of
    // checking at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_EQ(ended, (QList<std::pair<int, bool>>{{0, false}}));
    EXPECT_EQ(text->value("title").toString(), "Agenda");
    EXPECT_FALSE(context->hasChanges());

    // Torn down while editing: reported as a reset, nothing stored.
    ended.clear();
    view.edit(model.index(1, 0));
    // Looked up again, as this edit opens an editor for another row.
    editor = view.findChild<QLineEdit*>("editableTitleLabel");
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, " draft");
    // A reset closes the open editor without committing, as happens when the list is reloaded
    // while a title is being typed.
    view.reset();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_EQ(ended, (QList<std::pair<int, bool>>{{1, true}}));
    EXPECT_EQ(file->value("title").toString(), "report.pdf");
}

} // namespace

namespace {

// Black gives 0 and white 1. Very dark channel values use the straight part of the sRGB curve, the
// others the power part.
double relativeLuminance(const QColor& c)
{
    auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
}

// The order of the two colours does not matter: the lighter one is always divided by the darker.
// The result runs from 1 for equal colours to 21 for black and white.
double contrastRatio(const QColor& a, const QColor& b)
{
    const double x = relativeLuminance(a), y = relativeLuminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The strongest contrast of any pixel in `area` against `background`.
double strongestContrast(const QImage& image, const QRect& area, const QColor& background)
{
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, contrastRatio(image.pixelColor(x, y), background));
    return best;
}

} // namespace

// No card of the list has an empty gutter: without a source application's
// icon the content's own symbol stands there, in both palettes; the text of
// every card reads on its background.
TEST_F(ItemCellTest, EveryListCardShowsASymbolAndReadableTextInBothPalettes)
{
    // The place of the symbol in a list card: columns 20 to 51 and rows 24 to 55, left of the
    // text.
    const QRect gutter(20, 24, 32, 32);
    for (const QPalette& palette : {lightPalette(), darkPalette()}) {
        for (const ObjectPtr& item : {text, rtf, image, file, link, colour}) {
            // The content is held by value, so it remains after the temporary delegate is gone at
            // the end of this statement.
            const CellContent content = ItemCellDelegate(ItemCellLayout::list, nullptr)
                                            .contentFor(*item, QRect(0, 0, 400, 80), palette);
            EXPECT_FALSE(content.typeIcon.isEmpty()) << item->value("baseUniformType").toString().toStdString();
            if (item == link)
                EXPECT_TRUE(content.typeIcon.endsWith(QLatin1String("type-link.svg"))) << content.typeIcon.toStdString();
            if (item == file)
                EXPECT_TRUE(content.typeIcon.endsWith(QLatin1String("type-file.svg"))) << content.typeIcon.toStdString();
            if (item == image)
                EXPECT_TRUE(content.typeIcon.endsWith(QLatin1String("type-image.svg"))) << content.typeIcon.toStdString();
            const QImage card = paint(ItemCellLayout::list, item, false, palette, {400, 80});
            // Five pixels above the lower edge of the 80-pixel card, below the text, so this reads
            // the background, also for the coloured card.
            const QColor background = card.pixelColor(300, 75);
            // A symbol is asked for 2:1, less than the 4.5:1 of text, which has to be read letter
            // by letter.
            EXPECT_GE(strongestContrast(card, gutter, background), 2.0)
                << "symbol of " << item->value("baseUniformType").toString().toStdString();
            // The image card shows a picture in that area and has no text to measure.
            if (item != image)
                EXPECT_GE(strongestContrast(card, QRect(67, 8, 300, 64), background), 4.5)
                    << "text of " << item->value("baseUniformType").toString().toStdString();
        }
    }
}

// Code keeps its indentation (tabs as four spaces), and a path or word longer than
// the card breaks inside it and ends in one "…" rather than running past the
// edge.
TEST_F(ItemCellTest, PlainTextKeepsIndentationAndLongWordsStayInsideTheCard)
{
    // Finds the leftmost column with a dark, opaque pixel in the given rows, or the image's width
    // if there is none. Transparent pixels are skipped because they would read as black.
    auto firstInk = [](const QImage& image, int top, int bottom) {
        for (int x = 0; x < image.width(); ++x)
            for (int y = top; y <= bottom; ++y)
                if (const QColor c = image.pixelColor(x, y); c.alpha() == 255 && c.lightnessF() < 0.5)
                    return x;
        return image.width();
    };
    auto code = newItem("public.utf8-plain-text");
    code->setValue("text", QString("if (ready)\n\tgo();"));
    const QImage indented = paint(ItemCellLayout::plainText, code, false, lightPalette(), {400, 80});
    const int lineHeight = QFontMetrics(QFont()).lineSpacing();
    // The two lines stand in the middle of the card's height. With a line spacing of 16 this is
    // (80 - 32) / 2 = 24, so the lines cover rows 24 to 39 and 40 to 55.
    const int top = (80 - 2 * lineHeight) / 2;
    const int first = firstInk(indented, top, top + lineHeight - 1);
    const int second = firstInk(indented, top + lineHeight, top + 2 * lineHeight - 1);
    // A tab takes the width of four spaces, but three are asked for: the letters "i" and "g" do
    // not begin at the same distance from their left edge.
    EXPECT_GE(second - first, QFontMetrics(QFont()).horizontalAdvance(QStringLiteral("   ")))
        << "the tab is shown as indentation";

    // A path, and a word with no place to break (a hash, a token) before
    // a short one, which would put the long word alone on a line of its own.
    const QString texts[] = {
        "/home/ann/projects/velmo/" + QString(40, u'x') + "/" + QString(60, u'y') + ".md",
        QString(90, u'x') + " end",
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        auto path = newItem("public.utf8-plain-text");
        path->setValue("text", text);
        const QImage card = paint(ItemCellLayout::plainText, path, false, lightPalette(), {300, 80});
        // Nothing is drawn in the 20-px margin at the right edge.
        const auto ink = [](QColor c) { return c.alpha() == 255 && c.lightnessF() < 0.5; };
        // Checks columns 285 to 299. A long word drawn without a break would run through them.
        EXPECT_EQ(countPixels(card, QRect(285, 0, 15, 80), ink), 0);
        // Two lines are filled, not one cut at the edge.
        EXPECT_GT(countPixels(card, QRect(20, 40, 200, 40), ink), 20);
    }
}

// Rich text (here 14-point Helvetica) is shown in the cards' one base font,
// keeping its highlight colour.
TEST_F(ItemCellTest, RichTextCardsUseTheBaseFont)
{
    const CellContent content = ItemCellDelegate(ItemCellLayout::list, nullptr).contentFor(*rtf, QRect(0, 0, 400, 80),
                                                                                            lightPalette());
    ASSERT_TRUE(content.richText);
    QTextDocument document;
    // The content is put into a text document so that the font of its separate runs can be read.
    richtext::toTextDocument(*content.richText, &document);
    int runs = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it, ++runs) {
            const QTextCharFormat format = it.fragment().charFormat();
            // Both size and family must have changed: the stored text is 14-point Helvetica.
            EXPECT_DOUBLE_EQ(format.font().pointSizeF(), QFont().pointSizeF()) << it.fragment().text().toStdString();
            EXPECT_NE(format.font().family(), QStringLiteral("Helvetica"));
        }
    // Without this the loop would also pass for an empty document. Two runs also show that the
    // highlight kept a format of its own.
    EXPECT_GE(runs, 2) << "the highlighted run and the rest";
}
