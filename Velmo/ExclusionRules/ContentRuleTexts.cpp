/*
 * Supplies the wording for content rules and formats dates as relative times. Kinds and built-in
 * presets map to pairs of a localisation key and an English text, which one lookup helper resolves
 * at the call. The displayName overloads build on each other: a rule falls back to its preset, and
 * title falls back further to the kind. relativeDate stands apart; it picks a unit itself and
 * leaves the phrasing to ICU.
 */
#include "Velmo/ExclusionRules/ContentRuleTexts.h"

#include "Platform/Core/Localization.h"

#include <QLocale>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace ContentRuleTexts {

namespace {

// Holds bare pointers, so both must point to string literals or other storage that outlives the
// use. The key is read as Latin-1 and the English text as UTF-8.
struct Text {
    const char* key;
    const char* english;
};

QString lookup(const Text& text)
{
    return platform::localized(QString::fromLatin1(text.key), QString::fromUtf8(text.english));
}

// The switch has no default, so a compiler can warn when a new kind lacks a case. The final return
// serves values outside the listed cases.
Text kindName(ContentExcludeRuleKind kind)
{
    switch (kind) {
    case ContentExcludeRuleKind::filePathPrefix: return {"exclusion-rules.kind.file-path-prefix", "Folder Path"};
    case ContentExcludeRuleKind::filePathContains: return {"exclusion-rules.kind.file-path-contains", "Path Contains"};
    case ContentExcludeRuleKind::fileNamePattern:
        return {"exclusion-rules.kind.file-name-pattern", "File Name / Extension"};
    case ContentExcludeRuleKind::pasteboardType:
        return {"exclusion-rules.kind.pasteboard-type", "Clipboard Type"};
    case ContentExcludeRuleKind::textContains: return {"exclusion-rules.kind.text-contains", "Text Contains"};
    case ContentExcludeRuleKind::textPrefix: return {"exclusion-rules.kind.text-prefix", "Text Prefix"};
    case ContentExcludeRuleKind::textRegex: return {"exclusion-rules.kind.text-regex", "Regular Expression"};
    }
    return {"", ""};
}

// These texts describe how matching behaves, including the 64 KB limit, in fixed words. A change
// to the matcher has to be carried over here and into the translations by hand.
Text kindHelp(ContentExcludeRuleKind kind)
{
    switch (kind) {
    case ContentExcludeRuleKind::filePathPrefix:
        return {"exclusion-rules.kind-help.file-path-prefix",
                "Matches files inside this folder and its subfolders. Your home path is automatically normalized to ~/."};
    case ContentExcludeRuleKind::filePathContains:
        return {"exclusion-rules.kind-help.file-path-contains",
                "Matches copied files or path strings containing this substring."};
    case ContentExcludeRuleKind::fileNamePattern:
        return {"exclusion-rules.kind-help.file-name-pattern",
                "Supports wildcards (* and ?) such as *.tmp or *.part, or extensions such as .log."};
    case ContentExcludeRuleKind::pasteboardType:
        return {"exclusion-rules.kind-help.pasteboard-type",
                "Matches the types the clipboard offers, such as image/png or text/html, without reading "
                "the data. A general type such as image/png also matches the types based on it."};
    case ContentExcludeRuleKind::textContains:
        return {"exclusion-rules.kind-help.text-contains",
                "Matches plain text containing this keyword (checks up to the first 64 KB)."};
    case ContentExcludeRuleKind::textPrefix:
        return {"exclusion-rules.kind-help.text-prefix",
                "Matches plain text starting with this prefix (checks up to the first 64 KB)."};
    case ContentExcludeRuleKind::textRegex:
        return {"exclusion-rules.kind-help.text-regex",
                "Matches plain text using ICU regular expressions (compiled once and checks up to the first 64 KB)."};
    }
    return {"", ""};
}

struct PresetText {
    const char* id;
    Text text;
};

// The ids are compared with a preset's id as exact strings. A preset without an entry here is
// still shown, under its defaultName.
constexpr PresetText presetTexts[] = {
    {"builtin.public-image", {"exclusion-rules.preset.images", "Images"}},
    {"builtin.public-file-url", {"exclusion-rules.preset.files", "Files"}},
    {"builtin.tmp-files", {"exclusion-rules.preset.tmp-files", "Temporary Files (*.tmp)"}},
    {"builtin.pem-private-key", {"exclusion-rules.preset.pem-key", "PEM Private Keys / Certificates"}},
};

} // namespace

