/*
 * Changes the folder that holds the database, in two stages separated by a restart. While the
 * program runs, a chosen folder is classified as refused, already holding a store, or a target for
 * a move, and an accepted choice is only written to the defaults under pendingKey. At the next
 * launch that value is taken out, the folder is classified again, and the store there is either
 * checked and adopted or created as a verified copy in a staging folder that is then renamed. The
 * custom folder setting is written last, after every check has passed, so a failure leaves the old
 * folder in use. The old folder itself is not deleted on any path.
 */
#include "Velmo/StoreOperations/DatabaseFolder.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusMessage>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

VELMO_LOGGING_CATEGORY(lcDatabaseFolder, "app.velmo.Velmo.AppDelegate")

namespace databasefolder {

namespace {

// The user picks the parent folder, not this one: choosing /srv/data puts the store at
// /srv/data/Documents/Velmo.sqlite.
const QString kDocuments = QStringLiteral("Documents");
const QString kStoreFile = QStringLiteral("Velmo.sqlite");
// Where a copy is made before it becomes "Documents"; only ever ours.
const QString kStaging = QStringLiteral("Documents.velmo-copy");

// The context string is part of the lookup key for translations, so changing it detaches every
// text here from its translation.
QString tr(const char* text)
{
    return QCoreApplication::translate("DatabaseFolder", text);
}

// canonicalFilePath() is empty for a path that does not exist, such as a "Documents" folder still
// to be made. The cleaned absolute path stands in then, so two missing paths do not compare as
// equal empty strings.
QString canonical(const QString& path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : resolved;
}

// The added slash keeps siblings apart: /srv/data2 starts with /srv/data but is not inside it.
// Both arguments are compared as plain text, so they have to be canonical already.
bool isInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// The reason is taken from errno as it stands on entry, so this belongs directly after a failed
// system call.
QString posixError(const QString& what, const QString& path)
{
    return QStringLiteral("%1 \"%2\": %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Flushing a folder makes the names in it durable, which flushing the files alone does not do. A
// read-only descriptor is enough for fsync, and O_DIRECTORY makes the open fail if the path is no
// longer a folder.
bool syncPath(const QString& path, bool folder)
{
    const int fd = ::open(QFile::encodeName(path).constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Copies one regular file, flushed to disk.
bool copyFile(const QString& from, const QString& to, QString& error)
{
    QFile source(from);
    QFile target(to);
    if (!source.open(QIODevice::ReadOnly)) {
        error = tr("Could not read \"%1\": %2").arg(from, source.errorString());
        return false;
    }
    // NewOnly makes the open fail when the target exists, so a copy never writes over a file.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        error = tr("Could not write \"%1\": %2").arg(to, target.errorString());
        return false;
    }
    // 1 << 20 is 1 MiB, so memory use stays the same however large the store is. The buffer can
    // start uninitialized because only the n bytes just read are written out.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        // A negative count is an error and zero is the end of the file; treating them alike would
        // pass off a cut-short copy as complete.
        const qint64 n = source.read(buffer.data(), buffer.size());
        if (n < 0) {
            error = tr("Could not read \"%1\": %2").arg(from, source.errorString());
            return false;
        }
        if (n == 0)
            break;
        if (target.write(buffer.constData(), n) != n) {
            error = tr("Could not write \"%1\": %2").arg(to, target.errorString());
            return false;
        }
    }
    // The order matters: flush() hands Qt's own buffer to the kernel, and fsync can only put on
    // disk what the kernel already has.
    if (!target.flush() || ::fsync(target.handle()) != 0) {
        error = posixError(tr("Could not write"), to);
        return false;
    }
    return true;
}

// The files and folders under `root`, relative, folders before their
// contents. The SQLite shared-memory index is left out: SQLite rebuilds it.
bool listTree(const QString& root, QStringList& folders, QStringList& files, QString& error)
{
    // Hidden and System bring in dot files, broken links and special files, so they reach the
    // check below instead of being skipped silently. Links to folders are not followed.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(info.filePath());
        // The link test is needed as well, because isDir() and isFile() answer for a link's
        // target. One such entry stops the whole listing, so nothing is left out of a copy
        // unnoticed.
        if (info.isSymLink() || (!info.isDir() && !info.isFile())) {
            error = tr("\"%1\" is neither a file nor a folder, so it cannot be copied").arg(info.filePath());
            return false;
        }
        // The comparison uses the relative path, so only the index beside the top-level store is
        // dropped. A "-wal" file is listed like any other, since it can hold committed changes
        // that are not yet in the main file.
        if (info.isDir())
            folders << relative;
        else if (relative != kStoreFile + QStringLiteral("-shm"))
            files << relative;
    }
    // A parent's path is a prefix of its children's, so plain sorting puts "a" before "a/b".
    std::sort(folders.begin(), folders.end());
    return true;
}

// Returns no value when the file cannot be read, which keeps that case apart from the valid digest
// of an empty file.
std::optional<QByteArray> digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    return hash.result();
}

// SQLite's own check of a store file: true when it reports "ok".
bool storeIsSound(const QString& path, QString& error)
{
    sqlite3* db = nullptr;
    const QByteArray file = QFile::encodeName(path);
    // Without the create flag a missing file is an error rather than a new, empty and therefore
    // sound database. Write access lets SQLite rebuild the shared-memory index that listTree
    // leaves out.
    int rc = sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Has to come before the check: SQLite can verify the order of an index with a custom
    // collation only if that collation is registered on this connection.
    if (rc == SQLITE_OK)
        rc = platform::addStoreCollations(db);
    QString result;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
        // An intact database yields a single row "ok". Otherwise the first row describes a
        // problem, and that text ends up in the error shown to the user.
        if (rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        else
            result = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(statement);
    } else {
        // SQLite usually hands back a handle even when opening fails, and the handle carries the
        // more exact message. It is null only when none could be allocated, and the close below
        // accepts null.
        result = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
    sqlite3_close_v2(db);
    if (result == QLatin1String("ok"))
        return true;
    error = tr("The database \"%1\" failed its check: %2").arg(path, result);
    return false;
}

// Copies the store folder into `staging` and checks the copy.
bool copyAndVerify(const QString& from, const QString& staging, const Hooks& hooks, QString& error)
{
    QStringList folders;
    QStringList files;
    // Listed before anything is created, so an entry that cannot be copied fails the attempt
    // without leaving a staging folder.
    if (!listTree(from, folders, files, error))
        return false;
    if (!platform::paths::makePrivateDirectory(staging)) {
        error = tr("Could not create \"%1\"").arg(staging);
        return false;
    }
    const QDir source(from);
    const QDir target(staging);
    // copyFile does not create parent folders, so all of them have to exist first. This also
    // carries over empty folders, which no file would bring along.
    for (const QString& folder : folders) {
        if (!QDir().mkpath(target.filePath(folder))) {
            error = tr("Could not create \"%1\"").arg(target.filePath(folder));
            return false;
        }
    }
    for (const QString& file : files) {
        if (!copyFile(source.filePath(file), target.filePath(file), error))
            return false;
    }
    // Placed between copying and checking, so whatever the hook changes in the staging folder is
    // met by the checks below.
    if (hooks.afterCopy)
        hooks.afterCopy(staging);
    // Reads both sides again from their paths, which also catches a source file that changed after
    // it was copied. A file that cannot be read on either side counts as a mismatch, tested before
    // the digests are dereferenced.
    for (const QString& file : files) {
        const auto original = digest(source.filePath(file));
        const auto copy = digest(target.filePath(file));
        if (!original || !copy || *original != *copy) {
            error = tr("The copy of \"%1\" does not match the original").arg(source.filePath(file));
            return false;
        }
    }
    QStringList copiedFolders;
    QStringList copiedFiles;
    if (!listTree(staging, copiedFolders, copiedFiles, error))
        return false;
    // Every listed file has matched by now, so equal counts mean nothing extra is in the copy: 3
    // listed and 4 found is a failure. Counted before the database is opened, because SQLite may
    // add or remove files next to it.
    if (copiedFiles.size() != files.size()) {
        error = tr("The copy in \"%1\" does not hold the same files as \"%2\"").arg(staging, from);
        return false;
    }
    // A folder without a store file passes with the digests alone.
    if (QFileInfo::exists(target.filePath(kStoreFile)) && !storeIsSound(target.filePath(kStoreFile), error))
        return false;
    // copyFile has flushed the contents; this flushes the folder entries that name them, before
    // the caller renames the staging folder.
    for (const QString& folder : copiedFolders)
        syncPath(target.filePath(folder), true);
    if (!syncPath(staging, true)) {
        error = posixError(tr("Could not write"), staging);
        return false;
    }
    return true;
}

// Works on a copy of the choice, so the folders already filled in stay available to the alerts.
Choice refused(Choice choice, const QString& reason)
{
    choice.kind = Choice::Kind::refused;
    choice.reason = reason;
    return choice;
}

} // namespace

QString folderURLString(const QString& folder)
{
    QString url = QUrl::fromLocalFile(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())).toString(QUrl::FullyEncoded);
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

// Only looks and changes nothing on disk, so it can run both when the folder is picked and again
// at launch. The first check that applies decides, and the folders are filled in before any
// refusal so that messages can name them.
Choice examine(const QString& chosenFolder)
{
    Choice choice;
    choice.currentFolder = AppGroupPersistentContainer::defaultDirectoryURL();
    choice.chosenFolder = QDir::cleanPath(QFileInfo(chosenFolder).absoluteFilePath());
    const QFileInfo chosen(choice.chosenFolder);
    if (!chosen.isDir())
        return refused(choice, tr("\"%1\" is not a folder.").arg(choice.chosenFolder));
    const QString current = canonical(choice.currentFolder);
    const QString documents = QDir(choice.chosenFolder).filePath(kDocuments);
    // Compared in canonical form, so reaching the current folder through a link is recognised as
    // well. With the store in /srv/data/Documents, choosing /srv/data ends here.
    if (canonical(documents) == current)
        return refused(choice, tr("The database is already in \"%1\".").arg(choice.currentFolder));
    // A move into the database folder would copy the tree into itself.
    if (isInside(canonical(choice.chosenFolder), current))
        return refused(choice, tr("\"%1\" is inside the database folder \"%2\".").arg(choice.chosenFolder, choice.currentFolder));
    // The file's presence is enough at this point; applyPendingChange checks its contents before
    // using it.
    if (QFileInfo::exists(QDir(documents).filePath(kStoreFile))) {
        choice.kind = Choice::Kind::openExisting;
        return choice;
    }
    const QFileInfo existing(documents);
    // exists() is false for a link whose target is gone, hence the separate link test. An empty
    // real folder is accepted, because applyPendingChange can remove it, but a single hidden file
    // already makes it count as occupied.
    if (existing.exists() || existing.isSymLink()) {
        if (!existing.isDir() || existing.isSymLink() || !QDir(documents).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            return refused(choice, tr("\"%1\" already holds a \"Documents\" folder that is not a Velmo database.")
                                       .arg(choice.chosenFolder));
    }
    // Creating the staging folder and renaming it need write and search permission on the chosen
    // folder itself.
    if (::access(QFile::encodeName(choice.chosenFolder).constData(), W_OK | X_OK) != 0)
        return refused(choice, tr("Velmo cannot write to \"%1\".").arg(choice.chosenFolder));
    choice.kind = Choice::Kind::move;
    return choice;
}

// Keeps only the chosen parent folder, not the kind of choice, which is worked out again at
// launch. A refused choice leaves an earlier pending value as it was.
void record(const Choice& choice, platform::UserDefaults& standard)
{
    if (choice.kind == Choice::Kind::refused)
        return;
    standard.setString(pendingKey, folderURLString(choice.chosenFolder));
}

// Copies the store's files directly, so it belongs before the store is opened: a write during the
// copy would make the digests differ and fail the move.
Outcome applyPendingChange(platform::UserDefaults& standard, const Hooks& hooks)
{
    const std::optional<QString> pending = standard.string(pendingKey);
    if (!pending)
        return {};
    // Tried once: a start that does not get through does not try again.
    standard.remove(pendingKey);
    Outcome outcome;
    // Read before the custom folder setting is written below, so it names the folder in use until
    // now.
    outcome.from = AppGroupPersistentContainer::defaultDirectoryURL();
    const QUrl url(*pending);
    if (!url.isValid() || !url.isLocalFile()) {
        outcome.kind = Outcome::Kind::failed;
        outcome.error = tr("\"%1\" is not a folder.").arg(*pending);
        return outcome;
    }
    // The folder may have changed since it was recorded. A recorded move can turn out refused, for
    // example when the disk is not mounted, or find a store that has appeared there.
    const Choice choice = examine(url.toLocalFile());
    outcome.to = QDir(choice.chosenFolder).filePath(kDocuments);
    // Captures outcome by reference, so both folders set so far travel with the error. No failing
    // path has written the custom folder setting.
    const auto fail = [&](const QString& error) {
        outcome.kind = Outcome::Kind::failed;
        outcome.error = error;
        qCWarning(lcDatabaseFolder).noquote() << "The database folder was not changed:" << error;
        return outcome;
    };
    switch (choice.kind) {
    case Choice::Kind::refused:
        return fail(choice.reason);
    case Choice::Kind::openExisting: {
        QString error;
        // Checked before the setting is written, so a damaged store is not adopted and the program
        // stays with the current one.
        if (!storeIsSound(QDir(outcome.to).filePath(kStoreFile), error))
            return fail(error);
        standard.setString(AppGroupPersistentContainer::customDocumentsURLKey, folderURLString(choice.chosenFolder));
        outcome.kind = Outcome::Kind::opened;
        qCInfo(lcDatabaseFolder).noquote() << "Using the database in" << outcome.to << "; the one in" << outcome.from
                                           << "is kept";
        return outcome;
    }
    case Choice::Kind::move:
        break;
    }
    // Sits beside the final "Documents" folder because rename works only within one file system. A
    // leftover from an interrupted start is removed first, as copyFile refuses existing targets.
    const QString staging = QDir(choice.chosenFolder).filePath(kStaging);
    if (QFileInfo::exists(staging) && !QDir(staging).removeRecursively())
        return fail(tr("Could not remove the unfinished copy \"%1\".").arg(staging));
    QString error;
    bool ok = copyAndVerify(outcome.from, staging, hooks, error);
    // rmdir removes only an empty folder, so files that appeared there after the examination make
    // this step fail instead of being deleted.
    if (ok && QFileInfo(outcome.to).isDir() && !QDir().rmdir(outcome.to)) {
        error = posixError(tr("Could not replace the empty folder"), outcome.to);
        ok = false;
    }
    // The rename makes the whole copy appear under its final name in one step, so a half-filled
    // "Documents" folder is never visible.
    if (ok && ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(outcome.to).constData()) != 0) {
        error = posixError(tr("Could not rename"), staging);
        ok = false;
    }
    if (!ok) {
        // The error text is already composed, so the cleanup cannot alter it. Only the staging
        // folder is removed; the source is untouched.
        QDir(staging).removeRecursively();
        return fail(error);
    }
    // Flushes the new name to disk before the setting that relies on it is written.
    syncPath(choice.chosenFolder, true);
    standard.setString(AppGroupPersistentContainer::customDocumentsURLKey, folderURLString(choice.chosenFolder));
    outcome.kind = Outcome::Kind::moved;
    qCInfo(lcDatabaseFolder).noquote() << "The database was copied from" << outcome.from << "to" << outcome.to;
    return outcome;
}

// Speaks of what the next start will do, since only the pending value exists at this point. Meant
// for accepted choices: every kind except openExisting gets the text about copying.
QMessageBox* makeChangedAlert(const Choice& choice, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Velmo"));
    box->setText(QStringLiteral("Database folder has been changed"));
    const QString chosen = QDir(choice.chosenFolder).filePath(kDocuments);
    if (choice.kind == Choice::Kind::openExisting)
        box->setInformativeText(tr("Next Step: Restart Velmo to apply these changes. Velmo then uses the database in "
                                   "\"%1\"; the database in \"%2\" is kept.").arg(chosen, choice.currentFolder));
    else
        box->setInformativeText(tr("Next Step: Restart Velmo to apply these changes. Velmo then copies the "
                                   "\"Documents\" folder in \"%1\" to \"%2\", checks the copy and uses it; the folder "
                                   "in \"%1\" is kept.").arg(choice.currentFolder, choice.chosenFolder));
    box->addButton(QMessageBox::Ok);
    return box;
}

QMessageBox* makeOutcomeAlert(const Outcome& outcome, QWidget* parent)
{
    // Nothing was pending, so there is nothing to tell; callers have to expect null.
    if (outcome.kind == Outcome::Kind::none)
        return nullptr;
    auto* box = new QMessageBox(parent);
    box->setWindowTitle(QStringLiteral("Velmo"));
    box->addButton(QMessageBox::Ok);
    switch (outcome.kind) {
    case Outcome::Kind::moved:
        box->setIcon(QMessageBox::Information);
        box->setText(tr("The database has moved"));
        box->setInformativeText(tr("Velmo now uses the database in \"%1\". The previous copy in \"%2\" is kept; "
                                   "remove it when you no longer need it.").arg(outcome.to, outcome.from));
        break;
    case Outcome::Kind::opened:
        box->setIcon(QMessageBox::Information);
        box->setText(tr("Database folder has been changed"));
        box->setInformativeText(tr("Velmo now uses the database in \"%1\". The database in \"%2\" is kept.")
                                    .arg(outcome.to, outcome.from));
        break;
    // Reached by a failure. It names the old folder, because that is the one still in use.
    default:
        box->setIcon(QMessageBox::Warning);
        box->setText(tr("The database folder was not changed"));
        box->setInformativeText(tr("%1\n\nVelmo goes on using the database in \"%2\".").arg(outcome.error, outcome.from));
        break;
    }
    return box;
}

QMessageBox* makeRefusedAlert(const Choice& choice, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Velmo"));
    box->setText(tr("This folder cannot hold the database"));
    box->setInformativeText(choice.reason);
    box->addButton(QMessageBox::Ok);
    return box;
}

QMessageBox* makeOpenExistingConfirmation(const Choice& choice, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Velmo"));
    box->setText(tr("This folder already holds a Velmo database"));
    box->setInformativeText(tr("Use the database in \"%1\" from the next start? The database in \"%2\" stays where "
                               "it is and is not copied.")
                                .arg(QDir(choice.chosenFolder).filePath(kDocuments), choice.currentFolder));
    QPushButton* ok = box->addButton(tr("Use It"), QMessageBox::AcceptRole);
    // handleChosenFolder finds the accepting button by this name, so the two strings have to
    // change together.
    ok->setObjectName(QStringLiteral("okButton"));
    box->addButton(QMessageBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    box->setDefaultButton(ok);
    return box;
}

// True means the message was handed to the bus, not that a file manager answered or opened a
// window.
bool revealInFileManager(const QStringList& folders, const QDBusConnection& bus)
{
    if (!bus.isConnected()) {
        qCInfo(lcDatabaseFolder) << "No session bus: the folders are not shown";
        return false;
    }
    QStringList uris;
    for (const QString& folder : folders)
        uris << folderURLString(folder);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();
    // Not waited for: a file manager that starts slowly holds nothing up.
    return QDBusConnection(bus).send(call);
}

// Returns the alert already shown, or null when the user declines to use an existing store, in
// which case nothing is recorded.
QMessageBox* handleChosenFolder(const QString& chosenFolder, platform::UserDefaults& standard, QWidget* parent,
                                const QDBusConnection& bus, std::function<bool(QMessageBox&)> ask)
{
    const Choice choice = examine(chosenFolder);
    QMessageBox* alert = nullptr;
    if (choice.kind == Choice::Kind::refused) {
        alert = makeRefusedAlert(choice, parent);
    } else {
        if (choice.kind == Choice::Kind::openExisting) {
            // Has a parent but is deleted on leaving the block, also on the early return; its
            // destructor takes it off the parent's list of children.
            std::unique_ptr<QMessageBox> question(makeOpenExistingConfirmation(choice, parent));
            // A given ask decides in place of the dialog. Otherwise the comma operator runs exec()
            // first, and only then is the clicked button compared, so Cancel or closing the box
            // counts as no.
            const bool confirmed = ask ? ask(*question)
                                       : (question->exec(), question->clickedButton()
                                              == question->findChild<QAbstractButton*>(QStringLiteral("okButton")));
            if (!confirmed)
                return nullptr;
        }
        record(choice, standard);
        // The result is not used: without a session bus the folders are not shown, but the change
        // stays recorded.
        revealInFileManager({choice.currentFolder, choice.chosenFolder}, bus);
        alert = makeChangedAlert(choice, parent);
    }
    // The box deletes itself when closed, so the returned pointer is valid only until then.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->show();
    return alert;
}

void chooseDatabaseFolder(QWidget* parent)
{
    auto* dialog = new QFileDialog(parent, QStringLiteral("Select a new folder as the default Database Folder"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Runs only when a folder is accepted, so cancelling changes nothing. The dialog is a child of
    // parent and goes with it, taking this connection along, so the captured pointer is not used
    // after parent is gone.
    QObject::connect(dialog, &QFileDialog::fileSelected, [parent](const QString& folder) {
        if (!folder.isEmpty())
            handleChosenFolder(folder, platform::UserDefaults::standard(), parent);
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// Needs the application object to exist, since it may build a message box. The box is shown
// without waiting, so startup goes on behind it, and having no parent it relies on deleting itself
// when closed.
Outcome applyPendingChangeAtLaunch()
{
    const Outcome outcome = applyPendingChange(platform::UserDefaults::standard());
    if (QMessageBox* alert = makeOutcomeAlert(outcome)) {
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->show();
    }
    return outcome;
}

} // namespace databasefolder
