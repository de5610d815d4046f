#pragma once

// The container, zone and records the cloud tests work with.

#include "Platform/CloudDatabase/CloudValues.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace clouddbtest {

inline const QString ContainerID = QStringLiteral("iCloud.app.velmo.Velmo");
inline const platform::cloud::ZoneID Zone1(QStringLiteral("Velmo"));
inline const QString SubscriptionID = QStringLiteral("PrivateSubscriptionID-Velmo");

inline platform::cloud::RecordID rid(const QString& name) { return platform::cloud::RecordID(name, Zone1); }

// A history item record in Zone1.
inline platform::cloud::Record item(const QString& name, const QString& title)
{
    platform::cloud::Record r(QStringLiteral("PasteItem"), rid(name));
    r.setValue(QStringLiteral("title"), title);
    return r;
}

// Writes `bytes` to `path` (best effort); returns `path`.
inline QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

} // namespace clouddbtest
