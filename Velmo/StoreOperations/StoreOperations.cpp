/*
 * Changes the whole store in background contexts, derives display values for items and computes
 * the device identifier. The store calls differ in the block they hand to the local erase
 * coroutine, which creates the context, performs the block there and awaits it; each block ends
 * with a single save, so an exception before that point stores nothing. The device identifier is a
 * keyed hash of the address found by scanning the network interfaces, with a key read from or
 * added to a settings suite.
 */
#include "Velmo/StoreOperations/StoreOperations.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/InterfaceUtilities.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Media/SRGBAColor.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <functional>

using namespace platform;

namespace storeoperations {

namespace {

// Runs `body` in a new background context and waits for it; its error goes
// to the caller and the unsaved context is dropped.
QCoro::Task<void> erase(PersistenceController& store, std::function<void(ManagedObjectContext&)> body)
{
    // The coroutine holds `context` until the awaited work is done, which keeps `raw` valid inside
    // the block. `body` is taken by value for a similar reason: the caller's lambda is a temporary
    // that may be gone before the block runs.
    ContextPtr context = store.newBackgroundContext();
    ManagedObjectContext* raw = context.get();
    auto work = context->perform([raw, body = std::move(body)] { body(*raw); });
    co_await work;
}

} // namespace

QCoro::Task<void> deleteAllItems(PersistenceController& store)
{
    return erase(store, [](ManagedObjectContext& context) {
        PersistenceController::emptyObjects(PasteItem::entityName, context);
        context.save();
    });
}

QCoro::Task<void> deleteItemsNotInLists(PersistenceController& store)
{
    return erase(store, [](ManagedObjectContext& context) {
        FetchRequest request = PasteItem::fetchRequest();
        // Leaves out items already taken from All, so an item kept earlier for its list is neither
        // deleted nor written again.
        request.predicate = Predicate::parse(QStringLiteral("removedFromAll == false"));
        const QList<ObjectPtr> items = context.fetch(request);
        for (const ObjectPtr& item : items) {
            // With one item in a list, one in none and one already removed from All, the first
            // gets the flag, the second is deleted and the third is not fetched.
            if (item->toOne(QStringLiteral("list")))
                item->setValue(QStringLiteral("removedFromAll"), true);
            else
                context.deleteObject(item);
        }
        context.save();
    });
}

QCoro::Task<void> deleteAllData(PersistenceController& store)
{
    return erase(store, [](ManagedObjectContext& context) {
        for (const QString& entity : {PasteItem::entityName, PasteStats::entityName, PasteItemData::entityName,
                                      PasteList::entityName, Application::entityName, ExcludeRule::entityName})
            PersistenceController::emptyObjects(entity, context);
        // Must follow the loop, which empties the list entity too and would take a list created
        // earlier with it.
        pastelist::getOrCreateDefaultAllList(context);
        context.save();
    });
}

QCoro::Task<void> prepareAllForResync(PersistenceController& store)
{
    return erase(store, [](ManagedObjectContext& context) {
        for (const QString& entity : {PasteItem::entityName, PasteStats::entityName, PasteItemData::entityName,
                                      PasteList::entityName})
            CoreDataSyncEngine::prepareToResyncObjects(entity, context);
        // Comes after the lists were marked, so an All list created here does not pass through
        // prepareToResyncObjects.
        pastelist::getOrCreateDefaultAllList(context);
        for (const QString& entity : {Application::entityName, ExcludeRule::entityName})
            CoreDataSyncEngine::prepareToResyncObjects(entity, context);
        context.save();
    });
}

} // namespace storeoperations

