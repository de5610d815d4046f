/*
 * Puts a modal question before each of two destructive store commands and, on OK, runs the
 * matching storeoperations call as a coroutine on the main executor. The boolean result tells
 * whether the user agreed, not whether the erasing succeeded; that comes later through the failure
 * alert and the `finished` callback. Because the coroutine keeps a reference to the store after
 * the confirm call has returned, the store must stay alive until `finished` runs.
 */
#include "Velmo/StoreOperations/StoreConfirmations.h"

#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Localization.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/StoreOperations/StoreOperations.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

Q_LOGGING_CATEGORY(lcStoreConfirmations, "app.velmo.Velmo.AppDelegate")

using namespace platform;

namespace storeconfirmations {

namespace {

const QString kWarningSign = QString::fromUtf8("\u26A0\uFE0F");

bool ask(Kind kind, QWidget* parent)
{
    // Owned here even when it has a parent, so the alert goes away on return instead of staying
    // among the parent's children until that window closes.
    std::unique_ptr<QMessageBox> alert(makeConfirmation(kind, parent));
    if (parent)
        parent->activateWindow();
    alert->exec();
    // The button is recognised by its object name because its label is localized. A missing
    // clicked button counts as a refusal.
    return alert->clickedButton() && alert->clickedButton()->objectName() == QLatin1String("okButton");
}

// Returns without waiting for the deletion. `kind` and `finished` move into the coroutine, while
// `store` is captured by reference.
void erase(Kind kind, PersistenceController& store, Finished finished)
{
    spawn(mainExecutor(), TaskContext(), [kind, &store, finished = std::move(finished)](TaskContext) -> QCoro::Task<void> {
        std::optional<Error> failure;
        try {
            auto task = kind == Kind::resetDatabase ? storeoperations::deleteAllItems(store)
                                                    : storeoperations::deleteItemsNotInLists(store);
            co_await task;
        } catch (const Error& e) {
            // Kept outside the try block so that the log, the alert and the callback all work from
            // the same error.
            failure = e;
        }
        if (failure) {
            qCCritical(lcStoreConfirmations, kind == Kind::resetDatabase ? "Reset paste items failed: %s" : "Remove paste items failed: %s",
                       qUtf8Printable(failure->localizedDescription()));
            QMessageBox* alert = makeFailureAlert(kind, *failure);
            // open() returns at once and this alert has neither parent nor owner, so it has to
            // delete itself on closing.
            alert->setAttribute(Qt::WA_DeleteOnClose);
            alert->open();
        }
        // Does not wait for the failure alert to be closed. Success arrives as an empty optional;
        // an empty function is skipped, since calling one would throw.
        if (finished)
            finished(failure);
    });
}

} // namespace

// Without a parent the caller owns the returned alert.
QMessageBox* makeConfirmation(Kind kind, QWidget* parent)
{
    auto* alert = new QMessageBox(parent);
    alert->setIcon(QMessageBox::Warning);
    const bool reset = kind == Kind::resetDatabase;
    const QString title = reset ? localized(QStringLiteral("velmo.reset-database-warning-title"),
                                            kWarningSign + QStringLiteral(" The database will be reset ") + kWarningSign)
                                : localized(QStringLiteral("velmo.clean-items-warning-title"),
                                            kWarningSign + QStringLiteral(" All items will be removed ") + kWarningSign);
    alert->setText(title);
    alert->setInformativeText(
        reset ? localized(QStringLiteral("velmo.reset-database-warning-description"),
                          QStringLiteral("The database can not be recovered if you continue to reset."))
              : localized(QStringLiteral("velmo.clean-items-warning-description"),
                          QStringLiteral("The items can not be recovered if you continue to remove.")));
    alert->addButton(localized(QStringLiteral("common.ok-for-sure"), QStringLiteral("OK")), QMessageBox::AcceptRole)
        ->setObjectName(QStringLiteral("okButton"));
    auto* cancel = alert->addButton(localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Return and Escape both lead to Cancel, so a stray key press erases nothing.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    return alert;
}

QMessageBox* makeFailureAlert(Kind kind, const Error& error, QWidget* parent)
{
    auto* alert = new QMessageBox(parent);
    alert->setIcon(QMessageBox::Critical);
    alert->setText(kind == Kind::resetDatabase
                       ? localized(QStringLiteral("velmo.reset-database-failed"), QStringLiteral("The database could not be reset."))
                       : localized(QStringLiteral("velmo.clean-items-failed"), QStringLiteral("The items could not be removed.")));
    alert->setInformativeText(error.localizedDescription());
    alert->addButton(localized(QStringLiteral("common.ok"), QStringLiteral("OK")), QMessageBox::AcceptRole);
    return alert;
}

bool confirmResetDatabase(PersistenceController& store, WindowViewModel& windowViewModel, QWidget* parent, Finished finished)
{
    if (!ask(Kind::resetDatabase, parent))
        return false;
    // The request for the Sync pane goes out before the erasing is started, and not at all after a
    // refusal.
    WindowViewModel::PreferenceTab sync;
    sync.kind = WindowViewModel::PreferenceTab::Kind::sync;
    windowViewModel.showWindow.send(WindowViewModel::WindowType::preferences(sync));
    erase(Kind::resetDatabase, store, std::move(finished));
    return true;
}

bool confirmRemoveAllItems(PersistenceController& store, QWidget* parent, Finished finished)
{
    if (!ask(Kind::removeAllItems, parent))
        return false;
    erase(Kind::removeAllItems, store, std::move(finished));
    return true;
}

} // namespace storeconfirmations
