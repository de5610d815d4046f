/*
 * Decides whether a copy hits one of a list of exclusion rules and reports the first rule that
 * does. Rules are split into type, path and text groups, tried in that order, so file paths and
 * text are fetched only when the type rules have not settled the matter. Text and paths are
 * compared in normalised forms, while wildcard and regular-expression rules share a cache of
 * compiled patterns behind a mutex. A thread-local deadline spans the whole match: a search that
 * overruns it, or its own limit, throws, and the public entry turns that into a timed-out match.
 */
#include "VelmoKit/ContentRules/ContentExcludeRuleMatcher.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/Regex.h"

#include <QDeadlineTimer>
#include "Platform/Core/Text.h"
#include "Platform/UniformTypes/UniformType.h"

#include <QFileInfo>

VELMO_LOGGING_CATEGORY(lcMatcher, "VelmoKit.ContentExcludeRuleMatcher")

namespace {

using namespace ContentExcludePathNormalizer;

QString foldCase(const QString& s) { return platform::text::fold(s, true, false); }

// Literal runs are collected and escaped, and only * and ? become pattern syntax. The anchors make
// the glob cover the whole name: "*.tmp" gives "^.*\.tmp$", which accepts "a.tmp" but not
// "a.tmp.txt".
QString globToRegex(const QString& glob)
{
    QString out = QStringLiteral("^");
    QString literal;
    auto flush = [&] {
        if (!literal.isEmpty())
            out += platform::text::RegularExpression::escapedPattern(literal);
        literal.clear();
    };
    for (QChar c : glob) {
        if (c == QLatin1Char('*')) {
            flush();
            out += QStringLiteral(".*");
        } else if (c == QLatin1Char('?')) {
            flush();
            out += QLatin1Char('.');
        } else {
            literal += c;
        }
    }
    // Without this last flush the text after the final wildcard would be lost, and "*.tmp" would
    // accept any name.
    flush();
    out += QLatin1Char('$');
    return out;
}

} // namespace

// A text compared against many rules: its NFC and case-folded forms are made
// once, when the first rule needs them.
class ContentExcludeRuleMatcher::Subject {
public:
    explicit Subject(const QString& text) : m_text(text) {}
    const QString& text() const { return m_text; }
    const QString& composed() const
    {
        if (!m_composed)
            m_composed = nfc(m_text);
        return *m_composed;
    }
    const QString& folded() const
    {
        if (!m_folded)
            m_folded = foldCase(m_text);
        return *m_folded;
    }

private:
    // Held by reference, so the text must outlive the Subject. The two lazy forms below are filled
    // without a lock, so a Subject must stay within one thread.
    const QString& m_text;
    mutable std::optional<QString> m_composed;
    mutable std::optional<QString> m_folded;
};

namespace {

// Even a case-sensitive search composes both sides, so an accented letter typed as one code point
// still finds the same letter stored as base plus accent.
bool containsText(const ContentExcludeRuleMatcher::Subject& haystack, const QString& needle, bool caseSensitive)
{
    if (caseSensitive)
        return haystack.composed().contains(nfc(needle));
    return haystack.folded().contains(foldCase(needle));
}

bool startsWithText(const ContentExcludeRuleMatcher::Subject& haystack, const QString& prefix, bool caseSensitive)
{
    if (caseSensitive)
        return haystack.composed().startsWith(nfc(prefix));
    return haystack.folded().startsWith(foldCase(prefix));
}

} // namespace

// List order holds within a group but not across groups: with a text rule first and a type rule
// second, a copy that hits both is reported under the type rule.
PreparedContentExcludeRules::PreparedContentExcludeRules(const QList<ContentExcludeRule>& rules)
{
    for (const auto& r : rules) {
        // Dropping these rules here is what lets the matching loops skip the enabled check, and
        // lets isEmpty() mean that nothing is active.
        if (!r.isEnabled || r.pattern.isEmpty())
            continue;
        if (r.kind == ContentExcludeRuleKind::pasteboardType)
            typeRules << r;
        else if (ContentExcludeRuleKinds::isPathRule(r.kind))
            pathRules << r;
        else
            textRules << r;
    }
}

// The text limit is raised to at least one byte, so 0 or -5 becomes 1.
ContentExcludeRuleMatcher::ContentExcludeRuleMatcher(const QString& homeDirectory, int maxTextUTF8Bytes)
    : m_homeDirectory(homeDirectory),
      m_maxTextUTF8Bytes(std::max(maxTextUTF8Bytes, 1)),
      m_regexTimeLimit(platform::text::RegularExpression::DefaultTimeLimit)
{
}

ContentExcludeRuleMatcher::~ContentExcludeRuleMatcher() = default;

