/*
 * Builds a plain top-level window on first request, puts one main container into it and saves its
 * geometry when it closes. An event filter on the window notices the close, so the window itself
 * needs no subclass. restoreFrame reads the saved rectangle back through initialFrame, which falls
 * back to a frame based on the panel's.
 */
#include "Velmo/Panel/MainWindowController.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Panel/MainContainerViewController.h"

#include <QEvent>
#include <QGridLayout>

#include <cmath>

VELMO_LOGGING_CATEGORY(lcMainWindow, "app.velmo.Velmo.MainWindow")

MainWindowController::MainWindowController(std::shared_ptr<platform::UserDefaults> defaults, QObject* parent)
    : QObject(parent), m_defaults(defaults ? std::move(defaults) : AppSettings::sharedDefaultsPointer())
{
}

// The window has no parent that would delete it. The QPointer reads null if it is already gone,
// and deleting null does nothing.
MainWindowController::~MainWindowController()
{
    qCDebug(lcMainWindow) << "MainWindowController deinit";
    delete m_window.data();
}

QWidget* MainWindowController::window()
{
    if (!m_window)
        loadWindow();
    return m_window;
}

void MainWindowController::loadWindow()
{
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("standaloneWindow"));
    window->setWindowTitle(QStringLiteral("Velmo"));
    window->setMinimumSize(320, 240);
    window->resize(360, 660);
    auto* layout = new QGridLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    window->installEventFilter(this);
    m_window = window;
    qCDebug(lcMainWindow) << "MainWindowController did load";
}

void MainWindowController::setContentViewController(MainContainerViewController* container)
{
    QWidget* w = window();
    // deleteLater puts the deletion off until the event loop runs, so the old container can still
    // finish a handler that led here.
    if (m_container)
        m_container->deleteLater();
    m_container = container;
    static_cast<QGridLayout*>(w->layout())->addWidget(container, 0, 0);
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // The close is only observed: the base filter returns false, so the window still receives the
    // event.
    if (watched == m_window && event->type() == QEvent::Close)
        windowWillClose();
    return QObject::eventFilter(watched, event);
}

void MainWindowController::windowWillClose()
{
    qCDebug(lcMainWindow) << "MainWindowController will close";
    std::optional<QRectF> frame;
    if (m_window)
        frame = QRectF(m_window->geometry());
    AppSettings::setRect(*m_defaults, frame, rawValue(AppSettingsKey::detachedWindowRect));
    emit windowClosing();
}

QRectF MainWindowController::initialFrame(const std::optional<QRectF>& stored, const QRectF& panelFrame)
{
    // The finite checks also protect restoreFrame, since lround has no defined result for NaN or
    // infinity.
    if (stored && std::isfinite(stored->x()) && std::isfinite(stored->y()) && std::isfinite(stored->width()) &&
        std::isfinite(stored->height()) && stored->width() > 0 && stored->height() > 0)
        return *stored;
    // A panel at (100, 50) sized 360 × 640 gives (100, 70) and 360 × 660.
    return QRectF(panelFrame.x(), panelFrame.y() + 20, panelFrame.width(), panelFrame.height() + 20);
}

void MainWindowController::restoreFrame(const QRectF& panelFrame)
{
    const QRectF frame =
        initialFrame(AppSettings::rect(*m_defaults, rawValue(AppSettingsKey::detachedWindowRect)), panelFrame);
    window()->setGeometry(QRect(int(std::lround(frame.x())), int(std::lround(frame.y())), int(std::lround(frame.width())),
                                int(std::lround(frame.height()))));
}
