#pragma once

#include <QToolBar>

class QAction;
class QActionGroup;
class QDoubleSpinBox;
class QFontComboBox;
class QTextCharFormat;
class QTextEdit;

// The formatting bar of the rich-text editor: family, size, bold, italic,
// underline, text colour and alignment of the selection (or of what is
// typed next), and showing those of the text at the caret.
class TextFormatBar : public QToolBar {
    Q_OBJECT
public:
    explicit TextFormatBar(QTextEdit* editor, QWidget* parent = nullptr);

    QFontComboBox* familyBox() const { return m_family; }
    QDoubleSpinBox* sizeBox() const { return m_size; }
    QAction* boldAction() const { return m_bold; }
    QAction* italicAction() const { return m_italic; }
    QAction* underlineAction() const { return m_underline; }
    QAction* colorAction() const { return m_color; }
    QActionGroup* alignmentGroup() const { return m_alignment; }

    // Shows the format at the caret.
    void updateFromEditor();
    // Hidden (plain text), its keys do nothing either.
    void setVisible(bool visible) override;

private:
    void merge(const QTextCharFormat& format);

    QTextEdit* m_editor;
    QFontComboBox* m_family = nullptr;
    QDoubleSpinBox* m_size = nullptr;
    QAction* m_bold = nullptr;
    QAction* m_italic = nullptr;
    QAction* m_underline = nullptr;
    QAction* m_color = nullptr;
    QActionGroup* m_alignment = nullptr;
    bool m_updating = false;
};
