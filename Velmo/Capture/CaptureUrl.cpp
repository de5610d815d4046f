/*
 * Turns URL bytes into parsed URLs and back, and extracts the local path of a file URL. Parsing
 * tries the text as it stands and retries with unfit bytes percent-encoded only when that fails,
 * so a URL that already parses is not re-encoded here. No state is kept between calls.
 */
#include "Velmo/Capture/CaptureUrl.h"

namespace captureurl {

namespace {

bool isUriCharacter(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[': case ']':
    case '@': case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case '%':
        return true;
    default:
        return false;
    }
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::optional<platform::Url> urlFromData(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    if (auto url = platform::Url::parse(QString::fromUtf8(bytes)))
        return url;
    // Encode what a URL cannot hold, keeping valid escapes; one '#' only.
    QByteArray encoded;
    encoded.reserve(bytes.size() + 16);
    bool sawFragment = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const bool validEscape = c == '%' && i + 2 < bytes.size() && isHex(bytes[i + 1]) && isHex(bytes[i + 2]);
        // The first # starts the fragment and stays; later ones are escaped, so "a b#c#d" becomes
        // "a%20b#c%23d". A % without two hex digits after it becomes %25.
        if (c == '#' && !sawFragment) {
            sawFragment = true;
            encoded += c;
        } else if (c != '#' && isUriCharacter(c) && (c != '%' || validEscape)) {
            encoded += c;
        } else {
            encoded += '%';
            // The uchar cast keeps bytes from 0x80 up within 128 to 255, and the padding
            // guarantees two digits: a line feed becomes %0A.
            encoded += QByteArray::number(uchar(c), 16).toUpper().rightJustified(2, '0');
        }
    }
    return platform::Url::parse(QString::fromLatin1(encoded));
}

QByteArray dataRepresentation(const platform::Url& url)
{
    return url.absoluteString().toUtf8();
}

std::optional<QString> filePath(const platform::Url& url)
{
    if (!url.isFileUrl())
        return std::nullopt;
    const QString path = url.path();
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace captureurl
