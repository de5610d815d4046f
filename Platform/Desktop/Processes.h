#pragma once

#include "Platform/Core/Error.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QStringList>

namespace platform {

// A process of this user, windowless ones included.
struct ProcessInfo {
    qint64 pid = 0;
    QString executablePath; // empty when the kernel does not say
    QString name;           // the short command name
    QStringList arguments;
    QDateTime launchDate;
};

namespace processes {
// The processes of this user (from /proc).
QList<ProcessInfo> list();
// The short command name and the executable's file name of each process of
// this user: what list() gives of them, read at a fraction of its cost.
QStringList names();
// One process, when it exists and is ours; a zombie (ended, not yet
// collected by its parent) counts as gone.
std::optional<ProcessInfo> info(qint64 pid);
// Starts a program detached from us. Throws Error with the reason.
ProcessInfo launch(const QString& program, const QStringList& arguments = {});
} // namespace processes

// Reports when watched processes end (pidfd, so no polling).
class ProcessExitWatcher : public QObject {
    Q_OBJECT
public:
    explicit ProcessExitWatcher(QObject* parent = nullptr);
    ~ProcessExitWatcher() override;
    // Watches a process; false when it does not exist (any more).
    bool watch(qint64 pid);
    void unwatch(qint64 pid);

signals:
    void exited(qint64 pid);

private:
    struct Watch;
    QHash<qint64, Watch*> m_watches;
};

} // namespace platform
