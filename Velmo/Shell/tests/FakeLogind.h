#pragma once

// logind's manager on a private bus of its own: hands out delay locks and
// sends the sleep and shutdown signals a test asks for. Velmo started with
// DBUS_SYSTEM_BUS_ADDRESS = address() takes it for the system's.

#include "TestSupport/TestSupport.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QProcess>

#include <memory>

#include <unistd.h>

class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }
    QList<int> readEnds;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString&, const QString&, const QString&, const QString&)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        readEnds << fds[0];
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }

signals:
    void PrepareForSleep(bool start);
    void PrepareForShutdown(bool start);
};

// A dbus-daemon of the test's own with FakeLogind on it.
class PrivateLogindBus {
public:
    // False when the daemon or the service cannot be started.
    bool start(const QString& connectionName)
    {
        m_name = connectionName;
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(5000) || !testsupport::waitUntil([&] { return m_daemon.canReadLine(); }, 10000))
            return false;
        m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
        m_server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_address, m_name));
        return m_server->isConnected()
            && m_server->registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
            && m_server->registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~PrivateLogindBus()
    {
        m_server.reset();
        if (!m_name.isEmpty())
            QDBusConnection::disconnectFromBus(m_name);
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }
    QString address() const { return m_address; }

    FakeLogind logind;

private:
    QProcess m_daemon;
    QString m_address;
    QString m_name;
    std::unique_ptr<QDBusConnection> m_server;
};
