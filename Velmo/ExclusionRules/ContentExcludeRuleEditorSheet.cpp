/*
 * Runs the form for one content rule and keeps a private draft in step with its widgets. Each
 * input writes its value into the draft and then calls edited(), which drops the last refusal and
 * lets refresh() work out the help text, the error line and the state of Save again. Save hands
 * the draft to the handler and closes only when no message comes back; a message stays on show
 * until the next edit. Leaving without saving goes through reject(), which tells the cancel
 * handler before the dialog ends. The font and colour helpers at the top also serve the rule list.
 */
#include "Velmo/ExclusionRules/ContentExcludeRuleEditorSheet.h"

#include "Platform/Core/Localization.h"
#include "Velmo/ExclusionRules/ContentRuleTexts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using platform::localized;

namespace contentrules {

QFont scaledFont(QFont font, double factor)
{
    // A QFont carries either a point size or a pixel size and reports -1 for the other, so the one
    // in use is scaled. Pixel sizes are cut to whole numbers and held at 8 or more: 13 at 0.85
    // gives 11, while 9 gives 7 and is raised to 8.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(qMax(8, int(font.pixelSize() * factor)));
    return font;
}

QColor secondaryColor(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

} // namespace contentrules

using contentrules::scaledFont;

ContentExcludeRuleEditorSheet::ContentExcludeRuleEditorSheet(const ContentExcludeRuleDraft& draft, QWidget* parent)
    : QDialog(parent)
    , m_draft(draft)
{
    setObjectName(QStringLiteral("contentRuleEditor"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(500);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);

    m_title = new QLabel(m_draft.isEditing()
                             ? localized(QStringLiteral("exclusion-rules.editor.edit-title"), QStringLiteral("Edit Content Rule"))
                             : localized(QStringLiteral("exclusion-rules.editor.add-title"), QStringLiteral("Add Content Rule")));
    QFont headline = scaledFont(font(), 1.15);
    headline.setBold(true);
    m_title->setFont(headline);
    setWindowTitle(m_title->text());
    column->addWidget(m_title);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_kind = new QComboBox;
    // The entries follow allCases(), so a row number doubles as an index into that list. The
    // change handler below depends on this to turn the row back into a kind.
    for (ContentExcludeRuleKind kind : ContentExcludeRuleKinds::allCases())
        m_kind->addItem(ContentRuleTexts::displayName(kind), ContentExcludeRuleKinds::rawValue(kind));
    m_kind->setCurrentIndex(int(ContentExcludeRuleKinds::allCases().indexOf(m_draft.kind)));
    form->addRow(localized(QStringLiteral("exclusion-rules.editor.rule-type"), QStringLiteral("Match By")), m_kind);

    auto* patternBlock = new QVBoxLayout;
    patternBlock->setSpacing(4);
    auto* patternRow = new QHBoxLayout;
    patternRow->setSpacing(6);
    m_pattern = new QLineEdit(m_draft.pattern);
    m_pattern->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    patternRow->addWidget(m_pattern, 1);
    m_choose = new QPushButton(localized(QStringLiteral("exclusion-rules.editor.choose-folder"), QStringLiteral("Choose…")));
    // Push buttons in a dialog are auto-default and would take Return while focused. Turning that
    // off here and on Cancel leaves Return to Save.
    m_choose->setAutoDefault(false);
    patternRow->addWidget(m_choose);
    patternBlock->addLayout(patternRow);
    const QFont caption = scaledFont(font(), 0.85);
    m_help = new QLabel;
    m_help->setWordWrap(true);
    m_help->setFont(caption);
    QPalette helpPalette = m_help->palette();
    helpPalette.setColor(QPalette::WindowText, contentrules::secondaryColor(helpPalette));
    m_help->setPalette(helpPalette);
    patternBlock->addWidget(m_help);
    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("validationError"));
    m_error->setWordWrap(true);
    m_error->setFont(caption);
    QPalette red = m_error->palette();
    red.setColor(QPalette::WindowText, QColor(0xe0, 0x1b, 0x24));
    m_error->setPalette(red);
    patternBlock->addWidget(m_error);
    form->addRow(localized(QStringLiteral("exclusion-rules.editor.pattern"), QStringLiteral("Pattern")), patternBlock);

    m_name = new QLineEdit(m_draft.name);
    m_name->setPlaceholderText(
        localized(QStringLiteral("exclusion-rules.editor.name-placeholder"), QStringLiteral("e.g. NetEase UU Remote")));
    form->addRow(localized(QStringLiteral("exclusion-rules.editor.name"), QStringLiteral("Label (Optional)")), m_name);

    m_caseSensitive =
        new QCheckBox(localized(QStringLiteral("exclusion-rules.editor.case-sensitive"), QStringLiteral("Case Sensitive")));
    m_caseSensitive->setChecked(m_draft.isCaseSensitive);
    form->addRow(QString(), m_caseSensitive);
    m_enabled = new QCheckBox(localized(QStringLiteral("exclusion-rules.editor.enabled"), QStringLiteral("Enabled")));
    m_enabled->setChecked(m_draft.isEnabled);
    form->addRow(QString(), m_enabled);
    column->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")));
    m_cancel->setMinimumWidth(68);
    m_cancel->setAutoDefault(false);
    m_save = new QPushButton(localized(QStringLiteral("common.save"), QStringLiteral("Save")));
    m_save->setMinimumWidth(68);
    m_save->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    // The widgets got their starting values before these connections, so filling the form does not
    // count as an edit. The refresh() at the end sets the dependent parts once.
    connect(m_kind, &QComboBox::currentIndexChanged, this, [this](int index) {
        // An index outside the list, such as -1 for no current row, keeps the kind the draft
        // already has.
        m_draft.kind = ContentExcludeRuleKinds::allCases().value(index, m_draft.kind);
        edited();
    });
    connect(m_pattern, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_draft.pattern = text;
        edited();
    });
    connect(m_name, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_draft.name = text;
        edited();
    });
    connect(m_caseSensitive, &QCheckBox::toggled, this, [this](bool on) {
        m_draft.isCaseSensitive = on;
        edited();
    });
    connect(m_enabled, &QCheckBox::toggled, this, [this](bool on) {
        m_draft.isEnabled = on;
        edited();
    });
    connect(m_choose, &QPushButton::clicked, this, &ContentExcludeRuleEditorSheet::chooseFolder);
    connect(m_cancel, &QPushButton::clicked, this, &ContentExcludeRuleEditorSheet::reject);
    connect(m_save, &QPushButton::clicked, this, &ContentExcludeRuleEditorSheet::save);
    refresh();
    m_pattern->setFocus();
}

