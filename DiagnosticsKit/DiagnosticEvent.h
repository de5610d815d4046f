#pragma once

#include "Platform/Core/Json.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <compare>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

// Severity of a diagnostic event, ordered debug < info < notice < error < fault.
enum class DiagnosticLevel { debug, info, notice, error, fault };

namespace DiagnosticLevels {
QString rawValue(DiagnosticLevel level);
std::optional<DiagnosticLevel> fromRawValue(const QString& text);
const std::vector<DiagnosticLevel>& allCases();
} // namespace DiagnosticLevels

enum class DiagnosticOutcome { success, failure, timeout, denied, cancelled, recovered };

namespace DiagnosticOutcomes {
QString rawValue(DiagnosticOutcome outcome);
std::optional<DiagnosticOutcome> fromRawValue(const QString& text);
const std::vector<DiagnosticOutcome>& allCases();
} // namespace DiagnosticOutcomes

// A non-empty text naming an event ("app.launch"). An empty text stops the process.
class DiagnosticEventName {
public:
    DiagnosticEventName(const QString& rawValue);
    DiagnosticEventName(const char* rawValue)
        : DiagnosticEventName(QString::fromUtf8(rawValue))
    {
    }
    const QString& rawValue() const { return m_rawValue; }
    bool operator==(const DiagnosticEventName&) const = default;

    static const DiagnosticEventName& appLaunch();
    static const DiagnosticEventName& appTerminate();

private:
    QString m_rawValue;
};

// A non-empty text naming the recording process within its application.
class DiagnosticProcess {
public:
    DiagnosticProcess(const QString& rawValue);
    DiagnosticProcess(const char* rawValue)
        : DiagnosticProcess(QString::fromUtf8(rawValue))
    {
    }
    const QString& rawValue() const { return m_rawValue; }
    bool operator==(const DiagnosticProcess&) const = default;

    static const DiagnosticProcess& main();

private:
    QString m_rawValue;
};

size_t qHash(const DiagnosticEventName& name, size_t seed = 0);
size_t qHash(const DiagnosticProcess& process, size_t seed = 0);

struct DiagnosticSource {
    // An empty application stops the process.
    DiagnosticSource(const QString& application, DiagnosticProcess process);

    QString application;
    DiagnosticProcess process;

    bool operator==(const DiagnosticSource&) const = default;

private:
    friend struct DiagnosticEventCoding;
    struct Unchecked {};
    DiagnosticSource(Unchecked, QString application, DiagnosticProcess process)
        : application(std::move(application))
        , process(std::move(process))
    {
    }
};

struct DiagnosticDuration {
    qint64 milliseconds = 0;

    explicit DiagnosticDuration(qint64 ms = 0)
        : milliseconds(ms)
    {
    }
    // Seconds to whole milliseconds, halves away from zero, clamped to 64 bits; NaN gives 0.
    static DiagnosticDuration fromSeconds(double seconds);

    bool operator==(const DiagnosticDuration&) const = default;
};

// One metadata value: text, 64-bit integer, double or Boolean.
class DiagnosticValue {
public:
    enum class Kind { string, integer, double_, boolean };

    DiagnosticValue(const QString& value)
        : m_value(value)
    {
    }
    DiagnosticValue(const char* value)
        : m_value(QString::fromUtf8(value))
    {
    }
    DiagnosticValue(int value)
        : m_value(qint64(value))
    {
    }
    DiagnosticValue(long value)
        : m_value(qint64(value))
    {
    }
    DiagnosticValue(long long value)
        : m_value(qint64(value))
    {
    }
    DiagnosticValue(double value)
        : m_value(value)
    {
    }
    DiagnosticValue(bool value)
        : m_value(value)
    {
    }

    Kind kind() const { return Kind(m_value.index()); }
    const QString* string() const { return std::get_if<QString>(&m_value); }
    const qint64* integer() const { return std::get_if<qint64>(&m_value); }
    const double* doubleValue() const { return std::get_if<double>(&m_value); }
    const bool* boolean() const { return std::get_if<bool>(&m_value); }

    // The payload as a plain value: QString, qint64, double or bool.
    QVariant plainValue() const;

    // Same kind and equal payloads (a NaN equals nothing; 0.0 equals -0.0).
    bool operator==(const DiagnosticValue& other) const { return m_value == other.m_value; }

private:
    std::variant<QString, qint64, double, bool> m_value;
};

class DiagnosticMetadata {
public:
    using Values = std::map<QString, DiagnosticValue>;

    DiagnosticMetadata() = default;
    DiagnosticMetadata(Values values)
        : values(std::move(values))
    {
    }
    // A repeated key: the later pair wins.
    DiagnosticMetadata(std::initializer_list<std::pair<QString, DiagnosticValue>> pairs);

    std::optional<DiagnosticValue> value(const QString& key) const;
    // Nothing removes the entry.
    void set(const QString& key, std::optional<DiagnosticValue> value);
    bool isEmpty() const { return values.empty(); }
    QVariantMap propertyDictionary() const;

    bool operator==(const DiagnosticMetadata&) const = default;

    Values values;
};

struct DiagnosticEvent {
    static constexpr qint64 currentSchema = 1;

    DiagnosticEvent(qint64 schema, QUuid id, QDateTime timestamp, DiagnosticLevel level, DiagnosticEventName name,
                    DiagnosticSource source, QUuid launchID, std::optional<DiagnosticOutcome> outcome,
                    std::optional<qint64> durationMilliseconds, std::optional<QString> summary,
                    DiagnosticMetadata metadata);

    qint64 schema;
    QUuid id;
    QDateTime timestamp;
    DiagnosticLevel level;
    DiagnosticEventName name;
    DiagnosticSource source;
    QUuid launchID;
    std::optional<DiagnosticOutcome> outcome;
    std::optional<qint64> durationMilliseconds;
    std::optional<QString> summary;
    DiagnosticMetadata metadata;

    bool operator==(const DiagnosticEvent&) const = default;
};

// The JSON form of the event model. Dates go through the given coders so each
// file format decides its own date text.
struct DiagnosticEventCoding {
    using Json = platform::json::Sorted;
    using DateEncoder = Json (*)(const QDateTime&);
    using DateDecoder = QDateTime (*)(const Json&);

    static Json encode(const DiagnosticEvent& event, DateEncoder encodeDate);
    // Throws platform::Error when the object is not an event.
    static DiagnosticEvent decode(const Json& json, DateDecoder decodeDate);

    static Json encode(const DiagnosticValue& value);
    static DiagnosticValue decodeValue(const Json& json);
    static Json encode(const DiagnosticMetadata& metadata);
    static Json encode(const DiagnosticSource& source);
    static Json encode(const DiagnosticDuration& duration);
};
