#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace platform {

class EntityDescription;

// Names one object of a store. Temporary (no key yet) until the object's
// first save; then permanent, with the store's UUID and the row key.
class ObjectID {
public:
    ObjectID() = default;
    static ObjectID permanent(const EntityDescription* entity, const QString& storeIdentifier, qint64 key);
    static ObjectID makeTemporary(const EntityDescription* entity);

    bool isNull() const { return m_entity == nullptr; }
    bool isTemporaryID() const { return m_entity && m_key == 0; }
    const EntityDescription* entity() const { return m_entity; }
    QString entityName() const;
    const QString& storeIdentifier() const { return m_store; }
    // The row key ("Z_PK"); 0 for a temporary ID.
    qint64 primaryKey() const { return m_key; }
    quint64 temporaryKey() const { return m_temp; }

    // "x-coredata://<store UUID>/<Entity>/p<key>"; temporary IDs give
    // "x-coredata:///<Entity>/t<number>".
    QString uriString() const;
    QUrl uriRepresentation() const { return QUrl(uriString()); }

    bool operator==(const ObjectID& other) const
    {
        return m_entity == other.m_entity && m_key == other.m_key && m_temp == other.m_temp && m_store == other.m_store;
    }
    bool operator!=(const ObjectID& other) const { return !(*this == other); }

private:
    const EntityDescription* m_entity = nullptr;
    QString m_store;
    qint64 m_key = 0;
    quint64 m_temp = 0;
};

inline size_t qHash(const ObjectID& id, size_t seed = 0)
{
    return qHashMulti(seed, id.entity(), id.primaryKey(), id.temporaryKey());
}

} // namespace platform

template<>
struct std::hash<platform::ObjectID> {
    size_t operator()(const platform::ObjectID& id) const noexcept { return platform::qHash(id); }
};

Q_DECLARE_METATYPE(platform::ObjectID)
