/*
 * Keeps a record database as plain files in a WebDAV folder that several devices share. The
 * counters, zones and subscriptions are in state.json, record changes in numbered files under
 * feed/, and larger attachments under assets/. Reads bring an in-memory View up to date and work
 * on a copy of it; writes do so under a lock on the server, then send assets, feed files and
 * state.json in that order, so that a change is announced after its parts are there. A timer looks
 * at state.json and pushes to subscribers when another writer changed it. A feed grown long is
 * folded into a compacted one.
 */
#include "Platform/CloudDatabase/WebDavCloud.h"

#include "Platform/CloudDatabase/WebDavHttp.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <vector>
#include <mutex>
#include <thread>

VELMO_LOGGING_CATEGORY(lcWebDavCloud, "Platform.CloudDatabase.WebDAV")

namespace platform::cloud {

using namespace webdav;

namespace {

// What sets the pace of the looks, for every back end of the process.
std::atomic<bool> g_interactive{false};
// Session and network count as up until the setters say otherwise, so a process that never calls
// them polls at the quick pace.
std::atomic<bool> g_sessionActive{true};
std::atomic<bool> g_networkUp{true};

// Written in state.json and in feed files without inline assets. readState takes this number
// alone, while feedFileFrom also takes InlineFormatVersion.
constexpr int FormatVersion = 1;
// Feed files that carry assets inline; builds that only know version 1 refuse
// them instead of syncing records without their data.
constexpr int InlineFormatVersion = 2;
// An item carries at most this much inline; the rest of its assets are files.
constexpr qint64 MaxInlineBytesPerItem = 1024 * 1024;
// Feed files are split so that none grows past this.
constexpr qint64 MaxFeedFileBytes = 8 * 1024 * 1024;

// The zone's folder name under assets/: 40 hex digits, so a zone name with slashes or other
// special characters still gives one path segment. The newline keeps the pairs "ab" + "c" and "a"
// + "bc" apart. A changed formula would no longer find the asset files already stored.
QString zoneKey(const ZoneID& z)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((z.zoneName + QLatin1Char('\n') + z.ownerName).toUtf8(), QCryptographicHash::Sha1).toHex());
}

// Accepts the form storeAsset gives its names, a lower-case UUID without braces. Names read from
// the server become file names in the cache and paths on the server, so one with a slash or dots
// must not get through.
bool isAssetName(const QString& name)
{
    static const QRegularExpression valid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return valid.match(name).hasMatch();
}

