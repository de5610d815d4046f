#pragma once

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace platform {

// A small key-value store that follows the user between machines. Values are
// the kinds user defaults hold (DefaultsValue.h). Changes that arrive from
// elsewhere are announced by didChangeExternally and by the notification
// DidChangeExternallyNotification (object: the store; user info: the reason
// under ChangeReasonKey and the changed keys under ChangedKeysKey).
class UbiquitousKeyValueStore : public QObject {
    Q_OBJECT
public:
    enum ChangeReason { ServerChange = 0, InitialSyncChange = 1, QuotaViolationChange = 2, AccountChange = 3 };
    Q_ENUM(ChangeReason)

    static inline const QString DidChangeExternallyNotification =
        QStringLiteral("NSUbiquitousKeyValueStoreDidChangeExternallyNotification");
    static inline const QString ChangeReasonKey = QStringLiteral("NSUbiquitousKeyValueStoreChangeReasonKey");
    static inline const QString ChangedKeysKey = QStringLiteral("NSUbiquitousKeyValueStoreChangedKeysKey");

    using QObject::QObject;
    ~UbiquitousKeyValueStore() override;

    // The value, or an invalid QVariant.
    virtual QVariant object(const QString& key) const = 0;
    // Stores a value; an invalid or null QVariant removes the key.
    virtual void set(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
    // Exchanges changes with the other side; false when that was not possible.
    virtual bool synchronize() = 0;
    virtual QVariantMap dictionaryRepresentation() const = 0;

    // Typed readings, by the rules of user defaults.
    bool boolValue(const QString& key) const;
    qint64 longLong(const QString& key) const;
    double doubleValue(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QVariantList> array(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;

signals:
    void didChangeExternally(int reason, const QStringList& changedKeys);

protected:
    // Emits the signal and posts the notification.
    void announceExternalChange(ChangeReason reason, const QStringList& changedKeys);
};

// A store held in memory: local writes stay here; applyExternalChange plays
// the part of another machine (tests, or a back end feeding it).
class InMemoryUbiquitousKeyValueStore : public UbiquitousKeyValueStore {
    Q_OBJECT
public:
    using UbiquitousKeyValueStore::UbiquitousKeyValueStore;

    QVariant object(const QString& key) const override;
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    bool synchronize() override;
    QVariantMap dictionaryRepresentation() const override;

    // Applies values from elsewhere (an invalid value removes the key) and
    // announces the changed keys with `reason`.
    void applyExternalChange(const QVariantMap& changes, ChangeReason reason = ServerChange);
    // How many times synchronize() was called.
    int synchronizeCount() const;

private:
    mutable QMutex m_mutex;
    QVariantMap m_values;
    int m_synchronizeCount = 0;
};

} // namespace platform
