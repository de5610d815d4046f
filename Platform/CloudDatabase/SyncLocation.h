#pragma once

// Where a person's cloud database is kept: the sync location, in the
// standard defaults under "syncLocation" (an https:// WebDAV folder, plain
// http to this machine, or a file:/// folder on this machine) with the
// WebDAV user name under "syncUser". The password is kept in the desktop's
// secret service, never in a settings file or a log. No location means no
// account: sync stays idle until a person sets one.

#include "Platform/CloudDatabase/CloudDatabase.h"

#include <QTextStream>
#include <QUrl>

#include <memory>
#include <optional>

namespace platform {
class UserDefaults;
}

namespace platform::cloud {

// Secrets kept apart from settings. Calls block and may run on any thread;
// failures throw (the secret is then stored nowhere).
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual void write(const QString& key, const QString& secret) = 0;
    virtual std::optional<QString> read(const QString& key) = 0;
    virtual void remove(const QString& key) = 0;

    // The desktop's secret service (QtKeychain; no plain-text fallback).
    static SecretStore& desktop();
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

    // Why the URL cannot be a sync location (empty when it can).
    static QString refusalReason(const QUrl& url);

    // Stores the location and user, and the password in `secrets` (https and
    // http only). A changed location or user posts the account-changed
    // notification. An empty URL forgets the location. Throws invalid-arguments
    // for a refused URL and the secret store's error when it cannot keep the password.
    static void store(UserDefaults& defaults, SecretStore& secrets, const QUrl& url, const QString& user,
                      const QString& password);

    // The container of the stored location. $VELMO_CLOUD_FOLDER, when set,
    // stands for a file:// location. `storeName` names the container's folder
    // in either back end (the container identifier, or it and the environment).
    static Container openContainer(const QString& containerIdentifier, const QString& storeName, UserDefaults& defaults,
                                   SecretStore& secrets);

    // `Velmo --sync-location URL [--sync-user NAME]`: stores the location, the
    // password read from `input` (one line; not echoed on a terminal).
    // Messages go to `errors`. Returns the process exit code.
    static int runCommand(const QStringList& arguments, QTextStream& input, QTextStream& errors,
                          UserDefaults& defaults, SecretStore& secrets);
    // True when the arguments ask for runCommand.
    static bool isCommand(const QStringList& arguments);
};

} // namespace platform::cloud
