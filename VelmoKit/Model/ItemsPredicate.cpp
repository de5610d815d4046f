/*
 * Builds the store predicates that select the items a list shows. itemsPredicate joins the list's
 * scope, the search and, for a smart list, its rule; the rule passes through filterRulePredicate
 * to conditionPredicate and, for dates, on to creationDatePredicate. The same CalendarContext is
 * handed down the whole way, so the conditions of one rule agree on the moment and the time zone.
 * A condition that returns nothing is left out, which differs from one that returns a predicate
 * matching no item.
 */
#include "VelmoKit/Model/ItemsPredicate.h"

#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/CommonPasteboardType.h"
#include "VelmoKit/Store/StoreModel.h"

using namespace platform;

namespace {

const QString kTimestamp = QStringLiteral("timestamp");

// Has no upper bound, so items stamped later than the current moment match as well.
Predicate from(const QDateTime& lower) { return Predicate::parse(QStringLiteral("%K >= %@"), {kTimestamp, lower.toUTC()}); }

// Both bounds are inclusive: an item stamped exactly at the closing midnight matches too.
Predicate between(const QDateTime& lower, const QDateTime& upper)
{
    return Predicate::parse(QStringLiteral("%K >= %@ && %K <= %@"), {kTimestamp, lower.toUTC(), kTimestamp, upper.toUTC()});
}

// The calendar day depends on the zone: 23:30 UTC on 10 May is already 11 May at UTC+2. Day
// arithmetic in this code starts from this local date, not from the UTC one.
QDate localDate(const QDateTime& date, const QTimeZone& zone) { return date.toTimeZone(zone).date(); }

} // namespace

CalendarContext CalendarContext::current()
{
    return {QDateTime::currentDateTimeUtc(), QTimeZone::systemTimeZone()};
}

namespace calendardate {

QDateTime startOfDay(const QDateTime& date, const QTimeZone& zone)
{
    return localDate(date, zone).startOfDay(zone);
}

// Steps back to Monday by weekday number: a Thursday (4) moves by 1 - 4 = -3 days, a Sunday (7) by
// -6, and a Monday stays. An invalid date or an unrepresentable midnight gives nothing.
std::optional<QDateTime> startOfISOWeek(const QDateTime& date, const QTimeZone& zone)
{
    const QDate day = localDate(date, zone);
    if (!day.isValid())
        return std::nullopt;
    // ISO 8601: weeks begin on Monday (dayOfWeek 1) whatever the locale.
    const QDateTime start = day.addDays(1 - day.dayOfWeek()).startOfDay(zone);
    if (!start.isValid())
        return std::nullopt;
    return start;
}

// Year and month are read in the zone, so 23:30 UTC on 31 January at UTC+1 already yields 1
// February.
QDateTime startOfMonth(const QDateTime& now, const QTimeZone& zone)
{
    const QDate day = localDate(now, zone);
    return QDate(day.year(), day.month(), 1).startOfDay(zone);
}

QDateTime startOfYear(const QDateTime& now, const QTimeZone& zone)
{
    return QDate(localDate(now, zone).year(), 1, 1).startOfDay(zone);
}

} // namespace calendardate

std::optional<Predicate> creationDatePredicate(const CreationDateType& date, const CalendarContext& calendar)
{
    const QTimeZone& zone = calendar.timeZone;
    // A fixed date stands for the whole local day around it. At UTC+2, a stored 22:30 UTC on 10
    // May is 00:30 on 11 May, so the range runs from 22:00 UTC on 10 May to 22:00 UTC on 11 May.
    if (!date.isDynamic()) {
        const QDate day = localDate(date.staticValue(), zone);
        const QDateTime start = day.startOfDay(zone);
        const QDateTime next = day.addDays(1).startOfDay(zone);
        if (!start.isValid() || !next.isValid())
            return std::nullopt;
        return between(start, next);
    }
    const QDate today = localDate(calendar.now, zone);
    // Only yesterday needs a closing bound; the other periods run from their start onwards.
    switch (date.dynamicValue()) {
    case DynamicDateType::today: return from(today.startOfDay(zone));
    case DynamicDateType::yesterday: {
        // One calendar day back, so a 23- or 25-hour day still counts whole.
        const QDateTime start = today.addDays(-1).startOfDay(zone);
        const QDateTime end = today.startOfDay(zone);
        if (!start.isValid() || !end.isValid())
            return std::nullopt;
        return between(start, end);
    }
    case DynamicDateType::thisWeek: {
        const auto start = calendardate::startOfISOWeek(calendar.now, zone);
        if (!start)
            return std::nullopt;
        return from(*start);
    }
    case DynamicDateType::thisMonth: return from(calendardate::startOfMonth(calendar.now, zone));
    case DynamicDateType::thisYear: return from(calendardate::startOfYear(calendar.now, zone));
    }
    return std::nullopt;
}

