/*
 * Brings content-exclusion rules into canonical form, tests paths against folder prefixes, and
 * converts rules and their hit statistics to and from records and JSON. Paths first go through
 * pathCleanUp; they are then folded to "~" for storage and export, or expanded to the full home
 * path for comparison. The rule constructor and deduplicationKey both rely on normalizePattern,
 * which picks the treatment by kind, and createRule reaches it through the constructor. JSON
 * decoding fills the fields directly instead and reports bad data by exception. No changing state
 * is kept here: the home directory comes in as an argument wherever it is needed.
 */
#include "VelmoKit/ContentRules/ContentExcludeRule.h"

#include "Platform/Core/DateFormat.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Url.h"

#include <QHash>

namespace {

const QString kHomeMarker = QStringLiteral("~");
const QString kFileScheme = QStringLiteral("file://");

// Tab to carriage return, next line (0x85) and the Unicode separators, so a no-break space counts
// too. Testing one UTF-16 unit at a time is enough, since surrogate halves belong to none of these
// categories.
bool isTrimCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0D) || u == 0x85 || c.category() == QChar::Separator_Space
        || c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph;
}

// Stops at one character so that the root "/" survives; "/a//" becomes "/a".
QString trimTrailingSlashes(QString s)
{
    while (s.size() > 1 && s.endsWith(QLatin1Char('/')))
        s.chop(1);
    return s;
}

// Empty, "." and ".." segments of an absolute path resolved, so that
// "/home/u/Public/../Secret" or "/home/u//Secret" cannot pass for a folder
// outside "Secret". A trailing "/" (or a last "." or "..") stays a trailing
// "/"; ".." never climbs above the root.
QString resolveDotSegments(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return path;
    // Quick exit: in an absolute path every segment follows a "/", so a dot segment shows up as
    // "/.". A name like "/.config" gets past this test too, but the rebuild below keeps it
    // unchanged.
    if (!path.contains(QLatin1String("/.")) && !path.contains(QLatin1String("//")))
        return path;
    QStringList kept;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            // At the root there is nothing to drop, so "/../a" gives "/a".
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept << segment;
    }
    QString result = QLatin1Char('/') + kept.join(QLatin1Char('/'));
    const QString& last = segments.constLast();
    // With nothing kept, the result is already "/" and a second slash would make it "//".
    // Otherwise "/a/b/.." becomes "/a/", still marked as a folder.
    if (!kept.isEmpty() && (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")))
        result += QLatin1Char('/');
    return result;
}

// Empty segments of a "~/" path collapsed; its dot segments are resolved
// once "~" is expanded.
QString collapseHomeRelative(const QString& path)
{
    if (!path.startsWith(QLatin1String("~/")) || !path.contains(QLatin1String("//")))
        return path;
    QString result = path;
    // One pass can leave a pair behind, as "~///a" first becomes "~//a", so it repeats until none
    // is left.
    while (result.contains(QLatin1String("//")))
        result.replace(QLatin1String("//"), QLatin1String("/"));
    return result;
}

// Shared first step for storing, matching and extracting paths. Blank input gives an empty string,
// which callers take as "no path". A file URL that does not parse falls through and comes back as
// its trimmed text, because resolveDotSegments leaves anything without a leading "/" alone.
QString pathCleanUp(const QString& input)
{
    const QString t = ContentExcludePathNormalizer::trimmed(input);
    if (t.isEmpty())
        return {};
    if (t.startsWith(kFileScheme)) {
        // Percent escapes may hide separators ("%2F..%2F"): resolve again
        // after decoding.
        if (auto url = platform::Url::parse(t); url && url->isFileUrl())
            return resolveDotSegments(url->standardizedPath());
    }
    if (t.startsWith(QLatin1Char('~')))
        return collapseHomeRelative(t);
    return resolveDotSegments(t);
}

// A bare "~" or "~name" does not count; "~" must be followed by a slash.
bool looksLikePath(const QString& s)
{
    return s.startsWith(QLatin1Char('/')) || s.startsWith(QLatin1String("~/")) || s.startsWith(kFileScheme);
}

} // namespace

