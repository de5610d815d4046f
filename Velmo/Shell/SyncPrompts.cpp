/*
 * Turns sync failures and account changes into modal alerts and carries out the answer through the
 * sync controller or the caller's hooks. A failure enters at showSyncStatus, which branches on its
 * error type; a published account change enters through observeAccountChangePrompt and reaches
 * presentAccountChangePrompt on a later event loop turn. Answers count up from kAlertFirstButton
 * in button order, so the order of each button list and the comparisons after run() must change
 * together. Work that takes time runs as a spawned coroutine holding a copy of m_alive, which the
 * destructor sets to false. The free functions look up, describe and delete the items behind
 * refused records.
 */
#include "Velmo/Shell/SyncPrompts.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"
#include "Velmo/SyncStatus/SyncTexts.h"

#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUuid>

VELMO_LOGGING_CATEGORY(lcAccountChange, "app.velmo.Velmo.AccountChange")
VELMO_LOGGING_CATEGORY(lcSyncStatus, "app.velmo.Velmo.URLScheme")

using platform::localized;

namespace {

// The key is read as Latin-1 and the English text as UTF-8, so only the text may hold characters
// outside ASCII.
QString localizedText(const char* key, const char* english)
{
    return localized(QLatin1String(key), QString::fromUtf8(english));
}

} // namespace

// Completes at once without an error, so resolveAccountChange shows no failure alert when this
// controller is in use.
QCoro::Task<void> NullSyncController::resolvePendingAccountChange(LocalDataDecision)
{
    co_return;
}

// Logs the request and completes without touching any data, whichever value is passed.
QCoro::Task<void> NullSyncController::resetSync(bool)
{
    qCInfo(lcAccountChange) << "Sync reset asked for, but sync is not available yet";
    co_return;
}

// Maps the clicked button back to its place in the title list. With {Delete, Cancel}, Delete
// answers 1000 and Cancel 1001. The box owns its buttons, so the collected pointers are used only
// while it is on the stack.
int runAlertModally(const AlertContent& alert, QWidget* parent)
{
    QMessageBox box(parent);
    switch (alert.style) {
    case AlertContent::Style::informational: box.setIcon(QMessageBox::Information); break;
    case AlertContent::Style::warning: box.setIcon(QMessageBox::Warning); break;
    case AlertContent::Style::critical: box.setIcon(QMessageBox::Critical); break;
    }
    box.setWindowTitle(QStringLiteral("Velmo"));
    box.setText(alert.message);
    box.setInformativeText(alert.informativeText);
    // An alert without buttons still needs one to close it, so it gets a single OK that answers
    // 1000.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{localizedText("common.ok", "OK")} : alert.buttons;
    QList<QAbstractButton*> buttons;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        // The escape index is tested first, then the destructive one, and only then the position.
        // In confirmDeleteLocalHistory, button 0 is destructive and 1 is escape, so Delete gets
        // DestructiveRole although it comes first, and Cancel gets RejectRole.
        const QMessageBox::ButtonRole role = i == alert.escapeButton ? QMessageBox::RejectRole
            : i == alert.destructiveButton                         ? QMessageBox::DestructiveRole
            : i == 0                                              ? QMessageBox::AcceptRole
                                                                  : QMessageBox::ActionRole;
        QPushButton* button = box.addButton(titles[i], role);
        buttons << button;
        // The first button is the default whatever its role, so Return picks it even when it is
        // the destructive one.
        if (i == 0)
            box.setDefaultButton(button);
    }
    // The index comes from the caller and may be -1 or past the end of the list, so it is checked
    // before it is used to pick a button.
    if (alert.escapeButton >= 0 && alert.escapeButton < buttons.size())
        box.setEscapeButton(buttons[alert.escapeButton]);
    box.exec();
    const qsizetype index = buttons.indexOf(box.clickedButton());
    // If the box closed without one of these buttons, the answer is the one for escape: with
    // escapeButton 2 that is 1002. Without an escape button it is -1, which matches no button, so
    // callers that compare with 1000 or 1001 take no action.
    if (index < 0)
        return alert.escapeButton >= 0 ? kAlertFirstButton + alert.escapeButton : -1;
    return kAlertFirstButton + int(index);
}

