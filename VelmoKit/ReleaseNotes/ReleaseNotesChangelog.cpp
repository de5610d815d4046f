/*
 * Builds the changelog page's address, chooses the page language for a locale, and decides whether
 * an address opens inside the view, outside it or not at all. Building and deciding share the same
 * host and path prefix, so an address made here is one the view keeps embedded. A change to either
 * constant moves both together.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesChangelog.h"

#include "Platform/Core/LocaleIdentifier.h"

namespace ReleaseNotesChangelog {

namespace {

// The language becomes a path segment, so a slash, dot or percent sign must not get into it.
bool isTag(const QString& language)
{
    if (language.isEmpty())
        return false;
    for (QChar c : language) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

platform::Url url(const QString& language, ReleaseNotePlatform platform, const std::optional<QString>& noteID)
{
    // "zh-Hant" is kept, while "pt_BR" has an underscore and gives "en".
    const QString page = isTag(language) ? language : QStringLiteral("en");
    platform::Url::Components components;
    components.scheme = QStringLiteral("https");
    components.host = webHost;
    components.path = pathPrefix + page + u'/';
    components.queryItems = QList<platform::Url::QueryItem>{{QStringLiteral("platform"), rawValue(platform)}};
    components.fragment = noteID;
    if (auto built = platform::Url::build(components))
        return *built;
    // If the address cannot be built with the note's id as its fragment, the page is still opened,
    // only not at that note.
    components.fragment.reset();
    return *platform::Url::build(components);
}

QString fallbackLanguage(const QString& localeIdentifier)
{
    static const QString en = QStringLiteral("en");
    const QString trimmed = localeIdentifier.trimmed();
    if (trimmed.isEmpty())
        return en;
    const auto parts = platform::text::languageIdentifierParts(trimmed);
    if (!parts.languageCode)
        return en;
    const QString code = parts.languageCode->toLower();
    if (code.isEmpty())
        return en;
    for (QChar c : code)
        if (c.unicode() < 'a' || c.unicode() > 'z')
            return en;
    if (code == QLatin1String("zh")) {
        // The maximal script goes before the one written in the identifier. Without either, or
        // with one other than Hant, the result is zh-Hans.
        const auto script = parts.maximalScript ? parts.maximalScript : parts.script;
        return script == QStringLiteral("Hant") ? QStringLiteral("zh-Hant") : QStringLiteral("zh-Hans");
    }
    // Only the region BR has its own page: "pt_BR" gives "pt-BR", but "pt" and "pt_PT" both give
    // "pt".
    if (code == QLatin1String("pt"))
        return parts.region && parts.region->toUpper() == QLatin1String("BR") ? QStringLiteral("pt-BR")
                                                                               : QStringLiteral("pt");
    return code;
}

Navigation navigation(const platform::Url& url)
{
    if (!url.hasScheme() || url.scheme().isEmpty())
        return Navigation::blocked;
    const QString scheme = url.scheme().toLower();
    const auto host = url.host();
    bool embedded = scheme == QLatin1String("https") && host && host->toLower() == webHost && !url.user()
        && !url.password() && (!url.port() || *url.port() == 443) && url.percentEncodedPath().startsWith(pathPrefix);
    if (embedded) {
        // The prefix test sees the encoded path, where "%2e%2e" hides a step up out of the prefix.
        // Segments are therefore compared after decoding, or as they stand if decoding fails.
        const QString decoded = platform::Url::percentDecode(url.percentEncodedPath()).value_or(url.percentEncodedPath());
        for (const QString& segment : decoded.split(u'/', Qt::SkipEmptyParts))
            if (segment == QLatin1String(".."))
                embedded = false;
    }
    if (embedded)
        return Navigation::embedded;
    // An https address that fails the embedded test, such as another page of the same host, ends
    // up here and is external rather than blocked.
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto"))
        return Navigation::external;
    return Navigation::blocked;
}

Navigation navigation(const QString& text)
{
    if (auto parsed = platform::Url::parse(text))
        return navigation(*parsed);
    return Navigation::blocked;
}

} // namespace ReleaseNotesChangelog
