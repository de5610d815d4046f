#include "VelmoKit/ContentRules/ContentExcludeRuleMatcher.h"
#include "VelmoKit/ContentRules/tests/ContentRulesTestSupport.h"

#include "Platform/Core/Regex.h"

#include <gtest/gtest.h>

namespace {

using K = ContentExcludeRuleKind;

ContentExcludeRule rule(K kind, const QString& pattern, bool caseSensitive = false, bool enabled = true)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return ContentExcludeRule(QUuid::createUuid(), kind, pattern, std::nullopt, enabled, caseSensitive, std::nullopt,
                              now, now, kHome);
}

// An input that counts how often its providers are asked.
struct CountingInput {
    QStringList types;
    QStringList paths;
    std::optional<QString> text;
    int pathCalls = 0;
    int textCalls = 0;

    ContentExcludeEvaluationInput input()
    {
        return {types, [this] { ++pathCalls; return paths; }, [this] { ++textCalls; return text; }};
    }
};

class MatcherTest : public ::testing::Test {
protected:
    ContentExcludeRuleMatcher matcher{kHome, ContentExcludeRuleMatcher::defaultMaxTextUTF8Bytes};

    std::optional<QUuid> match(const QList<ContentExcludeRule>& rules, CountingInput& in)
    {
        auto r = matcher.firstMatch(rules, in.input());
        return r ? std::optional<QUuid>(r->rule.id) : std::nullopt;
    }
};

} // namespace

TEST_F(MatcherTest, ProvidersAreCalledOnlyWhenARuleNeedsThem)
{
    CountingInput in{{QStringLiteral("public.utf8-plain-text")}, {QStringLiteral("/tmp/x")}, QStringLiteral("hello")};
    EXPECT_FALSE(match({rule(K::textContains, QStringLiteral("hello"), false, false), rule(K::textContains, QString())}, in));
    EXPECT_EQ(in.pathCalls + in.textCalls, 0);

    EXPECT_FALSE(match({rule(K::pasteboardType, QStringLiteral("public.png"))}, in));
    const auto typeRule = rule(K::pasteboardType, QStringLiteral("PUBLIC.UTF8-PLAIN-TEXT"));
    EXPECT_EQ(match({typeRule}, in), typeRule.id);
    EXPECT_EQ(in.pathCalls + in.textCalls, 0);

    const auto textRule = rule(K::textContains, QStringLiteral("ELL"));
    EXPECT_EQ(match({textRule}, in), textRule.id);
    EXPECT_EQ(in.pathCalls, 0);
    EXPECT_EQ(in.textCalls, 1);

    in.textCalls = 0;
    EXPECT_EQ(match({rule(K::filePathPrefix, QStringLiteral("/nowhere")), textRule}, in), textRule.id);
    EXPECT_EQ(in.pathCalls, 1);
    EXPECT_EQ(in.textCalls, 1); // fetched once for the path lines and the text rules
}

TEST_F(MatcherTest, GroupOrderThenRuleOrder)
{
    CountingInput in{{QStringLiteral("public.png")}, {QStringLiteral("/a/one"), QStringLiteral("/b/two")},
                     QStringLiteral("text")};
    const auto text = rule(K::textContains, QStringLiteral("text"));
    const auto pathB = rule(K::filePathPrefix, QStringLiteral("/b"));
    const auto pathA = rule(K::filePathPrefix, QStringLiteral("/a"));
    const auto type = rule(K::pasteboardType, QStringLiteral("public.png"));
    // Types first, whatever the list order.
    EXPECT_EQ(match({text, pathB, pathA, type}, in), type.id);
    // Then paths: the earlier rule wins although it matches the later path.
    EXPECT_EQ(match({text, pathB, pathA}, in), pathB.id);
    EXPECT_EQ(match({text}, in), text.id);
}

