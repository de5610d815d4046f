#include "Platform/Desktop/SingleInstance.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Desktop/HotKeys.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <unistd.h>

#include <cerrno>

VELMO_LOGGING_CATEGORY(lcInstance, "app.velmo.Desktop.SingleInstance")

namespace platform {

namespace {

constexpr qsizetype kMaxMessage = 64 * 1024;
const QByteArray kHello = "velmo-instance 1\n";

} // namespace

SingleInstance::SingleInstance(QString identifier, QObject* parent)
    : QObject(parent)
    , m_identifier(std::move(identifier))
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::runtimeFolder(const QString& identifier)
{
    if (identifier.isEmpty() || identifier.contains(QLatin1Char('/')) || identifier.startsWith(QLatin1Char('.')))
        throw Error(DesktopErrorDomain, DesktopError::Unavailable, QStringLiteral("Bad instance identifier"));
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder = base.isEmpty() ? QDir::tempPath() + QStringLiteral("/%1-%2").arg(identifier).arg(::getuid())
                                    : base + QLatin1Char('/') + identifier;
    if (!paths::makePrivateDirectory(folder))
        throw Error(DesktopErrorDomain, DesktopError::Unavailable,
                    QStringLiteral("The runtime folder %1 is not a private folder of this user").arg(folder));
    return folder;
}

bool SingleInstance::claim(const QList<QUrl>& urls)
{
    if (m_server)
        return true;
    const QString folder = runtimeFolder(m_identifier);
    const QString socketPath = folder + QStringLiteral("/instance.socket");
    auto lock = std::make_unique<QLockFile>(folder + QStringLiteral("/instance.lock"));
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        QLocalServer::removeServer(socketPath); // left behind by a crash
        auto* server = new QLocalServer(this);
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server->listen(socketPath)) {
            const QString reason = server->errorString();
            delete server;
            throw Error(DesktopErrorDomain, DesktopError::Unavailable,
                        QStringLiteral("Cannot listen for other launches: %1").arg(reason));
        }
        connect(server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
        m_server = server;
        m_lock = std::move(lock);
        return true;
    }
    // Another instance holds the lock; it may still be starting up.
    if (handOver(socketPath, urls, 5000))
        return false;
    throw Error(DesktopErrorDomain, DesktopError::Unavailable,
                QStringLiteral("Another instance is running but does not answer"));
}

bool SingleInstance::handOver(const QString& socketPath, const QList<QUrl>& urls, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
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
        QByteArray answer;
        while (!answer.contains('\n') && socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            answer += socket.readAll();
        return answer.startsWith("ok");
    }
    return false;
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
        const bool held = lock.getLockInfo(&pid, &host, &application) && pid > 0 && ::kill(pid_t(pid), 0) == 0;
        return held ? Delivery::noAnswer : Delivery::noneRunning;
    }
    socket.write(kHello + "sync-location-changed\nend\n");
    socket.flush();
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
        answer += socket.readAll();
    return answer.startsWith("ok") ? Delivery::delivered : Delivery::noAnswer;
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes is dropped.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            if (buffer->size() > kMaxMessage) {
                qCWarning(lcInstance) << "Dropping an oversized message from another launch";
                socket->abort();
                return;
            }
            if (!buffer->endsWith("end\n"))
                return;
            if (!buffer->startsWith(kHello)) {
                socket->abort();
                return;
            }
            const QList<QByteArray> lines = buffer->mid(kHello.size()).split('\n');
            QList<QUrl> urls;
            bool activate = false;
            bool syncLocation = false;
            for (const QByteArray& line : lines) {
                if (line.startsWith("url ")) {
                    const QUrl url = QUrl::fromEncoded(line.mid(4), QUrl::StrictMode);
                    if (url.isValid() && !url.scheme().isEmpty())
                        urls << url;
                } else if (line == "activate") {
                    activate = true;
                } else if (line == "sync-location-changed") {
                    syncLocation = true;
                }
            }
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            QPointer<SingleInstance> self(this);
            for (const QUrl& url : urls) {
                if (!self)
                    return;
                emit urlReceived(url);
            }
            if (activate && self)
                emit activationRequested();
            if (syncLocation && self)
                emit syncLocationChanged();
        });
    }
}

} // namespace platform
