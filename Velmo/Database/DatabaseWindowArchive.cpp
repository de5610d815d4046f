// The database window's export and import of the library archive.
#include "Velmo/Database/DatabaseWindow.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "VelmoKit/Archive/LibraryArchive.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QSaveFile>

Q_DECLARE_LOGGING_CATEGORY(lcDatabaseView)

using namespace platform;

namespace {

// Gives the text that the alert and the log show for a captured exception. The pointer must not be
// null, as std::rethrow_exception requires; both callers test it first. Error is matched before
// std::exception, so its localized text is preferred to what().
QString describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString percent(double fraction)
{
    // The cast cuts instead of rounding, so 0.999 gives "99%". The clamp keeps a fraction such as
    // 1.2 or -0.1 within 0% and 100%.
    return QString::number(int(std::clamp(fraction, 0.0, 1.0) * 100)) + QLatin1Char('%');
}

} // namespace

QString DatabaseWindow::exportFileName() const
{
    // A clock supplied by the environment wins over the system's, so the name can be fixed for a
    // given moment.
    return libraryarchive::proposedFileName(m_environment.now ? m_environment.now() : QDateTime::currentDateTime());
}

// Ends the busy state and drops the sheet if there is one. It runs before the alerts, so that none
// appears while the sheet is still up.
void DatabaseWindow::endTransfer()
{
    m_transferring = false;
    if (m_progress) {
        m_progress->hide();
        // deleteLater leaves the sheet alive until the event loop gets to it, so the pointer is
        // cleared at once and later progress reports find no sheet.
        m_progress->deleteLater();
    }
    m_progress = nullptr;
}

void DatabaseWindow::exportArchive()
{
    // Export and import share this flag, so one transfer runs at a time. A refused call returns
    // without emitting transferFinished.
    if (m_transferring || !m_environment.store)
        return;
    m_transferring = true;
    m_progress = new DatabaseProgressSheet(localized(QStringLiteral("common.exporting"), QStringLiteral("Exporting...")), this);
    m_progress->setProgress(0, QStringLiteral("0%"));
    m_progress->open();
    // Only a normal list narrows the archive; the All list or a smart list
    // would export just their own members.
    std::optional<ObjectID> listID;
    if (m_pasteList)
        listID = m_pasteList->objectID();
    // The task is spawned on the main executor because it touches widgets after the await. The
    // window can be destroyed in the meantime, so it is held by a QPointer, while the store and
    // the rules are captured by themselves and not reached through it.
    spawn(mainExecutor(), TaskContext(),
          [self = QPointer<DatabaseWindow>(this), store = m_environment.store, rules = m_environment.contentRules,
           listID](const TaskContext&) -> QCoro::Task<void> {
              ArchiveExport archive;
              std::exception_ptr failure;
              try {
                  auto work = libraryarchive::makeArchiveData(*store, listID, rules);
                  archive = co_await work;
              } catch (...) {
                  failure = std::current_exception();
              }
              if (!self)
                  co_return;
              if (failure) {
                  const QString error = describe(failure);
                  qCCritical(lcDatabaseView, "Failed to export content: %s", qUtf8Printable(error));
                  self->endTransfer();
                  self->showAlert(localized(QStringLiteral("common.export-failed"), QStringLiteral("Export Failed")), error);
                  emit self->transferFinished();
                  co_return;
              }
              if (self->m_progress)
                  self->m_progress->setProgress(1, QStringLiteral("Almost done, Please wait..."));
              const QString message =
                  platform::localizedCount(QStringLiteral("common.%d-items-exported"), QStringLiteral("%lld item exported."),
                                           QStringLiteral("%lld items exported."), archive.itemCount);
              // endTransfer takes the sheet away before the file dialog opens, but it also clears
              // the busy flag. The flag is set again next because the dialog runs its own event
              // loop, in which another export or import could be started.
              self->endTransfer();
              // The file is written while the window waits, behind the sheet's alert.
              self->m_transferring = true;
              QString path;
              if (self->m_environment.chooseExportFile) {
                  path = self->m_environment.chooseExportFile(self, self->exportFileName());
              } else {
                  path = QFileDialog::getSaveFileName(
                      self, localized(QStringLiteral("common.export"), QStringLiteral("Export")),
                      QDir::home().filePath(self->exportFileName()),
                      QStringLiteral("JSON (*.json);;%1 (*.txt)")
                          .arg(localized(QStringLiteral("database-view.plain-text"), QStringLiteral("Plain text"))));
              }
              // The window may have been destroyed while the dialog was open, so self is tested
              // again before a member is used.
              if (!self)
                  co_return;
              self->m_transferring = false;
              if (path.isEmpty()) {
                  emit self->transferFinished();
                  co_return;
              }
              // QSaveFile writes to a temporary file and replaces the target in commit(), so a
              // failure before that leaves an existing file at this path as it was.
              QSaveFile file(path);
              // The steps run in order and stop at the first failure, so the permissions are
              // narrowed before a byte is written and commit() is reached only after a complete
              // write. A short write counts as a failure too.
              QString error;
              // The whole history: readable by the user only.
              if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
                  error = file.errorString();
              else if (file.write(archive.data) != archive.data.size())
                  error = file.errorString();
              else if (!file.commit())
                  error = file.errorString();
              if (!error.isEmpty()) {
                  qCCritical(lcDatabaseView, "Failed to save file: %s", qUtf8Printable(error));
                  self->showAlert(localized(QStringLiteral("common.export-failed"), QStringLiteral("Export Failed")), error);
              } else {
                  qCInfo(lcDatabaseView, "Saved to %s", qUtf8Printable(QUrl::fromLocalFile(path).toString()));
                  self->showAlert(localized(QStringLiteral("common.export-successful"), QStringLiteral("Export Successful")),
                                  message);
              }
              emit self->transferFinished();
          });
}