namespace itempresentation {

std::optional<QIcon> sourceAppIcon(const ManagedObject& item)
{
    const ObjectPtr app = item.toOne(QStringLiteral("app"));
    if (!app)
        return std::nullopt;
    // A cached image that is null counts as missing, so the remote-device check below still gets
    // its turn.
    if (auto image = PasteItemImageCache::shared().appIconImage(*app); image && !image->isNull())
        return QIcon(QPixmap::fromImage(*image));
    if (app->value(QStringLiteral("bundleID")).toString() == application::RemoteClipboardType)
        return interface::namedImage(QStringLiteral("RemoteDeviceIcon"));
    return std::nullopt;
}

std::optional<QString> plainTextIfRichText(const ManagedObject& item)
{
    const auto text = pasteitem::getPlainText(item);
    if (!text || text->isEmpty())
        return std::nullopt;
    const QVariant rtf = item.value(QStringLiteral("rtfData"));
    if (!rtf.isValid() || rtf.isNull())
        return std::nullopt;
    return text;
}

PasteListStyle defaultListStyle(const UserDefaults& settings)
{
    const QString key = QStringLiteral("defaultListStyle");
    // An absent key is settled before integer() is read, because 0 already means plain list and
    // absence has to give rich list.
    if (!settings.object(key).isValid())
        return PasteListStyle::richList;
    switch (settings.integer(key)) {
    case 0:
        return PasteListStyle::plainList;
    case 2:
        return PasteListStyle::grid;
    default:
        return PasteListStyle::richList;
    }
}

PasteListStyle defaultListStyle() { return defaultListStyle(AppSettings::sharedDefaults()); }

SwatchColors colorSwatchTextColors(const QColor& color)
{
    const auto light = QColor::fromRgbF(0.72f, 0.72f, 0.72f, 1.0f);
    const auto components = ColorHelpers::srgbaComponents(color);
    // A colour without sRGB components has no brightness to judge, so it gets the same light text
    // as a dark one.
    if (!components)
        return {color, QColor(Qt::white), light};
    // The limit itself counts as bright: 0.5 gives black text with a 0.42 grey, while 0.49 gives
    // white text with a 0.72 grey.
    if (ColorHelpers::brightness(*components) >= 0.5)
        return {color, QColor(Qt::black), QColor::fromRgbF(0.42f, 0.42f, 0.42f, 1.0f)};
    return {color, QColor(Qt::white), light};
}

} // namespace itempresentation

namespace deviceidentity {

namespace {

// Accepts six colon-separated parts of two hex digits, with surrounding white space such as the
// file's final newline: "02:1a:ff:00:00:01\n" gives the bytes 02 1A FF 00 00 01. Six zero bytes
// count as no address.
std::optional<QByteArray> parseAddress(const QByteArray& text)
{
    const QList<QByteArray> parts = text.trimmed().split(':');
    if (parts.size() != 6)
        return std::nullopt;
    QByteArray bytes;
    for (const QByteArray& part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok, 16);
        if (!ok || part.size() != 2)
            return std::nullopt;
        bytes.append(char(value));
    }
    if (bytes == QByteArray(6, '\0'))
        return std::nullopt;
    return bytes;
}

QByteArray randomKey()
{
    // Eight words of four bytes give the 32 bytes that deviceIdentifier requires of a stored key.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words);
}

bool isWired(const QString& name) { return name.startsWith(QLatin1String("en")) || name.startsWith(QLatin1String("eth")); }

} // namespace

QByteArray primaryMACAddress(const QString& sysClassNet)
{
    QStringList names = QDir(sysClassNet).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    // Sorting makes the choice independent of the listing order. For example wlan0, eth0 and
    // docker0 become eth0, docker0, wlan0.
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        if (isWired(a) != isWired(b))
            return isWired(a);
        return a < b;
    });
    for (const QString& name : names) {
        const QString folder = sysClassNet + QLatin1Char('/') + name;
        // Only interfaces backed by a device; bridges, tunnels and loopback have none.
        if (!QFileInfo::exists(folder + QStringLiteral("/device")))
            continue;
        QFile file(folder + QStringLiteral("/address"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // 64 bytes are ample for the 17 characters of such an address. Text that does not parse
        // moves the search on to the next interface.
        if (auto bytes = parseAddress(file.read(64)))
            return *bytes;
    }
    return {};
}

QString deviceIdentifier(const QByteArray& hardwareAddress, UserDefaults& suite)
{
    suite.synchronize();
    std::optional<QByteArray> key = suite.data(installKeyKey);
    // A key of any other length is replaced as well, which changes the identifier from then on. An
    // existing 32-byte key is left alone, since the identifier is stable only as long as the key
    // is.
    if (!key || key->size() != 32) {
        const QByteArray fresh = randomKey();
        suite.setData(installKeyKey, fresh);
        suite.synchronize();
        key = fresh;
    }
    // SHA-1 yields 20 bytes, hence 40 hex digits. An empty address is hashed like any other, so a
    // machine without a usable interface still gets an identifier that depends on its key.
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(hardwareAddress, *key, QCryptographicHash::Sha1).toHex());
}

const QString& deviceIdentifier()
{
    // Initialised once, even when several threads call at the same time, and alive until the
    // process ends, so the returned reference stays valid. In the branch without a suite the value
    // differs from one run to the next.
    static const QString identifier = [] {
        const QByteArray address = primaryMACAddress();
        if (auto suite = UserDefaults::suite(AppInfo::appGroupIdentifier()))
            return deviceIdentifier(address, *suite);
        // No suite: a key for this process only, so the address still stays hidden.
        return QString::fromLatin1(
            QMessageAuthenticationCode::hash(address, randomKey(), QCryptographicHash::Sha1).toHex());
    }();
    return identifier;
}

} // namespace deviceidentity
