/*
 * Answers what a type identifier, filename extension or MIME type stands for and which types it
 * conforms to. Lookups go first to a registry built once from kRows; what it does not know is
 * looked up in Qt's MIME database where possible, and otherwise described by a dynamic type made
 * on the spot. A UniformType is a light handle on shared Data, so copies share one record and its
 * list of supertypes. That list is gathered by walking parent identifiers through the registry on
 * first use, and the conformance tests rest on it.
 */
#include "Platform/UniformTypes/UniformType.h"

#include <QHash>
#include <QMimeDatabase>

#include <mutex>

namespace platform {

// Shared through pointers to const, which is why the two cache members are mutable. The other
// members are filled before the first handle is made and must not change after that, or the cached
// supertypes would no longer match.
struct UniformType::Data {
    // As spelled in the table for a declared type, and as the caller spelled it for a dynamic one.
    // Comparisons therefore ignore case.
    QString identifier;
    // Direct parents only; collectSupertypes() finds the rest.
    QStringList parents;
    QStringList extensions;
    QStringList mimeTypes;
    QString description;
    // False marks a dynamic type, whose facts come from its identifier and the MIME database.
    bool declared = false;
    // Every supertype, worked out on first use: the parents and the declared
    // types never change.
    mutable std::once_flag supertypesOnce;
    // Read only after call_once on supertypesOnce has returned, since another thread may still be
    // filling it.
    mutable QStringList supertypes;
};

namespace {

// The lists merely refer to arrays of literals, which last as long as the Row they initialise.
// That suits the static kRows, but a Row copied out of a local one would be left with dangling
// lists.
struct Row {
    const char* identifier;
    std::initializer_list<const char*> parents;
    std::initializer_list<const char*> extensions;
    std::initializer_list<const char*> mimeTypes;
    const char* description;
};

// The declared types. Parents, extensions and MIME types follow the
// published declarations; the first extension and MIME type are preferred.
// Earlier rows win when two list the same extension or MIME type.
const Row kRows[] = {
    {"public.item", {}, {}, {}, "item"},
    {"public.content", {}, {}, {}, "content"},
    {"public.composite-content", {"public.content"}, {}, {}, "composite content"},
    {"public.data", {"public.item"}, {}, {"application/octet-stream"}, "data"},
    {"public.directory", {"public.item"}, {}, {}, "directory"},
    {"public.folder", {"public.directory"}, {}, {"inode/directory"}, "folder"},
    {"public.symlink", {"public.item"}, {}, {"inode/symlink"}, "alias"},
    {"com.apple.package", {"public.directory"}, {}, {}, "package"},
    {"com.apple.bundle", {"public.directory"}, {}, {}, "bundle"},
    {"public.executable", {"public.item"}, {}, {}, "executable"},
    {"public.unix-executable", {"public.data", "public.executable"}, {}, {"application/x-executable"}, "Unix executable"},

    // Text
    {"public.text", {"public.data", "public.content"}, {}, {}, "text"},
    {"public.plain-text", {"public.text"}, {"txt", "text"}, {"text/plain"}, "plain text document"},
    {"public.utf8-plain-text", {"public.plain-text"}, {}, {"text/plain;charset=utf-8"}, "Unicode text"},
    {"public.utf16-external-plain-text", {"public.plain-text"}, {}, {}, "UTF-16 text with byte-order mark"},
    {"public.utf16-plain-text", {"public.plain-text"}, {}, {}, "UTF-16 text"},
    {"com.apple.traditional-mac-plain-text", {"public.plain-text"}, {}, {}, "Mac Roman text"},
    {"public.url-name", {"public.utf8-plain-text"}, {}, {}, "URL name"},
    {"public.rtf", {"public.text"}, {"rtf"}, {"text/rtf", "application/rtf"}, "RTF document"},
    {"com.apple.rtfd", {"com.apple.package", "public.composite-content"}, {"rtfd"}, {}, "RTFD document"},
    {"com.apple.flat-rtfd", {"public.data", "public.composite-content"}, {}, {}, "flat RTFD document"},
    {"public.html", {"public.text"}, {"html", "htm", "shtml", "shtm"}, {"text/html"}, "HTML text"},
    {"public.xml", {"public.text"}, {"xml"}, {"application/xml", "text/xml"}, "XML text"},
    {"public.xhtml", {"public.xml"}, {"xhtml", "xht"}, {"application/xhtml+xml"}, "XHTML text"},
    {"public.json", {"public.text"}, {"json"}, {"application/json"}, "JSON text"},
    {"public.yaml", {"public.text"}, {"yaml", "yml"}, {"application/x-yaml", "application/yaml", "text/yaml"}, "YAML text"},
    {"public.css", {"public.text"}, {"css"}, {"text/css"}, "CSS style sheet"},
    {"net.daringfireball.markdown", {"public.plain-text"}, {"md", "markdown"}, {"text/markdown"}, "Markdown text"},
    {"public.delimited-values-text", {"public.text"}, {}, {}, "delimited values text"},
    {"public.comma-separated-values-text", {"public.delimited-values-text"}, {"csv"}, {"text/csv"}, "CSV text"},
    {"public.tab-separated-values-text", {"public.delimited-values-text"}, {"tsv"}, {"text/tab-separated-values"}, "TSV text"},
    {"public.vcard", {"public.text"}, {"vcf", "vcard"}, {"text/vcard", "text/x-vcard"}, "vCard"},
    {"public.log", {"public.plain-text"}, {"log"}, {"text/x-log"}, "log file"},
    {"public.source-code", {"public.plain-text"}, {}, {}, "source code"},
    {"public.script", {"public.source-code"}, {}, {}, "script"},
    {"public.shell-script", {"public.script"}, {"sh", "command"}, {"application/x-sh", "text/x-shellscript"}, "shell script"},
    {"public.python-script", {"public.script"}, {"py"}, {"text/x-python", "text/x-python3"}, "Python script"},
    {"com.netscape.javascript-source", {"public.script"}, {"js", "mjs"}, {"text/javascript", "application/javascript"}, "JavaScript script"},
    {"public.c-source", {"public.source-code"}, {"c"}, {"text/x-csrc"}, "C source"},
    {"public.c-header", {"public.source-code"}, {"h"}, {"text/x-chdr"}, "C header"},
    {"public.c-plus-plus-source", {"public.source-code"}, {"cpp", "cc", "cxx"}, {"text/x-c++src"}, "C++ source"},
    {"com.apple.property-list", {"public.data"}, {"plist"}, {"application/x-plist"}, "property list"},
    {"com.apple.xml-property-list", {"com.apple.property-list", "public.xml"}, {}, {}, "XML property list"},
    {"com.apple.binary-property-list", {"com.apple.property-list"}, {}, {"application/x-bplist"}, "binary property list"},

    // Links
    {"public.url", {"public.data"}, {}, {}, "URL"},
    {"public.file-url", {"public.url"}, {}, {}, "file URL"},
    {"com.apple.pasteboard.promised-file-url", {"public.url"}, {}, {}, "promised file URL"},
    {"com.apple.pasteboard.promised-file-content-type", {"public.data"}, {}, {}, "promised file content type"},
    {"com.apple.finder.noderef", {"public.data"}, {}, {}, "File manager node reference"},

    // Images
    {"public.image", {"public.data", "public.content"}, {}, {}, "image"},
    {"public.png", {"public.image"}, {"png"}, {"image/png"}, "PNG image"},
    {"public.jpeg", {"public.image"}, {"jpeg", "jpg", "jpe"}, {"image/jpeg"}, "JPEG image"},
    {"public.tiff", {"public.image"}, {"tiff", "tif"}, {"image/tiff"}, "TIFF image"},
    {"com.compuserve.gif", {"public.image"}, {"gif"}, {"image/gif"}, "GIF image"},
    {"com.microsoft.bmp", {"public.image"}, {"bmp", "dib"}, {"image/bmp", "image/x-bmp", "image/x-ms-bmp"}, "Windows bitmap image"},
    {"com.microsoft.ico", {"public.image"}, {"ico"}, {"image/vnd.microsoft.icon", "image/x-icon"}, "Windows icon image"},
    {"com.apple.icns", {"public.image"}, {"icns"}, {"image/x-icns"}, "ICNS icon image"},
    {"com.apple.pict", {"public.image"}, {"pict", "pct", "pic"}, {"image/x-pict"}, "PICT image"},
    {"public.heif-standard", {"public.image"}, {}, {}, "HEIF image"},
    {"public.heic", {"public.heif-standard"}, {"heic"}, {"image/heic"}, "HEIC image"},
    {"public.heif", {"public.heif-standard"}, {"heif"}, {"image/heif"}, "HEIF image"},
    {"public.avif", {"public.image"}, {"avif"}, {"image/avif"}, "AVIF image"},
    {"org.webmproject.webp", {"public.image"}, {"webp"}, {"image/webp"}, "WebP image"},
    {"public.svg-image", {"public.image"}, {"svg", "svgz"}, {"image/svg+xml"}, "SVG image"},
    {"com.adobe.photoshop-image", {"public.image"}, {"psd"}, {"image/vnd.adobe.photoshop"}, "Photoshop image"},
    {"public.camera-raw-image", {"public.image"}, {}, {}, "raw image"},

    // Documents
    {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}, {"application/pdf"}, "PDF document"},
    {"com.adobe.postscript", {"public.data"}, {"ps"}, {"application/postscript"}, "PostScript document"},
    {"com.apple.webarchive", {"public.data", "public.composite-content"}, {"webarchive"}, {"application/x-webarchive"}, "web archive"},
    {"com.microsoft.word.doc", {"public.data", "public.composite-content"}, {"doc"}, {"application/msword"}, "Word document"},
    {"org.openxmlformats.wordprocessingml.document", {"public.data", "public.composite-content"}, {"docx"},
     {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}, "Word document"},
    {"com.microsoft.excel.xls", {"public.data", "public.composite-content"}, {"xls"}, {"application/vnd.ms-excel"}, "Excel spreadsheet"},
    {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.composite-content"}, {"xlsx"},
     {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, "Excel spreadsheet"},
    {"org.openxmlformats.presentationml.presentation", {"public.data", "public.composite-content"}, {"pptx"},
     {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}, "PowerPoint presentation"},
    {"org.oasis-open.opendocument.text", {"public.data", "public.composite-content"}, {"odt"},
     {"application/vnd.oasis.opendocument.text"}, "OpenDocument text"},

    // Audio and video
    {"public.audiovisual-content", {"public.data", "public.content"}, {}, {}, "audiovisual content"},
    {"public.movie", {"public.audiovisual-content"}, {}, {}, "movie"},
    {"public.video", {"public.movie"}, {}, {}, "video"},
    {"public.audio", {"public.audiovisual-content"}, {}, {}, "audio"},
    {"public.mp3", {"public.audio"}, {"mp3"}, {"audio/mpeg"}, "MP3 audio"},
    {"public.mpeg-4", {"public.movie"}, {"mp4"}, {"video/mp4"}, "MPEG-4 movie"},
    {"com.apple.quicktime-movie", {"public.movie"}, {"mov", "qt"}, {"video/quicktime"}, "QuickTime movie"},

    // Archives
    {"public.archive", {"public.data"}, {}, {}, "archive"},
    {"public.zip-archive", {"public.data", "public.archive"}, {"zip"}, {"application/zip"}, "ZIP archive"},
    {"org.gnu.gnu-zip-archive", {"public.data", "public.archive"}, {"gz", "gzip"}, {"application/gzip"}, "gzip archive"},
    {"public.tar-archive", {"public.data", "public.archive"}, {"tar"}, {"application/x-tar"}, "tar archive"},

    // Pasteboard data with no file form
    {"com.apple.cocoa.pasteboard.color", {"public.data"}, {}, {}, "color"},
    {"com.apple.cocoa.pasteboard.character-formatting", {"public.data"}, {}, {}, "character formatting"},
    {"com.apple.cocoa.pasteboard.paragraph-formatting", {"public.data"}, {}, {}, "paragraph formatting"},

    // The application's own
    {"app.velmo.item", {"public.data"}, {}, {}, "Velmo history item"},
    {"app.velmo.list", {"public.data"}, {}, {}, "Velmo list"},
};

QStringList toList(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* s : items)
        out << QString::fromLatin1(s);
    return out;
}

// The maps and the list share the same Data objects, so a type found by identifier or by MIME type
// is one record with one supertype cache. The list keeps the table order, which a QHash does not.
struct Registry {
    QList<std::shared_ptr<const UniformType::Data>> declared;
    QHash<QString, std::shared_ptr<const UniformType::Data>> byIdentifier; // lower case
    QHash<QString, std::shared_ptr<const UniformType::Data>> byExtension; // lower case
    QHash<QString, std::shared_ptr<const UniformType::Data>> byMime; // lower case, normalised

