// The Advanced pane: what each control shows and writes, the settings it
// follows, and the store folder's size.

#include "TestSupport/TestSupport.h"
#include "Velmo/Settings/AdvancedViewController.h"
#include "Velmo/Settings/ShortcutsViewController.h"
#include "Velmo/Settings/tests/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <sys/stat.h>

using settingstest::freshSuite;
using settingstest::key;
using testsupport::waitUntil;

namespace {

QStringList itemTexts(const QComboBox* box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// ASSERT_TRUE leaves only this helper, so a file that cannot be opened marks the test as failed
// but the test carries on. The file is closed on return, which puts all its bytes on disk before a
// size is taken.
void writeFile(const QString& path, qsizetype bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
}

// The size of the link itself, which is the length of the path it holds, or -1 when it cannot be
// read. It is measured because the temporary folder's path differs from run to run.
qint64 linkSize(const QString& path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_size : -1;
}

class AdvancedPane : public ::testing::Test {
protected:
    void SetUp() override { settings = freshSuite(); }
    // Builds a pane on the fixture's suite and temporary folder. Settings that the pane should
    // show on opening have to be written before this call. The folder function captures the
    // fixture, so the pane must not outlive it.
    std::unique_ptr<AdvancedViewController> make()
    {
        return std::make_unique<AdvancedViewController>(settings, [this] { return folder.path(); });
    }
    // Lets the queued settings observer run.
    void settle() { QCoreApplication::processEvents(); }

    std::shared_ptr<platform::UserDefaults> settings;
    QTemporaryDir folder;
};

} // namespace

// Follows the stored position through the icon's changes: 0 with the icon shown, 1 once it is
// hidden, and still 1 when it is shown again.
TEST_F(AdvancedPane, HidingTheStatusIconMovesAPositionAtTheIconToTheCursor)
{
    settings->setInteger(key(AppSettingsKey::appearPosition), 0);
    auto pane = make();
    EXPECT_EQ(itemTexts(pane->appearPositionPopButton()),
              QStringList({"Appears at the Tray Icon", "Appears Near Cursor", "Appears at Last Position"}));
    EXPECT_EQ(pane->appearPositionPopButton()->currentText(), "Appears at the Tray Icon");

    pane->showStatusItemButton()->click();
    EXPECT_FALSE(settings->boolValue(key(AppSettingsKey::showStatusItem)));
    // The list of positions is rebuilt when the queued settings observer runs, so its length is
    // waited for, while the checkbox's own write above is read at once.
    ASSERT_TRUE(waitUntil([&] { return pane->appearPositionPopButton()->count() == 2; }));
    EXPECT_EQ(pane->appearPositionPopButton()->currentText(), "Appears Near Cursor");
    EXPECT_EQ(settings->integer(key(AppSettingsKey::appearPosition)), 1);

    pane->showStatusItemButton()->click();
    ASSERT_TRUE(waitUntil([&] { return pane->appearPositionPopButton()->count() == 3; }));
    // Showing the icon brings back the third choice but not the earlier position, because the move
    // to the cursor was stored.
    EXPECT_EQ(pane->appearPositionPopButton()->currentText(), "Appears Near Cursor");
    EXPECT_EQ(settings->integer(key(AppSettingsKey::appearPosition)), 1);

    // Changed elsewhere (the tray): the box and the choices follow.
    settings->setBool(key(AppSettingsKey::showStatusItem), false);
    ASSERT_TRUE(waitUntil([&] { return pane->appearPositionPopButton()->count() == 2; }));
    EXPECT_FALSE(pane->showStatusItemButton()->isChecked());
}

TEST_F(AdvancedPane, OpeningWithTheIconOffShowsTheCursorAndWritesNothing)
{
    settings->setBool(key(AppSettingsKey::showStatusItem), false);
    settings->setInteger(key(AppSettingsKey::appearPosition), 0);
    auto pane = make();
    // Gives any queued write its chance to happen; without this, the unchanged 0 below would prove
    // little.
    settle();
    EXPECT_EQ(pane->appearPositionPopButton()->currentText(), "Appears Near Cursor");
    EXPECT_EQ(settings->integer(key(AppSettingsKey::appearPosition)), 0);
    pane->appearPositionPopButton()->setFocus();
    QTest::keyClick(pane->appearPositionPopButton(), Qt::Key_Down);
    // With the icon off the box has two entries, so Down from "Appears Near Cursor" reaches index
    // 1, yet 2 is stored. The stored number is the position's place in the full list of three, not
    // its index in the shortened box.
    EXPECT_EQ(settings->integer(key(AppSettingsKey::appearPosition)), 2);
}

// The value 7 matches no entry, so the box selects nothing (-1), while the description falls back
// to the text for 0.
TEST_F(AdvancedPane, KeepStateOutOfRangeSelectsNothingAndReadsAsResetWhenNew)
{
    const struct {
        qint64 stored;
        int index;
        const char* description;
    } cases[] = {{7, -1, "Scroll to the top and leave search when a new item arrives"},
                 {0, 0, "Scroll to the top and leave search when a new item arrives"},
                 {1, 1, "Always scroll to the top and leave search"},
                 {2, 2, "Keep search status and scroll position"}};
    for (const auto& c : cases) {
        settings->setInteger(key(AppSettingsKey::keepState), c.stored);
        auto pane = make();
        EXPECT_EQ(pane->keepStatePopUpButton()->currentIndex(), c.index) << c.stored;
        EXPECT_EQ(pane->whenAppearsDescriptionLabel()->text(), c.description) << c.stored;
        EXPECT_EQ(pane->keepStatePopUpButton()->objectName(), "KeepStatePopUpButton");
    }
}

// The first part checks what a new pane shows for stored pairs; the second checks that an open
// pane follows a change made in another pane.
TEST_F(AdvancedPane, TheTipNamesThePlainTextKeyAndFollowsTheShortcutsPane)
{
    const struct {
        qint64 option;
        qint64 mode;
        const char* tip;
    } cases[] = {{0, 0x80000, "Hold Alt Key to Paste Plain Text"},
                 {1, 0x100000, "Hold Ctrl Key to Paste Original Text"},
                 {0, 0, "Hold Alt Key to Paste Plain Text"},
                 {0, 0x60000, "Hold Alt Key to Paste Plain Text"},
                 {0, 0x20000, "Hold Shift Key to Paste Plain Text"},
                 {5, 0x40000, "Hold Super Key to Paste Plain Text"}};
    for (const auto& c : cases) {
        settings->setInteger(key(AppSettingsKey::pasteTextOption), c.option);
        settings->setInteger(key(AppSettingsKey::plainTextMode), c.mode);
        // The pane is a temporary that lives until the end of this statement, so each row is read
        // by a newly built pane.
        EXPECT_EQ(make()->pasteTextOptionTipLabel()->text(), c.tip);
    }

    settings->setInteger(key(AppSettingsKey::pasteTextOption), 0);
    settings->setInteger(key(AppSettingsKey::plainTextMode), 0x80000);
    auto advanced = make();
    // The two panes share nothing here but the settings suite, so the new tip can only reach the
    // Advanced pane through the stored mode.
    ShortcutsViewController shortcuts(settings);
    shortcuts.show();
    shortcuts.plainTextPopUp()->setFocus();
    QTest::keyClick(shortcuts.plainTextPopUp(), Qt::Key_Up);
    EXPECT_TRUE(waitUntil([&] { return advanced->pasteTextOptionTipLabel()->text() == "Hold Ctrl Key to Paste Plain Text"; }));
    // The pane's own choice of text form.
    advanced->show();
    advanced->pasteTextOptionPopButton()->setFocus();
    QTest::keyClick(advanced->pasteTextOptionPopButton(), Qt::Key_Down);
    EXPECT_EQ(settings->integer(key(AppSettingsKey::pasteTextOption)), 1);
    // The pane's own choice changes the tip without a wait. "Ctrl" remains from the Shortcuts
    // pane's change, which shows that the tip combines both settings.
    EXPECT_EQ(advanced->pasteTextOptionTipLabel()->text(), "Hold Ctrl Key to Paste Original Text");
}

TEST_F(AdvancedPane, EveryBoxWritesItsKeyAtOnce)
{
    auto pane = make();
    const struct {
        QCheckBox* box;
        AppSettingsKey key;
    } boxes[] = {{pane->pasteToActiveAppButton(), AppSettingsKey::pasteToActiveApp},
                 {pane->moveItemsToTopButton(), AppSettingsKey::moveItemsToTopAfterPasting},
                 {pane->showStatusItemButton(), AppSettingsKey::showStatusItem},
                 {pane->navigationByVimKeysButton(), AppSettingsKey::navigationByVimKey}};
    for (const auto& b : boxes) {
        // The starting value is read instead of assumed, so the test holds whichever way each
        // default is set.
        const bool before = settings->boolValue(key(b.key));
        EXPECT_EQ(b.box->isChecked(), before) << key(b.key).toStdString();
        b.box->click();
        EXPECT_EQ(settings->boolValue(key(b.key)), !before) << key(b.key).toStdString();
        // Looks in the suite's own stored values, so a value merely supplied by a default would
        // not pass.
        EXPECT_TRUE(settings->persistentDomain().contains(key(b.key)));
    }
    EXPECT_EQ(pane->moveItemsToTopButton()->objectName(), "MoveItemsToTopButton");
    EXPECT_EQ(pane->pasteOptionsRequiresAccessibilityLabel()->text(), "Needs an X11 session with the XTest extension");
}

TEST_F(AdvancedPane, RetentionChoicesAndTheNoteAboutNormalLists)
{
    // No choice stands for 10, so the box below selects nothing, yet the note about lists is still
    // shown.
    settings->setInteger(key(AppSettingsKey::removeHistoryItemsAfter), 10);
    auto pane = make();
    pane->show();
    QComboBox* choices = pane->removeItemsChoicesPopButton();
    EXPECT_EQ(choices->currentIndex(), -1);
    EXPECT_EQ(pane->databaseSizeLabel()->text(), "Items you add to a list are never removed");
    // Ten choices and a separator before "Manually".
    EXPECT_EQ(choices->count(), 11);
    EXPECT_EQ(choices->itemText(8), "After One Year");
    // The separator takes an index of its own and carries no data, which puts "Manually" at 10
    // instead of 9.
    EXPECT_FALSE(choices->itemData(9).isValid());
    EXPECT_EQ(choices->itemText(10), "Manually");

    // Changed elsewhere (another computer through sync): the choice follows.
    settings->setInteger(key(AppSettingsKey::removeHistoryItemsAfter), 7);
    EXPECT_TRUE(waitUntil([&] { return choices->currentText() == "After One Week"; }));
    choices->setFocus();
    QTest::keyClick(choices, Qt::Key_Down);
    // What is stored is the entry's number of days, not its index: 7 shows as "After One Week",
    // and the next entry down stores 14.
    EXPECT_EQ(settings->integer(key(AppSettingsKey::removeHistoryItemsAfter)), 14);
    EXPECT_EQ(pane->databaseSizeLabel()->text(), "Items you add to a list are never removed");
}

TEST_F(AdvancedPane, ManuallyShowsTheFolderSizeWalkedWithoutFollowingLinks)
{
    // A fixture folder: files, a hidden file, a subfolder, a link looping
    // back to the folder and one to a large file outside.
    QDir dir(folder.path());
    writeFile(dir.filePath("store.sqlite"), 12000);
    writeFile(dir.filePath(".hidden"), 345);
    ASSERT_TRUE(dir.mkpath("sub/deeper"));
    writeFile(dir.filePath("sub/a.bin"), 2000);
    writeFile(dir.filePath("sub/deeper/b.bin"), 7);
    QTemporaryDir outside;
    writeFile(QDir(outside.path()).filePath("big"), 5000000);
    ASSERT_TRUE(QFile::link(folder.path(), dir.filePath("sub/loop")));
    ASSERT_TRUE(QFile::link(QDir(outside.path()).filePath("big"), dir.filePath("big-link")));
    // Each link counts with its own length, not with what it leads to. Following the loop would
    // count the folder again, and following big-link would add 5000000. The subfolders themselves
    // add nothing to the sum.
    const qint64 expected =
        12000 + 345 + 2000 + 7 + linkSize(dir.filePath("sub/loop")) + linkSize(dir.filePath("big-link"));
    EXPECT_EQ(directorySize(folder.path()), expected);
    // A folder that does not exist counts as empty instead of failing.
    EXPECT_EQ(directorySize(dir.filePath("missing")), 0);

    auto pane = make();
    // The spy is connected before the pane can ask for a size, so the signal cannot be missed.
    QSignalSpy shown(pane.get(), &AdvancedViewController::databaseSizeShown);
    pane->show();
    QComboBox* choices = pane->removeItemsChoicesPopButton();
    choices->setFocus();
    // End picks the last entry, "Manually", which stores 0 and makes the label show the size in
    // place of the note.
    QTest::keyClick(choices, Qt::Key_End);
    EXPECT_EQ(settings->integer(key(AppSettingsKey::removeHistoryItemsAfter)), 0);
    EXPECT_EQ(pane->databaseSizeLabel()->text(), "Current database size: Calculating...");
    ASSERT_TRUE(waitUntil([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(pane->databaseSizeLabel()->text(), "Current database size: " + byteCountString(expected));
    // The files make 14352 bytes and the links add only the lengths of two short paths, so the
    // label reads in whole kilobytes.
    EXPECT_EQ(byteCountString(expected), "14 kB");
}

TEST_F(AdvancedPane, AnEmptyFolderIsZeroBytesAndALateResultIsDropped)
{
    // With "Manually" already stored, showing the pane is enough to start the calculation.
    settings->setInteger(key(AppSettingsKey::removeHistoryItemsAfter), 0);
    auto pane = make();
    QSignalSpy shown(pane.get(), &AdvancedViewController::databaseSizeShown);
    pane->show();
    ASSERT_TRUE(waitUntil([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(pane->databaseSizeLabel()->text(), "Current database size: " + byteCountString(0));
    EXPECT_EQ(byteCountString(0), "0 bytes");

    // A request, then a retention change before its answer: the note stays.
    pane->updateDatabaseSizeLabel();
    // 30 is not "Manually", so the next update puts the note back while the first size may still
    // be on its way.
    settings->setInteger(key(AppSettingsKey::removeHistoryItemsAfter), 30);
    pane->updateDatabaseSizeLabel();
    QTest::qWait(0);
    // Waiting for the pool lets a running calculation finish, and processing events delivers its
    // answer. Without both, the label could look right only because the answer had not come yet.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(pane->databaseSizeLabel()->text(), "Items you add to a list are never removed");

    // A pane gone before its answer: nothing arrives.
    settings->setInteger(key(AppSettingsKey::removeHistoryItemsAfter), 0);
    // Lets the queued observer deal with the new setting first, so that the request below is the
    // one made just before the pane goes.
    QCoreApplication::processEvents();
    pane->updateDatabaseSizeLabel();
    // Destroys the pane with its request pending. No expectation follows: the test passes if
    // finishing the work and delivering its events does no harm.
    pane.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}
