/*
 * Makes one process the running instance for an identifier, hands the links of later launches to
 * it over a local socket, and ties data folders to one instance with flock(). claim() comes first:
 * it either reaches a listening instance through handOver() and returns false, or takes the lock
 * file and starts listening. claimFolder() depends on that, as it writes the socket's path into
 * the folder's lock for other processes to find. On the receiving side acceptConnection() parses a
 * message, answers it and queues the links, which deliverURLs() emits one by one from the event
 * loop.
 */
#include "Platform/Desktop/SingleInstance.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Desktop/HotKeys.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

VELMO_LOGGING_CATEGORY(lcInstance, "app.velmo.Desktop.SingleInstance")

namespace platform {

namespace {

// Limits what one connection may pile up in memory before its message is complete.
constexpr qsizetype kMaxMessage = 64 * 1024;
// Opens each message. handOver() and tellSyncLocationChanged() send it, and acceptConnection()
// drops a peer that starts differently, so a change here shuts out instances that still use the
// old text.
const QByteArray kHello = "velmo-instance 1\n";

} // namespace

SingleInstance::SingleInstance(QString identifier, QObject* parent)
    : QObject(parent)
    , m_identifier(std::move(identifier))
{
}

SingleInstance::~SingleInstance()
{
    // Closing a descriptor lets go of its flock(); the lock files themselves stay in their
    // folders.
    for (const auto& [path, fd] : m_folderLocks)
        ::close(fd);
}

QString SingleInstance::runtimeFolder(const QString& identifier)
{
    // The identifier names a folder, so values such as ".." or "a/b", which would lead elsewhere,
    // are refused.
    if (identifier.isEmpty() || identifier.contains(QLatin1Char('/')) || identifier.startsWith(QLatin1Char('.')))
        throw Error(DesktopErrorDomain, DesktopError::Unavailable, QStringLiteral("Bad instance identifier"));
    const QString folder = paths::runtimeDirectory(identifier);
    if (folder.isEmpty())
        throw Error(DesktopErrorDomain, DesktopError::Unavailable,
                    QStringLiteral("No private runtime folder can be made for %1").arg(identifier));
    return folder;
}

bool SingleInstance::claim(const QList<QUrl>& urls)
{
    if (m_server)
        return true;
    // Checked before anything is sent, so one overlong link means that none of them is handed
    // over.
    for (const QUrl& url : urls) {
        if (url.toEncoded().size() > maximumLinkLength)
            throw Error(DesktopErrorDomain, DesktopError::TooLong,
                        QStringLiteral("The link is %1 bytes long; at most %2 bytes are handed over")
                            .arg(url.toEncoded().size())
                            .arg(maximumLinkLength));
    }
    const QString folder = runtimeFolder(m_identifier);
    const QString socketPath = folder + QStringLiteral("/instance.socket");
    // Not listening and not answering both count as false here; only a refusal for length throws,
    // since trying again could not change it.
    const auto answered = [](HandOver result) {
        if (result == HandOver::tooLong)
            throw Error(DesktopErrorDomain, DesktopError::TooLong,
                        QStringLiteral("The running instance refused the links as too long"));
        return result == HandOver::answered;
    };
    // A running instance answers on its socket, whatever became of its lock file.
    if (answered(handOver(socketPath, urls, 0)))
        return false;
    m_lockPath = folder + QStringLiteral("/instance.lock");
    auto lock = std::make_unique<QLockFile>(m_lockPath);
    // With 0 a lock does not become stale through age. Under Qt's default of 30 seconds a later
    // launch could take the lock from an instance that has simply been running longer than that.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        // listen() fails while a socket file exists at the path. Removing it only under the lock
        // keeps two launches at the same moment from deleting each other's socket.
        QLocalServer::removeServer(socketPath); // left behind by a crash
        auto* server = new QLocalServer(this);
        // Has to be set before listen(), which creates the socket with these rights.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server->listen(socketPath)) {
            // Copied before the server is deleted. m_server and m_lock are still unset at this
            // point, so the exception releases the lock file and a later claim() can start afresh.
            const QString reason = server->errorString();
            delete server;
            throw Error(DesktopErrorDomain, DesktopError::Unavailable,
                        QStringLiteral("Cannot listen for other launches: %1").arg(reason));
        }
        connect(server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
        m_server = server;
        m_socketPath = socketPath;
        m_lock = std::move(lock);
        return true;
    }
    // Another instance holds the lock; it may still be starting up.
    if (answered(handOver(socketPath, urls, 5000)))
        return false;
    // Returning false would tell the caller that the links have arrived, so this case is an
    // exception.
    throw Error(DesktopErrorDomain, DesktopError::Unavailable,
                QStringLiteral("Another instance is running but does not answer"));
}

