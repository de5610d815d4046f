// VelmoHelper: keeps Velmo running while "keep running in background" is on.
// No display, no window; it lies beside the Velmo program.

#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Core/BundleInfo.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Desktop/SystemEvents.h"
#include "VelmoHelper/HelperAppDelegate.h"
#include "VelmoHelper/HelperDiagnostics.h"
#include "VelmoHelper/HelperIdentity.h"
#include "VelmoHelper/HelperLaunchPolicy.h"
#include "VelmoHelper/MainAppWatcher.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    // One helper per identifier; a second one leaves at once.
    platform::SingleInstance instance(HelperIdentity::helperBundleIdentifier());
    try {
        if (!instance.claim())
            return 0;
    } catch (const platform::Error& e) {
        std::fprintf(stderr, "VelmoHelper: %s\n", qPrintable(e.localizedDescription()));
        return 0;
    }

    // Log-out, the app switching us off and power-off end the helper quietly:
    // nothing is relaunched into a closing session.
    platform::SystemEvents::catchTermination();
    auto* events = platform::SystemEvents::shared();
    bool quitting = false;
    const auto quit = [&quitting] {
        quitting = true;
        QCoreApplication::quit();
    };
    QObject::connect(events, &platform::SystemEvents::terminationRequested, &app, quit);
    QObject::connect(events, &platform::SystemEvents::willPowerOff, &app, quit);

    MainAppWatcher watcher(HelperIdentity::mainAppInstanceLockPath(), HelperIdentity::mainAppBundleIdentifier());
    HelperAppDelegate delegate(systemHelperEnvironment(&watcher, [] {
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }));

    QTimer::singleShot(0, &app, [&] {
        const auto suite = HelperIdentity::openSuite();
        if (suite)
            HelperLaunchPolicy::recordRunningBuild(HelperLaunchPolicy::currentBuild(), suite.get());
        HelperDiagnostics::recordHelperLaunch(HelperDiagnostics::helperDiagnosticClient());
        qCInfo(lcHelper).noquote() << "Velmo Helper started at" << HelperIdentity::currentDate().toString(Qt::ISODate);

        QObject::connect(events, &platform::SystemEvents::willSleep, &delegate, &HelperAppDelegate::handleWillSleep);
        QObject::connect(events, &platform::SystemEvents::didWake, &delegate, &HelperAppDelegate::handleDidWake);

        delegate.evaluateStartState();
        QObject::connect(&watcher, &MainAppWatcher::changed, &delegate, [&](const QList<RunningApplication>& apps) {
            if (!quitting)
                delegate.updateRunningState(apps);
        });
        watcher.subscribe();
    });

    const int code = app.exec();
    // Let queued journal appends finish, briefly.
    try {
        platform::blockingWait(HelperDiagnostics::helperDiagnosticClient()->waitForCaptures(), 2000);
    } catch (const std::exception&) {
    }
    return code;
}
