#pragma once

// Where a person's cloud database is kept: the sync location, in the
// standard defaults under "syncLocation" (an https:// WebDAV folder, plain
// http to this machine, or a file:/// folder on this machine) with the
// WebDAV user name under "syncUser". The password is kept in the desktop's
// secret service, never in a settings file or a log. No location means no
// account: sync stays idle until a person sets one.

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/WebDavCloud.h"

#include <QTextStream>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class UserDefaults;
}

namespace platform::cloud {

// Posted (in the process that stores it) when the sync location, its user
// or its password changed: the sync engine must open the new location.
inline const QString SyncLocationChangedNotification = QStringLiteral("app.velmo.syncLocationChanged");

// Secrets kept apart from settings. Calls block and may run on any thread;
// failures throw (the secret is then stored nowhere).
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual void write(const QString& key, const QString& secret) = 0;
    virtual std::optional<QString> read(const QString& key) = 0;
    virtual void remove(const QString& key) = 0;

    // The desktop's secret service (QtKeychain; no plain-text fallback). A
    // service that does not answer within `answerTimeoutMs` (locked, asking
    // for an unlock no one sees, or hung) fails the call.
    static SecretStore& desktop();
    static constexpr int answerTimeoutMs = 30000;
    // Secrets in memory, for tests.
    static std::unique_ptr<SecretStore> makeInMemory();
};

class SyncLocation {
public:
    static inline const QString LocationKey = QStringLiteral("syncLocation");
    static inline const QString UserKey = QStringLiteral("syncUser");

    // Whether sync has somewhere to go: a stored location or the cloud-folder
    // variable.
    static bool isSet(const UserDefaults& defaults);
    // Whether the location is a folder of this machine (it needs no network).
    static bool isLocalFolder(const UserDefaults& defaults);
    // Whether the location needs no internet: a folder of this machine, or a
    // server on this machine or the local network (WebDavCloud::isLocalServer).
    static bool needsNoInternet(const UserDefaults& defaults);

    // Why the URL cannot be a sync location (empty when it can): a file://
    // location must name a folder of this machine by its full path.
    static QString refusalReason(const QUrl& url);

    // The name of the container's folder at a location: `storeName`, unless
    // only a folder named `legacyStoreName` exists there (`exists` asks).
    static QString folderName(const QString& storeName, const QString& legacyStoreName,
                              const std::function<bool(const QString&)>& exists);

    // Stores the location and user, and the password in `secrets` (https and
    // http only; it must not be empty). A changed location or user, or a
    // password written, posts SyncLocationChangedNotification. An empty URL
    // forgets the location. The password of the location stored before is
    // removed from `secrets` unless the same location and user are stored again. Throws invalid-arguments for a refused URL or an
    // empty password, and the secret store's error when it cannot keep the password.
    static void store(UserDefaults& defaults, SecretStore& secrets, const QUrl& url, const QString& user,
                      const QString& password);

    // Where the stored location leads: a folder of this machine (its root),
    // a WebDAV server (with the password), or nowhere (with the reason).
    struct Place {
        enum Kind { Nowhere, Folder, WebDav } kind = Nowhere;
        QString folderRoot;
        WebDavCloud::Location webDav;
        QString reason;
        // A WebDAV location whose password is not in the secret store.
        bool passwordMissing = false;
    };
    static Place place(UserDefaults& defaults, SecretStore& secrets);
    // Whether `secrets` holds the password of that WebDAV location and user;
    // throws the secret store's error when it cannot tell.
    static bool hasPassword(SecretStore& secrets, const QUrl& url, const QString& user);
    // The folder of a container named `storeName` below `root` (the legacy
    // name while only it exists there).
    static QString containerFolder(const QString& root, const QString& storeName, const QString& legacyStoreName);

    // The container of the stored location. $VELMO_CLOUD_FOLDER, when set,
    // stands for a file:// location. `storeName` names the container's folder
    // in either back end (the container identifier, or it and the environment);
    // a location that holds only a folder named `legacyStoreName` (by an
    // earlier build) goes on using that one.
    static Container openContainer(const QString& containerIdentifier, const QString& storeName, UserDefaults& defaults,
                                   SecretStore& secrets, const QString& legacyStoreName = {});
    // WebDAV looks pause while the network is down (from the first WebDAV
    // location on, so the network information loads only when used).
    static void followNetworkReachability();

    // Whether a location can be used, asked before it is stored: empty when
    // it can, else why not, in words a person can act on. May block.
    using LocationCheck = std::function<QString(const QUrl& url, const QString& user, const QString& password)>;

    // `Velmo --sync-location URL [--sync-user NAME]`: stores the location, the
    // password read from `input` (one line; not echoed on a terminal; an
    // empty one is refused), once `check` (when given) lets it. Messages go
    // to `errors`; refusals are also logged. Returns the process exit code:
    // 0 stored, 1 refused or failed (nothing changed), 2 usage.
    static int runCommand(const QStringList& arguments, QTextStream& input, QTextStream& errors,
                          UserDefaults& defaults, SecretStore& secrets, const LocationCheck& check = {});
    // True when the arguments ask for runCommand.
    static bool isCommand(const QStringList& arguments);
};

} // namespace platform::cloud
