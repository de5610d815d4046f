#include "DiagnosticsSentry/NativeCrashRecord.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace nativecrash {
namespace {

constexpr std::uint32_t recordMagic = 0x564c4352; // "VLCR"
constexpr std::uint32_t recordVersion = 1;
constexpr int maximumFrames = 64;
constexpr std::array<int, 5> handledSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The file layout; written whole with one pwrite().
struct RawRecord {
    std::uint32_t magic;
    std::uint32_t version;
    std::int32_t signal;
    std::int32_t code;
    std::int64_t unixTime;
    std::uint32_t frameCount;
    std::uint32_t contextSize; // bytes after the record; 0 in records of earlier builds
    std::uint64_t frames[maximumFrames];
};

std::mutex installMutex; // install and uninstall, never the handler
std::atomic<int> recordFd{-1};
std::atomic<bool> handling{false};
bool installed = false;
struct sigaction previous[NSIG];
// An alternate stack, so a stack overflow can still be recorded.
std::vector<char> alternateStack;

// The context, twice: setContext() fills the one the handler does not read,
// then makes it the one to read.
std::mutex contextMutex;
char contextBuffers[2][maximumContextBytes];
std::atomic<std::uint32_t> contextSizes[2];
std::atomic<int> currentContext{-1};

void chain(int signal, siginfo_t* info, void* context)
{
    const struct sigaction& before = previous[signal];
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
        sigaction(signal, &before, nullptr);
        before.sa_sigaction(signal, info, context);
        return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler) {
        sigaction(signal, &before, nullptr);
        before.sa_handler(signal);
        return;
    }
    // The default action: end the process with this signal.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void handle(int signal, siginfo_t* info, void* context)
{
    const int saved = errno;
    if (!handling.exchange(true)) {
        const int fd = recordFd.load();
        if (fd >= 0) {
            RawRecord record;
            std::memset(&record, 0, sizeof record);
            record.magic = recordMagic;
            record.version = recordVersion;
            record.signal = signal;
            record.code = info ? info->si_code : 0;
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            record.unixTime = now.tv_sec;
            void* frames[maximumFrames];
            // Primed at install, so no loading happens here.
            const int count = backtrace(frames, maximumFrames);
            record.frameCount = std::uint32_t(count > 0 ? count : 0);
            for (int i = 0; i < count; ++i)
                record.frames[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
            // The context first: a record names only bytes that are there.
            const int current = currentContext.load(std::memory_order_acquire);
            if (current >= 0) {
                const std::uint32_t size = contextSizes[current].load(std::memory_order_relaxed);
                std::size_t done = 0;
                while (done < size) {
                    const ssize_t n = pwrite(fd, contextBuffers[current] + done, size - done, off_t(sizeof record + done));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;
                    done += std::size_t(n);
                }
                record.contextSize = std::uint32_t(done);
            }
            ssize_t written = 0;
            do {
                written = pwrite(fd, &record, sizeof record, 0);
            } while (written < 0 && errno == EINTR);
            fsync(fd);
        }
    }
    errno = saved;
    chain(signal, info, context);
}

} // namespace

void setContext(const QByteArray& bytes)
{
    std::lock_guard lock(contextMutex);
    const int next = currentContext.load() == 0 ? 1 : 0;
    const std::size_t size = std::min<std::size_t>(std::size_t(bytes.size()), maximumContextBytes);
    std::memcpy(contextBuffers[next], bytes.constData(), size);
    contextSizes[next].store(std::uint32_t(size), std::memory_order_relaxed);
    currentContext.store(next, std::memory_order_release);
}

bool install(const QString& recordPath)
{
    std::lock_guard lock(installMutex);
    const int fd = ::open(QFile::encodeName(recordPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const int old = recordFd.exchange(fd);
    if (old >= 0)
        ::close(old);
    if (installed)
        return true;
    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void* prime[2];
    backtrace(prime, 2);
    // The handler runs on an alternate stack (so a stack overflow is
    // recorded too); one this thread has already (a runtime's or a
    // library's) is theirs to keep and free, and serves as well.
    stack_t current{};
    const bool hasStack = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
    if (alternateStack.empty() && !hasStack) {
        alternateStack.resize(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
        stack_t stack{};
        stack.ss_sp = alternateStack.data();
        stack.ss_size = alternateStack.size();
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = &handle;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : handledSignals)
        sigaction(signal, &action, &previous[signal]);
    handling = false;
    installed = true;
    return true;
}

void uninstall()
{
    std::lock_guard lock(installMutex);
    if (installed) {
        for (int signal : handledSignals)
            sigaction(signal, &previous[signal], nullptr);
        installed = false;
    }
    const int old = recordFd.exchange(-1);
    if (old >= 0)
        ::close(old);
}

bool isInstalled()
{
    std::lock_guard lock(installMutex);
    return installed;
}

std::optional<Record> take(const QString& recordPath)
{
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return std::nullopt;
    const QByteArray bytes = file.read(qint64(sizeof(RawRecord) + maximumContextBytes));
    file.resize(0);
    if (bytes.size() < qsizetype(sizeof(RawRecord)))
        return std::nullopt;
    RawRecord raw;
    std::memcpy(&raw, bytes.constData(), sizeof raw);
    if (raw.magic != recordMagic || raw.version != recordVersion || raw.frameCount > maximumFrames)
        return std::nullopt;
    Record record;
    record.signal = raw.signal;
    record.code = raw.code;
    record.unixTime = raw.unixTime;
    record.returnAddresses.assign(raw.frames, raw.frames + raw.frameCount);
    if (raw.contextSize > 0 && bytes.size() >= qsizetype(sizeof(RawRecord) + raw.contextSize))
        record.context = bytes.mid(qsizetype(sizeof(RawRecord)), qsizetype(raw.contextSize));
    return record;
}

QStringList moduleBases()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    QStringList seen;
    // "start-end perms offset dev inode path": a module's base is its first mapping's start less its offset.
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || !fields[1].contains('x') || !fields[5].startsWith('/'))
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(line.indexOf(fields[5])));
        if (seen.contains(path))
            continue;
        bool ok = false;
        const quint64 start = fields[0].split('-').value(0).toULongLong(&ok, 16);
        bool offsetOk = false;
        const quint64 offset = fields[2].toULongLong(&offsetOk, 16);
        if (!ok || !offsetOk || offset > start)
            continue;
        seen << path;
        // A path in the home folder names the user: it travels as "~".
        QString shown = path;
        const QString home = QDir::homePath();
        if (home.size() > 1 && (shown == home || shown.startsWith(home + u'/')))
            shown = u'~' + shown.mid(home.size());
        lines << QStringLiteral("0x%1 %2").arg(start - offset, 0, 16).arg(shown);
    }
    return lines;
}

QString signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return QStringLiteral("SIGSEGV");
    case SIGBUS:
        return QStringLiteral("SIGBUS");
    case SIGILL:
        return QStringLiteral("SIGILL");
    case SIGFPE:
        return QStringLiteral("SIGFPE");
    case SIGABRT:
        return QStringLiteral("SIGABRT");
    }
    return QString::number(signal);
}

} // namespace nativecrash
