/*
 * Gives typed access to a key-value store and supplies a version held in memory. The typed readers
 * fetch through object() and leave most conversions to the defaults reading rules. The in-memory
 * store guards its map with m_mutex and normalizes values before keeping them. Changes from
 * outside enter through applyExternalChange(), which updates the map first and then announces the
 * keys by signal and notification.
 */
#include "Platform/Defaults/UbiquitousKeyValueStore.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Defaults/DefaultsValue.h"

#include <QMutexLocker>

VELMO_LOGGING_CATEGORY(lcKvs, "platform.UbiquitousKeyValueStore")

namespace platform {

UbiquitousKeyValueStore::~UbiquitousKeyValueStore() = default;

// For this and the two readers below, a missing key looks like a stored false or 0; object() tells
// them apart.
bool UbiquitousKeyValueStore::boolValue(const QString& key) const { return defaults::boolValue(object(key)); }
qint64 UbiquitousKeyValueStore::longLong(const QString& key) const { return defaults::integerValue(object(key)); }
double UbiquitousKeyValueStore::doubleValue(const QString& key) const { return defaults::doubleValue(object(key)); }
// Stricter than defaults::stringValue(): a stored integer 5 gives nothing here, not "5".
std::optional<QString> UbiquitousKeyValueStore::string(const QString& key) const
{
    const QVariant v = object(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}
std::optional<QByteArray> UbiquitousKeyValueStore::data(const QString& key) const
{
    return defaults::dataValue(object(key));
}
std::optional<QVariantList> UbiquitousKeyValueStore::array(const QString& key) const
{
    return defaults::arrayValue(object(key));
}
std::optional<QVariantMap> UbiquitousKeyValueStore::dictionary(const QString& key) const
{
    return defaults::dictionaryValue(object(key));
}

// The reason is sent as a plain int both ways, so receivers must convert it back.
void UbiquitousKeyValueStore::announceExternalChange(ChangeReason reason, const QStringList& changedKeys)
{
    emit didChangeExternally(int(reason), changedKeys);
    NotificationCenter::defaultCenter().post(DidChangeExternallyNotification, this,
                                             {{ChangeReasonKey, int(reason)}, {ChangedKeysKey, changedKeys}});
}

QVariant InMemoryUbiquitousKeyValueStore::object(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void InMemoryUbiquitousKeyValueStore::set(const QString& key, const QVariant& value)
{
    // Comes before the lock because remove() takes m_mutex itself.
    if (!value.isValid() || value.typeId() == QMetaType::Nullptr) {
        remove(key);
        return;
    }
    auto n = defaults::normalized(value);
    // A refused value leaves the previous one for this key in place.
    if (!n) {
        qCWarning(lcKvs) << "Refusing a value the store cannot hold for key" << key;
        return;
    }
    QMutexLocker lock(&m_mutex);
    m_values.insert(key, *n);
}

void InMemoryUbiquitousKeyValueStore::remove(const QString& key)
{
    QMutexLocker lock(&m_mutex);
    m_values.remove(key);
}

bool InMemoryUbiquitousKeyValueStore::synchronize()
{
    QMutexLocker lock(&m_mutex);
    ++m_synchronizeCount;
    return true;
}

QVariantMap InMemoryUbiquitousKeyValueStore::dictionaryRepresentation() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}

// Unlike set(), a value that cannot be normalized removes its key. {"a": 5, "b": invalid} stores a
// as qint64 5, drops b and announces both, whether or not they differed before.
void InMemoryUbiquitousKeyValueStore::applyExternalChange(const QVariantMap& changes, ChangeReason reason)
{
    QStringList keys;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            auto n = defaults::normalized(it.value());
            if (n)
                m_values.insert(it.key(), *n);
            else
                m_values.remove(it.key());
            keys.append(it.key());
        }
    }
    // Announced after the lock is released, so receivers can read the new values straight away.
    announceExternalChange(reason, keys);
}

int InMemoryUbiquitousKeyValueStore::synchronizeCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_synchronizeCount;
}

} // namespace platform
