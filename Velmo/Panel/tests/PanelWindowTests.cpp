/*
 * Checks the floating panel, the container inside it and the detached window's controller by
 * driving real widgets: it shows, resizes, grabs, types into and closes them. Tests that build
 * widgets first take a fresh settings suite and pass it to the WindowViewModel, which the panel or
 * container then refers to rather than copies. Key presses are observed as requests published by
 * that model, while window frames are observed through the settings suite, which successive
 * controllers in one test share. The frame rule for a first opening is tested as a plain function,
 * with no widgets.
 */
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/MainWindowController.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/Panel/SmallPanelViews.h"
#include "Velmo/Panel/tests/PanelTestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using WindowType = WindowViewModel::WindowType;

namespace {

const QColor kHeaderColor(10, 120, 200);
const QColor kBodyColor(240, 200, 20);

// Gives the two palette roles different colours, so a grabbed pixel tells which area painted it:
// Window shows up in the header, Base in the browser's area.
void paintDistinctly(QWidget* widget)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, kHeaderColor);
    p.setColor(QPalette::Base, kBodyColor);
    widget->setPalette(p);
}

} // namespace

TEST(PasteFloatPanel, AsMade)
{
    // With no screen the height falls back to 640; otherwise it is 0.8 of the available height, so
    // 1050 gives 840. The width stays 360 in both cases.
    EXPECT_EQ(PasteFloatPanel::initialSize(std::nullopt), QSize(360, 640));
    EXPECT_EQ(PasteFloatPanel::initialSize(QRectF(0, 30, 1920, 1050)), QSize(360, 840));

    auto defaults = paneltests::freshSuite();
    WindowViewModel model(defaults);
    std::unique_ptr<PasteFloatPanel> panel(PasteFloatPanel::makeFloatPanel(model));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel->size(), QSize(360, qRound(0.8 * available.height())));
    EXPECT_EQ(panel->minimumSize(), QSize(320, 240));
    EXPECT_EQ(panel->windowViewModel, &model);
    EXPECT_EQ(panel->cornerRadius(), 10);
    ASSERT_TRUE(panel->containerViewController());
    // Compares addresses, since an equal copy of the model would not receive the same requests.
    EXPECT_EQ(&panel->containerViewController()->windowViewModel(), &model);
    EXPECT_EQ(panel->subContentView(), panel->containerViewController());
    ASSERT_TRUE(panel->effectContainerView());

    // The content fills the panel: header along the top, the browser's area
    // on the left, right and bottom edges.
    paintDistinctly(panel.get());
    panel->show();
    panel->resize(400, 500);
    const QImage image = panel->grab().toImage();
    ASSERT_EQ(image.size(), QSize(400, 500));
    // The header is 90 high, so y = 45 is its middle; x = 0 and x = 399 are the outermost columns
    // of a 400-wide panel, where a margin would show.
    for (QPoint p : {QPoint(200, 0), QPoint(0, 45), QPoint(399, 45)})
        EXPECT_EQ(image.pixelColor(p), kHeaderColor) << p.x() << "," << p.y();
    // Row 90 is the first one below the header (rows 0 to 89), and 499 is the last row of the
    // panel.
    for (QPoint p : {QPoint(200, 499), QPoint(0, 300), QPoint(399, 300), QPoint(200, 90)})
        EXPECT_EQ(image.pixelColor(p), kBodyColor) << p.x() << "," << p.y();
    EXPECT_EQ(panel->containerViewController()->geometry(), QRect(0, 0, 400, 500));
    EXPECT_EQ(panel->containerViewController()->pasteViewController()->headerView()->height(), 90);
}