QString displayName(ContentExcludeRuleKind kind) { return lookup(kindName(kind)); }

QString helpText(ContentExcludeRuleKind kind) { return lookup(kindHelp(kind)); }

QString placeholder(ContentExcludeRuleKind kind)
{
    switch (kind) {
    case ContentExcludeRuleKind::filePathPrefix: return QStringLiteral("~/.local/share/com.example.app/Clipboard");
    case ContentExcludeRuleKind::filePathContains: return QStringLiteral("/Clipboard/");
    case ContentExcludeRuleKind::fileNamePattern: return QStringLiteral("*.tmp");
    case ContentExcludeRuleKind::pasteboardType: return QStringLiteral("image/png");
    case ContentExcludeRuleKind::textContains: return QStringLiteral("secret-token");
    case ContentExcludeRuleKind::textPrefix: return QStringLiteral("-----BEGIN ");
    // Two lowercase letters, a hyphen and at least 20 letters or digits up to the end: "ab-"
    // followed by 19 digits does not match, with 20 it does.
    case ContentExcludeRuleKind::textRegex: return QStringLiteral("^[a-z]{2}-[A-Za-z0-9]{20,}$");
    }
    return {};
}

QString displayName(const ContentExcludeRulePreset& preset)
{
    for (const PresetText& p : presetTexts)
        if (preset.id == QLatin1String(p.id))
            return lookup(p.text);
    // The default name doubles as the localisation key, so a translation can be filed under the
    // English name itself.
    return platform::localized(preset.defaultName, preset.defaultName);
}

std::optional<QString> displayName(const ContentExcludeRule& rule)
{
    // An empty name counts as none: saving a draft with a blank name field stores an empty string,
    // not a missing value.
    if (rule.name && !rule.name->isEmpty())
        return *rule.name;
    if (rule.presetID)
        if (const auto preset = ContentExcludeRulePresets::preset(*rule.presetID))
            return displayName(*preset);
    return std::nullopt;
}

// Works on elapsed seconds rather than calendar dates. An invalid date counts as 0 seconds away,
// so a caller has to handle a missing date before calling.
QString relativeDate(const QDateTime& date, const QDateTime& now)
{
    const qint64 seconds = date.secsTo(now);  // positive: in the past
    const qint64 magnitude = qAbs(seconds);
    struct Step {
        qint64 seconds;
        URelativeDateTimeUnit unit;
    };
    // Must stay in descending order, since the first step that fits is taken. A month counts as 30
    // days and a year as 365, so 364 days give 12 months and 365 days give one year.
    static constexpr Step steps[] = {
        {365 * 86400, UDAT_REL_UNIT_YEAR}, {30 * 86400, UDAT_REL_UNIT_MONTH}, {7 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},        {3600, UDAT_REL_UNIT_HOUR},        {60, UDAT_REL_UNIT_MINUTE},
        {1, UDAT_REL_UNIT_SECOND},
    };
    // Covers a difference of 0, which reaches no step; it stays in seconds and reads as "now" in
    // English.
    Step chosen = steps[std::size(steps) - 1];
    for (const Step& step : steps)
        if (magnitude >= step.seconds) {
            chosen = step;
            break;
        }
    // ICU expects negative offsets for the past. The integer division drops the remainder: 13 days
    // ago is 1123200 seconds, which selects the week step and gives 1, so the offset is -1 and
    // English reads "last week".
    const double offset = double((seconds > 0 ? -1 : 1) * (magnitude / chosen.seconds));

    UErrorCode status = U_ZERO_ERROR;
    const QByteArray localeName = QLocale().bcp47Name().toLatin1();
    icu::Locale locale = icu::Locale::forLanguageTag(localeName.constData(), status);
    if (U_FAILURE(status)) {
        // ICU functions return without doing anything when handed a failed status, so it has to be
        // reset before the formatter is built.
        status = U_ZERO_ERROR;
        locale = icu::Locale::getEnglish();
    }
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status))
        return {};
    icu::UnicodeString text;
    formatter.format(offset, chosen.unit, text, status);
    if (U_FAILURE(status))
        return {};
    // Both types hold 16-bit UTF-16 units, which makes the cast work. The length is passed because
    // the buffer need not end in a null, and QString copies the units before `text` goes away.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QString title(const ContentExcludeRule& rule) { return displayName(rule).value_or(displayName(rule.kind)); }

} // namespace ContentRuleTexts
