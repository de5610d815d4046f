#pragma once

#include "Platform/ObjectStore/ObjectID.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>

// What an upload batch remembers of an object when it builds its record: the
// object, and its updateDate then, so that marking can tell whether the object
// was edited while the record was in flight. A plain value.
struct UploadedObjectSnapshot {
    platform::ObjectID objectID;
    std::optional<QDateTime> updateDateAtCollect;
};

// Record name -> snapshot, one map per upload batch.
using UploadSnapshots = QHash<QString, UploadedObjectSnapshot>;