// Groups the rules anew on each call; a caller that matches often should keep a
// PreparedContentExcludeRules and use the other overload.
std::optional<ContentExcludeMatchResult> ContentExcludeRuleMatcher::firstMatch(const QList<ContentExcludeRule>& rules,
                                                                               const ContentExcludeEvaluationInput& input) const
{
    return firstMatch(PreparedContentExcludeRules(rules), input);
}

namespace {
// Thrown by a search that ran out of time; ends the match with that rule.
struct RuleTimedOut {
    ContentExcludeRule rule;
};
// Lets regexFinds see the deadline of the running match without passing it through every call. It
// points at a local of firstMatch and is null when no match is running on this thread.
thread_local const QDeadlineTimer* copyDeadline = nullptr;
} // namespace

std::optional<ContentExcludeMatchResult> ContentExcludeRuleMatcher::firstMatch(const PreparedContentExcludeRules& rules,
                                                                               const ContentExcludeEvaluationInput& input) const
{
    // The clock starts before the providers are called, so time spent fetching paths and text
    // counts too. It is read only in regexFinds, so plain comparisons are not cut short.
    const QDeadlineTimer deadline(m_budgetMs);
    // Saving the previous pointer keeps a nested match on the same thread, for example one started
    // from a provider, from wiping out the outer deadline.
    const QDeadlineTimer* outer = std::exchange(copyDeadline, &deadline);
    try {
        auto match = firstMatchWithin(rules, input);
        copyDeadline = outer;
        return match;
    } catch (const RuleTimedOut& timedOut) {
        copyDeadline = outer;
        // The rules after the timed-out one are not tried; the result names the rule whose search
        // was stopped or never begun.
        return ContentExcludeMatchResult{timedOut.rule, true};
    }
}

std::optional<ContentExcludeMatchResult> ContentExcludeRuleMatcher::firstMatchWithin(const PreparedContentExcludeRules& rules,
                                                                                     const ContentExcludeEvaluationInput& input) const
{
    if (!rules.typeRules.isEmpty() && !input.pasteboardTypes.isEmpty()) {
        for (const auto& rule : rules.typeRules) {
            if (typeRulePasses(rule, input.pasteboardTypes))
                return ContentExcludeMatchResult{rule};
        }
    }
    // Leaving here keeps the providers from being called when only type rules are active.
    if (rules.pathRules.isEmpty() && rules.textRules.isEmpty())
        return std::nullopt;

    std::optional<QString> cappedText;
    bool textFetched = false;
    // The flag is set before the provider runs, so a missing or empty text is remembered as well
    // and not asked for again. Both cases come out as no text.
    auto text = [&]() -> const std::optional<QString>& {
        if (!textFetched) {
            textFetched = true;
            std::optional<QString> t = input.plainTextProvider ? input.plainTextProvider() : std::nullopt;
            if (t && !t->isEmpty())
                cappedText = capText(*t);
        }
        return cappedText;
    };

    if (!rules.pathRules.isEmpty()) {
        const QStringList paths = input.filePathsProvider ? input.filePathsProvider() : QStringList();
        QStringList matchingPaths;
        for (const QString& p : paths)
            matchingPaths << expandForMatching(p, m_homeDirectory);
        // Rules form the outer loop, so the earliest rule in the list wins whatever the order of
        // the copied files.
        for (const auto& rule : rules.pathRules) {
            for (const QString& m : matchingPaths) {
                if (!m.isEmpty() && pathRulePasses(rule, m))
                    return ContentExcludeMatchResult{rule};
            }
        }
        // Copied text can itself hold paths, so path rules are also tried on its path-like lines,
        // but only after all of them have failed on the real files. This fetches the text even
        // when there are no text rules.
        if (const auto& t = text()) {
            QStringList lines;
            for (const QString& line : extractPathLikeLines(*t))
                lines << expandForMatching(line, m_homeDirectory);
            for (const auto& rule : rules.pathRules) {
                for (const QString& m : lines) {
                    if (!m.isEmpty() && pathRulePasses(rule, m))
                        return ContentExcludeMatchResult{rule};
                }
            }
        }
    }

    if (!rules.textRules.isEmpty()) {
        const auto& t = text();
        if (!t)
            return std::nullopt;
        // One Subject serves all the text rules, so folding and composing the text happens at most
        // once per match.
        const Subject subject(*t);
        for (const auto& rule : rules.textRules) {
            if (textRulePasses(rule, subject))
                return ContentExcludeMatchResult{rule};
        }
    }
    return std::nullopt;
}

// The cut falls on a grapheme boundary, so the result can be a little shorter than the limit but
// never ends inside a character.
QString ContentExcludeRuleMatcher::capText(const QString& text) const
{
    return platform::text::utf8PrefixAtGraphemeBoundary(text, m_maxTextUTF8Bytes);
}

