/*
 * Keeps one About view filling the pane, replacing it when shown with Alt held.
 */
#include "Velmo/Settings/AboutViewController.h"
#include "Platform/Desktop/Keys.h"

#include <QGuiApplication>
#include <QResizeEvent>

AboutViewController::AboutViewController(AboutViewServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    // Comes first, as the new view takes its geometry from rect().
    resize(770, 320);
    installAboutView(false);
}

void AboutViewController::installAboutView(bool debugMode)
{
    // Never two views at once.
    delete m_view;
    m_view = new AboutView(m_services, debugMode, this);
    m_view->setGeometry(rect());
    m_view->show();
}

void AboutViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous shows, such as restoring a minimised window, leave the view alone.
    if (!event->spontaneous() && platform::keys::holdsOption(QGuiApplication::keyboardModifiers()))
        installAboutView(true);
}

void AboutViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_view)
        m_view->setGeometry(rect());
}
