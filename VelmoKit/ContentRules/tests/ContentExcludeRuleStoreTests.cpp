#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/ContentRules/tests/ContentRulesTestSupport.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <limits>

namespace {

using K = ContentExcludeRuleKind;

ContentExcludeRule makeRule(K kind, const QString& pattern, bool enabled = true, std::optional<QString> name = {},
                            bool caseSensitive = false, std::optional<QString> preset = {})
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
    return ContentExcludeRule(QUuid::createUuid(), kind, pattern, name, enabled, caseSensitive, preset, t, t, kHome);
}

class RuleStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        suite = platform::UserDefaults::suite(QStringLiteral("rules-test-%1").arg(++n));
        ASSERT_TRUE(suite);
        posts = 0;
    }

    std::unique_ptr<ContentExcludeRuleStore> makeStore()
    {
        auto store = std::make_unique<ContentExcludeRuleStore>(suite, kHome);
        observation = platform::NotificationCenter::defaultCenter().addObserver(
            ContentExcludeRuleStore::contentExcludeRulesDidChange, store.get(),
            [this](const platform::Notification&) { ++posts; });
        return store;
    }

    std::shared_ptr<platform::UserDefaults> suite;
    platform::NotificationCenter::Observation observation;
    int posts = 0;
};

ContentExcludeEvaluationInput textInput(const QString& text)
{
    return {{QStringLiteral("public.utf8-plain-text")}, [] { return QStringList(); }, [text] { return text; }};
}

} // namespace

TEST_F(RuleStoreTest, DamagedStoredValuesGiveEmptyState)
{
    suite->setString(ContentExcludeRuleStore::rulesDefaultsKey, QStringLiteral("[not data]"));
    suite->setData(ContentExcludeRuleStore::statsDefaultsKey,
                   QByteArray(R"({"bogus":{"hitCount":1},"E621E1F8-C36C-495A-93FC-0C247A3E6E5F":{"hitCount":2}})"));
    auto store = makeStore();
    EXPECT_TRUE(store->rules().isEmpty());
    EXPECT_EQ(store->allStats().size(), 1);
    EXPECT_TRUE(store->addRule(makeRule(K::textContains, QStringLiteral("x"))));
    EXPECT_TRUE(suite->data(ContentExcludeRuleStore::rulesDefaultsKey).has_value());

    suite->setData(ContentExcludeRuleStore::rulesDefaultsKey, QByteArray("{malformed"));
    EXPECT_TRUE(makeStore()->rules().isEmpty());
}

// No preset is on by default on Linux (the two of earlier builds named
// programs of another platform): seeding adds nothing and happens once.
TEST_F(RuleStoreTest, SeedingHappensOncePerSuiteAndAddsNoRule)
{
    auto store = makeStore();
    EXPECT_EQ(store->seedDefaultRulesIfNeeded(), 0);
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(store->rules().isEmpty());
    EXPECT_TRUE(suite->boolValue(ContentExcludeRuleStore::defaultRulesSeededKey));
    EXPECT_EQ(store->seedDefaultRulesIfNeeded(), 0);
    EXPECT_TRUE(makeStore()->rules().isEmpty());
}

// A rule an earlier build seeded stays stored and in force.
TEST_F(RuleStoreTest, RulesSeededByEarlierBuildsStay)
{
    suite->setData(ContentExcludeRuleStore::rulesDefaultsKey,
                   ContentExcludeRuleCoding::encodeRules({makeRule(K::pasteboardType, QStringLiteral("com.xiaomi.dist_clipboard"),
                                                                   true, {}, false,
                                                                   QStringLiteral("builtin.xiaomi-interconnect"))}));
    suite->setBool(ContentExcludeRuleStore::defaultRulesSeededKey, true);
    EXPECT_EQ(makeStore()->seedDefaultRulesIfNeeded(), 0);
    const auto rules = makeStore()->rules();
    ASSERT_EQ(rules.size(), 1);
    EXPECT_EQ(rules.first().presetID, QStringLiteral("builtin.xiaomi-interconnect"));
    EXPECT_TRUE(rules.first().isEnabled);
}

TEST_F(RuleStoreTest, AddMergesDuplicates)
{
    auto store = makeStore();
    posts = 0;
    EXPECT_FALSE(store->addRule(makeRule(K::fileNamePattern, QStringLiteral("   "))));
    EXPECT_EQ(posts, 0);

    auto disabled = makeRule(K::textContains, QStringLiteral("Memo"), false);
    ASSERT_TRUE(store->addRule(disabled));
    const int before = store->rules().size();
    EXPECT_TRUE(store->addRule(makeRule(K::textContains, QStringLiteral("memo"), true)));
    ASSERT_EQ(store->rules().size(), before);
    const auto merged = store->rules().last();
    EXPECT_EQ(merged.id, disabled.id);
    EXPECT_TRUE(merged.isEnabled);
    EXPECT_GT(merged.updatedAt, disabled.updatedAt);

    EXPECT_TRUE(store->addRule(makeRule(K::textContains, QStringLiteral("MEMO"), true, QStringLiteral("Notes"))));
    EXPECT_EQ(store->rules().last().name, QStringLiteral("Notes"));
    posts = 0;
    EXPECT_FALSE(store->addRule(makeRule(K::textContains, QStringLiteral("memo"), true, QStringLiteral("Other"))));
    EXPECT_EQ(posts, 0);

    // Same preset id counts as a duplicate even with another case flag.
    auto preset = ContentExcludeRulePresets::preset(QStringLiteral("builtin.tmp-files"))->makeRule(std::nullopt, kHome);
    ASSERT_TRUE(store->addRule(preset));
    auto samePreset = preset;
    samePreset.id = QUuid::createUuid();
    samePreset.isCaseSensitive = true;
    EXPECT_FALSE(store->addRule(samePreset));

    // A preset id that does not fit the rule is dropped.
    auto wrong = makeRule(K::textContains, QStringLiteral("other"), true, {}, false, QStringLiteral("builtin.public-image"));
    ASSERT_TRUE(store->addRule(wrong));
    EXPECT_FALSE(store->rules().last().presetID);
}

