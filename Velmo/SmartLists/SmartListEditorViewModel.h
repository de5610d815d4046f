#pragma once

#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/SmartLists/SmartListAppOption.h"
#include "Velmo/SmartLists/SmartListPredicateRow.h"
#include "VelmoKit/Model/FilterRule.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

// The smart-list editor's model: a rule while it is edited, as a name, a
// compose type and condition rows, with the flags that enable Save, add and
// remove. It reads the list it is filled from and writes nothing; Cancel and
// Save go to the actions its owner fills in. Change signals fire for a
// different value only; every assignment of name, compose type or rows
// recomputes the flags. Main thread only.
class SmartListEditorViewModel : public QObject {
    Q_OBJECT
public:
    using Rows = QList<SmartListPredicateRowPtr>;

    // No conditions: one creation-date row for today.
    SmartListEditorViewModel(const QString& ruleName, ComposeType composeType, const QList<PredicateType>& predicates,
                             QList<SmartListAppOption> appOptions, std::function<void()> onCancel = nullptr,
                             std::function<void(const FilterRule&)> onSave = nullptr, QObject* parent = nullptr);

    // The rule to edit for `list` (none: a new smart list): its stored rule,
    // or the default one when it has none that reads; under the list's
    // trimmed name unless that is blank.
    static FilterRule initialFilterRule(const platform::ManagedObject* list);
    // The id new application conditions start with: the file manager's
    // option (in its own letter case), else the first option, else the file
    // manager's id.
    static QString preferredAppBundleID(const QList<SmartListAppOption>& options);

    const QString& ruleName() const { return m_ruleName; }
    void setRuleName(const QString& name);
    ComposeType composeType() const { return m_composeType; }
    void setComposeType(ComposeType type);
    const Rows& rows() const { return m_rows; }
    void setRows(const Rows& rows);

    bool canSave() const { return m_canSave; }
    bool canAddRow() const { return m_canAddRow; }
    bool canRemoveRow() const { return m_canRemoveRow; }

    const QList<SmartListAppOption>& appOptions() const { return m_appOptions; }
    const QString& defaultAppBundleID() const { return m_defaultAppBundleID; }

    // Adds a condition after the row `after` (at the end when none has that
    // id): in all mode of the first kind no row has, in any mode an
    // application condition. Nothing when adding is not allowed.
    void addRow(const std::optional<QUuid>& after = std::nullopt);
    // Removes the row; nothing when removing is not allowed.
    void removeRow(const QUuid& id);
    // The rule described now: the trimmed name, the compose type and one
    // condition per row of its current kind.
    FilterRule buildFilterRule() const;

    // What Cancel and Save do; either may be empty.
    std::function<void()> onCancel;
    std::function<void(const FilterRule&)> onSave;

signals:
    void ruleNameChanged(const QString& name);
    void composeTypeChanged(ComposeType type);
    void rowsChanged();
    void canSaveChanged(bool canSave);
    void canAddRowChanged(bool canAddRow);
    void canRemoveRowChanged(bool canRemoveRow);

private:
    SmartListPredicateRowPtr makeRow(const PredicateType& predicate) const;
    void refreshState();

    QString m_ruleName;
    ComposeType m_composeType;
    Rows m_rows;
    bool m_canSave = false;
    bool m_canAddRow = true;
    bool m_canRemoveRow = false;
    QList<SmartListAppOption> m_appOptions;
    QString m_defaultAppBundleID;
};
