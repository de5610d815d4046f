/*
 * Keeps a local map of settings in step with a folder of one-value files on a WebDAV server. A
 * change goes into the map at once and is queued as pending; exchange() then posts a copy of the
 * pending changes to the request thread, where Exchange::run() reads the server, writes what
 * differs and returns an Outcome. finish() merges that back on the store's own thread, announces
 * what others changed and starts another round if needed. One exchange runs at a time, generation
 * numbers tell which pending changes it covered, and the mutex guards just the value map, which
 * other threads may read.
 */
#include "Platform/CloudDatabase/WebDavKeyValueStore.h"

#include "Platform/CloudDatabase/KeyValueCoding.h"
#include "Platform/CloudDatabase/WebDavHttp.h"
#include "Platform/Core/Logging.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

VELMO_LOGGING_CATEGORY(lcWebDavKeyValue, "Platform.CloudDatabase.KeyValueStore")

namespace platform::cloud {

using webdav::HttpRequest;
using webdav::HttpResponse;

namespace {
// Bounds the GETs of one read, which go out one after another; names past this count in the
// listing are not fetched.
constexpr int kMaxValueFiles = 1000;

// A key's file: the key itself when it is a plain name, else its hash.
QString fileNameFor(const QString& key)
{
    // A plain name has 1 to 200 characters and starts with a letter or digit, so a slash or a
    // leading dot never gets into the path. The key "volume.main" is stored as
    // "volume.main.value", while "ui/theme" becomes 40 hex digits plus ".value".
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$"));
    const QString name = plain.match(key).hasMatch()
        ? key
        : QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
    return name + QStringLiteral(".value");
}

QByteArray fileBytes(const QString& key, const QVariant& value)
{
    // The key is written inside the file as well, because a hashed file name cannot be turned back
    // into its key.
    return QJsonDocument(QJsonObject{{QStringLiteral("format"), 1},
                                     {QStringLiteral("key"), key},
                                     {QStringLiteral("value"), QString::fromLatin1(keyvalue::encode(value).toBase64())}})
        .toJson(QJsonDocument::Compact);
}

// The key and value of a file; none when it cannot be read (it is skipped).
std::optional<std::pair<QString, QVariant>> entryOf(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    // A missing field or one that is not a string gives an empty string here, so a file without a
    // usable key is refused below.
    const QString key = document.object().value(QStringLiteral("key")).toString();
    const std::optional<QVariant> value =
        keyvalue::decode(QByteArray::fromBase64(document.object().value(QStringLiteral("value")).toString().toLatin1()));
    if (key.isEmpty() || !value)
        return std::nullopt;
    return std::pair{key, *value};
}
} // namespace

// `ok` starts as false, so an exchange that ends in an exception reports failure with `remote`
// empty.
struct WebDavUbiquitousKeyValueStore::Outcome {
    bool ok = false;
    QVariantMap remote;  // the server's values after the exchange
    QString error;
};

// The server side: its requests and what it last read, on the request thread.
struct WebDavUbiquitousKeyValueStore::Exchange {
    Exchange(const WebDavCloud::Location& location, const QString& folder, const Options& options)
        : http(location.user, location.password, webdav::HttpLimits{options.requestTimeoutMs, options.requestDeadlineMs})
    {
        // The user and password go to the HTTP session separately. A query or fragment has to go
        // because path segments are appended to this text.
        QString base = location.url.toString(QUrl::FullyEncoded | QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
        if (!base.endsWith(QLatin1Char('/')))
            base += QLatin1Char('/');
        // The folder is encoded as a single segment: with the path "/dav" and the folder "My
        // Settings" the result is "/dav/My%20Settings/". The closing slash lets fileUrl() append a
        // name directly.
        folderUrl = QUrl(base + QString::fromLatin1(QUrl::toPercentEncoding(folder)) + QLatin1Char('/'), QUrl::StrictMode);
    }

    // The values on the server: the folder's listing, then each file that
    // is new or changed since it was last read.
    QVariantMap read()
    {
        const HttpResponse listing = http.run(HttpRequest{"PROPFIND", folderUrl, {{"Depth", "1"}}, {}, {}, {}});
        // A folder that does not exist yet counts as an empty store rather than an error; run()
        // makes it when the first value is written.
        if (listing.status == 404) {
            files.clear();
            return {};
        }
        if (!listing.ok())
            throw webdav::errorFor(listing, QStringLiteral("Listing the synced settings"));
        QStringList names;
        for (const QString& href : webdav::propfindHrefs(listing.body, QStringLiteral("Listing the synced settings"))) {
            // The listing also names the folder itself; a path ending in a slash gives an empty
            // last section and fails the suffix test.
            const QString name = href.section(QLatin1Char('/'), -1);
            if (name.endsWith(QLatin1String(".value")) && !names.contains(name) && names.size() < kMaxValueFiles)
                names.append(name);
        }
        QHash<QString, File> seen;
        for (const QString& name : names) {
            File file = files.value(name);
            HttpRequest get{"GET", fileUrl(name), {}, {}, {}, {}};
            // Without a remembered tag the GET is unconditional. With one, an unchanged file
            // answers 304 and the entry already held in `file` is used again.
            if (!file.etag.isEmpty())
                get.headers.append({"If-None-Match", file.etag});
            const HttpResponse r = http.run(get);
            if (r.status == 404)
                continue;  // removed since the listing
            if (r.status != 304) {
                if (!r.ok())
                    throw webdav::errorFor(r, QStringLiteral("Reading a synced setting"));
                // One that cannot be read keeps what was read before and is read again next time.
                if (auto entry = entryOf(r.body)) {
                    file.etag = r.etag;
                    file.entry = entry;
                } else {
                    file.etag.clear();
                    qCWarning(lcWebDavKeyValue) << "Skipping an unreadable synced setting on the server:" << name;
                }
            }
            seen.insert(name, file);
        }
        // Replacing the whole map drops files that are gone from the server. An exception earlier
        // in the loop leaves the former map untouched.
        files = seen;
        QVariantMap values;
        for (const File& file : std::as_const(files))
            if (file.entry)
                values.insert(file.entry->first, file.entry->second);
        return values;
    }

    // Reads the server's values and writes `changes` there (except, when
    // `serverWins`, those of keys the server holds). A key is a file of its
    // own, so devices writing different keys never undo each other's; of two
    // writing one key, the later write stays.
    Outcome run(const QHash<QString, std::optional<QVariant>>& changes, bool serverWins)
    {
        // Reading comes first so that each change is compared with the server's present state. If
        // a later write throws, the whole set stays pending, and the next run skips the writes
        // that did get through because they now match.
        QVariantMap values = read();
        bool madeFolder = false;
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (serverWins && values.contains(it.key()))
                continue;
            // Skips a set whose value is already there and a removal of a key that is already
            // absent. The contains() test matters because value() returns an invalid QVariant for
            // a missing key, which could equal a stored invalid one.
            if (it.value() ? values.value(it.key()) == *it.value() && values.contains(it.key()) : !values.contains(it.key()))
                continue;
            const QString name = fileNameFor(it.key());
            const HttpRequest request = it.value()
                ? HttpRequest{"PUT", fileUrl(name), {{"Content-Type", "application/json"}}, fileBytes(it.key(), *it.value()), {}, {}}
                : HttpRequest{"DELETE", fileUrl(name), {}, {}, {}, {}};
            HttpResponse r = http.run(request);
            // The folder is made at most once per run, and the failed PUT is then repeated. A
            // DELETE has no need of the folder.
            if ((r.status == 409 || r.status == 404) && it.value() && !madeFolder) {
                // The folder is missing (a new location, or one that was emptied).
                madeFolder = true;
                webdav::makeFolders(http, {folderUrl}, QStringLiteral("Making the synced settings folder"));
                r = http.run(request);
            }
            // A 404 for a DELETE is success: the file is already gone.
            if (!r.ok() && !(r.status == 404 && !it.value()))
                throw webdav::errorFor(r, QStringLiteral("Writing the synced setting ") + it.key());
            if (it.value()) {
                // Read again at the next poll (the answer's tag may not be the file's).
                files.insert(name, File{{}, std::pair{it.key(), *it.value()}});
                values.insert(it.key(), *it.value());
            } else {
                files.remove(name);
                values.remove(it.key());
            }
        }
        return {true, values, {}};
    }