    Registry()
    {
        for (const Row& row : kRows) {
            auto d = std::make_shared<UniformType::Data>();
            d->identifier = QString::fromLatin1(row.identifier);
            d->parents = toList(row.parents);
            d->extensions = toList(row.extensions);
            d->mimeTypes = toList(row.mimeTypes);
            d->description = QString::fromLatin1(row.description);
            d->declared = true;
            declared << d;
            // Lookups must lower-case the identifier as well. Identifiers have to be unique,
            // because a second row with the same one would replace the first here.
            byIdentifier.insert(d->identifier.toLower(), d);
            for (const QString& e : std::as_const(d->extensions))
                if (!byExtension.contains(e))
                    byExtension.insert(e, d);
            // Keys go in exactly as the table spells them, while lookups use the output of
            // normalisedMime(). A row must therefore be written in that form already: lower case
            // and without a space before charset.
            for (const QString& m : std::as_const(d->mimeTypes))
                if (!byMime.contains(m))
                    byMime.insert(m, d);
        }
    }
};

const Registry& registry()
{
    // Built by the first caller and then only read, so the lookups can share it across threads.
    static const Registry r;
    return r;
}

QMimeDatabase& mimeDatabase()
{
    static QMimeDatabase db;
    return db;
}

// "Text/Plain; Charset=\"UTF-8\"" -> "text/plain;charset=utf-8"; the charset
// is the only parameter kept. Empty when the text is no MIME type.
QString normalisedMime(const QString& mimeType, QString* essenceOut = nullptr)
{
    const QStringList parts = mimeType.split(QLatin1Char(';'));
    const QString essence = parts.first().trimmed().toLower();
    const qsizetype slash = essence.indexOf(QLatin1Char('/'));
    // Exactly one slash with text on both sides is required: "text/", "/plain" and "a/b/c" are all
    // refused.
    if (slash <= 0 || slash == essence.size() - 1 || essence.indexOf(QLatin1Char('/'), slash + 1) >= 0
        || essence.contains(QLatin1Char(' ')))
        return {};
    // Set only for a valid type, so callers must test the returned string before relying on it.
    if (essenceOut)
        *essenceOut = essence;
    QString charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString p = parts[i].trimmed();
        const qsizetype eq = p.indexOf(QLatin1Char('='));
        if (eq > 0 && p.left(eq).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive) == 0) {
            charset = p.mid(eq + 1).trimmed().toLower();
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one. A quoted "utf-8" has 7 characters, and the middle 5 are kept.
            if (charset.size() >= 2 && charset.startsWith(QLatin1Char('"')) && charset.endsWith(QLatin1Char('"')))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    return charset.isEmpty() ? essence : essence + QStringLiteral(";charset=") + charset;
}

// Goes from the most exact match to the loosest: type with charset, bare type, then alias. The
// result is null when nothing declared fits, which fromMimeType() takes as its cue to make a
// dynamic type.
std::shared_ptr<const UniformType::Data> declaredForMime(const QString& mimeType)
{
    const Registry& reg = registry();
    QString essence;
    const QString normal = normalisedMime(mimeType, &essence);
    if (normal.isEmpty())
        return nullptr;
    // Must precede the bare type: "text/plain;charset=utf-8" is public.utf8-plain-text, and trying
    // text/plain first would give the broader public.plain-text.
    if (auto d = reg.byMime.value(normal))
        return d;
    if (normal != essence) {
        // A charset the table does not name: only the essence of text/plain
        // with UTF-8 has its own type; other text keeps its generic type.
        if (auto d = reg.byMime.value(essence))
            return d;
    }
    // The database answers an alias with the main name. If it lists application/x-pdf as an alias
    // of application/pdf, the second lookup finds com.adobe.pdf.
    const QMimeType known = mimeDatabase().mimeTypeForName(essence);
    // When the name comes back unchanged, the table has already been searched for it.
    if (known.isValid() && known.name() != essence)
        return reg.byMime.value(known.name()); // an alias of a declared MIME type
    return nullptr;
}

// Describes a type the table does not declare, working only from its identifier. It never fails:
// with a prefix it does not handle or a MIME type the database does not know, the result simply
// has fewer facts.
std::shared_ptr<const UniformType::Data> dynamicData(const QString& identifier)
{
    auto d = std::make_shared<UniformType::Data>();
    d->identifier = identifier;
    // Gives every dynamic type a place in the hierarchy, so it conforms to data and to whatever
    // data conforms to.
    d->parents << uti::data;
    if (identifier.startsWith(uti::dynamicMimePrefix)) {
        const QString mime = identifier.mid(uti::dynamicMimePrefix.size());
        // Kept as spelled, parameters included, even if it does not parse, so preferredMimeType()
        // returns the original name.
        d->mimeTypes << mime;
        QString essence;
        if (!normalisedMime(mime, &essence).isEmpty()) {
            const QMimeType known = mimeDatabase().mimeTypeForName(essence);
            if (known.isValid()) {
                // Types without a usual suffix are left with no extension, not with an empty one.
                if (!known.preferredSuffix().isEmpty())
                    d->extensions << known.preferredSuffix();
                for (const QString& ancestor : known.allAncestors()) {
                    // Lets an unknown type join the declared hierarchy: for text/x-makefile the
                    // ancestor text/plain adds public.plain-text. Ancestors the table does not
                    // declare are skipped, and the contains test avoids a repeat, for instance
                    // when application/octet-stream leads to public.data again.
                    if (auto parent = registry().byMime.value(ancestor); parent && !d->parents.contains(parent->identifier))
                        d->parents << parent->identifier;
                }
                d->description = known.comment();
            }
        }
    } else if (identifier.startsWith(uti::dynamicExtensionPrefix)) {
        // An extension says nothing about the content, so data stays the only parent.
        d->extensions << identifier.mid(uti::dynamicExtensionPrefix.size());
    }
    return d;
}

// Walks depth first and lists a parent before that parent's own parents. For public.png this gives
// public.image, public.data, public.item, public.content. The starting type is not added.
void collectSupertypes(const UniformType::Data& d, QStringList& out)
{
    for (const QString& p : d.parents) {
        // Types reached by two routes are listed once: public.zip-archive names public.data
        // directly and meets it again through public.archive. The same test would end the walk if
        // parents ever formed a loop.
        if (out.contains(p, Qt::CaseInsensitive))
            continue;
        out << p;
        // A parent without a registry entry stays in the list but leads no further.
        if (auto parent = registry().byIdentifier.value(p.toLower()))
            collectSupertypes(*parent, out);
    }
}

} // namespace

