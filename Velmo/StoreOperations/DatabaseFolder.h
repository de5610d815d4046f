#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <functional>

class QMessageBox;
class QWidget;
namespace platform { class UserDefaults; }

// Moving the store to a folder the user chooses. The choice is recorded in
// the standard defaults and applied at the next start, before the store is
// opened: the store folder is copied into "<chosen>/Documents", the copy is
// checked byte for byte and by SQLite, and only then does
// "custom-documents-url" name the chosen folder. A chosen folder that holds a
// database already is opened instead, after the same SQLite check. Nothing is
// ever deleted or overwritten; a failure leaves the current store in use.
namespace databasefolder {

// Standard-defaults key of a chosen folder not yet in use (a file URL).
inline const QString pendingKey = QStringLiteral("pending-documents-url");

// A folder's URL as stored: a file URL with a trailing slash.
QString folderURLString(const QString& folder);

// What a choice of folder leads to.
struct Choice {
    enum class Kind {
        move,           // the store is copied there at the next start
        openExisting,   // the folder holds a database; it is used at the next start
        refused,        // see `reason`; nothing was recorded
    };
    Kind kind = Kind::refused;
    QString currentFolder;  // the store folder in use ("…/Documents")
    QString chosenFolder;   // as chosen, cleaned
    QString reason;
};

// Looks at `chosenFolder` against the store folder in use; records nothing.
Choice examine(const QString& chosenFolder);
// Records an accepted choice (move or openExisting) under `pendingKey`.
void record(const Choice& choice, platform::UserDefaults& standard);

// The outcome of the start-up step.
struct Outcome {
    enum class Kind { none, moved, opened, failed };
    Kind kind = Kind::none;
    QString from;   // the store folder before
    QString to;     // the store folder asked for
    QString error;  // when failed
};

struct Hooks {
    // Runs between the copy and its check (tests break the copy here).
    std::function<void(const QString& stagingFolder)> afterCopy;
};

// At start-up, before the store is opened: applies a recorded choice, once.
// Outcome::none when there is none.
Outcome applyPendingChange(platform::UserDefaults& standard, const Hooks& hooks = {});

// Alerts, not shown: the choice was recorded; the start-up outcome (none for
// Outcome::none); the choice was refused.
QMessageBox* makeChangedAlert(const Choice& choice, QWidget* parent = nullptr);
QMessageBox* makeOutcomeAlert(const Outcome& outcome, QWidget* parent = nullptr);
QMessageBox* makeRefusedAlert(const Choice& choice, QWidget* parent = nullptr);
// Asks before a folder holding a database is used; its "okButton" confirms.
QMessageBox* makeOpenExistingConfirmation(const Choice& choice, QWidget* parent = nullptr);

// Shows the folders selected in the desktop's file manager
// (org.freedesktop.FileManager1). False when no file manager answered.
bool revealInFileManager(const QStringList& folders, const QDBusConnection& bus = QDBusConnection::sessionBus());

// The menu command after the folder dialog: examines the choice, asks before
// using an existing database, records it, shows both folders and says what
// happens at the next start, in an alert it returns (shown, deleted on
// close; none when cancelled). `ask` answers a confirmation (default: modal).
QMessageBox* handleChosenFolder(const QString& chosenFolder, platform::UserDefaults& standard, QWidget* parent = nullptr,
                        const QDBusConnection& bus = QDBusConnection::sessionBus(),
                        std::function<bool(QMessageBox&)> ask = {});
// The menu command: a folder dialog (not modal), then handleChosenFolder.
void chooseDatabaseFolder(QWidget* parent = nullptr);
// At start-up: applyPendingChange on the standard defaults; tells the user
// what happened in an alert that does not block the start.
Outcome applyPendingChangeAtLaunch();

} // namespace databasefolder
