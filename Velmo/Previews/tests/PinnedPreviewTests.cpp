/*
 * Checks pinned preview windows from placement to closing. The first test feeds fixed rectangles
 * to the placement functions; the others drive a real window manager over items made by the
 * capture, and look at the outcome through its registry, its panels and the stored size. Resizes
 * and deletions take effect through later events, so those tests wait for a condition instead of
 * checking at once.
 */
#include "Velmo/Previews/tests/PreviewsTestSupport.h"

#include "Velmo/Previews/PinnedPreviewWindow.h"
#include "Velmo/Previews/QuickPreviewController.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTest>
#include <QToolButton>

using namespace previewtest;

namespace {

TEST(PinnedPreviewPlacement, BesideTheSourceTopsLevelCascadingInsideTheScreen)
{
    const QRect screen(0, 0, 1440, 900);
    const QSize size(500, 300);
    struct Case {
        const char* name;
        int index;
        QRect source;
        QRect expected;
    };
    // The first frame's x is 1000 - 12 - 500 = 488; to the right of a source it is 100 + 400 + 12
    // = 512. With the source from 400 to 1100 there are 400 free on the left and 340 on the right,
    // so left wins, and 400 - 12 - 500 = -112 is pushed to 0. In the tie both sides have 300. The
    // low source would start at 800, but 900 - 300 = 600 is the lowest top that fits.
    const Case cases[] = {
        {"browser at the right edge: left of it, 12 apart", 0, {1000, 100, 440, 600}, {488, 100, 500, 300}},
        {"second window: 24 right and down", 1, {1000, 100, 440, 600}, {512, 124, 500, 300}},
        {"ninth window sits like the first", 8, {1000, 100, 440, 600}, {488, 100, 500, 300}},
        {"negative index counts as the first", -3, {1000, 100, 440, 600}, {488, 100, 500, 300}},
        {"no room left: right of the source", 0, {100, 100, 400, 600}, {512, 100, 500, 300}},
        {"room on neither side, more on the left: left, pushed inside", 0, {400, 100, 700, 600}, {0, 100, 500, 300}},
        {"a tie goes left", 0, {300, 100, 840, 600}, {0, 100, 500, 300}},
        {"low source: pushed up into the screen", 0, {1000, 800, 440, 100}, {488, 600, 500, 300}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pinnedPreviewFrame(c.index, size, c.source, screen), c.expected) << c.name;
    // Larger than the screen: the frame covers it exactly.
    EXPECT_EQ(clampFrame(QRect(-50, -50, 2000, 1000), screen), screen);
    // A frame that fits is moved and keeps its size: 1440 - 300 = 1140 and 900 - 200 = 700.
    EXPECT_EQ(clampFrame(QRect(1300, 850, 300, 200), screen), QRect(1140, 700, 300, 200));
}

// Gives each test its own manager on the fixture's settings and collects in `copied` what its copy
// handler receives.
class PinnedPreviews : public PreviewFixture {
protected:
    void SetUp() override
    {
        PreviewFixture::SetUp();
        manager = std::make_unique<PinnedPreviewWindowManager>(*settings);
        manager->copyHandler = [this](const platform::ObjectPtr& item) { copied.push_back(item); };
    }
    void TearDown() override
    {
        // The manager was built on the fixture's settings, so it goes first, and events still
        // queued are handled before the base class tears down.
        manager.reset();
        drainEvents();
        PreviewFixture::TearDown();
    }
    platform::ObjectPtr text(const QByteArray& words)
    {
        return captured({{QStringLiteral("public.utf8-plain-text"), words}});
    }
    // The tests use the answer unchecked, so ask only for an item whose window is open.
    PinnedPreviewWindowController* controllerOf(const platform::ObjectPtr& item) const
    {
        return manager->registry().controller(item->objectID());
    }
    QRect screenArea() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    std::unique_ptr<PinnedPreviewWindowManager> manager;
    std::vector<platform::ObjectPtr> copied;
};

TEST_F(PinnedPreviews, PinningTwiceRaisesOneWindowTheNextCascades)
{
    // Small enough to cascade on the offscreen screen.
    settings->setString(QStringLiteral("pinnedPreviewSize"), QStringLiteral("{320, 200}"));
    const platform::ObjectPtr first = text("first pinned");
    const platform::ObjectPtr second = text("second pinned");
    const QRect area = screenArea();
    // A source at the right edge leaves the room on its left, so both windows stand there and the
    // cascade to the right has space.
    const QRect source(area.right() - 300, area.top() + 40, 300, 400);
    manager->showPinnedPreview(first, std::nullopt, source);
    manager->showPinnedPreview(first, std::nullopt, source);
    ASSERT_EQ(manager->registry().count(), 1);
    PinnedPreviewPanel* one = controllerOf(first)->window();
    EXPECT_TRUE(one->isVisible());
    EXPECT_EQ(one->windowTitle(), QStringLiteral("first pinned"));
    EXPECT_TRUE(one->isKeptAbove()) << "new windows start pinned";
    EXPECT_TRUE(controllerOf(first)->pinButton()->isChecked());
    EXPECT_EQ(controllerOf(first)->pinButton()->objectName(), QStringLiteral("PinnedPreviewKeepOnTopButton"));
    // The preview's own pin button shows only while openInPinnedWindowHandler is set. isVisibleTo
    // asks about the button's own state relative to the window.
    EXPECT_FALSE(controllerOf(first)->previewController()->pinButton()->isVisibleTo(one));

    manager->showPinnedPreview(second, std::nullopt, source);
    ASSERT_EQ(manager->registry().count(), 2);
    PinnedPreviewPanel* two = controllerOf(second)->window();
    // The frame's size goes in, not the content's, because the placement covers the window's
    // decoration as well.
    EXPECT_EQ(one->frameGeometry(), pinnedPreviewFrame(0, one->frameGeometry().size(), source, area));
    EXPECT_EQ(two->frameGeometry(), pinnedPreviewFrame(1, two->frameGeometry().size(), source, area));
    // Holds only while neither frame is pushed back into the screen, which would shorten the step.
    EXPECT_EQ(two->pos() - one->pos(), QPoint(24, 24));

    // Copy from the window goes to the manager's handler.
    QTest::mouseClick(controllerOf(second)->previewController()->copyButton(), Qt::LeftButton);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0]->objectID(), second->objectID());

