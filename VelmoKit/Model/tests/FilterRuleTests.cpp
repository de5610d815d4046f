/*
 * Checks the JSON form of filter rules in both directions: encoding to exact bytes, decoding back
 * to an equal rule, and the errors thrown for data that cannot be a rule. Malformed structure is
 * refused with a code and a debug text, while a few odd values are accepted and mapped to
 * something usable. The later tests cover the cleaning of file extensions and the names, defaults
 * and debug texts of the conditions. The tests share just a reference date and a small helper, so
 * they can run in any order.
 */
#include "VelmoKit/Model/FilterRule.h"

#include "Platform/Core/Error.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace platform;

namespace {

// Zero point of static dates: the JSON holds seconds from this moment, negative for earlier dates.
// It is given in UTC so the expected numbers do not shift with the zone of the machine.
const QDateTime kReference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

// The localized description is the same for all corrupt-data errors here, so this text is what
// tells one cause from another.
QString debugText(const Error& e) { return e.userInfoValue(Error::DebugDescriptionKey).toString(); }

// Pins the stored form byte for byte, including member order and the absence of spaces. A change
// that still round-trips but writes other bytes fails here.
TEST(FilterRuleTest, ExampleRuleHasTheStoredForm)
{
    const FilterRule today{QStringLiteral("Today"), ComposeType::all,
                           {PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today))}};
    EXPECT_EQ(today.encode(),
              QByteArray(R"({"ruleName":"Today","composeType":1,"predicateTypes":[{"creationDate":{"dynamicDate":"today"}}]})"));
    EXPECT_EQ(FilterRule::decode(today.encode()), today);
    EXPECT_EQ(FilterRule::defaultRule().ruleName, QString(""));
    EXPECT_EQ(FilterRule::defaultRule().composeType, ComposeType::all);
    // The default rule carries the same single condition as the example, a creation date of today.
    EXPECT_EQ(FilterRule::defaultRule().predicateTypes, today.predicateTypes);
}

// Covers all five kinds of condition, with the creation date in both its static and its dynamic
// form.
TEST(FilterRuleTest, EveryConditionRoundTrips)
{
    // The values are picked to strain the encoding: quotes that JSON must escape, a non-ASCII
    // letter, a date with half a second, and % and _ that must be kept as plain text.
    const FilterRule rule{QStringLiteral("Mixed \"rule\" ü"), ComposeType::any,
                          {PredicateType::appBundleID(QStringLiteral("org.gnome.Nautilus")),
                           PredicateType::creationDate(CreationDateType::staticDate(kReference.addSecs(86400).addMSecs(500))),
                           PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::thisWeek)),
                           PredicateType::uniformType(QStringLiteral("public.png")),
                           PredicateType::containText(QStringLiteral("50% off_now")),
                           PredicateType::fileExtension(QStringLiteral("pdf"))}};
    const QByteArray bytes = rule.encode();
    // One day and 500 ms after the reference date is 86400 + 0.5 seconds, so the fraction must
    // survive as 86400.5.
    EXPECT_TRUE(bytes.contains(R"({"staticDate":86400.5})")) << bytes.constData();
    EXPECT_TRUE(bytes.contains(R"({"uniformType":"public.png"})"));
    const FilterRule back = FilterRule::decode(bytes);
    EXPECT_EQ(back, rule);
    // Equal rules must hash alike, or the set below could keep both copies and have size 2.
    EXPECT_EQ(qHash(back), qHash(rule));
    EXPECT_EQ(QSet<FilterRule>({rule, back}).size(), 1);
}

