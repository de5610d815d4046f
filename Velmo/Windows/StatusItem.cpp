#include "Velmo/Windows/StatusItem.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Windows/StatusMenu.h"
#include "Velmo/Windows/WindowRouter.h"

#include <QApplication>
#include <QFileInfo>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QStyle>
#include <QUrl>

VELMO_LOGGING_CATEGORY(lcStatusItem, "app.velmo.Velmo.AppDelegate")

namespace {

// Tray icons have no alpha or highlight of their own: the disabled form,
// drawn at a size only when a tray asks for it.
class DimmedIconEngine : public QIconEngine {
public:
    explicit DimmedIconEngine(QIcon icon)
        : m_icon(std::move(icon))
    {
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State state) override
    {
        return m_icon.pixmap(size, QIcon::Disabled, state);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap shown = pixmap(rect.size() * ratio, mode, state);
        shown.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, shown);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}};
    }
    QIconEngine* clone() const override { return new DimmedIconEngine(m_icon); }

private:
    QIcon m_icon;
};

QIcon dimmedIcon(const QIcon& icon)
{
    return QIcon(new DimmedIconEngine(icon));
}

} // namespace

StatusItem::StatusItem(WindowViewModel& windowViewModel, WindowRouter& router, MenuActions& actions,
                       PasteboardMonitor* monitor, std::shared_ptr<platform::UserDefaults> settings, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_router(router)
    , m_actions(actions)
    , m_monitor(monitor)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
{
    m_router.setStatusItem(&m_tray);
    m_tray.setContextMenu(&m_menu);
    connect(&m_menu, &QMenu::aboutToShow, this, &StatusItem::rebuildMenu);
    connect(&m_tray, &QSystemTrayIcon::activated, this, &StatusItem::activated);
    if (m_monitor)
        connect(m_monitor, &PasteboardMonitor::monitoringChanged, this, &StatusItem::refresh);
    rebuildMenu();
    refresh();
}

StatusItem::~StatusItem()
{
    m_router.setStatusItem(nullptr);
}

void StatusItem::install()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (!m_toldNoTray)
            qCInfo(lcStatusItem) << "This desktop has no system tray; Velmo keeps running without a status item "
                                    "(open it with the shortcut or by starting Velmo again).";
        m_toldNoTray = true;
        return;
    }
    refresh();
    m_tray.show();
}

void StatusItem::remove()
{
    m_tray.hide();
}

void StatusItem::activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        m_router.statusItemClicked();
}

void StatusItem::rebuildMenu()
{
    const bool alternate = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
    fillMainMenu(m_menu, m_actions, m_windowViewModel, *m_settings, alternate);
}

void StatusItem::showSaveFailure(const QString& message)
{
    m_failure = message;
    refresh();
}

void StatusItem::clearSaveFailure()
{
    if (m_failure.isEmpty())
        return;
    m_failure.clear();
    refresh();
}

QString StatusItem::startHintText(const std::optional<Shortcut>& showInterface, bool grabbed)
{
    if (showInterface && !grabbed)
        return platform::formatLocalized(
            platform::localized(QStringLiteral("hud.start-hint.shortcut-taken"),
                                QStringLiteral("%@ is taken by another program. Start Velmo again to change it.")),
            {showInterface->description()});
    if (showInterface)
        return platform::formatLocalized(
            platform::localized(QStringLiteral("hud.start-hint.shortcut"), QStringLiteral("Press %@ to open Velmo")),
            {showInterface->description()});
    return platform::localized(QStringLiteral("hud.start-hint.launch"),
                               QStringLiteral("Velmo is running: start it again to open it"));
}

QIcon StatusItem::velmoIcon(bool paused)
{
    // Read and parsed once: the window icon and every refresh share it.
    static const QIcon icon(QStringLiteral(":/icons/velmo.svg"));
    return paused ? dimmedIcon(icon) : icon;
}

QIcon StatusItem::statusIcon(const platform::UserDefaults& settings)
{
    if (const auto name = settings.string(rawValue(AppSettingsKey::statusIconName)); name && !name->isEmpty()) {
        const QUrl url(*name);
        // Only a local file: a network address is never fetched.
        const QString path = url.isLocalFile() ? url.toLocalFile() : url.scheme().isEmpty() ? *name : QString();
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            QImageReader reader(path);
            const QImage image = reader.read();
            if (!image.isNull())
                return QIcon(QPixmap::fromImage(image));
        }
    }
    return velmoIcon(false);
}

void StatusItem::refresh()
{
    if (!m_failure.isEmpty()) {
        m_state = State::saveFailing;
        m_tray.setIcon(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
        m_tray.setToolTip(m_failure);
        return;
    }
    const bool running = m_monitor ? m_monitor->isTimerRunning() : !m_windowViewModel.stopMonitorPasteboard();
    m_state = running ? State::monitoring : State::paused;
    const QIcon icon = statusIcon(*m_settings);
    m_tray.setIcon(running ? icon : dimmedIcon(icon));
    m_tray.setToolTip(running ? QStringLiteral("Velmo") : QApplication::tr("Velmo (monitoring paused)"));
}
