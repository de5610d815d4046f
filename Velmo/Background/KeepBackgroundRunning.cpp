/*
 * Carries the "keep running in background" setting through to the helper, and offers to switch it
 * on when the last session seems to have ended badly. Switching on and the sync both start an
 * asynchronous refresh of the login item; switching off removes it directly. m_task holds the
 * current refresh, m_taskGeneration keeps an older one from clearing it, and m_alive tells a
 * refresh that outlives the object to leave it alone. For the suggestion,
 * shouldSuggestKeepBackgroundRunningAtLaunch must run first, since it sets the flag that
 * presentKeepBackgroundRunningSuggestionIfNeeded reads and clears.
 */
#include "Velmo/Background/KeepBackgroundRunning.h"

#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QCheckBox>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

Q_LOGGING_CATEGORY(lcKeepRunning, "app.velmo.Velmo.AppDelegate")

using namespace platform;

namespace {

const QString kKeepRunning = QStringLiteral("keepBackgroundRunning");
const QString kSuppress = QStringLiteral("suppressKeepBackgroundRunningSuggestion");
// This and the next key are reset by the launch check, so a true value found there was set after
// the previous check.
const QString kNormalEnd = QStringLiteral("lastSessionTerminatedNormally");
const QString kPoweringOff = QStringLiteral("systemIsPoweringOff");
// Only read here; false means there was no earlier session to judge.
const QString kFirstLaunched = QStringLiteral("firstLaunched");

} // namespace

KeepBackgroundRunning::Environment KeepBackgroundRunning::systemEnvironment()
{
    Environment env;
    env.settings = AppSettings::sharedDefaultsPointer();
    env.appGroupSuiteName = AppInfo::appGroupIdentifier();
    // One process object serves both the login item service and helperProcess, so both act on the
    // same executable and lock.
    auto process = VelmoHelperProcess::besideApplication(AppInfo::helperBundleIdentifier());
    env.helperLoginItem = std::make_shared<HelperLoginItemService>(
        std::make_shared<AutostartEntryService>(AppInfo::helperBundleIdentifier(), QStringLiteral("Velmo Helper"),
                                                process->executable()),
        process);
    env.helperProcess = process;
    // Both builds are read once here and then travel with the environment.
    env.appBuild = HelperLoginItemController::mainAppBuild();
    env.embeddedHelperBuild = HelperLoginItemController::embeddedHelperBuild();
    return env;
}

KeepBackgroundRunning::KeepBackgroundRunning(Environment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment))
{
}

KeepBackgroundRunning::~KeepBackgroundRunning()
{
    *m_alive = false;
    // The flag above goes down before the cancel, so a refresh that finishes from then on touches
    // neither members nor signal.
    if (m_task)
        m_task->cancel();
    // The alert is made without a parent, so nothing else would delete it while it is still open.
    delete m_suggestion;
}

// The result can be null. Callers check it, and the setting still takes effect without records.
std::shared_ptr<UserDefaults> KeepBackgroundRunning::openRecords() const { return UserDefaults::suite(m_env.appGroupSuiteName); }

void KeepBackgroundRunning::setKeepBackgroundRunning(bool on)
{
    // Stored before anything else, because the refresh reads this setting again before it
    // registers; still off, it would make the refresh cancel itself.
    m_env.settings->setBool(kKeepRunning, on);
    m_env.settings->synchronize();
    // Stops a refresh in progress for both directions. When switching off, it could otherwise
    // register the helper again after the removal below.
    if (m_task) {
        m_task->cancel();
        m_task.reset();
    }
    auto records = openRecords();
    if (on) {
        if (records) {
            // Written out before the refresh, so the mark is in place by the time the helper
            // starts.
            records->setBool(HelperRecordKeys::launchedByHelper, true);
            records->synchronize();
        }
        syncHelperLoginItem(records);
        return;
    }
    if (records) {
        records->setBool(HelperRecordKeys::launchedByHelper, false);
        records->synchronize();
        // With both builds forgotten, a later switch-on cannot end as upToDate and goes through a
        // registration again.
        records->remove(HelperRecordKeys::registeredBuild);
        records->remove(HelperRecordKeys::runningBuild);
        records->synchronize();
    }
    // Done directly, without a task, so the entry has been dealt with when this method returns.
    unregisterHelperLoginItem();
}

void KeepBackgroundRunning::syncKeepBackgroundRunningState()
{
    // When the setting is off nothing is touched; removing the helper is left to
    // setKeepBackgroundRunning.
    if (!m_env.settings->boolValue(kKeepRunning))
        return;
    auto records = openRecords();
    if (records) {
        records->setBool(HelperRecordKeys::launchedByHelper, true);
        records->synchronize();
    }
    syncHelperLoginItem(records);
}

