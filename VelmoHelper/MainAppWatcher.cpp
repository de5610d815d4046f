/*
 * Tracks the running Velmo through the pid in its lock file and supplies the helper's real
 * environment. Folder changes, process exits and launches noted by openApplication all lead to
 * refresh(), which works out the running process anew, moves the exit watch to it and emits the
 * list. The pid last launched by the helper serves as a fallback until the lock names a live
 * Velmo.
 */
#include "VelmoHelper/MainAppWatcher.h"

#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Desktop/Processes.h"
#include "VelmoHelper/HelperDiagnostics.h"
#include "VelmoHelper/HelperIdentity.h"
#include "VelmoHelper/HelperLaunchPolicy.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>

MainAppWatcher::MainAppWatcher(QString lockPath, QString bundleIdentifier, QObject* parent)
    : QObject(parent)
    , m_lockPath(std::move(lockPath))
    , m_bundleIdentifier(std::move(bundleIdentifier))
    , m_exitWatcher(new platform::ProcessExitWatcher(this))
{
    connect(&m_folderWatcher, &QFileSystemWatcher::directoryChanged, this, &MainAppWatcher::refresh);
    connect(m_exitWatcher, &platform::ProcessExitWatcher::exited, this, &MainAppWatcher::refresh);
}

MainAppWatcher::~MainAppWatcher() = default;

std::optional<RunningApplication> MainAppWatcher::velmoProcess(qint64 pid) const
{
    if (pid <= 0)
        return std::nullopt;
    // No information means no such process can be read, so a pid left behind in the lock after a
    // crash counts as not running.
    const auto info = platform::processes::info(pid);
    if (!info)
        return std::nullopt;
    // A stale pid that now names another program is not Velmo.
    const QString program = info->executablePath.isEmpty() ? info->name : QFileInfo(info->executablePath).fileName();
    if (program != QStringLiteral("Velmo"))
        return std::nullopt;
    RunningApplication app;
    app.bundleIdentifier = m_bundleIdentifier;
    app.pid = pid;
    if (info->launchDate.isValid())
        app.launchDate = info->launchDate;
    return app;
}

QList<RunningApplication> MainAppWatcher::runningApplications() const
{
    QFile file(m_lockPath);
    if (!m_lockPath.isEmpty() && file.open(QIODevice::ReadOnly)) {
        // QLockFile's content: the pid on the first line.
        bool ok = false;
        // The read is capped at 64 bytes, and trimming removes the line end. An empty or garbled
        // first line leaves `ok` false and falls through to the launched pid.
        const qint64 pid = file.readLine(64).trimmed().toLongLong(&ok);
        if (ok)
            if (const auto app = velmoProcess(pid))
                return {*app};
    }
    // The noted pid is never cleared; it is checked again on each call, so it stops counting once
    // its process ends. The initial 0 is rejected by velmoProcess().
    if (const auto app = velmoProcess(m_launchedPid))
        return {*app};
    return {};
}

void MainAppWatcher::noteLaunched(qint64 pid)
{
    m_launchedPid = pid;
    // Deferred to the event loop so that `changed` is not emitted from inside the caller's launch.
    // Before subscribe() the pid is only stored, and subscribe() then picks it up in its own
    // refresh.
    QTimer::singleShot(0, this, [this] {
        if (m_subscribed)
            refresh();
    });
}

void MainAppWatcher::subscribe()
{
    // The folder is watched, not the lock file, because QFileSystemWatcher drops a file once it is
    // removed, and the lock comes and goes. An empty path must be skipped: its absolute folder
    // would be the current directory.
    const QString folder = QFileInfo(m_lockPath).absolutePath();
    if (!m_lockPath.isEmpty())
        m_folderWatcher.addPath(folder);
    m_subscribed = true;
    // Runs after the watch is in place, so a lock taken between the two steps is not missed.
    refresh();
}