TEST(PasteFloatPanel, ControlWClosesThePanelOnly)
{
    auto defaults = paneltests::freshSuite();
    WindowViewModel model(defaults);
    std::unique_ptr<PasteFloatPanel> panel(PasteFloatPanel::makeFloatPanel(model));
    panel->show();
    QList<WindowType> requests;
    // The lambda holds a reference to the list, so the list is declared first and outlives the
    // subscription.
    platform::Cancellable subscription = model.showWindow.publisher().sink([&](const WindowType& t) { requests << t; });

    // Keys go to a widget inside the panel and travel up when it ignores them.
    QWidget* inside = panel->containerViewController()->pasteViewController()->browserArea();
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    };
    // Only Control on its own counts: any further modifier, even the keypad flag, makes the
    // shortcut not match.
    const Case cases[] = {
        {"Ctrl+W", Qt::Key_W, Qt::ControlModifier, true},
        {"Ctrl+Shift+W", Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, false},
        {"Ctrl+Alt+W", Qt::Key_W, Qt::ControlModifier | Qt::AltModifier, false},
        {"Super+W", Qt::Key_W, Qt::MetaModifier, false},
        {"Ctrl+Super+W", Qt::Key_W, Qt::ControlModifier | Qt::MetaModifier, false},
        {"W", Qt::Key_W, Qt::NoModifier, false},
        {"Ctrl+Q", Qt::Key_Q, Qt::ControlModifier, false},
        {"Ctrl+W on the keypad", Qt::Key_W, Qt::ControlModifier | Qt::KeypadModifier, false},
    };
    for (const Case& c : cases) {
        requests.clear();
        QTest::keyClick(inside, c.key, c.modifiers);
        // An assertion that ends the test, because requests[0] below would be out of range on an
        // empty list.
        ASSERT_EQ(requests.size(), c.closes ? 1 : 0) << c.name;
        if (c.closes) {
            EXPECT_EQ(requests[0].kind, WindowType::Kind::close) << c.name;
            EXPECT_EQ(requests[0].window.data(), panel.get()) << c.name;
        }
    }
}

TEST(MainContainer, EmbedsOneContentSharingTheWindowState)
{
    auto defaults = paneltests::freshSuite();
    WindowViewModel model(defaults);
    MainContainerViewController container(model);
    ASSERT_TRUE(container.pasteViewController());
    EXPECT_EQ(&container.pasteViewController()->windowViewModel(), &model);
    // findChildren searches the whole subtree, so a second content view nested at any depth would
    // be counted too.
    EXPECT_EQ(container.findChildren<PasteViewController*>().size(), 1);
    container.resize(300, 400);
    container.show();
    EXPECT_EQ(container.pasteViewController()->geometry(), QRect(0, 0, 300, 400));
}

TEST(MainWindowController, ClosingStoresTheExactFrame)
{
    auto defaults = paneltests::freshSuite();
    const QString key = rawValue(AppSettingsKey::detachedWindowRect);
    // Declared outside the block below, so it outlives the container that refers to it.
    WindowViewModel model(defaults);
    {
        MainWindowController controller(defaults);
        auto* container = new MainContainerViewController(model);
        controller.setContentViewController(container);
        QWidget* window = controller.window();
        EXPECT_EQ(container->window(), window);
        EXPECT_FALSE(window->windowFlags() & Qt::FramelessWindowHint);
        window->show();
        window->setGeometry(133, 147, 421, 611);
        QSignalSpy closing(&controller, &MainWindowController::windowClosing);
        EXPECT_TRUE(window->close());
        EXPECT_EQ(closing.count(), 1);
        // The stored text is {{x, y}, {width, height}}, the same numbers given to setGeometry,
        // thus without the window's frame.
        EXPECT_EQ(defaults->string(key), QStringLiteral("{{133, 147}, {421, 611}}"));
    }
    // The next window (even after a relaunch) opens where the last one closed.
    MainWindowController next(defaults);
    // The stored frame wins over the panel frame passed here, which would otherwise have given
    // (500, 120, 360, 820).
    next.restoreFrame(QRectF(500, 100, 360, 800));
    EXPECT_EQ(next.window()->geometry(), QRect(133, 147, 421, 611));

    // Without a window there is nothing to record: the key goes.
    MainWindowController empty(defaults);
    empty.windowWillClose();
    EXPECT_FALSE(defaults->object(key).isValid());
}

TEST(MainWindowController, FirstFrameComesFromThePanel)
{
    const QRectF panel(500, 100, 360, 800);
    struct Case {
        const char* name;
        std::optional<QRectF> stored;
        QRectF expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A stored frame is used as it is only if it is finite and not empty. Otherwise the panel's
    // frame is adapted: y 100 becomes 120 and height 800 becomes 820, so the bottom edge moves
    // from 900 to 940.
    const Case cases[] = {
        {"nothing stored: 20 lower, 20 taller", std::nullopt, QRectF(500, 120, 360, 820)},
        {"stored", QRectF(10, 20, 500, 600), QRectF(10, 20, 500, 600)},
        {"stored but empty", QRectF(10, 20, 0, 600), QRectF(500, 120, 360, 820)},
        {"stored but infinite", QRectF(10, 20, inf, 600), QRectF(500, 120, 360, 820)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MainWindowController::initialFrame(c.stored, panel), c.expected) << c.name;
}
