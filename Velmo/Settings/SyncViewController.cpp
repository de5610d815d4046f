/*
 * Builds the sync settings pane, checks and stores the sync location, and starts syncs, fetches
 * and repairs through the functions of its environment. Connecting to a server runs from
 * connectLocation() through a check on a background executor to storeLocation(), which writes the
 * location and reloads the fields. While that runs, m_connecting locks the location controls and
 * turns away a second attempt. Coroutines may outlive the pane, so they hold copies of the
 * functions they call and test a QPointer before touching a widget. The network functions use no
 * widgets, which is what lets them run off the main thread.
 */
#include "Velmo/Settings/SyncViewController.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/CloudDatabase/WebDavHttp.h"
#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "StratovaCore/CloudKitHelpers.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Settings/SyncLiveLogView.h"
#include "Velmo/SyncStatus/SyncTexts.h"
#include "Velmo/SyncStatus/SyncViewModel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryFile>
#include <QToolButton>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcSyncView, "app.velmo.Velmo.SyncView")

using platform::cloud::SyncLocation;
using platform::localized;

namespace {

const QString kEnableSyncKey = QStringLiteral("enableSync");
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");

// updateSyncStatusLabel() searches the status text for exactly this string to place its link, so
// the status text must be built from the same translation.
QString checkDetailText() { return localized(QStringLiteral("sync.check-detail"), QStringLiteral("Check Detail")); }

// Also the fallback when a check refuses without giving a reason.
QString refusedCredentials()
{
    return localized(QStringLiteral("sync.location.refused"), QStringLiteral("The server refused the user name or password."));
}


// exec() runs a nested event loop, so the pane may be gone when this returns; a caller that goes
// on with it has to test its pointer again.
void showMessageBox(QWidget* parent, bool warning, const QString& message, const QString& informative)
{
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information, QString(), message, QMessageBox::Ok, parent);
    box.setInformativeText(informative);
    box.exec();
}

// Cancel and Escape both answer no, because the result is true just for the added button. That
// button is also the default, so Enter makes the folder.
bool askToCreateFolder(QWidget* parent, const QString& folder)
{
    QMessageBox box(QMessageBox::Question, QString(),
                    localized(QStringLiteral("sync.location.create-question"),
                              QStringLiteral("The folder is not on the server yet. Make it?")),
                    QMessageBox::Cancel, parent);
    box.setInformativeText(folder);
    QPushButton* make =
        box.addButton(localized(QStringLiteral("sync.location.create"), QStringLiteral("Make Folder")), QMessageBox::AcceptRole);
    box.setDefaultButton(make);
    box.exec();
    return box.clickedButton() == make;
}

// Needs a non-null pointer, since rethrowing a null one is undefined. platform::Error is caught
// first so that its localized text is used rather than what().
QString errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

// A keyring that is not running but that D-Bus can start on demand counts as present, because the
// first request to it will launch it. The calls wait for the bus to answer.
bool secretServiceOn(const QDBusConnection& bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(kSecretService).value())
        return true;
    return bus.interface()->activatableServiceNames().value().contains(kSecretService);
}

// Returns an empty string when the folder can be used, otherwise the sentence to show. The tests
// go from the text of the path to the disk, so the write is tried just for an existing directory.
QString folderRefusalReason(const QString& path)
{
    const QFileInfo info(path);
    // A relative path would mean another folder whenever the program starts in another working
    // directory.
    if (path.isEmpty() || !info.isAbsolute())
        return localized(QStringLiteral("sync.location.folder-not-absolute"), QStringLiteral("Choose a folder by its full path."));
    if (!info.isDir())
        return localized(QStringLiteral("sync.location.folder-missing"), QStringLiteral("The folder %1 does not exist.")).arg(path);
    // A real write: permissions alone do not say (root, read-only mounts, immutable folders).
    QTemporaryFile probe(QDir(path).filePath(QStringLiteral(".velmo-write-check-XXXXXX")));
    // The X's in the name are replaced by random characters, so two checks at once do not collide.
    // The probe file is removed when it goes out of scope, on success too.
    if (!probe.open())
        return localized(QStringLiteral("sync.location.folder-read-only"), QStringLiteral("The folder %1 cannot be written to: %2"))
            .arg(path, probe.errorString());
    return {};
}

namespace {

namespace webdav = platform::cloud::webdav;

// Someone is waiting behind "Connecting…" while this session is used, hence limits in seconds:
// 15000 ms is 15 s and 30000 ms is 30 s. An answer's body may have 1024 * 1024 = 1048576 bytes.
webdav::HttpSession checkSession(const QString& user, const QString& password)
{
    webdav::HttpLimits limits;
    limits.requestTimeoutMs = 15000;
    limits.requestDeadlineMs = 30000;
    limits.networkThreads = 1;
    limits.maxBodyBytes = 1024 * 1024;
    return webdav::HttpSession(user, password, limits);
}

// The closing slash decides what ".." means later. /files/ann/Velmo/ resolves to /files/ann/, the
// folder it goes in, whereas /files/ann/Velmo without the slash would resolve to /files/, one
// level too high.
QUrl asFolder(QUrl url)
{
    if (!url.path().endsWith(QLatin1Char('/')))
        url.setPath(url.path() + QLatin1Char('/'));
    return url;
}

// Depth 0 asks about the folder itself and not its contents, so a folder with thousands of files
// answers as briefly as an empty one. The session is passed in so that the folder and its parent
// are asked with the same credentials and limits.
webdav::HttpResponse propfind(webdav::HttpSession& session, const QUrl& folder)
{
    webdav::HttpRequest request;
    request.verb = "PROPFIND";
    request.url = folder;
    request.headers = {{"Depth", "0"}, {"Content-Type", "application/xml; charset=utf-8"}};
    request.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/></prop></propfind>";
    return session.run(request);
}

// A failed answer in plain words, with what the person can do about it.
QString plainRefusal(const webdav::HttpResponse& response)
{
    // Status 0 means that no HTTP answer came at all, so the session's own error text is the one
    // detail there is to show.
    if (response.status == 0)
        return localized(QStringLiteral("sync.location.unreachable-%@"),
                         QStringLiteral("Velmo could not reach the server (%1). Check the address and the network."))
            .arg(response.errorString);
    if (response.status == 401 || response.status == 403)
        return refusedCredentials();
    // Has to stand before the test for 500 and above: 507 would otherwise be told to try again
    // later, which does not help until space is freed.
    if (response.status == 507)
        return localized(QStringLiteral("sync.location.server-full"),
                         QStringLiteral("The server has no space left. Free some space there, then connect again."));
    if (response.status >= 500)
        return localized(QStringLiteral("sync.location.server-failed-%d"),
                         QStringLiteral("The server could not answer (error %1). Try again later."))
            .arg(response.status);
    // Whatever is left, such as 405 from a web server that knows no PROPFIND, or 409 when a folder
    // cannot be made where it was asked for.
    return localized(QStringLiteral("sync.location.not-webdav-%d"),
                     QStringLiteral("This address does not lead to a WebDAV folder the server offers (error %1). "
                                    "Check the address."))
        .arg(response.status);
}

// The server could not be reached, or failed to answer the question.
bool notAnswered(const webdav::HttpResponse& response)
{
    // Separates "no verdict" from "refused": 0 and 503 give true, 403 and 404 give false. 507 is
    // left out because it is a definite answer that the person can act on.
    return response.status == 0 || (response.status >= 500 && response.status != 507);
}

} // namespace