TEST_F(MatcherTest, TypeRulesUseConformance)
{
    CountingInput jpeg{{QStringLiteral("public.jpeg")}, {}, std::nullopt};
    const auto image = rule(K::pasteboardType, QStringLiteral("public.image"));
    EXPECT_EQ(match({image}, jpeg), image.id);
    CountingInput text{{QStringLiteral("public.utf8-plain-text")}, {}, std::nullopt};
    EXPECT_FALSE(match({image}, text));
    // An unknown pattern matches only by equality.
    CountingInput custom{{QStringLiteral("com.xiaomi.dist_clipboard")}, {}, std::nullopt};
    const auto xiaomi = rule(K::pasteboardType, QStringLiteral("com.xiaomi.dist_clipboard"), true);
    EXPECT_EQ(match({xiaomi}, custom), xiaomi.id);
    // A MIME type, as a Linux desktop names types, matches its type.
    const auto png = rule(K::pasteboardType, QStringLiteral("image/png"));
    CountingInput pngCopy{{QStringLiteral("public.png")}, {}, std::nullopt};
    EXPECT_EQ(match({png}, pngCopy), png.id);
    EXPECT_FALSE(match({png}, jpeg));
    const auto html = rule(K::pasteboardType, QStringLiteral("text/html"));
    CountingInput htmlCopy{{QStringLiteral("public.html")}, {}, std::nullopt};
    EXPECT_EQ(match({html}, htmlCopy), html.id);
    EXPECT_FALSE(match({html}, text));
}

TEST_F(MatcherTest, PathRulesTable)
{
    struct Case { K kind; const char* pattern; bool cs; const char* path; bool expected; };
    const Case cases[] = {
        {K::filePathPrefix, "~/Secret", false, "file:///home/u1/Secret/a.txt", true},
        {K::filePathPrefix, "~/Secret", false, "/home/u1/Secret", true},
        {K::filePathPrefix, "~/Secret", false, "/home/u1/Secrets/a", false},
        {K::filePathPrefix, "~/Secret", false, "/home/u1/Public/../Secret/x", true},
        // Empty segments count for nothing, wherever they are.
        {K::filePathPrefix, "~/Secret", false, "/home/u1/Secret//x", true},
        {K::filePathPrefix, "~/Secret", false, "/home/u1//Secret/x", true},
        {K::filePathPrefix, "~/Secret", false, "//home/u1/Secret", true},
        {K::filePathPrefix, "~/Secret", false, "/home/u1/./Secret//", true},
        {K::filePathPrefix, "~/Secret", false, "file:///home/u1//Secret/x", true},
        {K::filePathPrefix, "~/Secret", false, "file:///home/u1/Public%2F..%2FSecret/x", true},
        {K::filePathPrefix, "~/Secret", false, "/home/u1//Secrets/x", false},
        {K::filePathPrefix, "/home/u1//Secret/", false, "/home/u1/Secret/x", true},
        {K::filePathContains, "~/Secret/x", false, "/home/u1//Secret//x/y", true},
        {K::filePathPrefix, "/", false, "/etc/hosts", true},
        {K::filePathContains, "cache", false, "/var/CACHE/x", true},
        {K::filePathContains, "cache", true, "/var/CACHE/x", false},
        {K::fileNamePattern, "*.tmp", false, "/x/a.tmp", true},
        {K::fileNamePattern, "*.tmp", false, "/x/A.TMP", true},
        {K::fileNamePattern, "*.tmp", true, "/x/A.TMP", false},
        {K::fileNamePattern, "*.tmp", false, "/x/a.tmpx", false},
        {K::fileNamePattern, "a?c.txt", false, "/x/abc.txt", true},
        {K::fileNamePattern, "a.b*", false, "/x/aXb", false}, // "." is literal
        {K::fileNamePattern, ".log", false, "/x/x.log", true},
        {K::fileNamePattern, ".log", false, "/x/.log", true},
        {K::fileNamePattern, "notes.txt", false, "/x/notes.txt", true},
        {K::fileNamePattern, "notes.txt", false, "/x/my-notes.txt", false},
    };
    for (const auto& c : cases) {
        CountingInput in{{}, {QString::fromUtf8(c.path)}, std::nullopt};
        const auto r = rule(c.kind, QString::fromUtf8(c.pattern), c.cs);
        EXPECT_EQ(match({r}, in).has_value(), c.expected) << c.pattern << " vs " << c.path;
    }
}