// A plain identifier of up to 200 characters is used as it is; any other becomes its SHA-1 in hex.
// The first character must be a letter or digit, so ".." is hashed and cannot climb out of the
// location.
QString folderName(const QString& containerIdentifier)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$"));
    if (plain.match(containerIdentifier).hasMatch())
        return containerIdentifier;
    return QString::fromLatin1(QCryptographicHash::hash(containerIdentifier.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// Sixteen digits with leading zeros: 42 gives 0000000000000042. The patterns in refresh() match
// exactly sixteen digits, so the width must not change.
QString seqName(qint64 seq) { return QStringLiteral("%1").arg(seq, 16, 10, QLatin1Char('0')); }

// Zero stands for "no date" in the files: dateMs writes it for an invalid date, and it is read
// back as one here.
QDateTime msDate(qint64 ms) { return ms == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }
qint64 dateMs(const QDateTime& d) { return d.isValid() ? d.toMSecsSinceEpoch() : 0; }

// For content that breaks the format, or a compacted feed that should be there and is not. Text
// that is not JSON at all gets webdav::unreadableAnswer instead, since it may only have been cut
// short on the way.
Error badData(const QString& what)
{
    return makeError(ErrorCode::BadDatabase, QStringLiteral("The sync folder holds a damaged file: ") + what);
}

// A live record with the sequence number of the change that last wrote it; changesAfter picks
// records by that number.
struct StoredRecord {
    Record record;
    qint64 seq = 0;
    QStringList inlineAssets;  // asset names whose bytes are in the feed, not in files
};

// What stays of a deleted record, so that changesAfter can report the deletion. It goes when the
// record is written again, its zone is cleared or the feed is compacted.
struct Tombstone {
    QString recordType;
    qint64 seq = 0;
};

// One change of a feed file.
struct FeedItem {
    // Put and Delete concern one record; Clear removes all records of a zone with a single item.
    enum class Op { Put, Delete, Clear };
    Op op = Op::Put;
    qint64 seq = 0;
    ZoneID zone;
    QString recordName;
    QString recordType;
    std::optional<Record> record;  // Put
    std::optional<Error> damage;   // a Put whose record cannot be read
    QMap<QString, QByteArray> inlineAssets;  // Put: stored asset name -> bytes
};

// Writes the zone's name without its owner; itemFrom fills in the current user again. A Clear has
// no record, so it ends after the sequence number, zone and operation.
QJsonObject itemJson(const FeedItem& item)
{
    QJsonObject o;
    o.insert(QStringLiteral("seq"), item.seq);
    o.insert(QStringLiteral("zone"), item.zone.zoneName);
    switch (item.op) {
    case FeedItem::Op::Clear:
        o.insert(QStringLiteral("op"), QStringLiteral("clear"));
        return o;
    case FeedItem::Op::Delete:
        o.insert(QStringLiteral("op"), QStringLiteral("delete"));
        o.insert(QStringLiteral("name"), item.recordName);
        o.insert(QStringLiteral("type"), item.recordType);
        return o;
    case FeedItem::Op::Put:
        break;
    }
    // A Put must carry its record: an empty optional here would be undefined behaviour.
    const Record& r = *item.record;
    o.insert(QStringLiteral("op"), QStringLiteral("put"));
    o.insert(QStringLiteral("name"), item.recordName);
    o.insert(QStringLiteral("type"), r.recordType());
    o.insert(QStringLiteral("tag"), r.recordChangeTag());
    o.insert(QStringLiteral("created"), dateMs(r.creationDate()));
    o.insert(QStringLiteral("modified"), dateMs(r.modificationDate()));
    // The encoded fields are bytes, which JSON cannot hold, so they travel as base64, about a
    // third larger. Inline assets do the same, which counts towards the size of a feed file.
    o.insert(QStringLiteral("fields"), QString::fromLatin1(encodeFields(r.fields()).toBase64()));
    if (!item.inlineAssets.isEmpty()) {
        QJsonObject assets;
        for (auto it = item.inlineAssets.begin(); it != item.inlineAssets.end(); ++it)
            assets.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
        o.insert(QStringLiteral("assets"), assets);
    }
    return o;
}

// Throws bad-database for an item that cannot be one; a record whose fields
// are damaged gives an item with `damage` instead.
FeedItem itemFrom(const QJsonValue& value)
{
    if (!value.isObject())
        throw badData(QStringLiteral("a feed item"));
    const QJsonObject o = value.toObject();
    FeedItem item;
    const QString op = o.value(QStringLiteral("op")).toString();
    const QJsonValue seq = o.value(QStringLiteral("seq"));
    const QString zone = o.value(QStringLiteral("zone")).toString();
    // The counter starts at 0 and nextSeq raises it before use, so the lowest number a change can
    // have is 1. A missing or textual number is refused here as well.
    if (!seq.isDouble() || seq.toDouble() < 1 || zone.isEmpty())
        throw badData(QStringLiteral("a feed item"));
    item.seq = qint64(seq.toDouble());
    item.zone = ZoneID(zone, CurrentUserDefaultName);
    // A Clear names no record, so it must be handled before the check for an empty record name.
    if (op == QLatin1String("clear")) {
        item.op = FeedItem::Op::Clear;
        return item;
    }
    item.recordName = o.value(QStringLiteral("name")).toString();
    item.recordType = o.value(QStringLiteral("type")).toString();
    if (item.recordName.isEmpty())
        throw badData(QStringLiteral("a feed item"));
    if (op == QLatin1String("delete")) {
        item.op = FeedItem::Op::Delete;
        return item;
    }
    // An unknown operation fails the whole file. Skipping it would lose a change for good, because
    // `applied` would move past the file.
    if (op != QLatin1String("put"))
        throw badData(QStringLiteral("a feed item"));
    item.op = FeedItem::Op::Put;
    Record r(item.recordType, RecordID(item.recordName, item.zone));
    r.setSystemFields(o.value(QStringLiteral("tag")).toString(), msDate(qint64(o.value(QStringLiteral("created")).toDouble())),
                      msDate(qint64(o.value(QStringLiteral("modified")).toDouble())));
    const auto fields = decodeFields(QByteArray::fromBase64(o.value(QStringLiteral("fields")).toString().toLatin1()));
    // The first asset with a bad name or bad base64 ends the loop and empties the map, so a record
    // never arrives with just some of its assets: it is marked damaged below.
    bool assetsRead = true;
    const QJsonValue assets = o.value(QStringLiteral("assets"));
    if (!assets.isUndefined()) {
        // The names become cache file names: only UUIDs are taken.
        assetsRead = assets.isObject();
        const QJsonObject ao = assets.toObject();
        for (auto it = ao.begin(); assetsRead && it != ao.end(); ++it) {
            // With this option a garbled character makes the result false; plain fromBase64 would
            // skip it and give wrong bytes.
            const auto bytes = QByteArray::fromBase64Encoding(it.value().toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            assetsRead = isAssetName(it.key()) && it.value().isString() && bytes;
            if (assetsRead)
                item.inlineAssets.insert(it.key(), *bytes);
        }
        if (!assetsRead)
            item.inlineAssets.clear();
    }
    // A damaged record keeps its ID and system fields but gets no field values. The rest of the
    // feed can still be applied, and changesAfter can report this one record together with its
    // error.
    if (!fields || !assetsRead || item.recordType.isEmpty() || r.recordChangeTag().isEmpty())
        item.damage = makeError(ErrorCode::BadDatabase, QStringLiteral("A stored record is damaged"));
    else
        r.setFieldsUnchanged(*fields);
    item.record = r;
    return item;
}

struct FeedFile {
    // The back end that wrote the file. refresh() compares it with m_writer to tell changes of
    // others from its own.
    QString writer;
    qint64 last = 0;
    QList<FeedItem> items;
};

// `name`: the file's path in the container's folder, for the error.
FeedFile feedFileFrom(const QByteArray& bytes, const QString& name)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // Cut short or garbled on the way: read again later, never taken as empty.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw webdav::unreadableAnswer(name);
    const QJsonObject o = doc.object();
    // A missing or non-numeric format reads as 0, which matches neither version and is refused.
    const int format = o.value(QStringLiteral("format")).toInt();
    if ((format != FormatVersion && format != InlineFormatVersion) || !o.value(QStringLiteral("items")).isArray())
        throw badData(name);
    FeedFile f;
    f.writer = o.value(QStringLiteral("writer")).toString();
    f.last = qint64(o.value(QStringLiteral("last")).toDouble());
    // itemFrom throws for an item that makes no sense, and then the whole file fails: none of its
    // items reach the view.
    for (const QJsonValue& v : o.value(QStringLiteral("items")).toArray())
        f.items.append(itemFrom(v));
    return f;
}

QByteArray feedFileBytes(const QString& writer, qint64 last, const QJsonArray& items)
{
    // One item with assets is enough to raise the version of the file. A file without any stays at
    // version 1 and readable for builds that know nothing newer.
    bool carriesAssets = false;
    for (const QJsonValue& item : items)
        carriesAssets = carriesAssets || item.toObject().contains(QStringLiteral("assets"));
    QJsonObject o;
    o.insert(QStringLiteral("format"), carriesAssets ? InlineFormatVersion : FormatVersion);
    o.insert(QStringLiteral("writer"), writer);
    o.insert(QStringLiteral("last"), last);
    o.insert(QStringLiteral("items"), items);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The database as this device last read it.
struct View {
    // The 16 bytes that identify the database on the server. A different value in state.json means
    // it was made anew, and what was read before no longer counts.
    QByteArray storeID;
    // The highest sequence number known to be given out; the next change gets the one after it.
    qint64 seq = 0;
    // The sequence number of the newest compaction. Feed files up to it may be gone, so a view
    // that has applied less must start from the compacted feed.
    qint64 horizon = 0;
    QMap<ZoneID, ZoneState> zones;
    QMap<QString, Subscription> subscriptions;
    QMap<RecordID, StoredRecord> records;
    QMap<RecordID, Tombstone> tombstones;
    // Errors of records whose content could not be read. Those records are in `records` too, so
    // they are listed as existing.
    QMap<RecordID, Error> damaged;
    QSet<QString> inlineAssets;  // of the live records
    // Assets of records replaced, deleted or cleared since last taken: (zone, name, inline).
    struct Dropped {
        ZoneID zone;
        QString name;
        bool isInline = false;
    };
    QList<Dropped> dropped;
    qint64 applied = 0;  // feed files applied up to this sequence number
    // Sent as If-None-Match on the next look. Empty when the server gave none, or to force a whole
    // read.
    QByteArray stateETag;
    QByteArray stateDigest;  // of the state.json last read
    QString lastWriter;
    // False until a refresh has run to its end; until then refresh() takes no shortcut for an
    // unchanged state.json.
    bool loaded = false;

    // Plays one change into the view. Both the items this device writes and those read from the
    // feed go through here, so the two cannot drift apart. Items must come in feed order, since a
    // later one replaces what an earlier one did.
    void apply(const FeedItem& item)
    {
        const RecordID id(item.recordName, item.zone);
        switch (item.op) {
        case FeedItem::Op::Clear:
            // forgetInline needs the records to find the names of their assets, so it runs over
            // the whole zone before anything is removed.
            for (auto it = records.cbegin(); it != records.cend(); ++it) {
                if (it.key().zoneID == item.zone)
                    forgetInline(*it, {});
            }
            records.removeIf([&](auto it) { return it.key().zoneID == item.zone; });
            // The tombstones of a cleared zone go too: afterwards its single deletions are no
            // longer reported.
            tombstones.removeIf([&](auto it) { return it.key().zoneID == item.zone; });
            damaged.removeIf([&](auto it) { return it.key().zoneID == item.zone; });
            return;
        case FeedItem::Op::Delete:
            if (auto it = records.constFind(id); it != records.cend())
                forgetInline(*it, {});
            records.remove(id);
            damaged.remove(id);
            // The tombstone keeps the type as well, because a deletion is reported with it and the
            // record is gone by then.
            tombstones.insert(id, Tombstone{item.recordType, item.seq});
            return;
        case FeedItem::Op::Put:
            tombstones.remove(id);
            // Assets that the new version still names are not queued for removal; the others go
            // once the change has been taken over.
            if (auto it = records.constFind(id); it != records.cend())
                forgetInline(*it, storedAssetNames(*item.record));
            records.insert(id, StoredRecord{*item.record, item.seq, item.inlineAssets.keys()});
            for (auto it = item.inlineAssets.keyBegin(); it != item.inlineAssets.keyEnd(); ++it)
                inlineAssets.insert(*it);
            if (item.damage)
                damaged.insert(id, *item.damage);
            else
                damaged.remove(id);
            return;
        }
    }

    // A record goes or is replaced by one naming `kept`.
    void forgetInline(const StoredRecord& r, const QStringList& kept)
    {
        for (const QString& name : r.inlineAssets)
            inlineAssets.remove(name);
        // Only notes what is to go; dropAssets does the removing later. The zone and the inline
        // mark are noted now because the record that tells them is about to disappear.
        for (const QString& name : storedAssetNames(r.record)) {
            if (!kept.contains(name) && isAssetName(name))
                dropped.append(Dropped{r.record.recordID().zoneID, name, r.inlineAssets.contains(name)});
        }
    }
};

// Builds state.json. It holds no records, so its size depends on the zones and subscriptions, not
// on the data. `writer` lets a reader see whether the last write was its own.
QByteArray stateBytes(const View& v, const QString& writer)
{
    QJsonObject o;
    o.insert(QStringLiteral("format"), FormatVersion);
    o.insert(QStringLiteral("storeID"), QString::fromLatin1(v.storeID.toHex()));
    o.insert(QStringLiteral("seq"), v.seq);
    o.insert(QStringLiteral("horizon"), v.horizon);
    o.insert(QStringLiteral("writer"), writer);
    QJsonArray zones;
    for (const ZoneState& z : v.zones) {
        QJsonObject zo;
        zo.insert(QStringLiteral("name"), z.zoneID.zoneName);
        // Deleted zones are written too, with live = false, so that other devices learn of the
        // deletion and its reason.
        zo.insert(QStringLiteral("live"), z.exists);
        zo.insert(QStringLiteral("reason"), int(z.deletionReason));
        zo.insert(QStringLiteral("epoch"), z.epoch);
        zo.insert(QStringLiteral("changeSeq"), z.changeSeq);
        zones.append(zo);
    }
    o.insert(QStringLiteral("zones"), zones);
    QJsonArray subs;
    for (const Subscription& s : v.subscriptions) {
        QJsonObject so;
        so.insert(QStringLiteral("id"), s.subscriptionID);
        so.insert(QStringLiteral("contentAvailable"), s.shouldSendContentAvailable);
        subs.append(so);
    }
    o.insert(QStringLiteral("subscriptions"), subs);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Reads state.json into `v` (zones, subscriptions, counters).
void readState(View& v, const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw webdav::unreadableAnswer(QStringLiteral("state.json"));
    const QJsonObject o = doc.object();
    // The hex text of a UUID: 32 digits for 16 bytes. Any other length is refused below.
    const QByteArray storeID = QByteArray::fromHex(o.value(QStringLiteral("storeID")).toString().toLatin1());
    if (o.value(QStringLiteral("format")).toInt() != FormatVersion || storeID.size() != 16
        || !o.value(QStringLiteral("seq")).isDouble() || !o.value(QStringLiteral("zones")).isArray())
        throw badData(QStringLiteral("state.json"));
    v.storeID = storeID;
    // The view may be ahead of state.json, having taken numbers from feed file names. With 40 in
    // state.json and file 42 applied the counter stays at 42, so the next change gets 43 and not a
    // number already used.
    v.seq = std::max(v.seq, qint64(o.value(QStringLiteral("seq")).toDouble()));
    v.horizon = qint64(o.value(QStringLiteral("horizon")).toDouble());
    v.lastWriter = o.value(QStringLiteral("writer")).toString();
    // Emptied first, so that a zone missing from state.json disappears here too; the subscriptions
    // below are handled the same way.
    v.zones.clear();
    for (const QJsonValue& zv : o.value(QStringLiteral("zones")).toArray()) {
        const QJsonObject zo = zv.toObject();
        const QString name = zo.value(QStringLiteral("name")).toString();
        if (name.isEmpty())
            throw badData(QStringLiteral("state.json"));
        ZoneState z;
        z.zoneID = ZoneID(name, CurrentUserDefaultName);
        z.exists = zo.value(QStringLiteral("live")).toBool();
        const int reason = zo.value(QStringLiteral("reason")).toInt();
        // The cast is made for 0 to 2 alone; an unknown reason counts as a plain deletion.
        z.deletionReason = reason >= 0 && reason <= 2 ? ZoneDeletionReason(reason) : ZoneDeletionReason::Deleted;
        z.epoch = qint64(zo.value(QStringLiteral("epoch")).toDouble());
        z.changeSeq = qint64(zo.value(QStringLiteral("changeSeq")).toDouble());
        v.zones.insert(z.zoneID, z);
    }
    v.subscriptions.clear();
    for (const QJsonValue& sv : o.value(QStringLiteral("subscriptions")).toArray()) {
        const QJsonObject so = sv.toObject();
        const QString id = so.value(QStringLiteral("id")).toString();
        if (!id.isEmpty())
            v.subscriptions.insert(id, Subscription{id, so.value(QStringLiteral("contentAvailable")).toBool()});
    }
}

// An asset that a transaction wants stored. The source file is read for good when upload() sends
// it, so it must stay in place until then, unless `bytes` already holds the content.
struct PendingUpload {
    ZoneID zone;
    QString name;
    QString source;
    std::optional<QByteArray> bytes;  // read when small enough to go inline
};

// The Storage of one transaction, over a copy of the view.
class ViewStorage final : public Storage {
public:
    // `view` is changed in place and must outlive this object. With the default limit of 0 no
    // asset is read for inline use.
    ViewStorage(View& view, std::function<QString(const ZoneID&, const QString&)> assetPath, qint64 inlineAssetBytes = 0)
        : m_v(view), m_assetPath(std::move(assetPath)), m_inlineAssetBytes(inlineAssetBytes)
    {
    }

    QByteArray storeID() override { return m_v.storeID; }
    qint64 tokenHorizon() override { return m_v.horizon; }
    qint64 currentSeq() override { return m_v.seq; }
    // Marks the state as changed although no record was touched yet: a number handed out must
    // reach state.json, or another device could give it out again.
    qint64 nextSeq() override
    {
        m_stateChanged = true;
        return ++m_v.seq;
    }
    std::optional<ZoneState> zone(const ZoneID& id) override
    {
        auto it = m_v.zones.find(id);
        if (it == m_v.zones.end())
            return std::nullopt;
        return *it;
    }
    QList<ZoneState> zones() override { return m_v.zones.values(); }
    QList<ZoneState> zonesChangedAfter(qint64 seq, int limit) override
    {
        QList<ZoneState> out;
        for (const ZoneState& z : std::as_const(m_v.zones)) {
            if (z.changeSeq > seq)
                out.append(z);
        }
        // Sorted before the cut, so that a limited page holds the oldest changes and the caller
        // can go on from the last changeSeq it got.
        std::sort(out.begin(), out.end(), [](const ZoneState& a, const ZoneState& b) { return a.changeSeq < b.changeSeq; });
        return out.mid(0, limit);
    }
    void putZone(const ZoneState& zone) override
    {
        m_stateChanged = true;
        m_v.zones.insert(zone.zoneID, zone);
    }
    // A single feed item stands for all records of the zone. The zone is also noted so that
    // transact() can delete its asset folder once the write has gone through.
    void clearZone(const ZoneID& id) override
    {
        FeedItem item;
        item.op = FeedItem::Op::Clear;
        item.seq = m_v.seq + 1;
        item.zone = id;
        m_v.apply(item);
        m_items.append(item);
        m_clearedZones.append(id);
    }
    std::optional<Record> record(const RecordID& id) override
    {
        auto it = m_v.records.find(id);
        if (it == m_v.records.end())
            return std::nullopt;
        // A damaged record throws its stored error. Returning nothing would make it look absent,
        // and a caller might then write a new record over it.
        if (m_v.damaged.contains(id))
            throw m_v.damaged.value(id);
        return it->record;
    }
    void putRecord(const Record& record, qint64 seq) override
    {
        FeedItem item;
        item.op = FeedItem::Op::Put;
        item.seq = seq;
        item.zone = record.recordID().zoneID;
        item.recordName = record.recordID().recordName;
        item.recordType = record.recordType();
        item.record = record;
        // Small new assets travel in the feed item instead of one request each.
        qint64 inlineBytes = 0;
        for (const QString& name : storedAssetNames(record)) {
            auto it = std::find_if(m_uploads.begin(), m_uploads.end(), [&](const PendingUpload& u) { return u.name == name; });
            // Assets taken over from an earlier version have no pending upload, and larger ones
            // have no bytes in memory; neither can go inline.
            if (it == m_uploads.end() || !it->bytes)
                continue;
            // The limit is for the sum over one record. With two assets of 600 KiB the first goes
            // inline; the second would make 1200 KiB, more than the 1024 allowed, and is sent as a
            // file.
            if (inlineBytes + it->bytes->size() <= MaxInlineBytesPerItem) {
                inlineBytes += it->bytes->size();
                item.inlineAssets.insert(name, *it->bytes);
                // Moved from one list to the other, so that upload() does not send it again and
                // transact() can still put a copy into the cache.
                m_inlined.append(*it);
                m_uploads.erase(it);
            } else {
                // Frees the memory. The entry stays in m_uploads and its content is read from the
                // source file when sent.
                it->bytes.reset();
            }
        }
        // Applied at once, so that later reads in the same transaction see the new record.
        m_v.apply(item);
        m_items.append(item);
    }
    void deleteRecord(const RecordID& id, const QString& recordType, qint64 seq) override
    {
        FeedItem item;
        item.op = FeedItem::Op::Delete;
        item.seq = seq;
        item.zone = id.zoneID;
        item.recordName = id.recordName;
        item.recordType = recordType;
        m_v.apply(item);
        m_items.append(item);
    }
    QList<ChangeEntry> changesAfter(const ZoneID& zone, qint64 seq, int limit) override
    {
        // Only the first `limit` by sequence are made into entries.
        struct Candidate {
            qint64 seq;
            const RecordID* id;
            const StoredRecord* record;
            const Tombstone* tombstone;
        };
        // Holds pointers into the view instead of copied records. They stay valid because nothing
        // here changes the view.
        std::vector<Candidate> candidates;
        for (auto it = m_v.records.cbegin(); it != m_v.records.cend(); ++it) {
            if (it->seq > seq && it.key().zoneID == zone)
                candidates.push_back({it->seq, &it.key(), &it.value(), nullptr});
        }
        for (auto it = m_v.tombstones.cbegin(); it != m_v.tombstones.cend(); ++it) {
            if (it->seq > seq && it.key().zoneID == zone)
                candidates.push_back({it->seq, &it.key(), nullptr, &it.value()});
        }
        const auto bySeq = [](const Candidate& a, const Candidate& b) { return a.seq < b.seq; };
        // A negative limit turned into size_t would become a huge number; it counts as 0 and gives
        // an empty page.
        const size_t n = std::min(candidates.size(), size_t(std::max(limit, 0)));
        std::partial_sort(candidates.begin(), candidates.begin() + qsizetype(n), candidates.end(), bySeq);
        QList<ChangeEntry> out;
        out.reserve(qsizetype(n));
        for (size_t i = 0; i < n; ++i) {
            const Candidate& c = candidates[i];
            if (c.record) {
                // A damaged record is reported along with its error, so one bad record does not
                // stop the whole page.
                std::optional<Error> damage;
                if (m_v.damaged.contains(*c.id))
                    damage = m_v.damaged.value(*c.id);
                out.append(ChangeEntry{c.seq, *c.id, c.record->record.recordType(), c.record->record, damage});
            } else {
                // An entry without a record stands for a deletion.
                out.append(ChangeEntry{c.seq, *c.id, c.tombstone->recordType, std::nullopt, std::nullopt});
            }
        }
        return out;
    }
    QList<Subscription> subscriptions() override { return m_v.subscriptions.values(); }
    void putSubscription(const Subscription& s) override
    {
        m_stateChanged = true;
        m_v.subscriptions.insert(s.subscriptionID, s);
    }
    void deleteSubscription(const QString& id) override
    {
        m_stateChanged = true;
        m_v.subscriptions.remove(id);
    }
    // Gives the asset its name now; the bytes leave the machine only after the transaction's
    // function has returned. The caller can therefore write the name into a record before anything
    // was sent.
    QString storeAsset(const ZoneID& zone, const QString& sourcePath) override
    {
        if (!QFileInfo(sourcePath).isFile())
            throw makeError(ErrorCode::AssetFileNotFound);
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
        PendingUpload upload{zone, name, sourcePath, std::nullopt};
        if (m_inlineAssetBytes > 0 && QFileInfo(sourcePath).size() <= m_inlineAssetBytes) {
            QFile f(sourcePath);
            if (!f.open(QIODevice::ReadOnly))
                throw makeError(ErrorCode::AssetFileNotFound);
            // Asks for one byte more than allowed to notice a file that grew since its size was
            // taken. With a limit of 1000 and a file now at 1500 bytes, 1001 are read, the copy is
            // dropped and the asset is sent as a file.
            upload.bytes = f.read(m_inlineAssetBytes + 1);
            if (upload.bytes->size() > m_inlineAssetBytes)  // grew since
                upload.bytes.reset();
        }
        m_uploads.append(upload);
        return name;
    }
    QString assetPath(const ZoneID& zone, const QString& storedName) override
    {
        // The name comes from a stored record and would become part of a path, so anything but a
        // UUID gives an empty path.
        if (!isAssetName(storedName))
            return {};
        return m_assetPath(zone, storedName);
    }

    // Decides whether transact() writes at all; changes to zones and subscriptions leave no feed
    // item and count through m_stateChanged.
    bool changed() const { return m_stateChanged || !m_items.isEmpty(); }
    const QList<FeedItem>& items() const { return m_items; }
    // Assets sent as files, and those carried in the feed items.
    const QList<PendingUpload>& uploads() const { return m_uploads; }
    const QList<PendingUpload>& inlined() const { return m_inlined; }
    const QList<ZoneID>& clearedZones() const { return m_clearedZones; }

private:
    View& m_v;
    std::function<QString(const ZoneID&, const QString&)> m_assetPath;
    bool m_stateChanged = false;
    QList<FeedItem> m_items;
    QList<PendingUpload> m_uploads;
    QList<PendingUpload> m_inlined;
    QList<ZoneID> m_clearedZones;
    qint64 m_inlineAssetBytes = 0;
};

HttpLimits limitsFor(const WebDavCloud::Options& options)
{
    HttpLimits limits;
    limits.requestTimeoutMs = options.requestTimeoutMs;
    limits.requestDeadlineMs = options.requestDeadlineMs;
    limits.controlDeadlineMs = options.controlDeadlineMs;
    limits.rateWindowMs = options.rateWindowMs;
    return limits;
}

// The back end of one container at one location. Writers take m_writeMutex first and the server's
// lock second, and m_viewMutex for the shorter stretches that touch m_view. Since m_viewMutex is
// not recursive, methods that lock it themselves, such as refreshed() and restoreInlineAssets(),
// must not be called with it held.
class WebDavBackend final : public StoreBackend, public std::enable_shared_from_this<WebDavBackend> {
public:
    WebDavBackend(const WebDavCloud::Location& location, const QString& containerIdentifier,
                  const WebDavCloud::Options& options)
        : m_location(location),
          m_options(options),
          m_writer(QUuid::createUuid().toString(QUuid::WithoutBraces)),
          m_http(location.user, location.password, limitsFor(options))
    {
        // The user and password go to the HTTP session separately and are taken out of the
        // address. Query and fragment must go too, because paths are appended to this text.
        QString base = location.url.toString(QUrl::FullyEncoded | QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
        if (!base.endsWith(QLatin1Char('/')))
            base += QLatin1Char('/');
        m_locationBase = base;
        m_base = base + folderName(containerIdentifier) + QLatin1Char('/');
        m_cache = options.cacheFolder;
        // Location, user and container all enter the name, so two accounts on one machine do not
        // share cached assets.
        const QString cacheName = WebDavCloud::userRecordName(location.url, location.user) + QLatin1Char('-') + folderName(containerIdentifier);
        if (m_cache.isEmpty()) {
            // Earlier builds kept the cache open to other users elsewhere.
            QDir(paths::cacheHome() + QStringLiteral("/velmo/cloud-assets/") + cacheName).removeRecursively();
            // rmdir removes a folder only when it is empty, so anything else kept there stays.
            QDir().rmdir(paths::cacheHome() + QStringLiteral("/velmo/cloud-assets"));
            QDir().rmdir(paths::cacheHome() + QStringLiteral("/velmo"));
            m_cache = paths::cachesDirectory() + QStringLiteral("/cloud-assets/") + cacheName;
        }
        // Synced clips: for this user's eyes only.
        if (!paths::makePrivateDirectory(QFileInfo(m_cache).path()) || !paths::makePrivateDirectory(m_cache))
            qCWarning(lcWebDavCloud) << "The sync cache folder cannot be made private:" << m_cache;
        m_userRecordName = WebDavCloud::userRecordName(location.url, location.user);
    }

    ~WebDavBackend() override
    {
        // The timer's callback takes the same mutex. One that is already running then finds a
        // changed generation and stops.
        std::lock_guard lock(m_pace->mutex);
        if (m_pace->timer)
            m_pace->clock->cancel(m_pace->timer);
        m_pace->timer = 0;
        ++m_pace->generation;
    }

    // The first look comes one interval from now.
    void startPolling()
    {
        {
            std::lock_guard lock(m_pace->mutex);
            // Intervals count from the last look; without this the first one would count from the
            // clock's zero and be long overdue.
            m_pace->lastLook = m_pace->clock->now(ClockKind::Monotonic);
        }
        // weak_from_this works only once a shared_ptr owns the object, so polling cannot be
        // started by the constructor.
        registerForPace(weak_from_this());
        schedulePoll();
    }

    // (Re)arms the timer of the next look from the pace as it stands; none
    // while the network is down (a change of pace arms it again).
    void schedulePoll()
    {
        std::lock_guard lock(m_pace->mutex);
        schedulePollLocked();
    }

    // schedulePoll() with m_pace->mutex held.
    void schedulePollLocked()
    {
        if (m_pace->timer)
            m_pace->clock->cancel(m_pace->timer);
        m_pace->timer = 0;
        if (m_pace->looking)
            return; // the look arms the next one when it ends
        // Without an interval no timer is left. paceChanged() comes back here when the network
        // returns.
        const std::optional<int> interval = WebDavCloud::pollIntervalMs(currentPace(), m_options);
        if (!interval)
            return;
        // Counted from the last look and not from now, so that repeated changes of pace cannot put
        // a look off for ever. If the last one was 20 seconds ago and the interval falls from 60
        // to 5 seconds, the next is already due.
        const Clock::Duration due = m_pace->lastLook + std::chrono::milliseconds(*interval);
        // The timer holds a weak pointer, so a pending look does not keep the back end alive.
        std::weak_ptr<WebDavBackend> weak = weak_from_this();
        auto pace = m_pace;
        // A timer cancelled while it fires must not look a second time.
        const quint64 generation = ++m_pace->generation;
        m_pace->timer = m_pace->clock->schedule(ClockKind::Monotonic, due, [weak, pace, generation] {
            {
                std::lock_guard lock(pace->mutex);
                if (pace->looking || pace->generation != generation)
                    return;
                // Set under the mutex before the work is handed over: until the look ends,
                // schedulePollLocked() arms nothing, so two looks of one back end cannot overlap.
                pace->looking = true;
                pace->timer = 0;
                pace->lastLook = pace->clock->now(ClockKind::Monotonic);
                ++pace->counts.looks;
            }
            // A look waits for the network, so it runs on the executor and does not hold up the
            // clock's callbacks.
            globalExecutor()->post([weak, pace] {
                auto self = weak.lock();
                if (!self)
                    return;
                // Runs without the pace mutex, which would otherwise block every change of pace
                // for the length of a request.
                const std::optional<Refreshed> found = self->poll();
                {
                    std::lock_guard lock(pace->mutex);
                    pace->looking = false;
                    // Failures in a row lengthen the interval in pollIntervalMs; one good look
                    // sets it back to normal.
                    pace->failures = found ? 0 : pace->failures + 1;
                    if (found == Refreshed::NotModified)
                        ++pace->counts.notModified;
                    else if (found == Refreshed::SameState)
                        ++pace->counts.sameState;
                    else if (found == Refreshed::Read)
                        ++pace->counts.fullLooks;
                    else
                        ++pace->counts.failed;
                    // A server that gave no ETag cannot answer "unchanged" without the whole file.
                    if (found)
                        pace->conditional = !self->stateETagForPace().isEmpty();
                    // Armed with the look's counts: whoever sees the look
                    // ended sees the next one due.
                    self->schedulePollLocked();
                }
            });
        });
    }

    // Reads fields of m_pace, so its mutex must be held.
    WebDavCloud::PollPace currentPace() const
    {
        WebDavCloud::PollPace pace;
        pace.sessionActive = g_sessionActive.load() || g_interactive.load();
        pace.networkUp = g_networkUp.load();
        pace.failures = m_pace->failures;
        pace.conditional = m_pace->conditional;
        pace.localServer = m_localServer;
        return pace;
    }

    // Called with the pace mutex held, which fixes the order of the two: code that holds
    // m_viewMutex must not take the pace mutex.
    QByteArray stateETagForPace()
    {
        std::lock_guard viewLock(m_viewMutex);
        return m_view.stateETag;
    }

    WebDavCloud::LookCounts lookCounts() const
    {
        std::lock_guard lock(m_pace->mutex);
        return m_pace->counts;
    }

    AccountStatus accountStatus() override
    {
        try {
            open();
            return AccountStatus::Available;
        } catch (const Error& e) {
            // open() reports a location missing on the server with this code too, so that also
            // counts as no account. Other errors, such as a server out of reach, leave the
            // question open.
            if (e.code() == ErrorCode::NotAuthenticated)
                return AccountStatus::NoAccount;
            return AccountStatus::CouldNotDetermine;
        }
    }

    RecordID userRecordID() override
    {
        // The name is worked out locally, but opening first makes an unusable location throw
        // instead of giving an identity for it.
        open();
        return RecordID(m_userRecordName, ZoneID(DefaultZoneName));
    }

    ModifyRecordsOutcome modifyRecords(const QList<Record>& saving, const QList<RecordID>& deleting, SavePolicy policy,
                                       bool atomically) override
    {
        return StoreBackend::modifyRecords(saving, deleting, policy, atomically);
    }

    // Compacts at once, whatever the number of feed files. It takes the same locks as a write,
    // because it rewrites state.json and deletes files that a writer may be about to number.
    void compactNow()
    {
        std::lock_guard writing(m_writeMutex);
        open();
        Lock lock(*this);
        View working = refreshed(true);
        working.seq += 1;  // every token given so far is older than the new horizon
        compact(working);
        // Locked only now, since compact() may call restoreInlineAssets(), which takes m_viewMutex
        // itself. If compacting throws, m_view stays as refreshed() left it.
        std::lock_guard viewLock(m_viewMutex);
        m_view = working;
    }

protected:
    // Runs `fn` on a private copy of the view. A read then fetches the assets whose paths were
    // asked for; a write sends its changes and makes the copy the shared view at the end. Paths
    // handed out during `fn` lead to files only after this has returned.
    void transact(bool write, const std::function<void(Storage&)>& fn) override
    {
        open();
        if (!write) {
            View working = refreshed(false);
            QList<QPair<ZoneID, QString>> downloads;
            ViewStorage storage(working, [&](const ZoneID& zone, const QString& name) {
                downloads.append({zone, name});
                return cachePath(name);
            });
            fn(storage);
            download(downloads, working);
            return;
        }

        // Threads of this back end queue here, so that only one of them at a time goes on to
        // compete for the server's lock.
        std::lock_guard writing(m_writeMutex);
        Lock lock(*this);
        // Read again in full with the lock held: the new sequence numbers must follow the newest
        // ones on the server.
        View working = refreshed(true);
        QList<QPair<ZoneID, QString>> downloads;
        ViewStorage storage(
            working,
            [&](const ZoneID& zone, const QString& name) {
                downloads.append({zone, name});
                return cachePath(name);
            },
            m_options.inlineAssetBytes);
        fn(storage);
        if (!storage.changed()) {
            download(downloads, working);
            return;
        }
        // Assets go first. Other devices may read a record as soon as its feed file exists, and
        // its files must be there by then.
        upload(storage.uploads());
        try {
            // A change of zones or subscriptions alone has no feed items; then state.json is all
            // there is to write.
            if (!storage.items().isEmpty())
                appendFeed(working.seq, storage.items());
            // After the feed files, because a changed state.json is what makes other devices look
            // at the feed.
            putState(working);
        } catch (...) {
            removeUploads(storage.uploads());
            throw;
        }
        // The view already contains these changes, so the next refresh need not fetch this
        // device's own feed files.
        working.applied = working.seq;
        // Old assets go only now: until the new feed is in place, other devices still read the
        // records that name them.
        dropAssets(working, true);
        try {
            for (const PendingUpload& u : storage.inlined())
                keepInCache(u.name, *u.bytes);
        } catch (const Error& e) {
            // The write is on the server; a read brings the copies back from the feed.
            qCWarning(lcWebDavCloud) << "Keeping sent assets in the cache failed:" << e.debugDescription();
        }
        for (const ZoneID& zone : storage.clearedZones()) {
            // DELETE on a WebDAV folder takes everything inside it along.
            m_http.run(HttpRequest{"DELETE", url(QStringLiteral("assets/") + zoneKey(zone) + QLatin1Char('/')), {}, {}, {}, {}});
            std::lock_guard made(m_madeMutex);
            // Keys of the zone and of its fan-out folders all begin with the zone's hash. Left in
            // the set, they would make upload() skip creating folders that no longer exist.
            m_madeAssetFolders.removeIf([&](const QString& key) { return key.startsWith(zoneKey(zone)); });
        }
        // Compacting is upkeep. The write is complete at this point, so a failure is logged and
        // must not be reported as a failed write.
        if (m_feedFiles > m_options.compactAfterFiles) {
            try {
                compact(working);
            } catch (const Error& e) {
                qCWarning(lcWebDavCloud) << "Compacting the sync feed failed:" << e.debugDescription();
            }
        }
        {
            // Shared only after all steps that can fail the write, so a failed one leaves no
            // unsent changes in m_view.
            std::lock_guard viewLock(m_viewMutex);
            m_view = working;
        }
        download(downloads, working);
    }

    void didCommitChange() override {}

private:
    QUrl url(const QString& relative) const { return QUrl(m_base + relative, QUrl::StrictMode); }
    // The first two digits of the name form a folder level: an asset starting with 3f lies in
    // <zone>/3f/. With up to 256 such folders the single listings stay short.
    static QString assetPathOnServer(const ZoneID& zone, const QString& name)
    {
        return QStringLiteral("assets/") + zoneKey(zone) + QLatin1Char('/') + name.left(2) + QLatin1Char('/') + name;
    }
    // The cache is flat and has no zone level; the names are UUIDs and do not collide.
    QString cachePath(const QString& assetName) const { return m_cache + QLatin1Char('/') + assetName; }

    // Runs a request and throws unless it succeeded or its status is in `alsoFine`, for requests
    // where such an answer is expected.
    HttpResponse checked(const HttpRequest& request, const QString& what, std::initializer_list<int> alsoFine = {})
    {
        const HttpResponse r = m_http.run(request);
        if (r.ok() || std::find(alsoFine.begin(), alsoFine.end(), r.status) != alsoFine.end())
            return r;
        throw errorFor(r, what);
    }

    // A location an earlier build wrote keeps its folder's old name.
    void useLegacyFolderIfOnlyItExists()
    {
        if (m_options.legacyContainer.isEmpty())
            return;
        const QString legacy = m_locationBase + folderName(m_options.legacyContainer) + QLatin1Char('/');
        const auto exists = [&](const QString& base) {
            return m_http.run(HttpRequest{"PROPFIND", QUrl(base + QStringLiteral("state.json"), QUrl::StrictMode),
                                          {{"Depth", "0"}}, {}, {}, {}})
                .ok();
        };
        // The present name wins whenever it holds a state.json; the old one is used only if it
        // alone does. A new location, where neither exists, gets the present name.
        if (legacy != m_base && !exists(m_base) && exists(legacy))
            m_base = legacy;
    }

    // Makes the container's folders and state once per process.
    void open()
    {
        std::lock_guard lock(m_openMutex);
        if (m_opened)
            return;
        HttpResponse probe = m_http.run(HttpRequest{"PROPFIND", QUrl(m_locationBase), {{"Depth", "0"}}, {}, {}, {}});
        // The location itself must exist; only the folders below it are created here. A mistyped
        // address is thus reported and does not turn into a new empty database.
        if (probe.status == 404)
            throw makeError(ErrorCode::NotAuthenticated, QStringLiteral("The sync location does not exist on the server"));
        if (!probe.ok())
            throw errorFor(probe, QStringLiteral("Opening the sync location"));
        // Must come before makeFolderAndState(), which would create a state.json under the new
        // name and so hide the old folder.
        useLegacyFolderIfOnlyItExists();
        makeFolderAndState();
        // Set last, so that after a failure the next call tries again from the start.
        m_opened = true;
    }

    // Makes the container's folders and an empty database where they are
    // missing (a new location, or one whose folder was removed).
    void makeFolderAndState()
    {
        makeContainerFolders();
        HttpResponse state = m_http.run(HttpRequest{"GET", url(QStringLiteral("state.json")), {}, {}, {}, {}, true});
        if (state.status == 404) {
            std::optional<Lock> lock;
            // During a write this thread may hold the lock already, when refresh() finds the
            // folder gone. Taking it a second time would wait for itself until lockWaitMs ran out.
            if (m_lockHolder.load() != std::this_thread::get_id())
                lock.emplace(*this);
            // Asked again under the lock, since another device may have made the database in the
            // meantime. Writing over it would give the store a new ID and make other devices start
            // over.
            state = m_http.run(HttpRequest{"GET", url(QStringLiteral("state.json")), {}, {}, {}, {}, true});
            if (state.status == 404) {
                View fresh;
                // The 16 raw bytes of a UUID, the length readState insists on.
                fresh.storeID = QUuid::createUuid().toRfc4122();
                checked(HttpRequest{"PUT", url(QStringLiteral("state.json")), {{"Content-Type", "application/json"}},
                                    stateBytes(fresh, m_writer), {}, {}, true},
                        QStringLiteral("Making the sync state"));
            }
        } else if (!state.ok()) {
            throw errorFor(state, QStringLiteral("Reading the sync state"));
        }
    }

    // The database as it stands now (under the lock when `locked`); feeds the
    // view with what other devices wrote.
    View refreshed(bool locked)
    {
        // Held through the requests too, so one refresh runs at a time and a second caller profits
        // from what the first one read. Callers get a copy they can change.
        std::lock_guard viewLock(m_viewMutex);
        // Three tries in all: the error is passed on when `attempt` has reached 2.
        for (int attempt = 0;; ++attempt) {
            try {
                refresh(m_view, locked);
                return m_view;
            } catch (const Error& e) {
                // A feed file compacted away between the listing and the read.
                if (e.code() != ErrorCode::UnknownItem || attempt >= 2)
                    throw;
                // Without these the next try could end early at an unchanged state.json and never
                // list the feed again.
                m_view.stateETag.clear();
                m_view.stateDigest.clear();
            }
        }
    }

    // What a look cost: NotModified had no body to load, SameState loaded state.json for nothing,
    // Read went on to the feed. lookCounts() keeps them apart.
    enum class Refreshed { NotModified, SameState, Read };

    // With m_viewMutex held. Unless `full`, an unchanged state.json (answered
    // 304, or the same bytes from a server that ignores If-None-Match) ends
    // the look: every write rewrites it.
    Refreshed refresh(View& v, bool full)
    {
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!full && v.loaded && !v.stateETag.isEmpty())
            headers.append({"If-None-Match", v.stateETag});
        HttpResponse state = m_http.run(HttpRequest{"GET", url(QStringLiteral("state.json")), headers, {}, {}, {}, true});
        if (state.status == 304)
            return Refreshed::NotModified;
        const QByteArray digest = state.ok() ? QCryptographicHash::hash(state.body, QCryptographicHash::Sha256) : QByteArray();
        if (!full && v.loaded && state.ok() && digest == v.stateDigest) {
            // The bytes are the same but the tag may be new; keeping it gives the next look a
            // chance of a 304.
            v.stateETag = state.etag;
            return Refreshed::SameState;
        }
        if (state.status == 404 && v.loaded) {
            // The folder was removed at the location: made again, empty.
            qCWarning(lcWebDavCloud) << "The sync folder is gone from the location; making it again";
            // Done only for a view loaded before. On a first read open() has just made the state,
            // so a 404 then is reported as an error.
            makeFolderAndState();
            state = m_http.run(HttpRequest{"GET", url(QStringLiteral("state.json")), {}, {}, {}, {}, true});
        }
        if (!state.ok())
            throw errorFor(state, QStringLiteral("Reading the sync state"));
        // All further work is on this copy. If a request or a file fails midway, `v` still matches
        // what it had applied.
        View next = v;
        readState(next, state.body);
        // Another store ID makes all records read so far worthless. Only what state.json says is
        // kept; `applied` is back at 0 and `loaded` false, so the whole feed is read.
        if (v.loaded && next.storeID != v.storeID) {
            // The server's database was made again: start from nothing.
            const View made = next;
            next = View();
            next.storeID = made.storeID;
            next.seq = made.seq;
            next.horizon = made.horizon;
            next.zones = made.zones;
            next.subscriptions = made.subscriptions;
            next.lastWriter = made.lastWriter;
        }
        bool reloaded = !v.loaded || next.storeID != v.storeID;
        next.stateETag = state.etag;
        next.stateDigest = QCryptographicHash::hash(state.body, QCryptographicHash::Sha256);
        // Another writer's name alone is not enough: the counter must have moved as well, or a
        // state.json seen before would cause a push.
        if (v.loaded && next.lastWriter != m_writer && next.seq > v.seq)
            m_othersChanged = true;

        const HttpResponse listing = checked(HttpRequest{"PROPFIND", url(QStringLiteral("feed/")), {{"Depth", "1"}}, {}, {}, {}},
                                             QStringLiteral("Listing the sync feed"));
        // A sorted map: the walk below must apply the files by rising number, whatever order the
        // server lists them in.
        QMap<qint64, QString> entries;     // last seq -> file
        QMap<qint64, int> snapshots;       // horizon -> chunk count (done ones)
        // Matched at the end of the path only, because servers differ in what they put before it.
        // Requests use a name built again from the number, not the listed text.
        static const QRegularExpression entryName(QStringLiteral("/e(\\d{16})\\.json$"));
        static const QRegularExpression doneName(QStringLiteral("/s(\\d{16})\\.done$"));
        static const QRegularExpression chunkName(QStringLiteral("/s(\\d{16})-(\\d{4})\\.json$"));
        // Chunks are counted even without a matching .done file, but a compacted feed is used only
        // when its .done is there: that file is written last and marks it complete.
        QMap<qint64, int> chunks;
        for (const QString& href : propfindHrefs(listing.body, QStringLiteral("Listing the sync feed"))) {
            if (auto m = entryName.match(href); m.hasMatch())
                entries.insert(m.captured(1).toLongLong(), QStringLiteral("feed/e") + m.captured(1) + QStringLiteral(".json"));
            else if (auto d = doneName.match(href); d.hasMatch())
                snapshots.insert(d.captured(1).toLongLong(), 0);
            else if (auto c = chunkName.match(href); c.hasMatch())
                chunks[c.captured(1).toLongLong()] += 1;
        }
        m_feedFiles = int(entries.size());
        // Kept for compact(), which deletes these files once the compacted feed has replaced them.
        m_lastListing = entries;
        m_compactedSnapshots = snapshots.keys();

        // Fell behind a compaction: start again from the newest compacted feed.
        if (next.applied < next.horizon || (!next.loaded && !snapshots.isEmpty())) {
            if (snapshots.isEmpty())
                throw badData(QStringLiteral("the compacted feed is missing"));
            reloaded = true;
            // The newest compacted feed is the one with the highest number; older ones may still
            // be waiting for their removal.
            const qint64 h = snapshots.lastKey();
            // The compacted feed lists the live records in full. Anything kept from before could
            // be a record deleted since, whose deletion is no longer in the feed.
            next.records.clear();
            next.tombstones.clear();
            next.damaged.clear();
            QList<HttpRequest> reads;
            QStringList names;
            for (int i = 0; i < chunks.value(h); ++i) {
                names.append(QStringLiteral("feed/s%1-%2.json").arg(seqName(h)).arg(i, 4, 10, QLatin1Char('0')));
                reads.append(HttpRequest{"GET", url(names.last()), {}, {}, {}, {}});
            }
            const QList<HttpResponse> chunkFiles = m_http.run(reads);
            for (int i = 0; i < chunkFiles.size(); ++i) {
                const HttpResponse& r = chunkFiles[i];
                if (!r.ok())
                    throw errorFor(r, QStringLiteral("Reading the compacted sync feed"));
                for (const FeedItem& item : feedFileFrom(r.body, names[i]).items) {
                    keepInCache(item.inlineAssets);
                    next.apply(item);
                }
            }
            // Feed files up to this number are contained in the compacted feed and are passed over
            // below.
            next.applied = h;
        }

        QList<HttpRequest> reads;
        QList<qint64> order;
        QStringList names;
        // Strictly after what was applied: with 40 applied and files 40, 41 and 45 listed, 41 and
        // 45 are read.
        for (auto it = entries.upperBound(next.applied); it != entries.end(); ++it) {
            reads.append(HttpRequest{"GET", url(it.value()), {}, {}, {}, {}});
            order.append(it.key());
            names.append(it.value());
        }
        const QList<HttpResponse> files = m_http.run(reads);
        for (int i = 0; i < files.size(); ++i) {
            if (!files[i].ok())
                throw errorFor(files[i], QStringLiteral("Reading the sync feed"));
            const FeedFile file = feedFileFrom(files[i].body, names[i]);
            // state.json names just its last writer. If that was this device, changes made by
            // another one before it are still noticed here.
            if (v.loaded && file.writer != m_writer)
                m_othersChanged = true;
            for (const FeedItem& item : file.items) {
                // The view keeps only the names of inline assets, so their bytes must go to the
                // cache now, while the feed file is at hand.
                keepInCache(item.inlineAssets);
                next.apply(item);
            }
            next.applied = std::max(next.applied, order[i]);
            // A file may exist although state.json does not count it yet. Following its number
            // keeps the next write from choosing a file name already taken.
            next.seq = std::max(next.seq, order[i]);
        }
        next.loaded = true;
        // Removes cached copies only: the files on the server are the business of the device that
        // made the change.
        dropAssets(next, false);
        // After a reload, records may have vanished without a change that names their assets, so
        // the cache is compared with all live records.
        if (reloaded)
            pruneCache(next);
        v = next;
        return Refreshed::Read;
    }

    // Removes the assets of replaced and deleted records from the cache, and
    // (those this device's write dropped) from the server.
    void dropAssets(View& v, bool fromServer)
    {
        QList<HttpRequest> deletes;
        for (const View::Dropped& d : std::as_const(v.dropped)) {
            QFile::remove(cachePath(d.name));
            // Inline assets have no file of their own on the server; they go away when the feed is
            // compacted.
            if (fromServer && !d.isInline)
                deletes.append(HttpRequest{"DELETE", url(assetPathOnServer(d.zone, d.name)), {}, {}, {}, {}});
        }
        v.dropped.clear();
        for (const HttpResponse& r : m_http.run(deletes)) {
            // One left behind goes at the next compaction.
            if (!r.ok() && r.status != 404)
                qCDebug(lcWebDavCloud) << "Removing an asset of a replaced record failed:" << r.status;
        }
    }

    // Removes cached assets no live record names (after the view was read anew).
    void pruneCache(const View& v)
    {
        QSet<QString> live;
        for (const StoredRecord& r : v.records) {
            for (const QString& name : storedAssetNames(r.record))
                live.insert(name);
        }
        const QStringList cached = QDir(m_cache).entryList(QDir::Files);
        for (const QString& name : cached) {
            // Files with other names, such as a .part still being downloaded, are not touched.
            if (isAssetName(name) && !live.contains(name))
                QFile::remove(cachePath(name));
        }
    }

    // Appends the items of one write as feed files (split when large).
    void appendFeed(qint64 last, const QList<FeedItem>& items)
    {
        QList<QPair<qint64, QJsonArray>> files;
        QJsonArray current;
        qint64 size = 0;
        qint64 currentLast = 0;
        for (const FeedItem& item : items) {
            const QJsonObject o = itemJson(item);
            const qint64 itemSize = QJsonDocument(o).toJson(QJsonDocument::Compact).size();
            // Starts a new file before the limit would be passed: items of 5, 2 and 4 MiB become
            // one file of 7 and one of 4. An item larger than the limit gets a file to itself,
            // which is why `current` must not be empty.
            if (!current.isEmpty() && size + itemSize > MaxFeedFileBytes) {
                files.append({currentLast, current});
                current = QJsonArray();
                size = 0;
            }
            current.append(o);
            size += itemSize;
            currentLast = std::max(currentLast, item.seq);
        }
        // The last file carries the number of the whole write, which is the value transact()
        // stores as `applied`.
        files.append({last, current});
        for (const auto& [fileLast, array] : files) {
            // "If-None-Match: *" makes the server refuse to replace an existing file. Should two
            // writers pick the same number in spite of the lock, the later one gets a 412 and
            // neither overwrites the other.
            const HttpResponse r = m_http.run(HttpRequest{"PUT", url(QStringLiteral("feed/e") + seqName(fileLast) + QStringLiteral(".json")),
                                                          {{"If-None-Match", "*"}, {"Content-Type", "application/json"}},
                                                          feedFileBytes(m_writer, fileLast, array), {}, {}});
            if (r.status == 412)
                throw makeRetryableError(ErrorCode::ServiceUnavailable, 1, QStringLiteral("Another device wrote at the same time"));
            if (!r.ok())
                throw errorFor(r, QStringLiteral("Writing the sync feed"));
            m_feedFiles += 1;
        }
    }

    // The view then knows the state it wrote: the next look finds it unchanged.
    void putState(View& v)
    {
        // The digest is taken of exactly the bytes sent. If the server gives no ETag, the next
        // look still recognises its own state.json by it.
        const QByteArray bytes = stateBytes(v, m_writer);
        const HttpResponse r = checked(HttpRequest{"PUT", url(QStringLiteral("state.json")), {{"Content-Type", "application/json"}},
                                                   bytes, {}, {}, true},
                                       QStringLiteral("Writing the sync state"));
        v.stateDigest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        v.stateETag = r.etag;
    }

    void upload(const QList<PendingUpload>& uploads)
    {
        if (uploads.isEmpty())
            return;
        // Zone folders first, then their fan-out folders (one per first two hex digits).
        for (int level = 0; level < 2; ++level) {
            QList<QUrl> folders;
            QSet<QString> wanted;
            {
                // The mutex covers only the look at the set and not the requests, so it is not
                // held while the server answers.
                std::lock_guard made(m_madeMutex);
                for (const PendingUpload& u : uploads) {
                    const QString key = level == 0 ? zoneKey(u.zone) : zoneKey(u.zone) + QLatin1Char('/') + u.name.left(2);
                    if (!m_madeAssetFolders.contains(key) && !wanted.contains(key)) {
                        // Several assets often share a folder; this asks for each folder once.
                        wanted.insert(key);
                        folders.append(url(QStringLiteral("assets/") + key + QLatin1Char('/')));
                    }
                }
            }
            makeFolders(m_http, folders, QStringLiteral("Making an asset folder"));
            // Noted only when makeFolders has returned. If it throws, the next upload tries these
            // folders again.
            std::lock_guard made(m_madeMutex);
            m_madeAssetFolders.unite(wanted);
        }
        QList<HttpRequest> puts;
        for (const PendingUpload& u : uploads)
            puts.append(HttpRequest{"PUT", url(assetPathOnServer(u.zone, u.name)),
                                    {}, {}, u.source, {}});
        const QList<HttpResponse> results = m_http.run(puts);
        for (int i = 0; i < results.size(); ++i) {
            if (!results[i].ok()) {
                // One failed upload fails the write, so none of these files will be named by a
                // record and those already sent are removed too.
                removeUploads(uploads);
                // Status 0 means that no HTTP answer came. If the source file is gone as well,
                // that is the cause to report, not the network.
                if (results[i].status == 0 && !QFileInfo(uploads[i].source).isFile())
                    throw makeError(ErrorCode::AssetFileNotFound);
                throw errorFor(results[i], QStringLiteral("Uploading an asset"));
            }
            // The stored copy is what this device reads back.
            if (QFile::copy(uploads[i].source, cachePath(uploads[i].name)))
                QFile::setPermissions(cachePath(uploads[i].name), QFile::ReadOwner | QFile::WriteOwner);
        }
    }

    // Answers are not checked. A file left behind is unused and goes with sweepServerAssets() at a
    // later compaction.
    void removeUploads(const QList<PendingUpload>& uploads)
    {
        QList<HttpRequest> deletes;
        for (const PendingUpload& u : uploads) {
            deletes.append(HttpRequest{"DELETE", url(assetPathOnServer(u.zone, u.name)), {}, {}, {}, {}});
            QFile::remove(cachePath(u.name));
        }
        m_http.run(deletes);
    }

    // Keeps an asset read from the feed (or sent in it) where reads find it.
    void keepInCache(const QString& name, const QByteArray& bytes)
    {
        static std::atomic<quint64> serial{0};
        const QString target = cachePath(name);
        // An asset never changes under its name, so a file already there is the right one.
        if (QFileInfo::exists(target))
            return;
        // Written under a temporary name and then renamed, so that a reader finds the whole asset
        // or none. The serial number keeps threads that store the same asset from writing into one
        // file.
        const QString part = target + QStringLiteral(".in%1").arg(++serial);
        QFile f(part);
        if (!f.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner) || f.write(bytes) != bytes.size()) {
            f.remove();
            throw makeError(ErrorCode::InternalError, QStringLiteral("The sync cache cannot be written: ") + f.errorString());
        }
        f.close();
        // rename(2) replaces: two readers of one feed file may race here.
        if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0)
            f.remove();
    }
    void keepInCache(const QMap<QString, QByteArray>& assets)
    {
        for (auto it = assets.begin(); it != assets.end(); ++it)
            keepInCache(it.key(), it.value());
    }

    // The cached copies of inline assets went away: the feed is read again
    // from its start, which writes them anew.
    void restoreInlineAssets()
    {
        // Takes m_viewMutex, so the caller must not hold it. The fresh view makes refresh() read
        // the compacted feed and all files after it; the view is then thrown away, since only the
        // files written to the cache matter.
        std::lock_guard viewLock(m_viewMutex);
        View fresh;
        refresh(fresh, true);
    }

    // Fetches assets not yet in the cache (they never change once stored).
    void download(const QList<QPair<ZoneID, QString>>& assets, const View& v)
    {
        QList<HttpRequest> gets;
        QList<QString> targets;
        QSet<QString> seen;
        bool restored = false;
        for (const auto& [zone, name] : assets) {
            const QString target = cachePath(name);
            // Two records may name the same asset, and one already in the cache need not be
            // fetched again.
            if (seen.contains(name) || QFileInfo::exists(target))
                continue;
            seen.insert(name);
            // There is no file to request for these. One reading of the feed restores all of them,
            // so it happens at most once per call.
            if (v.inlineAssets.contains(name)) {
                if (!restored)
                    restoreInlineAssets();
                restored = true;
                if (!QFileInfo::exists(target))
                    qCWarning(lcWebDavCloud) << "An asset kept in the sync feed is missing:" << name;
                continue;
            }
            targets.append(target);
            // Loaded into a .part file and renamed at the end; a broken download is therefore not
            // taken for a complete asset.
            gets.append(HttpRequest{"GET", url(assetPathOnServer(zone, name)), {}, {},
                                    {}, target + QStringLiteral(".part")});
        }
        const QList<HttpResponse> results = m_http.run(gets);
        for (int i = 0; i < results.size(); ++i) {
            if (results[i].status == 404) {
                qCWarning(lcWebDavCloud) << "An asset is missing on the server:" << QFileInfo(targets[i]).fileName();
                // A missing asset does not fail the read: the record is still delivered, and the
                // path it gives leads to no file.
                continue;
            }
            if (!results[i].ok())
                throw errorFor(results[i], QStringLiteral("Downloading an asset"));
            if (!QFileInfo::exists(targets[i] + QStringLiteral(".part")))
                QFile(targets[i] + QStringLiteral(".part")).open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner);  // an empty asset
            // Answers are walked in the order of the requests, so index i finds the target that
            // belongs to it.
            QFile::rename(targets[i] + QStringLiteral(".part"), targets[i]);
        }
    }

    // Folds the feed into a compacted one at `v.seq`, under the lock.
    void compact(View& v)
    {
        // The compacted feed takes the current sequence number as its name and horizon: with 120,
        // its first chunk is feed/s0000000000000120-0000.json.
        const qint64 h = v.seq;
        int chunks = 0;
        QJsonArray current;
        qint64 size = 0;
        // Each chunk is sent once full, so inline assets never sit in memory all at once.
        const auto flush = [&] {
            checked(HttpRequest{"PUT", url(QStringLiteral("feed/s%1-%2.json").arg(seqName(h)).arg(chunks, 4, 10, QLatin1Char('0'))),
                                {{"Content-Type", "application/json"}}, feedFileBytes(m_writer, h, current), {}, {}},
                    QStringLiteral("Writing the compacted sync feed"));
            ++chunks;
            current = QJsonArray();
            size = 0;
        };
        bool restored = false;
        for (auto it = v.records.begin(); it != v.records.end(); ++it) {
            // The fields of a damaged record could not be read, so there is nothing to write; such
            // records are left out of the compacted feed.
            if (v.damaged.contains(it.key()))
                continue;
            FeedItem item;
            item.op = FeedItem::Op::Put;
            // Each record keeps the number of its own last change, so compacting does not make old
            // records look newly changed.
            item.seq = it->seq;
            item.zone = it.key().zoneID;
            item.recordName = it.key().recordName;
            item.recordType = it->record.recordType();
            item.record = it->record;
            // Inline assets live on only in the compacted feed: carried over from the cache.
            for (const QString& name : it->inlineAssets) {
                QFile cached(cachePath(name));
                // Reading the feed once brings back all missing copies, so a second missing file
                // does not start it again.
                if (!cached.exists() && !restored) {
                    restoreInlineAssets();
                    restored = true;
                }
                if (cached.open(QIODevice::ReadOnly))
                    item.inlineAssets.insert(name, cached.readAll());
                else
                    qCWarning(lcWebDavCloud) << "An asset kept in the sync feed is missing:" << name;
            }
            const QJsonObject o = itemJson(item);
            const qint64 itemSize = QJsonDocument(o).toJson(QJsonDocument::Compact).size();
            if (!current.isEmpty() && size + itemSize > MaxFeedFileBytes)
                flush();
            current.append(o);
            size += itemSize;
        }
        // Also sends an empty chunk when there are no records, so a compacted feed has at least
        // one.
        flush();
        // Written after all chunks. Until it exists refresh() passes over them, so a compaction
        // that broke off does no harm to readers.
        checked(HttpRequest{"PUT", url(QStringLiteral("feed/s") + seqName(h) + QStringLiteral(".done")), {}, QByteArray::number(chunks), {}, {}},
                QStringLiteral("Writing the compacted sync feed"));
        v.horizon = h;
        // Deletions up to the horizon are no longer listed one by one. A reader further behind
        // starts from the compacted feed, where deleted records simply do not appear.
        v.tombstones.clear();
        v.applied = h;
        // state.json must show the new horizon before the old files go. A device that is behind
        // then knows to use the compacted feed instead of looking for deleted files.
        putState(v);
        // What the compacted feed replaces.
        QList<HttpRequest> deletes;
        // The listing was made before this write, so feed files the write itself added are not in
        // it. They lie at or below the horizon, are not read again and go at the next compaction.
        for (auto it = m_lastListing.begin(); it != m_lastListing.end() && it.key() <= h; ++it)
            deletes.append(HttpRequest{"DELETE", url(it.value()), {}, {}, {}, {}});
        m_http.run(deletes);
        deletes.clear();
        // Older compacted feeds: their chunk files are listed again on the next read.
        for (qint64 old : std::as_const(m_compactedSnapshots)) {
            if (old >= h)
                continue;
            deletes.append(HttpRequest{"DELETE", url(QStringLiteral("feed/s") + seqName(old) + QStringLiteral(".done")), {}, {}, {}, {}});
            // The number of chunks is not known here, so they are deleted from 0 upwards until the
            // server refuses one.
            for (int i = 0;; ++i) {
                const HttpResponse r = m_http.run(HttpRequest{"DELETE", url(QStringLiteral("feed/s%1-%2.json").arg(seqName(old)).arg(i, 4, 10, QLatin1Char('0'))), {}, {}, {}, {}});
                if (!r.ok())
                    break;
            }
        }
        m_http.run(deletes);
        m_feedFiles = 0;
        // The compacted feed is already in force, so a failed clean-up is only logged and can wait
        // for the next one.
        try {
            sweepServerAssets(v);
        } catch (const Error& e) {
            qCWarning(lcWebDavCloud) << "Removing unused asset files failed:" << e.debugDescription();
        }
        pruneCache(v);
    }

    // Under the lock: removes asset files on the server that no live record
    // names (left by writers that failed or ended mid-write, or by builds
    // that never removed them).
    void sweepServerAssets(const View& v)
    {
        // The lock matters here: an asset another device has just sent, but not yet named in the
        // feed, would look unused and be deleted.
        QSet<QString> live;
        for (const StoredRecord& r : v.records) {
            for (const QString& name : storedAssetNames(r.record))
                live.insert(name);
        }
        const auto childrenOf = [&](const QStringList& folders) {
            QList<HttpRequest> listings;
            for (const QString& folder : folders)
                listings.append(HttpRequest{"PROPFIND", url(folder), {{"Depth", "1"}}, {}, {}, {}});
            QStringList children;
            const QList<HttpResponse> results = m_http.run(listings);
            for (int i = 0; i < results.size(); ++i) {
                // A folder that vanished between two listings has no children left to look at.
                if (results[i].status == 404)
                    continue;
                if (!results[i].ok())
                    throw errorFor(results[i], QStringLiteral("Listing the asset files"));
                for (QString href : propfindHrefs(results[i].body, QStringLiteral("Listing the asset files"))) {
                    // Folders are told from files by the slash at the end of the listed path.
                    const bool folder = href.endsWith(QLatin1Char('/'));
                    if (folder)
                        href.chop(1);
                    const QString name = href.mid(href.lastIndexOf(QLatin1Char('/')) + 1);
                    // A listing of depth 1 contains the folder itself as well. Its name equals the
                    // end of the requested path, as "assets" does for "assets/", and is left out.
                    if (!name.isEmpty() && !folders[i].endsWith(name + QLatin1Char('/')))
                        children.append(folders[i] + name + (folder ? QStringLiteral("/") : QString()));
                }
            }
            return children;
        };
        // Goes down level by level: zone folders, their two-digit folders, then the files.
        const QStringList zones = childrenOf({QStringLiteral("assets/")});
        const QStringList fanOut = childrenOf(zones.filter(QRegularExpression(QStringLiteral("/$"))));
        QList<HttpRequest> deletes;
        for (const QString& path : childrenOf(fanOut.filter(QRegularExpression(QStringLiteral("/$"))))) {
            const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            // Files whose names are not UUIDs were not made by storeAsset and are left alone.
            if (isAssetName(name) && !live.contains(name))
                deletes.append(HttpRequest{"DELETE", url(path), {}, {}, {}, {}});
        }
        if (!deletes.isEmpty())
            qCInfo(lcWebDavCloud) << "Removing" << deletes.size() << "unused asset file(s) from the sync location";
        m_http.run(deletes);
    }

    // Checks the server for other devices' changes and pushes them; what
    // the look found, or nothing when it failed.
    std::optional<Refreshed> poll()
    {
        QList<Subscription> subs;
        Refreshed found = Refreshed::Read;
        try {
            open();
            std::lock_guard viewLock(m_viewMutex);
            found = refresh(m_view, false);
            m_refusalTold = false;
            // The mark may also come from a read or write that fetched the changes before this
            // look. The push is then sent now, even if state.json itself is unchanged.
            if (!m_othersChanged)
                return found;
            m_othersChanged = false;
            // Copied so that the pushes can go out after m_viewMutex is released.
            subs = m_view.subscriptions.values();
        } catch (const Error& e) {
            qCDebug(lcWebDavCloud) << "Polling the sync location failed:" << e.debugDescription();
            // The user refused (a password changed on the server) is no
            // passing fault: sync is told once, so that it fetches, meets the
            // refusal itself and its status says so.
            if (e.domain() != ErrorDomain || e.code() != ErrorCode::NotAuthenticated || m_refusalTold.exchange(true))
                return std::nullopt;
            {
                // The lock taken in the try block ended with it, so the view must be locked again.
                std::lock_guard viewLock(m_viewMutex);
                subs = m_view.subscriptions.values();
            }
            pushTo(subs);
            return std::nullopt;
        }
        // Sent without m_viewMutex, which a receiver needs as soon as it starts to fetch.
        pushTo(subs);
        return found;
    }

    void pushTo(const QList<Subscription>& subs)
    {
        for (const Subscription& s : subs) {
            if (s.shouldSendContentAvailable)
                deliverPush(s.subscriptionID);
        }
    }

    // The write lock on the server, held for the scope and renewed meanwhile,
    // so that it can expire soon after a writer that ended without letting go.
    class Lock {
    public:
        explicit Lock(WebDavBackend& b) : m_b(b)
        {
            // If this throws, no thread was started and no lock is held; the destructor does not
            // run then, and there is nothing for it to undo.
            m_b.acquire();
            m_renewer = std::thread([this] {
                // A third of the lock's lifetime, but at least 200 ms. With 30 seconds it renews
                // every 10, so one failed renewal still leaves another try before the lock
                // expires.
                const auto every = std::chrono::milliseconds(std::max(200, m_b.m_options.staleLockSeconds * 1000 / 3));
                std::unique_lock lock(m_mutex);
                while (!m_done.wait_for(lock, every, [this] { return m_released; })) {
                    // Unlocked during the request, so that the destructor can set m_released
                    // without waiting for the server.
                    lock.unlock();
                    m_b.renew();
                    lock.lock();
                }
            });
        }
        ~Lock()
        {
            {
                std::lock_guard lock(m_mutex);
                m_released = true;
            }
            m_done.notify_all();
            // The thread must have ended before the lock is given back. A renewal sent afterwards
            // would create the lock-moved file again and shut out all writers until it counted as
            // stale.
            m_renewer.join();
            m_b.release();
        }

    private:
        WebDavBackend& m_b;
        std::mutex m_mutex;
        std::condition_variable m_done;
        bool m_released = false;
        std::thread m_renewer;
    };

    // Renews the held lock for another `staleLockSeconds`.
    void renew()
    {
        HttpResponse r;
        // An empty token means the lock was taken by MOVE. Writing the file again renews its
        // modification date, by which others judge its age. The token can be read without a mutex:
        // it is set before the renewing thread starts and cleared after it has ended.
        if (m_lockToken.isEmpty())
            r = m_http.run(HttpRequest{"PUT", url(QStringLiteral("lock-moved")), {}, m_writer.toUtf8(), {}, {}});
        else
            r = m_http.run(HttpRequest{"LOCK", url(QStringLiteral("lock")),
                                       {{"Timeout", "Second-" + QByteArray::number(m_options.staleLockSeconds)},
                                        {"If", "(" + m_lockToken + ")"}},
                                       {}, {}, {}});
        if (!r.ok())
            qCWarning(lcWebDavCloud) << "Renewing the sync lock failed:" << r.status << r.errorString;
    }

    // A WebDAV LOCK on <container>/lock: the server grants it to one client at a
    // time and lets it expire after `staleLockSeconds` (a crashed writer's).
    // Servers without locking get a MOVE with "Overwrite: F" instead.
    void acquire()
    {
        QElapsedTimer waited;
        waited.start();
        int backoffMs = 5;
        while (true) {
            const bool locked = m_lockByMove.load() ? tryMoveLock() : tryDavLock();
            if (locked) {
                m_lockHolder.store(std::this_thread::get_id());
                return;
            }
            // Checked after a failed try, so even a waiting time of 0 makes one attempt.
            if (waited.elapsed() > m_options.lockWaitMs)
                throw makeRetryableError(ErrorCode::ServiceUnavailable, 2, QStringLiteral("Another device is writing to the sync location"));
            std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
            // Waits 5, 10, 20 and 40 ms, then 50 ms between further tries.
            backoffMs = std::min(backoffMs * 2, 50);
        }
    }

    bool tryDavLock()
    {
        static const QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                       "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                                       "<D:locktype><D:write/></D:locktype></D:lockinfo>";
        const HttpResponse r = m_http.run(HttpRequest{"LOCK", url(QStringLiteral("lock")),
                                                      {{"Timeout", "Second-" + QByteArray::number(m_options.staleLockSeconds)},
                                                       {"Depth", "0"},
                                                       {"Content-Type", "application/xml; charset=utf-8"}},
                                                      body, {}, {}});
        // Success counts only with a token, because renewing and releasing the lock both have to
        // name it.
        if (r.ok() && !r.lockToken.isEmpty()) {
            m_lockToken = r.lockToken;
            return true;
        }
        // 423 Locked: another writer holds it; acquire() tries again.
        if (r.status == 423)
            return false;
        if (r.status == 409) {
            folderGoneUnderLock();
            return false;
        }
        // These answers mean that the server does not offer locks. The finding is kept for the
        // life of this back end, so later writes go straight to MOVE.
        if (r.status == 405 || r.status == 501 || (r.ok() && r.lockToken.isEmpty())) {
            qCInfo(lcWebDavCloud) << "The server has no WebDAV locks; writers take turns by MOVE";
            m_lockByMove.store(true);
            return tryMoveLock();
        }
        throw errorFor(r, QStringLiteral("Taking the sync lock"));
    }

    bool tryMoveLock()
    {
        // The writer's ID in the name keeps devices from disturbing each other's file before the
        // move.
        const QString mine = QStringLiteral("lock-") + m_writer;
        const HttpResponse put = m_http.run(HttpRequest{"PUT", url(mine), {}, m_writer.toUtf8(), {}, {}});
        if (put.status == 409) {
            folderGoneUnderLock();
            return false;
        }
        if (!put.ok())
            throw errorFor(put, QStringLiteral("Taking the sync lock"));
        // With "Overwrite: F" the server moves the file only if the target does not exist and
        // answers 412 otherwise. Of several writers trying at once, one succeeds.
        const HttpResponse r = m_http.run(
            HttpRequest{"MOVE", url(mine), {{"Destination", url(QStringLiteral("lock-moved")).toEncoded()}, {"Overwrite", "F"}}, {}, {}, {}});
        if (r.ok()) {
            // The empty token tells renew() and release() which kind of lock this is.
            m_lockToken.clear();
            return true;
        }
        m_http.run(HttpRequest{"DELETE", url(mine), {}, {}, {}, {}});
        if (r.status != 412)
            throw errorFor(r, QStringLiteral("Taking the sync lock"));
        const HttpResponse held = m_http.run(HttpRequest{"GET", url(QStringLiteral("lock-moved")), {}, {}, {}, {}});
        // Both times come from the server, so a wrong clock on this device does not matter. With a
        // limit of 30 seconds, a lock file last written 31 seconds before the answer's date is
        // stale.
        if (held.ok() && held.date.isValid() && held.lastModified.isValid()
            && held.lastModified.secsTo(held.date) > m_options.staleLockSeconds) {
            qCWarning(lcWebDavCloud) << "Breaking a stale sync lock";
            m_http.run(HttpRequest{"DELETE", url(QStringLiteral("lock-moved")), {}, {}, {}, {}});
        }
        // Not granted even after a stale lock was removed: the next round competes for it like any
        // other writer.
        return false;
    }

    // The lock's folder was removed at the location (409: no parent): its
    // folders are made again, and the write that takes the lock next finds
    // the state missing and makes it again, empty.
    void folderGoneUnderLock()
    {
        qCWarning(lcWebDavCloud) << "The sync folder is gone from the location; making it again";
        makeContainerFolders();
    }

    // The container's folder, then the ones inside it (asset folders are made again as needed).
    void makeContainerFolders()
    {
        {
            // If the container was removed, its asset folders went with it, so upload() must not
            // rely on having made them.
            std::lock_guard made(m_madeMutex);
            m_madeAssetFolders.clear();
        }
        // In a call of its own, because WebDAV cannot create a folder whose parent does not exist.
        makeFolders(m_http, {url(QString())}, QStringLiteral("Making the sync folder"));
        makeFolders(m_http, {url(QStringLiteral("feed/")), url(QStringLiteral("assets/"))}, QStringLiteral("Making the sync folder"));
    }

    void release()
    {
        // The empty ID belongs to no running thread, so makeFolderAndState() takes the lock itself
        // from now on.
        m_lockHolder.store(std::thread::id());
        if (m_lockToken.isEmpty())
            m_http.run(HttpRequest{"DELETE", url(QStringLiteral("lock-moved")), {}, {}, {}, {}});
        else
            m_http.run(HttpRequest{"UNLOCK", url(QStringLiteral("lock")), {{"Lock-Token", m_lockToken}}, {}, {}, {}});
        m_lockToken.clear();
    }

    WebDavCloud::Location m_location;
    // Initialised from m_location, which must therefore be declared before it.
    const bool m_localServer = WebDavCloud::isLocalServer(m_location.url);
    WebDavCloud::Options m_options;
    // New for each back end object. Two of them in one process thus treat each other's writes as
    // those of another device.
    QString m_writer;
    HttpSession m_http;
    QString m_locationBase;
    // The container's folder with a slash at the end. open() may switch it to the old name once,
    // before the folders are made.
    QString m_base;
    QString m_cache;
    QString m_userRecordName;

    QByteArray m_lockToken;  // with the server lock held
    // Lets makeFolderAndState() see whether its own thread already holds the server's lock.
    std::atomic<std::thread::id> m_lockHolder;
    // Sync was told of the server refusing the user since the last good look.
    std::atomic<bool> m_refusalTold{false};
    std::atomic<bool> m_lockByMove{false};
    std::mutex m_openMutex;
    bool m_opened = false;
    std::mutex m_writeMutex;
    // Guards m_view and is held during a whole refresh, requests included.
    std::mutex m_viewMutex;
    View m_view;
    bool m_othersChanged = false;  // with m_viewMutex
    // The number of feed files not yet compacted; above compactAfterFiles a write compacts them.
    int m_feedFiles = 0;
    QMap<qint64, QString> m_lastListing;
    QList<qint64> m_compactedSnapshots;
    std::mutex m_madeMutex;
    QSet<QString> m_madeAssetFolders;
    // The looks' timer and what set their pace; shared with the timer's
    // callback, which may outlive the back end.
    struct Pace {
        Clock* clock = &Clock::system();
        mutable std::mutex mutex;
        Clock::TimerId timer = 0;
        // Raised with each new timer; a callback that carries an older number does nothing.
        quint64 generation = 0;
        Clock::Duration lastLook{};
        bool looking = false;
        int failures = 0;
        // Whether the server gives an ETag, and so can answer "unchanged" without sending the
        // file. Assumed until a successful look shows otherwise.
        bool conditional = true;
        WebDavCloud::LookCounts counts;
    };
    // Reads m_options, so it must be declared after it.
    std::shared_ptr<Pace> m_pace = [this] {
        auto pace = std::make_shared<Pace>();
        if (m_options.clock)
            pace->clock = m_options.clock;
        return pace;
    }();

    // Back ends whose looks follow the process-wide pace.
    static std::mutex& paceRegistryMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    // Weak pointers, so being listed does not keep a back end alive.
    static std::vector<std::weak_ptr<WebDavBackend>>& paceRegistry()
    {
        static std::vector<std::weak_ptr<WebDavBackend>> backends;
        return backends;
    }
    static void registerForPace(std::weak_ptr<WebDavBackend> backend)
    {
        std::lock_guard lock(paceRegistryMutex());
        auto& all = paceRegistry();
        // Entries of back ends that are gone are cleared whenever a new one registers, so the list
        // does not grow without end.
        std::erase_if(all, [](const auto& weak) { return weak.expired(); });
        all.push_back(std::move(backend));
    }

public:
    static void paceChanged()
    {
        // Strong pointers are collected first and used after the registry is unlocked, so its
        // mutex is never held while a back end's own mutex is taken.
        std::vector<std::shared_ptr<WebDavBackend>> live;
        {
            std::lock_guard lock(paceRegistryMutex());
            for (const auto& weak : paceRegistry()) {
                if (auto backend = weak.lock())
                    live.push_back(std::move(backend));
            }
        }
        for (const auto& backend : live)
            backend->schedulePoll();
    }
};

// Stands in where there is no usable location: the account status is "no account", and the other
// calls throw NotAuthenticated with the reason, so callers need no null check.
class SignedOutBackend final : public Backend {
public:
    explicit SignedOutBackend(QString reason) : m_reason(std::move(reason)) {}
    AccountStatus accountStatus() override { return AccountStatus::NoAccount; }
    RecordID userRecordID() override { fail(); }
    ModifyZonesOutcome modifyZones(const QList<Zone>&, const QList<ZoneID>&) override { fail(); }
    QList<QPair<ZoneID, Result<Zone>>> fetchZones(const QList<ZoneID>&) override { fail(); }
    ModifySubscriptionsOutcome modifySubscriptions(const QList<Subscription>&, const QStringList&) override { fail(); }
    QList<Subscription> fetchSubscriptions() override { fail(); }
    DatabaseChangesPage databaseChanges(const std::optional<ChangeToken>&, int) override { fail(); }
    ZoneChangesPage zoneChanges(const ZoneID&, const std::optional<ChangeToken>&, const std::optional<QStringList>&, int) override
    {
        fail();
    }
    ModifyRecordsOutcome modifyRecords(const QList<Record>&, const QList<RecordID>&, SavePolicy, bool) override { fail(); }
    QList<QPair<RecordID, Result<Record>>> fetchRecords(const QList<RecordID>&, const std::optional<QStringList>&) override
    {
        fail();
    }

private:
    // Being noreturn, it lets the methods above end without returning a value.
    [[noreturn]] void fail() { throw makeError(ErrorCode::NotAuthenticated, m_reason); }
    QString m_reason;
};

} // namespace

