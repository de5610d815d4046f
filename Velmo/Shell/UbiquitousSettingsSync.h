#pragma once

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace platform {
class UbiquitousKeyValueStore;
class UserDefaults;
} // namespace platform

// Mirrors a few settings through the cloud key-value store: at start the
// cloud value wins (or the local one is uploaded when the cloud has none);
// later local changes go up, changes from elsewhere come down, and a value
// never echoes back. A store that announces an account change (another sync
// location) is merged again as at start. Only "removeHistoryItemsAfter" today. Main thread.
class UbiquitousSettingsSync : public QObject {
    Q_OBJECT
public:
    static QStringList defaultKeys() { return {QStringLiteral("removeHistoryItemsAfter")}; }

    // `defaults`: the app-group suite. Neither is owned beyond the pointer.
    UbiquitousSettingsSync(QStringList keys, std::shared_ptr<platform::UserDefaults> defaults,
                           platform::UbiquitousKeyValueStore& store, QObject* parent = nullptr);
    ~UbiquitousSettingsSync() override;

    // Merges once, then follows both sides; a second call does nothing.
    void start();
    bool isStarted() const { return m_started; }

private:
    void merge();
    void localDidChange();
    void externalDidChange(const QStringList& changedKeys);

    QStringList m_keys;
    std::shared_ptr<platform::UserDefaults> m_defaults;
    platform::UbiquitousKeyValueStore& m_store;
    QHash<QString, QVariant> m_knownLocalValues;
    bool m_started = false;
    QMetaObject::Connection m_localObserver;
    QMetaObject::Connection m_externalObserver;
};
