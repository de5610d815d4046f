#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Mapping between the formats programs put on the X11 clipboard (MIME types
// and the selection targets of X11 itself) and uniform type identifiers, the
// vocabulary of the rest of the program.
//
// Reading: each offered format maps to one identifier, several formats may map
// to the same identifier (text/plain;charset=utf-8, UTF8_STRING, text/plain
// and STRING all carry public.utf8-plain-text), and the best-ranked format is
// the one to read it from. X11's own protocol targets map to nothing.
//
// Decisions:
//  - text/plain without a charset counts as UTF-8 text (public.utf8-plain-text),
//    which is what the toolkits on this desktop put there and what every
//    reader looks for; public.plain-text is written back as text/plain.
//  - text/uri-list and x-special/gnome-copied-files carry public.file-url; the
//    pasteboard layer splits them into one item per URI (and keeps non-file
//    URIs as public.url).
//  - x-kde-passwordManagerHint is the concealed marker
//    org.nspasteboard.ConcealedType.
//  - application/x-color (four 16-bit channels) is not the platform colour
//    type's data, so it passes through unchanged like any unknown type.
//  - A format with no identifier passes through under a dynamic identifier:
//    "dyn.mime.<format>" when it looks like a MIME type, "dyn.x11.<format>"
//    otherwise, except that a format spelled like a type identifier
//    (reverse-DNS, e.g. "org.nspasteboard.TransientType") is that identifier.
//    clipboardFormatsForIdentifier() gives the format back exactly.
namespace platform::clipboard {

// How the bytes of a format relate to the bytes stored under its identifier.
enum class DataForm {
    Verbatim, // the same bytes
    Latin1Text, // ISO 8859-1 text; stored as UTF-8
    UriList, // text/uri-list: URIs one per line (CRLF), '#' lines are comments
    GnomeCopiedFiles, // "copy" or "cut", newline, then one URI per line
    MozUrl, // UTF-16 "URL\nTitle"
    NetscapeUrl, // UTF-8 "URL\nTitle"
    PasswordHint, // the text "secret" marks a concealed copy
};

struct FormatInfo {
    QString identifier; // empty for hidden X11 protocol targets
    DataForm form = DataForm::Verbatim;
    int rank = 0; // among formats of one identifier, lower reads first
};

// What a clipboard format carries.
FormatInfo formatInfo(const QString& format);

// The identifier a clipboard format shows as; empty for X11's own targets.
QString identifierForFormat(const QString& format);

// True for X11's protocol targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS,
// DELETE, INCR, ...) and legacy text encodings that never show.
bool isHiddenTarget(const QString& format);

struct OfferedType {
    QString identifier;
    QString format; // the offered format to read it from
    DataForm form = DataForm::Verbatim;
};

// The identifiers of an offered format list: in the order of their first
// format, each once, read from its best-ranked format; hidden targets left out.
QList<OfferedType> typesForOfferedFormats(const QStringList& formats);

// The formats to put on the clipboard for an identifier, preferred first
// (as Qt MIME-data formats; Qt adds the X11 text targets for text/plain).
// Every entry says how its bytes are formed from the identifier's bytes.
struct WriteFormat {
    QString format;
    DataForm form = DataForm::Verbatim;
};
QList<WriteFormat> formatsForIdentifier(const QString& identifier);

// The primary format for an identifier: the first of formatsForIdentifier().
QString clipboardFormatForIdentifier(const QString& identifier);

} // namespace platform::clipboard