// The pointer must not be null, as the accessors use it unchecked. The factory functions below
// pass either a record they have just found or one from dynamicData().
UniformType::UniformType(std::shared_ptr<const Data> data) : d(std::move(data)) {}

// Case is ignored and a declared type comes back in the table's spelling, so "PUBLIC.PNG" reports
// public.png. An identifier that is neither declared nor dynamic gives no type at all, even if it
// is well formed.
std::optional<UniformType> UniformType::fromIdentifier(const QString& identifier)
{
    if (auto found = registry().byIdentifier.value(identifier.toLower()))
        return UniformType(found);
    // Something must follow the prefix; the bare prefix names nothing.
    if (identifier.size() > uti::dynamicPrefix.size()
        && identifier.startsWith(uti::dynamicPrefix, Qt::CaseInsensitive))
        return UniformType(dynamicData(identifier));
    return std::nullopt;
}

// Tries the table, then the MIME database, then a dynamic type, and returns a result only if it
// conforms to conformingTo. Asking for "png" under public.text skips the table row, gets
// public.png again through image/png, and finally returns nothing.
std::optional<UniformType> UniformType::fromFilenameExtension(const QString& extension, const QString& conformingTo)
{
    QString ext = extension.trimmed().toLower();
    // One leading dot is allowed, so ".PNG" and "png" mean the same.
    if (ext.startsWith(QLatin1Char('.')))
        ext.remove(0, 1);
    // A slash would turn the made-up file name below into a path.
    if (ext.isEmpty() || ext.contains(QLatin1Char('/')))
        return std::nullopt;
    const Registry& reg = registry();
    // Every declared type listing the extension, in table order.
    for (const auto& d : reg.declared) {
        if (d->extensions.contains(ext)) {
            UniformType t(d);
            // A listed type that does not conform is passed over, so a later row with the same
            // extension still has its chance.
            if (t.conformsTo(conformingTo))
                return t;
        }
    }
    std::optional<UniformType> found;
    const QList<QMimeType> mimes = mimeDatabase().mimeTypesForFileName(QStringLiteral("file.") + ext);
    // Asks only for the broad item type, because the caller's own condition is checked once at the
    // end, for this result and the dynamic one alike.
    if (!mimes.isEmpty())
        found = fromMimeType(mimes.first().name(), uti::item);
    if (!found)
        found = UniformType(dynamicData(uti::dynamicExtensionPrefix + ext));
    // A type is always present here, since the dynamic fallback has filled any gap.
    if (!found->conformsTo(conformingTo))
        return std::nullopt;
    return found;
}

