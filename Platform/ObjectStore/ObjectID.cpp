/*
 * Makes object IDs and writes them as URIs; a row key of 0 is what marks an ID as temporary.
 */
#include "Platform/ObjectStore/ObjectID.h"

#include "Platform/ObjectStore/Model.h"

#include <atomic>

namespace platform {

// The key must not be 0, or isTemporaryID would report the result as temporary.
ObjectID ObjectID::permanent(const EntityDescription* entity, const QString& storeIdentifier, qint64 key)
{
    ObjectID id;
    id.m_entity = entity;
    id.m_store = storeIdentifier;
    id.m_key = key;
    return id;
}

ObjectID ObjectID::makeTemporary(const EntityDescription* entity)
{
    // Shared by all threads, hence atomic; the first number handed out is 1.
    static std::atomic<quint64> counter{0};
    ObjectID id;
    id.m_entity = entity;
    id.m_temp = ++counter;
    return id;
}

QString ObjectID::entityName() const
{
    return m_entity ? m_entity->name() : QString();
}

QString ObjectID::uriString() const
{
    if (!m_entity)
        return {};
    if (isTemporaryID())
        return QStringLiteral("x-coredata:///") + m_entity->name() + QStringLiteral("/t") + QString::number(m_temp);
    return QStringLiteral("x-coredata://") + m_store + u'/' + m_entity->name() + QStringLiteral("/p") + QString::number(m_key);
}

} // namespace platform
