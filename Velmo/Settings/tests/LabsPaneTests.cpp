// The Labs pane: five boxes, each bound to its key.

#include "Velmo/Settings/LabsViewController.h"
#include "Velmo/Settings/tests/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>

using settingstest::freshSuite;
using settingstest::key;

// No value has been written, so a checked box here shows a registered default. Titles are compared
// in order, so moving a box means changing this list too.
TEST(LabsPane, WithNothingStoredOnlyAdaptiveDarkModeIsOn)
{
    LabsViewController pane(freshSuite());
    QStringList titles, on;
    for (QCheckBox* box : pane.boxes()) {
        titles << box->text();
        if (box->isChecked())
            on << box->text();
    }
    EXPECT_EQ(titles, QStringList({"Pin Items in Windows of Their Own", "Fetch the Titles of Copied Links",
                                   "Recognize Copied Hex Colors", "Save One Item When Copying Several Files",
                                   "Adapt Rich Text Colors to the Dark Palette"}));
    EXPECT_EQ(on, QStringList({"Adapt Rich Text Colors to the Dark Palette"}));
    EXPECT_EQ(pane.adaptiveDarkModeButton()->objectName(), "AdaptiveDarkModeButton");
    EXPECT_TRUE(pane.lablsDescriptionLabel()->text().startsWith("Features in Labs are not finished yet"));
}

TEST(LabsPane, EachBoxWritesItsKeyAndOffIsStoredNotRemoved)
{
    auto settings = freshSuite();
    LabsViewController pane(settings);
    // Pairs each box with the key it must write; a new box needs a row here and a title in the
    // test above.
    const struct {
        QCheckBox* box;
        AppSettingsKey key;
    } boxes[] = {{pane.enableNewPinWindowFeature(), AppSettingsKey::enableNewPinWindowFeature},
                 {pane.fetchTitleForLinkItemsAutomatically(), AppSettingsKey::enableLinkPreview},
                 {pane.hexColorAutomaticRecognitionButton(), AppSettingsKey::enableHexColorAutomaticRecognition},
                 {pane.aggregateFilesButton(), AppSettingsKey::enableAggregate},
                 {pane.adaptiveDarkModeButton(), AppSettingsKey::enableAdaptiveDarkMode}};
    for (const auto& b : boxes) {
        SCOPED_TRACE(key(b.key).toStdString());
        // Taken from the box because the starting states differ: the dark mode box begins on, so
        // its first click stores false where the others store true.
        const bool before = b.box->isChecked();
        b.box->click();
        EXPECT_EQ(settings->object(key(b.key)), QVariant(!before));
        b.box->click();
        // Stored as false or true, so a registered default no longer applies.
        EXPECT_EQ(settings->persistentDomain().value(key(b.key)), QVariant(before));
    }
    EXPECT_EQ(settings->persistentDomain().value(key(AppSettingsKey::enableAdaptiveDarkMode)), QVariant(true));
    pane.adaptiveDarkModeButton()->click();
    EXPECT_EQ(settings->persistentDomain().value(key(AppSettingsKey::enableAdaptiveDarkMode)), QVariant(false));
    // The registered default is on, so an unchecked box proves that a new pane prefers the stored
    // false.
    EXPECT_FALSE(LabsViewController(settings).adaptiveDarkModeButton()->isChecked());
}
