#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

// An application that application conditions of smart lists offer. Its
// identity is the bundle identifier (a desktop-entry id); two options are
// equal when identifier and name are, whatever their icons.
struct SmartListAppOption {
    QString bundleID;
    QString name;
    // 16 x 16 device-independent pixels; none for an option made from a bare identifier.
    std::optional<QImage> icon;

    const QString& id() const { return bundleID; }
    bool operator==(const SmartListAppOption& other) const
    {
        return bundleID == other.bundleID && name == other.name;
    }

    // The recorded applications (Application objects of `context`) that are
    // installed and ordinary, one per identifier (the first record's),
    // named and with an icon, sorted by name (numbers by value, letter case
    // ignored). Main thread.
    static QList<SmartListAppOption> loadInstalledOptions(platform::ManagedObjectContext& context);
    // `options`, with one for `bundleID` (trimmed) appended, named by it and
    // without icon, unless it is blank or an option has exactly that id.
    static QList<SmartListAppOption> options(QList<SmartListAppOption> options, const QString& bundleID);

    // Whether the application whose entry is at `path` may be offered:
    // not when its location is refused; yes when its entry (`values`, read
    // from `path` when none) cannot be read; not for an entry marked
    // NoDisplay or Hidden, or of another Type than Application.
    static bool isSelectableApplication(const QString& bundleID, const QString& path,
                                        const std::optional<QHash<QString, QString>>& values = std::nullopt,
                                        const QString& defaultAppBundleID = defaultApplicationBundleID());
    // Whether an entry at `path` may be offered: the default application's
    // always, nothing from an autostart folder (programs started at login).
    static bool isAllowedLocation(const QString& bundleID, const QString& path,
                                  const QString& defaultAppBundleID = defaultApplicationBundleID());
    // true, a non-zero number, "1" and "true" in any letter case; all else false.
    static bool isTruthy(const QVariant& value);

    // The desktop's file manager: the id of the application that opens
    // folders; empty when none is known.
    static QString defaultApplicationBundleID();
};

size_t qHash(const SmartListAppOption& option, size_t seed = 0);
