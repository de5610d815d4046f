/*
 * Wraps ICU's regex engine behind Qt strings. make() compiles a pattern once into a shared,
 * constant Impl; each search then builds a matcher of its own from it, runs it and copies the
 * group offsets into a plain result. ICU failures travel in a status code, which is checked before
 * the found flag is believed. A thread-local pointer lets a RegexWorkMeter count or stop the
 * searches of its thread without a change to their signatures.
 */
#include "Platform/Core/Regex.h"
#include "Platform/Core/IcuString.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace platform::text {

struct RegularExpression::Impl {
    QString pattern;
    Options options;
    std::unique_ptr<icu::RegexPattern> compiled;
};

namespace {

uint32_t flagsFor(const RegularExpression::Options& o)
{
    uint32_t f = 0;
    if (o.caseInsensitive) f |= UREGEX_CASE_INSENSITIVE;
    if (o.allowCommentsAndWhitespace) f |= UREGEX_COMMENTS;
    if (o.ignoreMetacharacters) f |= UREGEX_LITERAL;
    if (o.dotMatchesLineSeparators) f |= UREGEX_DOTALL;
    if (o.anchorsMatchLines) f |= UREGEX_MULTILINE;
    if (o.useUnixLineSeparators) f |= UREGEX_UNIX_LINES;
    if (o.useUnicodeWordBoundaries) f |= UREGEX_UWORD;
    return f;
}

Error compileError(const QString& pattern, UErrorCode status, const UParseError& parse)
{
    Error e(ErrorDomain::Cocoa, CocoaError::Formatting,
            QStringLiteral("The value \u201C%1\u201D is invalid.").arg(pattern));
    e.setUserInfoValue(QStringLiteral("NSInvalidValue"), pattern);
    e.setUserInfoValue(Error::DebugDescriptionKey,
                       QStringLiteral("%1 at offset %2").arg(QString::fromLatin1(u_errorName(status))).arg(parse.offset));
    return e;
}

RegularExpression::Match currentMatch(icu::RegexMatcher& m)
{
    RegularExpression::Match match;
    const int32_t groups = m.groupCount();
    // groupCount() leaves out group 0, hence the <=. For (a)|(b) on "b" the list is {0,1}, an
    // invalid range, {0,1}: group 1 keeps its place, so an index in `ranges` is the group's
    // number.
    for (int32_t g = 0; g <= groups; ++g) {
        UErrorCode s = U_ZERO_ERROR;
        const int32_t start = m.start(g, s);
        const int32_t end = m.end(g, s);
        if (U_FAILURE(s) || start < 0)
            match.ranges.append(RegularExpression::Match::Range{});
        else
            match.ranges.append(RegularExpression::Match::Range{start, end - start});
    }
    return match;
}

RegularExpression::MatchStatus statusFor(UErrorCode s)
{
    // A stop ordered by the work meter arrives as another ICU code and so counts as Failed.
    if (s == U_REGEX_TIME_OUT)
        return RegularExpression::MatchStatus::TimedOut;
    return RegularExpression::MatchStatus::Failed;
}

} // namespace

QString RegularExpression::Match::captured(const QString& text, int group) const
{
    // Only offsets are stored, so `text` must be the very text that was searched.
    const Range r = range(group);
    return r.isValid() ? text.mid(r.start, r.length) : QString();
}

RegularExpression::RegularExpression(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}

RegularExpression::RegularExpression(const QString& pattern, Options options)
{
    Error error;
    auto made = make(pattern, options, &error);
    if (!made)
        throw error;
    m_impl = std::move(made->m_impl);
}

std::optional<RegularExpression> RegularExpression::make(const QString& pattern, Options options, Error* error)
{
    auto impl = std::make_shared<Impl>();
    impl->pattern = pattern;
    impl->options = options;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    const icu::UnicodeString p(reinterpret_cast<const UChar*>(pattern.utf16()), int32_t(pattern.size()));
    impl->compiled.reset(icu::RegexPattern::compile(p, flagsFor(options), parse, status));
    if (U_FAILURE(status) || !impl->compiled) {
        if (error)
            *error = compileError(pattern, status, parse);
        return std::nullopt;
    }
    return RegularExpression(std::shared_ptr<const Impl>(std::move(impl)));
}

const QString& RegularExpression::pattern() const { return m_impl->pattern; }
const RegularExpression::Options& RegularExpression::options() const { return m_impl->options; }

int RegularExpression::captureGroupCount() const
{
    UErrorCode s = U_ZERO_ERROR;
    // A matcher without text is enough to ask for the count. On an ICU failure the answer is 0,
    // the same as for a pattern without groups.
    std::unique_ptr<icu::RegexMatcher> m(m_impl->compiled->matcher(s));
    return U_SUCCESS(s) ? m->groupCount() : 0;
}

namespace {
thread_local RegexWorkMeter* t_meter = nullptr;
} // namespace