namespace {

// The item a refused record stands for: the item itself, or the item whose content it holds.
platform::ObjectPtr itemOfRecord(const QString& recordName, platform::ManagedObjectContext& context)
{
    // An empty name identifies no record, so no query is made for it.
    if (recordName.isEmpty())
        return nullptr;
    // The name is first tried as the item's own record; only when that finds nothing is it looked
    // up among the content records below.
    if (platform::ObjectPtr item = pasteitem::fetchPasteItemByRecordID(recordName, context))
        return item;
    platform::FetchRequest request = PasteItemData::fetchRequest();
    request.predicate = platform::Predicate::parse(QStringLiteral("recordID == %@"), {recordName});
    request.fetchLimit = 1;
    const QList<platform::ObjectPtr> found = context.fetch(request);
    // The content record leads to its item through the pasteItem relation. Callers must handle
    // null, both for an unknown name and for content that has no item.
    return found.isEmpty() ? nullptr : found.first()->toOne(QStringLiteral("pasteItem"));
}

} // namespace

// Deletes everything in one save on a background context, so either all the deletions are stored
// or, after an error, none. The names and the callback are captured by value because the work may
// outlive this call.
void deleteOversizedItems(PersistenceController& store, const QStringList& recordNames,
                          std::function<void(int deleted)> done)
{
    store.performBackgroundContext([recordNames, done = std::move(done)](platform::ManagedObjectContext& context) {
        int deleted = 0;
        try {
            for (const QString& name : recordNames) {
                // An item and its content may both be named and lead to the same object. The
                // isDeleted check keeps the second name from deleting and counting it again, so
                // two such names give a count of 1.
                if (const platform::ObjectPtr item = itemOfRecord(name, context); item && !item->isDeleted()) {
                    context.deleteObject(item);
                    ++deleted;
                }
            }
            // Runs after the loop and before the save, so this clean-up is stored, or rolled back,
            // together with the deletions.
            pasteitemdata::deleteUnsyncedOrphans(context);
            if (context.hasChanges())
                context.save();
        } catch (const platform::Error& error) {
            qCWarning(lcSyncStatus).noquote() << "Deleting the items too large to sync failed:"
                                              << error.localizedDescription();
            // Drops the pending deletions so that they cannot slip into a later save of this
            // context, and the count goes back to 0 because nothing was stored.
            context.rollback();
            deleted = 0;
        }
        qCInfo(lcSyncStatus) << "Deleted" << deleted << "items too large to sync";
        // Reached after a failure too, then with 0. The count is copied into the posted call,
        // since this block has ended by the time the main thread runs it.
        if (done)
            platform::mainExecutor()->post([done, deleted] { done(deleted); });
    });
}

// Gives at most one line per item, in the order of the names. Names that lead to no item are left
// out, so the result may be shorter than the input or empty.
QStringList describeOversizedItems(PersistenceController& store, const QStringList& recordNames)
{
    QStringList lines;
    // The view context belongs to the main thread, which is why this must be called there.
    platform::ManagedObjectContext& context = *store.viewContext();
    QList<platform::ObjectID> seen;
    for (const QString& name : recordNames) {
        platform::ObjectPtr item;
        try {
            // Errors are caught per name: the item stays null and is skipped below, and the
            // remaining names are still described.
            item = itemOfRecord(name, context);
        } catch (const platform::Error& error) {
            qCWarning(lcSyncStatus).noquote() << "Looking up an item too large to sync failed:"
                                              << error.localizedDescription();
        }
        // Two records of one item, its own and its content's, would otherwise list it twice.
        if (!item || seen.contains(item->objectID()))
            continue;
        seen << item->objectID();
        // A title that is missing or only white space falls back to the plain text.
        QString text = pasteitem::getTitle(*item).value_or(QString());
        if (text.trimmed().isEmpty())
            text = pasteitem::getPlainText(*item).value_or(QString());
        // Folds line breaks and runs of spaces into single spaces, which keeps each item on one
        // line when showSyncStatus joins the lines with newlines.
        text = text.simplified();
        // The limit counts QChar units: a text of 75 becomes its first 60 plus an ellipsis, while
        // one of exactly 60 stays whole.
        if (text.size() > 60)
            text = text.left(60) + QChar(0x2026);
        qint64 bytes = 0;
        if (const platform::ObjectPtr data = item->toOne(QStringLiteral("itemData")))
            bytes = data->value(QStringLiteral("data")).toByteArray().size();
        // Takes the larger of the stored content and the item's text in UTF-8, so an item without
        // content data still shows the size of its text.
        bytes = std::max<qint64>(bytes, item->value(QStringLiteral("text")).toString().toUtf8().size());
        // The traditional format divides by 1024, so 1,572,864 bytes read as 1.5 MB in an English
        // locale.
        const QString size = QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
        // Both values go into one arg call, so a "%2" inside the user's text is not taken for a
        // placeholder. An item with no text is shown by its size alone.
        lines << (text.isEmpty() ? size : QStringLiteral("\u201C%1\u201D (%2)").arg(text, size));
    }
    return lines;
}

