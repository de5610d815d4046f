/*
 * Turns release-notes JSON into typed notes and back, and picks the language in which a text is
 * shown. Decoding goes down from the manifest through notes to sections, items and texts, carrying
 * a path that tells where an error arose. In strict mode a bad entry fails the whole document; in
 * lenient mode list elements that fail are stepped over and unknown names are skipped or replaced,
 * so one bad entry need not cost the rest. The name tables at the top serve both directions. The
 * language parser's answers are shared between threads behind a mutex.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesManifest.h"

#include "Platform/Core/DateFormat.h"
#include "Platform/Core/LocaleIdentifier.h"

#include <QHash>
#include <QMutex>
#include <QRegularExpression>

#include <algorithm>

using platform::Error;
using Json = platform::json::Sorted;
namespace pj = platform::json;

// ---- enumerations -----------------------------------------------------------

namespace {

// The position of a name is the numeric value of its enumerator: nameOf() indexes with the value
// and parseName() casts the position back, so "macos" stands for value 1. A new enumerator needs
// its name at the matching position, or later names shift and nameOf() can read past the end.
template<class E>
struct Names;
template<> struct Names<ReleaseNotePlatform> {
    static constexpr const char* list[] = {"ios", "macos"};
};
template<> struct Names<ReleaseNotePresentation> {
    static constexpr const char* list[] = {"auto", "manual"};
};
template<> struct Names<ReleaseNoteTint> {
    static constexpr const char* list[] = {"blue", "green", "indigo", "orange", "pink",
                                           "purple", "red", "teal", "yellow", "gray"};
};
template<> struct Names<ReleaseNoteSectionKind> {
    static constexpr const char* list[] = {"new", "improved", "fixed"};
};

template<class E>
QString nameOf(E value)
{
    return QString::fromLatin1(Names<E>::list[int(value)]);
}

// The match is exact and case-sensitive: "ios" gives value 0, "iOS" gives nothing. Callers decide
// whether an unknown name is an error.
template<class E>
std::optional<E> parseName(const QString& text)
{
    int i = 0;
    for (const char* name : Names<E>::list) {
        if (text == QLatin1String(name))
            return E(i);
        ++i;
    }
    return std::nullopt;
}

template<class E>
std::vector<E> casesOf()
{
    std::vector<E> out;
    for (size_t i = 0; i < std::size(Names<E>::list); ++i)
        out.push_back(E(i));
    return out;
}

} // namespace

QString rawValue(ReleaseNotePlatform value) { return nameOf(value); }
QString rawValue(ReleaseNotePresentation value) { return nameOf(value); }
QString rawValue(ReleaseNoteTint value) { return nameOf(value); }
QString rawValue(ReleaseNoteSectionKind value) { return nameOf(value); }

template<> std::optional<ReleaseNotePlatform> fromRawValue<ReleaseNotePlatform>(const QString& t) { return parseName<ReleaseNotePlatform>(t); }
template<> std::optional<ReleaseNotePresentation> fromRawValue<ReleaseNotePresentation>(const QString& t) { return parseName<ReleaseNotePresentation>(t); }
template<> std::optional<ReleaseNoteTint> fromRawValue<ReleaseNoteTint>(const QString& t) { return parseName<ReleaseNoteTint>(t); }
template<> std::optional<ReleaseNoteSectionKind> fromRawValue<ReleaseNoteSectionKind>(const QString& t) { return parseName<ReleaseNoteSectionKind>(t); }

template<> const std::vector<ReleaseNotePlatform>& allCases<ReleaseNotePlatform>()
{
    // Built once on first use; a static is needed because a reference is returned.
    static const auto cases = casesOf<ReleaseNotePlatform>();
    return cases;
}
template<> const std::vector<ReleaseNoteTint>& allCases<ReleaseNoteTint>()
{
    static const auto cases = casesOf<ReleaseNoteTint>();
    return cases;
}
template<> const std::vector<ReleaseNoteSectionKind>& allCases<ReleaseNoteSectionKind>()
{
    static const auto cases = casesOf<ReleaseNoteSectionKind>();
    return cases;
}

platform::Error ReleaseNotesManifestError::makeUnsupportedSchemaVersion(qint64 version)
{
    Error e(domain, unsupportedSchemaVersion,
            QStringLiteral("The release notes manifest uses schema version %1, which is not supported.").arg(version));
    // The version is stored as a value too, so that callers need not read it out of the message.
    e.setUserInfoValue(schemaVersionKey, version);
    return e;
}

// ---- localised text -----------------------------------------------------------

std::optional<ReleaseNoteText> ReleaseNoteText::make(const std::map<QString, QString>& values)
{
    ReleaseNoteText text;
    for (const auto& [key, value] : values) {
        // Blank entries are dropped after trimming: {"en": " Hi ", "de": " "} becomes {"en":
        // "Hi"}. If nothing is left the result is nothing, so a text made here has at least one
        // value.
        const QString k = key.trimmed();
        const QString v = value.trimmed();
        if (!k.isEmpty() && !v.isEmpty())
            text.values.emplace(k, v); // of two keys that trim alike, the first in order stays
    }
    if (text.values.empty())
        return std::nullopt;
    return text;
}

namespace {

// What two tags are compared by. The script is filled in where the tag leaves it out, so "zh-TW"
// can be matched with "zh-Hant"; the region stays as written, so "en" and "en-US" remain distinct.
struct LanguageParts {
    std::optional<QString> language;
    std::optional<QString> script; // of the maximal form
    std::optional<QString> region; // as written
};

LanguageParts readLanguageParts(const QString& identifier)
{
    const auto parts = platform::text::languageIdentifierParts(identifier);
    LanguageParts out;
    out.language = parts.languageCode;
    out.script = parts.maximalScript ? parts.maximalScript : parts.script;
    out.region = parts.region;
    return out;
}

// Manifests use a handful of language tags over and over; the locale parser
// is the expensive part of resolving a text, so its answers are kept.
LanguageParts languageParts(const QString& identifier)
{
    static QMutex mutex;
    static QHash<QString, LanguageParts> known;
    QMutexLocker lock(&mutex);
    if (auto it = known.constFind(identifier); it != known.constEnd())
        return *it;
    // The slow parse runs without the lock, so other threads are not held up. Two threads may
    // parse the same tag at once; the second insert then stores an equal answer.
    lock.unlock();
    LanguageParts parts = readLanguageParts(identifier);
    lock.relock();
    // Bounds the memory that unusual tags can take up: from 4096 entries on, new tags are parsed
    // on each call and no longer kept.
    if (known.size() < 4096)
        known.insert(identifier, parts);
    return parts;
}

} // namespace

// Goes through the preferred languages in order and returns the first key that fits one of them:
// first a key equal but for case, then one of the same language and script, with the same region
// if possible. An earlier preference with a loose match therefore beats a later one with an exact
// match. With keys "de" and "en-GB", the preferences "en-AU", "de" give "en-GB".
std::optional<QString> ReleaseNoteText::resolvedLanguage(const QStringList& preferredLanguages) const
{
    // std::map keeps the keys in ascending order.
    std::vector<std::pair<QString, LanguageParts>> keys;
    keys.reserve(values.size());
    for (const auto& entry : values)
        keys.emplace_back(entry.first, LanguageParts{});
    bool partsRead = false;

    for (const QString& preferred : preferredLanguages) {
        for (const auto& key : keys)
            if (key.first.compare(preferred, Qt::CaseInsensitive) == 0)
                return key.first;

        const LanguageParts wanted = languageParts(preferred);
        if (!wanted.language)
            continue;
        // The keys are parsed once, and not before an exact comparison has failed, so the common
        // case of an equal tag needs no parsing.
        if (!partsRead) {
            for (auto& key : keys)
                key.second = languageParts(key.first);
            partsRead = true;
        }
        // The pointers refer into "keys", which must not grow or be reordered from here on.
        std::vector<const std::pair<QString, LanguageParts>*> candidates;
        for (const auto& key : keys)
            if (key.second.language && key.second.language == wanted.language && key.second.script == wanted.script)
                candidates.push_back(&key);
        if (candidates.empty())
            continue;
        // Two absent regions count as equal, so "en" prefers a key without a region to "en-GB".
        for (const auto* candidate : candidates)
            if (candidate->second.region == wanted.region)
                return candidate->first;
        // No region fits, so the shortest key stands in as the most general: for "en-AU", "en"
        // wins over "en-GB". On equal length the first in key order stays, so "pt" with "pt-BR"
        // and "pt-PT" gives "pt-BR".
        const auto* shortest = candidates.front();
        for (const auto* candidate : candidates)
            if (candidate->first.size() < shortest->first.size())
                shortest = candidate;
        return shortest->first;
    }
    // Reached when no preference fits or the list is empty. Without a text in the fallback
    // language the result is nothing, even though other languages are present.
    if (values.count(fallbackLanguage))
        return fallbackLanguage;
    return std::nullopt;
}

std::optional<QString> ReleaseNoteText::resolved(const QStringList& preferredLanguages) const
{
    // at() cannot fail here, as resolvedLanguage() returns one of the map's own keys.
    if (auto language = resolvedLanguage(preferredLanguages))
        return values.at(*language);
    return std::nullopt;
}

// ---- decoding ------------------------------------------------------------------

namespace {

using Path = QStringList;

// For values of the right JSON type whose content is not acceptable. The general message is for
// users; the exact cause and the path go into the user info.
Error dataCorrupted(const Path& path, const QString& message)
{
    Error e(platform::ErrorDomain::Cocoa, platform::CocoaError::CoderReadCorrupt,
            QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    e.setUserInfoValue(Error::DebugDescriptionKey, message);
    e.setUserInfoValue(ReleaseNotesDecoding::codingPathKey, path);
    return e;
}

// Adds the path when the error has none yet. The place nearest to the failure sets it, and outer
// levels cannot overwrite it with a less exact one.
Error withPath(Error e, const Path& path)
{
    if (!e.userInfo().contains(ReleaseNotesDecoding::codingPathKey))
        e.setUserInfoValue(ReleaseNotesDecoding::codingPathKey, path);
    return e;
}

// Returns a longer copy, so sibling members can extend the same parent path independently.
Path operator+(const Path& path, const char* key)
{
    Path out = path;
    out.append(QString::fromUtf8(key));
    return out;
}

QString quoted(const QString& s) { return QStringLiteral("\"") + s + QStringLiteral("\"."); }

// Reads one document in strict or lenient mode. The methods throw on a bad value, and leniency
// comes in at fixed places: list() skips failing elements, note() skips failing targets, and
// unknown enumeration names are skipped or replaced. A missing required member throws in both
// modes and thus costs the nearest enclosing list element, or the whole document if there is none.
struct Decoder {
    bool strict = false;

    const Json& requireMember(const Json& object, const char* key, const Path& path) const
    {
        try {
            return pj::member(object, key);
        } catch (Error& e) {
            throw withPath(e, path + key);
        }
    }

    // Absent -> nullptr; present (even null) -> the value.
    static const Json* presentMember(const Json& object, const char* key)
    {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    // "path" must already end in the member's own name; "key" is used just for the message. Null
    // is not a string and throws.
    QString string(const Json& value, const char* key, const Path& path) const
    {
        if (!value.is_string())
            throw withPath(pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("String")), path);
        return pj::qstring(value.get<std::string>());
    }

    void requireObject(const Json& value, const Path& path) const
    {
        if (!value.is_object())
            throw withPath(pj::typeMismatchError(path.isEmpty() ? QString() : path.last(), QStringLiteral("Dictionary")),
                           path);
    }

    // Absent or null: empty; not an array: the enclosing object fails;
    // lenient mode steps over elements that fail.
    template<class T, class F>
    std::vector<T> list(const Json& object, const char* key, const Path& path, F element) const
    {
        std::vector<T> out;
        const Json* value = presentMember(object, key);
        if (!value || value->is_null())
            return out;
        const Path listPath = path + key;
        if (!value->is_array())
            throw withPath(pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("Array")), listPath);
        int index = 0;
        for (const Json& item : *value) {
            // The index counts skipped elements too, so the path names the position in the source:
            // the third note is "Index 2" even if the first was dropped. The temporary byte array
            // lives until the end of the statement, by which time operator+ has copied it.
            const Path itemPath = listPath + QStringLiteral("Index %1").arg(index++).toUtf8().constData();
            try {
                // An element function may also return nothing to be left out without an error, as
                // section() does for an unknown kind.
                if (auto decoded = element(item, itemPath))
                    out.push_back(std::move(*decoded));
            } catch (const Error&) {
                if (strict)
                    throw;
            }
        }
        return out;
    }

    ReleaseNoteText text(const Json& value, const Path& path) const
    {
        requireObject(value, path);
        std::map<QString, QString> map;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Stricter than for blank values: one value that is not a string fails the whole text
            // in both modes, whereas blank ones are dropped by make().
            if (!it->is_string())
                throw withPath(pj::typeMismatchError(pj::qstring(it.key()), QStringLiteral("String")),
                               path + it.key().c_str());
            map.emplace(pj::qstring(it.key()), pj::qstring(it->get<std::string>()));
        }
        auto text = ReleaseNoteText::make(map);
        if (!text)
            throw dataCorrupted(path, QStringLiteral("Localized text needs at least one non-empty value."));
        return *text;
    }

    // Nothing means that no restriction was given; an empty set means that a list was given but
    // named no known platform. In lenient mode ["tvos"] gives the empty set and ["tvos", "ios"]
    // gives {ios}. An element that is not a string throws in both modes.
    std::optional<std::set<ReleaseNotePlatform>> platforms(const Json& object, const Path& path) const
    {
        const Json* value = presentMember(object, "platforms");
        if (!value || value->is_null())
            return std::nullopt;
        const Path p = path + "platforms";
        if (!value->is_array())
            throw withPath(pj::typeMismatchError(QStringLiteral("platforms"), QStringLiteral("Array")), p);
        std::set<ReleaseNotePlatform> out;
        for (const Json& element : *value) {
            const QString name = string(element, "platforms", p);
            if (auto platform = fromRawValue<ReleaseNotePlatform>(name))
                out.insert(*platform);
            else if (strict)
                throw dataCorrupted(p, QStringLiteral("Unknown platform ") + quoted(name));
        }
        return out;
    }

    ReleaseNoteTarget target(const Json& value, const Path& path) const
    {
        requireObject(value, path);
        const Path p = path + "minBuild";
        qint64 minBuild = 0;
        try {
            minBuild = pj::requireInt(value, "minBuild");
        } catch (Error& e) {
            throw withPath(e, p);
        }
        // Zero and negative builds are refused in both modes. In lenient mode note() catches the
        // error and loses just this platform's target.
        if (minBuild <= 0)
            throw dataCorrupted(p, QStringLiteral("minBuild must be a positive build number."));
        return ReleaseNoteTarget{minBuild};
    }

    ReleaseNoteHighlight highlight(const Json& value, const Path& path) const
    {
        requireObject(value, path);
        ReleaseNoteHighlight h;
        // Anchored, so the whole name must fit: "star.fill" passes, while "Star" and an empty
        // string fail.
        static const QRegularExpression symbolPattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9.]{1,128}")));
        const Path symbolPath = path + "symbol";
        h.symbol = string(requireMember(value, "symbol", path), "symbol", symbolPath);
        if (!symbolPattern.match(h.symbol).hasMatch())
            throw dataCorrupted(symbolPath, QStringLiteral("symbol must be an SF Symbol name."));
        // An absent tint leaves the struct's default and an unknown name becomes blue in lenient
        // mode. An explicit null is neither: it counts as present, is not a string, and fails the
        // highlight.
        if (const Json* tint = presentMember(value, "tint")) {
            const QString name = string(*tint, "tint", path + "tint");
            if (auto t = fromRawValue<ReleaseNoteTint>(name))
                h.tint = *t;
            else if (strict)
                throw dataCorrupted(path + "tint", QStringLiteral("Unknown value ") + quoted(name));
            else
                h.tint = ReleaseNoteTint::blue;
        }
        h.title = text(requireMember(value, "title", path), path + "title");
        h.detail = text(requireMember(value, "detail", path), path + "detail");
        h.platforms = platforms(value, path);
        return h;
    }

    ReleaseNoteItem item(const Json& value, const Path& path) const
    {
        requireObject(value, path);
        ReleaseNoteItem i;
        i.text = text(requireMember(value, "text", path), path + "text");
        i.platforms = platforms(value, path);
        return i;
    }

    // Nothing for a section of unknown kind in lenient mode.
    std::optional<ReleaseNoteSection> section(const Json& value, const Path& path) const
    {
        requireObject(value, path);
        const Path kindPath = path + "kind";
        const QString name = string(requireMember(value, "kind", path), "kind", kindPath);
        const auto kind = fromRawValue<ReleaseNoteSectionKind>(name);
        if (!kind) {
            if (strict)
                throw dataCorrupted(kindPath, QStringLiteral("Unknown value ") + quoted(name));
            return std::nullopt;
        }
        ReleaseNoteSection s;
        s.kind = *kind;
        // A failing item is dropped in lenient mode and the section stays, possibly with no items.
        s.items = list<ReleaseNoteItem>(value, "items", path, [this](const Json& j, const Path& p) {
            return std::optional<ReleaseNoteItem>(item(j, p));
        });
        return s;
    }

    // Id, date, targets and title are required; a fault in one of them fails the note in both
    // modes. Highlights, sections and single targets are read one by one, so in lenient mode a bad
    // one is lost without its note. Subtitle and presentation may be absent, but when given they
    // must have the right type.
    ReleaseNote note(const Json& value, const Path& path) const
    {
        requireObject(value, path);
        ReleaseNote n;

        static const QRegularExpression idPattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9-]{1,64}")));
        const Path idPath = path + "id";
        n.id = string(requireMember(value, "id", path), "id", idPath);
        if (!idPattern.match(n.id).hasMatch())
            throw dataCorrupted(idPath, QStringLiteral("Note id must match [a-z0-9-]{1,64}."));

        const Path datePath = path + "publishedAt";
        const QString date = string(requireMember(value, "publishedAt", path), "publishedAt", datePath);
        const auto published = parsePublishedAt(date);
        if (!published)
            throw dataCorrupted(datePath, QStringLiteral("publishedAt must be an ISO 8601 date."));
        n.publishedAt = *published;

        const Path targetsPath = path + "targets";
        const Json& targets = requireMember(value, "targets", path);
        // "targets" itself must be an object in both modes; leniency begins with its members.
        requireObject(targets, targetsPath);
        for (auto it = targets.begin(); it != targets.end(); ++it) {
            const QString name = pj::qstring(it.key());
            const Path memberPath = targetsPath + it.key().c_str();
            const auto platform = fromRawValue<ReleaseNotePlatform>(name);
            if (!platform) {
                if (strict)
                    throw dataCorrupted(memberPath, QStringLiteral("Unknown platform ") + quoted(name));
                // Unknown platforms are skipped before their value is read, so its form does not
                // matter in lenient mode. If no target survives, the note is still kept, with an
                // empty map.
                continue;
            }
            try {
                n.targets[*platform] = target(*it, memberPath);
            } catch (const Error&) {
                if (strict)
                    throw;
            }
        }

        // In lenient mode an unknown name becomes manual, so it cannot turn a note into an
        // automatic one. Like the tint, an explicit null fails, here costing the whole note.
        if (const Json* presentation = presentMember(value, "presentation")) {
            const QString name = string(*presentation, "presentation", path + "presentation");
            if (auto p = fromRawValue<ReleaseNotePresentation>(name))
                n.presentation = *p;
            else if (strict)
                throw dataCorrupted(path + "presentation", QStringLiteral("Unknown value ") + quoted(name));
            else
                n.presentation = ReleaseNotePresentation::manual;
        }

        n.title = text(requireMember(value, "title", path), path + "title");
        // Unlike presentation, a null subtitle counts as absent. A subtitle with no usable text
        // still fails the note.
        if (const Json* subtitle = presentMember(value, "subtitle"); subtitle && !subtitle->is_null())
            n.subtitle = text(*subtitle, path + "subtitle");

        n.highlights = list<ReleaseNoteHighlight>(value, "highlights", path, [this](const Json& j, const Path& p) {
            return std::optional<ReleaseNoteHighlight>(highlight(j, p));
        });
        n.sections = list<ReleaseNoteSection>(value, "sections", path,
                                              [this](const Json& j, const Path& p) { return section(j, p); });
        return n;
    }

    ReleaseNotesManifest manifest(const Json& value) const
    {
        requireObject(value, {});
        ReleaseNotesManifest m;
        try {
            m.schemaVersion = pj::requireInt(value, "schemaVersion");
        } catch (Error& e) {
            throw withPath(e, Path{QStringLiteral("schemaVersion")});
        }
        // Tested before the notes are read and in both modes, since a newer schema may give the
        // same members another meaning. Lower versions are accepted.
        if (m.schemaVersion > ReleaseNotesManifest::supportedSchemaVersion)
            throw ReleaseNotesManifestError::makeUnsupportedSchemaVersion(m.schemaVersion);

        std::vector<ReleaseNote> notes = list<ReleaseNote>(value, "notes", {}, [this](const Json& j, const Path& p) {
            return std::optional<ReleaseNote>(note(j, p));
        });
        // The first note with an id stays and later ones are dropped, or fail the document in
        // strict mode. Notes that failed to decode are already gone, so in lenient mode a broken
        // "a" followed by a valid "a" keeps the valid one.
        std::set<QString> seen;
        for (ReleaseNote& n : notes) {
            if (!seen.insert(n.id).second) {
                if (strict)
                    throw dataCorrupted(Path{QStringLiteral("notes")}, QStringLiteral("Duplicate note id ") + quoted(n.id));
                continue;
            }
            // The id was copied into "seen" above, so moving the note out does not disturb the
            // duplicate check.
            m.notes.push_back(std::move(n));
        }
        return m;
    }

    // ISO 8601 extended form with a "Z" or numeric offset (with or without a
    // colon), with or without fractional seconds.
    static std::optional<QDateTime> parsePublishedAt(const QString& text)
    {
        // Checks the shape and splits off the zone. A date without a zone is refused, as it would
        // not name one moment. Month 13 still fits the pattern.
        static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
            "(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2})(\\.\\d+)?(Z|[+-]\\d{2}:?\\d{2})")));
        const auto match = pattern.match(text);
        if (!match.hasMatch())
            return std::nullopt;
        QString zone = match.captured(3);
        // Five characters means an offset without a colon: "+0200" becomes "+02:00". "Z" and
        // "+02:00" have one and six and stay as they are.
        if (zone.size() == 5)
            zone.insert(3, u':');
        return platform::text::parseInternetDateTime(match.captured(1) + match.captured(2) + zone);
    }
};

bool strictFrom(const QVariantMap& userInfo)
{
    const QVariant value = userInfo.value(ReleaseNotesDecoding::strictKey);
    // Strict mode needs a real boolean; a missing key, the number 1 or the string "true" leaves
    // decoding lenient.
    return value.isValid() && value.typeId() == QMetaType::Bool && value.toBool();
}

} // namespace

ReleaseNotesManifest ReleaseNotesManifest::decode(const QByteArray& bytes, bool strict)
{
    // Goes through the user-info form, so both overloads read the mode in one place.
    return decode(bytes, QVariantMap{{ReleaseNotesDecoding::strictKey, strict}});
}

ReleaseNotesManifest ReleaseNotesManifest::decode(const QByteArray& bytes, const QVariantMap& userInfo)
{
    const Json root = pj::parse<Json>(bytes);
    return Decoder{strictFrom(userInfo)}.manifest(root);
}

ReleaseNote ReleaseNote::decode(const QByteArray& bytes, bool strict)
{
    const Json root = pj::parse<Json>(bytes);
    // The note is the root here, so paths start at its own members. Lenient mode still throws when
    // the note itself is bad, as there is no enclosing list to step over it.
    return Decoder{strict}.note(root, {});
}

// ---- encoding ------------------------------------------------------------------

namespace {

Json platformsJson(const std::set<ReleaseNotePlatform>& platforms)
{
    std::vector<std::string> names;
    for (auto p : platforms)
        names.push_back(pj::utf8(rawValue(p)));
    // The set is ordered by enumerator value; sorting by name keeps the output independent of the
    // order in which the enumerators are declared.
    std::sort(names.begin(), names.end());
    Json array = Json::array();
    for (auto& n : names)
        array.push_back(n);
    return array;
}

} // namespace

Json toJson(const ReleaseNoteText& value)
{
    Json object = Json::object();
    for (const auto& [key, text] : value.values)
        object[pj::utf8(key)] = pj::utf8(text);
    return object;
}

Json toJson(const ReleaseNoteTarget& value)
{
    Json object = Json::object();
    object["minBuild"] = std::int64_t(value.minBuild);
    return object;
}

Json toJson(const ReleaseNoteHighlight& value)
{
    Json object = Json::object();
    object["symbol"] = pj::utf8(value.symbol);
    object["tint"] = pj::utf8(rawValue(value.tint));
    object["title"] = toJson(value.title);
    object["detail"] = toJson(value.detail);
    // An empty set is written as [] and an absent one is left out, because decoding tells the two
    // apart; the same holds for items.
    if (value.platforms)
        object["platforms"] = platformsJson(*value.platforms);
    return object;
}

Json toJson(const ReleaseNoteItem& value)
{
    Json object = Json::object();
    object["text"] = toJson(value.text);
    if (value.platforms)
        object["platforms"] = platformsJson(*value.platforms);
    return object;
}

Json toJson(const ReleaseNoteSection& value)
{
    Json object = Json::object();
    object["kind"] = pj::utf8(rawValue(value.kind));
    Json items = Json::array();
    for (const auto& item : value.items)
        items.push_back(toJson(item));
    object["items"] = std::move(items);
    return object;
}

// Writes the members under the names that the decoder reads. Presentation and tint are written
// even when the source left them out, so defaults become explicit.
Json toJson(const ReleaseNote& value)
{
    Json object = Json::object();
    object["id"] = pj::utf8(value.id);
    object["publishedAt"] = pj::utf8(platform::text::formatInternetDateTime(value.publishedAt, false));
    object["presentation"] = pj::utf8(rawValue(value.presentation));
    Json targets = Json::object();
    for (const auto& [platform, target] : value.targets)
        targets[pj::utf8(rawValue(platform))] = toJson(target);
    object["targets"] = std::move(targets);
    object["title"] = toJson(value.title);
    if (value.subtitle)
        object["subtitle"] = toJson(*value.subtitle);
    Json highlights = Json::array();
    for (const auto& h : value.highlights)
        highlights.push_back(toJson(h));
    // Written even when empty, whereas sections are left out then; decoding reads an absent list
    // and an empty one alike.
    object["highlights"] = std::move(highlights);
    if (!value.sections.empty()) {
        Json sections = Json::array();
        for (const auto& s : value.sections)
            sections.push_back(toJson(s));
        object["sections"] = std::move(sections);
    }
    return object;
}

Json toJson(const ReleaseNotesManifest& value)
{
    Json object = Json::object();
    object["schemaVersion"] = std::int64_t(value.schemaVersion);
    Json notes = Json::array();
    for (const auto& n : value.notes)
        notes.push_back(toJson(n));
    object["notes"] = std::move(notes);
    return object;
}

// What lenient decoding stepped over was not stored and is missing here too, so reading leniently
// and writing back can lose entries.
QByteArray ReleaseNotesManifest::encoded() const
{
    return pj::write(toJson(*this), pj::WriteOptions{.pretty = true, .escapeSlashes = false});
}