void MainAppWatcher::refresh()
{
    const QList<RunningApplication> apps = runningApplications();
    const qint64 pid = apps.isEmpty() ? 0 : apps.front().pid;
    // The exit watch moves only when the pid changes, but the list is emitted either way, so
    // receivers must accept the same list twice in a row.
    if (pid != m_watchedPid) {
        if (m_watchedPid)
            m_exitWatcher->unwatch(m_watchedPid);
        m_watchedPid = pid;
        // Without an exit watch the end of this process would go unnoticed, so it is reported as
        // not running. Resetting the pid to 0 lets the next refresh try the watch again.
        if (pid && !m_exitWatcher->watch(pid)) {
            m_watchedPid = 0;
            emit changed({});
            return;
        }
    }
    emit changed(apps);
}

namespace {

// processes::launch reports a missing file as Cocoa 260 itself; a program
// being replaced fails its exec with ETXTBSY, which only shows in the text.
platform::Error launchError(const platform::Error& error)
{
    // strerror() gives the wording in the current locale, so the search is not tied to English.
    // The added ETXTBSY error is what LaunchErrorDetails recognises as an update in progress.
    const QString busy = QString::fromLocal8Bit(std::strerror(ETXTBSY));
    if (!error.is(platform::ErrorDomain::Cocoa, platform::CocoaError::FileReadNoSuchFile)
        && error.localizedDescription().contains(busy, Qt::CaseInsensitive))
        return error.withUnderlying(platform::Error(platform::ErrorDomain::Posix, ETXTBSY, busy));
    return error;
}

} // namespace

HelperEnvironment systemHelperEnvironment(MainAppWatcher* watcher, std::function<void()> terminate)
{
    // Turns null when the watcher is destroyed, so a launch after that skips noteLaunched().
    QPointer<MainAppWatcher> guardedWatcher(watcher);
    HelperEnvironment env;
    env.openSuite = &HelperIdentity::openSuite;
    env.now = &HelperIdentity::currentDate;
    env.clock = &platform::Clock::system();
    env.runningApplications = [watcher] { return watcher->runningApplications(); };
    env.resolveMainApp = [] {
        return HelperLaunchPolicy::resolveMainAppURL(QCoreApplication::applicationFilePath(), platform::applicationFolders());
    };
    env.bundleUpdateReason = [](const QString& path) {
        return HelperLaunchPolicy::bundleUpdateReason(path, HelperIdentity::currentDate());
    };
    env.openApplication = [guardedWatcher](const QString& path, HelperEnvironment::LaunchCompletion completion) {
        // Exactly one of the two is set when the completion is queued: `app` after a launch,
        // `error` after a platform::Error.
        std::optional<RunningApplication> app;
        std::optional<platform::Error> error;
        try {
            const platform::ProcessInfo info = platform::processes::launch(path);
            RunningApplication launched;
            launched.bundleIdentifier = HelperIdentity::mainAppBundleIdentifier();
            launched.pid = info.pid;
            if (info.launchDate.isValid())
                launched.launchDate = info.launchDate;
            app = launched;
            if (guardedWatcher)
                guardedWatcher->noteLaunched(info.pid);
        } catch (const platform::Error& e) {
            error = launchError(e);
        }
        // The completion continues on a later turn, as a workspace's would.
        QTimer::singleShot(0, [completion, app, error] { completion(app, error); });
    };
    env.captureSnapshot = [] {
        return LaunchResourceSnapshot::capture(LaunchResourceSnapshot::resourceDiskURL(HelperIdentity::appGroupIdentifier()));
    };
    env.record = [](DiagnosticLevel level, const DiagnosticEventName& name, DiagnosticOutcome outcome,
                    DiagnosticMetadata metadata) {
        // Each event gets its own id and the time of this call.
        HelperDiagnostics::helperDiagnosticClient()->capture(level, name, QUuid::createUuid(), HelperIdentity::currentDate(),
                                                             outcome, std::nullopt, std::nullopt, std::move(metadata));
    };
    env.terminate = std::move(terminate);
    return env;
}