TEST_F(MatcherTest, PathLinesOfCopiedText)
{
    struct Case { const char* text; bool expected; };
    const Case cases[] = {
        {"see\n  ~/Secret/plan.txt \nthanks", true},
        {"/home/u1/Secret//plan.txt", true},
        {"/home/u1//Secret/plan.txt", true},
        {"notes\r\n~//Secret/plan.txt", true},
        {"file:///home/u1//Secret/plan.txt", true},
        {"/home/u1/Public/..//Secret/x", true},
        {"/home/u1//Secrets/plan.txt", false},
        {"see /home/u1//Secret/plan.txt", false}, // not a line that is a path
    };
    const auto r = rule(K::filePathPrefix, QStringLiteral("/home/u1/Secret"));
    for (const auto& c : cases) {
        CountingInput in{{QStringLiteral("public.utf8-plain-text")}, {}, QString::fromUtf8(c.text)};
        EXPECT_EQ(match({r}, in).has_value(), c.expected) << c.text;
    }
}

TEST_F(MatcherTest, TextRulesTable)
{
    struct Case { K kind; const char* pattern; bool cs; const char* text; bool expected; };
    const Case cases[] = {
        {K::textContains, "secret", false, "My SECRET", true},
        {K::textContains, "secret", true, "My SECRET", false},
        {K::textContains, "strasse", false, "Hauptstraße 1", true},
        {K::textPrefix, "-----BEGIN ", false, "-----BEGIN RSA PRIVATE KEY-----", true},
        {K::textPrefix, "-----BEGIN ", false, " -----BEGIN RSA", false},
        {K::textPrefix, "abc", false, "ABCdef", true},
        {K::textPrefix, "abc ", false, "abc", false},
        {K::textRegex, "\\b\\d{4}-\\d{4}\\b", false, "card 1234-5678 x", true},
        {K::textRegex, "^token", false, "x token", false},
        {K::textRegex, "(unbalanced", false, "(unbalanced", false},
        {K::textRegex, "abc", true, "ABC", false},
        {K::textRegex, "abc", false, "ABC", true},
    };
    for (const auto& c : cases) {
        CountingInput in{{}, {}, QString::fromUtf8(c.text)};
        const auto r = rule(c.kind, QString::fromUtf8(c.pattern), c.cs);
        EXPECT_EQ(match({r}, in).has_value(), c.expected) << c.pattern << " vs " << c.text;
    }
}

TEST_F(MatcherTest, TextCapCutsAtCharacterBoundary)
{
    QString text(ContentExcludeRuleMatcher::defaultMaxTextUTF8Bytes, QLatin1Char('a'));
    CountingInput beyond{{}, {}, text + QStringLiteral("NEEDLE")};
    EXPECT_FALSE(match({rule(K::textContains, QStringLiteral("needle"))}, beyond));

    // Byte 65,536 falls inside "é" (2 bytes): the character is cut whole.
    QString edge(ContentExcludeRuleMatcher::defaultMaxTextUTF8Bytes - 1, QLatin1Char('a'));
    CountingInput inside{{}, {}, edge + QString::fromUtf8("é")};
    EXPECT_FALSE(match({rule(K::textRegex, QString::fromUtf8("é"))}, inside));
    EXPECT_TRUE(match({rule(K::textRegex, QStringLiteral("a$"))}, inside));

    ContentExcludeRuleMatcher tiny(kHome, 0);
    EXPECT_EQ(tiny.maxTextUTF8Bytes(), 1);
}

TEST_F(MatcherTest, InvalidPatternIsCompiledOnceAndCacheResetsAt128)
{
    CountingInput in{{}, {}, QStringLiteral("text")};
    const auto bad = rule(K::textRegex, QStringLiteral("(oops"));
    EXPECT_FALSE(match({bad}, in));
    EXPECT_FALSE(match({bad}, in));
    EXPECT_EQ(matcher.regexCacheCount(), 1);
    EXPECT_TRUE(matcher.regexCacheContains(QStringLiteral("(oops"), false));

    for (int i = 1; i < ContentExcludeRuleMatcher::regexCacheLimit; ++i)
        match({rule(K::textRegex, QStringLiteral("p%1").arg(i))}, in);
    EXPECT_EQ(matcher.regexCacheCount(), 128);
    match({rule(K::textRegex, QStringLiteral("one-more"))}, in);
    EXPECT_EQ(matcher.regexCacheCount(), 1);
    EXPECT_TRUE(matcher.regexCacheContains(QStringLiteral("one-more"), false));
}

