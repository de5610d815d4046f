#include "Velmo/Panel/PasteViewController.h"

#include "Velmo/Panel/SmallPanelViews.h"

#include <QVBoxLayout>

PasteViewController::PasteViewController(WindowViewModel& windowViewModel, QWidget* parent)
    : QWidget(parent), m_windowViewModel(windowViewModel)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_header = new MovableVisualEffectContainerView(this);
    m_header->setObjectName(QStringLiteral("headerView"));
    m_header->setFixedHeight(kHeaderHeight);
    layout->addWidget(m_header);
    m_browserArea = new QWidget(this);
    m_browserArea->setObjectName(QStringLiteral("browserArea"));
    m_browserArea->setAutoFillBackground(true);
    m_browserArea->setBackgroundRole(QPalette::Base);
    layout->addWidget(m_browserArea, 1);
}
