/*
 * Finds, starts and stops the helper process, and keeps its autostart entry in step with the app's
 * build. VelmoHelperProcess reads the pid from the lock file anew on each call and keeps no
 * process handle. HelperLoginItemService joins that process to an entry: registering touches the
 * entry alone, unregistering also stops the helper. HelperLoginItemController compares the build
 * records with the current builds and replaces the entry when they differ. It stores the
 * registered build only after a registration went through, so a failed attempt is made again on a
 * later call.
 */
#include "Velmo/Background/HelperLoginItem.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Processes.h"
#include "Platform/Desktop/SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QCoroSignal>

#include <csignal>

using namespace platform;

VelmoHelperProcess::VelmoHelperProcess(QString executable, QString instanceLockPath)
    : m_executable(std::move(executable)), m_lockPath(std::move(instanceLockPath))
{
}

std::shared_ptr<VelmoHelperProcess> VelmoHelperProcess::besideApplication(const QString& helperIdentifier)
{
    // Stays empty when the runtime folder cannot be had; runningPid then finds nothing and stop
    // has no effect.
    QString lock;
    try {
        lock = SingleInstance::runtimeFolder(helperIdentifier) + QStringLiteral("/instance.lock");
    } catch (const Error&) {
    }
    return std::make_shared<VelmoHelperProcess>(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("VelmoHelper")),
                                                lock);
}

