/*
 * Pins the texts shown for rule kinds, presets and single rules, without a store or a widget. Kind
 * names are the base; a rule's label is looked up from its own name first, then from its preset,
 * and title falls back to the kind when neither gives one.
 */
#include "Velmo/ExclusionRules/ContentRuleTexts.h"

#include <gtest/gtest.h>

using K = ContentExcludeRuleKind;

TEST(ContentRuleTexts, EveryKindHasNameHelpAndPlaceholderInPickerOrder)
{
    const QStringList expected{QStringLiteral("Folder Path"),           QStringLiteral("Path Contains"),
                               QStringLiteral("File Name / Extension"), QStringLiteral("Clipboard Type"),
                               QStringLiteral("Text Contains"),         QStringLiteral("Text Prefix"),
                               QStringLiteral("Regular Expression")};
    QStringList names;
    // Collecting the names while walking allCases lets one comparison check wording, order and
    // number together.
    for (K kind : ContentExcludeRuleKinds::allCases()) {
        names << ContentRuleTexts::displayName(kind);
        EXPECT_FALSE(ContentRuleTexts::helpText(kind).isEmpty());
        EXPECT_FALSE(ContentRuleTexts::placeholder(kind).isEmpty());
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(ContentRuleTexts::placeholder(K::textPrefix), QStringLiteral("-----BEGIN "));
    EXPECT_EQ(ContentRuleTexts::placeholder(K::filePathPrefix),
              QStringLiteral("~/.local/share/com.example.app/Clipboard"));
    EXPECT_TRUE(ContentRuleTexts::helpText(K::textRegex).contains(QLatin1String("ICU regular expressions")));
}

TEST(ContentRuleTexts, PlaceholdersAreValidPatternsOfTheirKind)
{
    // validateRegex returns an error message or nothing, so false here means the expression is
    // valid.
    EXPECT_FALSE(ContentExcludeRuleMatcher::validateRegex(ContentRuleTexts::placeholder(K::textRegex)));
    // Five dashes, five letters and the closing space make 11; trimming the placeholder would give
    // 10.
    EXPECT_EQ(ContentRuleTexts::placeholder(K::textPrefix).size(), 11);
}

TEST(ContentRuleTexts, PresetNamesByIdAndDefaultNameForOthers)
{
    const QStringList expected{QStringLiteral("Images"), QStringLiteral("Files"), QStringLiteral("Temporary Files (*.tmp)"),
                               QStringLiteral("PEM Private Keys / Certificates")};
    QStringList names;
    for (const auto& preset : ContentExcludeRulePresets::all())
        names << ContentRuleTexts::displayName(preset);
    EXPECT_EQ(names, expected);

    // An id outside the built-in list has no text of its own, so the preset's default name is
    // shown.
    ContentExcludeRulePreset other{QStringLiteral("custom.thing"), K::textContains, QStringLiteral("x"),
                                   QStringLiteral("Some Thing"), false};
    EXPECT_EQ(ContentRuleTexts::displayName(other), QStringLiteral("Some Thing"));
}

TEST(ContentRuleTexts, RuleLabelIsNameThenPresetThenNone)
{
    const auto tmp = *ContentExcludeRulePresets::preset(QStringLiteral("builtin.tmp-files"));
    ContentExcludeRule rule = tmp.makeRule(std::nullopt, QStringLiteral("/home/u"));
    EXPECT_EQ(ContentRuleTexts::displayName(rule), QStringLiteral("Temporary Files (*.tmp)"));
    EXPECT_EQ(ContentRuleTexts::title(rule), QStringLiteral("Temporary Files (*.tmp)"));

    // A name set on the rule wins even though its preset is still known.
    rule.name = QStringLiteral("Scratch");
    EXPECT_EQ(ContentRuleTexts::displayName(rule), QStringLiteral("Scratch"));

    // With no name and an unknown preset id, displayName gives nullopt, while title still has to
    // return something and uses the kind.
    rule.name.reset();
    rule.presetID = QStringLiteral("builtin.gone");
    EXPECT_EQ(ContentRuleTexts::displayName(rule), std::nullopt);
    EXPECT_EQ(ContentRuleTexts::title(rule), QStringLiteral("File Name / Extension"));
}
