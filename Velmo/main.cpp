#include "Platform/Core/Logging.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

VELMO_LOGGING_CATEGORY(lcApp, "app.velmo.Velmo.AppDelegate")

namespace {

// Velmo watches the X11 clipboard, grabs keys on the X11 root window and
// posts key events with XTest, so it always runs on Qt's xcb platform.
void chooseX11Platform()
{
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    if (session == "wayland" || (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY"))) {
        std::fprintf(stderr,
                     "Velmo: this is a Wayland session. Velmo runs through XWayland, but global shortcuts, "
                     "paste into other applications and source-application detection are off.\n");
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

} // namespace

int main(int argc, char** argv)
{
    chooseX11Platform();
    QApplication app(argc, argv);
    platform::logging::installRecentLogBuffer();
    AppSettings::registerDefaultsAndMigrate();
    QApplication::setApplicationName(QStringLiteral("Velmo"));
    QApplication::setOrganizationDomain(QStringLiteral("velmo.app"));
    QApplication::setQuitOnLastWindowClosed(false);

    QMenu menu;
    QAction* quit = menu.addAction(QApplication::tr("Quit Velmo"));
    QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);

    QSystemTrayIcon tray;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.setIcon(QApplication::style()->standardIcon(QStyle::SP_DialogSaveButton));
        tray.setToolTip(QStringLiteral("Velmo"));
        tray.setContextMenu(&menu);
        tray.show();
    } else {
        qCInfo(lcApp) << "This desktop has no system tray; Velmo keeps running without a status item.";
    }
    return app.exec();
}