    // The toggle drops it to the normal level and back.
    QTest::mouseClick(controllerOf(second)->pinButton(), Qt::LeftButton);
    EXPECT_FALSE(two->isKeptAbove());
    EXPECT_FALSE(controllerOf(second)->pinButton()->isChecked());
    QTest::mouseClick(controllerOf(second)->pinButton(), Qt::LeftButton);
    EXPECT_TRUE(two->isKeptAbove());
}

TEST_F(PinnedPreviews, StoredSizeCountsOnlyWithBothSidesAndAUserResizeStoresIt)
{
    const QRect area = screenArea();
    const QRect source(area.right() - 100, area.top(), 100, 100);
    // storedPreviewSize rejects a size with a zero side, so the window falls back to the size its
    // controller prefers.
    settings->setString(QStringLiteral("pinnedPreviewSize"), QStringLiteral("{0, 300}"));
    const platform::ObjectPtr a = text("sized by the content rules");
    manager->showPinnedPreview(a, std::nullopt, source);
    EXPECT_EQ(controllerOf(a)->window()->size(), controllerOf(a)->preferredContentSize());

    // The size is expected back unchanged, although clampQuickPreviewSize would raise it to 600 x
    // 400 on a screen of 800 x 600.
    settings->setString(QStringLiteral("pinnedPreviewSize"), QStringLiteral("{500, 300}"));
    const platform::ObjectPtr b = text("sized by the stored size");
    manager->showPinnedPreview(b, std::nullopt, source);
    PinnedPreviewPanel* panel = controllerOf(b)->window();
    EXPECT_EQ(panel->size(), QSize(500, 300));

    // The user's resize is stored once it settles.
    panel->resize(520, 330);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return settings->string(QStringLiteral("pinnedPreviewSize")) == QStringLiteral("{520, 330}"); }));
}

TEST_F(PinnedPreviews, OverAnOpenPreviewTheContentLandsWhereItWas)
{
    const platform::ObjectPtr item = text("over the preview");
    const QRect content(100, 80, 610, 420);
    manager->showPinnedPreview(item, content, QRect(800, 0, 200, 200));
    // geometry() leaves out the decoration: it is the content that must stay in place, with the
    // frame around it. The source passed along does not move it.
    EXPECT_EQ(controllerOf(item)->window()->geometry(), content);

    // Outside the screen: pushed in.
    const platform::ObjectPtr other = text("pushed inside");
    const QRect area = screenArea();
    // Starting 100 before the right edge, a width of 400 reaches about 300 past it; the window
    // must move left and keep its size.
    manager->showPinnedPreview(other, QRect(area.right() - 100, 50, 400, 300), std::nullopt);
    PinnedPreviewPanel* pushed = controllerOf(other)->window();
    EXPECT_EQ(pushed->frameGeometry().right(), area.right());
    EXPECT_EQ(pushed->geometry().size(), QSize(400, 300));
}