// True lets this process go on with the folder, which includes the cases where no lock can be
// opened or taken for technical reasons; these are only logged. False means that the holder has
// accepted the links. A holder that cannot be reached raises an error.
bool SingleInstance::claimFolder(const QString& folder, const QList<QUrl>& urls)
{
    if (!m_server)
        throw Error(DesktopErrorDomain, DesktopError::Unavailable, QStringLiteral("Not the running instance"));
    const QString path = QDir(folder).filePath(QStringLiteral("instance.lock"));
    // A flock() belongs to the opened file, not to the process: opening the same path a second
    // time would collide with our own lock. A repeated claim therefore ends here.
    for (const auto& held : m_folderLocks) {
        if (held.first == path)
            return true;
    }
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // flock() also works on a descriptor opened for reading, so an existing lock file that cannot
    // be written still serves. ftruncate() then fails below, and the file does not name this
    // process.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        qCWarning(lcInstance).noquote() << "No instance lock in" << folder << "(" << qt_error_string(errno) << ")";
        return true;
    }
    // flock: the kernel lets go when the holder ends, however it ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The process number goes on the first line and the socket path on the second; another
        // process's claimFolder() reads them back in that order.
        const QByteArray holder = QByteArray::number(QCoreApplication::applicationPid()) + '\n'
            + QFile::encodeName(m_socketPath) + '\n';
        // Emptied first, so that a shorter text leaves no tail of the previous holder's.
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, holder.constData(), size_t(holder.size()), 0) != holder.size())
            qCWarning(lcInstance).noquote() << "The instance lock" << path << "cannot name this process";
        // The descriptor stays open because the lock lasts only as long as it does; the destructor
        // closes it.
        m_folderLocks.emplace_back(path, fd);
        return true;
    }
    // Saved at once, as pread() and close() may overwrite errno.
    const int lockError = errno;
    QByteArray holder(4096, '\0');
    const ssize_t got = ::pread(fd, holder.data(), size_t(holder.size()), 0);
    ::close(fd);
    if (lockError != EWOULDBLOCK) {
        qCWarning(lcInstance).noquote() << "The instance lock" << path << "cannot be taken:" << qt_error_string(lockError);
        return true;
    }
    // A failed read returns -1 and is treated like an empty file: the process shows as "?" and the
    // socket is unknown.
    const QList<QByteArray> lines = holder.left(std::max<ssize_t>(got, 0)).split('\n');
    const QString pid = lines.value(0).isEmpty() ? QStringLiteral("?") : QString::fromLatin1(lines.value(0));
    // A path equal to m_socketPath is not contacted below: this process listens there itself, and
    // waiting here would keep its own event loop from answering.
    const QString socketPath = QFile::decodeName(lines.value(1));
    // The holder may run with another runtime folder: its socket is named in the lock.
    if (!socketPath.isEmpty() && socketPath != m_socketPath) {
        const HandOver result = handOver(socketPath, urls, 5000);
        if (result == HandOver::tooLong)
            throw Error(DesktopErrorDomain, DesktopError::TooLong,
                        QStringLiteral("The running instance refused the links as too long"));
        if (result == HandOver::answered) {
            qCInfo(lcInstance).noquote() << "Process" << pid << "uses" << folder << "; handed over to it";
            return false;
        }
    }
    throw Error(DesktopErrorDomain, DesktopError::Unavailable,
                QStringLiteral("process %1 uses the history in %2 and does not answer at %3")
                    .arg(pid, folder, socketPath.isEmpty() ? QStringLiteral("an unknown socket") : socketPath));
}

