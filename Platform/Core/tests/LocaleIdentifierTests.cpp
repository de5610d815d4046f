/*
 * Checks how language identifiers are split into language, script and region, and how the likely
 * script and region are filled in when they are not written out.
 */
#include "Platform/Core/LocaleIdentifier.h"

#include <gtest/gtest.h>

using platform::text::languageIdentifierParts;

TEST(LocaleIdentifier, PartsAndLikelySubtagsTable)
{
    struct Case { const char* id; const char* language; const char* region; const char* maximalScript; };
    // Both separators and any letter case are accepted: "DE_at" gives "de" and "AT". For Chinese
    // the region decides the likely script, Hant for TW and HK but Hans for SG. Empty text yields
    // no parts.
    const Case cases[] = {
        {"zh-TW", "zh", "TW", "Hant"},   {"zh_Hant", "zh", nullptr, "Hant"}, {"zh", "zh", nullptr, "Hans"},
        {"zh-HK", "zh", "HK", "Hant"},   {"zh-SG", "zh", "SG", "Hans"},      {"pt_BR", "pt", "BR", "Latn"},
        {"pt-br", "pt", "BR", "Latn"},   {"en", "en", nullptr, "Latn"},      {"DE_at", "de", "AT", "Latn"},
        {"", nullptr, nullptr, nullptr},
    };
    // A null entry in the table stands for a part that must be absent.
    auto opt = [](const char* s) { return s ? std::optional<QString>(QString::fromLatin1(s)) : std::nullopt; };
    for (const auto& c : cases) {
        const auto parts = languageIdentifierParts(QString::fromLatin1(c.id));
        EXPECT_EQ(parts.languageCode, opt(c.language)) << c.id;
        EXPECT_EQ(parts.region, opt(c.region)) << c.id;
        EXPECT_EQ(parts.maximalScript, opt(c.maximalScript)) << c.id;
    }
    EXPECT_EQ(languageIdentifierParts(QStringLiteral("zh_Hant")).script, QStringLiteral("Hant"));
    EXPECT_EQ(languageIdentifierParts(QStringLiteral("zh")).maximalRegion, QStringLiteral("CN"));
}