// Waits for the network, so the pane calls it on a background executor. It changes nothing on the
// server: a missing folder is reported as missing, and making it is left to createWebDavFolder()
// once the person has agreed.
WebDavFolderCheck checkWebDavFolder(const QUrl& url, const QString& user, const QString& password)
{
    webdav::HttpSession session = checkSession(user, password);
    const QUrl folder = asFolder(url);
    const webdav::HttpResponse response = propfind(session, folder);
    if (response.ok())
        return {WebDavFolderCheck::Outcome::usable, {}};
    // 404 alone leads on to the second question. A 403 ends here as a refusal, and a 503 ends here
    // too but is marked as not answered.
    if (response.status != 404)
        return {WebDavFolderCheck::Outcome::refused, plainRefusal(response), notAnswered(response)};
    // Missing: it can be made when the folder it goes in is there.
    const QUrl parent = folder.resolved(QUrl(QStringLiteral("..")));
    // MKCOL makes one level and no parents. For /files/ann/Velmo/ the folder asked about here is
    // /files/ann/; if that exists, the missing one can be offered for creation.
    const webdav::HttpResponse above = propfind(session, parent);
    if (above.ok())
        return {WebDavFolderCheck::Outcome::missing, {}};
    // Two levels are missing, which points to a mistyped address. The parent is named without user
    // info, so that no credentials typed into the URL are shown.
    if (above.status == 404)
        return {WebDavFolderCheck::Outcome::refused,
                localized(QStringLiteral("sync.location.no-parent-%@"),
                          QStringLiteral("Neither this folder nor the folder it would go in (%1) is on the server. "
                                         "Check the address."))
                    .arg(parent.toDisplayString(QUrl::RemoveUserInfo))};
    // The parent gave neither success nor 404, so its answer becomes the reason, although the
    // folder itself was simply not found.
    return {WebDavFolderCheck::Outcome::refused, plainRefusal(above), notAnswered(above)};
}

// Returns an empty string on success, otherwise the sentence to show. It waits for the network
// like the check, and the folder above must exist already.
QString createWebDavFolder(const QUrl& url, const QString& user, const QString& password)
{
    webdav::HttpSession session = checkSession(user, password);
    webdav::HttpRequest request;
    request.verb = "MKCOL";
    request.url = asFolder(url);
    const webdav::HttpResponse response = session.run(request);
    // 405: made meanwhile, by another install or by hand.
    if (response.ok() || response.status == 405)
        return {};
    // When the pane calls this, the same user has just been allowed to look at the parent folder,
    // so a 401 or 403 speaks of the right to create and not of a wrong password. That is why
    // plainRefusal()'s text for these codes is not used.
    if (response.status == 401 || response.status == 403)
        return localized(QStringLiteral("sync.location.create-refused"),
                         QStringLiteral("The server does not let this user make the folder. Make it on the server, "
                                        "or choose a folder that is there."));
    return plainRefusal(response);
}

// A check without questions or changes: a missing folder becomes a sentence that sends the person
// to the pane. An empty result means that the location can be used.
QString checkSyncLocation(const QUrl& url, const QString& user, const QString& password)
{
    if (url.scheme() == QLatin1String("file"))
        return folderRefusalReason(QDir::cleanPath(url.adjusted(QUrl::RemoveAuthority).toLocalFile()));
    const WebDavFolderCheck checked = checkWebDavFolder(url, user, password);
    switch (checked.outcome) {
    case WebDavFolderCheck::Outcome::usable: return {};
    case WebDavFolderCheck::Outcome::missing:
        return localized(QStringLiteral("sync.location.missing-%@"),
                         QStringLiteral("The folder %1 is not on the server. Make it there, or connect in Velmo's Sync "
                                        "pane, which offers to make it."))
            .arg(url.toDisplayString(QUrl::RemoveUserInfo));
    case WebDavFolderCheck::Outcome::refused: break;
    }
    // Tells a server that is down apart from a wrong location: a 503 is introduced as "could not
    // be checked", while a 403 is given as it is.
    if (checked.notChecked)
        return localized(QStringLiteral("sync.location.not-checked-%@"), QStringLiteral("The location could not be checked. %1"))
            .arg(checked.problem);
    return checked.problem.isEmpty() ? refusedCredentials() : checked.problem;
}

namespace {
// Gives keyringAvailable a function without arguments. The bus is asked anew at each call, so a
// keyring started after the pane opened is noticed.
bool secretServiceOnSessionBus() { return secretServiceOn(QDBusConnection::sessionBus()); }
} // namespace

