#include "Velmo/PasteboardViewer/PasteboardViewerWindow.h"

#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Windows/WindowRouter.h"

#include <QEvent>

PasteboardViewerWindowRequests::PasteboardViewerWindowRequests(WindowViewModel& windowViewModel,
                                                               PasteboardViewerEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_environment(std::move(environment))
{
}

PasteboardViewerWindowRequests::~PasteboardViewerWindowRequests()
{
    delete m_window;
}

void PasteboardViewerWindowRequests::install(WindowRouter& router)
{
    router.registerWindow(WindowViewModel::WindowType::Kind::pasteboardViewer,
                          [this](const WindowViewModel::WindowType&) { showPasteboardViewerWindow(); });
}

void PasteboardViewerWindowRequests::showPasteboardViewerWindow()
{
    if (!m_window) {
        m_window = new PasteboardViewerScreen(m_environment);
        m_window->setAttribute(Qt::WA_DeleteOnClose);
        m_window->installEventFilter(this);
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

bool PasteboardViewerWindowRequests::eventFilter(QObject* watched, QEvent* event)
{
    // The type first: while the window is destroyed it is no longer a
    // PasteboardViewerScreen, and comparing it with the pointer would cast it.
    if (event->type() == QEvent::Close && watched == m_window) {
        // After the window's own close handling: the application may go back
        // to having no window.
        QMetaObject::invokeMethod(
            this, [this] { m_windowViewModel.accessoryModePublisher.set(platform::Unit{}); }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}
