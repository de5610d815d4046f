/*
 * Checks the lookup of translated texts by key, the filling of placeholders and the choice between
 * singular and plural. Lookup follows a list of preferred languages that is shared state: each
 * test sets it first and passes nullopt at its end, so that its choice does not carry over into
 * the next test.
 */
#include "Platform/Core/Localization.h"

#include <gtest/gtest.h>

using platform::formatLocalized;
using platform::localized;
using platform::localizedCount;
namespace l10n = platform::localization;

TEST(Localization, LooksUpPreferredLanguagesThenFallsBackToEnglish)
{
    struct Case { QStringList languages; const char* key; const char* expected; };
    // Languages are tried in order, and the default passed by the caller is used when none has the
    // key. "de-AT" falls back to "de", but "pt-PT" does not borrow the "pt-BR" table. With English
    // listed first, the German after it is not used.
    const Case cases[] = {
        {{QStringLiteral("de-AT")}, "menu.quit", "Velmo beenden"},               // region dropped
        {{QStringLiteral("de")}, "sample.only", "Nur im Modul"},                 // a module's table
        {{QStringLiteral("pt-BR")}, "menu.quit", "Sair do Velmo"},
        {{QStringLiteral("pt_BR")}, "menu.quit", "Sair do Velmo"},
        {{QStringLiteral("pt-PT")}, "menu.quit", "Quit Velmo"},                  // no table: English
        {{QStringLiteral("fr"), QStringLiteral("de")}, "menu.quit", "Velmo beenden"},
        {{QStringLiteral("en"), QStringLiteral("de")}, "menu.quit", "Quit Velmo"},  // English preferred
        {{QStringLiteral("de")}, "menu.unknown", "Quit Velmo"},
    };
    for (const auto& c : cases) {
        l10n::setPreferredLanguages(c.languages);
        EXPECT_EQ(localized(QString::fromUtf8(c.key), QStringLiteral("Quit Velmo")), QString::fromUtf8(c.expected))
            << c.languages.join(u',').toStdString() << " " << c.key;
    }
    l10n::setPreferredLanguages(std::nullopt);
}

TEST(Localization, FormatsPrintfStylePlaceholders)
{
    l10n::setPreferredLanguages(QStringList{QStringLiteral("de")});
    EXPECT_EQ(formatLocalized(localized(QStringLiteral("common.open-with-%@"), QStringLiteral("Open with %@")),
                              {QStringLiteral("Safari")}),
              QStringLiteral("Öffnen mit Safari"));
    l10n::setPreferredLanguages(std::nullopt);
    // Arguments are strings even for %ld and are taken from left to right, while %% prints one
    // percent sign.
    EXPECT_EQ(formatLocalized(QStringLiteral("%@ of %ld (100%%)"), {QStringLiteral("3"), QStringLiteral("7")}),
              QStringLiteral("3 of 7 (100%)"));
    // Numbered placeholders count from 1, so %2$@ takes "b" and a translation can change the word
    // order.
    EXPECT_EQ(formatLocalized(QStringLiteral("%2$@ before %1$@"), {QStringLiteral("a"), QStringLiteral("b")}),
              QStringLiteral("b before a"));
    // A placeholder without an argument becomes empty text, and the space before it stays.
    EXPECT_EQ(formatLocalized(QStringLiteral("missing %@"), {}), QStringLiteral("missing "));
}

TEST(Localization, CountsUseTheSingularForOneAndThePluralOtherwise)
{
    l10n::setPreferredLanguages(QStringList{QStringLiteral("en")});
    struct Case { qint64 count; const char* expected; };
    // Zero takes the plural, and so does 21: only the exact count 1 is singular, not numbers
    // ending in 1.
    const Case cases[] = {{0, "0 items"}, {1, "1 item"}, {2, "2 items"}, {21, "21 items"}};
    for (const auto& c : cases)
        EXPECT_EQ(localizedCount(QStringLiteral("label.items"), QStringLiteral("%lld item"), QStringLiteral("%lld items"),
                                 c.count),
                  QString::fromUtf8(c.expected));
    // A table gives both forms for its language.
    l10n::setPreferredLanguages(QStringList{QStringLiteral("de")});
    // The English forms passed here are only defaults; the German table replaces both.
    EXPECT_EQ(localizedCount(QStringLiteral("label.items"), QStringLiteral("%lld item"), QStringLiteral("%lld items"), 1),
              QStringLiteral("1 Eintrag"));
    EXPECT_EQ(localizedCount(QStringLiteral("label.items"), QStringLiteral("%lld item"), QStringLiteral("%lld items"), 5),
              QStringLiteral("5 Einträge"));
    l10n::setPreferredLanguages(std::nullopt);
}