// Gives an empty text for a usable address. Plain http would send the password unencrypted over
// the network, so it is accepted only when the host is this machine.
QString WebDavCloud::refusalReason(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("The sync location is not a valid URL");
    if (url.scheme() == QLatin1String("https"))
        return {};
    if (url.scheme() == QLatin1String("http")) {
        // A host name gives a null address, as nothing is looked up here. Apart from "localhost",
        // only a literal loopback address passes.
        const QHostAddress address(url.host());
        if (url.host() == QLatin1String("localhost") || (!address.isNull() && address.isLoopback()))
            return {};
        return QStringLiteral("Plain http is only allowed to this machine; use https");
    }
    return QStringLiteral("The sync location must be an https:// URL");
}

// Goes by the text of the host alone, without asking DNS. A name that merely resolves to an
// address in the local network therefore counts as not local, unless it ends in .local or
// .localhost.
bool WebDavCloud::isLocalServer(const QUrl& url)
{
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")) || host.endsWith(QLatin1String(".local")))
        return true;
    QHostAddress address;
    if (!address.setAddress(host))
        return false;
    if (address.isLoopback() || address.isLinkLocal() || address.isUniqueLocalUnicast() || address.isSiteLocal())
        return true;
    // The private IPv4 ranges. The middle one covers second numbers from 16 to 31.
    for (const char* subnet : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(subnet))))
            return true;
    }
    return false;
}