TEST_F(MatcherTest, ACatastrophicPatternStopsAtTheTimeLimitAndKeepsTheCopyOut)
{
    QString text(65536 - 1, QLatin1Char('a'));
    text += QLatin1Char('!');
    CountingInput in{{}, {}, text};
    QList<ContentExcludeRule> slow;
    for (const char* pattern : {"(a+)+$", "(a|aa)+$", "(a*)*b$", "(a+)*b", "(aa|a)+$"})
        slow << rule(K::textRegex, QString::fromLatin1(pattern));
    const auto later = rule(K::textContains, QStringLiteral("!"));
    // The production limit: the search stops after that much work (a missing
    // limit stops at twice as much and fails).
    platform::text::RegexWorkMeter meter(2 * platform::text::RegularExpression::DefaultTimeLimit);
    // The first slow rule counts as a match: the copy is kept out, and five
    // slow rules cost what one does.
    const auto result = matcher.firstMatch(slow + QList<ContentExcludeRule>{later}, in.input());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rule.id, slow.front().id);
    EXPECT_TRUE(result->timedOut);
    EXPECT_EQ(meter.steps(), platform::text::RegularExpression::DefaultTimeLimit);
}

TEST_F(MatcherTest, ARegexRuleReachedAfterTheCopysBudgetCountsAsTimedOut)
{
    CountingInput in{{}, {}, QStringLiteral("harmless text")};
    const auto plain = rule(K::textContains, QStringLiteral("absent"));
    const auto regex = rule(K::textRegex, QStringLiteral("abs.nt"));
    platform::text::RegexWorkMeter meter;
    matcher.setBudgetMs(0);
    const auto spent = matcher.firstMatch({plain, regex}, in.input());
    ASSERT_TRUE(spent);
    EXPECT_EQ(spent->rule.id, regex.id);
    EXPECT_TRUE(spent->timedOut);
    EXPECT_EQ(meter.steps(), 0) << "no search is started once the budget is spent";
    matcher.setBudgetMs(ContentExcludeRuleMatcher::defaultBudgetMs);
    EXPECT_FALSE(matcher.firstMatch({plain, regex}, in.input()));
}

TEST(ContentExcludeRuleMatcherStatic, ValidateRegex)
{
    EXPECT_EQ(ContentExcludeRuleMatcher::validateRegex(QString()), QStringLiteral("Pattern cannot be empty."));
    EXPECT_FALSE(ContentExcludeRuleMatcher::validateRegex(QStringLiteral("   ")));
    EXPECT_TRUE(ContentExcludeRuleMatcher::validateRegex(QStringLiteral("a(")));
}

TEST(ContentExcludeRulePresets, TableAndRules)
{
    const auto& all = ContentExcludeRulePresets::all();
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(all.first().id, QStringLiteral("builtin.public-image"));
    EXPECT_EQ(all.last().pattern, QStringLiteral("-----BEGIN "));
    EXPECT_TRUE(ContentExcludeRulePresets::defaultEnabled().isEmpty());
    for (const auto& preset : all)
        EXPECT_FALSE(preset.pattern.contains(QStringLiteral("Library"))) << preset.id.toStdString();
    EXPECT_FALSE(ContentExcludeRulePresets::preset(QStringLiteral("nope")));

    const auto r = ContentExcludeRulePresets::preset(QStringLiteral("builtin.public-image"))->makeRule(std::nullopt, kHome);
    EXPECT_TRUE(r.isEnabled);
    EXPECT_FALSE(r.isCaseSensitive);
    EXPECT_FALSE(r.name);
    EXPECT_EQ(r.presetID, QStringLiteral("builtin.public-image"));
    EXPECT_EQ(r.pattern, QStringLiteral("public.image"));
}
