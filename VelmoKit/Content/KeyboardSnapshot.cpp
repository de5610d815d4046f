/*
 * Turns lists and items from the object store into a small JSON file and reads that file back.
 * Data flows from makeSnapshot, which copies the managed objects into plain values, through save
 * and encode to disk, then through load and decode back to a snapshot. The store functions keep no
 * state between calls, so a caller that wants to avoid needless writes passes the earlier snapshot
 * to save itself. Encoding and decoding report trouble by throwing, while save and load turn those
 * platform errors into false or an empty optional.
 */
#include "VelmoKit/Content/KeyboardSnapshot.h"

#include "Platform/Core/DateFormat.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Text.h"
#include "Platform/Core/Url.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cmath>

VELMO_LOGGING_CATEGORY(lcKeyboardSnapshot, "app.velmo.Velmo.KeyboardSnapshot")

using namespace platform;

namespace {

// The text of a URL member; it has to parse as a URL.
QString requireUrl(const json::Ordered& object, const char* key)
{
    const QString text = json::requireString(object, key);
    if (!Url::parse(text))
        throw json::typeMismatchError(QString::fromUtf8(key), QStringLiteral("URL"));
    // Returns the text as read, not a form rebuilt from the parsed URL, so it still equals the
    // string that was written.
    return text;
}

} // namespace

// Stamps the current version on each snapshot built from values. decode starts from the default
// constructor instead and overwrites the version with the one in the file.
KeyboardSnapshot::KeyboardSnapshot(QList<List> lists, QList<Item> items, QDateTime generatedAt)
    : version(currentVersion)
    , lists(std::move(lists))
    , items(std::move(items))
    , generatedAt(std::move(generatedAt))
{
}

bool KeyboardSnapshot::hasSameContent(const KeyboardSnapshot& other) const
{
    // Order counts: the same items in another sequence are different content, so save writes them
    // again.
    return lists == other.lists && items == other.items;
}

bool KeyboardSnapshot::operator==(const KeyboardSnapshot& other) const
{
    return version == other.version && hasSameContent(other) && generatedAt == other.generatedAt;
}

QByteArray KeyboardSnapshot::encode() const
{
    json::Ordered root = json::Ordered::object();
    root["version"] = version;
    json::Ordered jsonLists = json::Ordered::array();
    for (const auto& list : lists) {
        json::Ordered o = json::Ordered::object();
        o["objectIDURI"] = json::utf8(list.objectIDURI);
        o["name"] = json::utf8(list.name);
        o["isDefault"] = list.isDefault;
        jsonLists.push_back(std::move(o));
    }
    root["lists"] = std::move(jsonLists);
    json::Ordered jsonItems = json::Ordered::array();
    for (const auto& item : items) {
        json::Ordered o = json::Ordered::object();
        o["objectIDURI"] = json::utf8(item.objectIDURI);
        o["text"] = json::utf8(item.text);
        o["isTruncated"] = item.isTruncated;
        jsonItems.push_back(std::move(o));
    }
    root["items"] = std::move(jsonItems);
    // An invalid time has no number of seconds to store, so encoding stops here. In save this
    // happens before the file is opened, which leaves an existing file as it was.
    if (!generatedAt.isValid())
        throw json::invalidValueError(QStringLiteral("generatedAt is not a valid date"));
    root["generatedAt"] = text::secondsSinceReferenceDate(generatedAt);
    return json::write(root);
}

KeyboardSnapshot KeyboardSnapshot::decode(const QByteArray& bytes)
{
    const auto root = json::parse<json::Ordered>(bytes);
    if (!root.is_object())
        throw json::corruptError(QStringLiteral("The snapshot is not a JSON object."));
    KeyboardSnapshot snapshot;
    const qint64 version = json::requireInt(root, "version");
    // Checked before narrowing to int. On a 32-bit int, 4294967298 would otherwise wrap to 2 and
    // pass load's version test.
    if (version < std::numeric_limits<int>::min() || version > std::numeric_limits<int>::max())
        throw json::typeMismatchError(QStringLiteral("version"), QStringLiteral("Int"));
    // Any version that fits an int is accepted here; load decides whether it is usable.
    snapshot.version = int(version);
    const auto& lists = json::member(root, "lists");
    if (!lists.is_array())
        throw json::typeMismatchError(QStringLiteral("lists"), QStringLiteral("array"));
    for (const auto& o : lists)
        snapshot.lists.append({requireUrl(o, "objectIDURI"), json::requireString(o, "name"), json::requireBool(o, "isDefault")});
    const auto& items = json::member(root, "items");
    if (!items.is_array())
        throw json::typeMismatchError(QStringLiteral("items"), QStringLiteral("array"));
    for (const auto& o : items)
        snapshot.items.append({requireUrl(o, "objectIDURI"), json::requireString(o, "text"), json::requireBool(o, "isTruncated")});
    // Must use the same date style as encode, which writes seconds since the reference date.
    snapshot.generatedAt = json::requireDate(root, "generatedAt", json::DateStyle::SecondsSinceReferenceDate);
    return snapshot;
}

