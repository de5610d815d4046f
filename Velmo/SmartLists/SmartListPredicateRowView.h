#pragma once

#include "Velmo/SmartLists/SmartListAppOption.h"
#include "Velmo/SmartLists/SmartListPredicateRow.h"

#include <QToolButton>
#include <QWidget>

class QComboBox;
class QDateEdit;
class QFrame;
class QLineEdit;

// A round symbol button of a condition row: its theme icon (or a drawn
// circle) in one tint, at 35 % opacity while disabled.
class PredicateActionButton : public QToolButton {
    Q_OBJECT
public:
    enum class Symbol { remove, add };
    PredicateActionButton(Symbol symbol, QWidget* parent = nullptr);

    void setTint(const QColor& tint);
    const QColor& tint() const { return m_tint; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol m_symbol;
    QColor m_tint;
};

// One condition of the smart-list editor: the kind menu, the value editor of
// that kind, and the remove and add buttons. Every control writes one value
// of the row at once; a change of the row updates its control without
// writing it back. The buttons only ask (removeRequested, addRequested):
// the editor decides. Main thread only.
class SmartListPredicateRowView : public QWidget {
    Q_OBJECT
public:
    SmartListPredicateRowView(SmartListPredicateRowPtr row, QList<SmartListAppOption> appOptions,
                              QWidget* parent = nullptr);

    const SmartListPredicateRowPtr& row() const { return m_row; }

    void setCanAdd(bool canAdd);
    void setCanRemove(bool canRemove);
    // A divider under the row, inset 12 from the leading edge.
    void setShowsDivider(bool showsDivider);
    bool showsDivider() const { return m_showsDivider; }

    QComboBox* kindMenu() const { return m_kindMenu; }
    QComboBox* applicationMenu() const { return m_applicationMenu; }
    QComboBox* dateMenu() const { return m_dateMenu; }
    QDateEdit* dateEditor() const { return m_dateEditor; }
    QComboBox* contentTypeMenu() const { return m_contentTypeMenu; }
    QLineEdit* keywordsField() const { return m_keywordsField; }
    QLineEdit* fileExtensionField() const { return m_fileExtensionField; }
    PredicateActionButton* removeButton() const { return m_removeButton; }
    PredicateActionButton* addButton() const { return m_addButton; }

signals:
    void addRequested();
    void removeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showValueEditor();
    void fillApplicationMenu();
    void fillContentTypeMenu();
    void showDateSelection();
    void showStaticDate();
    void updateTints();

    SmartListPredicateRowPtr m_row;
    QList<SmartListAppOption> m_appOptions;
    QComboBox* m_kindMenu = nullptr;
    QComboBox* m_applicationMenu = nullptr;
    QComboBox* m_dateMenu = nullptr;
    QDateEdit* m_dateEditor = nullptr;
    QComboBox* m_contentTypeMenu = nullptr;
    QLineEdit* m_keywordsField = nullptr;
    QLineEdit* m_fileExtensionField = nullptr;
    PredicateActionButton* m_removeButton = nullptr;
    PredicateActionButton* m_addButton = nullptr;
    QFrame* m_divider = nullptr;
    bool m_showsDivider = true;
};
