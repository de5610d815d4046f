/*
 * Tests the sheet that adds or edits one content rule, together with the model and rule store
 * behind it. A test first starts a draft on the model, and open() hands a copy of it to the sheet
 * and connects the sheet's callbacks to the model. What is typed stays in the sheet until Save
 * passes the draft back to the model, which stores it or refuses it. The tests compare the sheet's
 * visible state with the store's rules and the number of save and cancel calls.
 */
#include "ExclusionRulesTestSupport.h"

#include "Velmo/ExclusionRules/ContentExcludeRuleEditorSheet.h"
#include "Velmo/ExclusionRules/ContentRuleTexts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace exclusiontest;

namespace {

// Red pixels in the widget's picture: the validation message's colour.
int redPixels(QWidget* widget)
{
    // Renders the widget by itself, so nothing around it can add to the count.
    const QImage image = widget->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Adds 1 for a match: (200, 40, 40) counts, black fails on its low red and white on
            // its high green and blue.
            count += c.red() > 150 && c.green() < 110 && c.blue() < 110;
        }
    return count;
}

class EditorSheet : public RulesFixture {
protected:
    // Dereferences the model's draft, so beginAddingRule() or beginEditing() must come first.
    // Later changes to the model's draft do not pass through this call, so a test adjusts the
    // draft before opening.
    std::unique_ptr<ContentExcludeRuleEditorSheet> open()
    {
        auto sheet = std::make_unique<ContentExcludeRuleEditorSheet>(*model->editorDraft());
        sheet->onCancel = [this] { ++cancels; model->setEditorDraft(std::nullopt); };
        // The model's answer goes back to the sheet, which closes on success and otherwise stays
        // open with the message.
        sheet->onSave = [this](const ContentExcludeRuleDraft& d) { ++saves; return model->saveDraft(d); };
        // Asks the model at the time of the call instead of keeping a list, so rules stored after
        // the sheet opened are seen. The draft must still exist then, as it is dereferenced for
        // the id of the rule being edited.
        sheet->currentRuleKeys = [this] { return model->existingRuleKeys(model->editorDraft()->editingRuleID); };
        sheet->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
        return sheet;
    }
    int cancels = 0;
    int saves = 0;
};

} // namespace

TEST_F(EditorSheet, AddingStartsEmptyOnFolderPathWithSaveDisabled)
{
    model->beginAddingRule();
    auto sheet = open();
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("Add Content Rule"));
    EXPECT_EQ(sheet->width(), 500);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->kindPicker()->currentText(), QStringLiteral("Folder Path"));
    EXPECT_EQ(sheet->kindPicker()->count(), 7);
    EXPECT_FALSE(sheet->caseSensitiveBox()->isChecked());
    EXPECT_TRUE(sheet->enabledBox()->isChecked());
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    EXPECT_FALSE(sheet->errorLabel()->isVisible());  // empty field: no message, still no Save
    EXPECT_EQ(sheet->patternField()->placeholderText(), QStringLiteral("~/.local/share/com.example.app/Clipboard"));
    EXPECT_TRUE(sheet->chooseButton()->isVisible());

    QTest::keyClick(sheet->patternField(), Qt::Key_Return);  // Return does nothing while Save is off
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(sheet->isVisible());

    QTest::keyClicks(sheet->patternField(), QStringLiteral("~/Secrets"));
    sheet->nameField()->setFocus();
    QTest::keyClicks(sheet->nameField(), QStringLiteral("Vault"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    // Return works from the name field as well as from the pattern field once Save is enabled.
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    ASSERT_EQ(store->rules().size(), 1);
    EXPECT_EQ(store->rules()[0].pattern, QStringLiteral("~/Secrets"));
    EXPECT_EQ(store->rules()[0].name, QStringLiteral("Vault"));
    // Only onCancel clears the draft in this fixture, so after a save it is the model that has
    // dropped it.
    EXPECT_FALSE(model->editorDraft());
}

TEST_F(EditorSheet, EditingShowsTheStoredRule)
{
    // The two flags are case-sensitive on and enabled off, as the box checks below show.
    const auto rule = add(K::filePathPrefix, QStringLiteral("/home/u/Work/"), true, false, QStringLiteral("Work"));
    model->beginEditing(rule);
    auto sheet = open();
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("Edit Content Rule"));
    // The stored "/home/u/Work/" is shown with the home folder as "~" and without its trailing
    // slash.
    EXPECT_EQ(sheet->patternField()->text(), QStringLiteral("~/Work"));
    EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("Work"));
    EXPECT_TRUE(sheet->caseSensitiveBox()->isChecked());
    EXPECT_FALSE(sheet->enabledBox()->isChecked());
    EXPECT_TRUE(sheet->saveButton()->isEnabled());

    // A check box reacts only over its indicator and label, and the widget can be wider than both.
    // Clicking 8 pixels from the left edge hits the indicator, where the widget's centre might
    // miss.
    QTest::mouseClick(sheet->enabledBox(), Qt::LeftButton, {}, QPoint(8, sheet->enabledBox()->height() / 2));
    sheet->saveButton()->click();
    ASSERT_EQ(store->rules().size(), 1);
    // The same id shows that the rule was updated in place, not replaced by a new one.
    EXPECT_EQ(store->rules()[0].id, rule.id);
    EXPECT_TRUE(store->rules()[0].isEnabled);
}

