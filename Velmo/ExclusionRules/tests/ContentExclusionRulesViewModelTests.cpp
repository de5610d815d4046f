/*
 * Checks the rule list's view model against a rule store, without showing a widget. A draft
 * travels from beginAddingRule or beginEditing into editorDraft; a test takes a copy, changes it,
 * asks validationError and hands it to saveDraft, which answers nullopt on success or the reason
 * for refusing. The fixture's model and store share the same rules, so a test plays another writer
 * by changing the store directly. It then either calls reload to see the change at once or waits
 * for it to arrive.
 */
#include "ExclusionRulesTestSupport.h"

#include <QSignalSpy>

using namespace exclusiontest;

namespace {

// Makes a draft by hand, with no view model behind it, so the only thing validationError has to
// judge is the pattern for its kind.
ContentExcludeRuleDraft draftOf(K kind, const QString& pattern, bool caseSensitive = false)
{
    ContentExcludeRuleDraft draft;
    draft.kind = kind;
    draft.pattern = pattern;
    draft.isCaseSensitive = caseSensitive;
    draft.homeDirectory = QStringLiteral("/home/u");
    return draft;
}

} // namespace

// Blank means different things by kind. Path, file name and clipboard type patterns made of
// whitespace count as empty, while for the text kinds a single space is something to search for
// and only a zero-length pattern is refused. The pattern "a(" shows the other split: plain text
// for textContains, a syntax error for textRegex.
TEST(ContentExcludeRuleDraft, EmptinessAndRegexValidationByKind)
{
    const QString empty = QStringLiteral("Pattern cannot be empty.");
    struct Row {
        K kind;
        QString pattern;
        std::optional<QString> error;  // "regex": the engine's own message
    };
    const QList<Row> rows{
        {K::filePathPrefix, QStringLiteral("  \n "), empty},
        {K::filePathContains, QStringLiteral("\t "), empty},
        {K::fileNamePattern, QStringLiteral("   "), empty},
        {K::pasteboardType, QStringLiteral(" "), empty},
        {K::textContains, QStringLiteral("   "), std::nullopt},
        {K::textPrefix, QStringLiteral("  "), std::nullopt},
        {K::textRegex, QStringLiteral(" "), std::nullopt},
        {K::textContains, QString(), empty},
        {K::textRegex, QString(), empty},
        {K::textContains, QStringLiteral("a("), std::nullopt},
        {K::textRegex, QStringLiteral("a("), QStringLiteral("regex")},
        {K::textRegex, QStringLiteral("^a+$"), std::nullopt},
    };
    for (const Row& row : rows) {
        const auto error = draftOf(row.kind, row.pattern).validationError();
        SCOPED_TRACE((ContentExcludeRuleKinds::rawValue(row.kind) + QLatin1Char('/') + row.pattern).toStdString());
        // The engine's wording is not fixed here, so the marker row compares with what
        // validateRegex returns for the same pattern. A row expecting nullopt never equals the
        // marker and falls to the exact comparison below.
        if (row.error == QLatin1String("regex")) {
            ASSERT_TRUE(error);
            EXPECT_NE(*error, empty);
            EXPECT_EQ(error, ContentExcludeRuleMatcher::validateRegex(row.pattern));
        } else {
            EXPECT_EQ(error, row.error);
        }
    }
}

// Two rules are duplicates when kind, case handling and normalised pattern agree, not when the
// typed text does. "secret" without case sensitivity meets "Secret", and "/home/u/Work/" becomes
// "~/Work" once the home folder is shortened and the last slash dropped. "/home/other/Work" lies
// outside that home and stays different.
TEST_F(RulesFixture, DuplicatesFollowTheStoredKeys)
{
    add(K::textContains, QStringLiteral("Secret"));
    add(K::filePathPrefix, QStringLiteral("~/Work"));
    const QString duplicate = QStringLiteral("An identical rule already exists.");
    struct Row {
        K kind;
        QString pattern;
        bool caseSensitive;
        std::optional<QString> error;
    };
    const QList<Row> rows{
        {K::textContains, QStringLiteral("secret"), false, duplicate},
        {K::textContains, QStringLiteral("SECRET"), true, std::nullopt},
        {K::textPrefix, QStringLiteral("Secret"), false, std::nullopt},
        {K::filePathPrefix, QStringLiteral("/home/u/Work/"), false, duplicate},
        {K::filePathPrefix, QStringLiteral("/home/other/Work"), false, std::nullopt},
    };
    // The two rules must exist before this call: a draft compares itself with the rules known when
    // it was opened and does not notice later ones.
    model->beginAddingRule();
    ASSERT_TRUE(model->editorDraft());
    for (const Row& row : rows) {
        // Each row starts from a new copy, so the model's own draft stays as opened and no row
        // affects the next.
        ContentExcludeRuleDraft draft = *model->editorDraft();
        draft.kind = row.kind;
        draft.pattern = row.pattern;
        draft.isCaseSensitive = row.caseSensitive;
        SCOPED_TRACE(row.pattern.toStdString());
        EXPECT_EQ(draft.validationError(), row.error);
    }
}

