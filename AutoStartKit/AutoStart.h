#pragma once

#include "AutoStartKit/LoginItemService.h"
#include "Platform/Core/Error.h"

#include <QString>

#include <functional>
#include <memory>

class QMessageBox;
class QWidget;

// Whether the application starts at login. The choice lives in the system
// (the application's autostart entry), not in the settings: every read asks
// the system. Main thread.
class AutoStart {
public:
    // `launcherSuffix` names the launcher of an earlier design:
    // "<bundle identifier>.<suffix>".
    AutoStart(std::shared_ptr<LoginItemService> service, QString bundleIdentifier,
              QString launcherSuffix = QStringLiteral("Helper"));

    // The application's own autostart entry: "<bundle id>.desktop" starting
    // this executable.
    static AutoStart forApplication(const QString& bundleIdentifier, const QString& name);

    // True only when the entry exists and is switched on.
    bool isEnabled() const;
    // Registers or removes the entry; throws the system's error.
    void setEnabled(bool enabled) const;

    // "<bundle id>.<suffix>", e.g. "app.velmo.Velmo.Helper".
    QString helperBundleIdentifier() const;

    using ProcessNames = std::function<QStringList()>;
    using Notify = std::function<void(const QString& object)>;
    // Asks a running launcher of an earlier design to quit: when a process of
    // the user is named exactly helperBundleIdentifier(), posts "killLauncher"
    // with the bundle identifier. Answers whether it posted. Safe on any
    // thread (the default names and notice read /proc and use the session bus).
    bool killLauncherIfRunning(const ProcessNames& processNames = {}, const Notify& notify = {}) const;

    // The critical "Start at Login Could Not Be Turned On" alert with the error's text,
    // shown modally. makeSetAutoStartFailedAlert builds it without showing.
    static void showSetAutoStartFailedAlert(const platform::Error& error, QWidget* parent = nullptr);
    static QMessageBox* makeSetAutoStartFailedAlert(const platform::Error& error, QWidget* parent = nullptr);

    // The session-bus signal "killLauncher" (interface "<bundle id>.AutoStart").
    static void postKillLauncher(const QString& bundleIdentifier);

private:
    std::shared_ptr<LoginItemService> m_service;
    QString m_bundleIdentifier;
    QString m_launcherSuffix;
};
