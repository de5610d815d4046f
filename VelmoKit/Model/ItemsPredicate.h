#pragma once

#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/Predicate.h"
#include "VelmoKit/Model/FilterRule.h"
#include "VelmoKit/Model/PasteItemSearchQuery.h"

#include <QDateTime>
#include <QList>
#include <QTimeZone>

#include <optional>

// The moment and time zone that relative date conditions are computed in.
// Day boundaries are local midnights (the first moment of the day where a
// time change skips midnight), so days of 23 or 25 hours count as one day.
struct CalendarContext {
    QDateTime now;
    QTimeZone timeZone;
    static CalendarContext current();
};

namespace calendardate {
QDateTime startOfDay(const QDateTime& date, const QTimeZone& zone);
// Monday midnight of the ISO 8601 week holding `date`; nothing when it cannot be formed.
std::optional<QDateTime> startOfISOWeek(const QDateTime& date, const QTimeZone& zone);
// Midnight of the first day of the month, resp. of 1 January, of `now`.
QDateTime startOfMonth(const QDateTime& now, const QTimeZone& zone);
QDateTime startOfYear(const QDateTime& now, const QTimeZone& zone);
} // namespace calendardate

// The items of `list` (nil: the All list) narrowed by `searchQuery`: AND of
//  - All list, empty query: "removedFromAll = false"; user list: "list = %@";
//  - the query's predicate;
//  - a smart list's rule, when it decodes.
platform::Predicate itemsPredicate(const platform::ObjectPtr& list, const PasteItemSearchQuery& searchQuery,
                                   const CalendarContext& calendar = CalendarContext::current());

// ANY (OR) or ALL (AND) of the conditions that yield a predicate.
platform::Predicate filterRulePredicate(ComposeType composeType, const QList<PredicateType>& predicateTypes,
                                        const CalendarContext& calendar = CalendarContext::current());
// Nothing when the condition drops out (a date bound that cannot be formed).
std::optional<platform::Predicate> conditionPredicate(const PredicateType& condition,
                                                      const CalendarContext& calendar = CalendarContext::current());
std::optional<platform::Predicate> creationDatePredicate(const CreationDateType& date,
                                                         const CalendarContext& calendar = CalendarContext::current());

namespace pastelist {
// A user list: "list = %@"; no list, the All list or a smart list: TRUEPREDICATE.
platform::Predicate membershipPredicate(const platform::ObjectPtr& list);
} // namespace pastelist