TEST_F(EditorSheet, ChoosingAFolderWritesItAsStored)
{
    // The folders have to exist on disk, because a chooser in directory mode accepts only existing
    // ones.
    const QString home = testsupport::homePath();
    ASSERT_TRUE(QDir(home).mkpath(QStringLiteral("Documents")));
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    model->beginAddingRule();
    // A copy is changed and set back, so that paths are shortened against the test's home folder.
    // This must happen before open(), which copies the draft into the sheet.
    auto draft = *model->editorDraft();
    draft.homeDirectory = home;
    model->setEditorDraft(draft);
    auto sheet = open();

    // A folder below home is shortened, one outside stays absolute, and home itself becomes a bare
    // "~" with no slash.
    const QList<std::pair<QString, QString>> rows{
        {home + QStringLiteral("/Documents"), QStringLiteral("~/Documents")},
        {outside.path(), outside.path()},
        {home, QStringLiteral("~")},
    };
    for (const auto& [chosen, expected] : rows) {
        sheet->chooseButton()->click();
        QFileDialog* chooser = sheet->folderChooser();
        ASSERT_TRUE(chooser);
        EXPECT_TRUE(chooser->fileMode() == QFileDialog::Directory);
        chooser->setDirectory(chosen);
        chooser->selectFile(chosen);
        // QFileDialog declares accept() protected, so it is invoked by name through the
        // meta-object system.
        QMetaObject::invokeMethod(chooser, "accept");
        EXPECT_EQ(sheet->patternField()->text(), expected);
        EXPECT_EQ(sheet->kindPicker()->currentText(), QStringLiteral("Folder Path"));
        // The chooser can outlive accept() for a moment. Without the wait, the next round could
        // pick up the old dialog instead of a new one.
        ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet->folderChooser(); }));
    }

    // Cancelling the chooser keeps the pattern.
    sheet->chooseButton()->click();
    ASSERT_TRUE(sheet->folderChooser());
    sheet->folderChooser()->reject();
    // Still the value from the last row of the table above.
    EXPECT_EQ(sheet->patternField()->text(), QStringLiteral("~"));

    // Row 1 takes free text that need not name a folder, so the Choose button goes away.
    sheet->kindPicker()->setCurrentIndex(1);
    EXPECT_EQ(sheet->kindPicker()->currentText(), QStringLiteral("Path Contains"));
    EXPECT_FALSE(sheet->chooseButton()->isVisible());
}

TEST_F(EditorSheet, AnInvalidRegularExpressionShowsInRedAndBlocksSave)
{
    model->beginAddingRule();
    auto sheet = open();
    // The unclosed group makes this an invalid regular expression, but as a folder path it is an
    // ordinary string and Save stays enabled.
    QTest::keyClicks(sheet->patternField(), QStringLiteral("a("));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_FALSE(sheet->errorLabel()->isVisible());
    // Picker rows follow the order of allCases(), so an index in that list is also the row to
    // select.
    const int regexRow = int(ContentExcludeRuleKinds::allCases().indexOf(K::textRegex));
    sheet->kindPicker()->setCurrentIndex(regexRow);

    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_EQ(sheet->errorLabel()->text(), *ContentExcludeRuleMatcher::validateRegex(QStringLiteral("a(")));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    EXPECT_GT(redPixels(sheet->errorLabel()), 10);
    EXPECT_EQ(sheet->helpLabel()->text(), ContentRuleTexts::helpText(K::textRegex));
    EXPECT_EQ(sheet->patternField()->text(), QStringLiteral("a("));  // the kind changes, the text stays

    // Validation depends on the kind: back on Folder Path the unchanged text "a(" is accepted
    // again.
    sheet->kindPicker()->setCurrentIndex(0);
    EXPECT_FALSE(sheet->errorLabel()->isVisible());
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
}

TEST_F(EditorSheet, ARefusalKeepsTheSheetOpenWithTheMessage)
{
    model->beginAddingRule();
    auto sheet = open();
    sheet->kindPicker()->setCurrentIndex(int(ContentExcludeRuleKinds::allCases().indexOf(K::textContains)));
    QTest::keyClicks(sheet->patternField(), QStringLiteral("api-key"));
    // Differs only in case, which makes it identical for a rule that is not case-sensitive. Save
    // stays enabled until pressed, because the sheet has not yet asked for the new keys.
    add(K::textContains, QStringLiteral("API-KEY"));  // another writer, after the sheet opened
    ASSERT_TRUE(sheet->saveButton()->isEnabled());

    sheet->saveButton()->click();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->errorLabel()->text(), QStringLiteral("An identical rule already exists."));
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    EXPECT_EQ(store->rules().size(), 1);

    // The fresh keys keep it refused until the pattern differs.
    QTest::keyClicks(sheet->patternField(), QStringLiteral("s"));
    // The pattern is now "api-keys", which matches no stored rule.
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    sheet->saveButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(store->rules().size(), 2);
}

TEST_F(EditorSheet, EscapeCancelsWithoutWriting)
{
    model->beginAddingRule();
    auto sheet = open();
    QTest::keyClicks(sheet->patternField(), QStringLiteral("~/Drafts"));
    // Sent to the field, not the sheet, to show that Escape reaches the dialog while someone is
    // typing.
    QTest::keyClick(sheet->patternField(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(model->editorDraft());
    EXPECT_TRUE(store->rules().isEmpty());
}
