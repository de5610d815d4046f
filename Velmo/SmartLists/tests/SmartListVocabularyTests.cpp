// The editor's words: English texts and keys, and the content types offered.

#include "Velmo/SmartLists/SmartListPredicateRow.h"
#include "Velmo/SmartLists/SmartListVocabulary.h"

#include "Platform/Core/Localization.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

// Keeps the order of the options, so a single EXPECT_EQ against a string list checks both which
// types are offered and in what order.
QStringList types(const QList<SmartListContentTypeOption>& options)
{
    QStringList result;
    for (const auto& option : options)
        result << option.uniformType;
    return result;
}

// The five standard types come first in a fixed order, whatever the row holds. The row's own type
// follows as a sixth option only when it is not one of the five, so a row with an unusual type can
// still show it.
TEST(SmartListVocabulary, ContentTypesOfferedForARow)
{
    const QStringList standard{"public.text", "public.image", "public.url", "public.file-url",
                               "com.apple.cocoa.pasteboard.color"};
    // The match is exact: "Public.text" differs by one capital, " public.text" by a leading space,
    // and the empty text equals none of the five, so each of these gives 6 options instead of 5.
    const struct {
        const char* current;
        bool appended;
    } cases[] = {
        {"public.text", false}, {"com.apple.cocoa.pasteboard.color", false}, {"public.rtf", true},
        {"Public.text", true},  {"", true},                                   {" public.text", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        const auto options = SmartListContentTypeOption::options(QString::fromUtf8(c.current));
        // Compared before the size is asserted: mid() stops at the end of a shorter list, so a
        // missing option shows up as a readable difference.
        EXPECT_EQ(types(options.mid(0, 5)), standard);
        // An ASSERT, because the lines below index up to options[5] and must not run on a list of
        // another length.
        ASSERT_EQ(options.size(), c.appended ? 6 : 5);
        for (qsizetype i = 0; i < 5; ++i)
            EXPECT_TRUE(options[i].localizedTitle);
        if (c.appended) {
            EXPECT_EQ(options[5].uniformType, QString::fromUtf8(c.current));
            // An appended type has no title of its own, which leaves its uniform type as the only
            // text known for it.
            EXPECT_FALSE(options[5].localizedTitle);
        }
    }
}

// Equality and hash both have to ignore the title. If only one of them did, equal options could
// land in different buckets and the set below would hold 2 entries.
TEST(SmartListVocabulary, ContentTypeOptionsAreEqualByTheirTypeAlone)
{
    const SmartListContentTypeOption titled{QStringLiteral("public.text"), LocalizedText{"k", "Words"}};
    const SmartListContentTypeOption untitled{QStringLiteral("public.text"), std::nullopt};
    EXPECT_EQ(titled, untitled);
    EXPECT_EQ(qHash(titled), qHash(untitled));
    EXPECT_EQ(QSet<SmartListContentTypeOption>({titled, untitled}).size(), 1);
    EXPECT_NE(titled, (SmartListContentTypeOption{QStringLiteral("public.rtf"), LocalizedText{"k", "Words"}}));
}

TEST(SmartListVocabulary, EnglishTextsAndKeys)
{
    // Pins the language for the whole process, so the texts expected below do not depend on the
    // machine's locale.
    platform::localization::setPreferredLanguages(QStringList{QStringLiteral("en")});
    struct Row {
        LocalizedText text;
        const char* key;
        const char* english;
    };
    QList<Row> rows{
        {localizedTitle(ComposeType::any), "smart-list.compose.any", "any"},
        {localizedTitle(ComposeType::all), "smart-list.compose.all", "all"},
        {localizedTitle(PredicateType::Kind::appBundleID), "predicate-type.from-the-app", "From the App"},
        {localizedTitle(PredicateType::Kind::creationDate), "predicate-type.creation-date", "Creation Date"},
        {localizedTitle(PredicateType::Kind::uniformType), "predicate-type.content-type", "Content Type"},
        {localizedTitle(PredicateType::Kind::containText), "predicate-type.contain-text", "Contains Text"},
        {localizedTitle(PredicateType::Kind::fileExtension), "predicate-type.file-extension", "File Extension"},
        {localizedTitle(DynamicDateType::today), "dynamic-date-type.is-today", "is today"},
        {localizedTitle(DynamicDateType::yesterday), "dynamic-date-type.is-yesterday", "is yesterday"},
        {localizedTitle(DynamicDateType::thisWeek), "dynamic-date-type.is-this-week", "is this week"},
        {localizedTitle(DynamicDateType::thisMonth), "dynamic-date-type.is-this-month", "is this month"},
        {localizedTitle(DynamicDateType::thisYear), "dynamic-date-type.is-this-year", "is this year"},
        {staticDateTitle(), "creation-date.is-the-date", "is the date"},
    };
    const char* const contentTypes[][2] = {{"content-type.text", "Text"},   {"content-type.image", "Image"},
                                           {"content-type.link", "Link"},   {"content-type.file", "File"},
                                           {"content-type.color", "Color"}};
    // Pairs by position: entry i of contentTypes must describe entry i of standardOptions(), so a
    // change of order there needs the same change here.
    for (int i = 0; i < 5; ++i)
        rows.append({*SmartListContentTypeOption::standardOptions()[i].localizedTitle, contentTypes[i][0],
                     contentTypes[i][1]});
    for (const Row& row : rows) {
        EXPECT_EQ(row.text.key, QString::fromUtf8(row.key));
        EXPECT_EQ(row.text.text(), QString::fromUtf8(row.english)) << row.key;
    }
    // Reached even when a row fails, since EXPECT does not leave the test; the English setting
    // therefore does not carry over to later tests.
    platform::localization::setPreferredLanguages(std::nullopt);
}

} // namespace