TEST_F(RulesFixture, BeginAddingGivesAnEmptyFolderDraftThatCannotBeSaved)
{
    // The spy counts one signal for each beginAddingRule, two in total; the refused save between
    // them must not add a third.
    QSignalSpy drafts(model.get(), &ContentExclusionRulesViewModel::editorDraftChanged);
    model->beginAddingRule();
    ASSERT_TRUE(model->editorDraft());
    const auto draft = *model->editorDraft();
    EXPECT_FALSE(draft.isEditing());
    EXPECT_EQ(draft.kind, K::filePathPrefix);
    EXPECT_TRUE(draft.isEnabled);
    EXPECT_FALSE(draft.isCaseSensitive);
    EXPECT_EQ(draft.validationError(), QStringLiteral("Pattern cannot be empty."));
    // saveDraft validates again on its own, so a caller that skips validationError still cannot
    // store an empty pattern. The refusal leaves the editor draft in place.
    EXPECT_EQ(model->saveDraft(draft), QStringLiteral("Pattern cannot be empty."));
    EXPECT_TRUE(store->rules().isEmpty());
    EXPECT_TRUE(model->editorDraft());

    // Each begin is a fresh draft with an identity of its own.
    model->beginAddingRule();
    EXPECT_NE(model->editorDraft()->id, draft.id);
    EXPECT_EQ(drafts.count(), 2);
}

// Saving changes what was typed: the home folder becomes "~", the trailing slash goes and the name
// is trimmed. A text pattern of two spaces is kept exactly, and a rule saved without a name has
// nullopt rather than an empty string.
TEST_F(RulesFixture, SavingNewRulesStoresTheNormalisedPatternAndClosesTheEditor)
{
    model->beginAddingRule();
    auto draft = *model->editorDraft();
    draft.pattern = QStringLiteral("/home/u/Documents/Private/");
    draft.name = QStringLiteral("  Private  ");
    EXPECT_EQ(model->saveDraft(draft), std::nullopt);
    EXPECT_FALSE(model->editorDraft());

    // The successful save cleared editorDraft, so a second rule needs a new begin before the draft
    // can be read again.
    model->beginAddingRule();
    draft = *model->editorDraft();
    draft.kind = K::textContains;
    draft.pattern = QStringLiteral("  ");
    EXPECT_EQ(model->saveDraft(draft), std::nullopt);

    ASSERT_EQ(model->rules().size(), 2);
    EXPECT_EQ(model->rules()[0].pattern, QStringLiteral("~/Documents/Private"));
    EXPECT_EQ(model->rules()[0].name, QStringLiteral("Private"));
    EXPECT_EQ(model->rules()[1].pattern, QStringLiteral("  "));
    EXPECT_EQ(model->rules()[1].name, std::nullopt);
}