SyncViewController::SyncViewController(SyncPaneEnvironment environment, QWidget* parent)
    : QWidget(parent)
    , m_environment(std::move(environment))
{
    // Fills in the desktop's own parts where the caller gave none. The location defaults, the
    // secret store and the functions set here are used later without a test, so they must be in
    // place before anything below runs. Optional parts such as syncNow and routeURL stay empty and
    // are tested where they are used.
    if (!m_environment.settings)
        m_environment.settings = AppSettings::sharedDefaultsPointer();
    if (!m_environment.locationDefaults)
        m_environment.locationDefaults = &platform::UserDefaults::standard();
    if (!m_environment.secrets)
        m_environment.secrets = &platform::cloud::SecretStore::desktop();
    if (!m_environment.keyringAvailable)
        m_environment.keyringAvailable = &secretServiceOnSessionBus;
    if (!m_environment.checkWebDav)
        m_environment.checkWebDav = &checkWebDavFolder;
    if (!m_environment.createWebDavFolder)
        m_environment.createWebDavFolder = &createWebDavFolder;
    if (!m_environment.askToCreate)
        m_environment.askToCreate = &askToCreateFolder;
    if (!m_environment.showAlert)
        m_environment.showAlert = &showMessageBox;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 20, 32, 24);
    layout->setSpacing(12);

    auto* locationBox = new QGroupBox(localized(QStringLiteral("sync.location.title"), QStringLiteral("Sync Location")));
    locationBox->setObjectName(QStringLiteral("syncLocationGroup"));
    buildLocationGroup(locationBox);
    layout->addWidget(locationBox);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    m_syncTitleLabel = new QLabel(localized(QStringLiteral("sync.title"), QStringLiteral("Sync:")));
    m_enableSyncButton = new QCheckBox(
        localized(QStringLiteral("sync.enable"), QStringLiteral("Sync clipboard history through the sync location")));
    m_enableSyncButton->setObjectName(QStringLiteral("enableSyncButton"));
    m_manuallySyncLabel = new QLabel(localized(QStringLiteral("sync.sync-manually"), QStringLiteral("Sync Manually:")));
    m_syncNowButton = new QPushButton(localized(QStringLiteral("sync.sync-now"), QStringLiteral("Sync Now")));
    m_syncNowButton->setObjectName(QStringLiteral("syncNowButton"));
    // Keeps Enter in one of the text fields from pressing this button when the pane sits in a
    // dialog.
    m_syncNowButton->setAutoDefault(false);
    m_helpButton = new QToolButton;
    m_helpButton->setObjectName(QStringLiteral("helpButton"));
    m_helpButton->setText(QStringLiteral("?"));
    m_helpButton->setToolTip(localized(QStringLiteral("sync.maintenance"), QStringLiteral("Sync maintenance")));
    // A question mark alone tells a screen reader nothing, so the tool tip's words serve as the
    // name.
    m_helpButton->setAccessibleName(m_helpButton->toolTip());
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_syncNowButton);
    buttons->addWidget(m_helpButton);
    buttons->addStretch();
    m_syncStatusLabel = new QLabel;
    m_syncStatusLabel->setObjectName(QStringLiteral("syncStatusLabel"));
    m_syncStatusLabel->setWordWrap(true);
    // With this off, a click on the link is emitted as linkActivated and reaches routeURL below,
    // instead of being handed to the desktop.
    m_syncStatusLabel->setOpenExternalLinks(false);
    grid->addWidget(m_syncTitleLabel, 0, 0, Qt::AlignRight);
    grid->addWidget(m_enableSyncButton, 0, 1);
    grid->addWidget(m_manuallySyncLabel, 1, 0, Qt::AlignRight);
    grid->addLayout(buttons, 1, 1);
    grid->addWidget(m_syncStatusLabel, 2, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    layout->addStretch();

    // clicked and not toggled: the setChecked() calls in this constructor and in showEvent() do
    // not emit clicked, so showing the stored setting neither writes it back nor applies the
    // preference again.
    connect(m_enableSyncButton, &QCheckBox::clicked, this, &SyncViewController::onCheckEnableSync);
    connect(m_syncNowButton, &QPushButton::clicked, this, &SyncViewController::manuallyTriggerSync);
    connect(m_helpButton, &QToolButton::clicked, this, &SyncViewController::showMaintenanceMenu);
    connect(m_syncStatusLabel, &QLabel::linkActivated, this, [this](const QString& link) {
        if (m_environment.routeURL)
            m_environment.routeURL(QUrl(link));
    });

    if (m_environment.makeSyncViewModel)
        m_syncViewModel = m_environment.makeSyncViewModel();
    // The signal reports later changes, so the label is also filled once by hand with the status
    // the model starts with.
    if (m_syncViewModel) {
        const QPointer<SyncViewController> self(this);
        connect(m_syncViewModel.get(), &SyncViewModel::lastSyncStatusChanged, this,
                [this] { updateSyncStatusLabel(m_syncViewModel->lastSyncStatus()); });
        updateSyncStatusLabel(m_syncViewModel->lastSyncStatus());
    }
    // Sync Now is disabled while relationships are being repaired and comes back when the flag
    // drops. The subscription is kept in m_anyCancellableSet, because it has to last beyond this
    // constructor.
    if (m_environment.isRelationshipRepairInProgress) {
        const QPointer<SyncViewController> self(this);
        m_environment.isRelationshipRepairInProgress->publisher()
            .subscribe(this, [self](const bool& repairing) {
                if (self)
                    self->m_syncNowButton->setEnabled(!repairing);
            })
            .store(m_anyCancellableSet);
    }
    m_enableSyncButton->setChecked(m_environment.settings && m_environment.settings->boolValue(kEnableSyncKey));
    // Comes after the widgets are built and the defaults are filled in, since it uses both.
    loadLocation();
    setFixedWidth(600);
}

SyncViewController::~SyncViewController() = default;

