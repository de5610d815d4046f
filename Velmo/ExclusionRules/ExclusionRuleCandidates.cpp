/*
 * Proposes exclusion rules for a copied item. PasteItemExclusionSource::fromPasteItem first
 * gathers from the stored item what the proposals need: types, app, path, text and whether it is
 * an image. ExclusionRuleCandidate::candidates then turns that into a list, using the
 * exclusioncandidates helpers to derive a pattern from each part. The list order is also the order
 * of preference, as the earliest suitable entry is the one preselected. The small string helpers
 * above count whole Unicode characters, so that limits and cuts do not break surrogate pairs.
 */
#include "Velmo/ExclusionRules/ExclusionRuleCandidates.h"

#include "Platform/Core/Localization.h"
#include "Platform/UniformTypes/UniformType.h"
#include "Velmo/PasteBack/PasteItemPasteboard.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

namespace {

QString text(const char* key, const char* english)
{
    return platform::localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

// An empty string still counts as present, so users of the result test for emptiness themselves.
std::optional<QString> presentString(const QVariant& value)
{
    if (value.isNull() || !value.isValid())
        return std::nullopt;
    return value.toString();
}

// The code units of the character at `i`: 2 for a surrogate pair, else 1.
qsizetype characterWidth(const QString& text, qsizetype i)
{
    // The bounds test keeps a high surrogate at the very end from reading past the string; such a
    // lone half counts as one character. `i` must be a valid index.
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
}

// The first `count` characters, never splitting a surrogate pair.
QString leadingCharacters(const QString& text, int count)
{
    // `i` counts code units and `taken` counts characters: with a letter, an emoji stored as a
    // pair and another letter, a count of 2 stops at i = 3.
    qsizetype i = 0;
    for (int taken = 0; i < text.size() && taken < count; ++taken)
        i += characterWidth(text, i);
    return text.left(i);
}

// Counts code points, so a base letter followed by a combining accent counts as 2.
int characterCount(const QString& text)
{
    int count = 0;
    for (qsizetype i = 0; i < text.size(); i += characterWidth(text, i))
        ++count;
    return count;
}

// Returns the full code point for a pair, which QChar::isLetter needs to classify letters outside
// the 16-bit range.
char32_t characterAt(const QString& text, qsizetype i)
{
    return characterWidth(text, i) == 2 ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
}

// The size test keeps the root: "/a/b//" becomes "/a/b", while "//" becomes "/" and not an empty
// string.
QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

QString lastPathComponent(const QString& path)
{
    const QString stripped = withoutTrailingSlashes(path);
    if (stripped == QStringLiteral("/"))
        return stripped;
    // Without a slash lastIndexOf gives -1, so mid starts at 0 and the whole name is returned.
    return stripped.mid(stripped.lastIndexOf(u'/') + 1);
}

// "/a/b/" gives "/a", "/b" gives "/" and a bare "b" gives an empty string, which the caller treats
// as having no folder.
QString deletingLastPathComponent(const QString& path)
{
    const QString stripped = withoutTrailingSlashes(path);
    const qsizetype slash = stripped.lastIndexOf(u'/');
    if (slash < 0)
        return {};
    if (slash == 0)
        return QStringLiteral("/");
    return stripped.left(slash);
}

// Browser and toolkit internals that travel as "dyn.mime." types here.
bool isToolkitInternalMime(const QString& mime)
{
    // Compared as prefixes without regard to case, so x-special/gnome-copied-files is caught by
    // the last entry. The list is built once, on the first call.
    static const QStringList prefixes = {QStringLiteral("text/_moz_"), QStringLiteral("text/x-moz-"),
                                         QStringLiteral("chromium/"), QStringLiteral("application/x-qt-"),
                                         QStringLiteral("x-special/")};
    for (const QString& prefix : prefixes) {
        if (mime.startsWith(prefix, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

// The leading 0 or 1 keeps content and app targets apart. A target without a content kind must
// hold an app, since the pointer is used without a test. Both app fields enter the hash, so
// targets that compare equal must agree in both.
size_t qHash(const ExclusionRuleCandidateTarget& target, size_t seed)
{
    if (const auto kind = target.contentKind())
        return qHashMulti(seed, 0, ContentExcludeRuleKinds::rawValue(*kind));
    const auto* app = target.appTarget();
    return qHashMulti(seed, 1, app->bundleID, app->appName);
}

// Works from the item's relations; `context` is needed only when the app has no excludeRule
// relation and the rule has to be looked up by bundle id.
PasteItemExclusionSource PasteItemExclusionSource::fromPasteItem(const platform::ManagedObject& item,
                                                                 platform::ManagedObjectContext& context)
{
    PasteItemExclusionSource source;
    // The types are kept in stored order, which later decides which custom types are offered and
    // which may be preselected.
    if (const auto data = item.toOne(QStringLiteral("itemData"))) {
        for (const PasteItemDataStruct& entry : pasteitemdata::getPasteItemDataArray(*data))
            source.pasteboardTypes.append(entry.type);
    }
    if (const auto app = item.toOne(QStringLiteral("app"))) {
        source.appBundleID = presentString(app->value(QStringLiteral("bundleID")));
        source.appName = presentString(app->value(QStringLiteral("name")));
        // A linked rule settles the matter even when it is disabled: the flag is then false and
        // the app can be offered for exclusion again. The lookup by bundle id runs only when no
        // rule is linked.
        if (const auto rule = app->toOne(QStringLiteral("excludeRule")))
            source.isAppAlreadyExcluded = rule->value(QStringLiteral("enabled")).toBool();
        else if (source.appBundleID) {
            if (const auto found = application::fetchExcludeRule(*source.appBundleID, context))
                source.isAppAlreadyExcluded = found->value(QStringLiteral("enabled")).toBool();
        }
    }
    source.filePath = pasteitem::filePath(item);
    source.plainText = pasteitem::getPlainText(item);
    // When the item has no base type, isImage keeps its default.
    if (const auto base = pasteitem::getBaseUTType(item))
        source.isImage = base->conformsTo(QStringLiteral("public.image"));
    return source;
}

namespace exclusioncandidates {

// Types too common to identify a particular app or kind of content, so they are not offered as
// custom types. Matching is exact and case-sensitive. The set is built once and returned by
// reference.
const QSet<QString>& wellKnownPasteboardTypes()
{
    static const QSet<QString> types = {
        QStringLiteral("public.utf8-plain-text"),
        QStringLiteral("public.utf16-plain-text"),
        QStringLiteral("public.utf16-external-plain-text"),
        QStringLiteral("public.plain-text"),
        QStringLiteral("public.text"),
        QStringLiteral("public.rtf"),
        QStringLiteral("public.rtfd"),
        QStringLiteral("public.html"),
        QStringLiteral("public.xml"),
        QStringLiteral("public.url"),
        QStringLiteral("public.url-name"),
        QStringLiteral("public.file-url"),
        QStringLiteral("public.png"),
        QStringLiteral("public.tiff"),
        QStringLiteral("public.jpeg"),
        QStringLiteral("public.heic"),
        QStringLiteral("public.webp"),
        QStringLiteral("public.image"),
        QStringLiteral("public.pdf"),
        QStringLiteral("public.data"),
        QStringLiteral("public.item"),
        QStringLiteral("public.content"),
        QStringLiteral("com.apple.traditional-mac-plain-text"),
        QStringLiteral("com.apple.flat-rtfd"),
        QStringLiteral("com.apple.webarchive"),
        QStringLiteral("com.apple.cocoa.pasteboard.character-formatting"),
        QStringLiteral("com.apple.cocoa.pasteboard.paragraph-formatting"),
        QStringLiteral("com.apple.cocoa.pasteboard.color"),
        QStringLiteral("com.apple.pasteboard.promised-file-content-type"),
        QStringLiteral("com.apple.pasteboard.promised-file-url"),
        QStringLiteral("com.apple.finder.noderef"),
        QStringLiteral("com.apple.icns"),
        QStringLiteral("com.apple.pict"),
        QStringLiteral("NSStringPboardType"),
        QStringLiteral("NSFilenamesPboardType"),
        QStringLiteral("NSRTFPboardType"),
        QStringLiteral("NSRTFDPboardType"),
        QStringLiteral("NSTIFFPboardType"),
        QStringLiteral("NSHTMLPboardType"),
        QStringLiteral("NSURLPboardType"),
        QStringLiteral("NSColorPboardType"),
        QStringLiteral("Apple URL pasteboard type"),
        QStringLiteral("Apple Web Archive pasteboard type"),
        QStringLiteral("NeXT plain ascii pasteboard type"),
        QStringLiteral("NeXT Rich Text Format v1.0 pasteboard type"),
        QStringLiteral("NeXT TIFF v4.0 pasteboard type"),
        QStringLiteral("CorePasteboardFlavorType 0x75743136"),
        QStringLiteral("CorePasteboardFlavorType 0x75746638"),
    };
    return types;
}

// The item's own file path wins; the plain text is consulted only when that path is missing or
// blank.
std::optional<QString> resolvedFilePath(const PasteItemExclusionSource& source)
{
    if (source.filePath) {
        const QString trimmed = ContentExcludePathNormalizer::trimmed(*source.filePath);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    if (source.plainText) {
        const QStringList lines = ContentExcludePathNormalizer::extractPathLikeLines(*source.plainText);
        // Exactly one path-like line is required. With two or more there is no single path to
        // build a folder or file name rule from.
        if (lines.size() == 1)
            return lines.first();
    }
    return std::nullopt;
}

// Turns one file name into a wildcard pattern for similar files: "report.tar.gz" gives "*.gz" and
// "README" stays "README". Names starting with a dot take a route of their own, because Qt would
// report what follows the dot as the suffix: ".gitignore" would become "*.gitignore".
std::optional<QString> fileNamePattern(const QString& fileName)
{
    const QString name = ContentExcludePathNormalizer::trimmed(fileName);
    if (name.isEmpty())
        return std::nullopt;
    if (name.startsWith(u'.') && characterCount(name) >= 3) {
        const QString rest = name.mid(1);
        qsizetype end = 0;
        int letters = 0;
        // Measures the run of letters after the dot, with `end` in code units for slicing and
        // `letters` in characters for the length test.
        while (end < rest.size() && QChar::isLetter(characterAt(rest, end))) {
            end += characterWidth(rest, end);
            ++letters;
        }
        // Needs at least three letters with something after them. ".zsh_history" has 3 letters out
        // of 11 characters and becomes ".zsh*"; ".gitignore" is all letters and is returned whole,
        // as is ".a1b" with its single leading letter.
        if (letters >= 3 && letters < characterCount(rest))
            return QStringLiteral(".") + rest.left(end) + QStringLiteral("*");
        return name;
    }
    const QString extension = QFileInfo(name).suffix();
    if (!extension.isEmpty())
        return QStringLiteral("*.") + extension;
    return name;
}

// Keeps the types that may tell an app's private data apart, each once and in their first order.
QStringList customPasteboardTypes(const QStringList& types)
{
    QStringList custom;
    QSet<QString> seen;
    for (const QString& type : types) {
        if (seen.contains(type))
            continue;
        seen.insert(type);
        if (wellKnownPasteboardTypes().contains(type))
            continue;
        // Tested before the general dynamic prefix, because here only toolkit internals are
        // dropped, while the next branch drops what it matches outright. If that prefix covers
        // these types as well, swapping the branches would lose the wrapped MIME types of ordinary
        // apps.
        if (type.startsWith(platform::uti::dynamicMimePrefix)) {
            // The prefix is cut off only for this comparison; a type that passes is added with it,
            // since the rule has to match the type as the item carries it.
            if (isToolkitInternalMime(type.mid(platform::uti::dynamicMimePrefix.size())))
                continue;
        } else if (type.startsWith(platform::uti::dynamicPrefix) || type.startsWith(QStringLiteral("org.nspasteboard."))
                   || type.startsWith(QStringLiteral("CorePasteboardFlavorType"))) {
            continue;
        } else if (isToolkitInternalMime(type)) {
            continue;
        }
        custom.append(type);
    }
    return custom;
}

// Takes the first non-blank line of the text, trimmed and limited to 120 characters, as a keyword
// the user can then edit.
std::optional<QString> textKeyword(const std::optional<QString>& plainText, const std::optional<QString>& excludingPath)
{
    if (!plainText)
        return std::nullopt;
    const QString trimmed = ContentExcludePathNormalizer::trimmed(*plainText);
    if (trimmed.isEmpty())
        return std::nullopt;
    // Text that consists of the path alone is already covered by the path candidates. Text that
    // merely contains the path still gives a keyword.
    if (excludingPath && trimmed == *excludingPath)
        return std::nullopt;
    // Covers the Unicode line and paragraph separators, next line, vertical tab and form feed
    // besides the usual breaks. The two-character break comes first, so it is consumed as one.
    static const QRegularExpression lineBreaks(QStringLiteral("\r\n|[\n\r\u2028\u2029\u0085\u000B\u000C]"));
    for (const QString& line : trimmed.split(lineBreaks)) {
        const QString keyword = ContentExcludePathNormalizer::trimmed(line);
        if (!keyword.isEmpty())
            return characterCount(keyword) > 120 ? leadingCharacters(keyword, 120) : keyword;
    }
    return std::nullopt;
}

} // namespace exclusioncandidates

// Builds the list in a fixed order: folder, file name, path, custom types, images, text, app. At
// most one entry is preselected, and an entry is left out when the source gives no pattern for it.
QList<ExclusionRuleCandidate> ExclusionRuleCandidate::candidates(const PasteItemExclusionSource& source,
                                                                 const QString& homeDirectory,
                                                                 const std::optional<QString>& ownBundleID)
{
    using namespace exclusioncandidates;
    using Kind = ContentExcludeRuleKind;
    QList<ExclusionRuleCandidate> list;
    // Turns true once an entry has been preselected, and holds back the later ones.
    bool preselected = false;
    const auto add = [&](QString id, ExclusionRuleCandidateTarget target, QString title, QString subtitle,
                         QString pattern, bool selected, bool editable) {
        list.append({std::move(id), std::move(target), std::move(title), std::move(subtitle), std::move(pattern),
                     selected, editable});
    };

    // For /srv/data/a.tmp this leads to the folder /srv/data, preselected, then the pattern *.tmp
    // and last the whole path, both unselected. The same path is passed to textKeyword further
    // down.
    const std::optional<QString> path = resolvedFilePath(source);
    if (path) {
        const QString normalized = ContentExcludePathNormalizer::normalizeForStorage(*path, homeDirectory);
        const QString folder =
            ContentExcludePathNormalizer::normalizeForStorage(deletingLastPathComponent(*path), homeDirectory);
        // A prefix rule on the root or the whole home folder would take in nearly every file, so
        // neither is offered.
        if (!folder.isEmpty() && folder != QStringLiteral("/") && folder != QStringLiteral("~")) {
            add(QStringLiteral("folder-prefix-") + folder, ExclusionRuleCandidateTarget::content(Kind::filePathPrefix),
                text("exclusion-rules.candidate.parent-folder", "Exclude Parent Folder"),
                text("exclusion-rules.candidate.parent-folder-subtitle",
                     "Ignore all files copied from this folder and its subfolders"),
                folder, true, true);
            preselected = true;
        }
        // Preselected only when the folder was left out: for /a.tmp the folder is "/", so *.tmp
        // becomes the suggestion.
        if (const auto pattern = fileNamePattern(lastPathComponent(*path))) {
            add(QStringLiteral("filename-pattern-") + *pattern,
                ExclusionRuleCandidateTarget::content(Kind::fileNamePattern),
                text("exclusion-rules.candidate.filename-pattern", "Exclude Matching File Name / Extension"),
                text("exclusion-rules.candidate.filename-pattern-subtitle",
                     "Supports wildcards such as *.tmp or *.part"),
                *pattern, !preselected, true);
            preselected = true;
        }
        // Left out when it equals the folder, as for the root, whose parent is itself.
        if (!normalized.isEmpty() && normalized != folder) {
            add(QStringLiteral("path-contains-") + normalized,
                ExclusionRuleCandidateTarget::content(Kind::filePathContains),
                text("exclusion-rules.candidate.path-contains", "Exclude Path Containing"),
                text("exclusion-rules.candidate.path-contains-subtitle", "Ignore any file path containing this text"),
                normalized, false, true);
        }
    }

    // At most three types are offered, the first ones in the item's own order; mid copes with a
    // shorter list.
    const QStringList types = customPasteboardTypes(source.pasteboardTypes).mid(0, 3);
    for (qsizetype i = 0; i < types.size(); ++i) {
        add(QStringLiteral("pasteboard-type-") + types[i], ExclusionRuleCandidateTarget::content(Kind::pasteboardType),
            text("exclusion-rules.candidate.pasteboard-type", "Exclude Custom Clipboard Type"),
            text("exclusion-rules.candidate.pasteboard-type-subtitle",
                 "Ignore clipboard items carrying this private type (zero content read)"),
            types[i], i == 0 && !preselected, true);
    }
    // Set after the loop, so that the first type is judged by what came before it. Setting it
    // inside would make no difference to the others, which are excluded by their index.
    if (!types.isEmpty())
        preselected = true;

    // Not preselected, because it is the broadest entry; an image with no other candidate leaves
    // the list without a selection. The id cannot clash with a custom type, since public.image is
    // among the well-known ones.
    if (source.isImage) {
        add(QStringLiteral("pasteboard-type-public.image"),
            ExclusionRuleCandidateTarget::content(Kind::pasteboardType),
            text("exclusion-rules.candidate.images", "Exclude All Images"),
            text("exclusion-rules.candidate.images-subtitle", "Ignore every image copied to the clipboard"),
            QStringLiteral("public.image"), false, true);
    }

    if (const auto keyword = textKeyword(source.plainText, path)) {
        add(QStringLiteral("text-contains-") + *keyword, ExclusionRuleCandidateTarget::content(Kind::textContains),
            text("exclusion-rules.candidate.text-contains", "Exclude Text Containing"),
            text("exclusion-rules.candidate.text-contains-subtitle",
                 "Edit the keyword to match similar unwanted text"),
            *keyword, !preselected, true);
        preselected = true;
    }

    // No app entry is made without a bundle id, for application::RemoteClipboardType, for the
    // app's own id when the caller passes it, or for an app that is already excluded.
    const QString bundleID = source.appBundleID.value_or(QString());
    if (!bundleID.isEmpty() && bundleID != application::RemoteClipboardType
        && (!ownBundleID || bundleID != *ownBundleID) && !source.isAppAlreadyExcluded) {
        const QString name = source.appName && !source.appName->isEmpty() ? *source.appName : bundleID;
        // The name is put in after localisation, so a translation may place %@ where its grammar
        // needs it.
        QString title = text("exclusion-rules.candidate.source-app-%@", "Exclude Source App (%@)");
        title.replace(QStringLiteral("%@"), name);
        // The only entry that is not editable: its pattern is the bundle id, which identifies the
        // app and has to stay exact.
        add(QStringLiteral("source-app-") + bundleID, ExclusionRuleCandidateTarget::app(bundleID, name), title,
            bundleID, bundleID, !preselected, false);
    }
    return list;
}
