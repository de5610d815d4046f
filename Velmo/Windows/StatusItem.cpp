/*
 * Shows the monitoring state as a system tray icon with a tooltip and a menu. refresh() derives
 * icon and tooltip from the stored failure message, which wins over everything else, then from
 * whether monitoring runs. rebuildMenu() fills the one QMenu anew each time it is about to open or
 * a shortcut changes. spin() plays one turn of the icon from cached frames, but only in the
 * monitoring state that refresh() last recorded, and falls back to refresh() when that state
 * changes midway. install() makes the icon visible.
 */
#include "Velmo/Windows/StatusItem.h"
#include "Platform/Desktop/Keys.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Platform/Core/NotificationCenter.h"
#include "ShortcutKit/ShortcutManager.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Windows/GlobalShortcuts.h"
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
        // The requested mode is ignored: whatever a tray asks for, it gets the disabled form.
        return m_icon.pixmap(size, QIcon::Disabled, state);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        // The rectangle is in logical pixels and the pixmap in device pixels. At ratio 2, a 22x22
        // rectangle asks for a 44x44 pixmap, and marking that with ratio 2 makes it cover 22x22
        // again without blur.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap shown = pixmap(rect.size() * ratio, mode, state);
        shown.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, shown);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        // A fixed list, given without asking the wrapped icon, which may name no sizes of its own.
        return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}};
    }
    // QIcon calls this when a shared icon has to be detached; the caller owns the new engine.
    QIconEngine* clone() const override { return new DimmedIconEngine(m_icon); }

private:
    QIcon m_icon;
};

QIcon dimmedIcon(const QIcon& icon)
{
    // The QIcon takes ownership of the engine.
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
    // The router keeps a pointer to a member of this object, which is why the destructor sets it
    // back to null.
    m_router.setStatusItem(&m_tray);
    // The tray icon does not take ownership of the menu; both are members here.
    m_tray.setContextMenu(&m_menu);
    connect(&m_menu, &QMenu::aboutToShow, this, &StatusItem::rebuildMenu);
    connect(&m_tray, &QSystemTrayIcon::activated, this, &StatusItem::activated);
    if (m_monitor)
        connect(m_monitor, &PasteboardMonitor::monitoringChanged, this, &StatusItem::refresh);
    // Filled once now, so the menu has its items before it is first opened.
    rebuildMenu();
    refresh();
    // The tooltip and the menu name the shortcut as it is now. Observed once
    // the slot is defined: defining it stores its default and tells so.
    m_shortcutObservation = platform::NotificationCenter::defaultCenter().addObserver(
        ShortcutManager::shortcutConfigDidChange, nullptr,
        [this](const platform::Notification&) {
            refresh();
            rebuildMenu();
        },
        platform::NotificationCenter::Delivery::MainThread);
}

StatusItem::~StatusItem()
{
    m_router.setStatusItem(nullptr);
}

std::optional<Shortcut> StatusItem::openShortcut()
{
    return ShortcutManager::shared().shortcut(shortcutslots::showInterface());
}

void StatusItem::install()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // install() may be called again while there is still no tray; the message is logged only
        // the first time.
        if (!m_toldNoTray)
            qCInfo(lcStatusItem) << "This desktop has no system tray; Velmo keeps running without a status item "
                                    "(open it with the shortcut or by starting Velmo again).";
        m_toldNoTray = true;
        return;
    }
    // The state may have changed since the constructor, so the icon is brought up to date before
    // it appears.
    refresh();
    m_tray.show();
}

void StatusItem::remove()
{
    m_tray.hide();
}

void StatusItem::activated(QSystemTrayIcon::ActivationReason reason)
{
    // Only a plain click counts. The context menu opens through setContextMenu(), and other
    // reasons are ignored.
    if (reason == QSystemTrayIcon::Trigger)
        m_router.statusItemClicked();
}

void StatusItem::rebuildMenu()
{
    // Sampled at each rebuild, so holding the key while opening the menu selects the alternate
    // items.
    const bool alternate = platform::keys::optionHeldNow();
    // This has to clear out the previous contents, or every opening would add one more "Open
    // Velmo" item.
    fillMainMenu(m_menu, m_actions, m_windowViewModel, *m_settings, alternate);
    // First: opening Velmo, with the shortcut that does it from anywhere.
    const std::optional<Shortcut> shortcut = openShortcut();
    QString title = platform::localized(QStringLiteral("menu.open-velmo"), QStringLiteral("Open Velmo"));
    // QMenu shows the text after a tab in its shortcut column. It is display only and binds no key
    // here.
    if (shortcut)
        title += QLatin1Char('\t') + shortcut->description();
    auto* open = new QAction(title, &m_menu);
    open->setObjectName(QStringLiteral("openVelmo"));
    connect(open, &QAction::triggered, &m_router, &WindowRouter::statusItemClicked);
    // value(0) is null for an empty menu, and inserting before null appends. Otherwise the order
    // becomes the open item, the separator, then the former first item.
    QAction* first = m_menu.actions().value(0);
    m_menu.insertAction(first, open);
    m_menu.insertSeparator(first);
}

QIcon StatusItem::rotatedIcon(const QIcon& icon, qreal degrees, const QSize& size)
{
    QPixmap canvas(size);
    // A new QPixmap has undefined contents, so it is cleared before drawing.
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    // Rotation turns about the origin, so the origin is moved to the centre and back. For a 64x64
    // canvas that is (32, 32); without it the icon would swing out around the top left corner.
    painter.translate(size.width() / 2.0, size.height() / 2.0);
    painter.rotate(degrees);
    painter.translate(-size.width() / 2.0, -size.height() / 2.0);
    icon.paint(&painter, QRect(QPoint(0, 0), size));
    // The painter has to let go of the canvas before it is copied into the icon.
    painter.end();
    return QIcon(canvas);
}

