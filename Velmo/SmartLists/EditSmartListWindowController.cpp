/*
 * Runs the smart-list editor window from the request to the close. EditSmartListWindowRequests
 * takes a request from the router, checks the list and keeps one controller, whose setUp puts a
 * new view and model into the window. The model's callbacks lead back into the controller, which
 * saves the rule or closes the window. Closing the window sends a close request through the window
 * view model, and EditSmartListWindowRequests answers it by letting the controller go. Steps that
 * would delete a widget still at work wait for the event loop.
 */
#include "Velmo/SmartLists/EditSmartListWindowController.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Velmo/SmartLists/EditSmartListView.h"
#include "Velmo/SmartLists/SmartListAppOption.h"
#include "Velmo/SmartLists/SmartListVocabulary.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Model/ItemsPredicate.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcEditSmartList, "app.velmo.Velmo.EditSmartListWindow")

using namespace platform;

EditSmartListWindow::EditSmartListWindow(QWidget* parent)
    : QDialog(parent)
{
    // A window of its own: in the task bar, with the usual buttons.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                   | Qt::WindowCloseButtonHint);
    setWindowTitle(localizedText("edit-smart-list.title", "Edit Smart List"));
    setModal(false);
    setSizeGripEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setMinimumSize(EditSmartListWindowController::minimumContentSize);
    resize(EditSmartListWindowController::contentSize);
}

// Takes ownership through the layout, which makes the window the content's parent. The old content
// is deleted at once, with its model and any unsaved edits, so this must not be called from one of
// its own signals.
void EditSmartListWindow::setContent(EditSmartListView* content)
{
    if (m_content) {
        layout()->removeWidget(m_content);
        delete m_content;
    }
    m_content = content;
    layout()->addWidget(content);
    setMinimumSize(EditSmartListWindowController::minimumContentSize);
}

// QDialog calls this for Escape and would hide the window itself. Here the path goes through the
// model's onCancel to close and closeEvent, so that closing is sent; without content nothing
// happens.
void EditSmartListWindow::reject()
{
    // Escape is the editor's Cancel, which decides what closes.
    if (m_content)
        m_content->cancel();
}

void EditSmartListWindow::closeEvent(QCloseEvent* event)
{
    // Not QDialog's: its close would only reject.
    event->accept();
    // The window is still inside its close here, so a listener must not delete it directly.
    emit closing();
}

