#pragma once

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Core/Json.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>
#include <variant>

// A fetched record whose to-one relations wait for their target records.
//
// Stored as UTF-8 JSON bytes under "kPendingRelationsDefaultsKey": an array
// of {"recordType", "primaryKey", "primaryValue": {"string"|"int64": {"_0": v}},
// "relations": {name: record name}, "recordUpdateDate" (only when present),
// "createdAt", "strikes"}, dates as seconds since 2001.
struct PendingRelation {
    // "5" and 5 are different values (the case takes part in equality and hashing).
    struct PrimaryValue {
        std::variant<QString, qint64> value;
        static PrimaryValue string(const QString& s) { return {s}; }
        static PrimaryValue int64(qint64 n) { return {n}; }
        bool isString() const { return std::holds_alternative<QString>(value); }
        // The payload as text: the string, or the decimal integer.
        QString text() const;
        bool operator==(const PrimaryValue&) const = default;
    };

    QString recordType;
    QString primaryKey;
    PrimaryValue primaryValue;
    QMap<QString, QString> relations;
    std::optional<QDateTime> recordUpdateDate;
    QDateTime createdAt;
    qint64 strikes = 0;

    bool operator==(const PendingRelation&) const = default;

    // recordType + "#" + the primary value's text: the merge key.
    QString description() const { return recordType + QLatin1Char('#') + primaryValue.text(); }

    platform::json::Ordered toJson() const;
    // Throws platform::Error on a missing or mistyped member.
    static PendingRelation fromJson(const platform::json::Ordered& json);

    static QByteArray encodeList(const QList<PendingRelation>& list);
    static QList<PendingRelation> decodeList(const QByteArray& bytes);
};

size_t qHash(const PendingRelation::PrimaryValue& value, size_t seed = 0);

// The key that identifies a record's local object (the mapping's entry for
// its type, else "recordID") and the record's value under it (the record
// name for "recordID", else the field, absent when there is none).
std::pair<QString, std::optional<platform::cloud::FieldValue>>
primaryValue(const platform::cloud::Record& record, const QMap<QString, QString>& primaryKeyMapping);

// The entry for a record with reference fields and a usable primary value
// (text, or a number that is exactly a 64-bit integer); none otherwise.
std::optional<PendingRelation> makePendingRelation(const platform::cloud::Record& record,
                                                   const QMap<QString, QString>& primaryKeyMapping);
