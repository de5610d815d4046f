#pragma once

#include "Cumulet/RelationshipRepair.h"
#include "Platform/Concurrency/Publisher.h"
#include "Platform/Concurrency/Stream.h"
#include "StratovaCore/CloudSyncStatus.h"
#include "StratovaCore/SyncLogBuffer.h"
#include "Velmo/Settings/SyncLiveLogView.h"
#include "Velmo/SyncStatus/SyncStatusLine.h"

#include <QMenu>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QDBusConnection;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QToolButton;
class SyncViewModel;
namespace platform {
class UserDefaults;
namespace cloud { class SecretStore; }
} // namespace platform

// What the sync pane uses of the running program: the sync controller, the
// status model, the engine's live log, the location settings and the app's
// own actions. Every function is called on the main thread; an empty one is
// an action the program does not offer (its menu item is disabled).
// What a WebDAV folder's check found.
struct WebDavFolderCheck {
    enum class Outcome { usable, missing, refused };
    Outcome outcome = Outcome::refused;
    QString problem;  // refused: why, in words the person can act on
    // Refused because the server could not be asked (unreachable, failing):
    // nothing is known of the location itself.
    bool notChecked = false;
};

struct SyncPaneEnvironment {
    // The app-group suite holding "enableSync" (AppSettings' when null).
    std::shared_ptr<platform::UserDefaults> settings;

    // The sync controller.
    std::function<CloudSyncStatus()> syncStatus;
    std::function<bool()> environmentIsReady;
    platform::Published<bool>* isRelationshipRepairInProgress = nullptr;
    // Whether a repair task exists, and ending it (the sync switch does before it writes).
    std::function<bool()> hasRelationshipRepairTask;
    std::function<void()> cancelRelationshipRepair;
    // Re-reads "enableSync" and starts or stops sync.
    std::function<void()> applySyncPreference;
    std::function<QCoro::Task<void>()> syncNow;
    std::function<QCoro::Task<void>()> restartEnvironment;
    std::function<QCoro::Task<void>()> fetchAllChanges;
    std::function<QCoro::Task<RelationshipRepairReport>()> repairRelationships;
    std::function<QString(const RelationshipRepairReport&)> relationshipRepairSummary;
    // A status model following the engine, one per pane.
    std::function<std::unique_ptr<SyncViewModel>()> makeSyncViewModel;

    // The engine's live log: its retained entries then each new one; its
    // statuses, the current one first; emptying it.
    std::function<platform::Subscription<SyncLogEntry>()> syncLogUpdates;
    std::function<platform::Subscription<CloudSyncStatus>()> syncStatusUpdates;
    std::function<QCoro::Task<void>()> clearSyncLog;
    // Writes the log's text to the clipboard as Velmo's own copy (never captured).
    std::function<void(const QString&)> copyText;

    // The app's URL router ("velmo://show-sync-status").
    std::function<void(const QUrl&)> routeURL;
    // The application's sync-reset prompt, and its database actions.
    std::function<void()> askSyncOrPurgeLocalData;
    std::function<void()> revealDatabase;
    std::function<void()> resetDatabase;

    // Where sync goes: the standard suite holding "syncLocation" and
    // "syncUser", the secret store holding the password.
    platform::UserDefaults* locationDefaults = nullptr;
    platform::cloud::SecretStore* secrets = nullptr;
    // Whether a secret service is there to keep the password.
    std::function<bool()> keyringAvailable;
    // Asks a WebDAV folder with these credentials whether it lets the user
    // in, or is missing from a folder that is there. Called on a worker thread.
    std::function<WebDavFolderCheck(const QUrl& url, const QString& user, const QString& password)> checkWebDav;
    // Makes the missing WebDAV folder; empty on success, else why not. Worker thread.
    std::function<QString(const QUrl& url, const QString& user, const QString& password)> createWebDavFolder;
    // Whether the person wants the missing folder made (a question by default).
    std::function<bool(QWidget* parent, const QString& folder)> askToCreate;
    // The running program's alerts (QMessageBox by default); tests answer them.
    std::function<void(QWidget* parent, bool warning, const QString& message, const QString& informative)> showAlert;
};

// Checks a WebDAV folder with a PROPFIND of depth 0, and a missing one's
// parent folder the same way (the default of checkWebDav).
WebDavFolderCheck checkWebDavFolder(const QUrl& url, const QString& user, const QString& password);
// Makes a WebDAV folder with MKCOL (the default of createWebDavFolder).
QString createWebDavFolder(const QUrl& url, const QString& user, const QString& password);
// Whether the bus has a secret service, running or started on demand (the
// default of keyringAvailable asks the session bus).
bool secretServiceOn(const QDBusConnection& bus);
// Why a folder cannot be a sync location (empty when it can): it must exist
// and take a new file.
QString folderRefusalReason(const QString& path);
// The pane's check of a location, for one given on the command line (which
// asks nothing, so a missing WebDAV folder is not made): empty when it can be
// used, else why not and what to do. Blocks while it asks the server.
QString checkSyncLocation(const QUrl& url, const QString& user, const QString& password);

