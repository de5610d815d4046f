/*
 * Fills the whole widget with one PasteViewController on the same window state, through a one-cell
 * grid with no margins or spacing.
 */
#include "Velmo/Panel/MainContainerViewController.h"

#include "Velmo/Panel/PasteViewController.h"

#include <QGridLayout>

MainContainerViewController::MainContainerViewController(WindowViewModel& windowViewModel, QWidget* parent)
    : QWidget(parent), m_windowViewModel(windowViewModel)
{
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_pasteViewController = new PasteViewController(m_windowViewModel, this);
    layout->addWidget(m_pasteViewController, 0, 0);
}
