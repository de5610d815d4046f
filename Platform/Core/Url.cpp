/*
 * Splits a URL by the RFC 3986 grammar, hands out its parts decoded, and builds one from parts.
 * parse() checks each component and stores it still percent-encoded; the accessors decode on each
 * call, after any splitting, so an encoded delimiter is not mistaken for a real one. build()
 * encodes and joins its components and sends the text through parse(), so both ways end in the
 * same checks. Absent and empty are kept apart for user info, query and fragment.
 */
#include "Platform/Core/Url.h"

#include <QStringList>

namespace platform {

namespace {

bool isAlpha(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool isHex(QChar c) { return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
bool isUnreserved(QChar c) { return isAlpha(c) || isDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~'; }
bool isSubDelim(QChar c)
{
    switch (c.unicode()) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}
bool isPchar(QChar c) { return isUnreserved(c) || isSubDelim(c) || c == u':' || c == u'@'; }

// Every character of [from, to) is allowed by `allowed` or is a valid percent escape.
template<typename Pred>
bool validRun(const QString& s, qsizetype from, qsizetype to, Pred allowed)
{
    for (qsizetype i = from; i < to; ++i) {
        const QChar c = s[i];
        if (c == u'%') {
            // The escape must end before `to`, so one cut short by a delimiter is refused.
            if (i + 2 >= to || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool validIpLiteral(const QString& inner)
{
    if (inner.isEmpty())
        return false;
    if (inner[0] == u'v' || inner[0] == u'V') {
        // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        const qsizetype dot = inner.indexOf(u'.');
        // At least one hex digit must stand between "v" and the dot: "v1.a" has its dot at 2 and
        // passes, "v.a" at 1 fails. A missing dot gives -1 and fails too.
        if (dot < 2 || dot == inner.size() - 1)
            return false;
        for (qsizetype i = 1; i < dot; ++i)
            if (!isHex(inner[i]))
                return false;
        for (qsizetype i = dot + 1; i < inner.size(); ++i)
            if (!isUnreserved(inner[i]) && !isSubDelim(inner[i]) && inner[i] != u':')
                return false;
        return true;
    }
    // IPv6 (loose shape check: hex groups, colons, an optional dotted tail).
    int colons = 0;
    for (QChar c : inner) {
        if (c == u':')
            ++colons;
        else if (!isHex(c) && c != u'.')
            return false;
    }
    // The shortest form, "::", has 2 colons and eight full groups have 7.
    return colons >= 2 && colons <= 7;
}

} // namespace

std::optional<Url> Url::parse(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (QChar c : text) {
        if (c.unicode() > 0x7e || c.unicode() <= 0x20)
            return std::nullopt;
    }
    Url url;
    url.m_text = text;
    const qsizetype n = text.size();

    // Fragment and query.
    qsizetype end = n;
    const qsizetype hash = text.indexOf(u'#');
    if (hash >= 0) {
        auto isFragChar = [](QChar c) { return isPchar(c) || c == u'/' || c == u'?'; };
        if (!validRun(text, hash + 1, n, isFragChar))
            return std::nullopt;
        url.m_fragment = text.mid(hash + 1);
        end = hash;
    }
    // Searched only before "#", since a "?" in the fragment is plain text there: "a#b?c" has no
    // query.
    const qsizetype question = text.left(end).indexOf(u'?');
    if (question >= 0) {
        auto isQueryChar = [](QChar c) { return isPchar(c) || c == u'/' || c == u'?'; };
        if (!validRun(text, question + 1, end, isQueryChar))
            return std::nullopt;
        url.m_query = text.mid(question + 1, end - question - 1);
        end = question;
    }

    // Scheme.
    qsizetype pos = 0;
    if (isAlpha(text[0])) {
        qsizetype i = 1;
        while (i < end && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == u'+' || text[i] == u'-' || text[i] == u'.'))
            ++i;
        // Without the colon the letters belong to a relative path and `pos` stays 0.
        // "localhost:80" does read as scheme "localhost" with path "80".
        if (i < end && text[i] == u':') {
            url.m_scheme = text.left(i);
            pos = i + 1;
        }
    }

    // Authority.
    if (end - pos >= 2 && text[pos] == u'/' && text[pos + 1] == u'/') {
        url.m_hasAuthority = true;
        const qsizetype start = pos + 2;
        qsizetype stop = start;
        while (stop < end && text[stop] != u'/')
            ++stop;
        const QString authority = text.mid(start, stop - start);
        qsizetype hostStart = 0;
        // With the last "@" as the divider, an earlier one falls into the user info, where it is
        // refused.
        const qsizetype at = authority.lastIndexOf(u'@');
        if (at >= 0) {
            auto isUserChar = [](QChar c) { return isUnreserved(c) || isSubDelim(c) || c == u':'; };
            if (!validRun(authority, 0, at, isUserChar))
                return std::nullopt;
            url.m_userInfo = authority.left(at);
            hostStart = at + 1;
        }
        QString hostPort = authority.mid(hostStart);
        QString portText;
        bool hasPort = false;
        // Brackets are handled first because the address has colons of its own: "[::1]:8080" gives
        // host "[::1]" and port text "8080".
        if (hostPort.startsWith(u'[')) {
            const qsizetype close = hostPort.indexOf(u']');
            if (close < 0 || !validIpLiteral(hostPort.mid(1, close - 1)))
                return std::nullopt;
            url.m_host = hostPort.left(close + 1);
            const QString rest = hostPort.mid(close + 1);
            if (!rest.isEmpty()) {
                if (rest[0] != u':')
                    return std::nullopt;
                hasPort = true;
                portText = rest.mid(1);
            }
        } else {
            const qsizetype colon = hostPort.lastIndexOf(u':');
            if (colon >= 0) {
                hasPort = true;
                portText = hostPort.mid(colon + 1);
                hostPort = hostPort.left(colon);
            }
            auto isRegNameChar = [](QChar c) { return isUnreserved(c) || isSubDelim(c); };
            if (!validRun(hostPort, 0, hostPort.size(), isRegNameChar))
                return std::nullopt;
            url.m_host = hostPort;
        }
        // A colon with nothing behind it is accepted as no port. Five digits at most keep the sum
        // within int, and leading zeros count: "000080" is refused.
        if (hasPort && !portText.isEmpty()) {
            if (portText.size() > 5)
                return std::nullopt;
            int port = 0;
            for (QChar c : portText) {
                if (!isDigit(c))
                    return std::nullopt;
                port = port * 10 + (c.unicode() - u'0');
            }
            if (port > 65535)
                return std::nullopt;
            url.m_port = port;
        }
        pos = stop;
    }

    // Path.
    auto isPathChar = [](QChar c) { return isPchar(c) || c == u'/'; };
    if (!validRun(text, pos, end, isPathChar))
        return std::nullopt;
    url.m_path = text.mid(pos, end - pos);
    if (!url.m_scheme && !url.m_hasAuthority) {
        // A relative path's first segment must not hold ":" (it would read as a scheme).
        const qsizetype slash = url.m_path.indexOf(u'/');
        const QString first = slash < 0 ? url.m_path : url.m_path.left(slash);
        if (first.contains(u':'))
            return std::nullopt;
    }
    if (url.m_hasAuthority && !url.m_path.isEmpty() && !url.m_path.startsWith(u'/'))
        return std::nullopt;
    return url;
}

std::optional<QString> Url::percentDecode(const QString& text)
{
    if (!text.contains(u'%'))
        return text;
    QByteArray bytes;
    bytes.reserve(text.size());
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        // A "%" without two hex digits is copied as it stands. Decoded bytes are not looked at
        // again, so "%2541" gives "%41".
        if (c == '%' && i + 2 < utf8.size() && isHex(QChar(utf8[i + 1])) && isHex(QChar(utf8[i + 2]))) {
            bytes.append(char(QByteArray::fromHex(utf8.mid(i + 1, 2)).at(0)));
            i += 2;
        } else {
            bytes.append(c);
        }
    }
    QString decoded = QString::fromUtf8(bytes);
    // fromUtf8 replaces bad sequences by U+FFFD, so bytes that were not UTF-8 do not survive the
    // way back: "%FF" returns as EF BF BD and gives nothing.
    if (decoded.toUtf8() != bytes)
        return std::nullopt;
    return decoded;
}

QString Url::percentEncode(const QString& text, const QString& alsoAllowed)
{
    QString out;
    const QByteArray utf8 = text.toUtf8();
    for (const char byte : utf8) {
        const QChar c = QChar(uchar(byte));
        // Unless allowed, "%" itself is encoded, so text must come in unencoded: "%41" would turn
        // into "%2541".
        if (uchar(byte) < 0x80 && (isUnreserved(c) || alsoAllowed.contains(c))) {
            out += c;
        } else {
            out += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return out;
}

QString Url::removeDotSegments(const QString& path)
{
    QString input = path;
    QString output;
    // For "/a/b/../c" the output grows to "/a/b", the "/.." cuts it back to "/a", and "/c"
    // follows: "/a/c". At the root there is nothing to cut, so "/../x" becomes "/x".
    while (!input.isEmpty()) {
        if (input.startsWith(QLatin1String("../")))
            input.remove(0, 3);
        else if (input.startsWith(QLatin1String("./")))
            input.remove(0, 2);
        else if (input.startsWith(QLatin1String("/./")))
            input.remove(0, 2);
        else if (input == QLatin1String("/."))
            input = QStringLiteral("/");
        else if (input.startsWith(QLatin1String("/../")) || input == QLatin1String("/..")) {
            input = input.size() == 3 ? QStringLiteral("/") : input.mid(3);
            const qsizetype last = output.lastIndexOf(u'/');
            output.truncate(last < 0 ? 0 : last);
        } else if (input == QLatin1String(".") || input == QLatin1String("..")) {
            input.clear();
        } else {
            // The leading "/" goes with its segment; searching from 1 makes each step take at
            // least one character, so the loop ends.
            qsizetype next = input.indexOf(u'/', input.startsWith(u'/') ? 1 : 0);
            if (next < 0)
                next = input.size();
            output += input.left(next);
            input.remove(0, next);
        }
    }
    return output;
}

std::optional<QString> Url::host() const
{
    if (!m_hasAuthority || m_host.isEmpty())
        return std::nullopt;
    if (m_host.startsWith(u'['))
        return m_host.mid(1, m_host.size() - 2);
    return percentDecode(m_host).value_or(m_host);
}

std::optional<QString> Url::user() const
{
    if (!m_userInfo)
        return std::nullopt;
    const qsizetype colon = m_userInfo->indexOf(u':');
    // Split before decoding, so an encoded colon stays in the name. Text that does not decode
    // gives an empty string here, not the raw text as in host().
    return percentDecode(colon < 0 ? *m_userInfo : m_userInfo->left(colon)).value_or(QString());
}

std::optional<QString> Url::password() const
{
    if (!m_userInfo)
        return std::nullopt;
    // Only the first colon divides: "u:p:q" has the password "p:q"; "u:" has an empty one and "u"
    // none.
    const qsizetype colon = m_userInfo->indexOf(u':');
    if (colon < 0)
        return std::nullopt;
    return percentDecode(m_userInfo->mid(colon + 1)).value_or(QString());
}

QString Url::path() const { return percentDecode(m_path).value_or(m_path); }

std::optional<QString> Url::query() const
{
    if (!m_query)
        return std::nullopt;
    // Decoding can bring in a "&" or "=" that divides nothing, so queryItems() works on the raw
    // m_query.
    return percentDecode(*m_query).value_or(*m_query);
}

std::optional<QString> Url::fragment() const
{
    if (!m_fragment)
        return std::nullopt;
    return percentDecode(*m_fragment).value_or(*m_fragment);
}

std::optional<QList<Url::QueryItem>> Url::queryItems() const
{
    if (!m_query)
        return std::nullopt;
    QList<QueryItem> items;
    if (m_query->isEmpty())
        return items;
    // "a=1&b&c=" gives a with "1", b without a value and c with an empty one.
    const QStringList parts = m_query->split(u'&');
    for (const QString& part : parts) {
        QueryItem item;
        const qsizetype eq = part.indexOf(u'=');
        if (eq < 0) {
            item.name = percentDecode(part).value_or(part);
        } else {
            item.name = percentDecode(part.left(eq)).value_or(part.left(eq));
            const QString v = part.mid(eq + 1);
            item.value = percentDecode(v).value_or(v);
        }
        items.append(item);
    }
    return items;
}

QString Url::standardizedPath() const
{
    // Dots go first, while an encoded slash is still part of its segment: "/a%2Fb/../c" gives
    // "/c", where decoding first would give "/a/c".
    const QString resolved = removeDotSegments(m_path);
    return percentDecode(resolved).value_or(resolved);
}

std::optional<Url> Url::build(const Components& c)
{
    QString text;
    static const QString subDelims = QStringLiteral("!$&'()*+,;=");
    if (!c.scheme.isEmpty())
        text += c.scheme + u':';
    if (c.host) {
        text += QStringLiteral("//");
        // A bare IPv6 address needs brackets, or parse() would take its last group for a port.
        if (c.host->contains(u':') && !c.host->startsWith(u'['))
            text += u'[' + *c.host + u']';
        else
            text += percentEncode(*c.host, subDelims);
        if (c.port)
            text += u':' + QString::number(*c.port);
    }
    text += percentEncode(c.path, subDelims + QStringLiteral(":@/"));
    if (c.queryItems) {
        // "&" and "=" are left out, so inside names and values they are encoded and queryItems()
        // splits only where the parts were joined: "a&b" goes in as "a%26b".
        static const QString itemAllowed = QStringLiteral("!$'()*+,;:@/?");
        QStringList parts;
        for (const QueryItem& item : *c.queryItems) {
            QString part = percentEncode(item.name, itemAllowed);
            if (item.value)
                part += u'=' + percentEncode(*item.value, itemAllowed);
            parts.append(part);
        }
        text += u'?' + parts.join(u'&');
    }
    if (c.fragment)
        text += u'#' + percentEncode(*c.fragment, subDelims + QStringLiteral(":@/?"));
    // The scheme was added unchecked, and a bad one fails here: "1x" with path "/p" gives "1x:/p",
    // a relative path with a colon in its first segment.
    return parse(text);
}

} // namespace platform
