/*
 * Keeps the choice of where data is synced, a local folder or a WebDAV server, and turns it into a
 * Place or an open Container. The URL and user live in the settings, the password in a SecretStore
 * under a key made from both. store checks and writes them and posts the change notification,
 * while place reads them back on each call, so its callers see the current choice. A folder root
 * given in the environment overrides the stored location. runCommand offers the same change on the
 * command line and ends in store.
 */
#include "Platform/CloudDatabase/SyncLocation.h"

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/WebDavCloud.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/NetworkReachability.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <termios.h>
#include <unistd.h>

#include <mutex>

VELMO_LOGGING_CATEGORY(lcSyncLocationCommand, "Platform.CloudDatabase.SyncLocation")

namespace platform::cloud {

namespace {

const QString KeychainService = QStringLiteral("app.velmo.Velmo");

// Writing, reading and removing a password all build the key here, so they meet at the same entry.
// Another URL or user means another entry, never an overwritten one.
QString secretKey(const QUrl& url, const QString& user)
{
    // The user record name is the canonical location and user, hashed.
    return QStringLiteral("sync-password-") + WebDavCloud::userRecordName(url, user);
}

// False when the secret service did not answer in time.
template<typename JobType>
bool runJob(JobType& job)
{
    // The job lives on the caller's stack, so it must not delete itself when it finishes.
    job.setAutoDelete(false);
    // Without a secret service the job fails instead of keeping the password unencrypted.
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    // Quitting a loop that is not running yet has no effect, so the flag also covers a job that
    // finishes inside start(); exec would otherwise wait for the deadline.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    job.start();
    if (!finished) {
        // The nested loop keeps delivering this thread's events, so other code can run while the
        // caller waits for its answer.
        deadline.start(SecretStore::answerTimeoutMs);
        loop.exec();
    }
    return finished;
}

Error noAnswer()
{
    return makeError(ErrorCode::NotAuthenticated,
                     QStringLiteral("The desktop's secret service did not answer within %1 s (is it locked, or not "
                                    "running?)")
                         .arg(SecretStore::answerTimeoutMs / 1000));
}

// Each call runs one keychain job and blocks until it finishes or the deadline passes. A timeout
// is thrown as an Error of its own, since job.error() says nothing useful about a job that has not
// finished.
class DesktopSecretStore final : public SecretStore {
public:
    void write(const QString& key, const QString& secret) override
    {
        QKeychain::WritePasswordJob job(KeychainService);
        job.setKey(key);
        job.setTextData(secret);
        if (!runJob(job))
            throw noAnswer();
        if (job.error() != QKeychain::NoError)
            throw makeError(ErrorCode::InternalError,
                            QStringLiteral("The password cannot be kept in the desktop's secret service: ") + job.errorString());
    }
    std::optional<QString> read(const QString& key) override
    {
        QKeychain::ReadPasswordJob job(KeychainService);
        job.setKey(key);
        if (!runJob(job))
            throw noAnswer();
        // A missing entry is a normal answer, not a failure, which lets place tell an absent
        // password from a keyring that cannot be read.
        if (job.error() == QKeychain::EntryNotFound)
            return std::nullopt;
        if (job.error() != QKeychain::NoError)
            throw makeError(ErrorCode::NotAuthenticated,
                            QStringLiteral("The password cannot be read from the desktop's secret service: ") + job.errorString());
        return job.textData();
    }
    void remove(const QString& key) override
    {
        QKeychain::DeletePasswordJob job(KeychainService);
        job.setKey(key);
        // Only a timeout throws; the job's own result is not looked at, so removing an entry that
        // is already gone succeeds.
        if (!runJob(job))
            throw noAnswer();
    }
};

// Holds the secrets in a hash under a mutex, so calls from several threads do not collide; they
// are gone when the object is.
class MemorySecretStore final : public SecretStore {
public:
    void write(const QString& key, const QString& secret) override
    {
        std::lock_guard lock(m_mutex);
        m_secrets.insert(key, secret);
    }
    std::optional<QString> read(const QString& key) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_secrets.find(key);
        if (it == m_secrets.end())
            return std::nullopt;
        return *it;
    }
    void remove(const QString& key) override
    {
        std::lock_guard lock(m_mutex);
        m_secrets.remove(key);
    }

private:
    std::mutex m_mutex;
    QHash<QString, QString> m_secrets;
};

// Reads one line without echoing it when the input is a terminal.
QString readSecretLine(QTextStream& input, QTextStream& errors)
{
    const auto* file = qobject_cast<QFile*>(input.device());
    // Echo can be switched off only if the stream really reads the process's terminal. Piped input
    // and streams over a string take the plain readLine at the end, without a prompt.
    const bool terminal = file && file->handle() == STDIN_FILENO && isatty(STDIN_FILENO);
    termios saved{};
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        errors << "Password: " << Qt::flush;
        termios quiet = saved;
        // Only the echo goes; line editing such as backspace still works.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also drops what was typed before the prompt, so stray keys do not end up in
        // the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        const QString line = input.readLine();
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the line break is written here.
        errors << "\n" << Qt::flush;
        return line;
    }
    return input.readLine();
}

} // namespace

