#pragma once

// The release notes manifest: the JSON document of the what's-new feed, its
// value types, the validating decoder (strict or lenient) and the encoder.

#include "Platform/Core/Error.h"
#include "Platform/Core/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>
#include <optional>
#include <set>
#include <vector>

// ---- enumerations -----------------------------------------------------------

enum class ReleaseNotePlatform { iOS, macOS };
enum class ReleaseNotePresentation { automatic, manual };
enum class ReleaseNoteTint { blue, green, indigo, orange, pink, purple, red, teal, yellow, gray };
enum class ReleaseNoteSectionKind { new_, improved, fixed };

QString rawValue(ReleaseNotePlatform value);
QString rawValue(ReleaseNotePresentation value);
QString rawValue(ReleaseNoteTint value);
QString rawValue(ReleaseNoteSectionKind value);

// The case of a JSON string (exact, case-sensitive match); nothing when unknown.
template<class E>
std::optional<E> fromRawValue(const QString& text);
template<> std::optional<ReleaseNotePlatform> fromRawValue<ReleaseNotePlatform>(const QString& text);
template<> std::optional<ReleaseNotePresentation> fromRawValue<ReleaseNotePresentation>(const QString& text);
template<> std::optional<ReleaseNoteTint> fromRawValue<ReleaseNoteTint>(const QString& text);
template<> std::optional<ReleaseNoteSectionKind> fromRawValue<ReleaseNoteSectionKind>(const QString& text);

// Every case in declaration order (platforms, tints and section kinds).
template<class E>
const std::vector<E>& allCases();
template<> const std::vector<ReleaseNotePlatform>& allCases<ReleaseNotePlatform>();
template<> const std::vector<ReleaseNoteTint>& allCases<ReleaseNoteTint>();
template<> const std::vector<ReleaseNoteSectionKind>& allCases<ReleaseNoteSectionKind>();

// The platform whose notes this build reads. The feed only knows "ios" and
// "macos"; the desktop build reads the "macos" entries.
inline constexpr ReleaseNotePlatform currentReleaseNotePlatform = ReleaseNotePlatform::macOS;

// ---- localised text -----------------------------------------------------------

struct ReleaseNoteText {
    // Language identifier -> text, both trimmed and non-empty, at least one entry.
    std::map<QString, QString> values;

    // "en": the language used when no preferred language matches.
    static inline const QString fallbackLanguage = QStringLiteral("en");

    // Trims keys and values of white space and line breaks and keeps the
    // pairs where both are non-empty; nothing when no pair is left.
    static std::optional<ReleaseNoteText> make(const std::map<QString, QString>& values);

    // The key of `values` to show for the preferred languages (most preferred
    // first), or nothing.
    std::optional<QString> resolvedLanguage(const QStringList& preferredLanguages) const;
    // The text under resolvedLanguage(), or nothing.
    std::optional<QString> resolved(const QStringList& preferredLanguages) const;

    bool operator==(const ReleaseNoteText&) const = default;
};

// ---- manifest values ------------------------------------------------------------

struct ReleaseNoteTarget {
    qint64 minBuild = 0;
    bool operator==(const ReleaseNoteTarget&) const = default;
};

struct ReleaseNoteHighlight {
    QString symbol;
    ReleaseNoteTint tint = ReleaseNoteTint::blue;
    ReleaseNoteText title;
    ReleaseNoteText detail;
    std::optional<std::set<ReleaseNotePlatform>> platforms;
    bool operator==(const ReleaseNoteHighlight&) const = default;
};

struct ReleaseNoteItem {
    ReleaseNoteText text;
    std::optional<std::set<ReleaseNotePlatform>> platforms;
    bool operator==(const ReleaseNoteItem&) const = default;
};

struct ReleaseNoteSection {
    ReleaseNoteSectionKind kind = ReleaseNoteSectionKind::new_;
    std::vector<ReleaseNoteItem> items;
    bool operator==(const ReleaseNoteSection&) const = default;
};

struct ReleaseNoteContent;

struct ReleaseNote {
    QString id;
    QDateTime publishedAt;
    ReleaseNotePresentation presentation = ReleaseNotePresentation::manual;
    std::map<ReleaseNotePlatform, ReleaseNoteTarget> targets;
    ReleaseNoteText title;
    std::optional<ReleaseNoteText> subtitle;
    std::vector<ReleaseNoteHighlight> highlights;
    std::vector<ReleaseNoteSection> sections;

    bool operator==(const ReleaseNote&) const = default;

    // Decodes one note object (no duplicate-id check).
    static ReleaseNote decode(const QByteArray& bytes, bool strict);

    // The note as shown on `platform` in the preferred languages (ReleaseNotesSelection.h).
    std::optional<ReleaseNoteContent> content(ReleaseNotePlatform platform, const QStringList& preferredLanguages) const;
};

struct ReleaseNotesManifest {
    qint64 schemaVersion = 1;
    std::vector<ReleaseNote> notes;

    static constexpr qint64 supportedSchemaVersion = 1;

    bool operator==(const ReleaseNotesManifest&) const = default;

    // Decodes a manifest. Strict mode fails on anything the lenient mode
    // would drop. Throws platform::Error: a decoding error (Cocoa domain,
    // ReleaseNotesDecoding::codingPathKey and the message as the debug
    // description for the manifest's own rules) or
    // ReleaseNotesManifestError::unsupportedSchemaVersion.
    static ReleaseNotesManifest decode(const QByteArray& bytes, bool strict);
    // The same with a decoder user-info map: only a Boolean under
    // ReleaseNotesDecoding::strictKey selects strict mode.
    static ReleaseNotesManifest decode(const QByteArray& bytes, const QVariantMap& userInfo);

    // Pretty-printed JSON, keys sorted at every level, "/" unescaped.
    QByteArray encoded() const;
};

namespace ReleaseNotesDecoding {
inline const QString strictKey = QStringLiteral("VelmoReleaseNotes.strict");
// User-info key of a decoding error: the coding path (QStringList).
inline const QString codingPathKey = QStringLiteral("codingPath");
} // namespace ReleaseNotesDecoding

namespace ReleaseNotesManifestError {
inline const QString domain = QStringLiteral("VelmoKit.ReleaseNotesManifestError");
enum : qint64 { unsupportedSchemaVersion = 1 };
// User-info key holding the schema version read.
inline const QString schemaVersionKey = QStringLiteral("schemaVersion");
platform::Error makeUnsupportedSchemaVersion(qint64 version);
} // namespace ReleaseNotesManifestError

// JSON form of each value, for writing inside other documents.
platform::json::Sorted toJson(const ReleaseNoteText& value);
platform::json::Sorted toJson(const ReleaseNoteTarget& value);
platform::json::Sorted toJson(const ReleaseNoteHighlight& value);
platform::json::Sorted toJson(const ReleaseNoteItem& value);
platform::json::Sorted toJson(const ReleaseNoteSection& value);
platform::json::Sorted toJson(const ReleaseNote& value);
platform::json::Sorted toJson(const ReleaseNotesManifest& value);
