#include "Velmo/Editors/EditImageViewController.h"

#include "Platform/Core/Localization.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

using platform::formatLocalized;
using platform::localized;

EditImageViewController::EditImageViewController(const QString& editorName, QWidget* parent)
    : QWidget(parent, parent ? Qt::WindowFlags() : Qt::WindowFlags(Qt::Dialog))
{
    setObjectName(QStringLiteral("EditImageWindow"));
    setWindowTitle(localized(QStringLiteral("menu.edit-image"), QStringLiteral("Edit Image")));
    auto* layout = new QVBoxLayout(this);
    m_editingLabel = new QLabel(
        formatLocalized(localized(QStringLiteral("edit-image.editing-in-%@"), QStringLiteral("Editing in %@")), {editorName}),
        this);
    m_editingLabel->setObjectName(QStringLiteral("editingLabel"));
    // Still until shown: the indicator starts with the window.
    m_progressIndicator = new QProgressBar(this);
    m_progressIndicator->setObjectName(QStringLiteral("progressIndicator"));
    m_progressIndicator->setRange(0, 1);
    m_progressIndicator->setValue(0);
    m_progressIndicator->setTextVisible(false);
    // An editor that hands the file to an instance already running exits at
    // once, so its exit does not end the edit: Done does.
    m_doneButton = new QPushButton(localized(QStringLiteral("common.done"), QStringLiteral("Done")), this);
    m_doneButton->setObjectName(QStringLiteral("doneButton"));
    m_doneButton->setDefault(true);
    layout->addWidget(m_editingLabel);
    layout->addWidget(m_progressIndicator);
    layout->addWidget(m_doneButton, 0, Qt::AlignRight);
    connect(m_doneButton, &QPushButton::clicked, this, &EditImageViewController::doneClicked);
}

bool EditImageViewController::isAnimating() const
{
    return m_progressIndicator->isVisible() && m_progressIndicator->minimum() == 0
        && m_progressIndicator->maximum() == 0;
}

void EditImageViewController::present()
{
    if (isWindow()) {
        resize(320, sizeHint().height());
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    show();
    window()->raise();
    window()->activateWindow();
}

void EditImageViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A busy bar: the style animates it while it is visible.
    m_progressIndicator->setRange(0, 0);
}
