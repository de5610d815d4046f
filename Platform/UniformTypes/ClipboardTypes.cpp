/*
 * Translates clipboard format names into uniform type identifiers and back, with kFormats serving
 * both directions. When reading, formatInfo() tries the hidden targets, the table, the declared
 * types of UniformType and finally a dynamic identifier that wraps the name;
 * typesForOfferedFormats() applies it to a whole offer and keeps the best-ranked format for each
 * identifier. When writing, formatsForIdentifier() picks the table rows marked as written, or else
 * unwraps the dynamic identifier or asks UniformType for a MIME type.
 */
#include "Platform/UniformTypes/ClipboardTypes.h"

#include "Platform/UniformTypes/UniformType.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace platform::clipboard {

namespace {

struct FormatRow {
    const char* format; // lower case for MIME types, exact for X11 atoms
    // Holds the address of the constant, so filling the table does not read the string.
    // formatsForIdentifier() also compares this address to recognise the concealed marker.
    const QString* identifier;
    DataForm form;
    // Table rows use 0 to 3 and the fallbacks in formatInfo() use 10, so a table row wins:
    // image/png is read before a format literally named public.png.
    int rank;
    bool written; // offered when writing the identifier
};

// Formats with an identifier of their own, in the order they are written.
const FormatRow kFormats[] = {
    {"text/plain;charset=utf-8", &uti::utf8PlainText, DataForm::Verbatim, 0, true},
    {"UTF8_STRING", &uti::utf8PlainText, DataForm::Verbatim, 1, false},
    {"text/plain", &uti::utf8PlainText, DataForm::Verbatim, 2, true},
    {"STRING", &uti::utf8PlainText, DataForm::Latin1Text, 3, false},
    {"text/html", &uti::html, DataForm::Verbatim, 0, true},
    {"text/rtf", &uti::rtf, DataForm::Verbatim, 0, true},
    {"application/rtf", &uti::rtf, DataForm::Verbatim, 1, true},
    {"image/png", &uti::png, DataForm::Verbatim, 0, true},
    {"image/jpeg", &uti::jpeg, DataForm::Verbatim, 0, true},
    {"image/jpg", &uti::jpeg, DataForm::Verbatim, 1, false},
    {"image/tiff", &uti::tiff, DataForm::Verbatim, 0, true},
    {"image/gif", &uti::gif, DataForm::Verbatim, 0, true},
    {"image/bmp", &uti::bmp, DataForm::Verbatim, 0, true},
    {"image/x-bmp", &uti::bmp, DataForm::Verbatim, 1, false},
    {"image/x-ms-bmp", &uti::bmp, DataForm::Verbatim, 1, false},
    {"image/webp", &uti::webp, DataForm::Verbatim, 0, true},
    {"image/heic", &uti::heic, DataForm::Verbatim, 0, true},
    {"image/heif", &uti::heif, DataForm::Verbatim, 0, true},
    {"image/svg+xml", &uti::svg, DataForm::Verbatim, 0, true},
    {"image/x-icns", &uti::icns, DataForm::Verbatim, 0, true},
    {"application/pdf", &uti::pdf, DataForm::Verbatim, 0, true},
    {"application/x-pdf", &uti::pdf, DataForm::Verbatim, 1, false},
    {"text/uri-list", &uti::fileUrl, DataForm::UriList, 0, true},
    {"x-special/gnome-copied-files", &uti::fileUrl, DataForm::GnomeCopiedFiles, 1, true},
    {"text/x-moz-url", &uti::url, DataForm::MozUrl, 0, true},
    {"_NETSCAPE_URL", &uti::url, DataForm::NetscapeUrl, 1, false},
    {"chromium/x-source-url", &uti::chromiumSourceUrl, DataForm::Verbatim, 0, true},
    {"x-kde-passwordmanagerhint", &uti::concealedMarker, DataForm::PasswordHint, 0, true},
};

// X11's selection protocol and legacy text encodings (ICCCM), never content
// of their own: programs that offer TEXT or COMPOUND_TEXT also offer
// UTF8_STRING or STRING.
const char* const kHiddenTargets[] = {
    "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INCR", "INSERT_SELECTION",
    "INSERT_PROPERTY", "ATOM_PAIR", "ATOM", "INTEGER", "CLIPBOARD_MANAGER", "LENGTH", "LIST_LENGTH",
    "HOST_NAME", "USER", "CLIENT_WINDOW", "PROCESS", "TASK", "CLASS", "NAME", "OWNER_OS", "FILE_NAME",
    "CHARACTER_POSITION", "LINE_NUMBER", "COLUMN_NUMBER", "SPAN", "IP_ADDRESS", "DRAWABLE", "PIXMAP",
    "BITMAP", "COLORMAP", "WINDOW", "TEXT", "COMPOUND_TEXT", "C_STRING", "_QT_SELECTION",
};

// The index points into kFormats, which lives as long as the program. A format name listed twice
// would resolve to its last row, so names there must stay unique.
struct Tables {
    QHash<QString, const FormatRow*> byFormat;
    QSet<QString> hidden;
    Tables()
    {
        for (const FormatRow& row : kFormats)
            byFormat.insert(QString::fromLatin1(row.format), &row);
        for (const char* t : kHiddenTargets)
            hidden.insert(QString::fromLatin1(t));
    }
};

const Tables& tables()
{
    // Built on the first call, and only once even if several threads arrive together.
    static const Tables t;
    return t;
}

// Lower-case essence plus a lower-case charset, the only parameter kept;
// empty when the format is no MIME type.
QString mimeKey(const QString& format, QString* essence, QString* charset)
{
    const QStringList parts = format.split(QLatin1Char(';'));
    const QString e = parts.first().trimmed().toLower();
    const qsizetype slash = e.indexOf(QLatin1Char('/'));
    // Needs text on both sides of the slash: "text/" has it at 4 of 5 characters and is refused,
    // as are "/plain" and names with a space.
    if (slash <= 0 || slash == e.size() - 1 || e.contains(QLatin1Char(' ')))
        return {};
    QString cs;
    // Other parameters are dropped: "text/html; level=1; charset=ISO-8859-1" gives
    // "text/html;charset=iso-8859-1". If charset is repeated, the last one counts.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString p = parts[i].trimmed();
        const qsizetype eq = p.indexOf(QLatin1Char('='));
        if (eq > 0 && p.left(eq).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive) == 0) {
            cs = p.mid(eq + 1).trimmed().toLower();
            cs.remove(QLatin1Char('"'));
        }
    }
    *essence = e;
    *charset = cs;
    return cs.isEmpty() ? e : e + QStringLiteral(";charset=") + cs;
}

