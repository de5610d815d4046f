#include "Platform/Core/Regex.h"

#include <gtest/gtest.h>

#include <functional>

using platform::text::RegularExpression;
using Status = RegularExpression::MatchStatus;

// Catastrophic backtracking under the production limit: every kind of search
// stops after exactly the limit's worth of work and says it timed out.
TEST(Regex, TheDefaultTimeLimitBoundsTheWorkOfCatastrophicBacktracking)
{
    using platform::text::RegexWorkMeter;
    const RegularExpression re(QStringLiteral("(a+)+$"));
    const QString text = QString(64 * 1024, u'a') + u'!';
    struct Case {
        const char* search;
        std::function<bool()> timedOut;
    };
    const Case cases[] = {
        {"firstMatch", [&] { return re.firstMatch(text).status == Status::TimedOut; }},
        {"wholeMatch", [&] { return re.wholeMatch(text).status == Status::TimedOut; }},
        {"allMatches", [&] { return re.allMatches(text).status == Status::TimedOut; }},
        {"replaceAll", [&] { return !re.replaceAll(text, QStringLiteral("x")).has_value(); }},
    };
    for (const Case& c : cases) {
        RegexWorkMeter meter(2 * RegularExpression::DefaultTimeLimit); // a missing limit fails, not hangs
        EXPECT_TRUE(c.timedOut()) << c.search;
        EXPECT_EQ(meter.steps(), RegularExpression::DefaultTimeLimit) << c.search;
    }
    // An ordinary search costs next to nothing.
    RegexWorkMeter meter;
    EXPECT_EQ(re.firstMatch(QStringLiteral("aaaa")).status, Status::Matched);
    EXPECT_EQ(meter.steps(), 0);
}

TEST(Regex, TimeLimitStopsCatastrophicBacktrackingAndSaysSo)
{
    const RegularExpression re(QStringLiteral("(a+)+$"));
    const QString text = QString(64 * 1024, u'a') + u'!';
    const auto result = re.firstMatch(text, 0, 50);
    EXPECT_EQ(result.status, Status::TimedOut);
    EXPECT_FALSE(result.matched());

    const auto all = re.allMatches(text, 0, 50);
    EXPECT_EQ(all.status, Status::TimedOut);

    EXPECT_FALSE(re.replaceAll(text, QStringLiteral("x"), 50).has_value());
    // The same expression on a short text is an ordinary miss, or a hit.
    EXPECT_EQ(re.firstMatch(QStringLiteral("aaaa!"), 0, 50).status, Status::NoMatch);
    EXPECT_EQ(re.firstMatch(QStringLiteral("aaaa"), 0, 50).status, Status::Matched);
}

TEST(Regex, FindsRangesAndGroupsInUtf16Offsets)
{
    const RegularExpression re(QStringLiteral("id=(\\d+)(x)?"));
    const QString text = QStringLiteral("é👍 id=42 id=7");
    const auto first = re.firstMatch(text);
    ASSERT_EQ(first.status, Status::Matched);
    EXPECT_EQ(first.match.captured(text, 0), QStringLiteral("id=42"));
    EXPECT_EQ(first.match.captured(text, 1), QStringLiteral("42"));
    EXPECT_EQ(first.match.range(0).start, 4);  // é (1) + 👍 (2) + space
    EXPECT_FALSE(first.match.range(2).isValid());
    EXPECT_EQ(re.captureGroupCount(), 2);

    const auto all = re.allMatches(text);
    ASSERT_EQ(all.matches.size(), 2);
    EXPECT_EQ(all.matches[1].captured(text, 1), QStringLiteral("7"));
    EXPECT_EQ(re.allMatches(text, 1).matches.size(), 1);
    EXPECT_EQ(re.firstMatch(text, 9).match.captured(text, 1), QStringLiteral("7"));
    EXPECT_EQ(re.firstMatch(QStringLiteral("nothing")).status, Status::NoMatch);
    EXPECT_EQ(re.replaceAll(text, QStringLiteral("<$1>")), QStringLiteral("é👍 <42> <7>"));
}

TEST(Regex, OptionsAndWholeMatch)
{
    RegularExpression::Options ci;
    ci.caseInsensitive = true;
    EXPECT_TRUE(RegularExpression(QStringLiteral("^abc$"), ci).firstMatch(QStringLiteral("ABC")).matched());
    EXPECT_FALSE(RegularExpression(QStringLiteral("^abc$")).firstMatch(QStringLiteral("ABC")).matched());

    // ICU dialect: possessive quantifiers and \p classes.
    EXPECT_TRUE(RegularExpression(QStringLiteral("^\\p{L}++$")).wholeMatch(QStringLiteral("Straße")).matched());
    EXPECT_FALSE(RegularExpression(QStringLiteral("a.c")).wholeMatch(QStringLiteral("a\nc")).matched());
    RegularExpression::Options dotAll;
    dotAll.dotMatchesLineSeparators = true;
    EXPECT_TRUE(RegularExpression(QStringLiteral("a.c"), dotAll).wholeMatch(QStringLiteral("a\nc")).matched());
    EXPECT_FALSE(RegularExpression(QStringLiteral("b")).wholeMatch(QStringLiteral("abc")).matched());
}

TEST(Regex, InvalidPatternThrowsTheFormattingError)
{
    platform::Error error;
    EXPECT_FALSE(RegularExpression::make(QStringLiteral("(abc"), {}, &error).has_value());
    EXPECT_EQ(error.domain(), platform::ErrorDomain::Cocoa);
    EXPECT_EQ(error.code(), 2048);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("The value \u201C(abc\u201D is invalid."));
    EXPECT_THROW(RegularExpression(QStringLiteral("[a")), platform::Error);
    // Blanks are a valid pattern.
    EXPECT_TRUE(RegularExpression::make(QStringLiteral("   ")).has_value());
}

TEST(Regex, EscapedPatternMatchesItselfLiterally)
{
    const QString literal = QStringLiteral("a.b*c?(d)[e]{f}^$|\\/+g");
    const RegularExpression re(RegularExpression::escapedPattern(literal));
    EXPECT_TRUE(re.wholeMatch(literal).matched());
    EXPECT_FALSE(re.wholeMatch(QStringLiteral("aXb*c?(d)[e]{f}^$|\\/+g")).matched());
}