void KeepBackgroundRunning::syncHelperLoginItem(std::shared_ptr<UserDefaults> records)
{
    // Only asks the older refresh to stop; it may still run to its end beside the new one.
    if (m_task)
        m_task->cancel();
    // Tells refreshes apart: if number 1 ends after number 2 has started, 1 no longer equals the
    // counter and m_task, which now holds number 2, is kept.
    const quint64 generation = ++m_taskGeneration;
    // A copy for the coroutine, which may outlive this object and must not reach the environment
    // through `this`.
    auto env = m_env;
    m_task = spawn(mainExecutor(), TaskContext(),
                   [this, alive = m_alive, env, records, generation](TaskContext context) -> QCoro::Task<void> {
                       HelperLoginItemController controller(env.helperLoginItem);
                       QString outcome;
                       QString detail;
                       try {
                           // The lambda refers to variables of this coroutine by reference. That
                           // holds because the refresh is awaited in the same coroutine, so they
                           // outlast it.
                           auto refresh = controller.refreshIfNeeded(env.appBuild, env.embeddedHelperBuild, records, [&] {
                               // Fetches the stored value again, so a switch-off made during the
                               // wait is seen.
                               env.settings->synchronize();
                               return context.isCancelled() || !env.settings->boolValue(kKeepRunning);
                           });
                           const auto result = co_await refresh;
                           outcome = outcomeText(result.outcome);
                           detail = result.unregisterError;
                           // `build` points into these bytes, so they need a name that lasts
                           // through the whole switch.
                           const QByteArray buildText = env.appBuild.toUtf8();
                           const char* build = buildText.constData();
                           switch (result.outcome) {
                           case HelperLoginItemController::Outcome::upToDate:
                               qCDebug(lcKeepRunning, "Helper login item is already up to date for build %s", build);
                               break;
                           case HelperLoginItemController::Outcome::registered:
                               qCInfo(lcKeepRunning, "Helper login item registered for build %s", build);
                               break;
                           case HelperLoginItemController::Outcome::refreshed:
                               qCInfo(lcKeepRunning, "Helper login item refreshed for build %s", build);
                               break;
                           case HelperLoginItemController::Outcome::cancelled:
                               qCInfo(lcKeepRunning, "Helper login item refresh cancelled before re-registration");
                               break;
                           case HelperLoginItemController::Outcome::requiresApproval:
                               qCInfo(lcKeepRunning,
                                      "Helper login item is switched off in the desktop's start-up settings; skipping refresh");
                               break;
                           // The old entry could not be removed, but registering went through. The
                           // build is not recorded, which is why a later launch tries again.
                           case HelperLoginItemController::Outcome::reregisteredAfterUnregisterFailure:
                               qCWarning(lcKeepRunning,
                                         "Helper login item unregister failed (%s); re-registered and will retry refresh on next launch",
                                         qUtf8Printable(detail));
                               break;
                           }
                           // An autostart entry starts nothing now: start the helper ourselves.
                           if (result.outcome != HelperLoginItemController::Outcome::cancelled
                               && result.outcome != HelperLoginItemController::Outcome::requiresApproval
                               && env.helperProcess && !context.isCancelled()) {
                               // Has a handler of its own, so a failed start is only logged and
                               // the reported outcome stays that of the login item. upToDate comes
                               // here as well, which brings back a helper that has quit; start
                               // does nothing if one is running.
                               try {
                                   env.helperProcess->start();
                               } catch (const Error& e) {
                                   qCWarning(lcKeepRunning, "Failed to start the helper: %s", qUtf8Printable(e.localizedDescription()));
                               }
                           }
                       } catch (const Error& e) {
                           // Not one of outcomeText's names, so receivers can tell a thrown error
                           // from a finished refresh.
                           outcome = QStringLiteral("error");
                           detail = e.localizedDescription();
                           qCWarning(lcKeepRunning, "Failed to sync helper login item: %s", qUtf8Printable(detail));
                       }
                       // The object may have been destroyed during the wait, so the shared flag is
                       // checked before any member is used.
                       if (*alive) {
                           if (generation == m_taskGeneration)
                               m_task.reset();
                           // Sent for cancelled and superseded refreshes too, so receivers may get
                           // more than one signal after quick changes of the setting.
                           emit registrationFinished(outcome, detail);
                       }
                   });
}

