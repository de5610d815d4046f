// The About view offscreen: name and version, the statistics list of debug
// mode over a store on disk (deleting a record, and a store that refuses
// it), and the bottom row's buttons.

#include "HUDKit/HUD.h"
#include "TestSupport/Clipping.h"
#include "TestSupport/ImmutableFile.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/InfoScreens/AboutView.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using testsupport::waitUntil;

namespace {

// Gives each test its own store file in a temporary folder. Tests add records with addStats, build
// an AboutView over the same viewContext, then compare what the view lists (rows) with what was
// saved (storedStats).
class AboutViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
        // Waits for the store to be set up, since tests insert records right after this.
        store->setupContainerAndWait();
    }
    // Inserted newest first, so the order shown comes from the dates.
    void addStats(const QDateTime& firstLaunch, qint64 copies, qint64 pastes, qint64 items)
    {
        auto stats = store->viewContext()->insertNewObject(QStringLiteral("PasteStats"));
        stats->setValue(QStringLiteral("firstLaunchDate"), firstLaunch);
        stats->setValue(QStringLiteral("totalCopyCount"), copies);
        stats->setValue(QStringLiteral("totalPasteCount"), pastes);
        stats->setValue(QStringLiteral("totalItemCount"), items);
        store->viewContext()->save();
    }
    // What the store file holds, read apart from the view.
    int storedStats()
    {
        return int(store->newBackgroundContext()->fetch(platform::FetchRequest(QStringLiteral("PasteStats"))).size());
    }
    // Reads the texts from the model, so rows scrolled out of sight count too.
    QStringList rows(const AboutView& view)
    {
        QStringList texts;
        for (int r = 0; r < view.statistics()->rowCount(); ++r)
            texts << view.statistics()->index(r).data().toString();
        return texts;
    }
    // Works on row 0 and expects the record dated `older` there, so the caller must have added it
    // as the oldest. It returns false if the menu, the action or its text is not as expected;
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    bool deleteFirstRowFromItsMenu(AboutView& view)
    {
        QListView* list = view.statisticsList();
        const QRect first = list->visualRect(view.statistics()->index(0));
        // visualRect is in viewport coordinates, while the menu is placed on the screen.
        QMenu* menu = view.showContextMenu(0, list->viewport()->mapToGlobal(first.center()));
        if (!menu)
            return false;
        auto* remove = menu->findChild<QAction*>(QStringLiteral("deleteStats"));
        if (!remove || remove->text() != QStringLiteral("Delete ") + PasteStatsListModel::formatDate(older))
            return false;
        remove->trigger();
        menu->close();
        return true;
    }

    // Declared before the store, so it is destroyed after it and the folder is removed once the
    // store object is gone.
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    const QDateTime older = QDateTime(QDate(2025, 3, 4), QTime(9, 15, 30), Qt::UTC);
    const QDateTime newer = QDateTime(QDate(2026, 1, 2), QTime(18, 5, 7), Qt::UTC);
};

} // namespace

TEST_F(AboutViewTest, WithoutDebugModeNameAndVersionAndNoStatistics)
{
    // With a record present, the missing list is due to debug mode being off, not to an empty
    // store.
    addStats(older, 3, 1, 9);
    const struct {
        std::optional<QString> version;
        const char* shown;
    } rows[] = {{QStringLiteral("2.4"), "Velmo 2.4"}, {std::nullopt, "Velmo -.-"}, {QString(), "Velmo -.-"}};
    // A missing version and an empty one must both show "-.-". The trace names the failing case.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        AboutView view({.context = store->viewContext(), .shortVersion = [&] { return row.version; }}, false);
        view.show();
        ASSERT_TRUE(view.nameLabel());
        EXPECT_EQ(view.nameLabel()->text(), QString::fromLatin1(row.shown));
        EXPECT_EQ(view.statisticsList(), nullptr);
        EXPECT_EQ(view.size(), QSize(770, 320));
    }
}

// The button row keeps its buttons apart, not edge to edge.
TEST_F(AboutViewTest, ButtonsStandApart)
{
    AboutView view({.context = store->viewContext()}, false);
    view.show();
    QList<QPushButton*> buttons;
    for (const char* name : {"shareButton", "privacyButton", "homepageButton", "privacyPolicyButton"}) {
        auto* button = view.findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_TRUE(button) << name;
        buttons << button;
    }
    // Checks the pairs 0-1 and 2-3, not the gap in the middle. right() is the last pixel inside a
    // button: with right() at 99 and the next left() at 105 the difference is 6, with five pixels
    // free between them.
    for (const int i : {0, 2})
        EXPECT_GE(buttons[i + 1]->geometry().left() - buttons[i]->geometry().right(), 6) << i;
}

