/*
 * Turns a pasteboard type and its bytes into something a viewer can show: a URL, an image, a PDF,
 * text or a hex dump. makePreview asks a chain of decoders in a fixed order, the ones led by the
 * declared type before those that guess from the content, and the first that returns a value wins.
 * A decoder answers nullopt to pass the data on, and the hex dump takes what is left. Data over
 * the text limit is cut by textHead and sent through makePreview a second time. The cut and the
 * decoding both take their encoding from textEncoding, so they agree on where a character may end.
 */
#include "Velmo/PasteboardViewer/PasteboardViewerPreview.h"

#include "Platform/Core/Json.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Url.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/RichText/Rtf.h"
#include "Platform/RichText/TextDocument.h"
#include "Platform/UniformTypes/UniformType.h"
#include "Velmo/Capture/CaptureUrl.h"

#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QLocale>
#include <QStringDecoder>

using platform::UniformType;

namespace {

const QString webArchiveType = QStringLiteral("com.apple.webarchive");

// A decoded image may take at most this much memory (a 6000 x 4000 image in
// 32 bits takes 96 MB).
constexpr int imageAllocationLimitMB = 512;

// Deepest nesting of JSON taken apart: the writer walks it recursively.
constexpr int maxJSONDepth = 512;

// A type that is not known conforms to nothing, so callers need no check of their own.
bool conforms(const std::optional<UniformType>& type, const QString& identifier)
{
    return type && type->conformsTo(identifier);
}

// False when the brackets nest deeper than the writer should follow.
bool jsonDepthWithinLimit(const QByteArray& data)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : data) {
        // Brackets inside a string are plain text: ["[["] has depth 1. An escaped quote does not
        // end the string, hence the separate flag for the character after a backslash.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            // Level 512 still passes and level 513 fails. Only depth is judged here; whether the
            // brackets match is left to the parser.
            if (++depth > maxJSONDepth)
                return false;
        } else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

// A property list value as JSON: dates as ISO 8601 text, data as hexadecimal
// in angle brackets, keyed-archive references as {"CF$UID": n}. `isJSON`
// turns false when anything had to be written in a form of ours.
platform::json::Sorted plistToJSON(const platform::plist::Value& v, bool& isJSON)
{
    using platform::plist::Type;
    switch (v.type()) {
    case Type::Dictionary: {
        platform::json::Sorted object = platform::json::Sorted::object();
        for (const auto& [key, value] : v.asDictionary().entries())
            object[key.toStdString()] = plistToJSON(value, isJSON);
        return object;
    }
    case Type::Array: {
        platform::json::Sorted array = platform::json::Sorted::array();
        for (const auto& element : v.asArray())
            array.push_back(plistToJSON(element, isJSON));
        return array;
    }
    case Type::Boolean:
        return v.asBool();
    case Type::Integer:
        // asInteger throws for a value that qint64 cannot hold, such as 9223372036854775808, which
        // is then read as unsigned.
        try {
            return v.asInteger();
        } catch (...) {
            return v.asUnsignedInteger();  // above the range of qint64
        }
    case Type::Real:
        // JSON has no infinity or NaN and the writer would print null for them, so they are kept
        // as text, for example "inf".
        if (!std::isfinite(v.asReal())) {
            isJSON = false;
            return QString::number(v.asReal()).toStdString();
        }
        return v.asReal();
    case Type::String:
        return v.asString().toStdString();
    case Type::Data:
        isJSON = false;
        // The bytes 0x01 0xAB become "<01 ab>".
        return ("<" + v.asData().toHex(' ') + ">").toStdString();
    case Type::Date:
        isJSON = false;
        return v.asDate().toDateTime().toUTC().toString(Qt::ISODate).toStdString();
    case Type::Uid: {
        isJSON = false;
        platform::json::Sorted object = platform::json::Sorted::object();
        object["CF$UID"] = quint64(v.asUid().value);
        return object;
    }
    }
    // Reached only by a type without a case above; it is written as null.
    return nullptr;
}

QString jsonText(const platform::json::Sorted& value)
{
    return QString::fromStdString(value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
}

} // namespace

PasteboardViewerPreview PasteboardViewerPreview::text(const QString& label, const QString& value)
{
    PasteboardViewerPreview p;
    p.kind = Kind::text;
    p.label = label;
    p.value = value;
    return p;
}