SecretStore& SecretStore::desktop()
{
    static DesktopSecretStore store;
    return store;
}

std::unique_ptr<SecretStore> SecretStore::makeInMemory() { return std::make_unique<MemorySecretStore>(); }

// An empty answer means the URL can be used. File URLs are judged here, all others by WebDavCloud.
QString SyncLocation::refusalReason(const QUrl& url)
{
    if (url.scheme() == QLatin1String("file")) {
        // file://otherhost/… names a folder of another machine, which a path
        // here would only pretend to be.
        const QString host = url.host();
        if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return QStringLiteral("A file:// sync location must name a folder on this machine (file:///path), not "
                                  "one on %1")
                .arg(host);
        const QString path = url.path();
        if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//")) || url.hasQuery()
            || url.hasFragment())
            return QStringLiteral("A file:// sync location must name a folder by its full path (file:///path)");
        return {};
    }
    return WebDavCloud::refusalReason(url);
}

QString SyncLocation::folderName(const QString& storeName, const QString& legacyStoreName,
                                 const std::function<bool(const QString&)>& exists)
{
    // The legacy name wins only when its folder exists and the new one does not. With both
    // present, or neither, the answer is storeName, so the legacy folder is ignored once the new
    // one is there.
    if (legacyStoreName.isEmpty() || legacyStoreName == storeName || exists(storeName) || !exists(legacyStoreName))
        return storeName;
    return legacyStoreName;
}

// An empty URL clears the location. Otherwise the order matters: a refused URL, an empty password
// or a failed keyring write throws before the old password or the settings are touched.
void SyncLocation::store(UserDefaults& defaults, SecretStore& secrets, const QUrl& url, const QString& user,
                         const QString& password)
{
    // Read before any change, both to find the old keyring entry and to tell at the end whether
    // something changed.
    const QString oldLocation = defaults.string(LocationKey).value_or(QString());
    const QString oldUser = defaults.string(UserKey).value_or(QString());
    // The password of the location stored so far, which nothing needs once another (or none) is stored.
    std::optional<QString> oldSecret;
    // Folder locations have no password, so there is no entry to remove for them.
    if (!oldLocation.isEmpty() && QUrl(oldLocation).scheme() != QLatin1String("file"))
        oldSecret = secretKey(QUrl(oldLocation), oldUser);
    bool passwordWritten = false;
    if (url.isEmpty()) {
        if (oldSecret)
            secrets.remove(*oldSecret);
        defaults.remove(LocationKey);
        defaults.remove(UserKey);
    } else {
        const QString refusal = refusalReason(url);
        if (!refusal.isEmpty())
            throw makeError(ErrorCode::InvalidArguments, refusal);
        // The URL never carries credentials into the settings; "localhost" is this machine.
        const QUrl clean = url.adjusted(url.scheme() == QLatin1String("file") ? QUrl::RemoveAuthority : QUrl::RemoveUserInfo);
        if (clean.scheme() != QLatin1String("file")) {
            if (password.isEmpty())
                throw makeError(ErrorCode::InvalidArguments,
                                QStringLiteral("A WebDAV sync location needs the password of its user"));
            // The key comes from the cleaned URL because that is what the settings keep, and place
            // builds its key from the stored text.
            const QString key = secretKey(clean, user);
            secrets.write(key, password);
            passwordWritten = true;
            // Same location and user: the entry was just overwritten, and removing it below would
            // delete the new password.
            if (oldSecret == key)
                oldSecret.reset();
        }
        if (oldSecret)
            secrets.remove(*oldSecret);
        defaults.setString(LocationKey, clean.toString());
        // A missing user and an empty one read the same, as each reader falls back to an empty
        // string.
        if (user.isEmpty())
            defaults.remove(UserKey);
        else
            defaults.setString(UserKey, user);
    }
    const QString newLocation = defaults.string(LocationKey).value_or(QString());
    const QString newUser = defaults.string(UserKey).value_or(QString());
    // A new password alone is also announced, since open stores still hold the old one. Storing
    // the same folder and user again posts nothing.
    if (newLocation != oldLocation || newUser != oldUser || passwordWritten)
        NotificationCenter::defaultCenter().post(SyncLocationChangedNotification);
}