    QUrl fileUrl(const QString& name) const
    {
        return QUrl(folderUrl.toString(QUrl::FullyEncoded) + name, QUrl::StrictMode);
    }

    // An empty `etag` forces a full GET at the next read; an empty `entry` means no readable
    // content has been seen yet, and the file adds nothing to the values.
    struct File {
        QByteArray etag;
        std::optional<std::pair<QString, QVariant>> entry;
    };

    webdav::HttpSession http;
    QUrl folderUrl;
    QByteArray etag;
    QHash<QString, File> files;  // by name: what was last read or written
    QThread thread;
    QObject context;  // lives on `thread`
};

WebDavUbiquitousKeyValueStore::WebDavUbiquitousKeyValueStore(const WebDavCloud::Location& location, const QString& folder,
                                                             const Options& options, QObject* parent)
    : UbiquitousKeyValueStore(parent), m_exchange(std::make_shared<Exchange>(location, folder, options))
{
    m_exchange->thread.setObjectName(QStringLiteral("Synced settings"));
    // Calls are posted to `context`, so the thread it lives on is the one that runs the requests.
    m_exchange->context.moveToThread(&m_exchange->thread);
    m_exchange->thread.start();
    m_poll.setInterval(options.pollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &WebDavUbiquitousKeyValueStore::exchange);
    m_poll.start();
    exchange();
}

WebDavUbiquitousKeyValueStore::~WebDavUbiquitousKeyValueStore()
{
    // A request under way ends by its deadline; its answer is not delivered.
    m_exchange->thread.quit();
    // Work on the request thread uses `this` to post its answer, so the thread must have ended
    // before the store's members are destroyed.
    m_exchange->thread.wait();
}

QVariant WebDavUbiquitousKeyValueStore::object(const QString& key) const
{
    // Answers from the local map without waiting for the network; an unknown key gives an invalid
    // QVariant.
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void WebDavUbiquitousKeyValueStore::set(const QString& key, const QVariant& value)
{
    change(key, defaults::normalized(value));
}

void WebDavUbiquitousKeyValueStore::remove(const QString& key) { change(key, std::nullopt); }

bool WebDavUbiquitousKeyValueStore::synchronize()
{
    exchange();
    // The exchange just started answers later through exchanged(), so this is the result of the
    // last finished one, and true if none has finished yet.
    return m_lastOk;
}

QVariantMap WebDavUbiquitousKeyValueStore::dictionaryRepresentation() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}

bool WebDavUbiquitousKeyValueStore::isSynchronized() const { return m_loaded && m_pending.isEmpty() && !m_running; }

void WebDavUbiquitousKeyValueStore::change(const QString& key, const std::optional<QVariant>& value)
{
    {
        QMutexLocker lock(&m_mutex);
        if (value)
            m_values.insert(key, *value);
        else
            m_values.remove(key);
    }
    // A newer change to the same key replaces the older one, and its fresh generation marks it as
    // different from a copy already being sent.
    m_pending.insert(key, value);
    m_generations.insert(key, ++m_generation);
    exchange();
}

void WebDavUbiquitousKeyValueStore::exchange()
{
    // However many calls arrive during an exchange, they add up to one further run, which finish()
    // starts.
    if (m_running) {
        m_again = true;
        return;
    }
    m_running = true;
    m_again = false;
    QHash<QString, quint64> sent;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        sent.insert(it.key(), m_generations.value(it.key()));
    // The lambda works on copies of the pending changes and generations, so changes made meanwhile
    // do not disturb it. `serverWins` stays true until one exchange has succeeded.
    QMetaObject::invokeMethod(
        &m_exchange->context,
        [this, exchange = m_exchange, changes = m_pending, serverWins = !m_loaded, sent] {
            Outcome outcome;
            try {
                outcome = exchange->run(changes, serverWins);
            } catch (const Error& e) {
                outcome.error = e.localizedDescription();
            }
            // Delivery is queued to the store's thread, where the pending state is used without a
            // lock.
            QMetaObject::invokeMethod(this, [this, outcome, sent] { finish(outcome, sent); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void WebDavUbiquitousKeyValueStore::finish(const Outcome& outcome, const QHash<QString, quint64>& sentGenerations)
{
    m_running = false;
    if (outcome.ok) {
        // What was sent and not changed since is on the server now (or gave way to its value).
        for (auto it = sentGenerations.begin(); it != sentGenerations.end(); ++it) {
            // If 5 was sent as generation 7 and 6 was set meanwhile as generation 8, the numbers
            // differ and the 6 stays pending for the next run.
            if (m_generations.value(it.key()) == it.value()) {
                m_pending.remove(it.key());
                m_generations.remove(it.key());
            }
        }
        // This covers keys set while the first exchange was running. Left pending, they would go
        // out next time with `serverWins` false and overwrite the server's values.
        if (!m_loaded) {
            // Set before the server's values were known: the server's win.
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (outcome.remote.contains(it.key())) {
                    m_generations.remove(it.key());
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Changes still pending are laid over the server's values, so a newer local edit is not
        // briefly undone.
        QVariantMap values = outcome.remote;
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it.value())
                values.insert(it.key(), *it.value());
            else
                values.remove(it.key());
        }
        // Values written from here are already in `m_values`, so they are not reported as changes
        // from outside.
        QStringList changed;
        {
            QMutexLocker lock(&m_mutex);
            for (auto it = values.begin(); it != values.end(); ++it)
                if (!m_values.contains(it.key()) || m_values.value(it.key()) != it.value())
                    changed.append(it.key());
            for (auto it = m_values.begin(); it != m_values.end(); ++it)
                if (!values.contains(it.key()))
                    changed.append(it.key());
            m_values = values;
        }
        // Taken before `m_loaded` is set, since the first successful exchange has its own reason.
        const ChangeReason reason = m_loaded ? ServerChange : InitialSyncChange;
        m_loaded = true;
        if (!m_lastOk)
            qCInfo(lcWebDavKeyValue) << "The synced settings reach the server again";
        m_lastOk = true;
        // Announced after the lock is released, because a listener calling object() would
        // otherwise wait on a mutex its own thread holds.
        if (!changed.isEmpty())
            announceExternalChange(reason, changed);
    } else {
        // Logged once per run of failures, not at every poll while the server is out of reach.
        if (m_lastOk)
            qCWarning(lcWebDavKeyValue).noquote() << "The synced settings could not be exchanged with the server (tried "
                                                     "again at the next change or poll):"
                                                  << outcome.error;
        m_lastOk = false;
    }
    emit exchanged(outcome.ok);
    // After a failure, pending changes alone do not start another exchange, which would repeat
    // without pause while the server is down; they wait for the next poll or call.
    if (m_again || (outcome.ok && !m_pending.isEmpty()))
        exchange();
}

} // namespace platform::cloud
