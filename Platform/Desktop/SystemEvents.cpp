/*
 * Listens to logind on the system bus and turns its sleep, shutdown and session messages into Qt
 * signals; termination signals of the process become one too. The constructor subscribes, then
 * starts two asynchronous chains: one takes the sleep delay lock, the other finds the session and
 * reads its state. Session updates, whether pushed or read, meet in updateSession(), which decides
 * whether the session counts as active. Termination takes another path: a signal handler writes to
 * a socket pair, and a notifier in the event loop tells the live objects.
 */
#include "Platform/Desktop/SystemEvents.h"

#include "Platform/Core/Logging.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

VELMO_LOGGING_CATEGORY(lcSystemEvents, "app.velmo.Desktop.SystemEvents")

namespace platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The signal handler writes to index 1, the notifier reads from index 0. Both stay -1 until
// catchTermination() has made the pair, which it does before installing the handler.
int g_termPipe[2] = {-1, -1};
// Objects join on construction and leave on destruction, so a termination is not limited to the
// shared one.
QList<QPointer<SystemEvents>> g_instances;

// Runs in signal context, where only async-signal-safe calls are allowed: write() is one, logging
// and emitting are not. The byte's value does not matter, only its arrival.
void onTerm(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_termPipe[1], &c, 1);
}

} // namespace

SystemEvents* SystemEvents::shared()
{
    // The application object owns the instance. Once it has deleted it, the QPointer is null and a
    // later call makes a new object instead of returning a dangling pointer.
    static QPointer<SystemEvents> instance;
    if (!instance)
        instance = new SystemEvents(QDBusConnection::systemBus(), QCoreApplication::instance());
    return instance;
}

SystemEvents::SystemEvents(const QDBusConnection& systemBus, QObject* parent)
    : QObject(parent)
    , m_bus(systemBus)
{
    // Comes before the early returns, since terminationRequested() needs neither a bus nor logind.
    g_instances << this;
    if (!m_bus.isConnected()) {
        m_status = QStringLiteral("unavailable: no system bus (%1)").arg(m_bus.lastError().message());
        qCInfo(lcSystemEvents) << m_status;
        return;
    }
    if (!m_bus.interface() || !m_bus.interface()->isServiceRegistered(kService)) {
        m_status = QStringLiteral("unavailable: logind is not running");
        qCInfo(lcSystemEvents) << m_status;
        return;
    }
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForShutdown"), this,
                  SLOT(onPrepareForShutdown(bool)));
    m_available = true;
    m_status = QStringLiteral("available");
    takeSleepDelay();
    watchSession(true);
}

// This process's session: by its PID, else by $XDG_SESSION_ID (a process
// started outside the session, by a user service).
void SystemEvents::watchSession(bool byProcess)
{
    QDBusMessage call;
    if (byProcess) {
        call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetSessionByPID"));
        call << quint32(::getpid());
    } else {
        const QString id = qEnvironmentVariable("XDG_SESSION_ID");
        if (id.isEmpty())
            return;
        call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetSession"));
        call << id;
    }
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, byProcess](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            // A failed lookup by PID leads to one more, by session id. That one passes false, so
            // its failure ends the chain and the session keeps counting as active.
            if (byProcess)
                watchSession(false);
            else
                qCInfo(lcSystemEvents) << "No logind session to watch:" << reply.error().message();
            return;
        }
        m_sessionPath = reply.value().path();
        m_bus.connect(kService, m_sessionPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                      SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
        // Read after subscribing: a change between the two steps then arrives as a signal instead
        // of being lost.
        readSession();
    });
}

void SystemEvents::readSession()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, m_sessionPath, kProperties, QStringLiteral("GetAll"));
    call << kSessionInterface;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QVariantMap> reply = *w;
        if (!reply.isError())
            updateSession(reply.value());
    });
}

void SystemEvents::onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                              const QStringList& invalidated)
{
    if (interface != kSessionInterface)
        return;
    updateSession(changed);
    // An invalidated property arrives by name, without its value, so it has to be fetched. One
    // GetAll brings all three, hence the return at the first match.
    for (const char* name : {"Active", "IdleHint", "LockedHint"}) {
        if (invalidated.contains(QLatin1String(name))) {
            readSession();
            return;
        }
    }
}

// Merges what came into m_session, as a change message may carry only some of the properties. With
// Active true stored, a message with just LockedHint true gives true && !false && !true, so false
// is reported. A value not received yet counts as active, not idle and not locked.
void SystemEvents::updateSession(const QVariantMap& properties)
{
    for (const char* name : {"Active", "IdleHint", "LockedHint"}) {
        const auto it = properties.constFind(QLatin1String(name));
        if (it != properties.cend())
            m_session.insert(QLatin1String(name), it->toBool());
    }
    const bool active = m_session.value(QStringLiteral("Active"), true).toBool()
        && !m_session.value(QStringLiteral("IdleHint"), false).toBool()
        && !m_session.value(QStringLiteral("LockedHint"), false).toBool();
    if (active == m_sessionActive)
        return;
    m_sessionActive = active;
    qCInfo(lcSystemEvents) << (active ? "The session is active" : "The session is idle or locked");
    emit sessionActivityChanged(active);
}

SystemEvents::~SystemEvents() { g_instances.removeAll(this); }

void SystemEvents::takeSleepDelay()
{
    // With a lock held or a request under way there is nothing to do; the pending flag covers the
    // time until the reply, when m_inhibitor is still empty.
    if (m_inhibitor.isValid() || m_inhibitPending)
        return;
    m_inhibitPending = true;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Velmo") << QStringLiteral("Saving state before sleep")
         << QStringLiteral("delay");
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        m_inhibitPending = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError()) {
            qCWarning(lcSystemEvents) << "Could not take a sleep delay lock:" << reply.error().message();
            return;
        }
        // The open descriptor is the lock: logind counts it as released when it is closed, which
        // onPrepareForSleep() does by assigning an empty one.
        m_inhibitor = reply.value();
    });
}

void SystemEvents::onPrepareForSleep(bool starting)
{
    if (starting) {
        qCInfo(lcSystemEvents) << "System will sleep";
        // A slot of willSleep may delete this object, so it is checked before the member is
        // touched. Directly connected slots have finished when emit returns; work they queue for
        // later is not covered by the lock.
        QPointer<SystemEvents> self(this);
        emit willSleep();
        if (self)
            m_inhibitor = QDBusUnixFileDescriptor(); // let the system go to sleep
    } else {
        qCInfo(lcSystemEvents) << "System did wake";
        takeSleepDelay();
        emit didWake();
    }
}

void SystemEvents::onPrepareForShutdown(bool starting)
{
    if (starting) {
        qCInfo(lcSystemEvents) << "System will power off";
        emit willPowerOff();
    }
}

void SystemEvents::catchTermination()
{
    static bool installed = false;
    if (installed)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_termPipe) != 0)
        return;
    // Set only once the pair exists, so a failed call can be repeated.
    installed = true;
    auto* notifier = new QSocketNotifier(g_termPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char c;
        [[maybe_unused]] auto n = ::read(g_termPipe[0], &c, 1);
        qCInfo(lcSystemEvents) << "Termination requested";
        for (const auto& instance : std::as_const(g_instances))
            if (instance)
                emit instance->terminationRequested();
    });
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    // Lets interrupted system calls resume where the system supports it, instead of failing with
    // EINTR. With the handler in place these signals no longer end the process by themselves; a
    // receiver of terminationRequested() has to.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // The terminal that started us was closed.
    ::sigaction(SIGHUP, &sa, nullptr);
}

} // namespace platform
