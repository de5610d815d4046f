#pragma once

// Values of the cloud database: zone and record identifiers, field values,
// records with their system fields, zones, subscriptions and change tokens.

#include <QByteArray>
#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>

namespace platform::cloud {

// Owner name meaning "the signed-in user".
inline const QString CurrentUserDefaultName = QStringLiteral("__defaultOwner__");
// The zone every database has.
inline const QString DefaultZoneName = QStringLiteral("_defaultZone");

struct ZoneID {
    QString zoneName;
    QString ownerName = CurrentUserDefaultName;

    ZoneID() = default;
    explicit ZoneID(QString name, QString owner = CurrentUserDefaultName)
        : zoneName(std::move(name)), ownerName(std::move(owner))
    {
    }
    bool operator==(const ZoneID&) const = default;
    bool operator<(const ZoneID& o) const
    {
        return zoneName != o.zoneName ? zoneName < o.zoneName : ownerName < o.ownerName;
    }
    QString description() const { return zoneName + QLatin1Char(':') + ownerName; }
};

struct RecordID {
    QString recordName;
    ZoneID zoneID;

    RecordID() = default;
    explicit RecordID(QString name, ZoneID zone = ZoneID(DefaultZoneName))
        : recordName(std::move(name)), zoneID(std::move(zone))
    {
    }
    bool operator==(const RecordID&) const = default;
    bool operator<(const RecordID& o) const
    {
        return recordName != o.recordName ? recordName < o.recordName : zoneID < o.zoneID;
    }
};

inline size_t qHash(const ZoneID& z, size_t seed = 0) { return qHashMulti(seed, z.zoneName, z.ownerName); }
inline size_t qHash(const RecordID& r, size_t seed = 0) { return qHashMulti(seed, r.recordName, r.zoneID); }

struct Reference {
    enum class Action { None = 0, DeleteSelf = 1 };
    RecordID recordID;
    Action action = Action::None;
    bool operator==(const Reference&) const = default;
};

// A file that travels beside the record. Fetched assets point into the
// back end's own storage; treat those files as read-only.
struct Asset {
    QString filePath;
    bool operator==(const Asset&) const = default;
};

class FieldValue;
using FieldList = QList<FieldValue>;

// One field value: text, bytes, integer or floating-point number, date,
// reference, asset, or a list of these (lists do not nest).
class FieldValue {
public:
    enum class Type { Null, String, Bytes, Int, Double, Date, Reference, Asset, List };

    FieldValue() = default;
    FieldValue(const QString& v) : m_v(v) {}
    FieldValue(const char* v) : m_v(QString::fromUtf8(v)) {}
    FieldValue(const QByteArray& v) : m_v(v) {}
    FieldValue(qint64 v) : m_v(v) {}
    FieldValue(int v) : m_v(qint64(v)) {}
    FieldValue(bool v) : m_v(qint64(v ? 1 : 0)) {}
    FieldValue(double v) : m_v(v) {}
    FieldValue(const QDateTime& v) : m_v(v) {}
    FieldValue(const cloud::Reference& v) : m_v(v) {}
    FieldValue(const cloud::Asset& v) : m_v(v) {}
    static FieldValue list(const FieldList& items);

    Type type() const { return Type(m_v.index()); }
    bool isNull() const { return type() == Type::Null; }
    QString toString() const;
    QByteArray toBytes() const;
    qint64 toInt() const;
    double toDouble() const;
    QDateTime toDate() const;
    cloud::Reference toReference() const;
    cloud::Asset toAsset() const;
    FieldList toList() const;

    bool operator==(const FieldValue& other) const;

private:
    std::variant<std::monostate, QString, QByteArray, qint64, double, QDateTime, cloud::Reference, cloud::Asset,
                 std::shared_ptr<const FieldList>>
        m_v;
};

// A record: type, ID, fields, and the system fields the service keeps
// (change tag, creation and modification dates). Setting a field marks its
// key changed; a saved or fetched record starts with no changed keys.
class Record {
public:
    Record() = default;
    Record(QString recordType, RecordID recordID);

