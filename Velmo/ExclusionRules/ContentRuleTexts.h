#pragma once

#include "VelmoKit/ContentRules/ContentExcludeRule.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleMatcher.h"

#include <QDateTime>
#include <QString>

#include <optional>

// The words of the content rules: kind names, help texts, example patterns,
// preset names and the label a rule is listed under. Localised by key with
// the English text as fallback, looked up at each call.
namespace ContentRuleTexts {

QString displayName(ContentExcludeRuleKind kind);
QString helpText(ContentExcludeRuleKind kind);
// The example shown in an empty pattern field; not localised.
QString placeholder(ContentExcludeRuleKind kind);

// A built-in preset's name; any other preset is named by its defaultName.
QString displayName(const ContentExcludeRulePreset& preset);

// The rule's own name when it has one, else the name of the built-in preset
// it came from, else nothing (callers then show the kind's name).
std::optional<QString> displayName(const ContentExcludeRule& rule);
// displayName(rule), else the kind's name.
QString title(const ContentExcludeRule& rule);

// `date` relative to `now` in the current locale, named where the language
// has a name ("yesterday", "2 days ago", "in 3 hours").
QString relativeDate(const QDateTime& date, const QDateTime& now);

} // namespace ContentRuleTexts
