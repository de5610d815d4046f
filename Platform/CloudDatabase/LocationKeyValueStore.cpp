/*
 * Forwards each key-value call to one inner store, picked by the sync location, and swaps that
 * store when the location changes. The opener built by atSyncLocation looks the location up each
 * time it runs, so a switch only has to run it again. External changes reported by the inner store
 * are passed on as this object's own, so listeners stay connected across a switch.
 */
#include "Platform/CloudDatabase/LocationKeyValueStore.h"

#include "Platform/CloudDatabase/FolderKeyValueStore.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Core/Logging.h"

VELMO_LOGGING_CATEGORY(lcLocationKeyValue, "Platform.CloudDatabase.KeyValueStore")

namespace platform::cloud {

LocationKeyValueStore::Open LocationKeyValueStore::atSyncLocation(const QString& storeName, const QString& legacyStoreName,
                                                                  UserDefaults& defaults, SecretStore& secrets,
                                                                  const WebDavUbiquitousKeyValueStore::Options& options)
{
    // The names and options are copied, but the settings and secrets are held by reference.
    return [storeName, legacyStoreName, &defaults, &secrets, options]() -> std::unique_ptr<UbiquitousKeyValueStore> {
        const SyncLocation::Place where = SyncLocation::place(defaults, secrets);
        switch (where.kind) {
        case SyncLocation::Place::Folder:
            return std::make_unique<FolderUbiquitousKeyValueStore>(
                SyncLocation::containerFolder(where.folderRoot, storeName, legacyStoreName));
        case SyncLocation::Place::WebDav:
            return std::make_unique<WebDavUbiquitousKeyValueStore>(where.webDav, storeName, options);
        case SyncLocation::Place::Nowhere:
            break;
        }
        qCInfo(lcLocationKeyValue).noquote() << "Synced settings stay on this machine:" << where.reason;
        // Reads and writes still work here, but the values last only until the next reopen or the
        // end of the process.
        return std::make_unique<InMemoryUbiquitousKeyValueStore>();
    };
}

LocationKeyValueStore::LocationKeyValueStore(Open open, QObject* parent)
    : UbiquitousKeyValueStore(parent), m_open(std::move(open))
{
    adopt(m_open());
    m_locationObservation = NotificationCenter::defaultCenter().addObserver(
        SyncLocationChangedNotification, nullptr, [this](const Notification&) { reopen(); },
        NotificationCenter::Delivery::MainThread);
}

// The observer captures this, so it goes before the store that reopen would replace.
LocationKeyValueStore::~LocationKeyValueStore() { m_locationObservation.reset(); }

void LocationKeyValueStore::adopt(std::unique_ptr<UbiquitousKeyValueStore> store)
{
    m_store = std::move(store);
    // The connection dies with the inner store, so each adopted store needs its own.
    connect(m_store.get(), &UbiquitousKeyValueStore::didChangeExternally, this,
            [this](int reason, const QStringList& keys) { announceExternalChange(ChangeReason(reason), keys); });
}

void LocationKeyValueStore::reopen()
{
    // The old keys must be read before the reset. Listeners have to reread keys that vanished as
    // well as new ones: old {a, b} and new {b, c} announce a, b and c.
    QStringList keys = m_store->dictionaryRepresentation().keys();
    // The old store goes first: a folder store is never open twice in one process.
    m_store.reset();
    adopt(m_open());
    for (const QString& key : m_store->dictionaryRepresentation().keys())
        if (!keys.contains(key))
            keys.append(key);
    announceExternalChange(AccountChange, keys);
}

QVariant LocationKeyValueStore::object(const QString& key) const { return m_store->object(key); }
void LocationKeyValueStore::set(const QString& key, const QVariant& value) { m_store->set(key, value); }
void LocationKeyValueStore::remove(const QString& key) { m_store->remove(key); }
bool LocationKeyValueStore::synchronize() { return m_store->synchronize(); }
QVariantMap LocationKeyValueStore::dictionaryRepresentation() const { return m_store->dictionaryRepresentation(); }

} // namespace platform::cloud
