#pragma once

// The cloud key-value store kept on a WebDAV server, beside the sync
// database (WebDavCloud.h), one file per key:
//
//   <location>/<folder>/<key>.value   {"format": 1, "key": "<key>", "value": "<base64 CBOR>"}
//
// (a key that is not a plain file name is named by its SHA-1). Devices
// writing different keys never undo each other's; of two writing one key,
// the later write stays. Other devices' changes arrive by polling (a listing
// and a conditional GET per file every `pollIntervalMs`) and are announced
// as server changes.
//
// Until the first read has answered, the server's values win: a key set here
// before then that the server already holds takes the server's value, which
// is announced with InitialSyncChange. A failed exchange keeps this device's
// changes and tries again at the next poll or change.
//
// Lives on the thread that makes it (which needs an event loop); requests run
// on a thread of their own.

#include "Platform/CloudDatabase/WebDavCloud.h"
#include "Platform/Defaults/UbiquitousKeyValueStore.h"

#include <QHash>
#include <QMutex>
#include <QTimer>

#include <memory>
#include <optional>

namespace platform::cloud {

class WebDavUbiquitousKeyValueStore : public UbiquitousKeyValueStore {
    Q_OBJECT
public:
    struct Options {
        int pollIntervalMs = 30000;
        int requestTimeoutMs = 10000;   // without a byte moving
        int requestDeadlineMs = 20000;  // for a whole request
    };

    // `folder`: the store's folder below the location (made when missing).
    WebDavUbiquitousKeyValueStore(const WebDavCloud::Location& location, const QString& folder, const Options& options,
                                  QObject* parent = nullptr);
    WebDavUbiquitousKeyValueStore(const WebDavCloud::Location& location, const QString& folder, QObject* parent = nullptr)
        : WebDavUbiquitousKeyValueStore(location, folder, Options(), parent)
    {
    }
    ~WebDavUbiquitousKeyValueStore() override;

    QVariant object(const QString& key) const override;
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    // Starts an exchange with the server; false when the last one failed.
    bool synchronize() override;
    QVariantMap dictionaryRepresentation() const override;

    // True once an exchange has answered since the last change made here.
    bool isSynchronized() const;

signals:
    // An exchange with the server ended (`ok`: it answered).
    void exchanged(bool ok);

private:
    struct Exchange;
    struct Outcome;
    void change(const QString& key, const std::optional<QVariant>& value);
    void exchange();
    void finish(const Outcome& outcome, const QHash<QString, quint64>& sentGenerations);

    std::shared_ptr<Exchange> m_exchange;  // used on the request thread only
    mutable QMutex m_mutex;                 // object() may be asked on any thread
    QVariantMap m_values;
    // Changes made here and not yet on the server, with the generation of each.
    QHash<QString, std::optional<QVariant>> m_pending;
    QHash<QString, quint64> m_generations;
    quint64 m_generation = 0;
    bool m_loaded = false;
    bool m_running = false;
    bool m_again = false;
    bool m_lastOk = true;
    QTimer m_poll;
};

} // namespace platform::cloud
