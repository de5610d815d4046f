#pragma once

// The cloud key-value store at the sync location (SyncLocation.h): in the
// location's folder (FolderKeyValueStore.h), on its WebDAV server
// (WebDavKeyValueStore.h), or, without a usable location, in memory only.
// When the location, its user or its password changes
// (SyncLocationChangedNotification), the store of the new location is
// opened and its keys are announced with AccountChange.
//
// Lives on the main thread.

#include "Platform/CloudDatabase/WebDavKeyValueStore.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Defaults/UbiquitousKeyValueStore.h"

#include <functional>
#include <memory>

namespace platform {
class UserDefaults;
}

namespace platform::cloud {

class SecretStore;

class LocationKeyValueStore : public UbiquitousKeyValueStore {
    Q_OBJECT
public:
    using Open = std::function<std::unique_ptr<UbiquitousKeyValueStore>()>;

    // Opens the store of the location `defaults` and `secrets` hold now, in
    // a folder named `storeName` (or `legacyStoreName`, while only it exists
    // at a folder location). Neither argument is owned; both outlive the opener.
    static Open atSyncLocation(const QString& storeName, const QString& legacyStoreName, UserDefaults& defaults,
                               SecretStore& secrets, const WebDavUbiquitousKeyValueStore::Options& options = {});

    explicit LocationKeyValueStore(Open open, QObject* parent = nullptr);
    ~LocationKeyValueStore() override;

    QVariant object(const QString& key) const override;
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    bool synchronize() override;
    QVariantMap dictionaryRepresentation() const override;

    // Opens the store again and announces its keys (and the old one's) with AccountChange.
    void reopen();
    // The store of the location in use.
    UbiquitousKeyValueStore& current() const { return *m_store; }

private:
    void adopt(std::unique_ptr<UbiquitousKeyValueStore> store);

    Open m_open;
    std::unique_ptr<UbiquitousKeyValueStore> m_store;
    NotificationCenter::Observation m_locationObservation;
};

} // namespace platform::cloud
