/*
 * Exercises the panel's small widgets: labels that take no part in mouse or focus handling, the
 * tab background with its selection colour and menu, and the header that drags its window. Colours
 * are checked by setting an application palette for a limited scope, then reading the widget's
 * palette or painting it into an image and counting or sampling pixels. Mouse behaviour is mostly
 * tested by sending events to the window, so that Qt itself picks the widget that receives them.
 */
#include "Velmo/Panel/SmallPanelViews.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

namespace {

// A list tab: the background view with the name label on it.
class Tab : public ListContentView {
public:
    Tab()
    {
        resize(160, 40);
        label = new ListTitleLabel(this);
        label->setText(QStringLiteral("Work"));
        label->setGeometry(10, 5, 140, 30);
    }
    ListTitleLabel* label;
    int presses = 0;

protected:
    // Counts only the presses that get to the tab itself, which for a point on the label means
    // that the label let them through.
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// Sets the application palette for the life of the object.
class AppPalette {
public:
    // The member is initialised before the constructor's body runs, so it holds the palette from
    // before the change. Nested objects put back each other's palettes in reverse order.
    explicit AppPalette(const QPalette& p) : m_saved(QApplication::palette()) { QApplication::setPalette(p); }
    ~AppPalette() { QApplication::setPalette(m_saved); }

private:
    QPalette m_saved;
};

// The highlight colour is the same as in the dark palette, so any difference in the results comes
// from the light or dark window and text colours.
QPalette lightPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(240, 240, 240));
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::Highlight, QColor(0, 90, 220));
    return p;
}

QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(40, 40, 40));
    p.setColor(QPalette::WindowText, QColor(230, 230, 230));
    p.setColor(QPalette::Highlight, QColor(0, 90, 220));
    return p;
}

QImage renderOnWhite(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // DrawChildren alone leaves out the window background, so the white shows wherever the widget
    // paints nothing itself.
    widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    painter.end();
    return image;
}

// Counts pixels whose red, green and blue differences add up to less than the tolerance; alpha is
// ignored. The dark palette's text and highlight are 230 + 140 + 10 = 380 apart, so no pixel can
// count as both.
int pixelsNear(const QImage& image, QColor color, int tolerance = 40)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) + std::abs(c.blue() - color.blue()) <
                tolerance)
                ++n;
        }
    return n;
}

} // namespace

TEST(ContentLabel, TakesNoFocusOrSelection)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new ContentLabel(QStringLiteral("Some copied text"), &window);
    layout->addWidget(label);
    window.show();
    EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_FALSE(label->autoFillBackground());
    // A double click would select a word and the drag after it a range, in a label that allowed
    // selection.
    QTest::mouseDClick(label, Qt::LeftButton, {}, QPoint(10, label->height() / 2));
    QTest::mousePress(label, Qt::LeftButton, {}, QPoint(2, label->height() / 2));
    QTest::mouseMove(label, QPoint(label->width() - 2, label->height() / 2));
    QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(label->width() - 2, label->height() / 2));
    EXPECT_FALSE(label->hasSelectedText());
    EXPECT_FALSE(label->hasFocus());
}

TEST(ListTitleLabel, ClicksReachTheTabBeneath)
{
    Tab tab;
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
    // The click goes to the window and not to the label. Sent to the label directly, it would skip
    // the search for the receiver that this test is about.
    QTest::mouseClick(tab.windowHandle(), Qt::LeftButton, {}, tab.label->geometry().center());
    EXPECT_EQ(tab.presses, 1);
    EXPECT_FALSE(tab.label->hasSelectedText());
    // Null means that no child claims the point, which leaves it to the tab.
    EXPECT_EQ(tab.childAt(tab.label->geometry().center()), nullptr);
}