TEST(FilterRuleTest, DecodingRulesAndErrorTexts)
{
    // Written with typographic apostrophes (U+2019), so a plain ' in the message would not compare
    // equal.
    const QString corrupt = QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format.");
    struct Case {
        const char* json;
        qint64 code;  // 0: decodes
        const char* debug;
    };
    // An absent member gives CoderValueNotFound; one that is present with a wrong type or unknown
    // value gives CoderReadCorrupt, and "1" is not converted to 1. The date limits follow from
    // 64-bit milliseconds, at most about 9.22337204e18. 9.2233711e15 s is 9.2233711e18 ms, which
    // fits alone, but the reference date adds about 9.783e11 ms and gives 9.22337208e18, too much.
    // 9.223371e15 s ends at about 9.22337198e18 and still decodes.
    const Case cases[] = {
        {R"({"ruleName":"a","composeType":0,"predicateTypes":[{}]})", CocoaError::CoderReadCorrupt,
         "Unable to decode PredicateType: no coding key found."},
        {R"({"ruleName":"a","composeType":0,"predicateTypes":[{"bundle":"x"}]})", CocoaError::CoderReadCorrupt,
         "Unable to decode PredicateType: no coding key found."},
        {R"({"ruleName":"a","composeType":0,"predicateTypes":[{"creationDate":{}}]})", CocoaError::CoderReadCorrupt,
         "Unable to decode CreationDateType: no coding key found."},
        {R"({"ruleName":"a","composeType":2,"predicateTypes":[]})", CocoaError::CoderReadCorrupt,
         "Cannot initialize ComposeType from invalid Int value 2"},
        {R"({"composeType":0,"predicateTypes":[]})", CocoaError::CoderValueNotFound,
         "No value associated with key \"ruleName\"."},
        {R"({"ruleName":"a","composeType":0})", CocoaError::CoderValueNotFound,
         "No value associated with key \"predicateTypes\"."},
        {R"({"ruleName":"a","composeType":0,"predicateTypes":[{"containText":5}]})", CocoaError::CoderReadCorrupt,
         "Expected to decode String for key \"containText\"."},
        {R"({"ruleName":"a","composeType":0,"predicateTypes":[{"creationDate":{"dynamicDate":1}}]})",
         CocoaError::CoderReadCorrupt, "Expected to decode String for key \"dynamicDate\"."},
        {R"({"ruleName":"a","composeType":"1","predicateTypes":[]})", CocoaError::CoderReadCorrupt,
         "Expected to decode Int64 for key \"composeType\"."},
        {"not json", CocoaError::CoderReadCorrupt, "The given data was not valid JSON."},
        {R"([1])", CocoaError::CoderReadCorrupt, "Expected to decode Dictionary<String, Any> for key \"FilterRule\"."},
        {R"({"ruleName":"a","composeType":1,"predicateTypes":[{"fileExtension":"pdf","other":1}]})", 0, ""},
        // Dates past the range of a date (a rule from a peer may hold any
        // number): the milliseconds would not fit, or not with the reference date added.
        {R"({"ruleName":"a","composeType":1,"predicateTypes":[{"creationDate":{"staticDate":1e300}}]})",
         CocoaError::CoderReadCorrupt, "Date 1e+300 is out of range."},
        {R"({"ruleName":"a","composeType":1,"predicateTypes":[{"creationDate":{"staticDate":-1e300}}]})",
         CocoaError::CoderReadCorrupt, "Date -1e+300 is out of range."},
        {R"({"ruleName":"a","composeType":1,"predicateTypes":[{"creationDate":{"staticDate":9.2233711e15}}]})",
         CocoaError::CoderReadCorrupt, "Date 9.2233711e+15 is out of range."},
        {R"({"ruleName":"a","composeType":1,"predicateTypes":[{"creationDate":{"staticDate":-9.2234e15}}]})",
         CocoaError::CoderReadCorrupt, "Date -9.2234e+15 is out of range."},
        {R"({"ruleName":"a","composeType":1,"predicateTypes":[{"creationDate":{"staticDate":9.223371e15}}]})", 0, ""},
        {R"({"ruleName":"a","composeType":1,"predicateTypes":[{"creationDate":{"staticDate":-9.2233e15}}]})", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.code == 0) {
            EXPECT_NO_THROW(FilterRule::decode(c.json));
            continue;
        }
        try {
            FilterRule::decode(c.json);
            // Reached when decode returns without throwing. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "decoded";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), ErrorDomain::Cocoa);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(debugText(e), QString::fromUtf8(c.debug));
            // The general message is compared for corrupt data alone; a missing member is checked
            // by its code and debug text.
            if (c.code == CocoaError::CoderReadCorrupt) {
                EXPECT_EQ(e.localizedDescription(), corrupt);
            }
        }
    }
}