TEST_F(RuleStoreTest, UpdateRefusesKeyClash)
{
    auto store = makeStore();
    auto a = makeRule(K::textContains, QStringLiteral("alpha"));
    auto b = makeRule(K::textContains, QStringLiteral("beta"));
    ASSERT_TRUE(store->addRule(a));
    ASSERT_TRUE(store->addRule(b));
    auto clash = b;
    clash.pattern = QStringLiteral("ALPHA");
    EXPECT_FALSE(store->updateRule(clash));
    EXPECT_EQ(store->rules()[1].pattern, QStringLiteral("beta"));
    posts = 0;
    EXPECT_TRUE(store->updateRule(b));
    EXPECT_EQ(posts, 1);
    EXPECT_GT(store->rules()[1].updatedAt, b.updatedAt);
    auto unknown = makeRule(K::textContains, QStringLiteral("gamma"));
    EXPECT_FALSE(store->updateRule(unknown));
}

TEST_F(RuleStoreTest, EnableRemoveAndStatistics)
{
    auto store = makeStore();
    auto r = makeRule(K::textContains, QStringLiteral("secret"));
    ASSERT_TRUE(store->addRule(r));
    posts = 0;
    store->setRuleEnabled(r.id, true);
    EXPECT_EQ(posts, 0);
    store->setRuleEnabled(r.id, false);
    EXPECT_EQ(posts, 1);
    EXPECT_FALSE(store->hasEnabledRules());
    store->setRuleEnabled(r.id, true);

    const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    posts = 0;
    EXPECT_FALSE(store->firstMatch(textInput(QStringLiteral("my secret")), false, when) == std::nullopt);
    EXPECT_EQ(store->stats(r.id).hitCount, 0);
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(store->firstMatch(textInput(QStringLiteral("my secret")), true, when));
    EXPECT_EQ(store->stats(r.id).hitCount, 1);
    EXPECT_EQ(store->stats(r.id).lastHitDate, when);
    EXPECT_EQ(posts, 1);
    EXPECT_FALSE(store->firstMatch(textInput(QStringLiteral("nothing")), true, when));
    EXPECT_EQ(store->stats(r.id).hitCount, 1);

    // Statistics of ids that no rule has survive a removal that removes nothing.
    const QUuid orphan = QUuid::createUuid();
    store->recordHit(orphan, when);
    store->removeRules({QUuid::createUuid(), orphan});
    EXPECT_EQ(store->stats(orphan).hitCount, 1);
    store->removeRules({r.id});
    EXPECT_EQ(store->stats(r.id).hitCount, 0);
    EXPECT_TRUE(store->rules().isEmpty());

    // A fresh store reads statistics back.
    EXPECT_EQ(makeStore()->stats(orphan).hitCount, 1);
}

TEST_F(RuleStoreTest, HitCountSaturates)
{
    suite->setData(ContentExcludeRuleStore::statsDefaultsKey,
                   QByteArray(R"({"E621E1F8-C36C-495A-93FC-0C247A3E6E5F":{"hitCount":9223372036854775807}})"));
    auto store = makeStore();
    const QUuid id = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    store->recordHit(id, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(store->stats(id).hitCount, std::numeric_limits<qint64>::max());
}

TEST_F(RuleStoreTest, ExportAndImport)
{
    auto store = makeStore();
    ASSERT_TRUE(store->addRule(makeRule(K::filePathPrefix, QStringLiteral("/home/u1/Secret"))));
    ASSERT_TRUE(store->addRule(makeRule(K::textPrefix, QStringLiteral("x "))));
    const auto structs = store->exportStructs();
    ASSERT_EQ(structs.size(), 2);
    EXPECT_EQ(structs[0].pattern, QStringLiteral("~/Secret"));
    EXPECT_EQ(structs[1].pattern, QStringLiteral("x "));

    // Another account imports the rules; "~" is expanded only when matching.
    auto other = platform::UserDefaults::suite(QStringLiteral("rules-import-target"));
    ContentExcludeRuleStore target(other, QStringLiteral("/home/u2"));
    EXPECT_EQ(target.importStructs(structs), 2);
    EXPECT_EQ(target.importStructs(structs), 0);
    EXPECT_EQ(target.rules()[0].pattern, QStringLiteral("~/Secret"));
    ContentExcludeEvaluationInput in{{}, [] { return QStringList{QStringLiteral("/home/u2/Secret/a")}; },
                                     [] { return std::optional<QString>(); }};
    EXPECT_TRUE(target.firstMatch(in, false, QDateTime::currentDateTimeUtc()));

    // Entries without an id, or whose id is already taken, get fresh ids.
    ContentExcludeRuleStruct noId{std::nullopt, QStringLiteral("textContains"), QStringLiteral("new"), {}, true, false, {}};
    ContentExcludeRuleStruct clash{target.rules()[0].id, QStringLiteral("textContains"), QStringLiteral("newer"), {}, true,
                                   false, {}};
    ContentExcludeRuleStruct badKind{std::nullopt, QStringLiteral("bogus"), QStringLiteral("x"), {}, true, false, {}};
    EXPECT_EQ(target.importStructs({noId, clash, badKind}), 2);
    const auto all = target.rules();
    QSet<QUuid> ids;
    for (const auto& r : all)
        ids.insert(r.id);
    EXPECT_EQ(ids.size(), all.size());
    EXPECT_FALSE(ids.contains(QUuid()));
}
