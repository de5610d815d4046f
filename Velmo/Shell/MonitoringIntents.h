#pragma once

#include <QDBusConnection>
#include <QObject>

class WindowViewModel;

// Response codes of the two monitoring intents (the standard codes of a
// custom intent); 4 is success.
enum class MonitoringIntentResponseCode : int {
    unspecified = 0,
    ready = 1,
    continueInApp = 2,
    inProgress = 3,
    success = 4,
    failure = 5,
    failureRequiringAppLaunch = 6,
};

// The stop and resume monitoring intents as session-bus methods of the
// running app: service = the bundle identifier, object "/Intents",
// interface "app.velmo.Velmo.Intents". They set the window state's
// stopMonitorPasteboard only: no stored setting, no HUD, no check of the
// current state. Main thread.
class MonitoringIntents : public QObject {
    Q_OBJECT
public:
    explicit MonitoringIntents(WindowViewModel& windowViewModel, QObject* parent = nullptr);
    ~MonitoringIntents() override;

    static QString objectPath() { return QStringLiteral("/Intents"); }
    static QString interfaceName() { return QStringLiteral("app.velmo.Velmo.Intents"); }

    // Registers the object and claims `serviceName` on `connection`; false
    // (logged) when either fails: the intents are then not offered.
    bool registerOn(QDBusConnection connection, const QString& serviceName);

    MonitoringIntentResponseCode handleStopMonitoringClipboard();
    MonitoringIntentResponseCode handleResumeMonitoringClipboard();

private:
    MonitoringIntentResponseCode handle(const char* logText, bool stop);

    WindowViewModel& m_windowViewModel;
    QObject* m_adaptor = nullptr;
    QString m_connectionName;
    QString m_serviceName;
};

// The exported methods, each answering the response code.
class MonitoringIntentsObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.velmo.Velmo.Intents")
public:
    explicit MonitoringIntentsObject(MonitoringIntents& intents) : m_intents(intents) {}

public slots:
    int StopMonitoringClipboard() { return int(m_intents.handleStopMonitoringClipboard()); }
    int ResumeMonitoringClipboard() { return int(m_intents.handleResumeMonitoringClipboard()); }

private:
    MonitoringIntents& m_intents;
};
