/*
 * Converts between the (format, bytes) pairs of a selection and pasteboard items, in both
 * directions. On the way in, formatsToRead narrows an owner's offer, formatsToCapture narrows it
 * further to one image, withUnreadMarkers completes what was fetched, and itemsFromFormats builds
 * the items. On the way out, formatsFromItems folds several items into one list in which each
 * format appears once. The functions share no changing state, so what links them is the order and
 * spelling of the format names.
 */
#include "Platform/Pasteboard/ClipboardItems.h"

#include "Platform/UniformTypes/ClipboardTypes.h"
#include "Platform/UniformTypes/UniformType.h"

#include <QSet>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>

namespace platform::clipboarditems {

namespace {

using platform::clipboard::DataForm;

const QByteArray kUriList = "text/uri-list";
const QByteArray kGnomeCopiedFiles = "x-special/gnome-copied-files";

// Image conversions that owners such as Qt offer beside image/png.
bool isRedundantImageConversion(const QByteArray& format)
{
    static const QSet<QByteArray> redundant = {
        "image/bmp", "image/x-bmp", "image/x-ms-bmp", "image/x-win-bitmap", "image/x-icon", "image/x-ico",
        "image/vnd.microsoft.icon", "image/ico", "image/cur", "image/ppm", "image/x-portable-pixmap",
        "image/x-portable-bitmap", "image/x-portable-graymap", "image/pbm", "image/pgm", "image/xbm", "image/xpm",
        "image/x-xbitmap", "image/x-xpixmap", "application/x-qt-image",
    };
    // The table is in lower case, so an offer of "image/BMP" matches as well.
    return redundant.contains(format.toLower());
}

// Splitting at LF and trimming copes with both LF and CRLF lists. Lines starting with '#' are
// comments in a URI list. The GNOME format begins with a verb line, so "copy", u1, u2 with
// skipFirstLine gives u1 and u2.
QList<QByteArray> parseUris(const QByteArray& bytes, bool skipFirstLine)
{
    QList<QByteArray> uris;
    const QList<QByteArray> lines = bytes.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (skipFirstLine && i == 0)
            continue;
        QByteArray line = lines[i].trimmed();
        // Trimming leaves NUL bytes in place. They go before the empty check, so a line holding
        // just a terminator does not count as a URI.
        line.replace('\0', "");
        if (!line.isEmpty() && !line.startsWith('#'))
            uris << line;
    }
    return uris;
}

QString typeForUri(const QByteArray& uri)
{
    return uri.startsWith("file:") ? PasteboardType::FileURL : PasteboardType::URL;
}

// Drops a leading byte order mark and turns invalid sequences into replacement characters instead
// of failing.
QString decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(bytes);
}

} // namespace

QList<QByteArray> formatsToRead(const QList<QByteArray>& offered)
{
    QStringList formats;
    for (const auto& f : offered)
        formats << QString::fromUtf8(f);
    const bool hasPng = offered.contains("image/png");
    QList<QByteArray> result;
    for (const auto& type : clipboard::typesForOfferedFormats(formats)) {
        const QByteArray format = type.format.toUtf8();
        // Without image/png in the offer these conversions stay, since one of them may be the only
        // image there is.
        if (hasPng && isRedundantImageConversion(format))
            continue;
        result << format;
    }
    // Offered order, not the order of the identifiers.
    QList<QByteArray> ordered;
    // The names are compared byte for byte, and a format offered twice is taken once.
    for (const auto& f : offered)
        if (result.contains(f) && !ordered.contains(f))
            ordered << f;
    return ordered;
}

QList<QByteArray> formatsToCapture(const QList<QByteArray>& offered)
{
    const QList<QByteArray> readable = formatsToRead(offered);
    auto isImage = [](const QByteArray& format) { return format.toLower().startsWith("image/"); };
    QByteArray image;
    // The first image fills the empty slot and only image/png may replace it: jpeg, png gives png,
    // while jpeg, webp gives jpeg.
    for (const auto& format : readable)
        if (isImage(format) && (image.isEmpty() || format.toLower() == "image/png"))
            image = format;
    QList<QByteArray> result;
    for (const auto& format : readable)
        if (!isImage(format) || format == image)
            result << format;
    return result;
}