namespace ContentExcludeRuleKinds {

// fromRawValue searches this list, so a kind left out of it cannot be read back from its text.
const QList<ContentExcludeRuleKind>& allCases()
{
    static const QList<ContentExcludeRuleKind> all{
        ContentExcludeRuleKind::filePathPrefix, ContentExcludeRuleKind::filePathContains,
        ContentExcludeRuleKind::fileNamePattern, ContentExcludeRuleKind::pasteboardType,
        ContentExcludeRuleKind::textContains, ContentExcludeRuleKind::textPrefix,
        ContentExcludeRuleKind::textRegex,
    };
    return all;
}

// These strings are written to the JSON and the archive record and begin each deduplication key.
// Changing one makes stored rules of that kind fail in decodeRule and turn into textContains in
// createRule.
QString rawValue(ContentExcludeRuleKind kind)
{
    switch (kind) {
    case ContentExcludeRuleKind::filePathPrefix: return QStringLiteral("filePathPrefix");
    case ContentExcludeRuleKind::filePathContains: return QStringLiteral("filePathContains");
    case ContentExcludeRuleKind::fileNamePattern: return QStringLiteral("fileNamePattern");
    case ContentExcludeRuleKind::pasteboardType: return QStringLiteral("pasteboardType");
    case ContentExcludeRuleKind::textContains: return QStringLiteral("textContains");
    case ContentExcludeRuleKind::textPrefix: return QStringLiteral("textPrefix");
    case ContentExcludeRuleKind::textRegex: return QStringLiteral("textRegex");
    }
    return {};
}

// Searches allCases through rawValue, so the spelling of each kind is kept in one place for both
// directions.
std::optional<ContentExcludeRuleKind> fromRawValue(const QString& raw)
{
    for (ContentExcludeRuleKind k : allCases()) {
        if (rawValue(k) == raw)
            return k;
    }
    return std::nullopt;
}

bool isPathRule(ContentExcludeRuleKind kind)
{
    return kind == ContentExcludeRuleKind::filePathPrefix || kind == ContentExcludeRuleKind::filePathContains
        || kind == ContentExcludeRuleKind::fileNamePattern;
}

bool isTextRule(ContentExcludeRuleKind kind)
{
    return kind == ContentExcludeRuleKind::textContains || kind == ContentExcludeRuleKind::textPrefix
        || kind == ContentExcludeRuleKind::textRegex;
}

// File-name patterns are path rules but are left out: they are stored trimmed, with no home folder
// to fold to "~".
bool normalizesHomePath(ContentExcludeRuleKind kind)
{
    return kind == ContentExcludeRuleKind::filePathPrefix || kind == ContentExcludeRuleKind::filePathContains;
}

} // namespace ContentExcludeRuleKinds

