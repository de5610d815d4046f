#pragma once

#include "VelmoKit/Model/FilterRule.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>

// One condition of the smart-list editor while it is edited. It holds a
// value for every kind at once, so switching the kind back and forth keeps
// what was typed for each; only the current kind's value goes into the rule.
// A row is equal only to itself. Every change signal fires for a different
// value only. Main thread only.
class SmartListPredicateRow : public QObject {
    Q_OBJECT
public:
    using Kind = PredicateType::Kind;

    // The choice of a creation-date condition: a moving period, or one day.
    struct DateSelection {
        enum class Case { dynamic, staticDate };
        Case selectionCase = Case::dynamic;
        DynamicDateType dynamicDate = DynamicDateType::today; // dynamic only

        static DateSelection dynamic(DynamicDateType type) { return {Case::dynamic, type}; }
        static DateSelection staticDate() { return {Case::staticDate, DynamicDateType::today}; }
        bool isStatic() const { return selectionCase == Case::staticDate; }
        bool operator==(const DateSelection& other) const
        {
            return selectionCase == other.selectionCase && (isStatic() || dynamicDate == other.dynamicDate);
        }
    };

    // Every value starts at its default (`defaultAppBundleID`, today,
    // `referenceDate`, "public.text", empty texts); the condition's own
    // value then replaces its field, exactly as stored.
    SmartListPredicateRow(const QUuid& id, const PredicateType& predicate, const QString& defaultAppBundleID,
                          const QDateTime& referenceDate);

    const QUuid& id() const { return m_id; }

    Kind kind() const { return m_kind; }
    void setKind(Kind kind);
    const QString& appBundleID() const { return m_appBundleID; }
    void setAppBundleID(const QString& bundleID);
    DateSelection dateSelection() const { return m_dateSelection; }
    void setDateSelection(const DateSelection& selection);
    // The day of a static-date condition, as a moment.
    const QDateTime& staticDate() const { return m_staticDate; }
    void setStaticDate(const QDateTime& date);
    const QString& uniformType() const { return m_uniformType; }
    void setUniformType(const QString& uniformType);
    const QString& keywords() const { return m_keywords; }
    void setKeywords(const QString& keywords);
    const QString& fileExtension() const { return m_fileExtension; }
    void setFileExtension(const QString& extension);

    // The condition of the current kind, with that kind's value untouched.
    PredicateType predicate() const;

signals:
    void kindChanged(PredicateType::Kind kind);
    void appBundleIDChanged(const QString& bundleID);
    void dateSelectionChanged(const SmartListPredicateRow::DateSelection& selection);
    void staticDateChanged(const QDateTime& date);
    void uniformTypeChanged(const QString& uniformType);
    void keywordsChanged(const QString& keywords);
    void fileExtensionChanged(const QString& extension);

private:
    QUuid m_id;
    Kind m_kind;
    QString m_appBundleID;
    DateSelection m_dateSelection;
    QDateTime m_staticDate;
    QString m_uniformType;
    QString m_keywords;
    QString m_fileExtension;
};

using SmartListPredicateRowPtr = std::shared_ptr<SmartListPredicateRow>;

size_t qHash(const SmartListPredicateRow::DateSelection& selection, size_t seed = 0);