std::optional<qint64> VelmoHelperProcess::runningPid() const
{
    if (m_lockPath.isEmpty())
        return std::nullopt;
    QFile file(m_lockPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    // Reads at most 32 bytes of the first line: "4711" and a line break give 4711, while an empty
    // file or other text leaves `ok` false.
    const qint64 pid = file.readLine(32).trimmed().toLongLong(&ok);
    // The pid is later passed to kill, where 0 and negative numbers address whole groups of
    // processes and 1 is the init process.
    if (!ok || pid <= 1)
        return std::nullopt;
    // Gives nothing for a process that has ended. Below, only the file name is compared, so a
    // helper started from another folder counts as ours too.
    const auto info = processes::info(pid);
    // Only our helper: a stale lock may name a pid that now belongs to anything.
    if (!info || QFileInfo(info->executablePath).fileName() != QFileInfo(m_executable).fileName())
        return std::nullopt;
    return pid;
}

bool VelmoHelperProcess::isRunning() const { return runningPid().has_value(); }

void VelmoHelperProcess::start()
{
    if (!isRunning())
        processes::launch(m_executable);
}

void VelmoHelperProcess::stop()
{
    // Only sends the signal and returns; the helper may still be running for a moment afterwards.
    if (const auto pid = runningPid())
        ::kill(pid_t(*pid), SIGTERM);
}

QCoro::Task<void> HelperProcessControl::stopAndWait()
{
    // The base class knows no process to watch, so it finishes as soon as stop returns. A control
    // that can wait overrides this.
    stop();
    co_return;
}

QCoro::Task<void> VelmoHelperProcess::stopAndWait()
{
    // Read once, so that the watch and the signal concern the same process.
    const auto pid = runningPid();
    if (!pid)
        co_return;
    // The watch is set up before the signal. The other way round, a helper that quits at once
    // could be gone before anyone listens, and the wait would run to its limit.
    ProcessExitWatcher watcher;
    if (!watcher.watch(*pid))
        co_return;
    ::kill(pid_t(*pid), SIGTERM);
    // Waits three seconds at most, and the result is not looked at: the caller goes on even if the
    // helper is still there.
    co_await qCoro(&watcher, &ProcessExitWatcher::exited, std::chrono::milliseconds(3000));
}

HelperLoginItemService::HelperLoginItemService(std::shared_ptr<LoginItemService> entry,
                                               std::shared_ptr<HelperProcessControl> process)
    : m_entry(std::move(entry)), m_process(std::move(process))
{
}

void HelperLoginItemService::unregisterItemNow()
{
    // The helper stops even when there was no entry to remove.
    struct Stop {
        HelperProcessControl* process;
        // Runs on return and on a throw alike, so an error from the entry reaches the caller with
        // the helper already told to stop. `stop` must not throw here, since an exception leaving
        // a destructor ends the program.
        ~Stop() { process->stop(); }
    } stop{m_process.get()};
    m_entry->unregisterItemNow();
}

QCoro::Task<void> HelperLoginItemService::unregisterItem()
{
    // A catch block cannot contain co_await, so the error is kept, the helper is awaited, and only
    // then is the error thrown.
    std::optional<Error> failure;
    try {
        m_entry->unregisterItemNow();
    } catch (const Error& e) {
        failure = e;
    }
    co_await m_process->stopAndWait();
    if (failure)
        throw *failure;
}

HelperLoginItemController::HelperLoginItemController(std::shared_ptr<LoginItemService> service)
    : m_service(std::move(service))
{
}

bool HelperLoginItemController::isServiceError(const Error& error, qint64 code)
{
    // Codes are unique only within their domain, so both must match.
    return error.domain() == LoginItemErrorDomain && error.code() == code;
}

void HelperLoginItemController::registerIgnoringAlreadyRegistered()
{
    try {
        m_service->registerItem();
    } catch (const Error& e) {
        // An entry that is already there is the state wanted, so it counts as success; other
        // errors go to the caller.
        if (!isServiceError(e, LoginItemError::AlreadyRegistered))
            throw;
    }
}

QCoro::Task<HelperLoginItemController::Result>
HelperLoginItemController::refreshIfNeeded(QString appBuild, std::optional<QString> embeddedHelperBuild,
                                           std::shared_ptr<UserDefaults> records, std::function<bool()> stopRequested)
{
    // Called only after a registration succeeded. Without records it does nothing.
    const auto storeBuild = [&] {
        if (records) {
            records->setString(HelperRecordKeys::registeredBuild, appBuild);
            records->synchronize();
        }
    };
    switch (m_service->status()) {
    // Left alone, records included: neither registering nor unregistering is tried.
    case LoginItemService::Status::requiresApproval:
        co_return Result{Outcome::requiresApproval, {}};
    case LoginItemService::Status::notRegistered:
        registerIgnoringAlreadyRegistered();
        storeBuild();
        co_return Result{Outcome::registered, {}};
    case LoginItemService::Status::enabled:
        break;
    }

    if (records) {
        // runningBuild is never set here, only removed, so its value comes from elsewhere and must
        // be fetched first.
        records->synchronize();
        if (records->string(HelperRecordKeys::registeredBuild) == appBuild) {
            const auto running = records->string(HelperRecordKeys::runningBuild);
            // An unknown build counts as a match. With the app's build already recorded, running
            // "39" against embedded "40" leads to a refresh, while a missing value on either side
            // ends as upToDate.
            if (!embeddedHelperBuild || !running || *running == *embeddedHelperBuild)
                co_return Result{Outcome::upToDate, {}};
        }
    }

    std::optional<Error> unregisterError;
    try {
        co_await m_service->unregisterItem();
    } catch (const Error& e) {
        // JobNotFound means the entry was already gone, which is as good as removed.
        if (!isServiceError(e, LoginItemError::JobNotFound))
            unregisterError = e;
    }
    if (!unregisterError && records) {
        // The record describes the helper just stopped; kept, it would look like a mismatch on the
        // next call.
        records->remove(HelperRecordKeys::runningBuild);
        records->synchronize();
    }
    // The setting can change during the wait above, so it is asked before registering again.
    // Returning here leaves the entry removed.
    if (stopRequested && stopRequested())
        co_return Result{Outcome::cancelled, {}};
    registerIgnoringAlreadyRegistered();
    // Neither record was touched on this path, so the mismatch that led here remains and the next
    // call tries again.
    if (unregisterError)
        co_return Result{Outcome::reregisteredAfterUnregisterFailure, unregisterError->localizedDescription()};
    storeBuild();
    co_return Result{Outcome::refreshed, {}};
}

QString HelperLoginItemController::mainAppBuild(const QVariantMap& info)
{
    const auto part = [&](const QString& key) {
        const QVariant v = info.value(key);
        // Only text is accepted: version "2.1" with a build stored as a number gives "2.1(0)".
        return v.typeId() == QMetaType::QString ? v.toString() : QStringLiteral("0");
    };
    return part(bundle::ShortVersionKey) + QLatin1Char('(') + part(bundle::VersionKey) + QLatin1Char(')');
}

QString HelperLoginItemController::mainAppBuild() { return mainAppBuild(bundle::infoDictionary()); }

std::optional<QString> HelperLoginItemController::embeddedHelperBuild(const QVariantMap& info)
{
    const QVariant v = info.value(QStringLiteral("VLHelperBundleVersion"));
    // An empty text counts as absent, so refreshIfNeeded skips the comparison instead of finding a
    // mismatch every time.
    if (v.typeId() != QMetaType::QString || v.toString().isEmpty())
        return std::nullopt;
    return v.toString();
}

std::optional<QString> HelperLoginItemController::embeddedHelperBuild() { return embeddedHelperBuild(bundle::infoDictionary()); }

QString outcomeText(HelperLoginItemController::Outcome outcome)
{
    using O = HelperLoginItemController::Outcome;
    // These names go out with KeepBackgroundRunning's registrationFinished signal, so renaming one
    // changes what its receivers get.
    switch (outcome) {
    case O::upToDate:
        return QStringLiteral("upToDate");
    case O::registered:
        return QStringLiteral("registered");
    case O::refreshed:
        return QStringLiteral("refreshed");
    case O::cancelled:
        return QStringLiteral("cancelled");
    case O::requiresApproval:
        return QStringLiteral("requiresApproval");
    case O::reregisteredAfterUnregisterFailure:
        return QStringLiteral("reregisteredAfterUnregisterFailure");
    }
    return {};
}
