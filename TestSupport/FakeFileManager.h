#pragma once

// A file manager (org.freedesktop.FileManager1) on a private session bus that
// the test starts and ends: what it was asked to show, and a client
// connection to the same bus. List this header in the test's SOURCES (moc).

#include "TestSupport/TestSupport.h"

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <optional>

namespace testsupport {

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
public slots:
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

class FileManagerBus {
public:
    // Starts the bus and registers the file manager; false when either fails.
    bool start()
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(5000) || !waitUntil([&] { return m_daemon.canReadLine(); }, 10000))
            return false;
        const QString address = QString::fromUtf8(m_daemon.readLine().trimmed());
        QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("fake-file-manager"));
        if (!server.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                   QDBusConnection::ExportAllSlots) ||
            !server.registerService(QStringLiteral("org.freedesktop.FileManager1")))
            return false;
        m_client.emplace(QDBusConnection::connectToBus(address, QStringLiteral("fake-file-manager-client")));
        return m_client->isConnected();
    }
    ~FileManagerBus()
    {
        m_client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-file-manager-client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-file-manager"));
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }

    // The connection a program under test asks the file manager on.
    QDBusConnection client() const { return *m_client; }

    FakeFileManager fileManager;

private:
    QProcess m_daemon;
    std::optional<QDBusConnection> m_client;
};

} // namespace testsupport
