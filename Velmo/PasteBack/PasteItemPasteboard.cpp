/*
 * Builds what goes on the pasteboard for a history item, and the file names and text files used
 * for exporting it. itemsForTextType picks the form: a file path, the content as copied, the plain
 * text, or that text with list markers added or removed. Content as copied comes from
 * pasteboardItem, which reads the stored representations and repairs image types and missing plain
 * text; plainTextPasteboardItem falls back to it when the text alone would not do. The items are
 * only read here, and the logging category is shared with the export code.
 */
#include "Velmo/PasteBack/PasteItemPasteboard.h"

#include "Platform/Core/Url.h"
#include "Platform/Desktop/FileBookmark.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/CommonPasteboardType.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QLocale>
#include <QLoggingCategory>
#include <QSaveFile>

using platform::ManagedObject;
using platform::PasteboardItem;

Q_LOGGING_CATEGORY(lcPasteItemPasteboard, "app.velmo.Velmo.PasteItem+NSPasteboard")
Q_LOGGING_CATEGORY(lcFullFilePath, "app.velmo.Velmo.FullFilePath")

namespace pasteitem {
namespace {

namespace key {
const QString text = QStringLiteral("text");
const QString title = QStringLiteral("title");
const QString rtfData = QStringLiteral("rtfData");
const QString urlData = QStringLiteral("urlData");
const QString fileUrlData = QStringLiteral("fileUrlData");
const QString thumbnailImage = QStringLiteral("thumbnailImage");
const QString baseUniformType = QStringLiteral("baseUniformType");
const QString secondaryUniformType = QStringLiteral("secondaryUniformType");
const QString itemData = QStringLiteral("itemData");
const QString app = QStringLiteral("app");
const QString bundleID = QStringLiteral("bundleID");
} // namespace key

const QString kPlainText = CommonPasteboardType::string;
const QString kWordBundleID = QStringLiteral("com.microsoft.Word");

QString stringValue(const ManagedObject& item, const QString& name)
{
    return item.value(name).toString();
}

// An empty string that is not null counts as a value, so this differs from testing the text for
// emptiness.
bool hasValue(const ManagedObject& item, const QString& name)
{
    const QVariant value = item.value(name);
    return value.isValid() && !value.isNull();
}

QString bundleIDOf(const ManagedObject& item)
{
    const platform::ObjectPtr app = item.toOne(key::app);
    return app ? app->value(key::bundleID).toString() : QString();
}

// An item without a type conforms to nothing, so it is not taken for a file or an image.
bool conformsTo(const QString& type, const QString& base)
{
    return !type.isEmpty() && (type == base || CommonPasteboardType::isTypeConformsTo(type, base));
}

PasteboardItem textItem(const QString& text)
{
    PasteboardItem item;
    item.setString(text, kPlainText);
    return item;
}

QString trimmed(const QString& line)
{
    return line.trimmed();
}

// The trailing space is part of the prefix: "1. a" matches it, "1.5 a" does not.
QString numberPrefix(qsizetype n)
{
    return QString::number(n) + QStringLiteral(". ");
}

QString bulletPrefix(BulletMarker marker)
{
    return markerText(marker) + QLatin1Char(' ');
}

// The image type a decoder reports for data, as a type identifier.
std::optional<QString> reportedImageType(const QByteArray& data)
{
    // QImageReader reads from the buffer without owning it, so the buffer is declared first and
    // outlives the reader.
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QByteArray format = reader.format();
    if (format.isEmpty() || !reader.canRead())
        return std::nullopt;
    // Short format names are brought to the spelling the type identifiers use: "jpg" ends up as
    // "public.jpeg" and "tif" as "public.tiff".
    if (format == "jpg")
        format = "jpeg";
    if (format == "tif")
        format = "tiff";
    return QStringLiteral("public.") + QString::fromLatin1(format);
}

std::optional<platform::Url> itemURL(const ManagedObject& item)
{
    const QByteArray data = item.value(key::urlData).toByteArray();
    if (data.isEmpty())
        return std::nullopt;
    return platform::Url::parse(QString::fromUtf8(data));
}

} // namespace

bool hasRichText(const ManagedObject& item)
{
    // The item's own RTF field is tested first, so the stored representations are read only when
    // it is empty.
    if (!item.value(key::rtfData).toByteArray().isEmpty())
        return true;
    for (const PasteItemDataStruct& entry : storedRepresentations(item))
        if (entry.type == CommonPasteboardType::html || entry.type == CommonPasteboardType::rtf)
            return true;
    return false;
}

// An item without an itemData object gives an empty list, which pasteboardItem treats like content
// that cannot be read.
QList<PasteItemDataStruct> storedRepresentations(const ManagedObject& item)
{
    const platform::ObjectPtr data = item.toOne(key::itemData);
    return data ? pasteitemdata::getPasteItemDataArray(*data) : QList<PasteItemDataStruct>{};
}

QString markerText(BulletMarker marker)
{
    switch (marker) {
    case BulletMarker::dash:
        return QStringLiteral("-");
    case BulletMarker::star:
        return QStringLiteral("*");
    case BulletMarker::tickedBox:
        return QStringLiteral("- [x]");
    case BulletMarker::emptyBox:
        return QStringLiteral("- [ ]");
    }
    return {};
}

// Each line is trimmed, so indentation is lost, and blank lines are dropped. Each line kept ends
// with a newline, the last one too: "a", a blank line and "  b" become "- a" and "- b".
QString addingBullets(BulletMarker marker, const QString& text)
{
    QString result;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString line2 = trimmed(line);
        if (!line2.isEmpty())
            result += bulletPrefix(marker) + line2 + QLatin1Char('\n');
    }
    return result;
}

