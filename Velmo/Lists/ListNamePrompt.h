#pragma once

#include <QDialog>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

// The name prompt of list creation and renaming: a message, a 200 x 24
// field, "Save" (the default button) and "Cancel". Modal, transient for its
// parent's window.
class ListNamePrompt : public QDialog {
    Q_OBJECT
public:
    ListNamePrompt(const QString& message, const QString& text, QWidget* parent = nullptr);

    QLineEdit* field() const { return m_field; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    QString message() const;

    // Runs the prompt; the field's text unchanged on Save, none otherwise.
    static std::optional<QString> ask(QWidget* parent, const QString& message, const QString& text = {});

private:
    QLabel* m_message = nullptr;
    QLineEdit* m_field = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
};