// The order of the entries matters: the first one to supply a type identifier wins and later ones
// for it are skipped. A format without an identifier is ignored.
QList<PasteboardItem> itemsFromFormats(const QList<FormatEntry>& entries)
{
    PasteboardItem first;
    QList<QByteArray> extraUris;
    bool haveUris = false;
    bool haveUriList = false;
    // Looked up before the main loop because the GNOME list may come ahead of text/uri-list in the
    // entries.
    for (const auto& [format, bytes] : entries)
        haveUriList = haveUriList || format == kUriList;

    for (const auto& [format, bytes] : entries) {
        const auto info = clipboard::formatInfo(QString::fromUtf8(format));
        if (info.identifier.isEmpty() || first.hasType(info.identifier))
            continue;
        switch (info.form) {
        case DataForm::Verbatim:
            first.setData(bytes, info.identifier);
            break;
        case DataForm::Latin1Text:
            // setString stores UTF-8, so the Latin-1 byte 0xE9 becomes the two bytes 0xC3 0xA9.
            first.setString(QString::fromLatin1(bytes), info.identifier);
            break;
        case DataForm::UriList:
        case DataForm::GnomeCopiedFiles: {
            // Just one list supplies the URIs, otherwise the same files would be added twice. The
            // GNOME list gives way whenever text/uri-list is among the entries.
            if (haveUris || (info.form == DataForm::GnomeCopiedFiles && haveUriList))
                break;
            const QList<QByteArray> uris = parseUris(bytes, info.form == DataForm::GnomeCopiedFiles);
            if (uris.isEmpty())
                break;
            // The first URI joins the other formats in the first item and the rest wait for items
            // of their own. Three URIs beside a text give three items, the first holding the text
            // too.
            haveUris = true;
            first.setData(uris.first(), typeForUri(uris.first()));
            extraUris = uris.mid(1);
            break;
        }
        case DataForm::MozUrl:
        case DataForm::NetscapeUrl: {
            // The length counts 16-bit units, so an odd last byte is dropped: 7 bytes give 3
            // units.
            const QString text = info.form == DataForm::MozUrl
                                     ? QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()),
                                                          bytes.size() / 2)
                                     : decodeUtf8(bytes);
            // Whatever follows the first line, such as the page title, is not kept.
            const QString url = text.section(QLatin1Char('\n'), 0, 0).trimmed();
            if (!url.isEmpty())
                first.setData(url.toUtf8(), info.identifier);
            break;
        }
        case DataForm::PasswordHint:
            // Any other value leaves the item without the marker.
            if (bytes.trimmed() == "secret")
                first.setData(bytes.trimmed(), info.identifier);
            break;
        }
    }
    QList<PasteboardItem> items;
    // Further URIs exist only if the first item got one, so their items always follow it.
    if (!first.isEmpty())
        items << first;
    for (const auto& uri : extraUris) {
        PasteboardItem item;
        item.setData(uri, typeForUri(uri));
        items << item;
    }
    return items;
}

QList<FormatEntry> withUnreadMarkers(const QList<QByteArray>& asked, QList<FormatEntry> read)
{
    for (const QByteArray& format : asked) {
        if (clipboard::identifierForFormat(QString::fromUtf8(format)) != uti::concealedMarker)
            continue;
        // A marker that was read keeps its own bytes, whatever they say, and itemsFromFormats
        // judges them.
        const bool wasRead = std::any_of(read.cbegin(), read.cend(), [&](const FormatEntry& e) { return e.first == format; });
        // "secret" is the value that itemsFromFormats accepts for a password hint.
        if (!wasRead)
            read.append({format, QByteArrayLiteral("secret")});
    }
    return read;
}

