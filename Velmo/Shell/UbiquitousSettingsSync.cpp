/*
 * Keeps a fixed list of settings equal between the local defaults and a cloud key-value store.
 * start merges both sides, then local changes go up through localDidChange and outside changes
 * come down through externalDidChange. All three paths share m_knownLocalValues, the last value
 * seen or applied per key. It must be updated before a value is written to the defaults, or that
 * write would look like a local change and be uploaded again.
 */
#include "Velmo/Shell/UbiquitousSettingsSync.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UbiquitousKeyValueStore.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/Shell/SettingsValue.h"

VELMO_LOGGING_CATEGORY(lcSettingsSync, "app.velmo.Velmo.SettingsSync")

UbiquitousSettingsSync::UbiquitousSettingsSync(QStringList keys, std::shared_ptr<platform::UserDefaults> defaults,
                                               platform::UbiquitousKeyValueStore& store, QObject* parent)
    : QObject(parent)
    , m_keys(std::move(keys))
    , m_defaults(std::move(defaults))
    , m_store(store)
{
}

UbiquitousSettingsSync::~UbiquitousSettingsSync() = default;

void UbiquitousSettingsSync::start()
{
    if (m_started)
        return;
    m_started = true;
    // Merging before the observers are connected keeps its own writes from arriving as changes.
    merge();
    m_localObserver = connect(m_defaults.get(), &platform::UserDefaults::didChange, this,
                              &UbiquitousSettingsSync::localDidChange);
    m_externalObserver = connect(&m_store, &platform::UbiquitousKeyValueStore::didChangeExternally, this,
                                 [this](int reason, const QStringList& keys) {
                                     // Another account or sync location: merged as at start.
                                     if (reason == platform::UbiquitousKeyValueStore::AccountChange) {
                                         merge();
                                         qCInfo(lcSettingsSync) << "Synced settings merged with the sync location";
                                     } else {
                                         externalDidChange(keys);
                                     }
                                 });
}

void UbiquitousSettingsSync::merge()
{
    m_store.synchronize();
    for (const QString& key : m_keys) {
        const QVariant cloud = m_store.object(key);
        const QVariant local = m_defaults->object(key);
        // If the cloud holds 30 and the device 7, the device gets 30. If only the device has a
        // value, that is uploaded; if neither has one, the key is left alone.
        if (cloud.isValid()) {
            m_knownLocalValues.insert(key, cloud);
            if (!settingsvalue::same(local, cloud))
                m_defaults->set(key, cloud);
        } else if (local.isValid()) {
            m_knownLocalValues.insert(key, local);
            m_store.set(key, local);
        }
    }
    m_store.synchronize();
}

// The signal is handled without a key, so every mirrored key is compared with its known value, and
// those that match are skipped.
void UbiquitousSettingsSync::localDidChange()
{
    bool wrote = false;
    for (const QString& key : m_keys) {
        const QVariant local = m_defaults->object(key);
        if (settingsvalue::same(local, m_knownLocalValues.value(key)))
            continue;
        if (local.isValid()) {
            m_knownLocalValues.insert(key, local);
            m_store.set(key, local);
            wrote = true;
        } else {
            // A local reset is not removed in the cloud.
            m_knownLocalValues.remove(key);
        }
    }
    // One synchronize after the loop covers all keys written in it.
    if (wrote)
        m_store.synchronize();
}

void UbiquitousSettingsSync::externalDidChange(const QStringList& changedKeys)
{
    for (const QString& key : changedKeys) {
        // The store may report keys that are not mirrored here; they must not reach the local
        // defaults.
        if (!m_keys.contains(key))
            continue;
        const QVariant cloud = m_store.object(key);
        if (!cloud.isValid())
            continue; // removals are not applied locally
        // Recorded before the set below, whose change signal then finds the value already known.
        m_knownLocalValues.insert(key, cloud);
        if (!settingsvalue::same(m_defaults->object(key), cloud)) {
            qCInfo(lcSettingsSync).noquote() << "Setting" << key << "changed elsewhere";
            m_defaults->set(key, cloud);
        }
    }
}
