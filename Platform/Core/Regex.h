#pragma once

#include "Platform/Core/Error.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace platform::text {

// Regular expressions in ICU's dialect. A compiled expression is immutable
// and may be shared between threads; every search makes its own matcher.
//
// Every search runs under a time limit (in ICU match-engine steps, roughly
// milliseconds). A search that hits it reports MatchStatus::TimedOut, never
// a plain "no match", so callers can tell a slow pattern from a miss.
struct RegexOptions {
    bool caseInsensitive = false;
    bool allowCommentsAndWhitespace = false;
    bool ignoreMetacharacters = false;     // the pattern is literal text
    bool dotMatchesLineSeparators = false;
    bool anchorsMatchLines = false;
    bool useUnixLineSeparators = false;
    bool useUnicodeWordBoundaries = false;
};

class RegularExpression {
public:
    using Options = RegexOptions;

    enum class MatchStatus { Matched, NoMatch, TimedOut, Failed };

    // One match: the range of the whole match (group 0) and of each capture
    // group, as UTF-16 offsets into the searched text; a group that did not
    // take part has start -1.
    struct Match {
        struct Range {
            qsizetype start = -1;
            qsizetype length = 0;
            bool isValid() const { return start >= 0; }
        };
        QList<Range> ranges;

        Range range(int group = 0) const { return group < ranges.size() ? ranges[group] : Range{}; }
        QString captured(const QString& text, int group = 0) const;
    };

    struct Result {
        MatchStatus status = MatchStatus::NoMatch;
        Match match;  // valid when status == Matched
        bool matched() const { return status == MatchStatus::Matched; }
    };

    struct AllResult {
        MatchStatus status = MatchStatus::NoMatch;  // TimedOut/Failed: `matches` holds what was found before
        QList<Match> matches;
    };

    static constexpr int DefaultTimeLimit = 1000;

    // Compiles `pattern`; throws platform::Error (Cocoa domain, code 2048)
    // whose description is "The value “<pattern>” is invalid." and whose
    // debug description names ICU's reason.
    explicit RegularExpression(const QString& pattern, Options options = {});
    // Compiles or returns nothing; `error` receives the failure.
    static std::optional<RegularExpression> make(const QString& pattern, Options options = {},
                                                 Error* error = nullptr);

    const QString& pattern() const;
    const Options& options() const;
    int captureGroupCount() const;

    // The first match at or after `from`. A time limit of 0 means none.
    Result firstMatch(const QString& text, qsizetype from = 0, int timeLimit = DefaultTimeLimit) const;
    // True when the whole text matches.
    Result wholeMatch(const QString& text, int timeLimit = DefaultTimeLimit) const;
    // Every non-overlapping match (at most `maxMatches` when positive). The time limit covers the whole walk.
    AllResult allMatches(const QString& text, int maxMatches = 0, int timeLimit = DefaultTimeLimit) const;
    // Replaces every match by `replacement` ($1, \$ as in ICU); nothing on time-out or failure.
    std::optional<QString> replaceAll(const QString& text, const QString& replacement,
                                      int timeLimit = DefaultTimeLimit) const;

    // `text` escaped so that it matches itself literally.
    static QString escapedPattern(const QString& text);

private:
    struct Impl;
    explicit RegularExpression(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> m_impl;
};

// Counts the work of the searches made on the calling thread while it lives,
// in the units of the time limit, so that a test can bound the work a slow
// pattern costs instead of its time. With `stopAfter` > 0 a search that has
// spent that much stops (with MatchStatus::Failed), so a missing limit fails
// a test at once instead of hanging it.
class RegexWorkMeter {
public:
    explicit RegexWorkMeter(qint64 stopAfter = 0);
    ~RegexWorkMeter();
    RegexWorkMeter(const RegexWorkMeter&) = delete;
    RegexWorkMeter& operator=(const RegexWorkMeter&) = delete;

    qint64 steps() const { return m_steps; }

private:
    friend struct RegexWorkMeterAccess;
    RegexWorkMeter* m_previous;
    qint64 m_stopAfter;
    qint64 m_steps = 0;
};

} // namespace platform::text