bool SyncLocation::isSet(const UserDefaults& defaults)
{
    return !qEnvironmentVariableIsEmpty(FolderCloud::RootEnvironmentVariable)
           || !defaults.string(LocationKey).value_or(QString()).isEmpty();
}

bool SyncLocation::isLocalFolder(const UserDefaults& defaults)
{
    // The environment root is a folder by definition. With no location stored the scheme is empty,
    // so the answer is false.
    return !qEnvironmentVariableIsEmpty(FolderCloud::RootEnvironmentVariable)
           || QUrl(defaults.string(LocationKey).value_or(QString())).scheme() == QLatin1String("file");
}

bool SyncLocation::needsNoInternet(const UserDefaults& defaults)
{
    return isLocalFolder(defaults) || WebDavCloud::isLocalServer(QUrl(defaults.string(LocationKey).value_or(QString())));
}

// Looks on disk under root to choose between the two names; a plain file with a matching name does
// not count as an existing folder.
QString SyncLocation::containerFolder(const QString& root, const QString& storeName, const QString& legacyStoreName)
{
    return FolderCloud::folderFor(folderName(storeName, legacyStoreName,
                                             [&](const QString& name) {
                                                 return QFileInfo(FolderCloud::folderFor(name, root)).isDir();
                                             }),
                                  root);
}

// Checks the environment first, then the stored URL, then the password. Whatever makes a location
// unusable, a keyring Error included, becomes Nowhere with a reason to show, so callers need not
// catch it.
SyncLocation::Place SyncLocation::place(UserDefaults& defaults, SecretStore& secrets)
{
    if (!qEnvironmentVariableIsEmpty(FolderCloud::RootEnvironmentVariable))
        return {Place::Folder, FolderCloud::defaultRoot(), {}, {}};
    const QString stored = defaults.string(LocationKey).value_or(QString());
    if (stored.isEmpty())
        return {Place::Nowhere, {}, {}, QStringLiteral("No sync location is set")};
    const QUrl url(stored);
    // The settings are checked again here, without relying on store having written them.
    const QString refusal = refusalReason(url);
    if (!refusal.isEmpty())
        return {Place::Nowhere, {}, {}, refusal};
    if (url.scheme() == QLatin1String("file"))
        return {Place::Folder, url.adjusted(QUrl::RemoveAuthority).toLocalFile(), {}, {}};
    const QString user = defaults.string(UserKey).value_or(QString());
    std::optional<QString> password;
    try {
        password = secrets.read(secretKey(url, user));
    } catch (const Error& e) {
        return {Place::Nowhere, {}, {}, e.localizedDescription()};
    }
    // Only this result sets the last field, which marks a password that is absent rather than a
    // keyring that did not answer.
    if (!password)
        return {Place::Nowhere, {}, {},
                QStringLiteral("The password of the sync location %1 is not in the keyring").arg(url.toDisplayString(QUrl::RemoveUserInfo)),
                true};
    return {Place::WebDav, {}, {url, user, *password}, {}};
}

// Unlike place, this lets a keyring Error reach the caller, so false means that the entry is
// really missing.
bool SyncLocation::hasPassword(SecretStore& secrets, const QUrl& url, const QString& user)
{
    return secrets.read(secretKey(url, user)).has_value();
}

