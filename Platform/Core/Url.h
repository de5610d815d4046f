#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace platform {

// A URL parsed strictly by RFC 3986 (URI or relative reference). Nothing is
// repaired or percent-encoded on the way in: characters outside the URI
// character set (spaces, non-ASCII letters, "<", "\"", "{", ...), a "%"
// without two hexadecimal digits, a second "#", a bad port or a malformed
// authority make the parse fail. The empty text fails too.
class Url {
public:
    struct QueryItem {
        QString name;
        std::optional<QString> value;  // nothing for "name" without "="
        bool operator==(const QueryItem&) const = default;
    };

    static std::optional<Url> parse(const QString& text);

    // Builds "scheme://host[:port]path[?query][#fragment]" from unencoded
    // parts, percent-encoding each the way URL components are built (query
    // names and values also encode "&" and "="; "+" is left as it is).
    // Nothing when the result does not parse.
    struct Components {
        QString scheme;
        std::optional<QString> host;
        std::optional<int> port;
        QString path;
        std::optional<QList<QueryItem>> queryItems;
        std::optional<QString> fragment;
    };
    static std::optional<Url> build(const Components& components);

    // The text the URL was parsed from.
    const QString& absoluteString() const { return m_text; }

    bool hasScheme() const { return m_scheme.has_value(); }
    QString scheme() const { return m_scheme.value_or(QString()); }  // as written
    bool hasAuthority() const { return m_hasAuthority; }
    // Host, percent-decoded, without the brackets of an IP literal; nothing when empty or absent.
    std::optional<QString> host() const;
    const QString& percentEncodedHost() const { return m_host; }
    std::optional<QString> user() const;
    std::optional<QString> password() const;
    std::optional<int> port() const { return m_port; }
    // Path as written (still percent-encoded) and decoded.
    const QString& percentEncodedPath() const { return m_path; }
    QString path() const;
    const std::optional<QString>& percentEncodedQuery() const { return m_query; }
    std::optional<QString> query() const;
    const std::optional<QString>& percentEncodedFragment() const { return m_fragment; }
    std::optional<QString> fragment() const;
    // Query items split at "&" and the first "=", percent-decoded ("+" stays "+");
    // nothing when there is no query.
    std::optional<QList<QueryItem>> queryItems() const;

    bool isFileUrl() const { return m_scheme && m_scheme->compare(QStringLiteral("file"), Qt::CaseInsensitive) == 0; }
    // The path with "." and ".." segments resolved, then percent-decoded.
    QString standardizedPath() const;

    // Percent-decoding of UTF-8 escapes; nothing when the bytes are not UTF-8.
    static std::optional<QString> percentDecode(const QString& text);
    // Percent-encodes every character except ASCII letters, digits, "-._~"
    // and the characters of `alsoAllowed`.
    static QString percentEncode(const QString& text, const QString& alsoAllowed = {});
    // Resolves "." and ".." segments (RFC 3986 section 5.2.4).
    static QString removeDotSegments(const QString& path);

    bool operator==(const Url& other) const { return m_text == other.m_text; }

private:
    QString m_text;
    std::optional<QString> m_scheme;
    bool m_hasAuthority = false;
    std::optional<QString> m_userInfo;
    QString m_host;
    std::optional<int> m_port;
    QString m_path;
    std::optional<QString> m_query;
    std::optional<QString> m_fragment;
};

} // namespace platform