// Makes one name per account from location and user. It serves as the user's record name and as
// part of the cache folder's name, so a change here would give existing users a new identity and
// an empty cache.
QString WebDavCloud::userRecordName(const QUrl& url, const QString& user)
{
    QUrl canonical = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::NormalizePathSegments
                                  | QUrl::StripTrailingSlash);
    canonical.setScheme(canonical.scheme().toLower());
    canonical.setHost(canonical.host().toLower());
    // A standard port written out means the same as none, so it is removed; likewise capital
    // letters in the host and a slash at the end make no difference.
    if ((canonical.scheme() == QLatin1String("https") && canonical.port() == 443)
        || (canonical.scheme() == QLatin1String("http") && canonical.port() == 80))
        canonical.setPort(-1);
    // The newline separates the address from the user, so that characters moved from one to the
    // other give a different name.
    const QByteArray key = canonical.toString(QUrl::FullyEncoded).toUtf8() + '\n' + user.toUtf8();
    return QLatin1Char('_') + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Md5).toHex());
}

std::shared_ptr<Backend> WebDavCloud::makeBackend(const Location& location, const QString& containerIdentifier,
                                                  const Options& options)
{
    // A refused location does not throw: the caller gets a back end that reports no account and
    // gives the reason on use.
    const QString refusal = refusalReason(location.url);
    if (!refusal.isEmpty())
        return makeSignedOutBackend(refusal);
    auto backend = std::make_shared<WebDavBackend>(location, containerIdentifier, options);
    // A separate step after make_shared, since the timer needs a weak pointer to the finished
    // object.
    backend->startPolling();
    return backend;
}