// Sends the links, or a request to activate when there are none, and waits for a one-line answer.
// Only a failed connection is tried again until the deadline; once a message has been written its
// outcome is final, so the same links are not sent twice.
SingleInstance::HandOver SingleInstance::handOver(const QString& socketPath, const QList<QUrl>& urls, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The deadline is tested at the end, so a timeout of 0 still makes one attempt.
    do {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
            if (deadline.hasExpired())
                break;
            // Without a listener waitForConnected() fails at once, and the pause keeps the loop
            // from spinning.
            QThread::msleep(50);
            continue;
        }
        QByteArray message = kHello;
        for (const QUrl& url : urls)
            message += "url " + url.toEncoded() + '\n';
        if (urls.isEmpty())
            message += "activate\n";
        message += "end\n";
        socket.write(message);
        socket.flush();
        // A running instance answers at once; a busy one gets a few seconds.
        QDeadlineTimer answerDeadline(std::max<qint64>(5000, deadline.remainingTime()));
        QByteArray answer;
        while (!answer.contains('\n')
               && socket.waitForReadyRead(int(std::max<qint64>(1, answerDeadline.remainingTime()))))
            answer += socket.readAll();
        answer += socket.readAll();
        if (answer.startsWith("ok"))
            return HandOver::answered;
        if (answer.startsWith("too-long"))
            return HandOver::tooLong;
        return HandOver::noAnswer;
    } while (!deadline.hasExpired());
    return HandOver::notListening;
}

// Runs for each complete message, which is when another launch has shown up and the state of the
// lock file matters. It tells three cases apart: the file still names us, it names another
// process, or it cannot be read and is taken again.
void SingleInstance::checkLock()
{
    // Stays 0 when no lock information can be read, which separates a missing file from one that
    // names another process.
    qint64 pid = 0;
    QString host, application;
    if (m_lock && m_lock->getLockInfo(&pid, &host, &application) && pid == QCoreApplication::applicationPid())
        return;
    if (pid > 0) {
        // Someone else's lock now: forgetting ours must not remove their file.
        static std::vector<std::unique_ptr<QLockFile>> abandoned;
        // The destructor of QLockFile unlocks and removes the file, so the object is parked here
        // instead of being destroyed.
        abandoned.push_back(std::move(m_lock));
        qCWarning(lcInstance).noquote() << "The instance lock" << m_lockPath << "names process" << pid
                                        << "instead of this one";
        return;
    }
    qCWarning(lcInstance).noquote() << "The instance lock" << m_lockPath << "was gone; taking it again";
    if (m_lock)
        m_lock->unlock();
    auto lock = std::make_unique<QLockFile>(m_lockPath);
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        m_lock = std::move(lock);
    else
        qCWarning(lcInstance).noquote() << "The instance lock" << m_lockPath << "cannot be taken again";
}

void SingleInstance::deliverURLs()
{
    // One link per turn of the event loop: a receiver that opens a modal
    // window runs a loop of its own, and the links behind it are handed on
    // from there instead of waiting for the window to close.
    if (m_deliveryQueued || m_pendingURLs.isEmpty())
        return;
    // Allows one queued call at a time, however many messages arrive; the call clears it when it
    // starts.
    m_deliveryQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_deliveryQueued = false;
            if (m_pendingURLs.isEmpty())
                return;
            const QUrl url = m_pendingURLs.takeFirst();
            // Kept here while the receiver works, so that acceptConnection() still recognises the
            // link as a duplicate after it has left m_pendingURLs.
            m_openingURLs << url;
            // Only queues the next turn and returns. It has to precede the emit, or a receiver's
            // nested event loop would find nothing to run.
            deliverURLs();
            // A receiver may destroy this object, after which m_openingURLs must not be touched.
            QPointer<SingleInstance> self(this);
            emit urlReceived(url);
            if (self)
                m_openingURLs.removeOne(url);
        },
        Qt::QueuedConnection);
}