TEST_F(AboutViewTest, DebugModeListsTheRecordsOldestFirstAndDeletesOne)
{
    // Added newest first; the expected list below is the other way round, so insertion order would
    // fail.
    addStats(newer, 12, 5, 40);
    addStats(older, 3, 1, 9);
    AboutView view({.context = store->viewContext()}, true);
    view.show();
    EXPECT_EQ(view.nameLabel(), nullptr);
    ASSERT_TRUE(view.statisticsList());
    // The two spaces before "Total Item Count" are part of the expected text.
    EXPECT_EQ(rows(view),
              QStringList({PasteStatsListModel::formatDate(older)
                               + ": Total Copy Count: 3, Total Paste Count: 1,  Total Item Count: 9",
                           PasteStatsListModel::formatDate(newer)
                               + ": Total Copy Count: 12, Total Paste Count: 5,  Total Item Count: 40"}));
    // `older` is at 09:15:30, so "30" stands for its seconds.
    EXPECT_TRUE(PasteStatsListModel::formatDate(older).contains(QStringLiteral("30"))) << "with its seconds";

    ASSERT_TRUE(deleteFirstRowFromItsMenu(view));
    EXPECT_EQ(rows(view).size(), 1);
    EXPECT_TRUE(rows(view)[0].startsWith(PasteStatsListModel::formatDate(newer)));
    // Counted through a new context, so the record must be gone from the store and not just from
    // the list.
    EXPECT_EQ(storedStats(), 1);
    EXPECT_FALSE(store->viewContext()->hasChanges());

    // A record added elsewhere appears.
    addStats(older.addDays(-1), 0, 0, 0);
    // One record was left, so the new one makes two. Polled, to allow the list to update after the
    // save.
    EXPECT_TRUE(waitUntil([&] { return rows(view).size() == 2; }));
}

TEST_F(AboutViewTest, ADeletionTheStoreRefusesBringsTheRowBack)
{
    // Root ignores ordinary permission bits, so write-protecting the files would not stop the
    // save; the immutable flag does, and setting it needs the privilege.
    ASSERT_EQ(::geteuid(), 0u) << "making the store immutable needs root (as in CI)";
    addStats(newer, 12, 5, 40);
    addStats(older, 3, 1, 9);
    AboutView view({.context = store->viewContext()}, true);
    view.show();
    const QStringList before = rows(view);
    const QString path = store->container().storePath();
    // In write-ahead mode SQLite writes to the "-wal" file first, so locking the main file alone
    // would not refuse the save.
    const QStringList files{path, path + QStringLiteral("-wal")};
    for (const QString& file : files)
        ASSERT_TRUE(testsupport::setImmutable(file, true)) << qPrintable(file);
    // The result is kept and asserted after the flags are cleared. Asserting here would leave the
    // test early with immutable files, which the temporary folder could not remove.
    const bool shown = deleteFirstRowFromItsMenu(view);
    for (const QString& file : files)
        ASSERT_TRUE(testsupport::setImmutable(file, false)) << qPrintable(file);
    ASSERT_TRUE(shown);
    // Compares the full texts, so the row must return with its old values and in its old place.
    EXPECT_TRUE(waitUntil([&] { return rows(view) == before; }));
    // Nothing left pending for a later save to apply.
    EXPECT_FALSE(store->viewContext()->hasChanges());
    // A deletion still pending would be written by this save, and the count would drop to 1.
    store->viewContext()->save();
    EXPECT_EQ(storedStats(), 2);
}