void DatabaseWindow::importArchive()
{
    if (m_transferring || !m_environment.store)
        return;
    QString path;
    if (m_environment.chooseImportFile) {
        path = m_environment.chooseImportFile(this);
    } else {
        path = QFileDialog::getOpenFileName(
            this, localized(QStringLiteral("common.import"), QStringLiteral("Import")), QDir::homePath(),
            QStringLiteral("%1 (*.json *.txt);;JSON (*.json);;%2 (*.txt);;%3 (*)")
                .arg(localized(QStringLiteral("database-view.archives"), QStringLiteral("Archives")),
                     localized(QStringLiteral("database-view.plain-text"), QStringLiteral("Plain text")),
                     localized(QStringLiteral("database-view.all-files"), QStringLiteral("All files"))));
    }
    if (path.isEmpty()) {
        emit transferFinished();
        return;
    }
    importFile(path);
}

// Starts the import and returns while it is still running; the outcome comes as an alert followed
// by transferFinished. The guard is checked again here because importArchive() does not set the
// flag while its file dialog is open.
void DatabaseWindow::importFile(const QString& path)
{
    if (m_transferring || !m_environment.store)
        return;
    qCInfo(lcDatabaseView, "Importing content from: %s", qUtf8Printable(QUrl::fromLocalFile(path).toString()));
    m_transferring = true;
    m_progress = new DatabaseProgressSheet(localized(QStringLiteral("common.importing"), QStringLiteral("Importing...")), this);
    m_progress->setProgress(0, percent(0));
    m_progress->open();
    spawn(mainExecutor(), TaskContext(),
          [self = QPointer<DatabaseWindow>(this), store = m_environment.store, rules = m_environment.contentRules,
           path](const TaskContext&) -> QCoro::Task<void> {
              ArchiveImportReport report;
              std::exception_ptr failure;
              try {
                  // A progress report may come when the window or its sheet is already gone, so
                  // both are tested each time.
                  auto work = libraryarchive::importArchive(path, *store, rules, [self](double fraction) {
                      if (self && self->m_progress)
                          self->m_progress->setProgress(fraction, percent(fraction));
                  });
                  report = co_await work;
              } catch (...) {
                  failure = std::current_exception();
              }
              if (!self)
                  co_return;
              self->endTransfer();
              if (failure) {
                  const QString error = describe(failure);
                  qCCritical(lcDatabaseView, "Failed to import content: %s", qUtf8Printable(error));
                  self->showAlert(localized(QStringLiteral("common.import-failed"), QStringLiteral("Import Failed")), error);
              } else {
                  // The items this import inserted; those already stored are not counted.
                  self->showAlert(
                      localized(QStringLiteral("common.import-successful"), QStringLiteral("Import Successful")),
                      platform::localizedCount(QStringLiteral("common.%d-items-imported"), QStringLiteral("%lld item imported."),
                                               QStringLiteral("%lld items imported."), report.itemsAdded));
              }
              // Emitted last, after the sheet is gone and the alert is up, so a listener finds the
              // final state.
              emit self->transferFinished();
          });
}