// The first text and the first URI each reserve an empty entry in the result, filled in once all
// items are seen. The merged entry thus keeps the place of its first contributor.
QList<FormatEntry> formatsFromItems(const QList<PasteboardItem>& items)
{
    QList<FormatEntry> result;
    QList<QByteArray> texts;
    QList<QByteArray> uris;
    bool anyFile = false;
    bool concealed = false;
    // -1 means no such entry yet. The positions stay valid during the loop because it only
    // appends.
    qsizetype textPos = -1;
    qsizetype uriPos = -1;
    for (const auto& item : items) {
        for (const auto& entry : item.entries()) {
            if (entry.type == PasteboardType::UTF8PlainText) {
                texts << entry.data;
                if (textPos < 0) {
                    textPos = result.size();
                    result.append(FormatEntry{"text/plain", {}});
                }
                continue;
            }
            if (entry.type == PasteboardType::FileURL || entry.type == PasteboardType::URL) {
                const QByteArray uri = entry.data.trimmed();
                // A line break or NUL inside a URI would break the line-based lists built below,
                // so such a URI is left out.
                if (uri.isEmpty() || uri.contains('\n') || uri.contains('\r') || uri.contains('\0'))
                    continue;
                anyFile = anyFile || entry.type == PasteboardType::FileURL;
                uris << uri;
                if (uriPos < 0) {
                    uriPos = result.size();
                    result.append(FormatEntry{kUriList, {}});
                }
                continue;
            }
            if (entry.type == PasteboardType::Concealed) {
                // Kept as a flag so that several concealed items still give one hint, added at the
                // end.
                concealed = true;
                continue;
            }
            const QByteArray format = clipboard::clipboardFormatForIdentifier(entry.type).toUtf8();
            if (format.isEmpty())
                continue;
            bool seen = false;
            // Compared by format, so two identifiers that map to the same format also count as
            // duplicates and the first keeps its bytes.
            for (const auto& r : result)
                seen = seen || r.first == format;
            if (!seen)
                result.append(FormatEntry{format, entry.data});
        }
    }
    if (textPos >= 0) {
        // One text that decoding leaves as it is keeps its bytes: a large
        // copy is not held once more.
        const bool asIs = texts.size() == 1 && !texts[0].startsWith("\xEF\xBB\xBF")
            && QUtf8StringView(texts[0]).isValidUtf8();
        if (asIs) {
            result[textPos].second = texts[0];
        } else {
            // Each text is decoded separately, so a byte order mark at the start of any of them
            // disappears: "a" and "b" become "a\nb".
            QStringList decoded;
            for (const QByteArray& text : std::as_const(texts))
                decoded << decodeUtf8(text);
            result[textPos].second = decoded.join(QLatin1Char('\n')).toUtf8();
        }
    }
    if (uriPos >= 0) {
        QByteArray list;
        // Each URI ends in CRLF, the last one included, as text/uri-list requires.
        for (const auto& uri : uris)
            list += uri + "\r\n";
        result[uriPos].second = list;
        if (anyFile) {
            // The verb comes first and there is no newline at the end: u1 and u2 give
            // "copy\nu1\nu2".
            QByteArray gnome = "copy";
            QStringList paths;
            for (const auto& uri : uris) {
                gnome += '\n' + uri;
                const QUrl url = QUrl::fromEncoded(uri);
                if (url.isLocalFile())
                    paths << url.toLocalFile();
            }
            // This insertion moves later entries by one, so the text at textPos has to be filled
            // in before it.
            result.insert(uriPos + 1, FormatEntry{kGnomeCopiedFiles, gnome});
            // Files pasted into a text field give their paths.
            if (textPos < 0 && !paths.isEmpty())
                result.append(FormatEntry{"text/plain", paths.join(QLatin1Char('\n')).toUtf8()});
        }
    }
    if (concealed)
        result.append(FormatEntry{"x-kde-passwordManagerHint", "secret"});
    return result;
}

} // namespace platform::clipboarditems
