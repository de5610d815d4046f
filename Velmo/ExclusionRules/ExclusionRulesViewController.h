#pragma once

#include "Platform/ObjectStore/FetchedResultsFeed.h"
#include "Velmo/ExclusionRules/ContentExclusionRulesView.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class ContentExcludeRuleStore;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QTabWidget;
class QToolButton;
namespace platform {
class Pasteboard;
class UserDefaults;
} // namespace platform

// What the exclusion-rules pane works on; empty members take the running
// program's own.
struct ExclusionRulesEnvironment {
    platform::ContextPtr context;                       // the store's view context
    std::shared_ptr<platform::UserDefaults> settings;   // the app-group suite
    ContentExcludeRuleStore* contentStore = nullptr;    // the shared rule store
    platform::Pasteboard* pasteboard = nullptr;         // the clipboard the By Content test reads
    QStringList applicationFolders;                     // where the chooser looks for desktop entries
    std::function<bool()> isDebugModifierHeld;          // Alt held as the pane is shown
    // Tells the user that a change could not be saved.
    std::function<void(QWidget* parent, const QString& message)> alert;
};

namespace exclusionrules {

// A size-limit text as megabytes, or why it is refused. "." and "," are
// both decimal marks ("2,5", "2.5", "1e2", "-1"); "" is 0. A text that reads
// as digits grouped by the locale's group separator ("1,500" under en_US,
// "1.000" under de_DE) is refused as ambiguous, as is anything not a number.
struct SizeLimitInput {
    std::optional<double> megabytes;
    QString refusal;  // what the person reads, when nothing is stored
};
SizeLimitInput parseSizeLimit(const QString& text, const QLocale& locale);
// The stored limit as shown: shortest form with a fractional digit, with
// the locale's decimal mark ("0.0", "2.5"; "2,5" under de_DE).
QString sizeLimitText(double megabytes, const QLocale& locale);

// The application of a desktop entry file (null for a file that is none);
// a new record is named as the entry shows in menus.
platform::ObjectPtr findOrCreateApplication(const QString& desktopEntryPath, platform::ManagedObjectContext& context);

// One application of the chooser: a desktop entry that is shown in menus.
struct ApplicationChoice {
    QString path;
    QString name;
    QString iconName;
};
// The shown applications of the folders (most important first; an id met
// again further down is left out), sorted by name.
QList<ApplicationChoice> applicationChoices(const QStringList& folders);

// The table's rows: the rules' applications, "Name (Disabled)" for an off rule.
class RuleRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit RuleRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
    void setRules(QList<platform::ObjectPtr> rules);
    platform::ObjectPtr rule(int row) const { return m_rules.value(row); }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QList<platform::ObjectPtr> m_rules;
};

} // namespace exclusionrules

// Chooses applications among the desktop entries: search, several at once,
// "Other…" for an entry file elsewhere. Entries are read, never run.
class ApplicationChooserDialog : public QDialog {
    Q_OBJECT
public:
    explicit ApplicationChooserDialog(const QStringList& folders, QWidget* parent = nullptr);
    QLineEdit* searchField() const { return m_search; }
    QListWidget* list() const { return m_list; }
    // The chosen entries' paths, in list order.
    QStringList chosenPaths() const;

private:
    void filter(const QString& text);
    void chooseOther();
    QLineEdit* m_search = nullptr;
    QListWidget* m_list = nullptr;
    QStringList m_other;
};

// The Exclusion Rules pane of the settings: By Apps (applications whose
// copies are not captured), By Content (the content rules) and Other Rules
// (capture switches and the size limit). Every change is stored at once.
// Main thread only.
class ExclusionRulesViewController : public QWidget {
    Q_OBJECT
public:
    explicit ExclusionRulesViewController(ExclusionRulesEnvironment environment = {}, QWidget* parent = nullptr);
    ~ExclusionRulesViewController() override;

    QTabWidget* tabView() const { return m_tabs; }
    QWidget* byAppsTab() const { return m_byApps; }
    QWidget* otherRulesTab() const { return m_otherRules; }
    ContentExclusionRulesView* byContentTab() const { return m_byContent; }
    QLabel* descriptionLabel() const { return m_description; }
    QListView* tableView() const { return m_table; }
    exclusionrules::RuleRowsModel* rows() const { return m_rows; }
    QToolButton* addButton() const { return m_add; }
    QToolButton* removeButton() const { return m_remove; }
    QCheckBox* checkBox(const QString& key) const;
    QLineEdit* sizeField() const { return m_sizeField; }
    QLabel* sizeProblemLabel() const { return m_sizeProblem; }
    bool debugMode() const { return m_debugMode; }
    ApplicationChooserDialog* chooser() const { return m_chooser; }

    // Inserts the By Content tab at index 1 once; later calls do nothing.
    void installContentRulesTab();
    // Shows the By Content tab.
    void selectContentTab();

    // Adds or re-enables the rules of these desktop entries (others are
    // skipped) and saves once; a failed save is rolled back and told.
    void excludeApplications(const QStringList& desktopEntryPaths);
    // Opens the application chooser.
    void chooseApplicationsToExclude();
    // Disables the selected rule (debug mode: deletes it, or its application
    // when that has no items) and saves.
    void removeSelectedRule();
    // Reads the Alt key into debugMode and fetches the rows again.
    void viewWillAppear();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeByAppsTab();
    QWidget* makeOtherRulesTab();
    void makeFetchedResultsController();
    void updateRemoveSegmentState();
    void sizeFieldChanged(const QString& text);
    bool save();

    ExclusionRulesEnvironment m_env;
    QTabWidget* m_tabs = nullptr;
    QWidget* m_byApps = nullptr;
    QWidget* m_otherRules = nullptr;
    QPointer<ContentExclusionRulesView> m_byContent;
    QLabel* m_description = nullptr;
    QListView* m_table = nullptr;
    exclusionrules::RuleRowsModel* m_rows = nullptr;
    QToolButton* m_add = nullptr;
    QToolButton* m_remove = nullptr;
    QHash<QString, QCheckBox*> m_checkBoxes;
    QLineEdit* m_sizeField = nullptr;
    QLabel* m_sizeProblem = nullptr;
    QPointer<ApplicationChooserDialog> m_chooser;
    std::unique_ptr<platform::FetchedResultsFeed> m_feed;
    bool m_debugMode = false;
};
