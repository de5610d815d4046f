#pragma once

#include "AutoStartKit/LoginItemService.h"
#include "Platform/Core/Error.h"

#include <QCoroTask>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class UserDefaults;
}

// Suite keys of the helper records.
namespace HelperRecordKeys {
inline const QString launchedByHelper = QStringLiteral("launchedByHelper");
inline const QString registeredBuild = QStringLiteral("helper.registeredBuild");
inline const QString runningBuild = QStringLiteral("helper.runningBuild");
} // namespace HelperRecordKeys

// The keep-alive helper as a process: started and stopped by the app.
class HelperProcessControl {
public:
    virtual ~HelperProcessControl() = default;
    virtual bool isRunning() const = 0;
    // Throws platform::Error when it cannot be started.
    virtual void start() = 0;
    // Asks a running helper to quit (SIGTERM); nothing when none runs.
    virtual void stop() = 0;
    // The same, and waits until it has gone (a while at most).
    virtual QCoro::Task<void> stopAndWait();
};

// VelmoHelper at `executable`; it runs when the pid in its instance lock is
// a live process of that program name.
class VelmoHelperProcess : public HelperProcessControl {
public:
    VelmoHelperProcess(QString executable, QString instanceLockPath);
    // The helper beside this program, with its lock for `helperIdentifier`.
    static std::shared_ptr<VelmoHelperProcess> besideApplication(const QString& helperIdentifier);

    bool isRunning() const override;
    void start() override;
    void stop() override;
    QCoro::Task<void> stopAndWait() override;
    const QString& executable() const { return m_executable; }
    std::optional<qint64> runningPid() const;

private:
    QString m_executable;
    QString m_lockPath;
};

// The helper's login item as the app sees it: its autostart entry, and the
// helper process, which an entry alone does not start or stop.
// Unregistering removes the entry and stops the helper.
class HelperLoginItemService : public LoginItemService {
public:
    HelperLoginItemService(std::shared_ptr<LoginItemService> entry, std::shared_ptr<HelperProcessControl> process);
    Status status() const override { return m_entry->status(); }
    void registerItem() override { m_entry->registerItem(); }
    void unregisterItemNow() override;
    QCoro::Task<void> unregisterItem() override;

private:
    std::shared_ptr<LoginItemService> m_entry;
    std::shared_ptr<HelperProcessControl> m_process;
};

// Registers the keep-alive helper's login item and brings it up to date
// after an update of the app or the helper. Main thread.
class HelperLoginItemController {
public:
    enum class Outcome { upToDate, registered, refreshed, cancelled, requiresApproval, reregisteredAfterUnregisterFailure };
    struct Result {
        Outcome outcome = Outcome::upToDate;
        QString unregisterError; // reregisteredAfterUnregisterFailure
        bool operator==(const Result&) const = default;
    };

    explicit HelperLoginItemController(std::shared_ptr<LoginItemService> service);

    // `stopRequested` is asked after the unregister: true when the task was
    // cancelled or the setting was switched off meanwhile. Throws the
    // registration's error (AlreadyRegistered is ignored).
    QCoro::Task<Result> refreshIfNeeded(QString appBuild, std::optional<QString> embeddedHelperBuild,
                                        std::shared_ptr<platform::UserDefaults> records,
                                        std::function<bool()> stopRequested);

    static bool isServiceError(const platform::Error& error, qint64 code);

    // "<short version>(<build>)", each "0" when missing or not text.
    static QString mainAppBuild(const QVariantMap& info);
    static QString mainAppBuild();
    // The helper's CFBundleVersion, written into the app's bundle information
    // at build time under "VLHelperBundleVersion"; nothing when absent.
    static std::optional<QString> embeddedHelperBuild(const QVariantMap& info);
    static std::optional<QString> embeddedHelperBuild();

private:
    void registerIgnoringAlreadyRegistered();
    std::shared_ptr<LoginItemService> m_service;
};

QString outcomeText(HelperLoginItemController::Outcome outcome);
