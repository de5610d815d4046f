#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Velmo/Shell/SyncController.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class PersistenceController;
class QWidget;

// An alert as the shell asks for it; the answer of the first button is
// 1000, of the next 1001, and so on.
struct AlertContent {
    enum class Style { informational, warning, critical };
    Style style = Style::warning;
    QString message;
    QString informativeText;
    QStringList buttons;          // none: one "OK"
    int destructiveButton = -1;   // index
    int escapeButton = -1;        // index answered by Escape and by closing
};
constexpr int kAlertFirstButton = 1000;

// Runs `alert` application-modally with QMessageBox; its answer.
int runAlertModally(const AlertContent& alert, QWidget* parent = nullptr);

// In a background context of `store`: deletes the items whose record names
// are given (those the cloud refused as too large; an item's content record
// names its item), then the item data left without an item and never
// synced; saves. Errors are logged. Calls `done` on the main thread when finished.
void deleteOversizedItems(PersistenceController& store, const QStringList& recordNames,
                          std::function<void(int deleted)> done = nullptr);
// The items of those records as their user knows them: the title or the
// start of the text, and the size of the content. Main thread.
QStringList describeOversizedItems(PersistenceController& store, const QStringList& recordNames);

// Texts of the account-change alert per change.
QString accountChangeAlertTitle(const PendingAccountChange& change);
QString accountChangeAlertMessage(const PendingAccountChange& change);
QString accountChangePrimaryActionTitle(const PendingAccountChange& change);

// The sync-failure alert, the account-change prompt and the sync-or-purge
// prompt, against a sync controller. Main thread.
class SyncPrompts : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<int(const AlertContent&)> runAlert;          // runAlertModally when empty
        std::function<void()> activate = [] {};                 // bring Velmo forward
        std::function<void()> openSyncSettings = [] {};         // "Open Sync Settings": where the location is set
        // Opens a report with the alert's text; none: "Report Issue" is not offered.
        std::function<void(const QString& topic, const QString& body)> sendFeedback;
        // Deletes the items whose records are named, then unsynced orphans.
        std::function<void(const QStringList& recordNames)> deleteOversizedItems = [](const QStringList&) {};
        // One line per item whose record is named, as its user knows it; none: not named.
        std::function<QStringList(const QStringList& recordNames)> describeItems;
    };

    SyncPrompts(SyncController& controller, Hooks hooks, QObject* parent = nullptr);
    ~SyncPrompts() override;

    // The "show-sync-status" route: the alert for the current failure; nothing
    // unless sync has failed.
    void showSyncStatus();

    // Shows the account-change prompt for every change the controller publishes.
    void observeAccountChangePrompt();
    void presentAccountChangePrompt(const PendingAccountChange& change);
    void confirmDeleteLocalHistory();
    QCoro::Task<void> resolveAccountChange(LocalDataDecision decision);
    void askSyncOrPurgeLocalData();

    bool isPresentingAccountChangePrompt() const { return m_isPresentingAccountChangePrompt; }

private:
    int run(const AlertContent& alert);
    void startResolve(LocalDataDecision decision);
    void startReset(bool deletingLocalData);

    SyncController& m_controller;
    Hooks m_hooks;
    bool m_isPresentingAccountChangePrompt = false;
    platform::Cancellable m_promptObservation;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
