/*
 * Builds a small modal dialog around one line of text and, through the static ask, runs it and
 * hands back what was typed. Both buttons go through the button box's accepted and rejected
 * signals to the dialog's result, which ask turns into a text or nothing.
 */
#include "Velmo/Lists/ListNamePrompt.h"

#include "Platform/Core/Localization.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using platform::localized;

ListNamePrompt::ListNamePrompt(const QString& message, const QString& text, QWidget* parent)
    : QDialog(parent ? parent->window() : nullptr)
{
    setObjectName(QStringLiteral("listNamePrompt"));
    setWindowTitle(QStringLiteral("Velmo"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    m_message = new QLabel(message, this);
    m_message->setWordWrap(true);
    layout->addWidget(m_message);
    m_field = new QLineEdit(text, this);
    m_field->setObjectName(QStringLiteral("nameField"));
    m_field->setFixedSize(200, 24);
    layout->addWidget(m_field);
    auto* buttons = new QDialogButtonBox(this);
    m_save = buttons->addButton(localized(QStringLiteral("common.save"), QStringLiteral("Save")), QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_save->setDefault(true);
    m_cancel = buttons->addButton(localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), QDialogButtonBox::RejectRole);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    // Push buttons in a dialog are auto-default, so a focused Cancel would otherwise take over
    // Enter from Save.
    m_cancel->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    m_field->selectAll();
    m_field->setFocus();
}

QString ListNamePrompt::message() const { return m_message->text(); }

// Blocks in exec's own event loop until the prompt ends. An emptied field with Save gives an empty
// string, not nullopt, so callers must tell the two apart.
std::optional<QString> ListNamePrompt::ask(QWidget* parent, const QString& message, const QString& text)
{
    ListNamePrompt prompt(message, text, parent);
    prompt.activateWindow();
    if (prompt.exec() != QDialog::Accepted)
        return std::nullopt;
    return prompt.field()->text();
}