// A charset the table does not name is ignored if the bare type is declared:
// "text/plain;charset=iso-8859-1" gives public.plain-text. Callers that care about the encoding
// must check it themselves, as formatInfo() does before calling.
std::optional<UniformType> UniformType::fromMimeType(const QString& mimeType, const QString& conformingTo)
{
    std::optional<UniformType> found;
    if (auto d = declaredForMime(mimeType))
        found = UniformType(d);
    else if (!normalisedMime(mimeType).isEmpty())
        found = UniformType(dynamicData(uti::dynamicMimePrefix + mimeType.trimmed()));
    // Covers both text that is no MIME type, for which nothing was found, and a type outside the
    // requested branch.
    if (!found || !found->conformsTo(conformingTo))
        return std::nullopt;
    return found;
}

// In table order; dynamic types are not registered and so do not appear.
QStringList UniformType::declaredIdentifiers()
{
    QStringList out;
    for (const auto& d : registry().declared)
        out << d->identifier;
    return out;
}

const QString& UniformType::identifier() const { return d->identifier; }
bool UniformType::isDeclared() const { return d->declared; }
bool UniformType::isDynamic() const { return !d->declared; }
QStringList UniformType::parentIdentifiers() const { return d->parents; }

QStringList UniformType::supertypeIdentifiers() const
{
    // The flag sits in the shared Data, so handles to the same record do the walk once between
    // them, and a thread that arrives meanwhile waits for the finished list. The walk reads only
    // parents, never another record's cache, so one call_once does not start another.
    std::call_once(d->supertypesOnce, [this] { collectSupertypes(*d, d->supertypes); });
    return d->supertypes;
}

