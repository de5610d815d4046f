/*
 * Holds a smart list's rule while it is edited and turns it back into a FilterRule. The setters
 * store a changed value, emit its signal and then have refreshState work out whether saving,
 * adding and removing are allowed. Adding and removing a row first check those flags, then edit a
 * copy of the rows and pass it to setRows, so that rows and flags stay in step.
 */
#include "Velmo/SmartLists/SmartListEditorViewModel.h"

#include "VelmoKit/Model/PasteListModel.h"

#include <QDateTime>

// The options are moved into their member, so the preferred identifier is worked out from the
// member, not the emptied parameter. This needs m_appOptions declared before m_defaultAppBundleID.
SmartListEditorViewModel::SmartListEditorViewModel(const QString& ruleName, ComposeType composeType,
                                                   const QList<PredicateType>& predicates,
                                                   QList<SmartListAppOption> appOptions, std::function<void()> onCancel,
                                                   std::function<void(const FilterRule&)> onSave, QObject* parent)
    : QObject(parent)
    , onCancel(std::move(onCancel))
    , onSave(std::move(onSave))
    , m_ruleName(ruleName)
    , m_composeType(composeType)
    , m_appOptions(std::move(appOptions))
    , m_defaultAppBundleID(preferredAppBundleID(m_appOptions))
{
    const QList<PredicateType> conditions = predicates.isEmpty()
        ? QList<PredicateType>{PredicateType::defaultPredicate(PredicateType::Kind::creationDate)}
        : predicates;
    Rows rows;
    for (const PredicateType& condition : conditions)
        rows << makeRow(condition);
    // Assigned directly, as nobody can be connected to rowsChanged yet.
    m_rows = rows;
    refreshState();
}

FilterRule SmartListEditorViewModel::initialFilterRule(const platform::ManagedObject* list)
{
    if (!list)
        return FilterRule::defaultRule();
    FilterRule rule = pastelist::getFilterRule(*list).value_or(FilterRule::defaultRule());
    // The list's own name replaces the one in its rule; a blank one leaves the rule's name
    // standing.
    const QString name = list->value(QStringLiteral("name")).toString().trimmed();
    if (!name.isEmpty())
        rule.ruleName = name;
    return rule;
}

QString SmartListEditorViewModel::preferredAppBundleID(const QList<SmartListAppOption>& options)
{
    const QString fileManager = SmartListAppOption::defaultApplicationBundleID();
    for (const SmartListAppOption& option : options) {
        // Found ignoring case, but returned in the option's spelling, since options are matched
        // exactly elsewhere.
        if (!fileManager.isEmpty() && option.bundleID.compare(fileManager, Qt::CaseInsensitive) == 0)
            return option.bundleID;
    }
    if (!options.isEmpty())
        return options.first().bundleID;
    // Without options the file manager's identifier is used even though nothing offers it; it may
    // be empty.
    return fileManager;
}

void SmartListEditorViewModel::setRuleName(const QString& name)
{
    if (m_ruleName != name) {
        m_ruleName = name;
        emit ruleNameChanged(name);
    }
    refreshState();
}

void SmartListEditorViewModel::setComposeType(ComposeType type)
{
    if (m_composeType != type) {
        m_composeType = type;
        emit composeTypeChanged(type);
    }
    refreshState();
}

void SmartListEditorViewModel::setRows(const Rows& rows)
{
    // Rows are compared as pointers: another set or order of rows counts as a change, an edit
    // inside a row doesn't.
    if (m_rows != rows) {
        m_rows = rows;
        emit rowsChanged();
    }
    refreshState();
}

void SmartListEditorViewModel::addRow(const std::optional<QUuid>& after)
{
    if (!m_canAddRow)
        return;
    std::optional<PredicateType> condition;
    // When all conditions must hold, a new row gets the first kind not yet present: with the first
    // and third in use, the second. Otherwise kinds may repeat and the new row is an application
    // condition.
    if (m_composeType == ComposeType::all) {
        for (const auto kind : PredicateType::allKinds) {
            const bool present = std::any_of(m_rows.cbegin(), m_rows.cend(),
                                             [kind](const SmartListPredicateRowPtr& row) { return row->kind() == kind; });
            if (present)
                continue;
            condition = kind == PredicateType::Kind::appBundleID ? PredicateType::appBundleID(m_defaultAppBundleID)
                                                                 : PredicateType::defaultPredicate(kind);
            break;
        }
        if (!condition)
            return;
    } else {
        condition = PredicateType::appBundleID(m_defaultAppBundleID);
    }
    Rows rows = m_rows;
    // The new row goes right below the given one, or to the end when there is none or its id is
    // unknown.
    qsizetype at = rows.size();
    if (after) {
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (rows[i]->id() == *after) {
                at = i + 1;
                break;
            }
        }
    }
    rows.insert(at, makeRow(*condition));
    setRows(rows);
}

void SmartListEditorViewModel::removeRow(const QUuid& id)
{
    if (!m_canRemoveRow)
        return;
    Rows rows = m_rows;
    // An unknown id removes nothing, and setRows then sees equal rows and stays silent.
    rows.removeIf([&id](const SmartListPredicateRowPtr& row) { return row->id() == id; });
    setRows(rows);
}

FilterRule SmartListEditorViewModel::buildFilterRule() const
{
    FilterRule rule;
    rule.ruleName = m_ruleName.trimmed();
    rule.composeType = m_composeType;
    for (const SmartListPredicateRowPtr& row : m_rows)
        rule.predicateTypes << row->predicate();
    return rule;
}

SmartListPredicateRowPtr SmartListEditorViewModel::makeRow(const PredicateType& predicate) const
{
    // A fresh id tells apart even rows with equal conditions, which adding and removing rely on.
    return std::make_shared<SmartListPredicateRow>(QUuid::createUuid(), predicate, m_defaultAppBundleID,
                                                   QDateTime::currentDateTimeUtc());
}

void SmartListEditorViewModel::refreshState()
{
    // A name of spaces alone doesn't count, as buildFilterRule would trim it to nothing.
    const bool canSave = !m_ruleName.trimmed().isEmpty() && !m_rows.isEmpty();
    const bool canAddRow = m_composeType == ComposeType::any || m_rows.size() < qsizetype(PredicateType::allKinds.size());
    // The last row can't be removed: two rows allow it, one doesn't.
    const bool canRemoveRow = m_rows.size() >= 2;
    // Each flag is stored before its signal, so a receiver that reads it back gets the new value.
    if (m_canSave != canSave) {
        m_canSave = canSave;
        emit canSaveChanged(canSave);
    }
    if (m_canAddRow != canAddRow) {
        m_canAddRow = canAddRow;
        emit canAddRowChanged(canAddRow);
    }
    if (m_canRemoveRow != canRemoveRow) {
        m_canRemoveRow = canRemoveRow;
        emit canRemoveRowChanged(canRemoveRow);
    }
}
