/*
 * Decides which release notes a device shows, in which language, and which links stay inside the
 * changelog page. Most tests build notes in memory, pass a manifest and a context of platform,
 * build, baseline, seen ids and languages to the selection functions, and compare the resulting
 * ids in order. The baseline and seen ids in that context have their stored counterpart in the
 * device state, which the last tests run against a separate defaults suite per test.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesChangelog.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesDeviceState.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesSelection.h"

#include "Platform/Defaults/UserDefaults.h"

#include "ReleaseNotesTestSupport.h"

#include <gtest/gtest.h>

using namespace releasenotestest;

namespace {

// make() returns nothing when no pair is left after trimming, so callers must pass at least one
// non-blank pair.
ReleaseNoteText t(std::map<QString, QString> values) { return *ReleaseNoteText::make(values); }

// The text repeats its own key, "de" giving "text de", so the resolved text shows which language
// was picked.
std::map<QString, QString> keys(std::initializer_list<const char*> list)
{
    std::map<QString, QString> out;
    for (const char* k : list)
        out[k] = QStringLiteral("text ") + k;
    return out;
}

} // namespace

TEST(ReleaseNoteText, LanguageResolution)
{
    struct Case {
        std::initializer_list<const char*> keys;
        QStringList preferred;
        std::optional<QString> expected;
    };
    // Preferred languages are tried in order, and a looser match for the first beats an exact
    // match for the second: de-AT finds de although en is listed too. Chinese goes by script, so
    // zh-TW finds zh-Hant. A bare pt takes pt-BR, the first regional form in key order. An empty
    // preference is skipped. If nothing matches, en is used when present, otherwise there is no
    // result.
    const Case cases[] = {
        {{"en", "zh-Hans", "zh-Hant"}, {"zh-TW"}, "zh-Hant"},
        {{"en", "zh-Hans", "zh-Hant"}, {"zh-CN"}, "zh-Hans"},
        {{"en", "en-US"}, {"en-GB"}, "en"},
        {{"en-GB", "en-US"}, {"en"}, "en-GB"},
        {{"de", "en"}, {"de-AT", "en"}, "de"},
        {{"en-US"}, {"EN-us"}, "en-US"},
        {{"de", "fr"}, {"ja"}, std::nullopt},
        {{"de", "en"}, {"ja"}, "en"},
        {{"de", "en"}, {}, "en"},
        {{"de"}, {}, std::nullopt},
        {{"pt-BR", "pt-PT"}, {"pt"}, "pt-BR"},
        {{"pt-BR", "pt-PT"}, {"pt-PT"}, "pt-PT"},
        {{"en", "fr"}, {"", "fr-CA"}, "fr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferred.join(',').toStdString());
        const ReleaseNoteText text = t(keys(c.keys));
        EXPECT_EQ(text.resolvedLanguage(c.preferred), c.expected);
        if (c.expected)
            EXPECT_EQ(text.resolved(c.preferred), QStringLiteral("text ") + *c.expected);
        else
            EXPECT_FALSE(text.resolved(c.preferred));
    }
}

TEST(ReleaseNoteText, ConstructorTrims)
{
    // The first pair falls for its blank key and the second for its blank text, which leaves
    // nothing to build from.
    EXPECT_FALSE(ReleaseNoteText::make({{" ", "x"}, {"en", " \n\t"}}));
    EXPECT_FALSE(ReleaseNoteText::make({}));
    // Keys are trimmed like values, so " en\n" is stored as "en".
    EXPECT_EQ(ReleaseNoteText::make({{" ", "x"}, {" en\n", " Hello "}})->values,
              (std::map<QString, QString>{{"en", "Hello"}}));
}

namespace {

// minBuild counts only when targets is empty, in which case it becomes a macOS target. Passing an
// empty map therefore cannot make a note without targets; clear them afterwards.
ReleaseNote makeNote(const QString& id, qint64 publishedSecs, qint64 minBuild, ReleaseNotePresentation p,
                     std::map<ReleaseNotePlatform, ReleaseNoteTarget> targets = {})
{
    ReleaseNote n;
    n.id = id;
    n.publishedAt = QDateTime::fromSecsSinceEpoch(publishedSecs, Qt::UTC);
    n.presentation = p;
    n.targets = targets.empty() ? std::map<ReleaseNotePlatform, ReleaseNoteTarget>{{ReleaseNotePlatform::macOS, {minBuild}}}
                                : targets;
    // The English title lets the note resolve for readers of other languages too, through the
    // fallback to en.
    n.title = t({{"en", id}});
    return n;
}

// Keeps the order of the list, so comparisons check sorting as well as membership.
QStringList ids(const std::vector<ReleaseNoteContent>& list)
{
    QStringList out;
    for (const auto& c : list)
        out << c.id;
    return out;
}

const auto automatic = ReleaseNotePresentation::automatic;

} // namespace

TEST(ReleaseNotesSelection, HistoryOrderAndEligibility)
{
    ReleaseNotesManifest m;
    // With build 20, "new" just qualifies and "future" at 21 does not. "b" and "a" share a date
    // and are entered in reverse, so the id has to break the tie.
    m.notes = {makeNote("old", 100, 5, automatic), makeNote("new", 300, 20, automatic), makeNote("b", 200, 5, automatic),
               makeNote("a", 200, 5, automatic), makeNote("future", 400, 21, automatic),
               makeNote("ios-only", 500, 1, automatic, {{ReleaseNotePlatform::iOS, {1}}})};
    ReleaseNote noTarget = makeNote("none", 600, 1, automatic);
    noTarget.targets.clear();
    m.notes.push_back(noTarget);
    // A French reader finds neither fr nor the en fallback in this title, so the note cannot be
    // shown.
    ReleaseNote german = makeNote("german", 700, 1, automatic);
    german.title = t({{"de", "Neu"}});
    m.notes.push_back(german);

    const ReleaseNotesContext context{ReleaseNotePlatform::macOS, 20, 0, {}, {"fr"}};
    // Newest first: 300, then the two at 200 by id, then 100.
    EXPECT_EQ(ids(ReleaseNotesSelection::history(m, context)), (QStringList{"new", "a", "b", "old"}));
}

TEST(ReleaseNotesSelection, AutomaticPresentationRetiresOlderUnseenNotes)
{
    ReleaseNotesManifest m;
    // The manual note is the newest and fits the build, yet it must be neither presented nor
    // marked in any case below.
    m.notes = {makeNote("a", 100, 12, automatic), makeNote("b", 200, 15, automatic), makeNote("c", 300, 20, automatic),
               makeNote("manual", 400, 18, ReleaseNotePresentation::manual)};
    struct Case {
        qint64 baseline;
        QSet<QString> seen;
        std::optional<QString> presented;
        QStringList marked;
    };
    // A note counts when its build lies above the baseline and it is unseen. From baseline 10 all
    // three count: "c" is shown and all are marked, so "b" and "a" do not pop up on later starts.
    // With "c" seen, "b" takes its place. From 15, "a" at 12 and "b" at 15 both fall away.
    const Case cases[] = {
        {10, {}, "c", {"c", "b", "a"}},
        {10, {"c"}, "b", {"b", "a"}},
        {15, {}, "c", {"c"}},
        {20, {}, std::nullopt, {}}, // minimum build equal to the baseline never counts
        {10, {"a", "b", "c"}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseline);
        const auto p = ReleaseNotesSelection::automaticPresentation(m, {ReleaseNotePlatform::macOS, 20, c.baseline, c.seen, {"en"}});
        if (!c.presented) {
            EXPECT_FALSE(p);
            continue;
        }
        ASSERT_TRUE(p);
        EXPECT_EQ(p->content.id, *c.presented);
        EXPECT_EQ(p->noteIDsToMarkSeen, c.marked);
    }
    // History includes the manual note, and an empty language list still resolves through English.
    EXPECT_EQ(ReleaseNotesSelection::history(m, {ReleaseNotePlatform::macOS, 20, 10, {}, {}}).size(), 4u);
}

TEST(ReleaseNotesSelection, ContentHighlightsSectionsAndLanguage)
{
    ReleaseNote n = makeNote("n", 1, 1, automatic);
    n.title = t({{"en", "Title"}, {"de", "Titel"}});
    // Neither German nor English, so a German reader gets the note without a subtitle instead of
    // losing the note.
    n.subtitle = t({{"fr", "Sous-titre"}});
    // The second highlight has its detail only in Japanese and cannot be resolved for a German
    // reader.
    for (int i = 1; i <= 6; ++i) {
        ReleaseNoteHighlight h{QStringLiteral("s%1").arg(i), ReleaseNoteTint::red, t({{"en", QString::number(i)}}),
                               i == 2 ? t({{"ja", "x"}}) : t({{"en", "d"}}), std::nullopt};
        n.highlights.push_back(h);
    }
    // Put first with an empty platform set, which matches no platform. It must not use up one of
    // the places.
    n.highlights.insert(n.highlights.begin(), ReleaseNoteHighlight{"never", ReleaseNoteTint::blue, t({{"en", "x"}}),
                                                                   t({{"en", "x"}}), std::set<ReleaseNotePlatform>{}});
    auto item = [](const char* text, std::optional<std::set<ReleaseNotePlatform>> p = std::nullopt) {
        return ReleaseNoteItem{t({{"en", text}}), p};
    };
    // The fixed sections are split around a new one to check merging and order, and the improved
    // section has only an iOS item, so it vanishes on macOS.
    n.sections = {{ReleaseNoteSectionKind::fixed, {item("f1")}},
                  {ReleaseNoteSectionKind::new_, {item("n1")}},
                  {ReleaseNoteSectionKind::fixed, {item("f2"), item("ios", std::set{ReleaseNotePlatform::iOS})}},
                  {ReleaseNoteSectionKind::improved, {item("only-ios", std::set{ReleaseNotePlatform::iOS})}}};

    const auto c = n.content(ReleaseNotePlatform::macOS, {"de-CH"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->title, "Titel");
    EXPECT_EQ(c->language, "de");
    EXPECT_FALSE(c->subtitle) << "no subtitle in German or English";
    QStringList titles;
    for (const auto& h : c->highlights)
        titles << h.title;
    // Filtering comes before the limit of four. 1, 3, 4, 5 and 6 can be shown, and 6 is cut.
    // Limiting first would have left only 1 and 3.
    EXPECT_EQ(titles, (QStringList{"1", "3", "4", "5"}));
    ASSERT_EQ(c->sections.size(), 2u);
    EXPECT_EQ(c->sections[0], (ReleaseNoteContent::Section{ReleaseNoteSectionKind::new_, {"n1"}}));
    // Items of both fixed sections are joined in their order, without the iOS one.
    EXPECT_EQ(c->sections[1], (ReleaseNoteContent::Section{ReleaseNoteSectionKind::fixed, {"f1", "f2"}}));
    // Equals the three items left: n1, f1 and f2.
    EXPECT_EQ(c->additionalChangeCount(), 3);
    // makeNote gave this note a macOS target only, so there is no content for iOS.
    EXPECT_FALSE(n.content(ReleaseNotePlatform::iOS, {"en"}));
}

TEST(ReleaseNotesSelection, Baseline)
{
    // A stored value wins whatever the flag says. Without one, an earlier install starts at 0 so
    // that notes up to the current build count as new, while a fresh install starts at its own
    // build, 10, and is not shown older notes.
    EXPECT_EQ(ReleaseNotesBaseline::resolve(40, 10, true), 40);
    EXPECT_EQ(ReleaseNotesBaseline::resolve(40, 10, false), 40);
    EXPECT_EQ(ReleaseNotesBaseline::resolve(std::nullopt, 10, true), 0);
    EXPECT_EQ(ReleaseNotesBaseline::resolve(std::nullopt, 10, false), 10);
}

TEST(ReleaseNotesVersion, RedundantSubtitle)
{
    const ReleaseNotesVersion v("2.1", "7");
    // The version must stand alone, so a digit or a full stop next to it spoils the match, even
    // the stop that ends a sentence. In "2.1.3 and 2.1" the search has to go on after the first
    // failed hit. An Arabic two is not read as 2.
    const std::pair<std::optional<QString>, bool> cases[] = {
        {"Version 2.1", true}, {"2.1 is here", true}, {"Version 2.10", false}, {"12.1 improvements", false},
        {"2.1.3 fixes", false}, {"Released 2.1.", false}, {"2.1.3 and 2.1", true}, {std::nullopt, false},
        {QStringLiteral("\u0662.1 arabic digit before"), false},
    };
    for (const auto& [subtitle, expected] : cases) {
        SCOPED_TRACE(subtitle.value_or("none").toStdString());
        EXPECT_EQ(v.isRedundant(subtitle), expected);
    }
    // The dash stands for an unknown version and never counts as redundant, even against an equal
    // subtitle.
    EXPECT_FALSE(ReleaseNotesVersion(QStringLiteral("\u2014"), "1").isRedundant(QStringLiteral("\u2014")));

    // The build is a number here and not a string, so it reads as the dash, just like the missing
    // short version.
    const ReleaseNotesVersion fromBundle(ReleaseNotesBundle{{{"CFBundleVersion", 5}}, {}});
    EXPECT_EQ(fromBundle.shortVersion, QStringLiteral("\u2014"));
    EXPECT_EQ(fromBundle.build, QStringLiteral("\u2014"));
    EXPECT_FALSE(fromBundle.isRedundant(QStringLiteral("Version 2.1")));
    EXPECT_EQ(ReleaseNotesVersion(ReleaseNotesBundle{{{"CFBundleShortVersionString", "2.4"}, {"CFBundleVersion", "240"}}, {}}),
              ReleaseNotesVersion("2.4", "240"));
}

TEST(ReleaseNotesChangelog, PageAddress)
{
    using ReleaseNotesChangelog::url;
    const QString base = "https://velmo.app/api/release_manager/whats_new/app.velmo.Velmo/";
    EXPECT_EQ(url("de", ReleaseNotePlatform::macOS, "2-4-0").absoluteString(), base + "de/?platform=macos#2-4-0");
    EXPECT_EQ(url("zh-Hant", ReleaseNotePlatform::iOS, std::nullopt).absoluteString(), base + "zh-Hant/?platform=ios");
    // A language that is not a plain tag is replaced by en, so "../x" cannot alter the path.
    for (const char* bad : {"", "pt_BR", "de ", "../x"})
        EXPECT_EQ(url(bad, ReleaseNotePlatform::macOS, std::nullopt).absoluteString(), base + "en/?platform=macos") << bad;
}

TEST(ReleaseNotesChangelog, FallbackLanguage)
{
    // Maps a system locale to a changelog language. Region decides the script for Chinese, with
    // bare zh taken as zh-Hans. pt-BR stays separate while pt-PT becomes pt. Underscores, letter
    // case and outer blanks are tolerated here, whereas url() turns "pt_BR" into en, so a raw
    // locale has to pass through this step first.
    const std::pair<const char*, const char*> cases[] = {
        {"zh-TW", "zh-Hant"}, {"zh-HK", "zh-Hant"}, {"zh_Hant", "zh-Hant"}, {"zh", "zh-Hans"}, {"zh-CN", "zh-Hans"},
        {"zh-SG", "zh-Hans"}, {"pt_BR", "pt-BR"},   {"pt-br", "pt-BR"},     {"pt-PT", "pt"},   {"pt", "pt"},
        {"de_AT", "de"},      {"en-GB", "en"},      {"  ", "en"},           {"", "en"},        {" fr ", "fr"},
    };
    for (const auto& [locale, expected] : cases)
        EXPECT_EQ(ReleaseNotesChangelog::fallbackLanguage(locale), expected) << locale;
}

TEST(ReleaseNotesChangelog, Navigation)
{
    using N = ReleaseNotesChangelog::Navigation;
    const QString page = ReleaseNotesChangelog::url("de", ReleaseNotePlatform::macOS, "n").absoluteString();
    // Embedded needs https, the exact host, the default port and a path below the changelog
    // folder. Port 443 written out is the default, and case in scheme and host does not matter.
    // Dot segments, also as %2e%2e, must be resolved before the path is compared, or an address
    // could leave the folder and still match its prefix. Other web and mail addresses go outside;
    // file, about and addresses without a scheme are blocked.
    const std::pair<QString, N> cases[] = {
        {page, N::embedded},
        {"HTTPS://VELMO.APP/api/release_manager/whats_new/app.velmo.Velmo/de/", N::embedded},
        {"https://velmo.app:443/api/release_manager/whats_new/app.velmo.Velmo/de/", N::embedded},
        {"https://velmo.app:8443/api/release_manager/whats_new/app.velmo.Velmo/de/", N::external},
        {"https://user@velmo.app/api/release_manager/whats_new/app.velmo.Velmo/de/", N::external},
        {"https://velmo.app/blog/", N::external},
        {"https://velmo.app.evil.example/api/release_manager/whats_new/app.velmo.Velmo/de/", N::external},
        {"https://velmo.app/api/release_manager/whats_new/app.velmo.Velmo/../../secret", N::external},
        {"https://velmo.app/api/release_manager/whats_new/app.velmo.Velmo/%2e%2e/secret", N::external},
        {"http://velmo.app/api/release_manager/whats_new/app.velmo.Velmo/de/", N::external},
        {"mailto:hello@velmo.app", N::external},
        {"file:///etc/passwd", N::blocked},
        {"about:blank", N::blocked},
        {"//velmo.app/api/", N::blocked},
        {"not a url", N::blocked},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(ReleaseNotesChangelog::navigation(address), expected) << address.toStdString();
}

class ReleaseNotesDeviceStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new name for each test, so that values stored by one are not seen by the next.
        defaults = platform::UserDefaults::suite(QStringLiteral("release-notes-state-%1").arg(++counter));
        ASSERT_TRUE(defaults);
    }
    // Static because GoogleTest makes a new fixture object per test; a plain member would restart
    // at 0 and repeat the name.
    static inline int counter = 0;
    std::shared_ptr<platform::UserDefaults> defaults;
};

TEST_F(ReleaseNotesDeviceStateTest, BaselineIsResolvedOnceAndStored)
{
    ReleaseNotesDeviceState state(*defaults);
    // Nothing is stored yet and there is no earlier install, so the current build becomes the
    // baseline and is written.
    EXPECT_EQ(state.resolveBaseline(924, false), 924);
    EXPECT_EQ(defaults->object(ReleaseNotesDeviceState::baselineBuildKey).toLongLong(), 924);
    EXPECT_EQ(state.resolveBaseline(930, true), 924) << "an update keeps the stored baseline";
    // Text is not accepted as a stored build, even though it could be parsed. It counts as
    // missing, and with earlier data the result is 0, written back as an integer.
    defaults->set(ReleaseNotesDeviceState::baselineBuildKey, QStringLiteral("900"));
    EXPECT_EQ(state.resolveBaseline(930, true), 0);
    EXPECT_EQ(defaults->object(ReleaseNotesDeviceState::baselineBuildKey).typeId(), QMetaType::LongLong);
    // A stored baseline above the current build is kept, not lowered to 930.
    defaults->setInteger(ReleaseNotesDeviceState::baselineBuildKey, 5000);
    EXPECT_EQ(state.resolveBaseline(930, false), 5000);
    state.reset();
    EXPECT_FALSE(defaults->object(ReleaseNotesDeviceState::baselineBuildKey).isValid());
    EXPECT_EQ(state.resolveBaseline(931, false), 931);
}

TEST_F(ReleaseNotesDeviceStateTest, SeenIdsAreSortedAndBadValuesReadEmpty)
{
    ReleaseNotesDeviceState state(*defaults);
    defaults->set(ReleaseNotesDeviceState::seenNoteIDsKey, QStringList{"c", "a"});
    // Marking nothing still rewrites the stored list in sorted order.
    state.markSeen({});
    EXPECT_EQ(defaults->stringArray(ReleaseNotesDeviceState::seenNoteIDsKey), (QStringList{"a", "c"}));
    state.markSeen({"b", "a", "b"});
    EXPECT_EQ(defaults->stringArray(ReleaseNotesDeviceState::seenNoteIDsKey), (QStringList{"a", "b", "c"}));
    // One element that is not a string makes the whole list read as empty, so the next markSeen
    // replaces it and "a" is gone.
    defaults->set(ReleaseNotesDeviceState::seenNoteIDsKey, QVariantList{"a", 3});
    EXPECT_TRUE(state.seenNoteIDs().isEmpty());
    state.markSeen({"z"});
    EXPECT_EQ(state.seenNoteIDs(), QSet<QString>{"z"});
}

TEST_F(ReleaseNotesDeviceStateTest, EarlierInstallDataProbe)
{
    EXPECT_FALSE(ReleaseNotesDeviceState::hasEarlierInstallData(*defaults, defaults->domainName()));
    EXPECT_FALSE(ReleaseNotesDeviceState::hasEarlierInstallData(*defaults, "no-such-domain"));
    defaults->setBool("firstLaunched", true);
    EXPECT_TRUE(ReleaseNotesDeviceState::hasEarlierInstallData(*defaults, defaults->domainName()));
    // The first suite now holds a value, but the answer depends on the named domain, and this one
    // is still empty.
    const QString otherName = defaults->domainName() + QStringLiteral("-other");
    EXPECT_FALSE(ReleaseNotesDeviceState::hasEarlierInstallData(*defaults, otherName));
    auto other = platform::UserDefaults::suite(otherName);
    // Opening a suite stores nothing, so it does not yet count as data; the first value written
    // does.
    EXPECT_FALSE(ReleaseNotesDeviceState::hasEarlierInstallData(*defaults, otherName));
    other->setInteger("x", 1);
    EXPECT_TRUE(ReleaseNotesDeviceState::hasEarlierInstallData(*defaults, otherName));
}
