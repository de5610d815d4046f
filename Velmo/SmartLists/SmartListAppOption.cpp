/*
 * Builds the list of applications a smart list's condition can choose from, out of the recorded
 * applications. Each record runs through a chain of filters (repeated identifier, no desktop
 * entry, refused location, entry not ordinary, no name) and then takes its icon from a cache or
 * waits for a parallel decoding step. Waiting icons refer to their options by position, so the
 * list is sorted last. The single-application checks share their location and entry tests with
 * this bulk load, which looks up the autostart folders once for all records. The icon cache
 * outlives a call and is used on the calling thread, outside the parallel step.
 */
#include "Velmo/SmartLists/SmartListAppOption.h"

#include "Platform/Core/Paths.h"
#include "Platform/Desktop/DefaultApplications.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Model/FilterRule.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QBuffer>
#include <QCache>
#include <QCollator>
#include <QImageReader>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHashFunctions>
#include <QPainter>
#include <QSet>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>

using namespace platform;

namespace {

constexpr int kIconSide = 16;

// The path with links resolved when it exists, else only cleaned.
QString standardizedPath(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// Where desktop entries of programs started at login live.
QStringList autostartFolders()
{
    QStringList bases{paths::configHome()};
    QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    // An unset variable and an empty one read alike here, and both fall back.
    if (dirs.isEmpty())
        dirs = QStringLiteral("/etc/xdg");
    bases << dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QStringList folders;
    // With XDG_CONFIG_DIRS=/etc/xdg:/opt/xdg this gives three folders, the one in the user's
    // configuration first. They are standardized like the entry paths they are compared with;
    // otherwise a link on one side would make the prefix test miss.
    for (const QString& base : std::as_const(bases))
        folders << standardizedPath(base + QStringLiteral("/autostart"));
    return folders;
}

bool isAllowedStandardizedLocation(const QString& bundleID, const QString& standardized,
                                   const QString& defaultAppBundleID, const QStringList& autostart)
{
    // Tested before the folders, so the default application passes even from an autostart folder.
    // An empty default means none is known and must not match an empty identifier.
    if (!defaultAppBundleID.isEmpty() && bundleID.compare(defaultAppBundleID, Qt::CaseInsensitive) == 0)
        return true;
    for (const QString& folder : autostart) {
        // The added slash limits the match to whole folder names: /etc/xdg/autostart covers
        // /etc/xdg/autostart/a.desktop but not /etc/xdg/autostart-old/a.desktop.
        if (standardized.startsWith(folder + QLatin1Char('/')))
            return false;
    }
    return true;
}

// An entry that cannot be read counts as an ordinary application.
bool isOrdinaryApplication(const std::optional<QHash<QString, QString>>& values)
{
    if (!values)
        return true;
    for (const QString& key : {QStringLiteral("NoDisplay"), QStringLiteral("Hidden")}) {
        const auto it = values->constFind(key);
        if (it != values->constEnd() && SmartListAppOption::isTruthy(*it))
            return false;
    }
    const auto type = values->constFind(QStringLiteral("Type"));
    // A missing Type passes; a present one must match exactly, so Link and Directory entries are
    // refused.
    return type == values->constEnd() || *type == QLatin1String("Application");
}

// A square icon of kIconSide at the screen's pixel ratio; the image keeps
// its proportions.
std::optional<QImage> smallIcon(const QByteArray& data, qreal ratio)
{
    // No result here is what sends the caller on to the entry's icon name.
    if (data.isEmpty())
        return std::nullopt;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize full = reader.size();
    if (!full.isValid())
        return std::nullopt;
    // The side in real pixels: 16 at ratio 1, 24 at 1.5, 32 at 2.
    const int side = qRound(kIconSide * ratio);
    // Decoded straight at the small size: the full image is never made.
    reader.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio));
    QImage scaled = reader.read();
    if (scaled.isNull())
        return std::nullopt;
    // An image that isn't square is centred on a transparent square. At ratio 2 a 64 x 32 image is
    // read as 32 x 16 and drawn 8 pixels down.
    if (scaled.width() != side || scaled.height() != side) {
        QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
        square.fill(Qt::transparent);
        QPainter painter(&square);
        painter.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
        painter.end();
        scaled = square;
    }
    // Set after the painting, whose offsets are in real pixels; a ratio set on the square earlier
    // would scale them.
    scaled.setDevicePixelRatio(ratio);
    return scaled;
}

