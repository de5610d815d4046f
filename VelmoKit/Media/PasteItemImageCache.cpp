/*
 * Keeps decoded images in memory so that repeated lookups skip both reading and decoding the
 * stored bytes. thumbnailImage() and appIconImage() build a key from the object, then hand it to
 * lookup() with a callback that reads the image data only on a miss. Each of the two memory caches
 * has its own mutex, held for map operations but not while an object is read or an image decoded.
 * A changed checksum or date leads to a new key, and the old entry stays until it is evicted or
 * invalidated.
 */
#include "VelmoKit/Media/PasteItemImageCache.h"

#include "Platform/Core/DateFormat.h"
#include "Platform/Core/Error.h"
#include "VelmoKit/Media/ImageHelpers.h"

#include <QCoreApplication>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>

// A least-recently-used map with a count limit and a total-cost limit.
class PasteItemImageCache::MemoryCache {
public:
    MemoryCache(int countLimit, qint64 costLimit)
        : m_countLimit(countLimit)
        , m_costLimit(costLimit)
    {
    }

    std::optional<QImage> object(const QString& key)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return std::nullopt;
        // Moves the key to the front as the most recently used. Splicing keeps list iterators
        // valid, so the stored position needs no update.
        m_order.splice(m_order.begin(), m_order, it->position);
        return it->image;
    }

    void setObject(const QString& key, const QImage& image, qint64 cost)
    {
        std::lock_guard lock(m_mutex);
        // Removing the old entry first keeps its cost from being counted twice. It also means that
        // an image too costly to store still displaces the one cached under its key.
        removeLocked(key);
        if (m_costLimit > 0 && cost > m_costLimit)
            return;
        m_order.push_front(key);
        m_entries.insert(key, Entry{image, cost, m_order.begin()});
        m_totalCost += cost;
        // Evicts from the back, the least recently used end; a limit of 0 or less is not enforced.
        // With a count limit of 2, storing A and B, reading A and then storing C drops B.
        while (!m_order.empty()
               && ((m_countLimit > 0 && m_entries.size() > m_countLimit) || (m_costLimit > 0 && m_totalCost > m_costLimit)))
            removeLocked(m_order.back());
    }

    void remove(const QString& key)
    {
        std::lock_guard lock(m_mutex);
        removeLocked(key);
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
        m_order.clear();
        m_totalCost = 0;
    }

    int count() const
    {
        std::lock_guard lock(m_mutex);
        return int(m_entries.size());
    }

private:
    struct Entry {
        QImage image;
        qint64 cost = 0;
        // The key's node in m_order, which lets a hit or a removal skip searching the list.
        std::list<QString>::iterator position;
    };

    // The caller must hold m_mutex, which is not recursive. The key may be a reference into
    // m_order itself, as during eviction, so it is not used again once its list node is erased.
    void removeLocked(const QString& key)
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return;
        m_totalCost -= it->cost;
        m_order.erase(it->position);
        m_entries.erase(it);
    }

    mutable std::mutex m_mutex;
    int m_countLimit;
    qint64 m_costLimit;
    qint64 m_totalCost = 0;
    QHash<QString, Entry> m_entries;
    std::list<QString> m_order;
};

PasteItemImageCache::Limits PasteItemImageCache::Limits::forBundlePath(const QString& bundlePath)
{
    QString path = bundlePath;
    // Trailing slashes are dropped so that "Share.appex/" is recognised like "Share.appex".
    while (path.endsWith(u'/'))
        path.chop(1);
    if (path.endsWith(QLatin1String(".appex")))
        return {24, 4 * 1024 * 1024, 32, 2 * 1024 * 1024};
    // A 512 x 512 image usually costs 1 MiB, so about 24 such thumbnails reach the cost limit long
    // before the count limit of 150.
    return {150, 24 * 1024 * 1024, 128, 8 * 1024 * 1024};
}

PasteItemImageCache::Limits PasteItemImageCache::Limits::defaultLimits()
{
    return forBundlePath(QCoreApplication::applicationDirPath());
}

PasteItemImageCache& PasteItemImageCache::shared()
{
    // Built on the first call, so the limits are chosen once. The application object must exist by
    // then, because applicationDirPath() needs it.
    static PasteItemImageCache instance(Limits::defaultLimits());
    return instance;
}

PasteItemImageCache::PasteItemImageCache(const Limits& limits)
    : m_limits(limits)
    , m_thumbnails(std::make_unique<MemoryCache>(limits.thumbnailCountLimit, limits.thumbnailCostLimit))
    , m_icons(std::make_unique<MemoryCache>(limits.appIconCountLimit, limits.appIconCostLimit))
{
}