PasteboardViewerPreview PasteboardViewerPreview::url(const QString& absoluteURL)
{
    PasteboardViewerPreview p;
    p.kind = Kind::url;
    p.value = absoluteURL;
    return p;
}

PasteboardViewerPreview PasteboardViewerPreview::fromImage(QImage image)
{
    PasteboardViewerPreview p;
    p.kind = Kind::image;
    // The pixels are shared and constant, so copying a preview does not copy the image.
    p.image = std::make_shared<const QImage>(std::move(image));
    return p;
}

PasteboardViewerPreview PasteboardViewerPreview::pdf(const QString& title, const QByteArray& data)
{
    PasteboardViewerPreview p;
    p.kind = Kind::pdf;
    p.label = title;
    p.pdfData = data;
    return p;
}

PasteboardViewerPreview PasteboardViewerPreview::binary(const QString& dump)
{
    PasteboardViewerPreview p;
    p.kind = Kind::binary;
    p.value = dump;
    return p;
}

bool PasteboardViewerPreview::operator==(const PasteboardViewerPreview& other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::text:
        return label == other.label && value == other.value;
    case Kind::url:
    case Kind::binary:
        return value == other.value;
    case Kind::image:
        // This compares pointers, not pixels: a copy of a preview is equal to it, but two previews
        // decoded separately from the same bytes are not.
        return image == other.image;
    case Kind::pdf:
        return label == other.label && pdfData == other.pdfData;
    }
    return false;
}

namespace pasteboardpreview {

QString typeDescription(const QString& type)
{
    const auto uniformType = UniformType::fromIdentifier(type);
    return uniformType ? uniformType->localizedDescription() : QString();
}

QString shownTypeName(const QString& type)
{
    const auto uniformType = UniformType::fromIdentifier(type);
    const QString mime = uniformType ? uniformType->preferredMimeType() : QString();
    return mime.isEmpty() ? type : mime;
}

QString typeTitle(const QString& type)
{
    const QString description = typeDescription(type);
    return description.isEmpty() ? type : description;
}

// Units are powers of 1000, with a decimal from one million bytes on: in an English locale 42000
// gives "42 kB" and 2500000 gives "2.5 MB".
QString byteCountText(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, bytes < 1000 * 1000 ? 0 : 1, QLocale::DataSizeSIFormat);
}

PasteboardViewerPreview makePreview(const QString& type, const QByteArray& data)
{
    const bool large = data.size() > textPreviewByteLimit;
    // Data over the limit is not tried as a URL.
    if (!large)
        if (auto url = decodedURL(type, data))
            return PasteboardViewerPreview::url(*url);
    // Images and PDFs are tried on the whole data, before the cut below, because a truncated one
    // may not decode.
    if (auto image = decodedImage(type, data))
        return PasteboardViewerPreview::fromImage(std::move(*image));
    // PDF is drawn by the viewer itself; a web archive is a property list and
    // is shown as one below.
    if (!data.isEmpty() && conforms(UniformType::fromIdentifier(type), platform::uti::pdf))
        return PasteboardViewerPreview::pdf(typeTitle(type), data);
    if (large) {
        // The head is at most textPreviewByteLimit bytes long, so the nested call does not count
        // it as large and the recursion ends after one step.
        const QByteArray head = textHead(data, type, textPreviewByteLimit);
        PasteboardViewerPreview preview = makePreview(type, head);
        // Only text makes sense when cut. If the head looks like anything else, a URL for
        // instance, the dump is made from the full data so that it names the true size.
        if (preview.kind != PasteboardViewerPreview::Kind::text)
            return PasteboardViewerPreview::binary(hexDump(data, 4096, 16));
        preview.shownBytes = head.size();
        preview.totalBytes = data.size();
        return preview;
    }
    // The declared type has the first say, then the content. JSON and XML property lists are also
    // readable text, so fallbackText has to come last or they would be shown without their
    // formatting.
    if (auto structured = structuredTextPreview(type, data))
        return *structured;
    if (auto json = prettyPrintedJSON(data))
        return PasteboardViewerPreview::text(QStringLiteral("JSON"), *json);
    if (auto plist = propertyListText(data))
        return PasteboardViewerPreview::text(
            platform::localized(QStringLiteral("pasteboard-viewer.property-list"), QStringLiteral("Property List")), *plist);
    if (auto text = fallbackText(type, data))
        return PasteboardViewerPreview::text(platform::localized(QStringLiteral("common.text"), QStringLiteral("Text")), *text);
    return PasteboardViewerPreview::binary(hexDump(data, 4096, 16));
}

