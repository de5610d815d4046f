/*
 * Builds a toolbar that formats the text of one QTextEdit and shows the format at its caret. A
 * change on the bar becomes a QTextCharFormat holding just the changed property, which merge()
 * puts into the editor; alignment goes to the editor directly. In the other direction, the
 * editor's caret and format signals run updateFromEditor(), which sets the controls. The flag
 * m_updating and the signal blockers keep that second path from feeding back into the first. The
 * bar keeps a plain pointer to the editor, so the editor has to exist for as long as the bar is
 * used.
 */
#include "Velmo/Editors/TextFormatBar.h"

#include "Platform/Core/Localization.h"
#include "Velmo/AppCore/InterfaceUtilities.h"

#include <QActionGroup>
#include <QColorDialog>
#include <QDoubleSpinBox>
#include <QFontComboBox>
#include <QSignalBlocker>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

using platform::localized;

TextFormatBar::TextFormatBar(QTextEdit* editor, QWidget* parent)
    : QToolBar(parent)
    , m_editor(editor)
{
    setObjectName(QStringLiteral("formatBar"));
    setWindowTitle(localized(QStringLiteral("edit-text.format-bar"), QStringLiteral("Format")));
    setMovable(false);
    // No menu to hide the bar: nothing would bring it back.
    setContextMenuPolicy(Qt::PreventContextMenu);

    m_family = new QFontComboBox(this);
    m_family->setToolTip(localized(QStringLiteral("edit-text.font-family"), QStringLiteral("Font")));
    addWidget(m_family);
    interface::labelForScreenReaders(m_family, m_family->toolTip());
    connect(m_family, &QFontComboBox::currentFontChanged, this, [this](const QFont& font) {
        QTextCharFormat format;
        format.setFontFamilies({font.family()});
        merge(format);
    });

    m_size = new QDoubleSpinBox(this);
    m_size->setRange(1, 999);
    // Sizes are shown in whole points. A run of 9.75 pt appears as 10 but keeps its 9.75, because
    // updateFromEditor() never writes the shown value back.
    m_size->setDecimals(0);
    m_size->setSuffix(QStringLiteral(" pt"));
    m_size->setToolTip(localized(QStringLiteral("edit-text.font-size"), QStringLiteral("Size")));
    addWidget(m_size);
    connect(m_size, &QDoubleSpinBox::valueChanged, this, [this](double size) {
        QTextCharFormat format;
        format.setFontPointSize(size);
        merge(format);
    });
    addSeparator();

    // Makes one checkable button. `apply` sets a single property on an empty format, so a click on
    // Bold leaves family, size and colour alone; it is copied into the connection because that
    // outlives this constructor.
    const auto toggle = [this](const QString& key, const QString& english, const QString& symbol,
                               const QKeySequence& keys, auto apply) {
        QAction* action = addAction(symbol);
        action->setToolTip(localized(key, english));
        // The button shows a letter; a screen reader says what it does.
        widgetForAction(action)->setAccessibleName(action->toolTip());
        action->setCheckable(true);
        action->setShortcut(keys);
        // The keys work while the text has the focus, as well as on the bar.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        m_editor->addAction(action);
        // triggered, unlike toggled, is not emitted by setChecked(), so updateFromEditor() can set
        // the check marks without formatting any text.
        connect(action, &QAction::triggered, this, [this, apply](bool on) {
            QTextCharFormat format;
            apply(format, on);
            merge(format);
        });
        return action;
    };
    m_bold = toggle(QStringLiteral("edit-text.bold"), QStringLiteral("Bold"), QStringLiteral("B"), QKeySequence::Bold,
                    [](QTextCharFormat& f, bool on) { f.setFontWeight(on ? QFont::Bold : QFont::Normal); });
    m_italic = toggle(QStringLiteral("edit-text.italic"), QStringLiteral("Italic"), QStringLiteral("I"),
                      QKeySequence::Italic, [](QTextCharFormat& f, bool on) { f.setFontItalic(on); });
    m_underline = toggle(QStringLiteral("edit-text.underline"), QStringLiteral("Underline"), QStringLiteral("U"),
                         QKeySequence::Underline, [](QTextCharFormat& f, bool on) { f.setFontUnderline(on); });
    {
        // Each letter is drawn in the style it applies; starting from the action's own font keeps
        // its family and size.
        QFont font = m_bold->font();
        font.setBold(true);
        m_bold->setFont(font);
        font = m_italic->font();
        font.setItalic(true);
        m_italic->setFont(font);
        font = m_underline->font();
        font.setUnderline(true);
        m_underline->setFont(font);
    }

    m_color = addAction(localized(QStringLiteral("edit-text.color"), QStringLiteral("Colour…")));
    connect(m_color, &QAction::triggered, this, [this] {
        const QColor color = QColorDialog::getColor(m_editor->textColor(), window());
        // Cancelling the dialog returns an invalid colour, and the text then keeps the one it has.
        if (!color.isValid())
            return;
        QTextCharFormat format;
        format.setForeground(color);
        merge(format);
    });
    addSeparator();

    // The group is exclusive by default, so choosing one alignment unchecks the others.
    m_alignment = new QActionGroup(this);
    const struct {
        const char* key;
        const char* english;
        const char* symbol;
        // AlignAbsolute keeps left and right from being mirrored in right-to-left paragraphs.
        Qt::Alignment alignment;
    } alignments[] = {
        {"edit-text.align-left", "Align Left", "⇤", Qt::AlignLeft | Qt::AlignAbsolute},
        {"edit-text.align-center", "Centre", "↔", Qt::AlignHCenter},
        {"edit-text.align-right", "Align Right", "⇥", Qt::AlignRight | Qt::AlignAbsolute},
        {"edit-text.justify", "Justify", "≡", Qt::AlignJustify},
    };
    for (const auto& a : alignments) {
        QAction* action = addAction(QString::fromUtf8(a.symbol));
        action->setToolTip(localized(QString::fromLatin1(a.key), QString::fromUtf8(a.english)));
        widgetForAction(action)->setAccessibleName(action->toolTip());
        action->setCheckable(true);
        action->setData(int(a.alignment));
        m_alignment->addAction(action);
        connect(action, &QAction::triggered, this, [this, alignment = a.alignment] {
            if (!m_updating)
                m_editor->setAlignment(alignment);
        });
    }

    connect(m_editor, &QTextEdit::currentCharFormatChanged, this, &TextFormatBar::updateFromEditor);
    // Needed beside the format signal: moving between two paragraphs that differ only in alignment
    // leaves the character format unchanged.
    connect(m_editor, &QTextEdit::cursorPositionChanged, this, &TextFormatBar::updateFromEditor);
    updateFromEditor();
}