SingleInstance::Delivery SingleInstance::tellSyncLocationChanged(const QString& identifier, int timeoutMs)
{
    const QString folder = runtimeFolder(identifier);
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(folder + QStringLiteral("/instance.socket"));
    if (!socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
        // No one listens: an instance that holds the lock is still starting or stuck.
        QLockFile lock(folder + QStringLiteral("/instance.lock"));
        qint64 pid = 0;
        QString host, application;
        // Signal 0 delivers nothing and only tests whether the process exists. The test for pid >
        // 0 comes first because kill() takes 0 and negative numbers as process groups. A lock left
        // by an ended process thus counts as none running.
        const bool held = lock.getLockInfo(&pid, &host, &application) && pid > 0 && ::kill(pid_t(pid), 0) == 0;
        return held ? Delivery::noAnswer : Delivery::noneRunning;
    }
    socket.write(kHello + "sync-location-changed\nend\n");
    socket.flush();
    QByteArray answer;
    // Connecting and answering share one deadline here, while handOver() grants the answer at
    // least 5000 ms of its own.
    while (!answer.contains('\n') && socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
        answer += socket.readAll();
    return answer.startsWith("ok") ? Delivery::delivered : Delivery::noAnswer;
}

void SingleInstance::acceptConnection()
{
    // One newConnection signal may find several connections waiting, so the loop runs until none
    // is left.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes is dropped.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        // A message can arrive in several pieces. The buffer is shared with the lambda, so it
        // outlives this function and collects them across calls.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            if (buffer->size() > kMaxMessage) {
                qCWarning(lcInstance) << "Refusing an oversized message from another launch";
                buffer->clear();
                // Otherwise bytes still arriving would fill the emptied buffer anew and could
                // bring about a second answer.
                disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
                socket->write("too-long\n");
                socket->flush();
                socket->disconnectFromServer();
                return;
            }
            // Not complete yet; the next readyRead() continues with the same buffer.
            if (!buffer->endsWith("end\n"))
                return;
            checkLock();
            if (!buffer->startsWith(kHello)) {
                socket->abort();
                return;
            }
            const QList<QByteArray> lines = buffer->mid(kHello.size()).split('\n');
            // Duplicates are sorted out before the limit is applied, so they use up none of it.
            // Accepted links join m_pendingURLs at once, which means that a link named twice in
            // one message is also queued only once.
            qsizetype accepted = 0, coalesced = 0, dropped = 0;
            // Both requests are only noted during parsing, and their signals follow after the
            // answer.
            bool activate = false;
            bool syncLocation = false;
            for (const QByteArray& line : lines) {
                if (line.startsWith("url ")) {
                    const QUrl url = QUrl::fromEncoded(line.mid(4), QUrl::StrictMode);
                    // An unusable link is skipped without failing the message, which is still
                    // answered with "ok".
                    if (!url.isValid() || url.scheme().isEmpty())
                        continue;
                    // A link already waiting or being opened is not opened again.
                    if (m_pendingURLs.contains(url) || m_openingURLs.contains(url)) {
                        ++coalesced;
                    } else if (accepted >= maximumLinksPerMessage) {
                        ++dropped;
                    } else {
                        m_pendingURLs << url;
                        ++accepted;
                    }
                } else if (line == "activate") {
                    activate = true;
                } else if (line == "sync-location-changed") {
                    syncLocation = true;
                }
            }
            if (coalesced > 0 || dropped > 0)
                qCWarning(lcInstance).noquote()
                    << QStringLiteral("Of the links from another launch, %1 were already waiting and %2 over the %3 "
                                      "one launch may hand over; they are not opened")
                           .arg(coalesced)
                           .arg(dropped)
                           .arg(maximumLinksPerMessage);
            // Answered before any signal is emitted: a slot may open a modal window, and the
            // sender would give up after a few seconds.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            // A slot of activationRequested() may delete this object, so the pointer is tested
            // again before the second signal.
            QPointer<SingleInstance> self(this);
            deliverURLs();
            if (activate && self)
                emit activationRequested();
            if (syncLocation && self)
                emit syncLocationChanged();
        });
    }
}

} // namespace platform