// This and the two functions below depend only on the kind of the change; no other field of it
// reaches the wording.
QString accountChangeAlertTitle(const PendingAccountChange& change)
{
    return SyncTexts::accountChangeAlertTitle(change.kind);
}

QString accountChangeAlertMessage(const PendingAccountChange& change)
{
    return SyncTexts::accountChangeAlertMessage(change.kind);
}

QString accountChangePrimaryActionTitle(const PendingAccountChange& change)
{
    return SyncTexts::accountChangePrimaryActionTitle(change.kind);
}

SyncPrompts::SyncPrompts(SyncController& controller, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_controller(controller)
    , m_hooks(std::move(hooks))
{
}

// Spawned coroutines hold their own copy of this flag and read it to learn that the object is gone
// before they touch a member.
SyncPrompts::~SyncPrompts()
{
    *m_alive = false;
}

// All prompts of this class go through here, so a runAlert hook can replace the message box. It
// must answer with the same numbering, 1000 for the first button.
int SyncPrompts::run(const AlertContent& alert)
{
    return m_hooks.runAlert ? m_hooks.runAlert(alert) : runAlertModally(alert);
}

// ---- The sync-failure alert ----------------------------------------------------------

void SyncPrompts::showSyncStatus()
{
    // Works on a copy of the status, so the failure it reads stays the same while an alert is
    // open.
    const CloudSyncStatus status = m_controller.syncStatus();
    if (status.kind() != CloudSyncStatus::Case::failed || !status.failure())
        return;
    qCDebug(lcSyncStatus) << "show-sync-status";
    m_hooks.activate();
    const SyncErrorDetail detail = m_controller.errorDetail(status.failure()->error());
    using Type = SyncErrorDetail::ErrorType;
    AlertContent alert;
    alert.message = detail.title;
    alert.informativeText = detail.message;
    const QString openSettings = localizedText("open-system-settings", "Open Sync Settings");
    const QString cancel = localizedText("common.cancel", "Cancel");
    const QString ok = localizedText("common.ok", "OK");
    const QString reportIssue = localizedText("common.report-issue", "Report Issue");
    switch (detail.errorType) {
    // These three are settled in the sync settings, so they share one alert. Any answer but the
    // first button leaves without opening the settings.
    case Type::notAuthenticated:
    case Type::quotaExceeded:
    case Type::accountTemporarilyUnavailable: {
        alert.style = AlertContent::Style::warning;
        alert.buttons = {openSettings, cancel};
        alert.escapeButton = 1;
        if (run(alert) != kAlertFirstButton)
            return;
        m_hooks.openSyncSettings();
        // Only a missing sign-in gets this second alert, after the settings hook has returned; its
        // answer is not used.
        if (detail.errorType == Type::notAuthenticated) {
            AlertContent next;
            next.message = localizedText("sync.next-action", "Next Action");
            next.informativeText = localizedText("sync.after-enabling-icloud-driver-click-sync-now",
                                                 "Once the sync location and its account are set, Velmo syncs with it at once.");
            next.buttons = {ok};
            run(next);
        }
        return;
    }
    case Type::limitExceeded: {
        alert.style = AlertContent::Style::informational;
        // Which items: the user deletes what they can see named.
        if (m_hooks.describeItems) {
            // The names may match no local item any more. The message then stays as the controller
            // worded it, without an empty list below it.
            const QStringList items = m_hooks.describeItems(detail.oversizedRecordNames);
            if (!items.isEmpty())
                alert.informativeText += QStringLiteral("\n\n") + items.join(QLatin1Char('\n'));
        }
        alert.buttons = {localizedText("common.delete", "Delete"), cancel};
        alert.escapeButton = 1;
        if (run(alert) != kAlertFirstButton)
            return;
        // Checked after the answer, so the alert appears even when the failure names no record;
        // Delete then only logs.
        if (detail.oversizedRecordNames.isEmpty()) {
            // Nothing names the item: deleting a guess would lose history.
            qCWarning(lcSyncStatus) << "The sync failure names no item that is too large; nothing deleted";
            return;
        }
        m_hooks.deleteOversizedItems(detail.oversizedRecordNames);
        return;
    }
    // The alert prepared above is not shown here; the question whether to keep the local data
    // takes its place.
    case Type::userDeletedZone:
        askSyncOrPurgeLocalData();
        return;
    // Uses the change still waiting in the controller. If it was already presented, it has been
    // cleared and nothing is shown.
    case Type::accountChanged:
        if (const std::optional<PendingAccountChange> change = m_controller.accountChangePrompt().value())
            presentAccountChangePrompt(*change);
        return;
    case Type::network:
    case Type::other: {
        alert.style = detail.errorType == Type::network ? AlertContent::Style::warning : AlertContent::Style::critical;
        // Without a way to send a report, none is offered.
        alert.buttons = m_hooks.sendFeedback ? QStringList{ok, reportIssue} : QStringList{ok};
        // Answer 1001 stands for Report Issue, which is in the list only when the sendFeedback
        // hook is set.
        if (run(alert) == kAlertFirstButton + 1 && m_hooks.sendFeedback)
            m_hooks.sendFeedback(QStringLiteral("Sync Failed"), alert.informativeText);
        return;
    }
    }
}

// ---- Account change ------------------------------------------------------------------

void SyncPrompts::observeAccountChangePrompt()
{
    // Empty values are ignored, among them the one presentAccountChangePrompt sets itself. The
    // change is copied into the timer call because the published reference need not live until
    // then.
    m_promptObservation = m_controller.accountChangePrompt().publisher().sink(
        [this, alive = m_alive](const std::optional<PendingAccountChange>& change) {
            if (!change)
                return;
            // Delivered on a later turn of the main loop, never inside the publisher.
            QTimer::singleShot(0, this, [this, alive, change = *change] {
                if (*alive)
                    presentAccountChangePrompt(change);
            });
        });
}

void SyncPrompts::presentAccountChangePrompt(const PendingAccountChange& change)
{
    // Cleared before the alert opens, so that showSyncStatus does not find the same change and ask
    // again.
    m_controller.accountChangePrompt().set(std::nullopt);
    // A modal alert runs its own event loop, in which a timer from observeAccountChangePrompt can
    // enter this method again. The flag keeps a second alert from opening on top of the first.
    if (m_isPresentingAccountChangePrompt)
        return;
    m_hooks.activate();
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = accountChangeAlertTitle(change);
    alert.informativeText = accountChangeAlertMessage(change);
    // The order sets the answers: 1000 keeps the local data, 1001 asks for confirmation, and 1002,
    // also given by Escape, leaves the change for later.
    alert.buttons = {accountChangePrimaryActionTitle(change),
                    localizedText("sync.account-change.delete", "Delete from This Device"),
                    localizedText("sync.account-change.later", "Later")};
    alert.destructiveButton = 1;
    alert.escapeButton = 2;
    m_isPresentingAccountChangePrompt = true;
    const int answer = run(alert);
    m_isPresentingAccountChangePrompt = false;
    if (answer == kAlertFirstButton)
        startResolve(LocalDataDecision::keep);
    else if (answer == kAlertFirstButton + 1)
        confirmDeleteLocalHistory();
    else
        qCInfo(lcAccountChange) << "Sync account change left for later";
}

// The second step before local data is deleted. Cancel or Escape ends here without telling the
// controller anything.
void SyncPrompts::confirmDeleteLocalHistory()
{
    AlertContent alert;
    alert.style = AlertContent::Style::critical;
    alert.message = localizedText("sync.account-change.delete-confirmation-title",
                                  "Delete Clipboard History from This Device?");
    alert.informativeText = localizedText("sync.account-change.delete-confirmation-message",
                                "All clipboard history on this device will be deleted, including anything that "
                                "hasn't synced yet. This can't be undone.");
    alert.buttons = {localizedText("common.delete", "Delete"), localizedText("common.cancel", "Cancel")};
    alert.destructiveButton = 0;
    alert.escapeButton = 1;
    if (run(alert) == kAlertFirstButton)
        startResolve(LocalDataDecision::delete_);
}

// Lets a plain method start the coroutine and return at once, without waiting for the controller.
void SyncPrompts::startResolve(LocalDataDecision decision)
{
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [this, alive = m_alive, decision](platform::TaskContext) -> QCoro::Task<void> {
                        // The object may be destroyed between the spawn and the first run of the
                        // task, so the flag is read before any member.
                        if (!*alive)
                            co_return;
                        auto resolving = resolveAccountChange(decision);
                        co_await resolving;
                    });
}

