/*
 * Splits a language identifier with ICU and fills in its likely script and region; empty or
 * unparsable input leaves every part unset.
 */
#include "Platform/Core/LocaleIdentifier.h"

#include <unicode/locid.h>

namespace platform::text {

namespace {
// ICU returns an empty string for an absent subtag, which becomes nothing here.
std::optional<QString> part(const char* text)
{
    if (!text || !*text)
        return std::nullopt;
    return QString::fromLatin1(text);
}
} // namespace

LanguageIdentifierParts languageIdentifierParts(const QString& identifier)
{
    LanguageIdentifierParts parts;
    const QByteArray id = identifier.trimmed().toLatin1();
    if (id.isEmpty())
        return parts;
    icu::Locale locale(id.constData());
    if (locale.isBogus())
        return parts;
    if (auto language = part(locale.getLanguage()))
        parts.languageCode = language->toLower();
    parts.script = part(locale.getScript());
    parts.region = part(locale.getCountry());
    if (parts.languageCode) {
        // Works on a copy, so "en" gets Latn and US as maximal parts while script and region stay
        // unset.
        icu::Locale maximal(locale);
        UErrorCode status = U_ZERO_ERROR;
        maximal.addLikelySubtags(status);
        if (U_SUCCESS(status)) {
            parts.maximalScript = part(maximal.getScript());
            parts.maximalRegion = part(maximal.getCountry());
        }
    }
    return parts;
}

} // namespace platform::text