void KeepBackgroundRunning::unregisterHelperLoginItem()
{
    try {
        m_env.helperLoginItem->unregisterItemNow();
        qCInfo(lcKeepRunning, "Helper login item unregistered");
    } catch (const Error& e) {
        // A missing entry is the state wanted and stays silent. Other platform errors are logged
        // and not passed on, so the helper is stopped below in either case.
        if (!HelperLoginItemController::isServiceError(e, LoginItemError::JobNotFound))
            qCWarning(lcKeepRunning, "Failed to unregister helper login item: %s", qUtf8Printable(e.localizedDescription()));
    }
    // A plain entry does not stop the helper by itself.
    if (m_env.helperProcess)
        m_env.helperProcess->stop();
}

bool KeepBackgroundRunning::shouldSuggestKeepBackgroundRunningAtLaunch()
{
    UserDefaults& s = *m_env.settings;
    // All five values are read before two of them are reset; the other order would make each start
    // look like a crash.
    const bool normalEnd = s.boolValue(kNormalEnd);
    const bool poweringOff = s.boolValue(kPoweringOff);
    const bool keepRunning = s.boolValue(kKeepRunning);
    const bool suppressed = s.boolValue(kSuppress);
    const bool firstLaunched = s.boolValue(kFirstLaunched);
    s.setBool(kPoweringOff, false);
    // From here the running session counts as not ended normally. If it crashes, the value stays
    // false and the next launch sees that.
    s.setBool(kNormalEnd, false);
    s.synchronize();
    // After a crash with the setting off, firstLaunched is true and the other four are false,
    // which gives true. One more true value, such as a system shutdown, is enough to hold the
    // suggestion back.
    m_shouldSuggest = firstLaunched && !normalEnd && !poweringOff && !keepRunning && !suppressed;
    return m_shouldSuggest;
}

QMessageBox* KeepBackgroundRunning::makeSuggestionAlert(QWidget* parent)
{
    auto* alert = new QMessageBox(parent);
    // Named, as Velmo's other alerts are (the task bar and window list show it).
    alert->setWindowTitle(QStringLiteral("Velmo"));
    alert->setIcon(QMessageBox::Information);
    alert->setText(localized(QStringLiteral("keep-alive.suggestion.unexpected-termination.title"),
                             QStringLiteral("Velmo didn’t quit normally last time")));
    alert->setInformativeText(localized(
        QStringLiteral("keep-alive.suggestion.unexpected-termination.message"),
        QStringLiteral("Velmo detected that the previous session may have ended unexpectedly. Would you like to enable "
                       "Keep Running in Background? If this happens again, Velmo can restart automatically.")));
    auto* enable = alert->addButton(localized(QStringLiteral("keep-alive.suggestion.enable"), QStringLiteral("Enable")),
                                    QMessageBox::AcceptRole);
    // The handler in presentKeepBackgroundRunningSuggestionIfNeeded recognises the choice by this
    // name, as the label is translated.
    enable->setObjectName(QStringLiteral("enableButton"));
    alert->addButton(localized(QStringLiteral("keep-alive.suggestion.not-now"), QStringLiteral("Not Now")),
                     QMessageBox::RejectRole)
        ->setObjectName(QStringLiteral("notNowButton"));
    alert->setDefaultButton(enable);
    // The alert is the box's parent and deletes it. The caller reads its state when the alert
    // finishes.
    alert->setCheckBox(new QCheckBox(
        localized(QStringLiteral("keep-alive.suggestion.dont-show-again"), QStringLiteral("Don’t show this again")), alert));
    return alert;
}

void KeepBackgroundRunning::presentKeepBackgroundRunningSuggestionIfNeeded()
{
    if (!m_shouldSuggest)
        return;
    // Cleared before showing, so a second call does not open another alert until a new launch
    // check sets it.
    m_shouldSuggest = false;
    // Not modal and no event loop of its own: sync and the history clean-up
    // start while it waits for an answer.
    QMessageBox* alert = makeSuggestionAlert();
    // The alert outlives this method and deletes itself when closed.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::NonModal);
    // Remembered for the destructor, in case the alert is still open then.
    m_suggestion = alert;
    // With `this` as context the connection ends with the object, so the handler cannot run on a
    // destroyed one.
    connect(alert, &QMessageBox::finished, this, [this, alert] {
        // clickedButton can be null, which counts as not enabling.
        const bool enable = alert->clickedButton() && alert->clickedButton()->objectName() == QLatin1String("enableButton");
        // Saved whichever button was used, so "Not Now" with the box ticked also ends further
        // suggestions.
        m_env.settings->setBool(kSuppress, alert->checkBox()->isChecked());
        m_env.settings->synchronize();
        if (enable)
            setKeepBackgroundRunning(true);
    });
    // Returns at once; the answer arrives later through the handler above.
    alert->show();
}
