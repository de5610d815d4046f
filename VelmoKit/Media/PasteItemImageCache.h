#pragma once

#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ObjectID.h"

#include <QDateTime>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Decoded item thumbnails and application icons, kept in two memory caches.
// Keys carry the item's checksum and the application's update date, so a
// changed object gets a new key; unsaved objects (temporary IDs) are never
// cached. Thread-safe; the lookups read the object, so call them on its
// context's executor.
class PasteItemImageCache {
public:
    struct Limits {
        int thumbnailCountLimit = 0;
        int thumbnailCostLimit = 0; // bytes
        int appIconCountLimit = 0;
        int appIconCostLimit = 0; // bytes

        // The limits for the running program (see forBundlePath()).
        static Limits defaultLimits();
        // Much smaller limits for an app extension (a path ending in ".appex").
        static Limits forBundlePath(const QString& bundlePath);
        bool operator==(const Limits&) const = default;
    };

    static PasteItemImageCache& shared();
    explicit PasteItemImageCache(const Limits& limits);
    ~PasteItemImageCache();
    PasteItemImageCache(const PasteItemImageCache&) = delete;
    PasteItemImageCache& operator=(const PasteItemImageCache&) = delete;

    const Limits& limits() const { return m_limits; }

    // The decoded "thumbnailImage" of a PasteItem; nothing when it has none
    // or it is not an image (and then nothing is cached).
    std::optional<QImage> thumbnailImage(const platform::ManagedObject& item);
    // The decoded "icon" of an Application.
    std::optional<QImage> appIconImage(const platform::ManagedObject& application);

    // Drop the entry cached under the given (old) checksum or update date.
    // Nothing happens for a temporary ID.
    void invalidateThumbnail(const platform::ObjectID& id, const std::optional<QString>& checksum);
    void invalidateAppIcon(const platform::ObjectID& id, const std::optional<QDateTime>& updateDate);
    void removeAll();

    int thumbnailCount() const;
    int appIconCount() const;

    // "<object URI>:<checksum>" (nothing after ":" for no checksum).
    static std::optional<QString> thumbnailKey(const platform::ObjectID& id, const std::optional<QString>& checksum);
    // "<object URI>:<seconds since 2001 as a double>" (0 for no date).
    static std::optional<QString> appIconKey(const platform::ObjectID& id, const std::optional<QDateTime>& updateDate);
    // The decimal text of a double as the keys write it ("0.0", "1.5", "726842096.0").
    static QString doubleText(double value);
    // max(width x height x 4, encoded length, 1).
    static qint64 cost(const QImage& image, qsizetype encodedLength);

private:
    class MemoryCache;
    std::optional<QImage> lookup(MemoryCache& cache, const std::optional<QString>& key, const std::function<QVariant()>& read);

    Limits m_limits;
    std::unique_ptr<MemoryCache> m_thumbnails;
    std::unique_ptr<MemoryCache> m_icons;
};