TEST_F(PinnedPreviews, DetachingMakesAnUnshownWindowOfThePreviewsSizeOnlyOnce)
{
    const platform::ObjectPtr item = text("detached");
    PinnedPreviewPanel* panel = manager->detachQuickPreview(item, QSize(640, 410));
    ASSERT_TRUE(panel);
    // The window is registered at once but left hidden, so showing it is up to the caller.
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->size(), QSize(640, 410));
    EXPECT_EQ(manager->registry().count(), 1);
    EXPECT_TRUE(manager->hasWindow(item));
    // An item that already has a window answers null, and the registry does not grow.
    EXPECT_EQ(manager->detachQuickPreview(item, QSize(640, 410)), nullptr);
    EXPECT_EQ(manager->registry().count(), 1);
}

TEST_F(PinnedPreviews, DeletingTheItemClosesItsWindowOnly)
{
    auto& view = *store->viewContext();
    const platform::ObjectPtr kept = text("stays open");
    const platform::ObjectPtr deletedHere = text("deleted in the view context");
    const platform::ObjectPtr deletedElsewhere = text("deleted by a merged save");
    for (const auto& item : {kept, deletedHere, deletedElsewhere})
        manager->showPinnedPreview(item, std::nullopt, std::nullopt);
    ASSERT_EQ(manager->registry().count(), 3);
    // A QPointer turns null when the panel is destroyed, which tells a released window from one
    // merely closed and dropped from the registry.
    QPointer<PinnedPreviewPanel> herePanel = controllerOf(deletedHere)->window();

    view.deleteObject(deletedHere);
    view.save();
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager->registry().count() == 2; }));
    EXPECT_FALSE(manager->hasWindow(deletedHere));
    EXPECT_TRUE(manager->hasWindow(kept));
    ASSERT_TRUE(testsupport::waitUntil([&] { return herePanel.isNull(); })) << "the window is released";

    // The second way to lose an item: another context deletes it and the view context learns of it
    // afterwards. Only the object ID is carried over, and the background context looks up its own
    // object by it.
    const platform::ContextPtr background = store->newBackgroundContext();
    const platform::ObjectID gone = deletedElsewhere->objectID();
    background->performAndWait([&] {
        background->deleteObject(background->existingObject(gone));
        background->save();
    });
    // The condition handles events itself, so that the news of the background save can arrive
    // between checks.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        drainEvents();
        return manager->registry().count() == 1;
    }));
    EXPECT_TRUE(manager->hasWindow(kept));

    // Invalidating every object of the context closes the last one.
    view.reset();
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager->registry().count() == 0; }));
}

TEST_F(PinnedPreviews, CtrlWClosesCtrlShiftWPasses)
{
    const platform::ObjectPtr item = text("closed by key");
    manager->showPinnedPreview(item, std::nullopt, std::nullopt);
    PinnedPreviewPanel* panel = controllerOf(item)->window();
    panel->activateWindow();
    // The combination that must pass goes first, because the plain one closes the window and
    // leaves nothing to press keys on.
    QTest::keyClick(panel, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    drainEvents();
    EXPECT_TRUE(manager->hasWindow(item));
    // The panel may be gone after this, so the check asks the manager and no longer touches the
    // pointer.
    QTest::keyClick(panel, Qt::Key_W, Qt::ControlModifier);
    drainEvents();
    EXPECT_FALSE(manager->hasWindow(item));
}

TEST_F(PinnedPreviews, TitlesTakeTheFirstUsableSource)
{
    const platform::ObjectPtr titled = text("body text");
    // Set without saving; the rollback at the end of the test drops it again.
    titled->setValue(QStringLiteral("title"), QStringLiteral("My Title"));
    const platform::ObjectPtr link = captured({{QStringLiteral("public.url"), "https://example.org/path?q=1"}});
    const platform::ObjectPtr indented = text("\n\n   word\nsecond");
    const QByteArray hundred = QByteArray(100, 'x');
    const platform::ObjectPtr longLine = text(hundred + "\nnext");
    const platform::ObjectPtr blank = text(" \n\t\n");
    // The three bytes are U+2028 in UTF-8. It must count as a line break, so the first line is
    // empty and the title comes from the second, trimmed.
    const platform::ObjectPtr separators = text("\xE2\x80\xA8  after a line separator  ");
    struct Case {
        const char* name;
        platform::ObjectPtr item;
        QString expected;
    };
    const Case cases[] = {
        {"its title", titled, QStringLiteral("My Title")},
        {"a link's address", link, QStringLiteral("https://example.org/path?q=1")},
        {"first non-empty line, trimmed", indented, QStringLiteral("word")},
        {"cut to 80", longLine, QString(80, QLatin1Char('x'))},
        {"nothing usable", blank, QStringLiteral("Preview")},
        {"Unicode line separator", separators, QStringLiteral("after a line separator")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pinnedPreviewTitle(*c.item).toStdString(), c.expected.toStdString()) << c.name;
    store->viewContext()->rollback();
}

} // namespace
