/*
 * Offers stopping and resuming of clipboard monitoring over D-Bus. registerOn exports an adaptor
 * object and then claims the service name; a bus call reaches the adaptor's slot, which calls back
 * into this class, and handle() sets the flag on the window view model. The names kept during
 * registration tell the destructor what to undo.
 */
#include "Velmo/Shell/MonitoringIntents.h"

#include "Platform/Core/Logging.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QDBusConnectionInterface>

VELMO_LOGGING_CATEGORY(lcIntentHandler, "app.velmo.Velmo.IntentHandler")


MonitoringIntents::MonitoringIntents(WindowViewModel& windowViewModel, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
{
}

MonitoringIntents::~MonitoringIntents()
{
    if (!m_connectionName.isEmpty()) {
        // Looks up the connection again by its name; it is the same bus connection registerOn
        // used.
        QDBusConnection connection(m_connectionName);
        connection.unregisterObject(objectPath());
        if (!m_serviceName.isEmpty())
            connection.unregisterService(m_serviceName);
    }
    // The adaptor has no parent and refers to this object, so it is deleted here, after it has
    // left the bus.
    delete m_adaptor;
}

bool MonitoringIntents::registerOn(QDBusConnection connection, const QString& serviceName)
{
    if (!connection.isConnected()) {
        qCWarning(lcIntentHandler).noquote() << "No session bus: the monitoring intents are not offered"
                                             << connection.lastError().message();
        return false;
    }
    if (!m_adaptor)
        m_adaptor = new MonitoringIntentsObject(*this);
    // Exported before the service name is claimed, so a client that sees the name appear finds the
    // object there.
    if (!connection.registerObject(objectPath(), m_adaptor, QDBusConnection::ExportAllSlots)) {
        qCWarning(lcIntentHandler).noquote() << "The intents object could not be registered:"
                                             << connection.lastError().message();
        return false;
    }
    // Kept before the claim, so that the destructor unregisters the object even when claiming the
    // name fails.
    m_connectionName = connection.name();
    if (!connection.registerService(serviceName)) {
        qCWarning(lcIntentHandler).noquote() << "The bus name" << serviceName
                                             << "could not be claimed:" << connection.lastError().message();
        return false;
    }
    m_serviceName = serviceName;
    return true;
}

MonitoringIntentResponseCode MonitoringIntents::handle(const char* logText, bool stop)
{
    qCDebug(lcIntentHandler) << logText;
    m_windowViewModel.stopMonitorPasteboard = stop;
    return MonitoringIntentResponseCode::success;
}

MonitoringIntentResponseCode MonitoringIntents::handleStopMonitoringClipboard()
{
    return handle("Handle stop intent", true);
}

MonitoringIntentResponseCode MonitoringIntents::handleResumeMonitoringClipboard()
{
    return handle("Handle resume intent", false);
}