void WebDavCloud::setInteractive(bool interactive)
{
    // exchange() returns the old value, so timers are armed anew only on a real change, not on
    // each repeated call.
    if (g_interactive.exchange(interactive) != interactive)
        WebDavBackend::paceChanged();
}

void WebDavCloud::setSessionActive(bool active)
{
    if (g_sessionActive.exchange(active) != active)
        WebDavBackend::paceChanged();
}

void WebDavCloud::setNetworkUp(bool up)
{
    // When the network returns, the time since the last look counts, so a look that fell due in
    // the meantime is not put off by another interval.
    if (g_networkUp.exchange(up) != up)
        WebDavBackend::paceChanged();
}

// The time between two looks, or nothing when there is no point in looking. It uses only its
// arguments, so the pace can be worked out without a running back end.
std::optional<int> WebDavCloud::pollIntervalMs(const PollPace& pace, const Options& options)
{
    // A server on this machine or the local network may still answer when the network is reported
    // as down, so looks at it go on.
    if (!pace.networkUp && !pace.localServer)
        return std::nullopt;
    const int active = std::max(1, options.interactivePollIntervalMs);
    // The quick pace needs an active session and a server that can answer "unchanged" cheaply;
    // otherwise each look would load the whole state.json.
    int interval = pace.sessionActive && pace.conditional ? active : std::max(active, options.pollIntervalMs);
    if (pace.failures > 0) {
        // Doubles with each failure. With 5 seconds active and a limit of 600, one failure gives
        // 10 seconds, three give 40, and eight would give 1280 and are held at 600. The shift
        // stops at 20 to stay within 64 bits, and the result is never shorter than the normal
        // interval.
        const qint64 backoff = qint64(active) << std::min(pace.failures, 20);
        interval = int(std::max<qint64>(interval, std::min<qint64>(backoff, std::max(options.maxPollBackoffMs, interval))));
    }
    return interval;
}

WebDavCloud::LookCounts WebDavCloud::lookCounts(const std::shared_ptr<Backend>& backend)
{
    // Any other kind of back end, or a null pointer, gives counts of zero.
    auto* webdav = dynamic_cast<WebDavBackend*>(backend.get());
    return webdav ? webdav->lookCounts() : LookCounts();
}

// Unlike lookCounts(), this throws for another kind of back end, because the caller asked for work
// that cannot be done.
void WebDavCloud::compact(const std::shared_ptr<Backend>& backend)
{
    auto* webdav = dynamic_cast<WebDavBackend*>(backend.get());
    if (!webdav)
        throw makeError(ErrorCode::InvalidArguments, QStringLiteral("Not a WebDAV back end"));
    webdav->compactNow();
}

std::shared_ptr<Backend> makeSignedOutBackend(const QString& reason) { return std::make_shared<SignedOutBackend>(reason); }

} // namespace platform::cloud