struct RegexWorkMeterAccess {
    // Called by ICU once per time-limit unit of work.
    static UBool U_CALLCONV countStep(const void* context, int32_t)
    {
        auto* meter = static_cast<RegexWorkMeter*>(const_cast<void*>(context));
        ++meter->m_steps;
        // m_steps runs on over all searches under one meter: with a limit of 3 the first two calls
        // go on, the third stops, and each later search stops at its first call.
        return meter->m_stopAfter <= 0 || meter->m_steps < meter->m_stopAfter;
    }
};

namespace {

// The matcher refers to both `pattern` and `text`, so callers keep the text in a local declared
// before the matcher. Null means the matcher could not be made; a failure while setting it up
// stays in `s`, which makes the following ICU search return at once.
std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                               int timeLimit, UErrorCode& s)
{
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, s));
    if (U_FAILURE(s))
        return nullptr;
    if (timeLimit > 0)
        m->setTimeLimit(timeLimit, s);
    if (t_meter)
        m->setMatchCallback(RegexWorkMeterAccess::countStep, t_meter, s);
    return m;
}
} // namespace

// Meters nest: the inner one takes over the counting and nothing is added to the outer one
// meanwhile. They must go in reverse order on the thread that made them, or t_meter would be left
// pointing at a dead meter.
RegexWorkMeter::RegexWorkMeter(qint64 stopAfter)
    : m_previous(t_meter)
    , m_stopAfter(stopAfter)
{
    t_meter = this;
}

RegexWorkMeter::~RegexWorkMeter() { t_meter = m_previous; }

RegularExpression::Result RegularExpression::firstMatch(const QString& text, qsizetype from, int timeLimit) const
{
    Result result;
    // A start equal to the size is valid, since an empty match can sit at the end; beyond it the
    // answer is NoMatch.
    if (from < 0 || from > text.size())
        return result;
    const icu::UnicodeString t = aliasIcu(text);
    UErrorCode s = U_ZERO_ERROR;
    auto m = makeMatcher(*m_impl->compiled, t, timeLimit, s);
    if (!m) {
        result.status = MatchStatus::Failed;
        return result;
    }
    const bool found = m->find(int64_t(from), s);
    // find() returns false on an error as on a miss, so the status is read first.
    if (U_FAILURE(s)) {
        result.status = statusFor(s);
        return result;
    }
    if (found) {
        result.status = MatchStatus::Matched;
        result.match = currentMatch(*m);
    }
    return result;
}

RegularExpression::Result RegularExpression::wholeMatch(const QString& text, int timeLimit) const
{
    Result result;
    const icu::UnicodeString t = aliasIcu(text);
    UErrorCode s = U_ZERO_ERROR;
    auto m = makeMatcher(*m_impl->compiled, t, timeLimit, s);
    if (!m) {
        result.status = MatchStatus::Failed;
        return result;
    }
    // matches() backtracks until the match spans the text: a|ab takes all of "ab", where find()
    // would settle for "a".
    const bool found = m->matches(s);
    if (U_FAILURE(s)) {
        result.status = statusFor(s);
        return result;
    }
    if (found) {
        result.status = MatchStatus::Matched;
        result.match = currentMatch(*m);
    }
    return result;
}

RegularExpression::AllResult RegularExpression::allMatches(const QString& text, int maxMatches, int timeLimit) const
{
    AllResult result;
    const icu::UnicodeString t = aliasIcu(text);
    UErrorCode s = U_ZERO_ERROR;
    auto m = makeMatcher(*m_impl->compiled, t, timeLimit, s);
    if (!m) {
        result.status = MatchStatus::Failed;
        return result;
    }
    // Each find() goes on after the previous match. Stopping at maxMatches leaves `s` a success,
    // so the status is Matched; after a failure the matches found so far stay in the list.
    while (m->find(s)) {
        result.matches.append(currentMatch(*m));
        if (maxMatches > 0 && result.matches.size() >= maxMatches)
            break;
    }
    if (U_FAILURE(s))
        result.status = statusFor(s);
    else
        result.status = result.matches.isEmpty() ? MatchStatus::NoMatch : MatchStatus::Matched;
    return result;
}

std::optional<QString> RegularExpression::replaceAll(const QString& text, const QString& replacement,
                                                     int timeLimit) const
{
    const icu::UnicodeString t = aliasIcu(text);
    const icu::UnicodeString r = aliasIcu(replacement);
    UErrorCode s = U_ZERO_ERROR;
    auto m = makeMatcher(*m_impl->compiled, t, timeLimit, s);
    if (!m)
        return std::nullopt;
    // Walked by hand: ICU's replaceAll drops a time-out without reporting it.
    icu::UnicodeString out;
    while (m->find(s)) {
        // Copies the text since the previous match, then the expanded replacement: "a1b" with \d
        // replaced by # gives "a#", and appendTail adds "b". A reference to a group the pattern
        // lacks fails here.
        m->appendReplacement(out, r, s);
        if (U_FAILURE(s))
            return std::nullopt;
    }
    if (U_FAILURE(s))
        return std::nullopt;
    m->appendTail(out);
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

QString RegularExpression::escapedPattern(const QString& text)
{
    static const QString special = QStringLiteral("\\*?+[](){}^$|./");
    QString out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        if (special.contains(c))
            out += u'\\';
        out += c;
    }
    return out;
}

} // namespace platform::text
