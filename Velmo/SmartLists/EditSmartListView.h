#pragma once

#include "Velmo/SmartLists/SmartListEditorViewModel.h"

#include <QList>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class SmartListPredicateRowView;

// The whole content of the smart-list editor: the list's name, a card with
// the any/all choice and the condition rows, and Cancel and Save. Every edit
// goes straight into the model it owns; Cancel and Save only call the
// model's actions. Main thread only.
class EditSmartListView : public QWidget {
    Q_OBJECT
public:
    explicit EditSmartListView(std::unique_ptr<SmartListEditorViewModel> viewModel, QWidget* parent = nullptr);
    ~EditSmartListView() override;

    SmartListEditorViewModel& viewModel() const { return *m_viewModel; }

    // Cancel: the model's onCancel, when set.
    void cancel();
    // Save: nothing while Save is not allowed or without onSave; else the
    // built rule to onSave.
    void save();

    QLineEdit* nameField() const { return m_nameField; }
    QComboBox* composeMenu() const { return m_composeMenu; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    QPushButton* saveButton() const { return m_saveButton; }
    QScrollArea* conditionsArea() const { return m_conditionsArea; }
    // The condition rows, in order.
    const QList<SmartListPredicateRowView*>& rowViews() const { return m_rowViews; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeNameSection();
    QWidget* makeConditionsCard();
    QWidget* makeFooter();
    void showRows();
    void showRowFlags();

    std::unique_ptr<SmartListEditorViewModel> m_viewModel;
    QLineEdit* m_nameField = nullptr;
    QComboBox* m_composeMenu = nullptr;
    QScrollArea* m_conditionsArea = nullptr;
    QVBoxLayout* m_rowsLayout = nullptr;
    QList<SmartListPredicateRowView*> m_rowViews;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    bool m_shown = false;
};
