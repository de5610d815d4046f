#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/ExclusionRules/ExclusionRuleCandidates.h"

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class ContentExcludeRuleStore;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class WindowRouter;

namespace addexclusionrule {

// One line naming the item: its path ("~/…"), its text on one line (140
// characters), its title, its type name, else "Unknown".
QString makeItemSummary(const PasteItemExclusionSource& source, const std::optional<QString>& title,
                        const std::optional<QString>& baseTypeName, const QString& homeDirectory);
// The item's kind in words: the type's description, its name, else "Clipboard Item".
QString makeItemTypeDescription(const std::optional<QString>& baseTypeName);
// "Add Rule", or "Add 3 Rules" from two on.
QString addButtonTitle(int selectedCount);

} // namespace addexclusionrule

// The window's state: the item's banner texts and the candidates, which the
// rows tick and edit in place.
class AddExclusionRuleViewModel : public QObject {
    Q_OBJECT
public:
    AddExclusionRuleViewModel(QString itemSummary, QString itemTypeDescription,
                              QList<ExclusionRuleCandidate> candidates, QObject* parent = nullptr);

    QString itemSummary() const { return m_itemSummary; }
    QString itemTypeDescription() const { return m_itemTypeDescription; }
    const QList<ExclusionRuleCandidate>& candidates() const { return m_candidates; }
    // Replacing with an equal list tells no one.
    void setCandidates(const QList<ExclusionRuleCandidate>& candidates);
    void setSelected(int index, bool selected);
    // A pattern that is not blank ticks its candidate.
    void setPattern(int index, const QString& pattern);
    // Ticked candidates with a pattern that is not blank, in list order.
    QList<ExclusionRuleCandidate> selectedCandidates() const;
    // Hands the selected candidates to onConfirmHandler; nothing without any.
    void confirm();

    std::function<void()> onCancelHandler;
    std::function<void()> onManageRulesHandler;
    std::function<void(const QList<ExclusionRuleCandidate>&)> onConfirmHandler;

signals:
    void candidatesChanged();

private:
    QString m_itemSummary;
    QString m_itemTypeDescription;
    QList<ExclusionRuleCandidate> m_candidates;
};

// The window's content: the item's banner, the prompt, a row per candidate
// (tick, title, pattern field, explanation) and the footer with Manage
// Rules…, Cancel and Add.
class AddExclusionRuleView : public QWidget {
    Q_OBJECT
public:
    explicit AddExclusionRuleView(AddExclusionRuleViewModel& viewModel, QWidget* parent = nullptr);

    AddExclusionRuleViewModel& viewModel() const { return m_viewModel; }
    QLabel* typeLabel() const { return m_type; }
    QLabel* summaryLabel() const { return m_summary; }
    QLabel* noCandidatesLabel() const { return m_noCandidates; }
    QCheckBox* checkBox(int row) const { return m_checkBoxes.value(row); }
    // Null for a candidate that cannot be edited.
    QLineEdit* patternField(int row) const { return m_patternFields.value(row); }
    QLabel* titleLabel(int row) const { return m_titles.value(row); }
    QPushButton* manageRulesButton() const { return m_manage; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* addButton() const { return m_add; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void elideSummary();

    AddExclusionRuleViewModel& m_viewModel;
    QLabel* m_type = nullptr;
    QLabel* m_summary = nullptr;
    QLabel* m_noCandidates = nullptr;
    QList<QCheckBox*> m_checkBoxes;
    QList<QLineEdit*> m_patternFields;
    QList<QLabel*> m_titles;
    QPushButton* m_manage = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_add = nullptr;
    bool m_refreshing = false;
};

// The add-exclusion-rule window (object name "AddExclusionRule"): Escape
// cancels, Return adds while Add is enabled; closing it ends in `closing`.
class AddExclusionRuleWindow : public QDialog {
    Q_OBJECT
public:
    explicit AddExclusionRuleWindow(QWidget* parent = nullptr);
    void reject() override { close(); }

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;
};

// Turns one history item into exclusion rules: content candidates into rules
// of the content-rule store, the application candidate into an application
// rule of the item store. Main thread only.
class AddExclusionRuleWindowController : public QObject {
    Q_OBJECT
public:
    AddExclusionRuleWindowController(WindowViewModel& windowViewModel, platform::ContextPtr context,
                                     ContentExcludeRuleStore& contentStore, QObject* parent = nullptr);
    ~AddExclusionRuleWindowController() override;

    AddExclusionRuleWindow* window() const { return m_window; }
    AddExclusionRuleView* view() const { return m_view; }
    AddExclusionRuleViewModel* viewModel() const { return m_viewModel.get(); }

    // Shows the candidates of this item, replacing those of an earlier one.
    void configure(const platform::ObjectPtr& item);
    // Saves the candidates and closes the window. A failed save of the
    // application rules is rolled back and told; content rules stay.
    void save(const QList<ExclusionRuleCandidate>& candidates);
    void showWindow();

    // Tells the user that the application rules could not be saved.
    std::function<void(QWidget* parent, const QString& message)> alert;
    // This application's own identifier and the user's home folder.
    std::optional<QString> ownBundleID;
    QString homeDirectory;

private:
    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    ContentExcludeRuleStore& m_contentStore;
    AddExclusionRuleWindow* m_window = nullptr;
    QPointer<AddExclusionRuleView> m_view;
    std::unique_ptr<AddExclusionRuleViewModel> m_viewModel;
};

// Answers the add-exclusion-rule requests as the window router's handler:
// the first request makes the controller, each one configures it for its
// item; closing the window lets the controller go. Main thread only.
class AddExclusionRuleWindowRequests : public QObject {
    Q_OBJECT
public:
    // `contentStore`: the shared rule store when null.
    AddExclusionRuleWindowRequests(WindowViewModel& windowViewModel, platform::ContextPtr context,
                                   ContentExcludeRuleStore* contentStore = nullptr, QObject* parent = nullptr);
    ~AddExclusionRuleWindowRequests() override;

    void install(WindowRouter& router);
    // An item named by its object-ID URI data; a missing item opens nothing.
    void showAddExclusionRule(const QByteArray& item);
    AddExclusionRuleWindowController* controller() const { return m_controller.get(); }

private:
    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    ContentExcludeRuleStore* m_contentStore;
    std::unique_ptr<AddExclusionRuleWindowController> m_controller;
    platform::Cancellable m_closeRequests;
};