// Needs at least two dot-separated parts of letters, digits or hyphens, so UTF8_STRING does not
// match and com.example.thing does.
bool looksLikeIdentifier(const QString& format)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$"));
    return re.match(format).hasMatch();
}

// A foreign format may itself be spelled like one of our dynamic identifiers. Taken as it is, it
// would lose its prefix when written; wrapped once more, it loses only the added prefix and comes
// back exact.
bool hasOurDynamicPrefix(const QString& s)
{
    return s.startsWith(uti::dynamicMimePrefix) || s.startsWith(uti::dynamicExtensionPrefix)
        || s.startsWith(uti::dynamicX11Prefix);
}

} // namespace

bool isHiddenTarget(const QString& format)
{
    return tables().hidden.contains(format);
}

FormatInfo formatInfo(const QString& format)
{
    const Tables& t = tables();
    // Must come first, or a protocol target such as TARGETS would end up as a dynamic X11 type.
    if (t.hidden.contains(format))
        return {};
    if (const FormatRow* row = t.byFormat.value(format))
        return {*row->identifier, row->form, row->rank};
    // MIME-like names ignore case (the table holds them in lower case).
    if (const FormatRow* row = t.byFormat.value(format.toLower()))
        return {*row->identifier, row->form, row->rank};
    QString essence, charset;
    // Catches spellings that differ in spacing or quotes: "text/plain; charset=UTF-8" becomes the
    // key of the first table row.
    const QString key = mimeKey(format, &essence, &charset);
    if (!key.isEmpty()) {
        if (const FormatRow* row = t.byFormat.value(key))
            return {*row->identifier, row->form, row->rank};
        // Text in another encoding keeps its bytes and its format.
        const bool otherCharset = !charset.isEmpty() && charset != QLatin1String("utf-8");
        if (!otherCharset) {
            // For example, "text/html;charset=utf-8" has no row but resolves to public.html at
            // rank 10, behind plain text/html at 0. Undeclared types fall through, so that the
            // format is wrapped below exactly as offered.
            if (auto type = UniformType::fromMimeType(format, uti::item); type && type->isDeclared())
                return {type->identifier(), DataForm::Verbatim, 10};
        }
        return {uti::dynamicMimePrefix + format, DataForm::Verbatim, 10};
    }
    if (looksLikeIdentifier(format) && !hasOurDynamicPrefix(format))
        return {format, DataForm::Verbatim, 10};
    return {uti::dynamicX11Prefix + format, DataForm::Verbatim, 10};
}

