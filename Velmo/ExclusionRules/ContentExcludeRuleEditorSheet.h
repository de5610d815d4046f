#pragma once

#include "Velmo/ExclusionRules/ContentExclusionRulesViewModel.h"

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace contentrules {
// The font at `factor` times its size (caption 0.85, callout 0.95).
QFont scaledFont(QFont font, double factor);
// The palette's secondary text colour.
QColor secondaryColor(const QPalette& palette);
} // namespace contentrules

// The form that adds or edits one content rule: kind, pattern (with a folder
// chooser for folder paths), label, case sensitivity, on or off. It edits
// its own copy of the draft; Save hands that copy over, Cancel and Escape
// drop it. Save (and Return) work only while the draft is valid. A
// window-modal dialog 500 wide. Main thread only.
class ContentExcludeRuleEditorSheet : public QDialog {
    Q_OBJECT
public:
    explicit ContentExcludeRuleEditorSheet(const ContentExcludeRuleDraft& draft, QWidget* parent = nullptr);

    const ContentExcludeRuleDraft& draft() const { return m_draft; }

    // Cancel and Escape.
    std::function<void()> onCancel;
    // Save with the working copy; a message when it was refused, and the
    // sheet then stays open showing it.
    std::function<std::optional<QString>(const ContentExcludeRuleDraft&)> onSave;
    // The rules the draft must not duplicate, asked again after a refusal.
    std::function<QSet<QString>()> currentRuleKeys;

    QLabel* titleLabel() const { return m_title; }
    QComboBox* kindPicker() const { return m_kind; }
    QLineEdit* patternField() const { return m_pattern; }
    QPushButton* chooseButton() const { return m_choose; }
    QLabel* helpLabel() const { return m_help; }
    QLabel* errorLabel() const { return m_error; }
    QLineEdit* nameField() const { return m_name; }
    QCheckBox* caseSensitiveBox() const { return m_caseSensitive; }
    QCheckBox* enabledBox() const { return m_enabled; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* saveButton() const { return m_save; }
    // The folder chooser while it is open (object name "folderChooser").
    QFileDialog* folderChooser() const;

    // Sets the pattern from a chosen folder, written as the store keeps it
    // ("~/…" inside the home folder).
    void setChosenFolder(const QString& path);

public slots:
    void reject() override;

private:
    void chooseFolder();
    void save();
    void edited();
    void refresh();

    ContentExcludeRuleDraft m_draft;
    std::optional<QString> m_refusal;  // the last Save's refusal, until the next edit
    QLabel* m_title = nullptr;
    QComboBox* m_kind = nullptr;
    QLineEdit* m_pattern = nullptr;
    QPushButton* m_choose = nullptr;
    QLabel* m_help = nullptr;
    QLabel* m_error = nullptr;
    QLineEdit* m_name = nullptr;
    QCheckBox* m_caseSensitive = nullptr;
    QCheckBox* m_enabled = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_save = nullptr;
};
