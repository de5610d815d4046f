#include "VelmoKit/ContentRules/ContentExcludeRule.h"
#include "VelmoKit/ContentRules/tests/ContentRulesTestSupport.h"

#include "Platform/Core/Error.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace N = ContentExcludePathNormalizer;

namespace {
const QString kContainerHome = QStringLiteral("/Users/u1/Library/Containers/b1/Data");
QString q(const char* s) { return QString::fromUtf8(s); }
} // namespace

TEST(PathNormalizer, RealHomeDirectory)
{
    struct Case { const char* home; const char* real; };
    const Case cases[] = {
        {"/Users/u1/Library/Containers/b1/Data", "/Users/u1"},
        {"/Users//Library/Containers/b1/Data", "/Users//Library/Containers/b1/Data"},
        {"/Users/Library/Containers/x", "/Users/Library/Containers/x"},
        {"/srv/u/Library/Containers/x/", "/srv/u/Library/Containers/x"},
        {"/home/u1///", "/home/u1"},
        {"/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(N::realHomeDirectory(q(c.home)), q(c.real)) << c.home;
}

TEST(PathNormalizer, StoragePortableAndMatchingForms)
{
    struct Case { const char* input; const char* home; const char* storage; const char* portable; const char* matching; };
    const Case cases[] = {
        {"/Users/u1/Documents/", "/Users/u1/Library/Containers/b1/Data", "~/Documents", "~/Documents", "/Users/u1/Documents"},
        {"/Users/u1", "/Users/u1/Library/Containers/b1/Data", "~", "~", "/Users/u1"},
        {"  file:///home/u1/Desktop/  ", "/home/u1", "~/Desktop", "~/Desktop", "/home/u1/Desktop"},
        {"~/Desktop/", "/home/u1", "~/Desktop", "~/Desktop", "/home/u1/Desktop"},
        {"/etc/ssl//", "/home/u1", "/etc/ssl", "/etc/ssl", "/etc/ssl"},
        {"   ", "/home/u1", "", "", ""},
        {"/Users/u2/Music", "/Users/u1", "/Users/u2/Music", "~/Music", "/Users/u2/Music"},
        {"/Users/u2", "/Users/u1", "/Users/u2", "~", "/Users/u2"},
        {"/Users/", "/Users/u1", "/Users", "/Users", "/Users"},
        {"/home/u2/Music", "/home/u1", "/home/u2/Music", "~/Music", "/home/u2/Music"},
        {"~", "/home/u1", "~", "~", "/home/u1"},
        {"~/", "/home/u1", "~", "~", "/home/u1"},
        {"~x", "/home/u1", "~x", "~x", "~x"},
        {"file:///tmp/a%20b.txt", "/home/u1", "/tmp/a b.txt", "/tmp/a b.txt", "/tmp/a b.txt"},
        {"file:///home/u1/a/../b/./c", "/home/u1", "~/b/c", "~/b/c", "/home/u1/b/c"},
        // Dot segments of plain paths are resolved too.
        {"/home/u1/Public/../Secret/x", "/home/u1", "~/Secret/x", "~/Secret/x", "/home/u1/Secret/x"},
        // Empty segments collapse with the dot segments.
        {"/home/u1//Secret/x", "/home/u1", "~/Secret/x", "~/Secret/x", "/home/u1/Secret/x"},
        {"/home/u1/Secret//x", "/home/u1", "~/Secret/x", "~/Secret/x", "/home/u1/Secret/x"},
        {"//home///u1/./Secret", "/home/u1", "~/Secret", "~/Secret", "/home/u1/Secret"},
        {"~//Secret//x/", "/home/u1", "~/Secret/x", "~/Secret/x", "/home/u1/Secret/x"},
        {"~//Public/..//Secret", "/home/u1", "~/Public/../Secret", "~/Public/../Secret", "/home/u1/Secret"},
        {"file:///home/u1//Secret/x", "/home/u1", "~/Secret/x", "~/Secret/x", "/home/u1/Secret/x"},
        {"file:///home/u1/a%2F..%2FSecret", "/home/u1", "~/Secret", "~/Secret", "/home/u1/Secret"},
        {"/../..//", "/home/u1", "/", "/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(N::normalizeForStorage(q(c.input), q(c.home)), q(c.storage)) << c.input;
        EXPECT_EQ(N::normalizeForPortableExport(q(c.input), q(c.home)), q(c.portable)) << c.input;
        EXPECT_EQ(N::expandForMatching(q(c.input), q(c.home)), q(c.matching)) << c.input;
    }
}

TEST(PathNormalizer, DirectoryPrefixMatchesWholeComponents)
{
    struct Case { const char* path; const char* prefix; bool caseSensitive; bool expected; };
    const Case cases[] = {
        {"/etc/passwd", "/", true, true},
        {"/a/b", "/a/b", true, true},
        {"/a/b/c", "/a/b", true, true},
        {"/a/bc", "/a/b", true, false},
        {"/a/b/c", "/A/B", false, true},
        {"/a/b/c", "/A/B", true, false},
        {"", "/a", true, false},
        {"/a", "", true, false},
        {"/a/b/", "/a/b//", true, true},
        {"~/Secret/x", "~/Secret", true, true},
        {"/home/u1/Public/../Secret/key", "~/Secret", true, true},
        {"~/Public/../Secret/key", "~/Secret", true, true},
        {"/home/u1/Secret//key", "~/Secret", true, true},
        {"/home/u1//Secret/key", "~/Secret", true, true},
        {"~//Secret/key", "/home/u1/Secret", true, true},
        {"/home/u1//Secretive/key", "~/Secret", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(N::pathHasDirectoryPrefix(q(c.path), q(c.prefix), c.caseSensitive, kHome), c.expected)
            << c.path << " / " << c.prefix;
}

TEST(PathNormalizer, PathLikeLines)
{
    const QString text = QStringLiteral("  ~/Notes  \r\n\tfile:///tmp/a.txt\nnot a path\u2028 ~ \r/x/y/");
    EXPECT_EQ(N::extractPathLikeLines(text), (QStringList{QStringLiteral("~/Notes"), QStringLiteral("/tmp/a.txt"),
                                                          QStringLiteral("/x/y/")}));
    // Lines are cleaned up like any path; the trailing "/" stays.
    const QString doubled = QStringLiteral("/x//y//\n~//Notes//a\n//x/./y/..\nfile:///tmp//a.txt");
    EXPECT_EQ(N::extractPathLikeLines(doubled), (QStringList{QStringLiteral("/x/y/"), QStringLiteral("~/Notes/a"),
                                                             QStringLiteral("/x/"), QStringLiteral("/tmp/a.txt")}));
}

TEST(ContentExcludeRule, PatternNormalisationByKind)
{
    struct Case { ContentExcludeRuleKind kind; const char* pattern; const char* expected; };
    const Case cases[] = {
        {ContentExcludeRuleKind::textPrefix, "abc ", "abc "},
        {ContentExcludeRuleKind::textContains, "\n x \n", "\n x \n"},
        {ContentExcludeRuleKind::fileNamePattern, "  *.log \t", "*.log"},
        {ContentExcludeRuleKind::pasteboardType, " public.png ", "public.png"},
        {ContentExcludeRuleKind::filePathContains, "cache", "cache"},
        {ContentExcludeRuleKind::filePathContains, "file:///home/u1/Folder/", "~/Folder"},
        {ContentExcludeRuleKind::filePathPrefix, "/home/u1/Documents/", "~/Documents"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContentExcludeRule::normalizePattern(q(c.pattern), c.kind, kHome), q(c.expected)) << c.pattern;
}

TEST(ContentExcludeRule, DeduplicationKeys)
{
    using K = ContentExcludeRuleKind;
    EXPECT_EQ(ContentExcludeRule::deduplicationKey(K::textContains, QStringLiteral("Memo"), false, kHome),
              QStringLiteral("textContains|0|memo"));
    EXPECT_EQ(ContentExcludeRule::deduplicationKey(K::textContains, QStringLiteral("Memo"), false, kHome),
              ContentExcludeRule::deduplicationKey(K::textContains, QStringLiteral("mEMO"), false, kHome));
    EXPECT_NE(ContentExcludeRule::deduplicationKey(K::textContains, QStringLiteral("Memo"), true, kHome),
              ContentExcludeRule::deduplicationKey(K::textContains, QStringLiteral("mEMO"), true, kHome));
    EXPECT_EQ(ContentExcludeRule::deduplicationKey(K::filePathPrefix, QStringLiteral("/home/u1/x/"), true, kHome),
              QStringLiteral("filePathPrefix|1|~/x"));
}

TEST(ContentExcludeRule, KindsAndNames)
{
    EXPECT_EQ(ContentExcludeRuleKinds::allCases().size(), 7);
    EXPECT_EQ(ContentExcludeRuleKinds::fromRawValue(QStringLiteral("textRegex")), ContentExcludeRuleKind::textRegex);
    EXPECT_FALSE(ContentExcludeRuleKinds::fromRawValue(QStringLiteral("TextRegex")));
    EXPECT_FALSE(ContentExcludeRule::normalizeName(QStringLiteral("  \n ")));
    EXPECT_EQ(ContentExcludeRule::normalizeName(QStringLiteral(" a ")), QStringLiteral("a"));
}

TEST(ContentExcludeRuleCoding, RecordRoundTripAndPresenceRules)
{
    const QDateTime created = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    ContentExcludeRule rule(QUuid::createUuid(), ContentExcludeRuleKind::textPrefix, QStringLiteral("  x"), std::nullopt,
                            true, false, std::nullopt, created, created.addSecs(5), kHome);
    const QByteArray json = ContentExcludeRuleCoding::encodeRules({rule});
    EXPECT_FALSE(json.contains("\"name\""));
    EXPECT_FALSE(json.contains("\"presetID\""));
    EXPECT_TRUE(json.contains(rule.id.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
    const auto back = ContentExcludeRuleCoding::decodeRules(json);
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back.first(), rule);
    EXPECT_EQ(back.first().pattern, QStringLiteral("  x")); // stored as is, never re-trimmed
}

TEST(ContentExcludeRuleCoding, DecodingFailures)
{
    const char* bad[] = {
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"bogus","pattern":"x","isEnabled":true,"isCaseSensitive":false,"createdAt":1,"updatedAt":1}])",
        R"([{"id":"nope","kind":"textContains","pattern":"x","isEnabled":true,"isCaseSensitive":false,"createdAt":1,"updatedAt":1}])",
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"textContains","isEnabled":true,"isCaseSensitive":false,"createdAt":1,"updatedAt":1}])",
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"textContains","pattern":"x","isEnabled":"yes","isCaseSensitive":false,"createdAt":1,"updatedAt":1}])",
        R"({"not":"an array"})",
        "garbage",
    };
    for (const char* json : bad)
        EXPECT_THROW(ContentExcludeRuleCoding::decodeRules(QByteArray(json)), platform::Error) << json;

    const auto ok = ContentExcludeRuleCoding::decodeRules(QByteArray(
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"textContains","pattern":" x ","name":null,"isEnabled":true,"isCaseSensitive":false,"createdAt":1.5,"updatedAt":1,"extra":3}])"));
    ASSERT_EQ(ok.size(), 1);
    EXPECT_FALSE(ok.first().name);
    EXPECT_EQ(ok.first().pattern, QStringLiteral(" x "));
}

TEST(ContentExcludeRuleCoding, StatsDropKeysThatAreNotUuids)
{
    const auto stats = ContentExcludeRuleCoding::decodeStats(QByteArray(
        R"({"E621E1F8-C36C-495A-93FC-0C247A3E6E5F":{"hitCount":3,"lastHitDate":10},"bogus":{"hitCount":1}})"));
    ASSERT_EQ(stats.size(), 1);
    const auto s = stats.value(QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
    EXPECT_EQ(s.hitCount, 3);
    ASSERT_TRUE(s.lastHitDate);
    const QByteArray again = ContentExcludeRuleCoding::encodeStats(stats);
    EXPECT_EQ(ContentExcludeRuleCoding::decodeStats(again), stats);
    EXPECT_FALSE(ContentExcludeRuleCoding::encodeStats({{QUuid::createUuid(), {}}}).contains("lastHitDate"));
}