// The number is the line's position in the text, not a count of the lines written. Blank lines are
// dropped but still use up a number: "a", a blank line and "b" become "1. a" and "3. b".
QString addingNumbers(const QString& text)
{
    QString result;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = trimmed(lines[i]);
        if (!line.isEmpty())
            result += numberPrefix(i + 1) + line + QLatin1Char('\n');
    }
    return result;
}

// Takes at most one prefix off each trimmed line and keeps blank lines. A number goes only if it
// equals the line's position: on the second line "2. b" becomes "b", while "7. b" stays. Each line
// gets a newline, so "- a" comes back as "a" with a newline after it.
QString removingBullets(const QString& text)
{
    // Only the leading prefix goes: the same characters later in the line are content.
    static const BulletMarker order[] = {BulletMarker::emptyBox, BulletMarker::tickedBox, BulletMarker::dash,
                                         BulletMarker::star};
    QString result;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = trimmed(lines[i]);
        QString rest = line;
        if (line.startsWith(numberPrefix(i + 1))) {
            rest = line.mid(numberPrefix(i + 1).size());
        } else {
            // The boxes must be tried before the dash, because "- [ ] a" also starts with "- " and
            // would otherwise be left as "[ ] a".
            for (BulletMarker marker : order) {
                if (line.startsWith(bulletPrefix(marker))) {
                    rest = line.mid(bulletPrefix(marker).size());
                    break;
                }
            }
        }
        result += rest + QLatin1Char('\n');
    }
    return result;
}

// One marked line is enough. Numbers follow the same position rule as in removingBullets, so "3.
// a" on the first line is no list. A line holding only "- " is trimmed to "-" and does not match
// either, since the prefix needs its space.
bool textHasBullets(const QString& text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = trimmed(lines[i]);
        if (line.startsWith(numberPrefix(i + 1)))
            return true;
        // The order does not matter here, as a match with any marker gives the same answer.
        for (BulletMarker marker : {BulletMarker::dash, BulletMarker::star, BulletMarker::tickedBox, BulletMarker::emptyBox}) {
            if (line.startsWith(bulletPrefix(marker)))
                return true;
        }
    }
    return false;
}

// Without a readable URL the item's text is returned unchanged. Without a title the address serves
// as both label and target.
QString markdownLink(const ManagedObject& item)
{
    const std::optional<platform::Url> url = itemURL(item);
    if (!url)
        return stringValue(item, key::text);
    const QString title = stringValue(item, key::title);
    const QString absolute = url->absoluteString();
    return QStringLiteral("[") + (hasValue(item, key::title) ? title : absolute) + QStringLiteral("](") + absolute
        + QStringLiteral(")");
}