QString identifierForFormat(const QString& format)
{
    return formatInfo(format).identifier;
}

// With STRING, text/html and UTF8_STRING offered, STRING opens the first entry at rank 3 and
// UTF8_STRING takes it over at rank 1. The text entry stays ahead of HTML, because only its source
// changes.
QList<OfferedType> typesForOfferedFormats(const QStringList& formats)
{
    QList<OfferedType> out;
    QHash<QString, std::pair<qsizetype, int>> seen; // identifier -> (index in out, rank)
    for (const QString& format : formats) {
        const FormatInfo info = formatInfo(format);
        if (info.identifier.isEmpty())
            continue;
        auto it = seen.find(info.identifier);
        if (it == seen.end()) {
            seen.insert(info.identifier, {out.size(), info.rank});
            // On equal rank the format offered first stays, as with image/x-bmp and
            // image/x-ms-bmp.
            out.append({info.identifier, format, info.form});
        } else if (info.rank < it->second) {
            it->second = info.rank;
            out[it->first].format = format;
            // Has to change together with the format: STRING is Latin-1 while UTF8_STRING is read
            // verbatim.
            out[it->first].form = info.form;
        }
    }
    return out;
}

QList<WriteFormat> formatsForIdentifier(const QString& identifier)
{
    QList<WriteFormat> out;
    for (const FormatRow& row : kFormats) {
        // The table holds the password hint in lower case for lookup, so its mixed-case spelling
        // is put back here.
        if (row.written && row.identifier->compare(identifier, Qt::CaseInsensitive) == 0)
            out.append({row.identifier == &uti::concealedMarker ? QStringLiteral("x-kde-passwordManagerHint")
                                                                : QString::fromLatin1(row.format),
                        row.form});
    }
    if (!out.isEmpty())
        return out;
    if (identifier.startsWith(uti::dynamicMimePrefix))
        return {{identifier.mid(uti::dynamicMimePrefix.size()), DataForm::Verbatim}};
    if (identifier.startsWith(uti::dynamicX11Prefix))
        return {{identifier.mid(uti::dynamicX11Prefix.size()), DataForm::Verbatim}};
    if (identifier.compare(uti::plainText, Qt::CaseInsensitive) == 0)
        return {{QStringLiteral("text/plain"), DataForm::Verbatim}};
    // Reached by declared types without a written row, such as public.json, which goes out as
    // application/json.
    if (auto type = UniformType::fromIdentifier(identifier); type && type->isDeclared()) {
        if (!type->preferredMimeType().isEmpty())
            return {{type->preferredMimeType(), DataForm::Verbatim}};
    }
    if (identifier.isEmpty())
        return {};
    // The identifier serves as its own format name, which formatInfo() recognises again by its
    // dotted form.
    return {{identifier, DataForm::Verbatim}};
}

QString clipboardFormatForIdentifier(const QString& identifier)
{
    const QList<WriteFormat> formats = formatsForIdentifier(identifier);
    return formats.isEmpty() ? QString() : formats.first().format;
}

} // namespace platform::clipboard