Container SyncLocation::openContainer(const QString& containerIdentifier, const QString& storeName, UserDefaults& defaults,
                                      SecretStore& secrets, const QString& legacyStoreName)
{
    const Place where = place(defaults, secrets);
    switch (where.kind) {
    case Place::Nowhere:
        // The caller gets a container even without a location; its signed-out backend carries the
        // reason.
        return Container(containerIdentifier, makeSignedOutBackend(where.reason));
    case Place::Folder:
        return Container(containerIdentifier,
                         FolderCloud::makeBackend(containerFolder(where.folderRoot, storeName, legacyStoreName)));
    case Place::WebDav:
        break;
    }
    followNetworkReachability();
    WebDavCloud::Options options;
    // A folder location settles the legacy name by looking on disk; for a server the name is
    // handed to the backend.
    options.legacyContainer = legacyStoreName;
    return Container(containerIdentifier, WebDavCloud::makeBackend(where.webDav, storeName, options));
}

// Needs a QCoreApplication by the first call, because the body runs once per process.
void SyncLocation::followNetworkReachability()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        // The reachability object lives on the main thread.
        QMetaObject::invokeMethod(app, [] {
            NetworkReachability& reachability = NetworkReachability::shared();
            // The signal reports only later changes, so the present state is passed on first.
            WebDavCloud::setNetworkUp(reachability.isReachable());
            QObject::connect(&reachability, &NetworkReachability::reachabilityChanged,
                             [](bool reachable) { WebDavCloud::setNetworkUp(reachable); });
        });
    });
}

// The option must be an argument of its own; the form --sync-location=URL does not match.
bool SyncLocation::isCommand(const QStringList& arguments) { return arguments.contains(QStringLiteral("--sync-location")); }

// Returns 0 when the location was stored or removed, 1 when it was refused or failed, and 2 for
// wrong usage. Nothing is written before the call to store, so the earlier returns leave the old
// location in force. Messages go to errors.
int SyncLocation::runCommand(const QStringList& arguments, QTextStream& input, QTextStream& errors, UserDefaults& defaults,
                             SecretStore& secrets, const LocationCheck& check)
{
    QString location;
    QString user;
    bool haveLocation = false;
    for (int i = 0; i < arguments.size(); ++i) {
        // An option takes the next argument as its value, whatever it looks like, and the last
        // occurrence wins. An option at the very end has no value and is skipped.
        if (arguments[i] == QLatin1String("--sync-location") && i + 1 < arguments.size()) {
            location = arguments[++i];
            haveLocation = true;
        } else if (arguments[i] == QLatin1String("--sync-user") && i + 1 < arguments.size()) {
            user = arguments[++i];
        }
    }
    // A separate flag is needed because an empty location is a valid request: it removes the
    // stored one.
    if (!haveLocation) {
        errors << "Usage: --sync-location URL [--sync-user NAME] (the password is read from standard input)\n" << Qt::flush;
        return 2;
    }
    const QUrl url = location.isEmpty() ? QUrl() : QUrl::fromUserInput(location);
    if (!url.isEmpty()) {
        const QString refusal = refusalReason(url);
        if (!refusal.isEmpty()) {
            errors << refusal << "\n" << Qt::flush;
            return 1;
        }
    }
    QString password;
    // Removing the location or choosing a folder reads nothing from the input.
    if (!url.isEmpty() && url.scheme() != QLatin1String("file")) {
        password = readSecretLine(input, errors);
        if (password.isEmpty()) {
            errors << "No password was given (it is read from standard input); nothing was changed.\n" << Qt::flush;
            return 1;
        }
    }
    // The check is optional and runs before anything is stored; a non-empty answer is the reason
    // for refusing.
    if (!url.isEmpty() && check) {
        errors << "Checking " << url.toDisplayString(QUrl::RemoveUserInfo) << "…\n" << Qt::flush;
        if (const QString refusal = check(url, user, password); !refusal.isEmpty()) {
            qCInfo(lcSyncLocationCommand).noquote() << "The sync location was not changed:" << refusal;
            errors << refusal << "\nNothing was changed.\n" << Qt::flush;
            return 1;
        }
    }
    try {
        store(defaults, secrets, url, user, password);
    } catch (const Error& e) {
        errors << e.localizedDescription() << "\n" << Qt::flush;
        return 1;
    }
    errors << (url.isEmpty() ? "Sync location removed; nothing is synced.\n" : "Sync location set.\n") << Qt::flush;
    return 0;
}

} // namespace platform::cloud
