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

    // Reports SIGTERM, SIGINT and SIGHUP through terminationRequested()
    // (installed once per process).
    static void catchTermination();

signals:
    void willSleep();
    void didWake();
    void willPowerOff();
    void terminationRequested();

private slots:
    void onPrepareForSleep(bool starting);
    void onPrepareForShutdown(bool starting);

private:
    void takeSleepDelay();

    QDBusConnection m_bus;
    bool m_available = false;
    QString m_status;
    QDBusUnixFileDescriptor m_inhibitor;
    bool m_inhibitPending = false;
};

} // namespace platform
