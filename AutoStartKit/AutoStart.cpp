/*
 * Switches starting at login on and off by passing each request to a login-item service held by
 * shared pointer, so no on/off flag is kept here. Separately, it searches process names for the
 * bundle identifier plus suffix and asks a match to quit through a session-bus signal. An
 * exception from the service passes straight to the caller, who can hand its error to the alert
 * functions.
 */
#include "AutoStartKit/AutoStart.h"

#include "Platform/Core/Localization.h"
#include "Platform/Desktop/Processes.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>

Q_LOGGING_CATEGORY(lcAutoStart, "app.velmo.AutoStartKit")

AutoStart::AutoStart(std::shared_ptr<LoginItemService> service, QString bundleIdentifier, QString launcherSuffix)
    : m_service(std::move(service)), m_bundleIdentifier(std::move(bundleIdentifier)), m_launcherSuffix(std::move(launcherSuffix))
{
}

AutoStart AutoStart::forApplication(const QString& bundleIdentifier, const QString& name)
{
    // The suffix keeps its default, so helperBundleIdentifier() ends in ".Helper" for objects
    // built here.
    return AutoStart(std::make_shared<AutostartEntryService>(bundleIdentifier, name,
                                                             QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath()),
                     bundleIdentifier);
}

bool AutoStart::isEnabled() const { return m_service->status() == LoginItemService::Status::enabled; }

void AutoStart::setEnabled(bool enabled) const
{
    // The current status is not checked first, so asking for the state already in force can end in
    // the service's exception.
    if (enabled) {
        m_service->registerItem();
        return;
    }
    m_service->unregisterItemNow();
}

QString AutoStart::helperBundleIdentifier() const { return m_bundleIdentifier + QLatin1Char('.') + m_launcherSuffix; }

bool AutoStart::killLauncherIfRunning(const ProcessNames& processNames, const Notify& notify) const
{
    // Start-up asks this: the names alone, not every process's details.
    const QStringList names = processNames ? processNames() : platform::processes::names();
    const QString launcher = helperBundleIdentifier();
    // The whole name must match, case included: "app.velmo.Velmo.Helper2" does not count.
    if (!names.contains(launcher))
        return false;
    qCInfo(lcAutoStart).noquote() << "Asking the earlier launcher to quit:" << launcher;
    // A supplied notify replaces the bus signal. Either way, true means the request was issued,
    // not that the launcher has quit.
    if (notify)
        notify(m_bundleIdentifier);
    else
        postKillLauncher(m_bundleIdentifier);
    return true;
}

void AutoStart::postKillLauncher(const QString& bundleIdentifier)
{
    // D-Bus object paths use slashes, so "app.velmo.Velmo" becomes "/app/velmo/Velmo", while the
    // interface name keeps its dots.
    QString path = QLatin1Char('/') + bundleIdentifier;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    QDBusMessage message = QDBusMessage::createSignal(path, bundleIdentifier + QStringLiteral(".AutoStart"),
                                                      QStringLiteral("killLauncher"));
    message << bundleIdentifier;
    QDBusConnection::sessionBus().send(message);
}

QMessageBox* AutoStart::makeSetAutoStartFailedAlert(const platform::Error& error, QWidget* parent)
{
    auto* alert = new QMessageBox(parent);
    // The alert frees itself when closed, so callers must not delete it or use the pointer
    // afterwards.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setIcon(QMessageBox::Critical);
    alert->setText(platform::localized(QStringLiteral("common.set-auto-start-failed"), QStringLiteral("Start at Login Could Not Be Turned On")));
    alert->setInformativeText(error.localizedDescription());
    alert->addButton(platform::localized(QStringLiteral("common.ok"), QStringLiteral("OK")), QMessageBox::AcceptRole);
    return alert;
}

void AutoStart::showSetAutoStartFailedAlert(const platform::Error& error, QWidget* parent)
{
    QMessageBox* alert = makeSetAutoStartFailedAlert(error, parent);
    alert->exec();
}