// Defined here because unique_ptr can only destroy a complete MemoryCache, and the header just
// declares it.
PasteItemImageCache::~PasteItemImageCache() = default;

QString PasteItemImageCache::doubleText(double value)
{
    // Returned early so that "inf" or "nan" does not get ".0" appended.
    if (!std::isfinite(value))
        return QString::number(value);
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // A whole number such as 2 prints as "2" and becomes "2.0"; text with an exponent is left as
    // it is.
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += QLatin1String(".0");
    return text;
}

std::optional<QString> PasteItemImageCache::thumbnailKey(const platform::ObjectID& id, const std::optional<QString>& checksum)
{
    if (id.isNull() || id.isTemporaryID())
        return std::nullopt;
    return id.uriString() + u':' + checksum.value_or(QString());
}

std::optional<QString> PasteItemImageCache::appIconKey(const platform::ObjectID& id, const std::optional<QDateTime>& updateDate)
{
    if (id.isNull() || id.isTemporaryID())
        return std::nullopt;
    // A missing or invalid date counts as 0.0, so such an application still gets a stable key
    // ending in ":0.0".
    const double seconds = updateDate && updateDate->isValid() ? platform::text::secondsSinceReferenceDate(*updateDate) : 0.0;
    return id.uriString() + u':' + doubleText(seconds);
}

qint64 PasteItemImageCache::cost(const QImage& image, qsizetype encodedLength)
{
    qint64 decoded = 0;
    if (image.width() > 0 && image.height() > 0)
        decoded = qint64(image.width()) * image.height() * 4;
    // A 100 x 50 image decodes to 20000 bytes; if its encoded form has 30000, that larger number
    // is charged.
    return std::max<qint64>({decoded, qint64(encodedLength), 1});
}

namespace {

std::optional<QString> optionalString(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    return v.toString();
}

std::optional<QDateTime> optionalDate(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    return v.toDateTime();
}

} // namespace

// Without a key the image is read and decoded on every call and not stored. Failures are not
// remembered either, so the next call tries again. Two threads that miss the same key may both
// decode it, and the later store replaces the earlier one.
std::optional<QImage> PasteItemImageCache::lookup(MemoryCache& cache, const std::optional<QString>& key,
                                                  const std::function<QVariant()>& read)
{
    if (key) {
        if (auto hit = cache.object(*key))
            return hit;
    }
    QVariant data;
    try {
        data = read();
    } catch (const std::exception&) {
        // An external file that cannot be read counts as no image.
        return std::nullopt;
    }
    if (!data.isValid() || data.isNull())
        return std::nullopt;
    const QByteArray bytes = data.toByteArray();
    auto image = ImageHelpers::imageFromData(bytes);
    if (!image)
        return std::nullopt;
    if (key)
        cache.setObject(*key, *image, cost(*image, bytes.size()));
    return image;
}

std::optional<QImage> PasteItemImageCache::thumbnailImage(const platform::ManagedObject& item)
{
    std::optional<QString> key;
    try {
        key = thumbnailKey(item.objectID(), optionalString(item.value(QStringLiteral("checksum"))));
    } catch (const std::exception&) {
        return std::nullopt; // the row cannot be read (a broken external file)
    }
    // The callback captures by reference, which works because lookup() runs it before returning.
    return lookup(*m_thumbnails, key, [&] { return item.value(QStringLiteral("thumbnailImage")); });
}

std::optional<QImage> PasteItemImageCache::appIconImage(const platform::ManagedObject& application)
{
    std::optional<QString> key;
    try {
        key = appIconKey(application.objectID(), optionalDate(application.value(QStringLiteral("updateDate"))));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return lookup(*m_icons, key, [&] { return application.value(QStringLiteral("icon")); });
}

// The key is rebuilt from the arguments, so passing the new checksum instead of the cached one
// would leave the old entry in place.
void PasteItemImageCache::invalidateThumbnail(const platform::ObjectID& id, const std::optional<QString>& checksum)
{
    if (const auto key = thumbnailKey(id, checksum))
        m_thumbnails->remove(*key);
}

void PasteItemImageCache::invalidateAppIcon(const platform::ObjectID& id, const std::optional<QDateTime>& updateDate)
{
    if (const auto key = appIconKey(id, updateDate))
        m_icons->remove(*key);
}

// The caches are cleared one after the other under separate locks, so another thread can add
// entries in between.
void PasteItemImageCache::removeAll()
{
    m_thumbnails->clear();
    m_icons->clear();
}

int PasteItemImageCache::thumbnailCount() const
{
    return m_thumbnails->count();
}

int PasteItemImageCache::appIconCount() const
{
    return m_icons->count();
}