TEST_F(AboutViewTest, TheBottomRowOpensSharesAndAsks)
{
    QList<QUrl> opened;
    QStringList copied;
    QList<QWidget*> privacyParents;
    // The hooks record their calls instead of opening a browser, writing the clipboard or showing
    // a sheet. copyLink returns true to report success.
    AboutView view({.context = store->viewContext(),
                    .openURL = [&](const QUrl& url) { opened << url; },
                    .copyLink = [&](const QString& link) { copied << link; return true; },
                    .showPrivacySettings = [&](QWidget* parent) { privacyParents << parent; }},
                   false);
    view.show();
    // Shown with its '&', which is no mnemonic.
    EXPECT_EQ(view.privacyButton()->text(), QStringLiteral("Privacy && Diagnostics…"));
    // Qt reads "&&" as a literal '&', so no shortcut may result from it.
    EXPECT_TRUE(QKeySequence::mnemonic(view.privacyButton()->text()).isEmpty());
    QTest::mouseClick(view.homepageButton(), Qt::LeftButton);
    QTest::mouseClick(view.privacyPolicyButton(), Qt::LeftButton);
    // Compares the whole list: one call for each click, in click order.
    EXPECT_EQ(opened, QList<QUrl>({QUrl(AppInfo::homepageURL()), QUrl(AppInfo::privacyPolicyURL())}));
    EXPECT_TRUE(opened[1].path().endsWith(QStringLiteral("/privacy-policy.html")));
    QTest::mouseClick(view.shareButton(), Qt::LeftButton);
    EXPECT_EQ(copied, QStringList({AppInfo::storePageURL()}));
    // Its "Link Copied" HUD is ended as Velmo ends it at exit, so that no HUD
    // timer outlives the test.
    HUD::shutdown();
    QTest::mouseClick(view.privacyButton(), Qt::LeftButton);
    // The settings must get the view's window as their parent, so that they belong to the right
    // window.
    EXPECT_EQ(privacyParents, QList<QWidget*>({view.window()}));

    // Without a sheet or a clipboard writer those buttons are disabled.
    AboutView bare({.context = store->viewContext()}, false);
    // Two hooks are left out here. The homepage button stays enabled although no openURL is given
    // either.
    EXPECT_FALSE(bare.privacyButton()->isEnabled());
    EXPECT_FALSE(bare.shareButton()->isEnabled());
    EXPECT_TRUE(bare.homepageButton()->isEnabled());
}

// The bottom row's buttons stand apart, and every text of the pane is whole.
TEST_F(AboutViewTest, TheButtonsStandApartAndNoLabelIsClipped)
{
    AboutView view({.context = store->viewContext(), .shortVersion = [] { return std::optional<QString>(QStringLiteral("1.0")); }},
                   false);
    view.show();
    // Lets pending layout events run before geometry is read.
    QCoreApplication::processEvents();
    QList<QRect> buttons;
    for (const char* name : {"shareButton", "privacyButton", "homepageButton", "privacyPolicyButton"}) {
        auto* button = view.findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_TRUE(button) << name;
        // A button narrower than its size hint would cut its text.
        EXPECT_GE(button->width(), button->sizeHint().width()) << name;
        buttons << button->geometry();
    }
    // Covers all three gaps, including the middle one.
    for (int i = 1; i < buttons.size(); ++i)
        EXPECT_GE(buttons[i].left() - buttons[i - 1].right(), 6) << "between buttons " << i - 1 << " and " << i;
    testsupport::expectNoLabelClipped(&view);
    // Keeps a picture for looking at, in VELMO_GRAB_FOLDER or else the temporary folder. Its
    // result is not checked, so a failed write does not fail the test.
    view.grab().save(qEnvironmentVariable("VELMO_GRAB_FOLDER", QDir::tempPath()) + QStringLiteral("/about.png"));
}

TEST_F(AboutViewTest, TheIconIsPainted)
{
    AboutView view({.context = store->viewContext(), .shortVersion = [] { return std::optional<QString>(QStringLiteral("1.0")); }},
                   false);
    view.show();
    const QImage image = view.grab().toImage();
    // The grabbed image is in device pixels, the view's size in logical ones, hence the ratio.
    ASSERT_EQ(image.size(), view.size() * image.devicePixelRatio());
    const QRect logo = view.logo()->geometry();
    EXPECT_EQ(logo.size(), QSize(80, 80));
    // Integer rounding can cost a pixel: in a view 770 wide, a logo from 345 to 424 has its centre
    // at 384, while 770 / 2 is 385.
    EXPECT_LE(std::abs(logo.center().x() - view.width() / 2), 1) << "centred";
    // A pixel near the corner, away from the logo, serves as the background colour.
    const QColor background = image.pixelColor(2, 2);
    int painted = 0;
    for (int y = logo.top(); y <= logo.bottom(); y += 2)
        for (int x = logo.left(); x <= logo.right(); x += 2)
            painted += image.pixelColor(x, y) != background;
    // Stepping by 2 over 80 by 80 takes 40 * 40 = 1600 samples; more than a quarter, 400, must
    // differ from the background. A blank label would give 0.
    EXPECT_GT(painted, 40 * 40 / 4) << "the icon fills much of its square";
}