void StatusItem::spin()
{
    // Without a tray nobody sees the turn: its frames woke the program ten
    // times for each copy.
    if (m_state != State::monitoring || !isInstalled())
        return;
    if (!m_spinTimer) {
        m_spinTimer = new QTimer(this);
        m_spinTimer->setTimerType(Qt::PreciseTimer);
        // A whole turn takes about 300 ms however many frames there are: ten frames would give 30
        // ms each.
        m_spinTimer->setInterval(300 / kSpinFrames);
        connect(m_spinTimer, &QTimer::timeout, this, [this] {
            // The first timeout shows frame 1, as frame 0 is the upright icon. The tick after the
            // last frame raises m_spinFrame to kSpinFrames and ends the turn, and so does leaving
            // the monitoring state.
            if (m_spinFrame < 0 || ++m_spinFrame >= kSpinFrames || m_state != State::monitoring) {
                // Whether the turn was completed is worked out before m_spinFrame is reset to -1,
                // the value for no turn.
                m_spinTimer->stop();
                // A whole turn ends on its upright frame; anything else shows the state anew.
                const bool turned = m_spinFrame >= kSpinFrames && m_state == State::monitoring && m_failure.isEmpty();
                m_spinFrame = -1;
                if (turned)
                    m_tray.setIcon(m_spinFrames.value(0));
                else
                    refresh();
                return;
            }
            m_tray.setIcon(m_spinFrames.value(m_spinFrame));
        });
    }
    // Drawing the turned icon costs more than the rest of a copy: drawn
    // again only when the icon is another.
    const QString source = statusIconPath(*m_settings);
    const QFileInfo file(source);
    // Path, modification time and size together identify the drawing, so a file replaced under the
    // same name is drawn again.
    const QString of = source.isEmpty() ? QString()
                                        : source + u'\n' + QString::number(file.lastModified().toMSecsSinceEpoch()) + u'\n'
            + QString::number(file.size());
    // The built-in icon has an empty key, which may match before anything was drawn; the isEmpty()
    // test makes sure of the first set.
    if (m_spinFrames.isEmpty() || of != m_spinFramesOf) {
        const QIcon icon = statusIcon(*m_settings);
        m_spinFrames.clear();
        // Frame 0 keeps the icon itself, not a pixmap of it. With ten frames, frame 3 is turned by
        // 108 degrees.
        for (int frame = 0; frame < kSpinFrames; ++frame)
            m_spinFrames << (frame == 0 ? icon : rotatedIcon(icon, 360.0 * frame / kSpinFrames));
        m_spinFramesOf = of;
    }
    // A copy during a turn starts it again from the upright icon.
    m_spinFrame = 0;
    // Starting a timer that is already running begins its interval anew.
    m_spinTimer->start();
}

void StatusItem::showSaveFailure(const QString& message)
{
    // Stays in force until clearSaveFailure(): each refresh() in between shows the warning again.
    m_failure = message;
    refresh();
}

void StatusItem::clearSaveFailure()
{
    // Leaving the icon alone when there is nothing to clear also spares a turn in progress from
    // being overwritten by refresh().
    if (m_failure.isEmpty())
        return;
    m_failure.clear();
    refresh();
}

// Three cases: a shortcut that could not be grabbed, one that works, and none at all. Without a
// shortcut, grabbed has no effect.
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

QString StatusItem::statusIconPath(const platform::UserDefaults& settings)
{
    const auto name = settings.string(rawValue(AppSettingsKey::statusIconName));
    if (!name || name->isEmpty())
        return {};
    const QUrl url(*name);
    // Only a local file: a network address is never fetched.
    return url.isLocalFile() ? url.toLocalFile() : url.scheme().isEmpty() ? *name : QString();
}

QIcon StatusItem::statusIcon(const platform::UserDefaults& settings)
{
    // A missing file, a directory or an image that cannot be decoded all end at the built-in icon.
    if (const QString path = statusIconPath(settings); !path.isEmpty() && QFileInfo(path).isFile()) {
        QImageReader reader(path);
        const QImage image = reader.read();
        if (!image.isNull())
            return QIcon(QPixmap::fromImage(image));
    }
    return velmoIcon(false);
}

void StatusItem::refresh()
{
    // Checked first, so a failure hides whether monitoring runs. Setting saveFailing also keeps
    // spin() from starting and ends a turn at its next tick.
    if (!m_failure.isEmpty()) {
        m_state = State::saveFailing;
        m_tray.setIcon(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
        m_tray.setToolTip(m_failure);
        return;
    }
    // The monitor's own timer decides when there is one; without a monitor, the view model's stop
    // flag stands in for it.
    const bool running = m_monitor ? m_monitor->isTimerRunning() : !m_windowViewModel.stopMonitorPasteboard();
    m_state = running ? State::monitoring : State::paused;
    const QIcon icon = statusIcon(*m_settings);
    m_tray.setIcon(running ? icon : dimmedIcon(icon));
    QString tip = running ? QStringLiteral("Velmo") : QApplication::tr("Velmo (monitoring paused)");
    // Adds a second line to the tooltip only while a shortcut is set.
    if (const std::optional<Shortcut> shortcut = openShortcut())
        tip += QLatin1Char('\n')
            + platform::formatLocalized(platform::localized(QStringLiteral("status-item.open-with-%@"),
                                                            QStringLiteral("Open with %@")),
                                        {shortcut->description()});
    m_tray.setToolTip(tip);
}