// Lays out the rows: the kinds in row 0, the folder in row 1, the server's three fields in rows 2
// to 4, status and buttons in row 5 and the problem text in row 6. Most widgets are made without a
// parent and get one when their layout takes them in.
void SyncViewController::buildLocationGroup(QWidget* box)
{
    auto* layout = new QGridLayout(box);
    layout->setHorizontalSpacing(8);
    m_kinds = new QButtonGroup(box);
    const struct {
        LocationKind kind;
        const char* key;
        const char* title;
        const char* name;
    } kinds[] = {{LocationKind::none, "sync.location.none", "None", "noLocation"},
                 {LocationKind::folder, "sync.location.folder", "Folder on this computer", "folderLocation"},
                 {LocationKind::webDav, "sync.location.webdav", "WebDAV server", "webDavLocation"}};
    auto* radios = new QHBoxLayout;
    for (const auto& k : kinds) {
        auto* radio = new QRadioButton(localized(QString::fromLatin1(k.key), QString::fromLatin1(k.title)));
        radio->setObjectName(QString::fromLatin1(k.name));
        // The kind's number is the button's id, which selectedKind() casts back and
        // locationButton() looks up. The numbers must not be negative: QButtonGroup takes -1 as a
        // request to choose an id itself.
        m_kinds->addButton(radio, int(k.kind));
        radios->addWidget(radio);
    }
    radios->addStretch();
    layout->addLayout(radios, 0, 0, 1, 3);

    m_folder = new QLineEdit;
    m_folder->setObjectName(QStringLiteral("folder"));
    m_folder->setPlaceholderText(QDir::homePath() + QStringLiteral("/Sync/Velmo"));
    m_chooseFolder = new QPushButton(localized(QStringLiteral("sync.location.choose"), QStringLiteral("Choose…")));
    m_chooseFolder->setObjectName(QStringLiteral("chooseFolder"));
    m_chooseFolder->setAutoDefault(false);
    layout->addWidget(new QLabel(localized(QStringLiteral("sync.location.folder-label"), QStringLiteral("Folder:"))), 1, 0,
                      Qt::AlignRight);
    layout->addWidget(m_folder, 1, 1);
    layout->addWidget(m_chooseFolder, 1, 2);

    m_url = new QLineEdit;
    m_url->setObjectName(QStringLiteral("url"));
    m_url->setPlaceholderText(QStringLiteral("https://cloud.example.org/remote.php/dav/files/ann/Velmo/"));
    m_user = new QLineEdit;
    m_user->setObjectName(QStringLiteral("user"));
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    layout->addWidget(new QLabel(localized(QStringLiteral("sync.location.url"), QStringLiteral("Server URL:"))), 2, 0,
                      Qt::AlignRight);
    layout->addWidget(m_url, 2, 1, 1, 2);
    layout->addWidget(new QLabel(localized(QStringLiteral("sync.location.user"), QStringLiteral("User name:"))), 3, 0,
                      Qt::AlignRight);
    layout->addWidget(m_user, 3, 1, 1, 2);
    layout->addWidget(new QLabel(localized(QStringLiteral("sync.location.password"), QStringLiteral("Password:"))), 4, 0,
                      Qt::AlignRight);
    layout->addWidget(m_password, 4, 1, 1, 2);

    m_locationStatus = new QLabel;
    m_locationStatus->setObjectName(QStringLiteral("locationStatus"));
    m_locationStatus->setWordWrap(true);
    m_locationProblem = new QLabel;
    m_locationProblem->setObjectName(QStringLiteral("locationProblem"));
    m_locationProblem->setWordWrap(true);
    m_locationProblem->setStyleSheet(QStringLiteral("color: #c62828;"));
    // Takes up no room until there is a problem to show.
    m_locationProblem->hide();
    m_connect = new QPushButton(localized(QStringLiteral("sync.location.connect"), QStringLiteral("Connect")));
    m_connect->setObjectName(QStringLiteral("connect"));
    m_connect->setAutoDefault(false);
    m_disconnect = new QPushButton(localized(QStringLiteral("sync.location.disconnect"), QStringLiteral("Disconnect")));
    m_disconnect->setObjectName(QStringLiteral("disconnect"));
    m_disconnect->setAutoDefault(false);
    auto* actions = new QHBoxLayout;
    actions->addWidget(m_locationStatus, 1);
    actions->addWidget(m_disconnect);
    actions->addWidget(m_connect);
    layout->addLayout(actions, 5, 0, 1, 3);
    layout->addWidget(m_locationProblem, 6, 0, 1, 3);
    layout->setColumnStretch(1, 1);

    // idClicked follows a person's click and not setChecked(), so loadLocation() can select a kind
    // without wiping the problem text. A click on another kind makes the old problem out of date,
    // hence the hide().
    connect(m_kinds, &QButtonGroup::idClicked, this, [this] {
        m_locationProblem->hide();
        updateLocationFields();
    });
    connect(m_chooseFolder, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, localized(QStringLiteral("sync.location.choose-title"), QStringLiteral("Choose the Sync Folder")),
            m_folder->text().isEmpty() ? QDir::homePath() : m_folder->text());
        // A cancelled dialog returns an empty string, which must not erase the folder already
        // entered.
        if (!folder.isEmpty())
            m_folder->setText(folder);
    });
    connect(m_connect, &QPushButton::clicked, this, &SyncViewController::connectLocation);
    connect(m_disconnect, &QPushButton::clicked, this, &SyncViewController::disconnectLocation);
    // Typing can fill or empty a field that Connect depends on, so the buttons are worked out
    // again with each edit.
    for (QLineEdit* field : {m_folder, m_url, m_user, m_password})
        connect(field, &QLineEdit::textEdited, this, &SyncViewController::updateLocationFields);
}

QRadioButton* SyncViewController::locationButton(LocationKind kind) const
{
    return qobject_cast<QRadioButton*>(m_kinds->button(int(kind)));
}

SyncViewController::LocationKind SyncViewController::selectedKind() const
{
    // checkedId() is -1 while no button is checked, and that must not be cast to a kind.
    const int id = m_kinds->checkedId();
    return id < 0 ? LocationKind::none : LocationKind(id);
}

