/*
 * Converts dates to and from text in three ways: ICU patterns through DateFormatter, internet
 * date-times through a hand-written parser, and seconds counted from 2001. formatDate() and
 * parseDate() build a formatter for a single call, so a caller with many dates does better to keep
 * a DateFormatter. Parsed results are in UTC with millisecond precision, and text that cannot be
 * read gives nothing.
 */
#include "Platform/Core/DateFormat.h"
#include "Platform/Core/IcuString.h"

#include <QMutex>
#include <QMutexLocker>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>

namespace platform::text {

namespace {
constexpr qint64 ReferenceMsecs = 978307200000LL; // 2001-01-01T00:00:00Z
} // namespace

struct DateFormatter::Impl {
    // ICU's date format changes its internal calendar while formatting and parsing, so both const
    // methods must hold this mutex.
    QMutex mutex;
    std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormatter::DateFormatter(const QString& pattern, const QString& locale, const QString& timeZone, bool lenient)
    : d(std::make_unique<Impl>())
{
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes both "en_US_POSIX" and "de-DE" forms.
    const icu::Locale effective = locale.isEmpty() ? icu::Locale::getDefault() : icu::Locale(locale.toUtf8().constData());
    auto f = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), effective, status);
    // Leaves format null, which is what isValid(), format() and parse() test. After construction
    // the pointer does not change, so they may test it without the lock.
    if (U_FAILURE(status))
        return;
    icu::TimeZone* zone = timeZone.isEmpty() ? icu::TimeZone::createDefault()
                                             : icu::TimeZone::createTimeZone(toIcu(timeZone));
    // The formatter takes ownership of the zone, so it must not be deleted here.
    f->adoptTimeZone(zone);
    f->setLenient(lenient);
    d->format = std::move(f);
}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
DateFormatter::~DateFormatter() = default;

bool DateFormatter::isValid() const { return bool(d->format); }

QString DateFormatter::format(const QDateTime& date) const
{
    if (!d->format || !date.isValid())
        return {};
    QMutexLocker lock(&d->mutex);
    icu::UnicodeString out;
    d->format->format(UDate(date.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

std::optional<QDateTime> DateFormatter::parse(const QString& text) const
{
    if (!d->format)
        return std::nullopt;
    QMutexLocker lock(&d->mutex);
    const icu::UnicodeString t = toIcu(text);
    icu::ParsePosition pos(0);
    const UDate value = d->format->parse(t, pos);
    // ICU stops quietly at the first character the pattern does not cover, so the end position has
    // to match the text length. The test for 0 rejects empty text, where position and length would
    // otherwise agree.
    if (pos.getErrorIndex() >= 0 || pos.getIndex() != t.length() || pos.getIndex() == 0)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(value)), Qt::UTC);
}

QString formatDate(const QDateTime& date, const QString& pattern, const QString& locale, const QString& timeZone)
{
    return DateFormatter(pattern, locale, timeZone).format(date);
}

std::optional<QDateTime> parseDate(const QString& text, const QString& pattern, const QString& locale,
                                   const QString& timeZone)
{
    return DateFormatter(pattern, locale, timeZone).parse(text);
}

QString formatInternetDateTime(const QDateTime& date, bool fractionalSeconds)
{
    if (!date.isValid())
        return {};
    const QDateTime utc = date.toUTC();
    return utc.toString(fractionalSeconds ? QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz") : QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
        + u'Z';
}

std::optional<QDateTime> parseInternetDateTime(const QString& text)
{
    // YYYY-MM-DDTHH:MM:SS
    const qsizetype n = text.size();
    // The shortest accepted form, "2024-05-01T10:00:00Z", has 20 characters. This check also lets
    // the fixed positions up to 18 below be read without further bounds checks.
    if (n < 20)
        return std::nullopt;
    // Reads exactly count ASCII digits into value. It does no bounds check, so the caller must
    // make sure that at + count stays within the text.
    auto digits = [&](qsizetype at, int count, int& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            const QChar c = text[at + i];
            if (c < u'0' || c > u'9')
                return false;
            value = value * 10 + (c.unicode() - u'0');
        }
        return true;
    };
    int y, mo, da, h, mi, s;
    if (!digits(0, 4, y) || text[4] != u'-' || !digits(5, 2, mo) || text[7] != u'-' || !digits(8, 2, da)
        || (text[10] != u'T' && text[10] != u't') || !digits(11, 2, h) || text[13] != u':' || !digits(14, 2, mi)
        || text[16] != u':' || !digits(17, 2, s))
        return std::nullopt;
    qsizetype i = 19;
    int msecs = 0;
    if (i < n && text[i] == u'.') {
        ++i;
        int count = 0;
        while (i < n && text[i] >= u'0' && text[i] <= u'9') {
            // Digits after the third are counted and skipped, which cuts the fraction instead of
            // rounding it: ".1239" gives 123.
            if (count < 3)
                msecs = msecs * 10 + (text[i].unicode() - u'0');
            ++count;
            ++i;
        }
        if (count == 0)
            return std::nullopt;
        // Scales short fractions up to milliseconds: ".5" leaves msecs at 5 with count 1, and two
        // rounds make it 500.
        for (int k = count; k < 3; ++k)
            msecs *= 10;
    }
    if (i >= n)
        return std::nullopt;
    int offsetSeconds = 0;
    if (text[i] == u'Z' || text[i] == u'z') {
        ++i;
    } else if (text[i] == u'+' || text[i] == u'-') {
        const int sign = text[i] == u'-' ? -1 : 1;
        int oh, om;
        // The offset needs six characters from the sign on, as in "+02:00"; the length is tested
        // first so that the reads after it stay inside the text.
        if (i + 6 > n || !digits(i + 1, 2, oh) || text[i + 3] != u':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != n)
        return std::nullopt;
    if (s == 60)
        s = 59; // leap second: clamp
    const QDate date(y, mo, da);
    const QTime time(h, mi, s, msecs);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    QDateTime dt(date, time, Qt::UTC);
    // Local time is UTC plus the offset, so the offset is subtracted: 10:00:00+02:00 has 7200
    // seconds and becomes 08:00:00 UTC.
    return dt.addSecs(-offsetSeconds);
}

QDateTime referenceDate()
{
    return QDateTime::fromMSecsSinceEpoch(ReferenceMsecs, Qt::UTC);
}

double secondsSinceReferenceDate(const QDateTime& date)
{
    return double(date.toMSecsSinceEpoch() - ReferenceMsecs) / 1000.0;
}

QDateTime dateFromSecondsSinceReferenceDate(double seconds)
{
    // Rounds to the nearest millisecond, since a decimal fraction is often slightly off as a
    // double and truncation could lose one. 1.5 becomes 1500 ms after the reference date; negative
    // values give earlier dates.
    return QDateTime::fromMSecsSinceEpoch(ReferenceMsecs + qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

} // namespace platform::text