// Counterpart of the refusals above: an unknown period is accepted, whereas an unknown kind of
// condition throws.
TEST(FilterRuleTest, LenientValues)
{
    // An unknown period reads as today; an extra member is ignored; a static
    // date of 0 is the reference date.
    const FilterRule r = FilterRule::decode(
        R"({"ruleName":"","composeType":0,"predicateTypes":[{"creationDate":{"dynamicDate":"nextWeek"}},)"
        R"({"fileExtension":"pdf","x":true},{"creationDate":{"staticDate":0}},)"
        R"({"creationDate":{"staticDate":7.5e8}},{"creationDate":{"staticDate":-3.2e9}}]})");
    // Fatal on purpose, because the lines below index up to 4 and would read past the end of a
    // shorter list.
    ASSERT_EQ(r.predicateTypes.size(), 5);
    EXPECT_EQ(r.predicateTypes[0], PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today)));
    EXPECT_EQ(r.predicateTypes[1], PredicateType::fileExtension(QStringLiteral("pdf")));
    EXPECT_EQ(r.predicateTypes[2].creationDateValue()->staticValue(), kReference);
    // 7.5e8 s is 8680 days and 48000 s after the reference date, and 48000 s is 13:20.
    EXPECT_EQ(r.predicateTypes[3].creationDateValue()->staticValue(),
              QDateTime(QDate(2024, 10, 7), QTime(13, 20), Qt::UTC));
    // A negative value counts back: 3.2e9 s is 37038 days less 83200 s, so the time of day is
    // 83200 s after midnight, 23:06:40.
    EXPECT_EQ(r.predicateTypes[4].creationDateValue()->staticValue(),
              QDateTime(QDate(1899, 8, 6), QTime(23, 6, 40), Qt::UTC));
}

// Users may type an extension as a pattern. " *.PDF " must lose its spaces, star and leading dot
// and become "pdf", while the inner dot of "tar.gz" stays. Text with nothing left gives no value
// rather than an empty extension.
TEST(FilterRuleTest, FileExtensionNormalisation)
{
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {" *.PDF ", QStringLiteral("pdf")}, {".pdf", QStringLiteral("pdf")}, {"pdf", QStringLiteral("pdf")},
        {"tar.gz", QStringLiteral("tar.gz")}, {"*.Tar.GZ", QStringLiteral("tar.gz")}, {"* . md", QStringLiteral("md")},
        {"", std::nullopt}, {"  ", std::nullopt}, {"..", std::nullopt}, {".", std::nullopt}, {"***", std::nullopt},
        {"\n*\t", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(PredicateType::normalizedFileExtension(QString::fromUtf8(text)), expected) << text;
}

TEST(FilterRuleTest, KindsOrderDefaultsAndDebugText)
{
    // These names are spelled like the keys in the JSON above, where an unknown key fails to
    // decode. The list comparison also pins their order.
    QStringList kinds;
    for (auto k : PredicateType::allKinds)
        kinds << PredicateType::rawValue(k);
    EXPECT_EQ(kinds, QStringList({"appBundleID", "creationDate", "uniformType", "containText", "fileExtension"}));
    // An unknown period reads as today instead of failing, so a renamed one would silently change
    // the meaning of stored rules.
    QStringList dates;
    for (auto d : allDynamicDateTypes)
        dates << rawValue(d);
    EXPECT_EQ(dates, QStringList({"today", "yesterday", "thisWeek", "thisMonth", "thisYear"}));
    // The lookup is case-sensitive: a capital A finds no kind.
    EXPECT_FALSE(PredicateType::kindFromRawValue("AppBundleID"));
    EXPECT_EQ(composeTypeFromRawValue(1), ComposeType::all);
    EXPECT_FALSE(composeTypeFromRawValue(-1));

    EXPECT_EQ(PredicateType::defaultPredicate(PredicateType::Kind::appBundleID),
              PredicateType::appBundleID("com.apple.finder"));
    EXPECT_EQ(PredicateType::defaultPredicate(PredicateType::Kind::uniformType), PredicateType::uniformType("public.text"));
    EXPECT_EQ(PredicateType::defaultPredicate(PredicateType::Kind::containText).stringValue(), "");

    EXPECT_EQ(PredicateType::containText("abc").debugDescription(), "Contain Text: abc");
    EXPECT_EQ(PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today)).debugDescription(),
              "Dynamic Date: today");
    // The date is printed in UTC with its offset, whatever the local zone.
    EXPECT_EQ(PredicateType::creationDate(CreationDateType::staticDate(kReference)).debugDescription(),
              "Static Date: 2001-01-01 00:00:00 +0000");
    // Same text, different kind: equality must compare the kind as well as the value.
    EXPECT_NE(PredicateType::containText("a"), PredicateType::fileExtension("a"));
}

} // namespace
