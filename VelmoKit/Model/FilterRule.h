#pragma once

#include "Platform/Core/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <variant>

// The rule of a smart list as plain values, and its stored JSON form:
//   {"ruleName":"Today","composeType":1,"predicateTypes":[{"creationDate":{"dynamicDate":"today"}}]}
// Decoding throws platform::Error in the Cocoa coder domain (4864 corrupt,
// 4865 missing value); the reason is under Error::DebugDescriptionKey.

// How the conditions of a rule combine.
enum class ComposeType : int { any = 0, all = 1 };
inline constexpr std::array<ComposeType, 2> allComposeTypes{ComposeType::any, ComposeType::all};
std::optional<ComposeType> composeTypeFromRawValue(qint64 raw);

// A period relative to the moment a list is shown.
enum class DynamicDateType { today, yesterday, thisWeek, thisMonth, thisYear };
inline constexpr std::array<DynamicDateType, 5> allDynamicDateTypes{
    DynamicDateType::today, DynamicDateType::yesterday, DynamicDateType::thisWeek, DynamicDateType::thisMonth,
    DynamicDateType::thisYear};
QString rawValue(DynamicDateType type);
std::optional<DynamicDateType> dynamicDateTypeFromRawValue(const QString& raw);

// When an item was copied: a dynamic period or a fixed date.
class CreationDateType {
public:
    static CreationDateType dynamicDate(DynamicDateType type) { return CreationDateType(type); }
    static CreationDateType staticDate(const QDateTime& date) { return CreationDateType(date.toUTC()); }

    bool isDynamic() const { return std::holds_alternative<DynamicDateType>(m_value); }
    // Valid only for the matching case.
    DynamicDateType dynamicValue() const { return std::get<DynamicDateType>(m_value); }
    const QDateTime& staticValue() const { return std::get<QDateTime>(m_value); }

    bool operator==(const CreationDateType& other) const = default;

private:
    explicit CreationDateType(std::variant<DynamicDateType, QDateTime> value)
        : m_value(std::move(value))
    {
    }
    std::variant<DynamicDateType, QDateTime> m_value;
};

// One condition of a rule.
class PredicateType {
public:
    enum class Kind { appBundleID, creationDate, uniformType, containText, fileExtension };
    static constexpr std::array<Kind, 5> allKinds{Kind::appBundleID, Kind::creationDate, Kind::uniformType,
                                                  Kind::containText, Kind::fileExtension};
    static QString rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(const QString& raw);
    // The condition a new editor row of the kind starts with.
    static PredicateType defaultPredicate(Kind kind);

    static inline const QString defaultAppBundleID = QStringLiteral("com.apple.finder");

    static PredicateType appBundleID(const QString& value) { return PredicateType(Kind::appBundleID, value); }
    static PredicateType creationDate(const CreationDateType& value) { return PredicateType(value); }
    static PredicateType uniformType(const QString& value) { return PredicateType(Kind::uniformType, value); }
    static PredicateType containText(const QString& value) { return PredicateType(Kind::containText, value); }
    static PredicateType fileExtension(const QString& value) { return PredicateType(Kind::fileExtension, value); }

    Kind kind() const { return m_kind; }
    // The payload of the four string kinds (empty for creationDate).
    const QString& stringValue() const { return m_string; }
    // The payload of creationDate; nothing for the other kinds.
    const std::optional<CreationDateType>& creationDateValue() const { return m_date; }

    // "App Bundle ID: …", "Static Date: …", "Dynamic Date: today", "Content Type: …",
    // "Contain Text: …", "File Extension: …".
    QString debugDescription() const;

    // " *.PDF " -> "pdf"; nothing when only "*", "." and white space remain.
    static std::optional<QString> normalizedFileExtension(const QString& text);

    bool operator==(const PredicateType& other) const = default;

private:
    PredicateType(Kind kind, QString value)
        : m_kind(kind)
        , m_string(std::move(value))
    {
    }
    explicit PredicateType(const CreationDateType& date)
        : m_kind(Kind::creationDate)
        , m_date(date)
    {
    }
    Kind m_kind;
    QString m_string;
    std::optional<CreationDateType> m_date;
};

struct FilterRule {
    QString ruleName;
    ComposeType composeType = ComposeType::all;
    QList<PredicateType> predicateTypes;

    // Empty name, all, one condition: created today.
    static FilterRule defaultRule();

    // Compact JSON of the stored form.
    QByteArray encode() const;
    // Throws platform::Error (see above).
    static FilterRule decode(const QByteArray& json);

    bool operator==(const FilterRule& other) const = default;
};

size_t qHash(const CreationDateType& value, size_t seed = 0);
size_t qHash(const PredicateType& value, size_t seed = 0);
size_t qHash(const FilterRule& value, size_t seed = 0);

// The JSON values of each type (Ordered keeps the members in declared order).
namespace filterrulejson {
platform::json::Ordered encode(const CreationDateType& value);
platform::json::Ordered encode(const PredicateType& value);
platform::json::Ordered encode(const FilterRule& value);
CreationDateType decodeCreationDate(const platform::json::Ordered& json);
PredicateType decodePredicateType(const platform::json::Ordered& json);
FilterRule decodeFilterRule(const platform::json::Ordered& json);
} // namespace filterrulejson