QFileDialog* ContentExcludeRuleEditorSheet::folderChooser() const
{
    return findChild<QFileDialog*>(QStringLiteral("folderChooser"));
}

void ContentExcludeRuleEditorSheet::chooseFolder()
{
    // One chooser at a time: it deletes itself on close, after which the lookup by name finds
    // nothing and the button works again.
    if (folderChooser())
        return;
    auto* chooser = new QFileDialog(this);
    chooser->setObjectName(QStringLiteral("folderChooser"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setDirectory(m_draft.homeDirectory.isEmpty() ? QDir::homePath() : m_draft.homeDirectory);
    // open() returns at once, so the result arrives through this signal. Dismissing the chooser
    // leaves the pattern as it was.
    connect(chooser, &QFileDialog::fileSelected, this, &ContentExcludeRuleEditorSheet::setChosenFolder);
    chooser->open();
}

void ContentExcludeRuleEditorSheet::setChosenFolder(const QString& path)
{
    if (path.isEmpty())
        return;
    const QString home = m_draft.homeDirectory.isEmpty() ? QDir::homePath() : m_draft.homeDirectory;
    // Writing to the field rather than to the draft sends the path through textChanged, so the
    // draft, the error line and Save follow just as they do for typed text.
    m_pattern->setText(ContentExcludePathNormalizer::normalizeForStorage(path, home));
}

void ContentExcludeRuleEditorSheet::edited()
{
    // A refusal applies to the draft as it was handed over. Without this reset Save would stay
    // disabled after the user had changed it.
    m_refusal.reset();
    refresh();
}

void ContentExcludeRuleEditorSheet::refresh()
{
    // A refusal from the handler takes precedence over the draft's own check; either one blocks
    // Save.
    const std::optional<QString> error = m_refusal ? m_refusal : m_draft.validationError();
    m_help->setText(ContentRuleTexts::helpText(m_draft.kind));
    m_pattern->setPlaceholderText(ContentRuleTexts::placeholder(m_draft.kind));
    m_choose->setVisible(m_draft.kind == ContentExcludeRuleKind::filePathPrefix);
    // While the pattern is empty an error is kept out of sight but still disables Save, so a form
    // with nothing typed shows no red line.
    const bool showError = error && !m_draft.pattern.isEmpty();
    m_error->setText(showError ? *error : QString());
    m_error->setVisible(showError);
    m_save->setEnabled(!error);
}

void ContentExcludeRuleEditorSheet::save()
{
    if (m_draft.validationError() || m_refusal)
        return;
    // Calling a copy keeps the function alive even if the call leads to this sheet's handlers
    // being replaced.
    const auto handler = onSave;
    const std::optional<QString> refusal = handler ? handler(m_draft) : std::nullopt;
    // The view retires a sheet with deleteLater(), so the object still exists here even if the
    // handler has already dismissed it.
    if (!refusal) {
        accept();
        return;
    }
    // With fresh keys validationError() judges the following edits against the present rules
    // instead of those known when the sheet opened.
    if (currentRuleKeys)
        m_draft.existingRuleKeys = currentRuleKeys();
    m_refusal = refusal;
    refresh();
}

// Besides Cancel and Escape, closing the dialog's window also ends here, because QDialog answers a
// close with reject(). The handler therefore hears of each of these ways out.
void ContentExcludeRuleEditorSheet::reject()
{
    // The handler may close this sheet and replace its handlers.
    if (const auto cancel = onCancel)
        cancel();
    QDialog::reject();
}