QCoro::Task<void> SyncPrompts::resolveAccountChange(LocalDataDecision decision)
{
    // This copy lives in the coroutine's own frame, so it can still be read after the await even
    // if the object was destroyed meanwhile.
    auto alive = m_alive;
    std::optional<platform::Error> failure;
    try {
        auto resolving = m_controller.resolvePendingAccountChange(decision);
        co_await resolving;
    } catch (const platform::Error& error) {
        failure = error;
    }
    // Success needs no message. If the object is gone, the method must leave here, because
    // everything below uses its members.
    if (!failure || !*alive)
        co_return;
    qCWarning(lcAccountChange).noquote() << "Resolve sync account change failed:" << failure->localizedDescription();
    m_hooks.activate();
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = localizedText("sync.account-change.failed-title", "Couldn't Apply Your Choice");
    alert.informativeText = failure->localizedDescription();
    run(alert);
}

// ---- Sync or purge -------------------------------------------------------------------

void SyncPrompts::askSyncOrPurgeLocalData()
{
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = localizedText("sync.icloud-purge.ask-to-sync",
                        "Sync will be reset. Would you like to sync local data to the sync location?");
    alert.informativeText = localizedText("sync.icloud-purge.choose-options",
                                "You can choose to sync local data, or purge local data then start to sync new "
                                "data.");
    alert.buttons = {localizedText("sync.icloud-purge.sync-local-data", "Sync Local Data"),
                     localizedText("sync.icloud-purge.purge-local-data", "Purge Local Data"),
                     localizedText("common.cancel", "Cancel")};
    alert.escapeButton = 2;
    // 1000 resets sync and keeps the local data, 1001 resets and deletes it. Cancel and Escape
    // give 1002, which matches neither, so no reset starts.
    const int answer = run(alert);
    if (answer == kAlertFirstButton)
        startReset(false);
    else if (answer == kAlertFirstButton + 1)
        startReset(true);
}

// Follows the pattern of startResolve: the flag is checked when the task begins, and the caller
// does not wait for the reset.
void SyncPrompts::startReset(bool deletingLocalData)
{
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [this, alive = m_alive, deletingLocalData](platform::TaskContext) -> QCoro::Task<void> {
                        if (!*alive)
                            co_return;
                        auto reset = m_controller.resetSync(deletingLocalData);
                        co_await reset;
                    });
}
