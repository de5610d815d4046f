#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ObjectID.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QDateTime>
#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class ContentExcludeRuleStore;
class DatabaseItemsModel;
class PersistenceController;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTableView;
namespace platform { class UserDefaults; }

// What the database window works with; tests replace the file choices.
struct DatabaseEnvironment {
    PersistenceController* store = nullptr;
    // The content-exclusion rules exported with the whole library and
    // imported from an archive; none: neither.
    ContentExcludeRuleStore* contentRules = nullptr;
    // Where to save an export (proposed name given); empty: cancelled.
    // Unset: a file dialog.
    std::function<QString(QWidget* parent, const QString& proposedName)> chooseExportFile;
    // Which archive to import; empty: cancelled. Unset: a file dialog.
    std::function<QString(QWidget* parent)> chooseImportFile;
    // The clock of the proposed export name; unset: now.
    std::function<QDateTime()> now;
    // Where the window's frame is kept ("database-window"); none: not kept.
    std::shared_ptr<platform::UserDefaults> settings;
};

// The modal progress of an export or import: a titled bar and a line of
// text, 300 × 100, that the user cannot close.
class DatabaseProgressSheet : public QDialog {
    Q_OBJECT
public:
    DatabaseProgressSheet(const QString& title, QWidget* parent);
    // `fraction` from 0 to 1.
    void setProgress(double fraction, const QString& text);
    QString text() const;
    int value() const;

    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QProgressBar* m_bar = nullptr;
    QLabel* m_text = nullptr;
};

// The stored items of one normal list (or of the whole history) as a
// searchable, sortable table whose rows can be deleted, with the toolbar
// that exports the library or imports an archive. Main thread only.
class DatabaseWindow : public QMainWindow {
    Q_OBJECT
public:
    enum class SearchScope { recordID, text };
    static constexpr QSize defaultSize{1024, 600};

    // `pasteList`: the list to show; only a normal list narrows the window.
    DatabaseWindow(DatabaseEnvironment environment, const platform::ObjectPtr& pasteList, QWidget* parent = nullptr);
    ~DatabaseWindow() override;

    // The scope's label, as shown and as its raw value.
    static QString rawValue(SearchScope scope);
    static std::optional<SearchScope> searchScope(const QString& rawValue);

    const platform::ObjectPtr& pasteList() const { return m_pasteList; }
    QString title() const;
    // "%lld items" for the rows shown.
    QString subtitle() const;

    DatabaseItemsModel* model() const { return m_model; }
    QTableView* table() const { return m_table; }
    QLineEdit* searchField() const { return m_searchField; }
    QComboBox* scopeBox() const { return m_scopeBox; }
    QAction* importAction() const { return m_importAction; }
    QAction* exportAction() const { return m_exportAction; }

    // Narrows the rows to the list's items whose text (or record ID) holds
    // the search text, case and accents ignored; all of the list's items
    // for an empty search.
    void updateSearchPredicate();
    // Deletes the shown items among `ids` and saves; a failed save takes
    // the deletions back and shows an alert. False when it failed.
    bool deleteItems(const QList<platform::ObjectID>& ids);
    // The context menu for rows `ids` (the clicked row or the selection):
    // empty for none, else Delete.
    QMenu* makeContextMenu(const QList<platform::ObjectID>& ids, QWidget* parent);

    // The proposed name of an export made now.
    QString exportFileName() const;
    // Builds the archive off the main thread behind the progress sheet, asks
    // where to save it and writes it; the outcome is told in an alert.
    void exportArchive();
    // Asks for an archive and imports it off the main thread behind the
    // progress sheet; the outcome is told in an alert.
    void importArchive();
    void importFile(const QString& path);

    // While an export or import runs: its progress; then null.
    DatabaseProgressSheet* progressSheet() const { return m_progress; }
    // The alert shown last while it is open.
    QMessageBox* alert() const { return m_alert; }

signals:
    // An export or import ended and its alert shows (or it was cancelled).
    void transferFinished();
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showAlert(const QString& title, const QString& message);
    void updateTitles();
    void saveFrame() const;
    void restoreFrame();
    QList<platform::ObjectID> rowsForContextMenu(const QPoint& position) const;
    void endTransfer();

    DatabaseEnvironment m_environment;
    platform::ObjectPtr m_pasteList;
    DatabaseItemsModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    QLineEdit* m_searchField = nullptr;
    QComboBox* m_scopeBox = nullptr;
    QLabel* m_countLabel = nullptr;
    QAction* m_importAction = nullptr;
    QAction* m_exportAction = nullptr;
    QPointer<DatabaseProgressSheet> m_progress;
    QPointer<QMessageBox> m_alert;
    bool m_transferring = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The one database window: opened from the main menu (whole history) and
// the list bar (that list); asked again while open, it comes forward with
// the list it has.
class DatabaseWindowRequests : public QObject {
    Q_OBJECT
public:
    DatabaseWindowRequests(DatabaseEnvironment environment, QObject* parent = nullptr);
    ~DatabaseWindowRequests() override;

    void showDatabaseWindow(const std::optional<PasteListRef>& list);
    DatabaseWindow* window() const { return m_window; }

private:
    DatabaseEnvironment m_environment;
    QPointer<DatabaseWindow> m_window;
};