QByteArray textHead(const QByteArray& data, const QString& type, qsizetype limit)
{
    if (data.size() <= limit)
        return data;
    // A negative limit counts as 0. Otherwise data is longer than end, so data.at(end), the first
    // byte left out, exists.
    qsizetype end = std::max<qsizetype>(0, limit);
    switch (textEncoding(data, type)) {
    case QStringConverter::Utf16:
    case QStringConverter::Utf16LE:
    case QStringConverter::Utf16BE:
        // Rounds down to whole two-byte units, since decodedText refuses an odd length: 1001
        // becomes 1000.
        end &= ~qsizetype(1);
        break;
    case QStringConverter::Utf32:
    case QStringConverter::Utf32LE:
    case QStringConverter::Utf32BE:
        end &= ~qsizetype(3);
        break;
    // Steps back while the first byte left out is a continuation byte. For "aé" (61 C3 A9) and
    // limit 2, at(2) is A9, so end drops to 1 and only "a" is kept. A character has at most three
    // such bytes; the bound also stops the walk in data that is not UTF-8.
    default:
        // UTF-8: not inside a character's continuation bytes.
        for (int back = 0; back < 3 && end > 0 && (uchar(data.at(end)) & 0xC0) == 0x80; ++back)
            --end;
        break;
    }
    return data.left(end);
}

