#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace platform {

// Sleep, wake and power-off from logind over D-Bus. While awake we hold a
// delay lock, so the work connected to willSleep runs before the machine
// sleeps; the lock is given back once willSleep has been delivered and taken
// again after wake. Log-out and shutdown also arrive as SIGTERM, Ctrl+C as
// SIGINT, a closed terminal as SIGHUP (terminationRequested).
class SystemEvents : public QObject {
    Q_OBJECT
public:
    static SystemEvents* shared();
    explicit SystemEvents(const QDBusConnection& systemBus, QObject* parent = nullptr);
    ~SystemEvents() override;

    // False when there is no system bus or no logind on it.
    bool isAvailable() const { return m_available; }
    // "unavailable: ..." when not available.
    QString statusText() const { return m_status; }
    bool holdsSleepDelay() const { return m_inhibitor.isValid(); }
    // The desktop session of this process is active, not idle and not
    // locked, as logind says; true when that is not known.
    bool isSessionActive() const { return m_sessionActive; }

    // Reports SIGTERM, SIGINT and SIGHUP through terminationRequested()
    // (installed once per process).
    static void catchTermination();

signals:
    void willSleep();
    void didWake();
    void willPowerOff();
    void terminationRequested();
    void sessionActivityChanged(bool active);

private slots:
    void onPrepareForSleep(bool starting);
    void onPrepareForShutdown(bool starting);
    void onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void takeSleepDelay();
    void watchSession(bool byProcess);
    void readSession();
    void updateSession(const QVariantMap& properties);

    QDBusConnection m_bus;
    bool m_available = false;
    QString m_status;
    QDBusUnixFileDescriptor m_inhibitor;
    bool m_inhibitPending = false;
    QString m_sessionPath;
    QVariantMap m_session;  // Active, IdleHint, LockedHint
    bool m_sessionActive = true;
};

} // namespace platform