// Rebuilds the copy from its stored representations. Unreadable content falls back to the row's
// text, a remote clipboard item of a certain shape gives only its plain text, and the rest is
// carried over entry by entry with image types made specific.
PasteboardItem pasteboardItem(const ManagedObject& item)
{
    const QList<PasteItemDataStruct> stored = storedRepresentations(item);
    if (stored.isEmpty()) {
        // The content is unreadable (its data file went missing, say): a text
        // item still has its whole text in the row, unless it was cut.
        const QString text = stringValue(item, key::text);
        const QString base = stringValue(item, key::baseUniformType);
        // For a file or image item the text is not the content itself, so such an item gives an
        // empty pasteboard item instead.
        if (!text.isEmpty() && !PasteItem::mayBeCut(text) && !conformsTo(base, CommonPasteboardType::fileURL)
            && !conformsTo(base, CommonPasteboardType::image)) {
            qCWarning(lcPasteItemPasteboard) << "The item's content cannot be read; its stored text is written";
            return textItem(text);
        }
        return {};
    }
    // The size is tested before the entries are indexed; with fewer entries stored[3] could be out
    // of range. Only the first entry, the plain text, is passed on.
    if (bundleIDOf(item) == application::RemoteClipboardType && stored.size() >= 5 && stored[0].type == kPlainText
        && stored[3].type == CommonPasteboardType::fileURL) {
        PasteboardItem remote;
        remote.setData(stored[0].data, stored[0].type);
        return remote;
    }
    PasteboardItem result;
    for (const PasteItemDataStruct& entry : stored) {
        // Entries under this type do not say which format they hold. The bytes are kept as they
        // are when the decoder names a format, and are re-encoded as PNG when only loading them
        // works. If both fail, the entry keeps its stored type below.
        if (entry.type == CommonPasteboardType::image) {
            if (const std::optional<QString> type = reportedImageType(entry.data)) {
                result.setData(entry.data, *type);
                continue;
            }
            QImage image;
            if (image.loadFromData(entry.data)) {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                image.save(&buffer, "PNG");
                result.setData(png, CommonPasteboardType::png);
                continue;
            }
        }
        result.setData(entry.data, entry.type);
    }
    // A copy that carried only HTML or RTF gives plain fields its text too.
    if (!result.hasType(kPlainText) && (result.hasType(CommonPasteboardType::html) || result.hasType(CommonPasteboardType::rtf))) {
        // Runs after the loop, when all types are known, so plain text that came with the copy is
        // not replaced.
        if (const QString text = pasteitemdata::fullText(item); !text.isEmpty())
            result.setString(text, kPlainText);
    }
    return result;
}

PasteboardItem plainTextPasteboardItem(const ManagedObject& item, const WriteOptions& options)
{
    // The text alone, whatever else the copy carried: on X11 a copy's rich
    // text (HTML, RTF, a program's own formats) sits beside its plain text.
    const QString text = pasteitemdata::fullText(item);
    const QString base = stringValue(item, key::baseUniformType);
    // Empty text would put nothing useful on the pasteboard, and a file or image item's text is
    // not its content, so these are written as copied.
    if (text.isEmpty() || conformsTo(base, CommonPasteboardType::fileURL) || conformsTo(base, CommonPasteboardType::image))
        return pasteboardItem(item);
    qCDebug(lcPasteItemPasteboard) << "Create plain text clipboard items";
    // The whole text serves as the date pattern and options.now fills it in. The C locale keeps
    // month and day names independent of the user's language.
    if (options.enableDynamicText && text.contains(QStringLiteral("yyyy")) && hasRichText(item))
        return textItem(QLocale::c().toString(options.now, text));
    return textItem(text);
}

// Settles the cases that need no text first: a path, the content as copied, or the user's setting
// as already resolved in options. Only an explicit plain text request reaches the second switch,
// which chooses how the full text is changed. A file path that cannot be found falls back to the
// content as copied.
QList<PasteboardItem> itemsForTextType(const ManagedObject& item, const CopyPasteAction::PreferTextType& textType,
                                       const QString& frontmostBundleID, const WriteOptions& options)
{
    using Kind = CopyPasteAction::PreferTextType::Kind;
    using Plain = CopyPasteAction::PreferTextType::PlainTextType;
    qCInfo(lcPasteItemPasteboard) << "Copy to clipboard with prefer textType:" << textType.description();

    // For Word the stored entries go over directly, without the OLE ones and without the image and
    // plain text changes pasteboardItem makes. Other applications get pasteboardItem's result.
    auto asCopied = [&]() -> QList<PasteboardItem> {
        if (frontmostBundleID == kWordBundleID) {
            PasteboardItem direct;
            for (const PasteItemDataStruct& entry : storedRepresentations(item)) {
                if (!entry.type.startsWith(QStringLiteral("com.microsoft.ole")))
                    direct.setData(entry.data, entry.type);
            }
            return {direct};
        }
        return {pasteboardItem(item)};
    };

    switch (textType.kind) {
    case Kind::fullFilePath:
        if (const std::optional<QString> path = filePath(item))
            return {textItem(*path)};
        return asCopied();
    case Kind::originText:
        return asCopied();
    case Kind::userDefaults:
        return options.resolvedPlainText ? QList<PasteboardItem>{plainTextPasteboardItem(item, options)} : asCopied();
    case Kind::plainText:
        break;
    }
    const QString text = pasteitemdata::fullText(item);
    switch (textType.plainTextType) {
    case Plain::raw:
        // The raw form goes through plainTextPasteboardItem, so files, images and date patterns
        // are handled there; the bullet forms below use the text directly.
        return {plainTextPasteboardItem(item, options)};
    case Plain::withDashBullet:
        qCDebug(lcPasteItemPasteboard) << "Add bullet to text, length" << text.size();
        return {textItem(addingBullets(BulletMarker::dash, text))};
    case Plain::withStarBullet:
        qCDebug(lcPasteItemPasteboard) << "Add bullet to text, length" << text.size();
        return {textItem(addingBullets(BulletMarker::star, text))};
    case Plain::withNumberedBullet:
        qCDebug(lcPasteItemPasteboard) << "Add bullet to text, length" << text.size();
        return {textItem(addingNumbers(text))};
    case Plain::withoutBullet:
        qCDebug(lcPasteItemPasteboard) << "Remove bullet from text, length" << text.size();
        return {textItem(removingBullets(text))};
    case Plain::markdownForURL:
        return {textItem(markdownLink(item))};
    }
    return asCopied();
}