// Compares spelling first, then type conformance. A rule for "public.image" thus hits a copy that
// offers only "public.png", because PNG conforms to image. Case sensitivity affects the spelling
// comparison alone.
bool ContentExcludeRuleMatcher::typeRulePasses(const ContentExcludeRule& rule, const QStringList& types) const
{
    for (const QString& type : types) {
        if (rule.isCaseSensitive ? type == rule.pattern : foldCase(type) == foldCase(rule.pattern))
            return true;
    }
    // A pattern is a type identifier or a MIME type ("image/png").
    const auto patternType = rule.pattern.contains(QLatin1Char('/'))
        ? platform::UniformType::fromMimeType(rule.pattern)
        : platform::UniformType::fromIdentifier(rule.pattern);
    // A dynamic type stands for an identifier the system does not know, so it says nothing useful
    // about conformance and only the spelling test counts.
    if (!patternType || patternType->isDynamic())
        return false;
    for (const QString& type : types) {
        const auto t = platform::UniformType::fromIdentifier(type);
        if (t && t->conformsTo(*patternType))
            return true;
    }
    return false;
}

// Expects a path that has already been through expandForMatching. The pattern must get the same
// expansion before a comparison, or the two would be in different forms.
bool ContentExcludeRuleMatcher::pathRulePasses(const ContentExcludeRule& rule, const QString& m) const
{
    switch (rule.kind) {
    case ContentExcludeRuleKind::filePathPrefix:
        return pathHasDirectoryPrefix(m, rule.pattern, rule.isCaseSensitive, m_homeDirectory);
    case ContentExcludeRuleKind::filePathContains: {
        const QString p = expandForMatching(rule.pattern, m_homeDirectory);
        return !p.isEmpty() && containsText(Subject(m), p, rule.isCaseSensitive);
    }
    case ContentExcludeRuleKind::fileNamePattern: {
        // A path that ends in a slash has an empty file name and therefore fails the rule.
        const QString name = QFileInfo(m).fileName();
        return !name.isEmpty() && fileNamePasses(rule, name);
    }
    default:
        return false;
    }
}

bool ContentExcludeRuleMatcher::fileNamePasses(const ContentExcludeRule& rule, const QString& nameIn) const
{
    QString g = trimmed(rule.pattern);
    if (g.isEmpty())
        return false;
    // Names without wildcards are compared directly, with no pattern search and no time limit.
    if (!g.contains(QLatin1Char('*')) && !g.contains(QLatin1Char('?'))) {
        QString n = nameIn;
        if (!rule.isCaseSensitive) {
            n = lowercased(n);
            g = lowercased(g);
        }
        n = n.normalized(QString::NormalizationForm_C);
        g = g.normalized(QString::NormalizationForm_C);
        // A leading dot makes the pattern a suffix: ".env" hits both ".env" and "prod.env", while
        // "env" hits only a file called exactly "env".
        if (g.startsWith(QLatin1Char('.')))
            return n == g || n.endsWith(g);
        return n == g;
    }
    return regexFinds(rule, globToRegex(g), nameIn);
}

bool ContentExcludeRuleMatcher::textRulePasses(const ContentExcludeRule& rule, const Subject& t) const
{
    switch (rule.kind) {
    case ContentExcludeRuleKind::textContains:
        return containsText(t, rule.pattern, rule.isCaseSensitive);
    case ContentExcludeRuleKind::textPrefix:
        return startsWithText(t, rule.pattern, rule.isCaseSensitive);
    case ContentExcludeRuleKind::textRegex:
        // The pattern runs on the capped but otherwise unchanged text; ignoring case is left to
        // the compiled expression, since folding the text could change what the pattern sees.
        return regexFinds(rule, rule.pattern, t.text());
    default:
        return false;
    }
}

// Gives true or false for a finished search and throws RuleTimedOut for one that could not finish,
// so callers must let the exception pass up to firstMatch.
bool ContentExcludeRuleMatcher::regexFinds(const ContentExcludeRule& rule, const QString& pattern,
                                           const QString& text) const
{
    const CachedRegex e = cachedRegex(pattern, rule.isCaseSensitive);
    // A pattern that does not compile matches nothing, so its rule keeps no copy out.
    if (!e)
        return false;
    // Checked before the search, so the rule reported is the one about to run, not the earlier one
    // that used up the time.
    const bool outOfBudget = copyDeadline && copyDeadline->hasExpired();
    const auto result = outOfBudget ? platform::text::RegularExpression::Result{}
                                    : e->firstMatch(text, 0, m_regexTimeLimit);
    if (outOfBudget || result.status == platform::text::RegularExpression::MatchStatus::TimedOut) {
        // A pattern that runs too long counts as a match (the copy is kept
        // out); said once per rule.
        bool first = false;
        {
            std::lock_guard lock(m_cacheLock);
            if (!m_timedOutRules.contains(rule.id)) {
                m_timedOutRules.insert(rule.id);
                first = true;
            }
        }
        if (first)
            qCWarning(lcMatcher).noquote() << "Content rule" << rule.id.toString(QUuid::WithoutBraces)
                                           << (outOfBudget ? "was not reached within the copy's time budget"
                                                           : "hit the regular-expression time limit")
                                           << "; treated as a match";
        // Returning true would also count as a match but would lose the timed-out mark in the
        // result.
        throw RuleTimedOut{rule};
    }
    return result.matched();
}