EditSmartListWindowController::EditSmartListWindowController(WindowViewModel& windowViewModel, ContextPtr context,
                                                             QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_context(std::move(context))
    , m_window(new EditSmartListWindow)
{
    connect(m_window, &EditSmartListWindow::closing, this, &EditSmartListWindowController::windowWillClose);
}

EditSmartListWindowController::~EditSmartListWindowController()
{
    delete m_window;
    qCDebug(lcEditSmartList) << "EditSmartListWindowController deinit";
}

EditSmartListView* EditSmartListWindowController::view() const
{
    return m_window->content();
}

// Starts an edit, with null for a new list. It may run while the window is open: a message box
// from the edit before is closed, and the new content replaces the old.
void EditSmartListWindowController::setUp(const ObjectPtr& pasteList)
{
    m_pasteList = pasteList;
    if (m_errorBox)
        m_errorBox->close();
    const FilterRule rule = SmartListEditorViewModel::initialFilterRule(pasteList.get());
    QPointer<EditSmartListWindowController> weak(this);
    auto model = std::make_unique<SmartListEditorViewModel>(
        rule.ruleName, rule.composeType, rule.predicateTypes, SmartListAppOption::loadInstalledOptions(*m_context),
        [weak] {
            if (weak)
                weak->m_window->close();
        },
        [weak](const FilterRule& built) {
            if (weak)
                weak->save(built);
        });
    m_window->setContent(new EditSmartListView(std::move(model)));
}

// Tries the rule against the store, writes it, then refreshes the selection and closes. On false
// the editor stays open with the user's input, and a box says what went wrong or asks what to do.
bool EditSmartListWindowController::save(const FilterRule& rule)
{
    // Deleted meanwhile (by sync or the list's tab): nothing left to write to.
    if (m_pasteList && (!m_pasteList->managedObjectContext() || m_pasteList->isDeleted())) {
        askAboutDeletedList(rule);
        return false;
    }
    // A rule the store cannot run (too many conditions for its query) would
    // make a list that never shows an item: it is refused with the reason.
    try {
        // This trial runs before anything is changed, so a refusal leaves nothing to take back.
        // The count itself is not used; what matters is whether it throws.
        FetchRequest request = pasteitem::createAllItemsFetchRequest();
        // As the list's browser asks for its items.
        request.predicate = Predicate::andPredicate({filterRulePredicate(rule.composeType, rule.predicateTypes)});
        request.fetchLimit = 1;
        m_context->count(request);
    } catch (const Error& error) {
        qCWarning(lcEditSmartList, "Refused a smart list rule the store cannot run: %s",
                  qUtf8Printable(error.localizedDescription()));
        showSaveError(formatLocalized(localized(QStringLiteral("edit-smart-list.rule-cannot-run"),
                                                QStringLiteral("The history cannot run this rule: %@. Give it fewer conditions.")),
                                      {error.localizedDescription()}));
        return false;
    }
    ObjectPtr inserted;
    // An edited list's values before, to take back on failure: the rule, the
    // name and what the store stamps on a changed object while it saves.
    QList<std::pair<QString, QVariant>> before;
    if (m_pasteList) {
        for (const AttributeDescription& attribute : m_pasteList->entity().attributes()) {
            if (!attribute.isTransient)
                before.append({attribute.name, m_pasteList->value(attribute.name)});
        }
    }
    try {
        if (m_pasteList)
            pastelist::updateFilterRule(*m_pasteList, rule);
        else
            inserted = pastelist::createSmartList(rule, *m_context);
        m_context->save();
    } catch (const Error& error) {
        try {
            // If createSmartList itself threw, inserted is null and the other branch runs, but
            // before is empty for a new list, so its loop does not touch the null m_pasteList.
            if (inserted) {
                m_context->deleteObject(inserted);
            } else {
                for (const auto& [key, value] : std::as_const(before))
                    m_pasteList->setValue(key, value);
            }
        } catch (const Error& rollback) {
            // The list went during the save: there is nothing to take back.
            qCWarning(lcEditSmartList, "Could not take back the smart list's changes: %s",
                      qUtf8Printable(rollback.localizedDescription()));
        }
        qCWarning(lcEditSmartList, "Failed to save smart list: %s", qUtf8Printable(error.localizedDescription()));
        showSaveError(error.localizedDescription());
        return false;
    }

    // A new smart list is put in sight in the list bar and chosen.
    if (inserted)
        m_windowViewModel.selectPasteList.send(
            PasteListRef{inserted->objectID().uriString().toUtf8(), PasteListType::smart});
    // The browser builds its query anew when the selection is published again.
    const std::optional<PasteListRef> selected = m_windowViewModel.selectedList();
    // Applies to an edited list that is selected right now. selected is a copy, so it survives the
    // clearing and can be put back.
    if (m_pasteList && selected && selected->objectIDURI == m_pasteList->objectID().uriString().toUtf8()) {
        m_windowViewModel.selectedList = std::nullopt;
        m_windowViewModel.selectedList = selected;
    }
    // This leads through closeEvent and windowWillClose to the controller's release, but its
    // deletion is put off to the event loop, so returning from here still works.
    m_window->close();
    return true;
}

void EditSmartListWindowController::showSaveError(const QString& reason)
{
    if (m_errorBox)
        m_errorBox->close();
    m_errorBox = new QMessageBox(QMessageBox::Warning, localizedText("edit-smart-list.title", "Edit Smart List"),
                                 localizedText("edit-smart-list.save-failed", "The smart list could not be saved."),
                                 QMessageBox::Ok, m_window);
    m_errorBox->setInformativeText(reason);
    m_errorBox->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal, the box blocks the editor but not the app's other windows, and open returns
    // without waiting for an answer.
    m_errorBox->setWindowModality(Qt::WindowModal);
    m_errorBox->open();
}

// Offers three ways on: save the rule as a new list, discard it and close, or Cancel, which leaves
// the editor open as it was. The answer comes after save has returned false, so the handler holds
// its own copy of the rule.
void EditSmartListWindowController::askAboutDeletedList(const FilterRule& rule)
{
    qCWarning(lcEditSmartList) << "The edited smart list was deleted";
    if (m_errorBox)
        m_errorBox->close();
    auto* box = new QMessageBox(QMessageBox::Warning, localizedText("edit-smart-list.title", "Edit Smart List"),
                                localizedText("edit-smart-list.list-deleted", "This smart list was deleted."),
                                QMessageBox::NoButton, m_window);
    box->setObjectName(QStringLiteral("deletedSmartListAlert"));
    box->setInformativeText(localizedText("edit-smart-list.list-deleted-choice",
                                          "Save the rule as a new smart list, or discard it."));
    QPushButton* saveAsNew = box->addButton(localizedText("edit-smart-list.save-as-new", "Save as New Smart List"),
                                            QMessageBox::AcceptRole);
    saveAsNew->setObjectName(QStringLiteral("saveAsNewButton"));
    QPushButton* discard = box->addButton(localizedText("edit-smart-list.discard", "Discard"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discardButton"));
    box->setDefaultButton(saveAsNew);
    // Return picks saving as new. Escape picks Cancel, which the handler below answers with
    // nothing, so the input is kept.
    box->setEscapeButton(box->addButton(QMessageBox::Cancel));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPointer<EditSmartListWindowController> weak(this);
    connect(box, &QMessageBox::buttonClicked, this, [weak, saveAsNew, discard, rule](QAbstractButton* clicked) {
        if (!weak)
            return;
        if (clicked == saveAsNew) {
            // The rule becomes a new smart list; the window closes once it is stored.
            weak->m_pasteList = nullptr;
            // With m_pasteList null, save passes over the deleted check and creates a list. It
            // waits for the event loop so that the box has finished with the click, since save may
            // close the box's parent window or open another box.
            QTimer::singleShot(0, weak, [weak, rule] {
                if (weak)
                    weak->save(rule);
            });
        } else if (clicked == discard) {
            QTimer::singleShot(0, weak, [weak] {
                if (weak)
                    weak->m_window->close();
            });
        }
    });
    m_errorBox = box;
    box->open();
}

void EditSmartListWindowController::showWindow()
{
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // The pointer may lie on no screen, and there may be no primary one either; then the window is
    // shown without being moved.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect available = screen->availableGeometry();
        // The frame (with the title bar, once the window has one) is centred.
        QRect frame(QPoint(), m_window->frameGeometry().size());
        // On an area of 1920 by 1040 at the origin, a frame of 600 by 400 gets its top left at
        // (660, 320), with equal space on both sides.
        frame.moveCenter(available.center());
        m_window->move(frame.topLeft());
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void EditSmartListWindowController::windowWillClose()
{
    m_windowViewModel.showWindow.send(WindowViewModel::WindowType::close(m_window));
}

EditSmartListWindowRequests::EditSmartListWindowRequests(WindowViewModel& windowViewModel, ContextPtr context,
                                                         QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_context(std::move(context))
{
    // The close sent by windowWillClose arrives here, while closes of other windows are passed
    // over. release empties m_controller at once, so a request that comes before the old
    // controller is deleted gets a new one.
    m_closeRequests = m_windowViewModel.showWindow.publisher().sink([this](const WindowViewModel::WindowType& request) {
        if (request.kind != WindowViewModel::WindowType::Kind::close || !m_controller || !request.window
            || request.window != m_controller->window())
            return;
        // The request comes from inside the window's close: the controller
        // and its window go once that is over.
        m_controller.release()->deleteLater();
    });
}

EditSmartListWindowRequests::~EditSmartListWindowRequests() = default;

void EditSmartListWindowRequests::install(WindowRouter& router)
{
    // The lambda holds this object by plain pointer, so the object has to outlive the router's use
    // of it.
    router.registerWindow(WindowViewModel::WindowType::Kind::editSmartList,
                          [this](const WindowViewModel::WindowType& request) { showEditSmartList(request.list); });
}

// Without a reference the editor starts a new list. With one, the list must still exist and be a
// smart list, or the request is logged and dropped and an open editor stays as it is.
void EditSmartListWindowRequests::showEditSmartList(const std::optional<PasteListRef>& list)
{
    ObjectPtr pasteList;
    if (list) {
        pasteList = pastelist::existingList(QString::fromUtf8(list->objectIDURI), *m_context);
        if (!pasteList || pastelist::getPasteListType(*pasteList) != PasteListType::smart) {
            qCWarning(lcEditSmartList) << "No smart list to edit:" << list->objectIDURI;
            return;
        }
    }
    // An open editor is used again: a second request replaces its content instead of opening
    // another window.
    if (!m_controller)
        m_controller = std::make_unique<EditSmartListWindowController>(m_windowViewModel, m_context);
    m_controller->setUp(pasteList);
    m_controller->showWindow();
}