// Shows the stored location, overwriting what was typed. It is therefore called at the start and
// after a successful store; failed attempts use loadLocationStatusOnly(), which keeps the person's
// input for another try.
void SyncViewController::loadLocation()
{
    platform::UserDefaults& defaults = *m_environment.locationDefaults;
    const QString stored = defaults.string(SyncLocation::LocationKey).value_or(QString());
    const QUrl url(stored);
    if (stored.isEmpty()) {
        locationButton(LocationKind::none)->setChecked(true);
    } else if (url.scheme() == QLatin1String("file")) {
        locationButton(LocationKind::folder)->setChecked(true);
        m_folder->setText(url.toLocalFile());
    } else {
        locationButton(LocationKind::webDav)->setChecked(true);
        m_url->setText(stored);
        m_user->setText(defaults.string(SyncLocation::UserKey).value_or(QString()));
    }
    loadLocationStatusOnly();
    // The stored password is never shown; a new one replaces it.
    m_password->clear();
    // The placeholder says where the password is, because the field itself stays empty. It is a
    // first assumption for a server: lookForPassword() replaces it if the keyring turns out not to
    // hold one.
    m_password->setPlaceholderText(
        stored.isEmpty() || url.scheme() == QLatin1String("file")
            ? QString()
            : localized(QStringLiteral("sync.location.password-kept"), QStringLiteral("Kept in the keyring")));
    // Comes after the fields are filled and the password is cleared, because it reads them. With
    // the password empty, Connect stays off for a server until a password is typed again.
    updateLocationFields();
    // Folders have no password, so the keyring is asked for servers alone.
    if (!stored.isEmpty() && url.scheme() != QLatin1String("file"))
        lookForPassword(stored);
}

void SyncViewController::lookForPassword(const QString& stored)
{
    // After the pane is shown, on this thread as every other use of the
    // secret store here (the desktop's is not for two threads at once).
    QMetaObject::invokeMethod(
        this,
        [this, stored] {
            // Time has passed since this was queued. If a connection attempt is running or another
            // location has been stored, the answer would concern the wrong location, and its
            // warning would cover a newer message.
            if (m_connecting || m_environment.locationDefaults->string(SyncLocation::LocationKey).value_or(QString()) != stored)
                return;
            const QString user = m_environment.locationDefaults->string(SyncLocation::UserKey).value_or(QString());
            try {
                // The password is looked up under the address and the user name together, so both
                // are read from the defaults as they are now.
                if (SyncLocation::hasPassword(*m_environment.secrets, QUrl(stored), user))
                    return;
            } catch (const platform::Error&) {
                return;  // no answer: sync says why when it tries
            }
            // User info is stripped because this text goes to the log as well as to the pane.
            const QString where = QUrl(stored).toDisplayString(QUrl::RemoveUserInfo);
            qCWarning(lcSyncView).noquote() << "Nothing is synced: the password of" << where << "is not in the keyring";
            m_password->setPlaceholderText(localized(QStringLiteral("sync.location.password-missing"), QStringLiteral("Not in the keyring")));
            m_locationProblem->setText(localized(QStringLiteral("sync.location.password-missing-%@"),
                                                 QStringLiteral("The password for %1 is not in the keyring, so nothing is synced. "
                                                                "Enter it above and click Connect."))
                                           .arg(where));
            // Shown directly and not through showLocationProblem(), which would log a failed
            // change and emit locationChangeFinished although nobody tried to change anything.
            m_locationProblem->show();
        },
        Qt::QueuedConnection);
}

// The one place that decides which location controls are enabled, from the chosen kind, the typed
// text, the stored location and m_connecting. Call it after changing one of these in code.
void SyncViewController::updateLocationFields()
{
    const LocationKind kind = selectedKind();
    const bool idle = !m_connecting;
    m_folder->setEnabled(idle && kind == LocationKind::folder);
    m_chooseFolder->setEnabled(idle && kind == LocationKind::folder);
    for (QLineEdit* field : {m_url, m_user, m_password})
        field->setEnabled(idle && kind == LocationKind::webDav);
    // A folder needs its path; a server needs an address and a password, while the user name may
    // be empty. Spaces around the path or address do not count as input, but in the password they
    // do, since they may belong to it. With no kind chosen the result does not matter, as the next
    // line rules that case out.
    const bool filled = kind == LocationKind::folder ? !m_folder->text().trimmed().isEmpty()
                                                     : !m_url->text().trimmed().isEmpty() && !m_password->text().isEmpty();
    m_connect->setEnabled(idle && kind != LocationKind::none && filled);
    // Depends on what is stored and not on the selected button: a stored server can be
    // disconnected while "None" or "Folder" is selected.
    m_disconnect->setEnabled(
        idle && !m_environment.locationDefaults->string(SyncLocation::LocationKey).value_or(QString()).isEmpty());
}

// Ends an attempt that changed nothing. It emits the same signal as a successful store, so a
// listener hears that the attempt is over either way. The text is logged too and should hold no
// credentials.
void SyncViewController::showLocationProblem(const QString& text)
{
    qCInfo(lcSyncView).noquote() << "The sync location was not changed:" << text;
    m_locationProblem->setText(text);
    m_locationProblem->show();
    emit locationChangeFinished();
}