std::optional<Predicate> conditionPredicate(const PredicateType& condition, const CalendarContext& calendar)
{
    const QString& value = condition.stringValue();
    switch (condition.kind()) {
    case PredicateType::Kind::appBundleID:
        return Predicate::parse(QStringLiteral("%K == %@"), {QStringLiteral("appBundleID"), value});
    // The dereference relies on PredicateType holding a date whenever its kind is creationDate.
    case PredicateType::Kind::creationDate: return creationDatePredicate(*condition.creationDateValue(), calendar);
    case PredicateType::Kind::uniformType:
        // Either type column may match, so an item is found by its secondary type as well.
        return Predicate::parse(QStringLiteral("%K == %@ || %K == %@"), {QStringLiteral("baseUniformType"), value,
                                                                         QStringLiteral("secondaryUniformType"), value});
    case PredicateType::Kind::containText:
        return Predicate::parse(QStringLiteral("%K CONTAINS[c] %@"), {QStringLiteral("text"), value});
    case PredicateType::Kind::fileExtension: {
        const auto extension = PredicateType::normalizedFileExtension(value);
        // Must not return nothing: the condition would then drop out, and an ALL rule would match
        // more items. A false predicate makes ALL match nothing and adds no items to ANY.
        if (!extension)
            return Predicate::falsePredicate();
        // Looks only at file URL items and compares the end of their text. The added dot keeps
        // "pdf" from matching a name such as "mypdf", and [c] ignores case.
        return Predicate::parse(QStringLiteral("%K == %@ && %K ENDSWITH[c] %@"),
                                {QStringLiteral("baseUniformType"), CommonPasteboardType::fileURL, QStringLiteral("text"),
                                 QStringLiteral(".") + *extension});
    }
    }
    return std::nullopt;
}

Predicate filterRulePredicate(ComposeType composeType, const QList<PredicateType>& predicateTypes,
                              const CalendarContext& calendar)
{
    std::vector<Predicate> parts;
    // Conditions without a predicate are skipped before joining, so one date that cannot be formed
    // does not void the others.
    for (const auto& condition : predicateTypes) {
        if (auto p = conditionPredicate(condition, calendar))
            parts.push_back(std::move(*p));
    }
    return composeType == ComposeType::all ? Predicate::andPredicate(parts) : Predicate::orPredicate(parts);
}

Predicate itemsPredicate(const ObjectPtr& list, const PasteItemSearchQuery& searchQuery, const CalendarContext& calendar)
{
    std::vector<Predicate> parts;
    // No list counts as the All list, so a smart or normal type implies that `list` is set; the
    // dereference further down depends on this.
    const PasteListType type = list ? pastelist::getPasteListType(*list) : PasteListType::defaultAll;
    switch (type) {
    case PasteListType::defaultAll:
        // A search in the All list also finds items removed from it.
        if (searchQuery.isEmpty())
            parts.push_back(Predicate::parse(QStringLiteral("removedFromAll = false")));
        break;
    case PasteListType::normal:
        parts.push_back(Predicate::parse(QStringLiteral("list = %@"), {QVariant::fromValue(list)}));
        break;
    case PasteListType::smart: break;
    }
    if (auto search = searchQuery.predicate())
        parts.push_back(std::move(*search));
    if (type == PasteListType::smart) {
        // When no rule is returned, the smart list is narrowed by the search alone.
        if (const auto rule = pastelist::getFilterRule(*list))
            parts.push_back(filterRulePredicate(rule->composeType, rule->predicateTypes, calendar));
    }
    return Predicate::andPredicate(parts);
}

namespace pastelist {

// Tests membership only: unlike itemsPredicate, it applies neither the removedFromAll condition
// nor a smart list's rule. The null test must precede the dereference.
Predicate membershipPredicate(const ObjectPtr& list)
{
    if (list && getPasteListType(*list) == PasteListType::normal)
        return Predicate::parse(QStringLiteral("list = %@"), {QVariant::fromValue(list)});
    return Predicate::truePredicate();
}

} // namespace pastelist
