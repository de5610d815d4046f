#pragma once

// What the clipboard viewer shows for one type of one clipboard item, chosen
// from the type identifier and the bytes; and the decoders behind the choice.
// Everything here works on the bytes in memory: nothing is written to disk and
// no byte leaves the process.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringConverter>

#include <memory>
#include <optional>

struct PasteboardViewerPreview {
    enum class Kind { text, url, image, pdf, binary };

    Kind kind = Kind::binary;
    QString label;  // text: the format ("JSON", "Text", ...); pdf: the title
    QString value;  // text: the text; url: the absolute URL; binary: the hex dump
    // image: made anew on every rebuild, equal only to itself.
    std::shared_ptr<const QImage> image;
    QByteArray pdfData;  // pdf: the whole document
    // text from the head of a long copy: how many of how many bytes it shows.
    qint64 shownBytes = 0;
    qint64 totalBytes = 0;
    bool isCut() const { return shownBytes < totalBytes; }

    static PasteboardViewerPreview text(const QString& label, const QString& value);
    static PasteboardViewerPreview url(const QString& absoluteURL);
    static PasteboardViewerPreview fromImage(QImage image);
    static PasteboardViewerPreview pdf(const QString& title, const QByteArray& data);
    static PasteboardViewerPreview binary(const QString& dump);

    bool operator==(const PasteboardViewerPreview& other) const;
};

namespace pasteboardpreview {

// Past this many bytes only the head of a copy is shown as text.
inline constexpr qsizetype textPreviewByteLimit = 128 * 1024;
// Images are decoded to fit a square of this side: the preview's display size.
inline constexpr int imagePreviewSide = 1600;

// The preview of a type's data: URL, image (at most imagePreviewSide a
// side), PDF, text by type, JSON, property list or mostly printable text by
// content, else the hex dump of the first 4096 bytes; a copy larger than
// textPreviewByteLimit shows as text only from its head. Never fails; safe
// on any thread.
PasteboardViewerPreview makePreview(const QString& type, const QByteArray& data);

// The dump of the first `limit` bytes, `bytesPerRow` a row: offset, hex
// column padded to 3n - 1 characters, printable ASCII ("." for the rest).
// "No data" for no bytes; a header line and an empty line when cut.
QString hexDump(const QByteArray& data, qsizetype limit, int bytesPerRow);

// Decoders, each giving nothing when the bytes do not fit.
std::optional<QString> decodedURL(const QString& type, const QByteArray& data);
std::optional<QImage> decodedImage(const QString& type, const QByteArray& data);
std::optional<PasteboardViewerPreview> structuredTextPreview(const QString& type, const QByteArray& data);
std::optional<QString> richTextPlainText(const QByteArray& data, bool html);
std::optional<QString> prettyPrintedJSON(const QByteArray& data);
std::optional<QString> propertyListText(const QByteArray& data);
std::optional<QString> fallbackText(const QString& type, const QByteArray& data);
std::optional<QString> decodedText(const QByteArray& data, const QString& type);
QStringConverter::Encoding textEncoding(const QByteArray& data, const QString& type);
QString printableText(const QString& text);
bool isMostlyPrintable(const QString& text);

// The head of at most `limit` bytes, cut between characters of the text's
// encoding.
QByteArray textHead(const QByteArray& data, const QString& type, qsizetype limit);

// The title of a type: its description, or the identifier.
QString typeTitle(const QString& type);
// The description of the type the identifier names; empty when none.
QString typeDescription(const QString& type);
// The type as a Linux desktop names it: its MIME type ("text/html"), else
// the identifier itself.
QString shownTypeName(const QString& type);
// "600 bytes", "1.5 MB": decimal units as file sizes are counted.
QString byteCountText(qint64 bytes);

} // namespace pasteboardpreview
