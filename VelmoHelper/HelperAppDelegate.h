#pragma once

#include "DiagnosticsKit/DiagnosticEvent.h"
#include "DiagnosticsKit/LaunchResourceSnapshot.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Core/Error.h"

#include <QDateTime>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class UserDefaults;
}

// One running application as the watcher reports it.
struct RunningApplication {
    QString bundleIdentifier;
    qint64 pid = 0;
    std::optional<QDateTime> launchDate;
    bool isTerminated = false;
};

// Everything the supervisor asks of the world; the real one is
// HelperEnvironment::system(), tests put fakes in.
struct HelperEnvironment {
    using LaunchCompletion = std::function<void(std::optional<RunningApplication>, std::optional<platform::Error>)>;

    std::function<std::shared_ptr<platform::UserDefaults>()> openSuite;
    std::function<QDateTime()> now;
    platform::Clock* clock = nullptr; // delays run on its boot-time base
    std::function<QList<RunningApplication>()> runningApplications;
    std::function<std::optional<QString>()> resolveMainApp;
    std::function<std::optional<QString>(const QString& appPath)> bundleUpdateReason;
    // Starts the app; the completion may come later, on any thread.
    std::function<void(const QString& appPath, LaunchCompletion)> openApplication;
    std::function<LaunchResourceSnapshot()> captureSnapshot;
    // Captures a diagnostic event (returns at once).
    std::function<void(DiagnosticLevel, const DiagnosticEventName&, DiagnosticOutcome, DiagnosticMetadata)> record;
    // Ends the helper.
    std::function<void()> terminate;
};

// The keep-alive supervisor: launches Velmo, watches it, relaunches it after
// unexpected exits with back-off or stops at a crash loop, retries failed
// launches and holds everything back while the machine sleeps. Main thread only.
class HelperAppDelegate : public QObject {
    Q_OBJECT
public:
    enum class PendingWakeAction { none, handleUnexpectedExit, relaunch };

    explicit HelperAppDelegate(HelperEnvironment environment, QObject* parent = nullptr);
    ~HelperAppDelegate() override;

    // The start decision: exit, launch or wait.
    void evaluateStartState();

    void launchMainApp();
    void scheduleRetryAfterFailure();
    void scheduleLaunch(double delaySeconds);
    void handleLaunchCompletion(std::optional<RunningApplication> application, std::optional<platform::Error> error);
    void updateRunningState(const QList<RunningApplication>& applications);
    void handleUnexpectedExit(std::optional<double> uptime, double minimumDelay);
    void handleWillSleep();
    void handleDidWake();
    bool isMainAppRunningNow() const;
    bool isCrashLoopTripped() const;

    // State, for tests and logs.
    qint64 retryCount() const { return m_retryCount; }
    bool isLaunching() const { return m_isLaunching; }
    bool hasPendingRetry() const { return m_retryTimer != 0; }
    std::optional<bool> isMainAppRunning() const { return m_isMainAppRunning; }
    std::optional<qint64> mainAppPID() const { return m_mainAppPID; }
    PendingWakeAction pendingWakeAction() const { return m_pendingWakeAction; }

private:
    void cancelRetry();
    void recordFailure(DiagnosticLevel level, DiagnosticMetadata metadata);

    HelperEnvironment m_env;
    platform::Clock::TimerId m_retryTimer = 0;
    bool m_isLaunching = false;
    qint64 m_retryCount = 0;
    std::optional<bool> m_isMainAppRunning;
    std::optional<QDateTime> m_mainAppLaunchDate;
    std::optional<qint64> m_mainAppPID;
    std::optional<qint64> m_lastExitedPID;
    bool m_isSystemSleeping = false;
    PendingWakeAction m_pendingWakeAction = PendingWakeAction::none;
    std::optional<double> m_pendingExitUptime;
};