// A type conforms to itself. The argument is compared as text and need not be a declared type; an
// unknown identifier just fails to match.
bool UniformType::conformsTo(const QString& identifier) const
{
    if (identifier.compare(d->identifier, Qt::CaseInsensitive) == 0)
        return true;
    return supertypeIdentifiers().contains(identifier, Qt::CaseInsensitive);
}

bool UniformType::conformsTo(const UniformType& other) const { return conformsTo(other.identifier()); }

// Strict, unlike conformsTo(): a type is no subtype of itself, so for equal types this and
// isSupertypeOf() are both false.
bool UniformType::isSubtypeOf(const UniformType& other) const { return !(*this == other) && conformsTo(other); }

bool UniformType::isSupertypeOf(const UniformType& other) const { return other.isSubtypeOf(*this); }

// value(0) yields an empty string when the list is empty, as for public.image, where first() would
// not be allowed. For public.jpeg it gives "jpeg", the first of three.
QString UniformType::preferredFilenameExtension() const { return d->extensions.value(0); }
QStringList UniformType::filenameExtensions() const { return d->extensions; }
// Also empty if there is none, which formatsForIdentifier() tests before using it.
QString UniformType::preferredMimeType() const { return d->mimeTypes.value(0); }
QStringList UniformType::mimeTypes() const { return d->mimeTypes; }
// The table's fixed text for a declared type and the MIME database's comment for a dynamic one it
// knows; otherwise empty.
QString UniformType::localizedDescription() const { return d->description; }

bool UniformType::operator==(const UniformType& other) const
{
    // Compares names and not Data pointers, because each lookup of a dynamic identifier builds a
    // new record and two equal types may not share one.
    return d->identifier.compare(other.d->identifier, Qt::CaseInsensitive) == 0;
}

// Both names must resolve to a type. Two equal but unknown identifiers therefore give false,
// although a type that does resolve conforms to itself.
bool typeConforms(const QString& a, const QString& b)
{
    const auto ta = UniformType::fromIdentifier(a);
    const auto tb = UniformType::fromIdentifier(b);
    return ta && tb && ta->conformsTo(*tb);
}

} // namespace platform