// Checks what was entered and stores it if it can be used. A folder is settled at once within this
// call; a server is asked in a coroutine, so the method returns before the result is known and
// locationChangeFinished reports the end.
void SyncViewController::connectLocation()
{
    // The button is disabled during an attempt, but a direct call could still arrive here and
    // start a second one.
    if (m_connecting)
        return;
    m_locationProblem->hide();
    const LocationKind kind = selectedKind();
    if (kind == LocationKind::folder) {
        // Tidies the path before it is tested and stored: /srv/a/../b/ becomes /srv/b. An empty
        // field stays empty and is refused by the next line.
        const QString path = QDir::cleanPath(m_folder->text().trimmed());
        QString reason = folderRefusalReason(path);
        const QUrl url = QUrl::fromLocalFile(path);
        if (reason.isEmpty())
            reason = SyncLocation::refusalReason(url);
        if (!reason.isEmpty())
            return showLocationProblem(reason);
        // A folder has neither user nor password, so both are passed on empty.
        storeLocation(url, {}, {});
        return;
    }
    if (kind != LocationKind::webDav)
        return;
    // Completes what people leave out. A host typed without a scheme becomes an http URL, which
    // the test below accepts just for this machine, so a remote server needs its https written
    // out.
    const QUrl url = QUrl::fromUserInput(m_url->text().trimmed());
    const QString user = m_user->text().trimmed();
    const QString password = m_password->text();
    // Checked here, before any request: https, or http to this machine only.
    if (const QString reason = SyncLocation::refusalReason(url); !reason.isEmpty())
        return showLocationProblem(reason);
    if (password.isEmpty())
        return showLocationProblem(
            localized(QStringLiteral("sync.location.no-password"), QStringLiteral("Enter the password of the WebDAV user.")));
    // Asked before the server is contacted: otherwise a folder might be made there for a location
    // whose password cannot be kept.
    if (!m_environment.keyringAvailable())
        return showLocationProblem(localized(QStringLiteral("sync.location.no-keyring"),
                                             QStringLiteral("No keyring is available to store the password.")));
    // Set before updateLocationFields(), which reads it to lock the controls, and before the
    // coroutine starts. The coroutine clears it when the attempt is over.
    m_connecting = true;
    updateLocationFields();
    m_locationStatus->setText(localized(QStringLiteral("sync.location.connecting"), QStringLiteral("Connecting…")));
    const QPointer<SyncViewController> self(this);
    // Copied out of the environment because the coroutine may go on after the pane and its
    // m_environment are destroyed.
    auto check = m_environment.checkWebDav;
    auto create = m_environment.createWebDavFolder;
    auto ask = m_environment.askToCreate;
    // The coroutine belongs to the main executor, since it opens a question and changes widgets;
    // the two blocking network calls are sent to the global executor and awaited. An empty problem
    // at the end means that the location can be stored.
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [self, check, create, ask, url, user, password](const platform::TaskContext&) -> QCoro::Task<void> {
                        QString problem;
                        // An exception is turned into a problem text, so a failed check still
                        // reaches the lines below that unlock the controls.
                        try {
                            auto work = platform::runOn(platform::globalExecutor(),
                                                        [check, url, user, password] { return check(url, user, password); });
                            const WebDavFolderCheck checked = co_await work;
                            problem = checked.problem;
                            if (checked.outcome == WebDavFolderCheck::Outcome::missing) {
                                // Closed meanwhile: nothing is asked, made or stored.
                                if (!self)
                                    co_return;
                                // The check left problem empty for a missing folder, so a "no" has
                                // to set a text here; without it the location would be stored
                                // after all.
                                if (!ask(self, url.toDisplayString(QUrl::RemoveUserInfo))) {
                                    problem = localized(QStringLiteral("sync.location.not-created"),
                                                        QStringLiteral("The folder is not on the server, so nothing "
                                                                       "was changed. Connect again to make it."));
                                } else {
                                    auto making = platform::runOn(platform::globalExecutor(), [create, url, user, password] {
                                        return create(url, user, password);
                                    });
                                    // Empty when the folder was made or was there by now, and then
                                    // the flow goes on to storing.
                                    problem = co_await making;
                                }
                            } else if (checked.outcome == WebDavFolderCheck::Outcome::refused && problem.isEmpty()) {
                                // A refusal without a reason would otherwise look like success,
                                // because an empty problem leads to storing.
                                problem = refusedCredentials();
                            }
                        } catch (...) {
                            problem = errorText(std::current_exception());
                        }
                        // Closed meanwhile: nothing is stored.
                        if (!self)
                            co_return;
                        // Cleared before either way out, because both end in
                        // updateLocationFields(), which would keep the controls locked.
                        self->m_connecting = false;
                        if (!problem.isEmpty()) {
                            // Replaces "Connecting…" with the location that is still stored, while
                            // the typed address and password stay for another try.
                            self->loadLocationStatusOnly();
                            self->showLocationProblem(problem);
                            self->updateLocationFields();
                            co_return;
                        }
                        self->storeLocation(url, user, password);
                    });
}

// The common last step of connecting and disconnecting; an empty URL removes the location. The
// fields are reloaded after a successful store, and after a failed one they keep what was typed.
void SyncViewController::storeLocation(const QUrl& url, const QString& user, const QString& password)
{
    try {
        // The password first, then the keys; the change reaches the running sync.
        SyncLocation::store(*m_environment.locationDefaults, *m_environment.secrets, url, user, password);
    } catch (const platform::Error& error) {
        // The keyring can refuse at this point even though it was found earlier. The status line
        // may still say "Connecting…", so it is written again from what is stored.
        loadLocationStatusOnly();
        updateLocationFields();
        return showLocationProblem(error.localizedDescription());
    }
    qCInfo(lcSyncView).noquote() << (url.isEmpty() ? "Sync location removed" : "Sync location set to")
                                 << url.toDisplayString(QUrl::RemoveUserInfo);
    m_locationProblem->hide();
    // Shows the new location and empties the password field, so the password does not stay in the
    // pane once it is stored.
    loadLocation();
    emit locationChangeFinished();
}

void SyncViewController::loadLocationStatusOnly()
{
    // What the fields hold stays; the line says what is stored.
    const QString stored = m_environment.locationDefaults->string(SyncLocation::LocationKey).value_or(QString());
    const QUrl url(stored);
    if (stored.isEmpty())
        m_locationStatus->setText(localized(QStringLiteral("sync.location.not-set"),
                                            QStringLiteral("No sync location is set: nothing is synced.")));
    else if (url.scheme() == QLatin1String("file"))
        m_locationStatus->setText(localized(QStringLiteral("sync.location.folder-set"), QStringLiteral("Syncing through the folder %1."))
                                      .arg(url.toLocalFile()));
    else
        m_locationStatus->setText(localized(QStringLiteral("sync.location.webdav-set"), QStringLiteral("Syncing through %1."))
                                      .arg(url.toDisplayString(QUrl::RemoveUserInfo)));
    // The environment's folder stands for any location set here.
    if (!qEnvironmentVariableIsEmpty(platform::cloud::FolderCloud::RootEnvironmentVariable))
        m_locationStatus->setText(
            localized(QStringLiteral("sync.location.environment"),
                      QStringLiteral("VELMO_CLOUD_FOLDER is set: Velmo syncs through %1 whatever is set here."))
                .arg(qEnvironmentVariable(platform::cloud::FolderCloud::RootEnvironmentVariable)));
}

void SyncViewController::disconnectLocation()
{
    if (m_connecting)
        return;
    m_locationProblem->hide();
    // The empty URL stands for removal. No server is asked, so this is finished when the call
    // returns.
    storeLocation(QUrl(), {}, {});
}

void SyncViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The setting may have been changed elsewhere while the pane was hidden, so the box is read
    // again each time it is shown.
    if (m_environment.settings)
        m_enableSyncButton->setChecked(m_environment.settings->boolValue(kEnableSyncKey));
}

// Shows the status as plain text, or with its "Check Detail" words turned into a link when there
// is an error to look at. Both branches set format and interaction again, because the label is
// reused and may have shown the other kind before.
void SyncViewController::updateSyncStatusLabel(const SyncStatusLine::LastSyncStatus& status)
{
    const QString link = checkDetailText();
    // Position of the words to link, or -1 for no link. In "Failed. Check Detail" it is 8; the
    // words are 12 characters long, so the text after the link starts at 20 and is empty here.
    const qsizetype at = status.errorDetail ? status.statusText.indexOf(link) : -1;
    if (at < 0) {
        // Plain text keeps a "<" in a status from being read as markup.
        m_syncStatusLabel->setTextFormat(Qt::PlainText);
        m_syncStatusLabel->setTextInteractionFlags(Qt::NoTextInteraction);
        m_syncStatusLabel->setText(status.statusText);
        return;
    }
    const QString url = AppInfo::urlScheme() + QStringLiteral("://show-sync-status");
    const QColor accent = palette().color(QPalette::Highlight);
    // The three pieces are escaped separately, after the position was found in the raw text:
    // escaping first would shift the position, and escaping the whole would destroy the link. The
    // arg() call with three values fills them in one pass, so a "%1" inside a value is left alone.
    const QString html = status.statusText.left(at).toHtmlEscaped()
                         + QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: underline;\">%3</a>")
                               .arg(url.toHtmlEscaped(), accent.name(), link.toHtmlEscaped())
                         + status.statusText.mid(at + link.size()).toHtmlEscaped();
    m_syncStatusLabel->setTextFormat(Qt::RichText);
    m_syncStatusLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    m_syncStatusLabel->setText(html);
}

void SyncViewController::onCheckEnableSync()
{
    const bool on = m_enableSyncButton->isChecked();
    // A running repair needs sync, so it is cancelled before sync is turned off.
    // onRepairRelationships() then sees a cancellation and shows no failure box.
    if (!on && m_environment.hasRelationshipRepairTask && m_environment.hasRelationshipRepairTask()
        && m_environment.cancelRelationshipRepair)
        m_environment.cancelRelationshipRepair();
    // Written before applySyncPreference(), which is not told the new value.
    if (m_environment.settings)
        m_environment.settings->setBool(kEnableSyncKey, on);
    if (m_environment.applySyncPreference)
        m_environment.applySyncPreference();
}

// Starts a sync, or restarts the sync environment when the last failure was a missing login, where
// another plain sync would run into the same refusal. Both ways return at once and emit
// taskFinished later if the pane still exists.
void SyncViewController::manuallyTriggerSync()
{
    const CloudSyncStatus status = m_environment.syncStatus ? m_environment.syncStatus() : CloudSyncStatus::idle();
    const QPointer<SyncViewController> self(this);
    // Three tests in a row: the status is a failure, its error is of the cloud kind, and it
    // contains the code for a missing login. The order matters, since failure() is dereferenced
    // just after it was found to be set.
    const bool notAuthenticated = status.kind() == CloudSyncStatus::Case::failed && status.failure()
                                  && CKError::isCloudKitError(status.failure()->error())
                                  && CKError::contains(status.failure()->error(),
                                                       qint64(platform::cloud::ErrorCode::NotAuthenticated));
    if (notAuthenticated) {
        auto restart = m_environment.restartEnvironment;
        platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                        [self, restart](const platform::TaskContext&) -> QCoro::Task<void> {
                            if (restart)
                                co_await restart();
                            if (self)
                                emit self->taskFinished();
                        });
        return;
    }
    auto syncNow = m_environment.syncNow;
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [self, syncNow](const platform::TaskContext&) -> QCoro::Task<void> {
                        // A missing function is thrown as an error into the same handler, so it is
                        // logged like a failed sync. Nothing is shown from here; the handler also
                        // makes sure that taskFinished is reached.
                        try {
                            if (!syncNow)
                                throw SyncUnavailableError::make();
                            co_await syncNow();
                        } catch (...) {
                            qCCritical(lcSyncView).noquote()
                                << "Manually trigger sync failed:" << errorText(std::current_exception());
                        }
                        if (self)
                            emit self->taskFinished();
                    });
}

// The common work behind two menu entries. As with a manual sync, failures go to the log and
// taskFinished is emitted in both cases.
void SyncViewController::fetchAllChangesNow()
{
    const QPointer<SyncViewController> self(this);
    auto fetch = m_environment.fetchAllChanges;
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [self, fetch](const platform::TaskContext&) -> QCoro::Task<void> {
                        try {
                            if (!fetch)
                                throw SyncUnavailableError::make();
                            co_await fetch();
                            qCDebug(lcSyncView) << "Manually fetched all sync changes";
                        } catch (...) {
                            qCCritical(lcSyncView).noquote()
                                << "Manually fetch sync changes failed:" << errorText(std::current_exception());
                        }
                        if (self)
                            emit self->taskFinished();
                    });
}

void SyncViewController::onFetchAllChanges() { fetchAllChangesNow(); }

void SyncViewController::onResyncData() { fetchAllChangesNow(); }