void TextFormatBar::setVisible(bool visible)
{
    QToolBar::setVisible(visible);
    // These shortcuts are registered on the editor too, so hiding the bar alone would leave them
    // working. The null check covers a call before the buttons exist.
    for (QAction* action : {m_bold, m_italic, m_underline})
        if (action)
            action->setEnabled(visible);
}

void TextFormatBar::merge(const QTextCharFormat& format)
{
    if (m_updating)
        return;
    QTextCursor cursor = m_editor->textCursor();
    // Merging keeps the properties that `format` does not set: italic on a bold 9 pt run leaves it
    // bold and 9 pt.
    cursor.mergeCharFormat(format);
    // With no selection, this is what gives the next typed characters the format.
    m_editor->mergeCurrentCharFormat(format);
}

void TextFormatBar::updateFromEditor()
{
    m_updating = true;
    const QTextCharFormat format = m_editor->currentCharFormat();
    const QFont font = format.font();
    {
        // setCurrentFont() and setValue() emit the same signals as a user's choice, and those lead
        // to merge().
        const QSignalBlocker b1(m_family);
        const QSignalBlocker b2(m_size);
        m_family->setCurrentFont(font);
        // pointSizeF() is -1 for a font sized in pixels; the editor's own size is shown instead.
        m_size->setValue(font.pointSizeF() > 0 ? font.pointSizeF() : m_editor->font().pointSizeF());
    }
    m_bold->setChecked(font.bold());
    m_italic->setChecked(font.italic());
    m_underline->setChecked(font.underline());
    const Qt::Alignment alignment = m_editor->alignment();
    for (QAction* action : m_alignment->actions())
        action->setChecked((Qt::Alignment(action->data().toInt()) & Qt::AlignHorizontal_Mask)
                           == (alignment & Qt::AlignHorizontal_Mask));
    m_updating = false;
}