TEST(ListTitleLabel, TextColourFollowsSelectionAndAppearance)
{
    {
        AppPalette light(lightPalette());
        ListTitleLabel label;
        EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(Qt::darkGray));
        label.setSelected(true);
        EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(0, 90, 220));
    }
    AppPalette dark(darkPalette());
    Tab tab;
    tab.setSelected(true);
    tab.label->setSelected(true);
    // Only the tab background shows the selection: the name keeps the text colour.
    EXPECT_EQ(tab.label->palette().color(QPalette::WindowText), QColor(230, 230, 230));
    QFont big = tab.label->font();
    // Larger letters have strokes wide enough for pixels in the full text colour, not just blended
    // edges, so the count below is dependable.
    big.setPixelSize(24);
    tab.label->setFont(big);
    QImage image(tab.label->size(), QImage::Format_ARGB32);
    // The label is rendered without its background, so the dark window colour is filled in first
    // for the text to blend with.
    image.fill(QColor(40, 40, 40));
    tab.label->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_GT(pixelsNear(image, QColor(230, 230, 230)), 20);
    EXPECT_EQ(pixelsNear(image, QColor(0, 90, 220)), 0);

    // A palette change while the label exists recolours it.
    {
        // Nothing is set on the label here: it is still selected, and in the light palette a
        // selected name takes the highlight colour.
        AppPalette light(lightPalette());
        EXPECT_EQ(tab.label->palette().color(QPalette::WindowText), QColor(0, 90, 220));
    }
}

TEST(ListContentView, SelectedBackgroundIsTheHighlightAtOneFifth)
{
    AppPalette light(lightPalette());
    ListContentView view;
    view.resize(100, 40);
    EXPECT_EQ(view.backgroundColor().alpha(), 0);
    QImage image = renderOnWhite(view);
    EXPECT_EQ(image.pixelColor(50, 20), QColor(Qt::white));

    view.setSelected(true);
    EXPECT_NEAR(view.backgroundColor().alphaF(), 0.2, 0.01);
    // rgb() reports the colour as opaque, so this compares the hue alone; the line above covers
    // the alpha.
    EXPECT_EQ(view.backgroundColor().rgb(), QColor(0, 90, 220).rgb());
    image = renderOnWhite(view);
    // White under 20 % of (0, 90, 220).
    const QColor centre = image.pixelColor(50, 20);
    // Four fifths of white are 204 in each channel. One fifth of the highlight adds 0, 18 and 44,
    // which gives 204, 222 and 248.
    EXPECT_NEAR(centre.red(), 204, 2);
    EXPECT_NEAR(centre.green(), 222, 2);
    EXPECT_NEAR(centre.blue(), 248, 2);
    // Rounded corners (radius 8) leave the very corner white.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));

    view.setSelected(false);
    EXPECT_EQ(renderOnWhite(view).pixelColor(50, 20), QColor(Qt::white));
}

TEST(ListContentView, ContextMenuComesFromTheProvider)
{
    ListContentView view;
    view.resize(100, 40);
    view.show();
    int asked = 0;
    QMenu menu;
    menu.addAction(QStringLiteral("Rename"));
    // The view asks for a menu each time one is needed. This one lives on the test's stack, so the
    // view may show it but must not delete it.
    view.contextMenuProvider = [&](QContextMenuEvent*) {
        ++asked;
        return &menu;
    };
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), view.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&view, &event);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(event.isAccepted());
    // The menu is open although sendEvent has returned, so the view doesn't wait for a choice.
    EXPECT_TRUE(menu.isVisible());
    menu.hide();
}

TEST(MovableHeader, DraggingTheHeaderMovesTheWindow)
{
    // Offscreen has no window manager to move windows: the header moves it itself.
    QWidget window;
    window.resize(300, 300);
    // The header covers the top 90 rows and the body the rest, so y = 20 is on the handle and y =
    // 200 is not.
    auto* header = new MovableVisualEffectContainerView(&window);
    header->setGeometry(0, 0, 300, 90);
    auto* body = new QWidget(&window);
    body->setGeometry(0, 90, 300, 210);
    window.move(100, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QPoint start = window.pos();
    QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseMove(window.windowHandle(), QPoint(70, 50));
    // The pointer went from (20, 20) to (70, 50), and the window follows by the same (50, 30).
    EXPECT_EQ(window.pos(), start + QPoint(50, 30));
    // The window moved with the pointer: the pointer is at (20, 20) in it again.
    QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(window.pos(), start + QPoint(50, 30));

    // The body is no handle.
    const QPoint before = window.pos();
    QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 200));
    QTest::mouseMove(window.windowHandle(), QPoint(70, 250));
    QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, QPoint(70, 250));
    EXPECT_EQ(window.pos(), before);
}