// While both rules ignore case, "TOKEN" equals the stored "Token" and is refused. Turning on case
// sensitivity gives the edited rule a key of its own, so the same pattern is then accepted.
TEST_F(RulesFixture, EditingKeepsTheRuleAndItsCaseOnlyChangeFollowsCaseSensitivity)
{
    const auto upper = add(K::textContains, QStringLiteral("Token"));
    const auto lower = add(K::textContains, QStringLiteral("other"));
    model->beginEditing(lower);
    auto draft = *model->editorDraft();
    EXPECT_TRUE(draft.isEditing());
    EXPECT_EQ(draft.validationError(), std::nullopt);  // unchanged: no duplicate of itself

    draft.pattern = QStringLiteral("TOKEN");
    EXPECT_EQ(draft.validationError(), QStringLiteral("An identical rule already exists."));
    draft.isCaseSensitive = true;
    EXPECT_EQ(draft.validationError(), std::nullopt);
    EXPECT_EQ(model->saveDraft(draft), std::nullopt);

    ASSERT_EQ(model->rules().size(), 2);
    // Comparing the whole rule shows that the neighbour is untouched; the edited rule keeps both
    // its id and its second place.
    EXPECT_EQ(model->rules()[0], upper);
    EXPECT_EQ(model->rules()[1].id, lower.id);
    EXPECT_EQ(model->rules()[1].pattern, QStringLiteral("TOKEN"));
    EXPECT_TRUE(model->rules()[1].isCaseSensitive);
}

TEST_F(RulesFixture, SavingAnEditOfARuleDeletedMeanwhileAddsIt)
{
    const auto rule = add(K::fileNamePattern, QStringLiteral("*.log"));
    model->beginEditing(rule);
    auto draft = *model->editorDraft();
    draft.pattern = QStringLiteral("*.bak");
    // The rule goes while its draft is still open. The save then finds nothing to replace and adds
    // the edit as a new rule, which gets a new id instead of bringing the old one back.
    store->removeRules({rule.id});

    EXPECT_EQ(model->saveDraft(draft), std::nullopt);
    ASSERT_EQ(model->rules().size(), 1);
    EXPECT_NE(model->rules()[0].id, rule.id);
    EXPECT_EQ(model->rules()[0].pattern, QStringLiteral("*.bak"));
}

// The store refusing the draft (another writer made the same rule after the
// editor opened, or the pattern normalises to nothing) leaves the editor
// open with the reason instead of dropping the edit.
TEST_F(RulesFixture, ARefusedSaveKeepsTheEditorOpenWithTheReason)
{
    model->beginAddingRule();
    auto draft = *model->editorDraft();
    draft.kind = K::textContains;
    draft.pattern = QStringLiteral("password");
    add(K::textContains, QStringLiteral("Password"));  // another writer
    // The draft still looks valid because it was copied before the other rule arrived, so the
    // refusal has to come from the save itself.
    EXPECT_EQ(draft.validationError(), std::nullopt);

    EXPECT_EQ(model->saveDraft(draft), QStringLiteral("An identical rule already exists."));
    EXPECT_EQ(model->editorDraft()->id, draft.id);
    EXPECT_EQ(model->rules().size(), 1);

    draft.kind = K::filePathPrefix;
    draft.pattern = QStringLiteral("file://");
    EXPECT_EQ(model->saveDraft(draft), QStringLiteral("Pattern cannot be empty."));
    EXPECT_TRUE(model->editorDraft());
    EXPECT_EQ(model->rules().size(), 1);
}

// The selection is held as a rule id, so it survives a reload as long as that rule exists and is
// cleared when the rule is gone.
TEST_F(RulesFixture, SelectionFollowsTheStore)
{
    const auto a = add(K::textContains, QStringLiteral("a"));
    const auto b = add(K::textContains, QStringLiteral("b"));
    QSignalSpy selection(model.get(), &ContentExclusionRulesViewModel::hasSelectionChanged);

    model->removeSelectedRules();  // no selection: nothing
    EXPECT_EQ(store->rules().size(), 2);

    model->setSelectedRuleID(a.id);
    EXPECT_TRUE(model->hasSelection());
    // Selecting the same rule again changes nothing and must stay silent, which is why the count
    // below is 1 and not 2.
    model->setSelectedRuleID(a.id);
    EXPECT_EQ(selection.count(), 1);

    store->removeRules({b.id});  // another writer, keeping the selected rule
    model->reload();
    EXPECT_EQ(model->selectedRuleID(), a.id);
    store->removeRules({a.id});  // ... and deleting it
    model->reload();
    EXPECT_EQ(model->selectedRuleID(), std::nullopt);
    EXPECT_FALSE(model->hasSelection());

    const auto c = add(K::textContains, QStringLiteral("c"));
    model->setSelectedRuleID(c.id);
    model->removeSelectedRules();
    EXPECT_TRUE(store->rules().isEmpty());
    EXPECT_FALSE(model->hasSelection());
}

