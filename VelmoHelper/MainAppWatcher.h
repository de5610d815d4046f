#pragma once

#include "VelmoHelper/HelperAppDelegate.h"

#include <QFileSystemWatcher>
#include <QObject>

namespace platform {
class ProcessExitWatcher;
}

// Velmo's running state from its single-instance lock: the pid in the lock,
// when that process lives and runs a program named "Velmo". Starts are seen
// by watching the lock's folder, exits through a pidfd. After subscribe(),
// the whole list is delivered at once and again after every change.
class MainAppWatcher : public QObject {
    Q_OBJECT
public:
    explicit MainAppWatcher(QString lockPath, QString bundleIdentifier, QObject* parent = nullptr);
    ~MainAppWatcher() override;

    QList<RunningApplication> runningApplications() const;
    void subscribe();
    // A process we just started counts as Velmo while it lives, until the
    // lock names a pid (it takes the lock a moment after its start).
    void noteLaunched(qint64 pid);

signals:
    void changed(const QList<RunningApplication>& applications);

private:
    void refresh();
    std::optional<RunningApplication> velmoProcess(qint64 pid) const;

    QString m_lockPath;
    QString m_bundleIdentifier;
    QFileSystemWatcher m_folderWatcher;
    platform::ProcessExitWatcher* m_exitWatcher;
    qint64 m_watchedPid = 0;
    qint64 m_launchedPid = 0;
    bool m_subscribed = false;
};

// The real world: the app-group suite, the system clock, the lock watcher,
// processes::launch of the sibling "Velmo" (no shell, no arguments).
HelperEnvironment systemHelperEnvironment(MainAppWatcher* watcher, std::function<void()> terminate);