// The Sync pane of the settings window: where sync goes (no location, a
// folder of this computer or a WebDAV server, connected only once checked),
// the sync switch, Sync Now, the status line with its detail link, the
// maintenance menu and the live sync log. It owns no sync logic: every
// operation goes to the environment. Main thread only.
class SyncViewController : public QWidget {
    Q_OBJECT
public:
    explicit SyncViewController(SyncPaneEnvironment environment, QWidget* parent = nullptr);
    ~SyncViewController() override;

    enum class LocationKind { none, folder, webDav };

    QLabel* syncTitleLabel() const { return m_syncTitleLabel; }
    QLabel* manuallySyncLabel() const { return m_manuallySyncLabel; }
    QLabel* syncStatusLabel() const { return m_syncStatusLabel; }
    QCheckBox* enableSyncButton() const { return m_enableSyncButton; }
    QPushButton* syncNowButton() const { return m_syncNowButton; }
    QToolButton* helpButton() const { return m_helpButton; }
    QRadioButton* locationButton(LocationKind kind) const;
    QLineEdit* folderField() const { return m_folder; }
    QPushButton* chooseFolderButton() const { return m_chooseFolder; }
    QLineEdit* urlField() const { return m_url; }
    QLineEdit* userField() const { return m_user; }
    QLineEdit* passwordField() const { return m_password; }
    QPushButton* connectButton() const { return m_connect; }
    QPushButton* disconnectButton() const { return m_disconnect; }
    // The connected location, or why the last Connect failed.
    QLabel* locationStatusLabel() const { return m_locationStatus; }
    QLabel* locationProblemLabel() const { return m_locationProblem; }
    // The maintenance menu while it is up.
    QMenu* maintenanceMenu() const { return m_menu; }
    // The live log sheet while it is open.
    SyncLiveLogDialog* liveLogSheet() const { return m_liveLog; }
    // A Connect check runs.
    bool isConnecting() const { return m_connecting; }

    void onCheckEnableSync();
    void manuallyTriggerSync();
    void onFetchAllChanges();
    void onResyncData();
    void onShowLiveSyncLog();
    void onRepairRelationships();
    void onResetSyncDatabase();
    void connectLocation();
    void disconnectLocation();

    // The maintenance menu as the "?" button pops it up (not shown).
    QMenu* makeMaintenanceMenu();
    void showMaintenanceMenu();
    void updateSyncStatusLabel(const SyncStatusLine::LastSyncStatus& status);

signals:
    // A Connect or Disconnect has ended (stored or refused).
    void locationChangeFinished();
    // A task started by the pane has ended (Sync Now, a fetch or a repair).
    void taskFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildLocationGroup(QWidget* box);
    void loadLocation();
    void loadLocationStatusOnly();
    void updateLocationFields();
    LocationKind selectedKind() const;
    void showLocationProblem(const QString& text);
    void storeLocation(const QUrl& url, const QString& user, const QString& password);
    // Shows, on the next turn of the event loop, that the stored WebDAV
    // location `stored` has no password in the secret store, and what to do.
    void lookForPassword(const QString& stored);
    void fetchAllChangesNow();

    SyncPaneEnvironment m_environment;
    QLabel* m_syncTitleLabel = nullptr;
    QLabel* m_manuallySyncLabel = nullptr;
    QLabel* m_syncStatusLabel = nullptr;
    QCheckBox* m_enableSyncButton = nullptr;
    QPushButton* m_syncNowButton = nullptr;
    QToolButton* m_helpButton = nullptr;
    QButtonGroup* m_kinds = nullptr;
    QLineEdit* m_folder = nullptr;
    QPushButton* m_chooseFolder = nullptr;
    QLineEdit* m_url = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_connect = nullptr;
    QPushButton* m_disconnect = nullptr;
    QLabel* m_locationStatus = nullptr;
    QLabel* m_locationProblem = nullptr;
    QPointer<SyncLiveLogDialog> m_liveLog;
    QPointer<QMenu> m_menu;
    bool m_connecting = false;
    std::unique_ptr<SyncViewModel> m_syncViewModel;
    std::vector<platform::Cancellable> m_anyCancellableSet;
};