TEST_F(RulesFixture, AnotherWritersChangeReachesTheModelUnasked)
{
    QSignalSpy rules(model.get(), &ContentExclusionRulesViewModel::rulesChanged);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(store->addRule(ContentExcludeRule(QUuid::createUuid(), K::textPrefix, QStringLiteral("x"),
                                                  std::nullopt, true, false, std::nullopt, now, now, home)));
    // No reload is called here: the model has to hear of the store's change by itself, which may
    // take a moment. One added rule then means exactly one rulesChanged.
    ASSERT_TRUE(testsupport::waitUntil([&] { return model->rules().size() == 1; }));
    EXPECT_EQ(rules.count(), 1);
}

TEST_F(RulesFixture, PresetsAreAddedOnAndMergeIntoEqualCustomRules)
{
    const auto images = *ContentExcludeRulePresets::preset(QStringLiteral("builtin.public-image"));
    ASSERT_FALSE(images.isEnabledByDefault);
    // Choosing a preset switches it on even when, like this one, it is off by default.
    model->addPreset(images);
    ASSERT_EQ(model->rules().size(), 1);
    EXPECT_TRUE(model->rules()[0].isEnabled);
    EXPECT_FALSE(model->rules()[0].isCaseSensitive);
    EXPECT_TRUE(model->addedPresetIDs().contains(images.id));

    // "*.TMP" and "*.tmp" are the same pattern when case is ignored. Adding the preset therefore
    // switches on the custom rule instead of making a third one, and the preset is not reported as
    // added.
    const auto custom = add(K::fileNamePattern, QStringLiteral("*.TMP"), false, false);
    const auto tmp = *ContentExcludeRulePresets::preset(QStringLiteral("builtin.tmp-files"));
    model->addPreset(tmp);
    ASSERT_EQ(model->rules().size(), 2);
    EXPECT_TRUE(model->isRuleEnabled(custom.id));
    EXPECT_FALSE(model->addedPresetIDs().contains(tmp.id));
}

TEST_F(RulesFixture, StatsOfAnUnmatchedRuleAreZeroWithoutDate)
{
    const auto rule = add(K::textContains, QStringLiteral("x"));
    // Asking for stats needs no recorded hit and not even a known id; both cases give zero values
    // with no date.
    EXPECT_EQ(model->stats(rule.id), ContentExcludeRuleStats{});
    EXPECT_FALSE(model->stats(QUuid::createUuid()).lastHitDate);
}

TEST_F(RulesFixture, ClipboardTestReportsWithoutCountingHits)
{
    model->testClipboard();
    ASSERT_TRUE(model->lastTestReport());
    EXPECT_TRUE(model->lastTestReport()->isClipboardEmpty);
    EXPECT_FALSE(model->lastTestReport()->matchedRule);

    const auto first = add(K::pasteboardType, QStringLiteral("org.example.none"));
    const auto rule = add(K::textContains, QStringLiteral("hunter2"));
    const QDateTime earlier = QDateTime::currentDateTimeUtc().addDays(-2);
    // One real hit from two days ago is the baseline. Two clipboard tests follow, and the count
    // must stay 1 with the old date, in the store as well as in the model.
    store->recordHit(rule.id, earlier);
    model->reload();
    copy({{QStringLiteral("public.utf8-plain-text"), "my hunter2 pass"}});
    model->testClipboard();
    model->testClipboard();
    ASSERT_TRUE(model->lastTestReport());
    ASSERT_TRUE(model->lastTestReport()->matchedRule);
    EXPECT_EQ(model->lastTestReport()->matchedRule->id, rule.id);
    EXPECT_EQ(model->lastTestReport()->pasteboardTypes, QStringList{QStringLiteral("public.utf8-plain-text")});
    EXPECT_EQ(store->stats(rule.id).hitCount, 1);
    EXPECT_EQ(store->stats(first.id).hitCount, 0);
    EXPECT_EQ(model->stats(rule.id).lastHitDate, earlier);

    // The report stays after its rule goes.
    model->removeRule(rule.id);
    EXPECT_TRUE(model->lastTestReport()->matchedRule);
    // Setting nullopt is how the report is dismissed; deleting the matched rule above does not do
    // it.
    model->setLastTestReport(std::nullopt);
    EXPECT_FALSE(model->lastTestReport());
}
