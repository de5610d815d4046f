/*
 * Checks the message shown in place of an empty list, and the number of text lines a grid card
 * allows. The texts and the comparison of kinds need no window. Click-through and icon drawing do,
 * so those tests show the view and wait until it is exposed before they grab pixels or send
 * clicks.
 */
#include "Velmo/Panel/ItemCellMetrics.h"
#include "Velmo/Panel/PasteItemEmptyView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QTest>

using EmptyKind = PasteItemEmptyView::Kind;

namespace {

// What lies below the message: counts the presses that reach it.
class Below : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

} // namespace

TEST(PasteItemEmptyView, EachKindShowsItsTexts)
{
    struct Case {
        EmptyKind kind;
        const char* title;
        const char* description;
    };
    const Case cases[] = {
        {EmptyKind::all(), "No Clips Yet", "Saved clips will appear here."},
        {EmptyKind::normalList(), "This List Is Empty", "Clips saved to this list will appear here."},
        {EmptyKind::smartList(), "No Matching Items", "Items matching the rules will appear here."},
        {EmptyKind::search(QStringLiteral("invoice 42")), "No Results for “invoice 42”", "Check the spelling or try a new search."},
        {EmptyKind::search(QString()), "No Results for “”", "Check the spelling or try a new search."},
    };
    // One view goes through all the cases, so setKind() has to replace the texts of the kind
    // before. The static title() must agree with what the view shows.
    PasteItemEmptyView view;
    for (const Case& c : cases) {
        view.setKind(c.kind);
        EXPECT_EQ(view.titleText(), QString::fromUtf8(c.title));
        EXPECT_EQ(view.descriptionText(), QString::fromUtf8(c.description));
        EXPECT_EQ(PasteItemEmptyView::title(c.kind), QString::fromUtf8(c.title));
    }
}

TEST(PasteItemEmptyView, KindsCompareByCaseAndSearchText)
{
    EXPECT_EQ(EmptyKind::search(QStringLiteral("a")), EmptyKind::search(QStringLiteral("a")));
    EXPECT_NE(EmptyKind::search(QStringLiteral("a")), EmptyKind::search(QStringLiteral("b")));
    // A search for an empty text is still a search and must not be taken for the kind that shows
    // everything.
    EXPECT_NE(EmptyKind::search(QString()), EmptyKind::all());
    EXPECT_EQ(EmptyKind::normalList(), EmptyKind::normalList());
    EXPECT_NE(EmptyKind::normalList(), EmptyKind::smartList());
}

TEST(PasteItemEmptyView, ShowsTheMessageAndPassesClicksThrough)
{
    Below below;
    below.resize(360, 400);
    // The view belongs to below, which deletes it, and covers it completely. A click can reach
    // below only if the view lets it through.
    auto* view = new PasteItemEmptyView(EmptyKind::all(), &below);
    view->setGeometry(below.rect());
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));

    // The title is drawn in the middle of the view.
    const QImage image = view->grab().toImage();
    // The colour near the corner, away from the message, stands for the background; pixels that
    // differ from it in the middle band count as drawn.
    const QColor background = image.pixelColor(2, 2);
    int drawn = 0;
    for (int y = 150; y < 250; ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += image.pixelColor(x, y) != background;
    EXPECT_GT(drawn, 100);

    // The clicks go to the window, so Qt itself picks the widget under the point. Sent straight to
    // a widget, they would prove nothing about pass-through.
    for (QPoint p : {QPoint(180, 200), QPoint(10, 10)})
        QTest::mouseClick(below.windowHandle(), Qt::LeftButton, {}, p);
    EXPECT_EQ(below.presses, 2);
    // childAt() skips widgets that are transparent to the mouse, so it finds no child even over
    // the message.
    EXPECT_EQ(below.childAt(180, 200), nullptr);
}

// A view made hidden (the panel at start) draws no icon until it is shown;
// shown, it draws the icon of each kind it is given.
TEST(PasteItemEmptyView, DrawsItsIconOnceShown)
{
    PasteItemEmptyView view(EmptyKind::all());
    // Returns the first label picture found, or a null image when no label has one.
    const auto icon = [&view]() -> QImage {
        for (const QLabel* label : view.findChildren<QLabel*>()) {
            if (!label->pixmap().isNull())
                return label->pixmap().toImage();
        }
        return {};
    };
    EXPECT_TRUE(icon().isNull());
    // A change of kind while hidden must not draw an icon either.
    view.setKind(EmptyKind::search(QStringLiteral("x")));
    EXPECT_TRUE(icon().isNull());

    view.resize(360, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QImage search = icon();
    ASSERT_FALSE(search.isNull());
    // The picture is measured in device pixels: at a ratio of 2 it is 96 by 96, which is 48 by 48
    // on screen.
    EXPECT_EQ(search.size() / search.devicePixelRatio(), QSize(48, 48));
    view.setKind(EmptyKind::storeFailed(QStringLiteral("/data")));
    EXPECT_FALSE(icon().isNull());
    EXPECT_NE(icon(), search);
}

TEST(ItemCellMetrics, GridTextLineLimit)
{
    struct Case {
        double height;
        int lines;
    };
    // The expected values fit height / 25, rounded and kept between 2 and 20: 62.5 gives 2.5 and
    // so 3, 487.4 gives 19.496 and so 19, while 0 is raised to 2 and 1000 is cut to 20.
    for (Case c : {Case{60, 2}, Case{87, 3}, Case{1000, 20}, Case{0, 2}, Case{62.5, 3}, Case{74, 3}, Case{100, 4},
                   Case{500, 20}, Case{512.4, 20}, Case{512.5, 20}, Case{487.4, 19}})
        EXPECT_EQ(itemcell::gridTextLineLimit(c.height), c.lines) << c.height;
}