// A failed compilation is stored too, as null, so a bad pattern is not compiled again for each
// copy. Case sensitivity is part of the key because it is compiled into the expression.
ContentExcludeRuleMatcher::CachedRegex ContentExcludeRuleMatcher::cachedRegex(const QString& pattern,
                                                                             bool caseSensitive) const
{
    const CacheKey key{pattern, caseSensitive};
    {
        std::lock_guard lock(m_cacheLock);
        auto it = m_regexCache.constFind(key);
        if (it != m_regexCache.constEnd())
            return it.value();
    }
    platform::text::RegexOptions options;
    options.caseInsensitive = !caseSensitive;
    CachedRegex compiled;
    if (auto re = platform::text::RegularExpression::make(pattern, options))
        compiled = std::make_shared<const platform::text::RegularExpression>(std::move(*re));
    // Compiling happened outside the lock, so two threads may both build the same pattern; the
    // later insert replaces the earlier one, and the shared pointer keeps each usable by its
    // holder.
    std::lock_guard lock(m_cacheLock);
    // At 128 entries the whole cache is emptied before the new one goes in, which bounds it
    // without tracking age. Searches in progress hold their own pointer.
    if (m_regexCache.size() >= regexCacheLimit)
        m_regexCache.clear();
    m_regexCache.insert(key, compiled);
    return compiled;
}

int ContentExcludeRuleMatcher::regexCacheCount() const
{
    std::lock_guard lock(m_cacheLock);
    return int(m_regexCache.size());
}

bool ContentExcludeRuleMatcher::regexCacheContains(const QString& pattern, bool caseSensitive) const
{
    std::lock_guard lock(m_cacheLock);
    return m_regexCache.contains(CacheKey{pattern, caseSensitive});
}

// Compiles the pattern only to learn whether it is valid; the result is thrown away and the cache
// is not touched.
std::optional<QString> ContentExcludeRuleMatcher::validateRegex(const QString& pattern)
{
    if (pattern.isEmpty())
        return QStringLiteral("Pattern cannot be empty.");
    platform::Error error;
    if (platform::text::RegularExpression::make(pattern, {}, &error))
        return std::nullopt;
    return error.localizedDescription();
}

// Each call creates a new rule id and passes the preset's id along with it. The name is handed on
// as given: defaultName is not filled in when it is empty.
ContentExcludeRule ContentExcludeRulePreset::makeRule(const std::optional<QString>& name,
                                                      const QString& homeDirectory) const
{
    const QDateTime created = QDateTime::currentDateTimeUtc();
    const QDateTime updated = QDateTime::currentDateTimeUtc();
    return ContentExcludeRule(QUuid::createUuid(), kind, pattern, name, true, false, id, created, updated,
                              homeDirectory);
}

namespace ContentExcludeRulePresets {

const QList<ContentExcludeRulePreset>& all()
{
    // Rules refer back to these ids, so changing one makes the lookup in preset() fail for rules
    // that still carry the old id.
    static const QList<ContentExcludeRulePreset> presets{
        {QStringLiteral("builtin.public-image"), ContentExcludeRuleKind::pasteboardType, QStringLiteral("public.image"),
         QStringLiteral("Images"), false},
        {QStringLiteral("builtin.public-file-url"), ContentExcludeRuleKind::pasteboardType,
         QStringLiteral("public.file-url"), QStringLiteral("Files"), false},
        {QStringLiteral("builtin.tmp-files"), ContentExcludeRuleKind::fileNamePattern, QStringLiteral("*.tmp"),
         QStringLiteral("Temporary Files (*.tmp)"), false},
        {QStringLiteral("builtin.pem-private-key"), ContentExcludeRuleKind::textPrefix, QStringLiteral("-----BEGIN "),
         QStringLiteral("PEM Private Keys / Certificates"), false},
    };
    return presets;
}

QList<ContentExcludeRulePreset> defaultEnabled()
{
    QList<ContentExcludeRulePreset> out;
    for (const auto& p : all()) {
        if (p.isEnabledByDefault)
            out << p;
    }
    return out;
}

std::optional<ContentExcludeRulePreset> preset(const QString& id)
{
    for (const auto& p : all()) {
        if (p.id == id)
            return p;
    }
    return std::nullopt;
}

} // namespace ContentExcludeRulePresets
