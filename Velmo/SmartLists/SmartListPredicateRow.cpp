/*
 * Holds one condition in parts, a field for each kind, and puts it together again on request. The
 * constructor spreads a stored condition over the fields, each setter changes one field and
 * announces it, and predicate() reads the current kind's field. Changing the kind leaves the value
 * fields alone, so text typed for one kind is still there after a detour through another.
 */
#include "Velmo/SmartLists/SmartListPredicateRow.h"

#include "Platform/UniformTypes/UniformType.h"

#include <QHashFunctions>

SmartListPredicateRow::SmartListPredicateRow(const QUuid& id, const PredicateType& predicate,
                                             const QString& defaultAppBundleID, const QDateTime& referenceDate)
    : m_id(id)
    , m_kind(predicate.kind())
    , m_appBundleID(defaultAppBundleID)
    , m_staticDate(referenceDate)
    , m_uniformType(platform::uti::text)
{
    switch (predicate.kind()) {
    case Kind::appBundleID: m_appBundleID = predicate.stringValue(); break;
    case Kind::creationDate: {
        // The dereference relies on this case: only a creation-date condition is asked for its
        // date.
        const CreationDateType& date = *predicate.creationDateValue();
        if (date.isDynamic()) {
            // m_staticDate keeps the reference date here, so a later switch to a fixed day starts
            // from it.
            m_dateSelection = DateSelection::dynamic(date.dynamicValue());
        } else {
            m_dateSelection = DateSelection::staticDate();
            m_staticDate = date.staticValue();
        }
        break;
    }
    case Kind::uniformType: m_uniformType = predicate.stringValue(); break;
    case Kind::containText: m_keywords = predicate.stringValue(); break;
    case Kind::fileExtension: m_fileExtension = predicate.stringValue(); break;
    }
}

void SmartListPredicateRow::setKind(Kind kind)
{
    if (m_kind == kind)
        return;
    // Stored before the signal, because slots such as the row view's read the new kind back from
    // the row.
    m_kind = kind;
    emit kindChanged(kind);
}

void SmartListPredicateRow::setAppBundleID(const QString& bundleID)
{
    if (m_appBundleID == bundleID)
        return;
    m_appBundleID = bundleID;
    emit appBundleIDChanged(bundleID);
}

void SmartListPredicateRow::setDateSelection(const DateSelection& selection)
{
    if (m_dateSelection == selection)
        return;
    m_dateSelection = selection;
    emit dateSelectionChanged(selection);
}

// 12:00 UTC and 14:00 at UTC+2 are the same moment, so passing the second after the first leaves
// the stored value as it was and emits nothing.
void SmartListPredicateRow::setStaticDate(const QDateTime& date)
{
    // Moments are compared, not their time zones.
    if (m_staticDate == date)
        return;
    m_staticDate = date;
    emit staticDateChanged(date);
}

void SmartListPredicateRow::setUniformType(const QString& uniformType)
{
    if (m_uniformType == uniformType)
        return;
    m_uniformType = uniformType;
    emit uniformTypeChanged(uniformType);
}

void SmartListPredicateRow::setKeywords(const QString& keywords)
{
    if (m_keywords == keywords)
        return;
    m_keywords = keywords;
    emit keywordsChanged(keywords);
}

void SmartListPredicateRow::setFileExtension(const QString& extension)
{
    if (m_fileExtension == extension)
        return;
    m_fileExtension = extension;
    emit fileExtensionChanged(extension);
}

PredicateType SmartListPredicateRow::predicate() const
{
    switch (m_kind) {
    case Kind::appBundleID: return PredicateType::appBundleID(m_appBundleID);
    case Kind::creationDate:
        return PredicateType::creationDate(m_dateSelection.isStatic()
                                               ? CreationDateType::staticDate(m_staticDate)
                                               : CreationDateType::dynamicDate(m_dateSelection.dynamicDate));
    case Kind::uniformType: return PredicateType::uniformType(m_uniformType);
    case Kind::containText: return PredicateType::containText(m_keywords);
    case Kind::fileExtension: return PredicateType::fileExtension(m_fileExtension);
    }
    return PredicateType::containText(m_keywords);
}

size_t qHash(const SmartListPredicateRow::DateSelection& selection, size_t seed)
{
    // Equality ignores the period of a static selection, so the hash must leave it out too: static
    // selections holding today and yesterday are equal and both hash from 1.
    if (selection.isStatic())
        return qHashMulti(seed, 1);
    return qHashMulti(seed, 0, int(selection.dynamicDate));
}