void SyncViewController::onRepairRelationships()
{
    // The menu entry was enabled when the menu opened, and a repair may have begun since, so the
    // flag is read again to keep a second one from starting.
    if (!m_environment.repairRelationships
        || (m_environment.isRelationshipRepairInProgress && m_environment.isRelationshipRepairInProgress->value()))
        return;
    qCInfo(lcSyncView) << "Relationship repair started from sync preferences";
    const QPointer<SyncViewController> self(this);
    // Both functions are copied, because the repair may last longer than the pane.
    auto repair = m_environment.repairRelationships;
    auto summary = m_environment.relationshipRepairSummary;
    platform::spawn(
        platform::mainExecutor(), platform::TaskContext(),
        [self, repair, summary](const platform::TaskContext&) -> QCoro::Task<void> {
            // After the try block exactly one of these two is set, so the branches below can use
            // failure without testing it for null.
            std::optional<RelationshipRepairReport> report;
            std::exception_ptr failure;
            try {
                report = co_await repair();
            } catch (...) {
                failure = std::current_exception();
            }
            if (report) {
                // The repair's result needs the pane's window to be shown on. If the pane is
                // closed by then, a finished repair passes silently, while a failed one is still
                // logged.
                if (self)
                    self->m_environment.showAlert(
                        self->window(), false,
                        localized(QStringLiteral("sync.repair.done-title"), QStringLiteral("Relationship Repair Finished")),
                        summary ? summary(*report) : QString());
            } else if (platform::isCancellation(failure)) {
                // A cancelled repair is the expected result of turning sync off, so it gets a log
                // line and no warning.
                qCInfo(lcSyncView) << "Relationship repair cancelled because sync was disabled";
            } else {
                const QString text = errorText(failure);
                qCCritical(lcSyncView).noquote() << "Relationship repair failed:" << text;
                if (self)
                    self->m_environment.showAlert(
                        self->window(), true,
                        localized(QStringLiteral("sync.repair.failed-title"), QStringLiteral("Relationship Repair Failed")),
                        text);
            }
            // Tested again because the alert may have kept an event loop running in which the pane
            // was closed.
            if (self)
                emit self->taskFinished();
        });
}

void SyncViewController::onResetSyncDatabase()
{
    // The pane deletes nothing itself; the question and what follows from it belong to this
    // function.
    if (m_environment.askSyncOrPurgeLocalData)
        m_environment.askSyncOrPurgeLocalData();
}

// Builds a new menu at each call, so the enabled states match the moment it opens. The menu
// deletes itself when closed, and a caller must not keep a plain pointer to it beyond that.
QMenu* SyncViewController::makeMaintenanceMenu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("maintenanceMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const bool repairing = m_environment.isRelationshipRepairInProgress && m_environment.isRelationshipRepairInProgress->value();
    // Repair is offered when sync is on, the environment is ready, no repair is running and there
    // is a function to run it. A missing settings object or ready test counts as no.
    const bool canRepair = m_environment.settings && m_environment.settings->boolValue(kEnableSyncKey)
                           && m_environment.environmentIsReady && m_environment.environmentIsReady() && !repairing
                           && m_environment.repairRelationships;
    // Each key serves both as translation key and as the action's object name, so renaming one
    // changes both. The titles are read as UTF-8 because some end in "…".
    const struct {
        const char* key;
        const char* title;
        void (SyncViewController::*action)();
        bool enabled;
    } items[] = {
        {"menu.fetch-all-changes", "Fetch all Changes", &SyncViewController::onFetchAllChanges, true},
        {"menu.resync-data", "Resync Data", &SyncViewController::onResyncData, true},
        {"sync.live-log.menu-title", "Live Sync Log…", &SyncViewController::onShowLiveSyncLog,
         bool(m_environment.syncLogUpdates)},
        {"sync.repair.title", "Repair List Relationships…", &SyncViewController::onRepairRelationships, canRepair},
        {"menu.reset-icloud-sync", "Reset Sync…", &SyncViewController::onResetSyncDatabase,
         bool(m_environment.askSyncOrPurgeLocalData)},
    };
    for (const auto& item : items) {
        QAction* action = menu->addAction(localized(QString::fromLatin1(item.key), QString::fromUtf8(item.title)));
        action->setObjectName(QString::fromLatin1(item.key));
        action->setEnabled(item.enabled);
        connect(action, &QAction::triggered, this, item.action);
    }
    menu->addSeparator();
    // These entries run functions from outside the pane, so the table holds callables instead of
    // member pointers. An entry without a function is still shown, but greyed out and connected to
    // nothing.
    const struct {
        const char* key;
        const char* title;
        std::function<void()> run;
    } appItems[] = {
        {"menu.reveal-database", "Reveal Database", m_environment.revealDatabase},
        {"menu.reset-database", "Reset Database", m_environment.resetDatabase},
    };
    for (const auto& item : appItems) {
        QAction* action = menu->addAction(localized(QString::fromLatin1(item.key), QString::fromUtf8(item.title)));
        action->setObjectName(QString::fromLatin1(item.key));
        action->setEnabled(bool(item.run));
        if (item.run)
            connect(action, &QAction::triggered, this, item.run);
    }
    return menu;
}

void SyncViewController::showMaintenanceMenu()
{
    QMenu* menu = makeMaintenanceMenu();
    m_menu = menu;
    // popup() returns at once and leaves the menu open. The point (0, height) is the button's
    // lower left corner, so the menu hangs directly below it.
    menu->popup(m_helpButton->mapToGlobal(QPoint(0, m_helpButton->height())));
}

void SyncViewController::onShowLiveSyncLog()
{
    qCInfo(lcSyncView) << "Live sync log opened";
    // One log sheet at a time: a second request brings the open one to the front instead of
    // following the streams twice.
    if (m_liveLog) {
        m_liveLog->raise();
        return;
    }
    // Filled by position, so the order has to match the members of SyncLiveLogSource: log stream,
    // status stream, clearing, current status, copying.
    SyncLiveLogSource source{m_environment.syncLogUpdates, m_environment.syncStatusUpdates, m_environment.clearSyncLog,
                             m_environment.syncStatus, m_environment.copyText};
    const QPointer<SyncViewController> self(this);
    // The closing function is needed to construct the dialog and must also know that dialog. It
    // therefore shares this pointer, which is filled right after construction and becomes null by
    // itself when the dialog is destroyed.
    auto sheet = std::make_shared<QPointer<SyncLiveLogDialog>>();
    auto* dialog = new SyncLiveLogDialog(std::move(source),
                                         [self, sheet] {
                                             // Only this sheet, and only while the pane and it are there.
                                             if (!self || !*sheet)
                                                 return;
                                             (*sheet)->hide();
                                             (*sheet)->deleteLater();
                                         },
                                         window());
    *sheet = dialog;
    m_liveLog = dialog;
    // open() shows the sheet modal to its window and returns without waiting. Cleaning up is thus
    // left to the closing function, which uses deleteLater() because it is run by the dialog it
    // removes.
    dialog->open();
}