QString hexDump(const QByteArray& data, qsizetype limit, int bytesPerRow)
{
    if (data.isEmpty())
        return platform::localized(QStringLiteral("pasteboard-viewer.no-data"), QStringLiteral("No data"));
    // At least one byte per row, else the division below would be by zero and the loop would not
    // advance.
    const int n = std::max(1, bytesPerRow);
    limit = std::max<qsizetype>(0, limit);
    QStringList lines;
    if (data.size() > limit) {
        lines << platform::localizedCount(QStringLiteral("pasteboard-viewer.binary-preview-truncated"),
                                          QStringLiteral("Showing the first %1 of %lld byte."),
                                          QStringLiteral("Showing the first %1 of %lld bytes."), data.size())
                     .arg(QLocale().toString(qint64(limit)));
        lines << QString();
    }
    static const char digits[] = "0123456789ABCDEF";
    const qsizetype count = std::min(limit, data.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    lines.reserve(lines.size() + count / n + 1);
    for (qsizetype offset = 0; offset < count; offset += n) {
        const qsizetype rowCount = std::min<qsizetype>(n, count - offset);
        // The offset has at least four digits and grows wider past FFFF. toUpper matches the
        // letters to the digits table.
        QString row = QStringLiteral("%1").arg(offset, 4, 16, QLatin1Char('0')).toUpper();
        row.reserve(row.size() + 4 + 3 * n + rowCount);
        row += QLatin1String("  ");
        for (qsizetype i = 0; i < rowCount; ++i) {
            if (i > 0)
                row += QLatin1Char(' ');
            row += QLatin1Char(digits[bytes[offset + i] >> 4]);
            row += QLatin1Char(digits[bytes[offset + i] & 0xF]);
        }
        // Pads a short last row so that the character column lines up. With 16 bytes per row the
        // hex part is 47 wide; a row of two bytes writes 5 and gets 42 spaces.
        const qsizetype hexWidth = 3 * n - 1;
        const qsizetype written = rowCount * 3 - 1;
        row += QString(hexWidth - written, QLatin1Char(' '));
        row += QLatin1String("  ");
        for (qsizetype i = 0; i < rowCount; ++i) {
            const unsigned char b = bytes[offset + i];
            // Only printable ASCII is shown as itself; a line feed in the data would otherwise
            // break the row.
            row += b >= 0x20 && b <= 0x7E ? QLatin1Char(char(b)) : QLatin1Char('.');
        }
        lines << row;
    }
    return lines.join(QLatin1Char('\n'));
}

std::optional<QString> decodedURL(const QString& type, const QByteArray& data)
{
    const auto uniformType = UniformType::fromIdentifier(type);
    // The two identifiers are also compared directly, so they count even when the type lookup
    // finds nothing.
    const bool candidate = type == platform::uti::url || type == platform::uti::fileUrl
        || conforms(uniformType, platform::uti::url) || conforms(uniformType, platform::uti::fileUrl);
    if (!candidate)
        return std::nullopt;
    // The capture code's own reading of the bytes goes first; parsing them as text is the second
    // try.
    if (auto url = captureurl::urlFromData(data))
        return url->absoluteString();
    if (auto text = decodedText(data, type))
        if (auto url = platform::Url::parse(*text))
            return url->absoluteString();
    return std::nullopt;
}

std::optional<QImage> decodedImage(const QString& type, const QByteArray& data)
{
    if (data.isEmpty())
        return std::nullopt;
    const auto uniformType = UniformType::fromIdentifier(type);
    // A clipboard MIME type with no declared type is still taken for an
    // image when it says it is one.
    const bool imageMime = type.startsWith(platform::uti::dynamicMimePrefix + QStringLiteral("image/"), Qt::CaseInsensitive);
    // An unknown type gets past this check and the bytes decide. Only a known type that is neither
    // an image nor marked with an image MIME prefix is refused here.
    if (uniformType && !uniformType->conformsTo(platform::uti::image) && !imageMime)
        return std::nullopt;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(imageAllocationLimitMB);
    // Applies the orientation stored in the file. reader.size() is the size before that turn, but
    // the box it is scaled into is square, so a picture turned by 90 degrees fits as well.
    reader.setAutoTransform(true);
    // No full-resolution copy is kept: the preview shows at most this size.
    if (const QSize size = reader.size();
        size.isValid() && (size.width() > imagePreviewSide || size.height() > imagePreviewSide))
        reader.setScaledSize(size.scaled(imagePreviewSide, imagePreviewSide, Qt::KeepAspectRatio));
    QImage image = reader.read();
    // Null means damaged data, an unsupported format or an image over the allocation limit; the
    // caller then tries its next decoder.
    if (image.isNull())
        return std::nullopt;
    return image;
}

std::optional<QString> richTextPlainText(const QByteArray& data, bool html)
{
    QString plain;
    try {
        plain = html ? platform::richtext::readHtml(data).string() : platform::richtext::readRtf(data).string();
    } catch (...) {
        return std::nullopt;
    }
    // A document of nothing but white space counts as having no text, so the caller can fall back.
    plain = plain.trimmed();
    if (plain.isEmpty())
        return std::nullopt;
    return plain;
}

std::optional<PasteboardViewerPreview> structuredTextPreview(const QString& type, const QByteArray& data)
{
    if (type == platform::uti::rtf) {
        if (auto text = richTextPlainText(data, false))
            return PasteboardViewerPreview::text(QStringLiteral("RTF"), *text);
    } else if (type == platform::uti::html) {
        if (auto text = richTextPlainText(data, true))
            return PasteboardViewerPreview::text(QStringLiteral("HTML"), *text);
        // HTML without any visible text, such as a lone image tag, shows its source instead.
        if (auto text = decodedText(data, type))
            return PasteboardViewerPreview::text(QStringLiteral("HTML"), *text);
    }
    const auto uniformType = UniformType::fromIdentifier(type);
    if (!uniformType)
        return std::nullopt;
    // These checks are not exclusive. A JSON type whose bytes do not parse goes on to the checks
    // below and, if it also conforms to text, is shown as it stands.
    if (uniformType->conformsTo(platform::uti::json)) {
        if (auto json = prettyPrintedJSON(data))
            return PasteboardViewerPreview::text(QStringLiteral("JSON"), *json);
    }
    if (uniformType->conformsTo(platform::uti::propertyList)) {
        if (auto plist = propertyListText(data))
            return PasteboardViewerPreview::text(
                platform::localized(QStringLiteral("pasteboard-viewer.property-list"), QStringLiteral("Property List")),
                *plist);
    }
    if (uniformType->conformsTo(platform::uti::text)) {
        if (auto text = decodedText(data, type))
            return PasteboardViewerPreview::text(platform::localized(QStringLiteral("common.text"), QStringLiteral("Text")),
                                                 *text);
    }
    return std::nullopt;
}

std::optional<QString> prettyPrintedJSON(const QByteArray& data)
{
    // The depth is checked before parsing because jsonText would later recurse once per level.
    if (data.isEmpty() || !jsonDepthWithinLimit(data))
        return std::nullopt;
    auto parsed = platform::json::tryParse<platform::json::Sorted>(data);
    // A lone value such as 42 is valid JSON too, but is turned down so that it is shown as
    // ordinary text.
    if (!parsed || !(parsed->is_object() || parsed->is_array()))
        return std::nullopt;
    return jsonText(*parsed);
}

std::optional<QString> propertyListText(const QByteArray& data)
{
    if (data.isEmpty())
        return std::nullopt;
    const auto value = platform::plist::tryDecode(data);
    if (!value)
        return std::nullopt;
    bool isJSON = true;
    // A value that cannot be converted makes the whole list count as undecodable, and the caller
    // moves on.
    try {
        return jsonText(plistToJSON(*value, isJSON));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> fallbackText(const QString& type, const QByteArray& data)
{
    if (conforms(UniformType::fromIdentifier(type), platform::uti::text))
        return decodedText(data, type);
    // Without a text type, decoding alone proves little: twenty 0x01 bytes are valid UTF-8. The
    // share of printable characters decides.
    auto text = decodedText(data, type);
    if (text && isMostlyPrintable(*text))
        return text;
    return std::nullopt;
}

QStringConverter::Encoding textEncoding(const QByteArray& data, const QString& type)
{
    const auto starts = [&](std::initializer_list<unsigned char> mark) {
        if (data.size() < qsizetype(mark.size()))
            return false;
        qsizetype i = 0;
        for (const unsigned char b : mark)
            if (static_cast<unsigned char>(data[i++]) != b)
                return false;
        return true;
    };
    // The four-byte marks must be tested first: FF FE 00 00 begins with FF FE and would otherwise
    // be taken for UTF-16.
    if (starts({0xFF, 0xFE, 0x00, 0x00}))
        return QStringConverter::Utf32LE;
    if (starts({0x00, 0x00, 0xFE, 0xFF}))
        return QStringConverter::Utf32BE;
    if (starts({0xFF, 0xFE}))
        return QStringConverter::Utf16LE;
    if (starts({0xFE, 0xFF}))
        return QStringConverter::Utf16BE;
    // The type is asked only when the data has no byte order mark, so a mark overrules the
    // declared encoding.
    const auto uniformType = UniformType::fromIdentifier(type);
    if (!uniformType)
        return QStringConverter::Utf8;
    if (uniformType->conformsTo(platform::uti::utf16PlainText))
        return QStringConverter::Utf16LE;
    if (uniformType->conformsTo(platform::uti::utf16ExternalPlainText))
        return QStringConverter::Utf16BE;
    return QStringConverter::Utf8;
}

std::optional<QString> decodedText(const QByteArray& data, const QString& type)
{
    if (data.isEmpty())
        return std::nullopt;
    const QStringConverter::Encoding encoding = textEncoding(data, type);
    // A cut code unit is an error too.
    if (((encoding == QStringConverter::Utf16LE || encoding == QStringConverter::Utf16BE) && data.size() % 2)
        || ((encoding == QStringConverter::Utf32LE || encoding == QStringConverter::Utf32BE) && data.size() % 4))
        return std::nullopt;
    // A stateless decoder reports a character cut off at the end as an error instead of keeping
    // its bytes for a next call.
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    // decode() does its work only when its result is converted to a QString. With auto here,
    // hasError() would be asked before any byte had been read.
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    // Drops terminators from the end only: "ab\0\0" becomes "ab", while a zero inside the text
    // stays. Data of zeros alone ends up empty and counts as no text.
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QChar(0))
        --end;
    text.truncate(end);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

namespace {
// Tabs, line breaks and U+0085 (next line) belong to the control category but are normal in text.
bool isKeptControl(char32_t c)
{
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85;
}
bool isControl(char32_t c)
{
    // Covers the control category alone; format characters such as the zero-width joiner are not
    // counted as controls.
    return QChar::category(c) == QChar::Other_Control;
}
} // namespace

QString printableText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Going through UCS-4 handles a surrogate pair as one character.
    for (const char32_t c : text.toUcs4())
        if (!isControl(c) || isKeptControl(c))
            out += QString::fromUcs4(&c, 1);
    return out;
}

bool isMostlyPrintable(const QString& text)
{
    if (text.isEmpty())
        return false;
    // Counts are in code points. With 20 characters, 19 printable ones pass (1900 >= 1900) and 18
    // do not (1800 < 1900).
    qsizetype all = 0;
    qsizetype printable = 0;
    for (const char32_t c : text.toUcs4()) {
        ++all;
        if (!isControl(c) || isKeptControl(c))
            ++printable;
    }
    // At least 95 per cent, in whole numbers.
    return printable * 100 >= all * 95;
}

} // namespace pasteboardpreview
