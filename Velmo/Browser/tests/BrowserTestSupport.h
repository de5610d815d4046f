#pragma once

#include "Velmo/Browser/ItemSnapshot.h"

#include "VelmoKit/Store/StoreModel.h"

#include <QList>

#include <initializer_list>

namespace browsertest {

// A stored item's ID by row key.
inline platform::ObjectID itemID(qint64 key)
{
    static const auto model = velmoModel();
    return platform::ObjectID::permanent(model->entityNamed(PasteItem::entityName),
                                         QStringLiteral("6D1A3F52-0B7C-4E55-9E0F-2B1C8A7D4E11"), key);
}

inline QList<platform::ObjectID> itemIDs(int first, int count)
{
    QList<platform::ObjectID> ids;
    ids.reserve(count);
    for (int i = 0; i < count; ++i)
        ids.append(itemID(first + i));
    return ids;
}

// The main section with these items.
inline ItemSnapshot snapshot(std::initializer_list<qint64> keys)
{
    QList<platform::ObjectID> ids;
    for (qint64 key : keys)
        ids.append(itemID(key));
    return ItemSnapshot(ids);
}

} // namespace browsertest