// The small icons of stored icons, by application and icon: every opening of
// the editor offers them again, and decoding is most of its cost.
QCache<QString, QImage>& storedIconCache()
{
    // The limit is in bytes because the insertion passes each image's byte size as its cost. A 32
    // x 32 icon of 4 bytes a pixel costs 4096, so 1024 of them fit.
    static QCache<QString, QImage> cache(4 * 1024 * 1024);
    return cache;
}

// An option's icon still to be made: from the stored icon, else from the
// entry's icon name.
struct PendingIcon {
    // The position in the result list, not a pointer, as the list may move its elements while it
    // grows. It holds until the list is sorted.
    qsizetype option = 0;
    QByteArray data;
    // None when the icon must not be cached, as for one that comes from the icon name.
    std::optional<QString> cacheKey;
    QString themeIconName;
    std::optional<QImage> icon;
};

QCollator nameCollator()
{
    // The C locale compares code points only: numbers would not count by value.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

} // namespace

QList<SmartListAppOption> SmartListAppOption::loadInstalledOptions(ManagedObjectContext& context)
{
    const QString defaultApp = defaultApplicationBundleID();
    const QStringList folders = applicationFolders();
    const QStringList autostart = autostartFolders();
    // Without a GUI application (a tool, a test) there are no screens: 1.
    const auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    const qreal ratio = gui ? gui->devicePixelRatio() : 1.0;
    QList<PendingIcon> pendingIcons;
    QSet<QString> seen;
    QList<SmartListAppOption> result;
    for (const ObjectPtr& record : application::getAllApplications(context)) {
        const QVariant storedID = record->value(QStringLiteral("bundleID"));
        if (storedID.isNull())
            continue;
        const QString bundleID = storedID.toString();
        if (seen.contains(bundleID))
            continue;
        // Taken before the checks below, so later records with this identifier are skipped even if
        // this one is dropped.
        seen.insert(bundleID);

        const QString found = desktopEntryPathForBundleIdentifier(bundleID, folders);
        if (found.isEmpty())
            continue;
        // With links resolved, an entry is judged by where it really lives, not by the folder it
        // was found in.
        const QString path = standardizedPath(found);
        const std::optional<DesktopEntry> entry = DesktopEntry::read(path, bundleID + QStringLiteral(".desktop"));
        if (!isAllowedStandardizedLocation(bundleID, path, defaultApp, autostart)
            || !isOrdinaryApplication(entry ? std::optional<QHash<QString, QString>>(entry->values) : std::nullopt))
            continue;

        // The recorded name wins; the entry's name steps in when that is blank. With neither, the
        // application isn't offered.
        QString name = record->value(QStringLiteral("name")).toString().trimmed();
        if (name.isEmpty() && entry)
            name = entry->name().trimmed();
        if (name.isEmpty())
            continue;

        // From here on the option stays, even if no icon can be made for it.
        result.append({bundleID, name, std::nullopt});
        PendingIcon pending{result.size() - 1, record->value(QStringLiteral("icon")).toByteArray(), std::nullopt,
                            entry ? entry->icon() : QString(), std::nullopt};
        if (!pending.data.isEmpty()) {
            const QVariant updated = record->value(QStringLiteral("updateDate"));
            pending.cacheKey = PasteItemImageCache::appIconKey(
                record->objectID(), updated.isNull() ? std::nullopt : std::optional<QDateTime>(updated.toDateTime()));
            // Data size and pixel ratio complete the key, as in ":2048:2" for 2048 bytes at ratio
            // 2. A screen with another ratio therefore misses the cache and gets an icon of its
            // own size.
            if (pending.cacheKey) {
                *pending.cacheKey += QStringLiteral(":%1:%2").arg(pending.data.size()).arg(ratio);
                // The cache owns the image and may drop it at a later insertion, so the option
                // takes a copy.
                if (const QImage* cached = storedIconCache().object(*pending.cacheKey)) {
                    result.last().icon = *cached;
                    continue;
                }
            }
        }
        pendingIcons.append(std::move(pending));
    }
    // Decoded side by side: the first opening decodes every stored icon.
    QtConcurrent::blockingMap(pendingIcons, [ratio](PendingIcon& pending) {
        // The function writes just to its own element, and the map returns after the last one is
        // done, so the loop below needs no lock.
        pending.icon = smallIcon(pending.data, ratio);
        if (pending.icon || pending.themeIconName.isEmpty())
            return;
        // The key describes the stored data; an icon from the theme kept under it would pass for
        // the stored one next time.
        pending.cacheKey.reset();
        // Runs on several worker threads at once, so the function called here has to bear that.
        if (const auto themed = sourceapplications::iconData(pending.themeIconName))
            pending.icon = smallIcon(*themed, ratio);
    });
    for (const PendingIcon& pending : std::as_const(pendingIcons)) {
        result[pending.option].icon = pending.icon;
        // The cache takes ownership of the new image and deletes it at once if it exceeds the
        // whole limit; the option has its own copy by then.
        if (pending.icon && pending.cacheKey)
            storedIconCache().insert(*pending.cacheKey, new QImage(*pending.icon), int(pending.icon->sizeInBytes()));
    }
    const QCollator collator = nameCollator();
    // Names that compare equal, such as "Files" and "files", keep the order of their records.
    // Sorting any earlier would put icons on the wrong options.
    std::stable_sort(result.begin(), result.end(), [&collator](const SmartListAppOption& a, const SmartListAppOption& b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return result;
}

QList<SmartListAppOption> SmartListAppOption::options(QList<SmartListAppOption> options, const QString& bundleID)
{
    const QString trimmed = bundleID.trimmed();
    if (trimmed.isEmpty())
        return options;
    for (const SmartListAppOption& option : std::as_const(options)) {
        if (option.bundleID == trimmed)
            return options;
    }
    // A bare identifier has no name to show, so it serves as its own. It goes last, outside the
    // name order.
    options.append({trimmed, trimmed, std::nullopt});
    return options;
}

bool SmartListAppOption::isSelectableApplication(const QString& bundleID, const QString& path,
                                                 const std::optional<QHash<QString, QString>>& values,
                                                 const QString& defaultAppBundleID)
{
    // The location is tested first, which spares reading the entry of a refused one.
    if (!isAllowedLocation(bundleID, path, defaultAppBundleID))
        return false;
    if (values)
        return isOrdinaryApplication(values);
    const auto entry = DesktopEntry::read(path);
    return isOrdinaryApplication(entry ? std::optional<QHash<QString, QString>>(entry->values) : std::nullopt);
}

bool SmartListAppOption::isAllowedLocation(const QString& bundleID, const QString& path,
                                           const QString& defaultAppBundleID)
{
    return isAllowedStandardizedLocation(bundleID, standardizedPath(path), defaultAppBundleID, autostartFolders());
}

bool SmartListAppOption::isTruthy(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble() != 0;
    // Text from desktop entries is matched untrimmed: "TRUE" and "1" count, while "yes", " true"
    // and "2" don't, though the number 2 does.
    case QMetaType::QString: {
        const QString text = value.toString();
        return text == QLatin1String("1") || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    }
    default: return false;
    }
}

QString SmartListAppOption::defaultApplicationBundleID()
{
    if (const auto fileManager = DefaultApplications::shared().defaultApplication(QStringLiteral("inode/directory"))) {
        const QString id = fileManager->bundleIdentifier();
        if (!id.isEmpty())
            return id;
    }
    // No file manager known: no application is chosen for the user (the
    // stored rules' default names another platform's and matches nothing).
    return QString();
}

size_t qHash(const SmartListAppOption& option, size_t seed)
{
    // Covers the two fields that equality compares and leaves out the icon, so equal options hash
    // alike.
    return qHashMulti(seed, option.bundleID, option.name);
}