// Unlike fileURL, this does not throw for a bookmark that fails to resolve. It goes on to the
// item's text, which counts as a path only when the base type is a file URL.
std::optional<QString> filePath(const ManagedObject& item)
{
    const QByteArray bookmark = item.value(key::fileUrlData).toByteArray();
    if (!bookmark.isEmpty()) {
        try {
            const platform::FileBookmark::Resolved resolved = platform::FileBookmark::resolve(bookmark);
            if (resolved.isStale)
                qCDebug(lcFullFilePath) << "File bookmark is stale";
            return resolved.path;
        } catch (const platform::Error&) {
            // treated as no URL
        }
    }
    const QString text = stringValue(item, key::text);
    if (conformsTo(stringValue(item, key::baseUniformType), CommonPasteboardType::fileURL) && !text.isEmpty())
        return text;
    return std::nullopt;
}

// All or nothing: a null item or one without a path makes the whole result nothing, so the caller
// does not get a list with gaps.
std::optional<QString> filePaths(const QList<platform::ObjectPtr>& items)
{
    if (items.isEmpty())
        return std::nullopt;
    QStringList paths;
    for (const platform::ObjectPtr& item : items) {
        const std::optional<QString> path = item ? filePath(*item) : std::nullopt;
        if (!path)
            return std::nullopt;
        paths << *path;
    }
    return paths.join(QLatin1Char('\n'));
}

// Drops path separators, control characters and invisible format characters, then leading dots,
// then outer spaces, and cuts the length last. "../a/b" becomes "..ab" and then "ab". The length
// counts UTF-16 units without any extension, and maximumLength must be at least 1 because back()
// needs a character.
QString safeFileName(const QString& name, const QString& fallback, int maximumLength)
{
    QString result;
    for (QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f
            || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            continue;
        result += c;
    }
    while (result.startsWith(QLatin1Char('.')))
        result.remove(0, 1);
    result = result.trimmed();
    if (result.size() > maximumLength) {
        result.truncate(maximumLength);
        // The cut may fall inside a surrogate pair. Half a pair is not a valid character, so it is
        // removed and the name ends one unit shorter.
        if (result.back().isHighSurrogate())
            result.chop(1);
    }
    return result.isEmpty() ? fallback : result;
}

namespace {
// Contains none of the characters safeFileName removes, so the date comes through it whole. The C
// locale makes it the same in every language.
QString dateName(const QDateTime& now)
{
    return QLocale::c().toString(now, QStringLiteral("yyyy-MM-dd HH.mm.ss"));
}
} // namespace

QString exportImageFileName(const ManagedObject& item, const QDateTime& now)
{
    const QString extension = stringValue(item, key::secondaryUniformType) == CommonPasteboardType::jpeg
        ? QStringLiteral("jpeg")
        : QStringLiteral("png");
    const QString title = stringValue(item, key::title);
    // The date is passed as the fallback as well, for a title of which nothing is left after
    // cleaning, such as "///".
    return safeFileName(hasValue(item, key::title) ? title : dateName(now), dateName(now)) + QLatin1Char('.') + extension;
}

QString exportTextFileName(const ManagedObject& item, const QDateTime& now)
{
    const QString title = stringValue(item, key::title);
    return safeFileName(hasValue(item, key::title) ? title : dateName(now), dateName(now)) + QStringLiteral(".txt");
}

// A null text gives nothing and lets the caller try another form. A text that is empty or starts
// with a blank line is still written, under the name "text.txt". The file holds the full text as
// UTF-8; only its name is shortened.
std::optional<QString> writeShareTextFile(const ManagedObject& item, const QString& folder)
{
    if (!hasValue(item, key::text))
        return std::nullopt;
    const QString text = pasteitemdata::fullText(item);
    QString name = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("text");
    if (name.size() > 50)
        name.truncate(50);
    const QString path = QDir(folder).filePath(safeFileName(name, QStringLiteral("text"), 50) + QStringLiteral(".txt"));
    QSaveFile file(path);
    // The commit runs only after a successful write. If a step fails, QSaveFile discards its data
    // and a file already at that path stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        throw platform::Error(platform::ErrorDomain::Cocoa, 512, file.errorString());
    return path;
}

} // namespace pasteitem
