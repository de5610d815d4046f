/*
 * Reads the user's own processes out of /proc, starts detached programs and reports when watched
 * processes end. list() passes each numeric folder to info(), which rejects processes that belong
 * to someone else or have ended; launch() uses the same info() to describe what it has just
 * started. names() goes its own way with system calls relative to one open folder and builds no
 * ProcessInfo. ProcessExitWatcher stands apart: it holds one pidfd and one notifier per process
 * until the exit is reported or the watch is taken back.
 */
#include "Platform/Desktop/Processes.h"

#include "Platform/Desktop/HotKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

QDateTime bootTime()
{
    // The lambda runs on the first call only. A failed read is kept as well, and info() then
    // leaves launchDate unset.
    static const QDateTime boot = [] {
        QFile f(QStringLiteral("/proc/stat"));
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n'))
                if (line.startsWith("btime "))
                    return QDateTime::fromSecsSinceEpoch(line.mid(6).trimmed().toLongLong(), Qt::UTC);
        return QDateTime();
    }();
    return boot;
}

QByteArray readSmall(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Files in /proc report a size of zero, so the read goes by a fixed limit instead; longer
    // content is cut there.
    return f.read(256 * 1024);
}

} // namespace

std::optional<ProcessInfo> processes::info(qint64 pid)
{
    const QString dir = QStringLiteral("/proc/%1").arg(pid);
    struct stat st {};
    // The owner of the /proc folder decides whether the process is ours.
    if (pid <= 0 || ::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_uid != ::getuid())
        return std::nullopt;
    ProcessInfo p;
    p.pid = pid;
    p.executablePath = QFileInfo(dir + QStringLiteral("/exe")).symLinkTarget();
    p.name = QString::fromUtf8(readSmall(dir + QStringLiteral("/comm")).trimmed());
    const QByteArray cmdline = readSmall(dir + QStringLiteral("/cmdline"));
    // The kernel ends each argument with a NUL byte, so the split leaves an empty piece at the
    // end, which is dropped here together with arguments that were empty themselves.
    for (const QByteArray& a : cmdline.split('\0'))
        if (!a.isEmpty())
            p.arguments << QString::fromLocal8Bit(a);
    // Read last: a process collected while the lines above were read has no
    // stat any more, and is gone, not a process without a state.
    // Field 22 of stat is the start time in clock ticks since boot; the
    // command name before it may hold spaces and parentheses.
    const QByteArray stat = readSmall(dir + QStringLiteral("/stat"));
    // Searching from the end copes with a name that holds a parenthesis: "42 (a) b) S 1" is cut
    // after "b)", and the fields start at "S".
    const qsizetype close = stat.lastIndexOf(')');
    if (close <= 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // A zombie has ended; only its parent has not collected it yet.
    if (fields.isEmpty() || fields[0] == "Z" || fields[0] == "X")
        return std::nullopt;
    // The list starts at field 3, the state, so field 22 has index 19. At 100 ticks a second,
    // 12345 ticks are 123450 ms after boot.
    if (fields.size() > 19) {
        const qint64 ticks = fields[19].toLongLong();
        const long hz = ::sysconf(_SC_CLK_TCK);
        if (bootTime().isValid() && hz > 0)
            p.launchDate = bootTime().addMSecs(ticks * 1000 / hz);
    }
    return p;
}

QList<ProcessInfo> processes::list()
{
    QList<ProcessInfo> result;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok)
            continue;
        // A process may end between the folder listing and this read; it is then left out.
        if (auto p = info(pid))
            result << *p;
    }
    return result;
}

QStringList processes::names()
{
    QStringList result;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return result;
    const int procFd = ::dirfd(proc);
    const uid_t uid = ::getuid();
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        struct stat st {};
        if (::fstatat(procFd, entry->d_name, &st, 0) != 0 || st.st_uid != uid)
            continue;
        const QByteArray dir = QByteArray(entry->d_name) + '/';
        char name[64];
        const int comm = ::openat(procFd, (dir + "comm").constData(), O_RDONLY | O_CLOEXEC);
        if (comm >= 0) {
            const ssize_t length = ::read(comm, name, sizeof name);
            ::close(comm);
            if (length > 0)
                result << QString::fromUtf8(name, length).trimmed();
        }
        // Kernel threads and zombies have no executable.
        char path[4096];
        const ssize_t length = ::readlinkat(procFd, (dir + "exe").constData(), path, sizeof path);
        // readlinkat() adds no NUL and cuts a long target silently, so a length that fills the
        // buffer may be a cut path and is skipped.
        if (length > 0 && length < ssize_t(sizeof path))
            result << QFileInfo(QFile::decodeName(QByteArray(path, length))).fileName();
    }
    ::closedir(proc);
    return result;
}

ProcessInfo processes::launch(const QString& program, const QStringList& arguments)
{
    const QFileInfo fi(program);
    if (!fi.exists())
        throw Error(ErrorDomain::Cocoa, CocoaError::FileReadNoSuchFile,
                    QStringLiteral("The program %1 does not exist").arg(program));
    // Folders usually carry the execute bit too, hence the test for a plain file.
    if (!fi.isFile() || !fi.isExecutable())
        throw Error(DesktopErrorDomain, DesktopError::LaunchFailed,
                    QStringLiteral("%1 is not a program that can be started").arg(program));
    QProcess process;
    process.setProgram(fi.absoluteFilePath());
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0)
        throw Error(DesktopErrorDomain, DesktopError::LaunchFailed,
                    QStringLiteral("Could not start %1: %2").arg(program, process.errorString()));
    if (auto p = info(pid))
        return *p;
    ProcessInfo p; // already gone again
    p.pid = pid;
    p.executablePath = fi.absoluteFilePath();
    // The true start time can no longer be read, so the current time takes its place.
    p.launchDate = QDateTime::currentDateTimeUtc();
    return p;
}

struct ProcessExitWatcher::Watch {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
};

ProcessExitWatcher::ProcessExitWatcher(QObject* parent)
    : QObject(parent)
{
}

ProcessExitWatcher::~ProcessExitWatcher()
{
    // keys() returns a copy, so unwatch() may remove entries during the loop.
    for (qint64 pid : m_watches.keys())
        unwatch(pid);
}

bool ProcessExitWatcher::watch(qint64 pid)
{
    if (m_watches.contains(pid))
        return true;
    // A pidfd turns readable when its process ends, which is what the notifier waits for.
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0)
        return false;
    auto* w = new Watch{fd, new QSocketNotifier(fd, QSocketNotifier::Read, this)};
    connect(w->notifier, &QSocketNotifier::activated, this, [this, pid] {
        // The watch is removed before the signal, so a receiver can watch the same number again
        // from its slot.
        unwatch(pid);
        emit exited(pid);
    });
    m_watches.insert(pid, w);
    return true;
}

void ProcessExitWatcher::unwatch(qint64 pid)
{
    Watch* w = m_watches.take(pid);
    if (!w)
        return;
    w->notifier->setEnabled(false);
    // unwatch() may be running inside this notifier's own activated() signal, so the notifier must
    // not be deleted on the spot. It is disabled before the descriptor closes, so that it does not
    // go on listening to a closed or reused number.
    w->notifier->deleteLater();
    ::close(w->fd);
    delete w;
}

} // namespace platform