    const QString& recordType() const { return m_type; }
    const RecordID& recordID() const { return m_id; }
    // Empty until the record has been saved.
    const QString& recordChangeTag() const { return m_changeTag; }
    const QDateTime& creationDate() const { return m_created; }
    const QDateTime& modificationDate() const { return m_modified; }

    FieldValue value(const QString& key) const { return m_fields.value(key); }
    bool hasValue(const QString& key) const { return m_fields.contains(key); }
    // A null value removes the field (sent to the service as a removal).
    void setValue(const QString& key, const FieldValue& value);
    // Keys that have values, sorted.
    QStringList allKeys() const { return m_fields.keys(); }
    QStringList changedKeys() const;
    const QMap<QString, FieldValue>& fields() const { return m_fields; }
    bool containsAsset() const;

    // The service's system fields, as bytes to be stored outside the service,
    // and the record (no fields, no changed keys) made from them again.
    QByteArray encodedSystemFields() const;
    static std::optional<Record> fromSystemFields(const QByteArray& bytes);

    // Used by the back ends.
    void setSystemFields(const QString& changeTag, const QDateTime& created, const QDateTime& modified);
    void clearChangedKeys() { m_changed.clear(); }
    void setFieldsUnchanged(const QMap<QString, FieldValue>& fields)
    {
        m_fields = fields;
        m_changed.clear();
    }

    bool operator==(const Record& other) const;

private:
    QString m_type;
    RecordID m_id;
    QString m_changeTag;
    QDateTime m_created;
    QDateTime m_modified;
    QMap<QString, FieldValue> m_fields;
    QSet<QString> m_changed;
};

// Estimated bytes a record takes on the wire, assets not counted.
qint64 recordPayloadSize(const Record& record);

struct Zone {
    ZoneID zoneID;
    bool operator==(const Zone&) const = default;
};

// A subscription to every change of the database; pushes are silent
// (content-available) when shouldSendContentAvailable is set.
struct Subscription {
    QString subscriptionID;
    bool shouldSendContentAvailable = false;
    bool operator==(const Subscription&) const = default;
};

// Where a change feed stands. Opaque; stored as bytes and made again from them.
class ChangeToken {
public:
    ChangeToken() = default;
    QByteArray toBytes() const { return m_data; }
    // Nothing when the bytes are not a token.
    static std::optional<ChangeToken> fromBytes(const QByteArray& bytes);
    bool operator==(const ChangeToken&) const = default;
    QString description() const { return QString::fromLatin1(m_data.toHex()); }

    // For the back ends: a token names a store generation, a feed and a position.
    struct Parts {
        QByteArray storeID;
        QString feed;  // "" for the database feed, else the zone's key
        qint64 epoch = 0;
        qint64 position = 0;
        // The token horizon of the store when the token was given.
        qint64 horizon = 0;
    };
    static ChangeToken make(const Parts& parts);
    std::optional<Parts> parts() const;

private:
    QByteArray m_data;
};

enum class SavePolicy { IfServerRecordUnchanged = 0, ChangedKeys = 1, AllKeys = 2 };

enum class ZoneDeletionReason { Deleted = 0, Purged = 1, EncryptedDataReset = 2 };

enum class AccountStatus { CouldNotDetermine = 0, Available = 1, Restricted = 2, NoAccount = 3, TemporarilyUnavailable = 4 };

// Posted on the default notification centre when the signed-in account changes.
inline const QString AccountChangedNotification = QStringLiteral("CKAccountChangedNotification");

// Byte encoding of field maps, for back ends that store records (bounded
// reads: damaged bytes give nothing).
QByteArray encodeFields(const QMap<QString, FieldValue>& fields);
std::optional<QMap<QString, FieldValue>> decodeFields(const QByteArray& bytes);

} // namespace platform::cloud

Q_DECLARE_METATYPE(platform::cloud::Record)
Q_DECLARE_METATYPE(platform::cloud::RecordID)
Q_DECLARE_METATYPE(platform::cloud::ZoneID)