QString KeyboardSnapshotStore::fileURL()
{
    return QDir(AppGroupPersistentContainer::defaultDirectoryURL()).filePath(QStringLiteral("KeyboardSnapshot.json"));
}

KeyboardSnapshot KeyboardSnapshotStore::makeSnapshot(const QList<ObjectPtr>& lists, const QList<ObjectPtr>& items)
{
    // Taken from the first entry before any filtering. If that entry is null or has no name, no
    // list is marked as default; the second one does not take its place.
    const ObjectID defaultID = lists.isEmpty() || !lists.first() ? ObjectID() : lists.first()->objectID();
    QList<KeyboardSnapshot::List> outLists;
    for (const auto& list : lists) {
        if (!list)
            continue;
        const QVariant name = list->value(QStringLiteral("name"));
        if (!name.isValid() || name.isNull())
            continue;
        outLists.append({list->objectID().uriString(), name.toString(),
                         !defaultID.isNull() && list->objectID() == defaultID});
    }
    QList<KeyboardSnapshot::Item> outItems;
    // The cap applies to input positions, not to results. With 40 items of which two in the first
    // 30 have no text, 28 are kept and item 31 is not pulled in.
    const qsizetype count = std::min<qsizetype>(items.size(), maxItemCount);
    for (qsizetype i = 0; i < count; ++i) {
        const ObjectPtr& item = items.at(i);
        if (!item)
            continue;
        const QVariant value = item->value(QStringLiteral("text"));
        if (!value.isValid() || value.isNull())
            continue;
        QString text = value.toString();
        bool truncated = false;
        // Cheap test first: a text of at most maxTextLength code units cannot
        // hold more characters than that.
        if (text.size() > maxTextLength && text::graphemeCount(text) > maxTextLength) {
            // Cuts between whole characters, so a surrogate pair or combined emoji is not split. A
            // text of 10001 code units with one surrogate pair among otherwise single-unit
            // characters counts 10000 and stays whole.
            text = text::graphemePrefix(text, maxTextLength);
            truncated = true;
        }
        outItems.append({item->objectID().uriString(), text, truncated});
    }
    return KeyboardSnapshot(std::move(outLists), std::move(outItems), QDateTime::currentDateTimeUtc());
}

bool KeyboardSnapshotStore::save(const KeyboardSnapshot& snapshot, const std::optional<KeyboardSnapshot>& previous)
{
    return save(snapshot, previous, fileURL());
}

std::optional<KeyboardSnapshot> KeyboardSnapshotStore::load()
{
    return load(fileURL());
}

bool KeyboardSnapshotStore::save(const KeyboardSnapshot& snapshot, const std::optional<KeyboardSnapshot>& previous,
                                 const QString& path)
{
    // False here means nothing needed writing, but a failed write below returns false too; only
    // the log tells them apart.
    if (previous && snapshot.hasSameContent(*previous))
        return false;
    try {
        const QByteArray bytes = snapshot.encode();
        QSaveFile file(path);
        // QSaveFile writes to a temporary file and replaces the target on commit. After a failed
        // open, a short write or a failed commit, the previous file stays in place.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            throw Error(ErrorDomain::Cocoa, CocoaError::FileWriteUnknown, file.errorString());
    } catch (const Error& error) {
        qCCritical(lcKeyboardSnapshot, "Failed to write keyboard snapshot: %s", qUtf8Printable(error.localizedDescription()));
        return false;
    }
    qCDebug(lcKeyboardSnapshot, "Keyboard snapshot saved: %ld items, %ld lists", long(snapshot.items.size()),
            long(snapshot.lists.size()));
    return true;
}

std::optional<KeyboardSnapshot> KeyboardSnapshotStore::load(const QString& path)
{
    QFile file(path);
    // A missing file ends here without a log entry, as does a read error below.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    try {
        KeyboardSnapshot snapshot = KeyboardSnapshot::decode(bytes);
        // A mismatched version falls through to the same log line and empty result as a decoding
        // error.
        if (snapshot.version == KeyboardSnapshot::currentVersion)
            return snapshot;
    } catch (const Error&) {
    }
    qCInfo(lcKeyboardSnapshot, "Keyboard snapshot ignored: undecodable or version mismatch");
    return std::nullopt;
}
