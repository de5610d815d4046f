#pragma once

#include "Platform/CloudDatabase/CloudValues.h"

#include <QDateTime>
#include <QList>
#include <QStringList>

namespace synctest {

// The zone the test engines sync (EngineFixture's default) and record IDs in it.
inline const platform::cloud::ZoneID kZone(QStringLiteral("Zone"));

inline platform::cloud::RecordID rid(const QString& name) { return platform::cloud::RecordID(name, kZone); }

// The record names of `records`, in order.
inline QStringList names(const QList<platform::cloud::Record>& records)
{
    QStringList out;
    for (const platform::cloud::Record& r : records)
        out << r.recordID().recordName;
    return out;
}

// A fixed moment for stored dates.
inline const QDateTime kDate = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);

} // namespace synctest