namespace ContentExcludePathNormalizer {

QString trimmed(const QString& text)
{
    qsizetype start = 0, end = text.size();
    while (start < end && isTrimCharacter(text.at(start)))
        ++start;
    while (end > start && isTrimCharacter(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// Qt's case mapping here does not depend on the user's locale, so keys and comparisons do not vary
// with it.
QString lowercased(const QString& text) { return text.toLower(); }

QString nfc(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

// Maps a sandbox container path back to the account's home:
// "/Users/ann/Library/Containers/app/Data" gives "/Users/ann". Any other directory is returned
// with only its trailing slashes removed.
QString realHomeDirectory(const QString& homeDirectory)
{
    const QString h = trimTrailingSlashes(homeDirectory);
    const qsizetype at = h.indexOf(QLatin1String("/Library/Containers/"));
    if (at < 0)
        return h;
    const QString p = h.left(at);
    // "/Users/" is 7 characters long, so a longer string means that an account name follows.
    if (p.startsWith(QLatin1String("/Users/")) && p.size() > 7)
        return p;
    return h;
}

// Folds the home directory to "~": with home "/home/u", "/home/u/Docs/" is stored as "~/Docs".
// Paths elsewhere are only cleaned up and lose their trailing slash.
QString normalizeForStorage(const QString& path, const QString& homeDirectory)
{
    const QString c = pathCleanUp(path);
    if (c.isEmpty())
        return {};
    const QString s = trimTrailingSlashes(c);
    const QString r = realHomeDirectory(homeDirectory);
    // Compared in NFC because an accented letter may arrive as one code point or as a letter plus
    // a combining mark, and both must be recognised as the same home.
    if (nfc(s) == nfc(r))
        return kHomeMarker;
    const QString rSlash = r + QLatin1Char('/');
    // The added slash keeps "/home/anna" from being taken as inside "/home/ann". The length to cut
    // is measured on the NFC form, since composing can shorten the text. An empty home is skipped,
    // as its prefix would be "/" and match every absolute path.
    if (!r.isEmpty() && nfc(s).startsWith(nfc(rSlash)))
        return QStringLiteral("~/") + nfc(s).mid(nfc(rSlash).size());
    return s;
}

// The current home is already "~" after the storage step, so the loop deals with homes of other
// accounts.
QString normalizeForPortableExport(const QString& path, const QString& homeDirectory)
{
    const QString s = normalizeForStorage(path, homeDirectory);
    for (const QLatin1String root : {QLatin1String("/Users/"), QLatin1String("/home/")}) {
        if (!s.startsWith(root))
            continue;
        const QString t = s.mid(root.size());
        // For "/Users/bob/Docs" the remainder is "bob/Docs" and the slash is at 3, giving
        // "~/Docs". Without a slash the path is the home folder itself and becomes "~".
        const qsizetype slash = t.indexOf(QLatin1Char('/'));
        if (slash < 0)
            return kHomeMarker;
        return kHomeMarker + t.mid(slash);
    }
    return s;
}

// Reverse of the storage form: "~" is replaced by the real home, so stored patterns and incoming
// paths can be compared as full paths.
QString expandForMatching(const QString& path, const QString& homeDirectory)
{
    const QString c = pathCleanUp(path);
    if (c.isEmpty())
        return {};
    // Trimmed before the test for the marker, so that "~/" is also recognised as the home folder.
    const QString s = trimTrailingSlashes(c);
    const QString r = realHomeDirectory(homeDirectory);
    if (s == kHomeMarker)
        return r;
    // Dot segments can be resolved only now that the home is known: with home "/home/u", "~/../x"
    // becomes "/home/x". Resolving may leave a trailing slash, as for "~/a/..", hence the second
    // trim.
    if (s.startsWith(QLatin1String("~/")))
        return trimTrailingSlashes(resolveDotSegments(r + QLatin1Char('/') + s.mid(2)));
    return s;
}

// True when the path is the folder itself or lies below it. Both sides are expanded and composed
// the same way, so either may be given in "~", file URL or absolute form.
bool pathHasDirectoryPrefix(const QString& path, const QString& prefix, bool caseSensitive,
                            const QString& homeDirectory)
{
    QString p = nfc(expandForMatching(path, homeDirectory));
    QString d = nfc(expandForMatching(prefix, homeDirectory));
    // A blank prefix matches nothing instead of everything.
    if (p.isEmpty() || d.isEmpty())
        return false;
    if (!caseSensitive) {
        p = lowercased(p);
        d = lowercased(d);
    }
    // The general test below would look for "//" here and miss everything under the root.
    if (d == QLatin1String("/"))
        return p.startsWith(QLatin1Char('/'));
    // Matching up to a slash lets "/a/Doc" cover "/a/Doc/x" but not "/a/Documents".
    return p == d || p.startsWith(d + QLatin1Char('/'));
}

// Collects the lines of a text that look like paths, cleaned up but not folded to "~", in their
// original order with duplicates kept.
QStringList extractPathLikeLines(const QString& text)
{
    QStringList out;
    auto take = [&](qsizetype from, qsizetype to) {
        const QString t = trimmed(text.mid(from, to - from));
        if (t.isEmpty() || !looksLikePath(t))
            return;
        const QString c = pathCleanUp(t);
        if (!c.isEmpty())
            out << c;
    };
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u == u'\n' || u == 0x85 || u == 0x2028 || u == 0x2029 || u == u'\r') {
            take(start, i);
            // A carriage return followed by a line feed is one line break, so the second character
            // is skipped.
            if (u == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            start = i + 1;
        }
    }
    // The last line may have no break after it.
    take(start, text.size());
    return out;
}

} // namespace ContentExcludePathNormalizer

// The pattern is normalised from the parameters, not from the members, so the result does not
// depend on the order in which members are initialised.
ContentExcludeRule::ContentExcludeRule(const QUuid& id_, ContentExcludeRuleKind kind_, const QString& pattern_,
                                       const std::optional<QString>& name_, bool isEnabled_, bool isCaseSensitive_,
                                       const std::optional<QString>& presetID_, const QDateTime& createdAt_,
                                       const QDateTime& updatedAt_, const QString& homeDirectory)
    : id(id_),
      kind(kind_),
      pattern(normalizePattern(pattern_, kind_, homeDirectory)),
      name(normalizeName(name_)),
      isEnabled(isEnabled_),
      isCaseSensitive(isCaseSensitive_),
      presetID(presetID_),
      createdAt(createdAt_),
      updatedAt(updatedAt_)
{
}

// Gives the form in which a pattern is stored, chosen by kind. The constructor and
// deduplicationKey share it, so both treat a pattern alike.
QString ContentExcludeRule::normalizePattern(const QString& pattern, ContentExcludeRuleKind kind,
                                             const QString& homeDirectory)
{
    using namespace ContentExcludePathNormalizer;
    switch (kind) {
    case ContentExcludeRuleKind::filePathPrefix:
        return normalizeForStorage(pattern, homeDirectory);
    case ContentExcludeRuleKind::filePathContains: {
        const QString t = trimmed(pattern);
        // A fragment such as "Drafts/" is only trimmed and keeps its slash; text that starts like
        // a path gets the full storage form.
        return looksLikePath(t) ? normalizeForStorage(t, homeDirectory) : t;
    }
    case ContentExcludeRuleKind::fileNamePattern:
    case ContentExcludeRuleKind::pasteboardType:
        return trimmed(pattern);
    // Spaces and line breaks are part of what a text rule searches for, so nothing is trimmed.
    case ContentExcludeRuleKind::textContains:
    case ContentExcludeRuleKind::textPrefix:
    case ContentExcludeRuleKind::textRegex:
        return pattern;
    }
    return pattern;
}

// A blank name becomes no name, so a rule built by the constructor never holds an empty one.
std::optional<QString> ContentExcludeRule::normalizeName(const std::optional<QString>& name)
{
    if (!name)
        return std::nullopt;
    const QString t = ContentExcludePathNormalizer::trimmed(*name);
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

// Rules with equal keys count as duplicates, whatever their id, name or enabled state. A
// case-insensitive textContains rule for "Foo" gives "textContains|0|foo".
QString ContentExcludeRule::deduplicationKey(ContentExcludeRuleKind kind, const QString& pattern, bool isCaseSensitive,
                                             const QString& homeDirectory)
{
    // Normalising first gives different spellings one key: with home "/home/u", the prefixes
    // "/home/u/Docs/" and "~/Docs" both end up as "~/Docs".
    QString p = normalizePattern(pattern, kind, homeDirectory);
    if (!isCaseSensitive)
        p = ContentExcludePathNormalizer::lowercased(p);
    // The pattern goes last, so a "|" inside it cannot be mistaken for a field border.
    return ContentExcludeRuleKinds::rawValue(kind) + QLatin1Char('|') + (isCaseSensitive ? QLatin1Char('1') : QLatin1Char('0'))
        + QLatin1Char('|') + p;
}

QString ContentExcludeRule::deduplicationKey(const QString& homeDirectory) const
{
    return deduplicationKey(kind, pattern, isCaseSensitive, homeDirectory);
}

// The dates are not carried over; createRule sets new ones.
ContentExcludeRuleStruct ContentExcludeRule::createStruct(const QString& homeDirectory) const
{
    ContentExcludeRuleStruct s;
    s.id = id;
    s.kind = ContentExcludeRuleKinds::rawValue(kind);
    s.pattern = ContentExcludeRuleKinds::normalizesHomePath(kind)
        ? ContentExcludePathNormalizer::normalizeForPortableExport(pattern, homeDirectory)
        : pattern;
    s.name = name;
    s.enabled = isEnabled;
    s.isCaseSensitive = isCaseSensitive;
    s.presetID = presetID;
    return s;
}

bool ContentExcludeRule::operator==(const ContentExcludeRule& o) const
{
    return id == o.id && kind == o.kind && pattern == o.pattern && name == o.name && isEnabled == o.isEnabled
        && isCaseSensitive == o.isCaseSensitive && presetID == o.presetID && createdAt == o.createdAt
        && updatedAt == o.updatedAt;
}

// updatedAt is left out, which is allowed: equal rules still hash alike, and rules that differ
// only there are told apart by operator==. A missing name hashes like an empty one for the same
// reason.
size_t qHash(const ContentExcludeRule& r, size_t seed)
{
    return qHashMulti(seed, r.id, int(r.kind), r.pattern, r.name.value_or(QString()), r.isEnabled,
                      r.isCaseSensitive, r.presetID.value_or(QString()), r.createdAt);
}

// Goes through the constructor, so the record's pattern is normalised against the local home
// directory.
ContentExcludeRule ContentExcludeRuleStruct::createRule(const QString& homeDirectory) const
{
    // Read once, so that createdAt and updatedAt are exactly equal.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // An unknown kind becomes textContains here, whereas decodeRule throws for it.
    const auto k = ContentExcludeRuleKinds::fromRawValue(kind).value_or(ContentExcludeRuleKind::textContains);
    return ContentExcludeRule(id.value_or(QUuid::createUuid()), k, pattern, name, enabled, isCaseSensitive, presetID,
                              now, now, homeDirectory);
}

namespace ContentExcludeRuleCoding {

using platform::json::Ordered;
namespace pj = platform::json;

namespace {

Ordered encodeRule(const ContentExcludeRule& r)
{
    Ordered o = Ordered::object();
    o["id"] = pj::uuid(r.id);
    o["kind"] = pj::utf8(ContentExcludeRuleKinds::rawValue(r.kind));
    o["pattern"] = pj::utf8(r.pattern);
    // A missing optional value leaves its key out altogether instead of writing null.
    if (r.name)
        o["name"] = pj::utf8(*r.name);
    o["isEnabled"] = r.isEnabled;
    o["isCaseSensitive"] = r.isCaseSensitive;
    if (r.presetID)
        o["presetID"] = pj::utf8(*r.presetID);
    o["createdAt"] = pj::date<Ordered>(r.createdAt, pj::DateStyle::SecondsSinceReferenceDate);
    o["updatedAt"] = pj::date<Ordered>(r.updatedAt, pj::DateStyle::SecondsSinceReferenceDate);
    return o;
}

// Assigns the fields one by one and bypasses the normalising constructor, so the pattern and name
// load just as they were written and no home directory is needed.
ContentExcludeRule decodeRule(const Ordered& o)
{
    ContentExcludeRule r;
    r.id = pj::requireUuid(o, "id");
    const QString kind = pj::requireString(o, "kind");
    auto k = ContentExcludeRuleKinds::fromRawValue(kind);
    if (!k)
        throw pj::corruptError(QStringLiteral("Cannot initialize ContentExcludeRuleKind from invalid String value %1").arg(kind));
    r.kind = *k;
    r.pattern = pj::requireString(o, "pattern");
    r.name = pj::optionalString(o, "name");
    r.isEnabled = pj::requireBool(o, "isEnabled");
    r.isCaseSensitive = pj::requireBool(o, "isCaseSensitive");
    r.presetID = pj::optionalString(o, "presetID");
    r.createdAt = pj::requireDate(o, "createdAt", pj::DateStyle::SecondsSinceReferenceDate);
    r.updatedAt = pj::requireDate(o, "updatedAt", pj::DateStyle::SecondsSinceReferenceDate);
    return r;
}

} // namespace

QByteArray encodeRules(const QList<ContentExcludeRule>& rules)
{
    Ordered array = Ordered::array();
    for (const auto& r : rules)
        array.push_back(encodeRule(r));
    return pj::write(array);
}

// All or nothing: an error in one element ends the whole decoding, and no partial list is
// returned.
QList<ContentExcludeRule> decodeRules(const QByteArray& json)
{
    const Ordered array = pj::parse<Ordered>(json);
    if (!array.is_array())
        throw pj::typeMismatchError(QString(), QStringLiteral("Array"));
    QList<ContentExcludeRule> out;
    for (const auto& element : array)
        out << decodeRule(element);
    return out;
}

QByteArray encodeStats(const QHash<QUuid, ContentExcludeRuleStats>& stats)
{
    Ordered object = Ordered::object();
    QList<QUuid> ids = stats.keys();
    // QHash has no fixed iteration order; sorting by the UUID text makes equal statistics list
    // their entries in the same order.
    std::sort(ids.begin(), ids.end(), [](const QUuid& a, const QUuid& b) { return a.toString() < b.toString(); });
    for (const QUuid& id : ids) {
        const auto& s = stats.value(id);
        Ordered entry = Ordered::object();
        entry["hitCount"] = s.hitCount;
        if (s.lastHitDate)
            entry["lastHitDate"] = pj::date<Ordered>(*s.lastHitDate, pj::DateStyle::SecondsSinceReferenceDate);
        object[pj::uuid(id)] = entry;
    }
    return pj::write(object);
}

// Entries are read before their key is judged, so a malformed entry throws even under a key that
// would be dropped.
QHash<QUuid, ContentExcludeRuleStats> decodeStats(const QByteArray& json)
{
    const Ordered object = pj::parse<Ordered>(json);
    if (!object.is_object())
        throw pj::typeMismatchError(QString(), QStringLiteral("Dictionary"));
    QHash<QUuid, ContentExcludeRuleStats> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const Ordered& v = it.value();
        if (!v.is_object())
            throw pj::typeMismatchError(pj::qstring(it.key()), QStringLiteral("Dictionary"));
        ContentExcludeRuleStats s;
        s.hitCount = pj::requireInt(v, "hitCount");
        s.lastHitDate = pj::optionalDate(v, "lastHitDate", pj::DateStyle::SecondsSinceReferenceDate);
        // Keys that are not UUID text are dropped.
        const QUuid id = QUuid::fromString(pj::qstring(it.key()));
        // fromString gives a null UUID for text it cannot read, but it also accepts the form in
        // braces, which has 38 characters. The length test leaves just the plain 36-character
        // form.
        if (!id.isNull() && pj::qstring(it.key()).size() == 36)
            out.insert(id, s);
    }
    return out;
}

} // namespace ContentExcludeRuleCoding
