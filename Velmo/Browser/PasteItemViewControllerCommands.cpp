// The browser's commands on the selection: the item context menu and the
// copy and paste requests it and the keys send.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Keys.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/Browser/ItemActions.h"
#include "Velmo/Browser/ItemDeletion.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/PasteBack/PasteItemOpening.h"
#include "Velmo/PasteBack/PasteItemPasteboard.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMenu>

// Turns right clicks, menu choices, main menu selectors and keys into actions on the selected
// rows. contextMenu describes the clicked item and the selection to itemmenu::buildMenu, whose
// callback ends in performMenuCommand; showContextMenu pops that menu up, while
// performKeyEquivalent builds one unseen and triggers a single action of it. Copy and paste
// commands go through sendCopyPasteAction, which sends the item URIs to m_windowViewModel; the
// others go to m_itemActions, m_itemDeletion or the pasteitem functions. validateMainMenuItem and
// performCommand both find a Command by its selector, so a command added to performMenuCommand has
// to be known to both.
Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;
using itemmenu::Command;

namespace {
// A function-local static is built on the first call, so it does not matter whether the setter or
// a reader comes first. It starts empty, and contextMenu then names no paste target unless
// m_services brings a lookup of its own.
std::function<std::optional<PasteItemViewController::PasteTargetApplication>()>& defaultPasteTarget()
{
    static std::function<std::optional<PasteItemViewController::PasteTargetApplication>()> target;
    return target;
}
// The cases of performMenuCommand's switch other than deletion. validateMainMenuItem and
// performCommand ask here whether such a command can be carried out.
bool isOpeningCommand(Command command)
{
    return command == Command::openItemWithApp || command == Command::showInFinder;
}
// The commands that open a window of their own.
const QList<std::pair<Command, WindowViewModel::WindowType::Kind>>& windowCommands()
{
    // Pairs each command with the window it needs. contextMenu and validateMainMenuItem turn the
    // command off while canShow refuses that window.
    static const QList<std::pair<Command, WindowViewModel::WindowType::Kind>> commands{
        {Command::editText, WindowViewModel::WindowType::Kind::editText},
        {Command::addExclusionRule, WindowViewModel::WindowType::Kind::addExclusionRule}};
    return commands;
}
} // namespace

// Replaces the one lookup shared by every controller in the process. A controller whose
// m_services.pasteTarget is set never reads it.
void PasteItemViewController::setDefaultPasteTarget(std::function<std::optional<PasteTargetApplication>()> target)
{
    defaultPasteTarget() = std::move(target);
}

// Readies the selection for a menu on this row. With nothing selected, or only one other row, the
// row becomes the whole selection: with row 2 selected, a click on row 5 leaves just 5. A
// selection of several rows is left alone. Rows out of range are ignored.
void PasteItemViewController::ensureSelected(int row)
{
    if (row < 0 || row >= m_dataSource->rowCount())
        return;
    const QList<int> rows = selectedRows();
    QItemSelectionModel* selection = m_collectionView->selectionModel();
    const QModelIndex index = m_dataSource->index(row);
    if (rows.isEmpty() || (rows.size() == 1 && rows.first() != row)) {
        selection->select(index, QItemSelectionModel::ClearAndSelect);
        // NoUpdate moves the current index without touching the selection just made. The keyboard
        // menu and performKeyEquivalent start from the current index, so it has to follow.
        selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
}

// Returns null without a context, for a row out of range or when the item cannot be had. The
// caller owns the menu: showContextMenu lets it delete itself, performKeyEquivalent holds it in a
// unique_ptr. The selection count and the file paths come from the whole selection, while titles,
// types and the list come from the row's item alone.
QMenu* PasteItemViewController::contextMenu(int row, Qt::KeyboardModifiers modifiers)
{
    if (!m_services.context || row < 0 || row >= m_dataSource->rowCount())
        return nullptr;
    const ObjectID id = m_dataSource->identifier(row);
    if (id.isNull())
        return nullptr;
    ObjectPtr item;
    try {
        // An Error is treated like a missing item and gives no menu. It must not escape, because
        // Qt does not support exceptions thrown through its event handling.
        item = m_services.context->existingObject(id);
    } catch (const Error&) {
        return nullptr;
    }
    if (!item)
        return nullptr;
    const QList<ObjectPtr> selected = selectedPasteItems();

    itemmenu::Description d;
    d.selectionCount = int(selected.size());
    const QString pasteToActiveApp = QStringLiteral("pasteToActiveApp");
    // A preference that was never set counts as on, so its absence is tested before its value.
    const bool pasteOn = !settings().object(pasteToActiveApp).isValid() || settings().boolValue(pasteToActiveApp);
    const auto& pasteTarget = m_services.pasteTarget ? m_services.pasteTarget : defaultPasteTarget();
    if (pasteOn && pasteTarget) {
        // When the target is this very process, the menu gets no target name.
        if (const auto target = pasteTarget(); target && target->pid != QCoreApplication::applicationPid())
            d.pasteTargetName = target->name;
    }
    d.originalTextOption = settings().integer(QStringLiteral("pasteTextOption")) == 1;
    // Stored masks keep the original flags: Command = Ctrl, Option = Alt, Control = Super.
    const std::optional<qint64> plainText = m_windowViewModel.plainTextModifierFlags();
    d.plainTextModifiers = plainText ? keys::qtModifiersForCarbon(keys::carbonModifiersForCocoa(*plainText))
                                     : Qt::KeyboardModifiers();
    d.optionHeld = modifiers.testFlag(Qt::AltModifier);
    d.hasFilePaths = pasteitem::filePaths(selected).has_value();

    const std::optional<QImage> image = pasteitem::getImage(*item);
    d.hasImage = image.has_value();
    d.isURL = pasteitem::isBaseTypeConformURL(*item);
    d.isTextOrURL = d.isURL || pasteitem::isBaseTypeConformToText(*item);
    if (const std::optional<QString> text = pasteitem::getPlainText(*item))
        d.hasListMarkers = pasteitem::textHasBullets(*text);
    d.hasTitle = !item->value(QStringLiteral("title")).isNull();
    const ObjectPtr itemList = item->toOne(QStringLiteral("list"));
    // One name is added on each pass, so i is the position both in m_normalListObjects and in
    // d.listNames. Lists are matched by object ID rather than by pointer. Without a match
    // itemListIndex keeps its default.
    for (int i = 0; i < m_normalListObjects.size(); ++i) {
        const ObjectPtr& list = m_normalListObjects[i];
        d.listNames << list->value(QStringLiteral("name")).toString();
        if (itemList && list->objectID() == itemList->objectID())
            d.itemListIndex = i;
    }
    d.hasDeepLink = pasteitem::deepLinkURL(*item, AppInfo::urlScheme()).has_value();
    d.openMenuTitle = pasteitem::openMenuTitle(*item);
    // The file title is looked up only when there is no openMenuTitle, so buildMenu never gets
    // both.
    if (!d.openMenuTitle) {
        d.openFileMenuTitle = pasteitem::openFileMenuTitle(*item);
        d.hasResolvedFile = pasteitem::hasResolvedFile(*item);
    }
    d.hasShareRepresentation = hasShareRepresentation(*item, d.hasImage);

    // The set is the union of the service's commands, those of ItemActions and those listed below.
    // The removal of commands without a window has to come last, or one of the unions could bring
    // them back.
    d.available = m_services.availableMenuCommands;
    d.available.unite(ItemActions::commands());
    for (Command command : {Command::pasteToFrontmostApp, Command::pasteAsPlainText, Command::pasteAsOriginal,
                            Command::pasteAsPlainTextWithoutBullet, Command::pasteAsPlainTextWithDashBullet,
                            Command::pasteAsPlainTextWithStarBullet, Command::pasteAsPlainTextWithNumberedBullet,
                            Command::pasteAsMarkdown, Command::pasteAsFullFilePath, Command::copy,
                            Command::copyAsPlainText, Command::copyAsOriginal, Command::copyAsPlainTextWithoutBullet,
                            Command::copyAsPlainTextWithDashBullet, Command::copyAsPlainTextWithStarBullet,
                            Command::copyAsPlainTextWithNumberedBullet, Command::copyAsMarkdown,
                            Command::copyAsFullFilePath, Command::deleteSelectedItems, Command::openItemWithApp,
                            Command::showInFinder})
        d.available.insert(command);
    // Commands whose window is not there yet stay off.
    for (const auto& [command, window] : windowCommands())
        if (!m_windowViewModel.canShow(window))
            d.available.remove(command);

    // The menu can outlive the controller, so the callback holds a guarded pointer and does
    // nothing once the controller is gone.
    QPointer<PasteItemViewController> self(this);
    return itemmenu::buildMenu(d, [self](Command command, int listIndex) {
        if (self)
            self->performMenuCommand(command, listIndex);
    });
}

QMenu* PasteItemViewController::shownContextMenu() const { return m_shownContextMenu.data(); }

void PasteItemViewController::showContextMenu(QContextMenuEvent* event)
{
    QModelIndex index;
    QPoint globalPos;
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // The menu of the current item, else of the first selected one, beside it.
        index = m_collectionView->currentIndex();
        if (!index.isValid() || !selectedRows().contains(index.row())) {
            const QList<int> rows = selectedRows();
            index = rows.isEmpty() ? QModelIndex() : m_dataSource->index(rows.first());
        }
        if (!index.isValid())
            return;
        // Scrolling comes first, because visualRect depends on the scroll position and would
        // otherwise place the menu at the old spot, perhaps outside the view.
        m_collectionView->scrollTo(index);
        globalPos = m_collectionView->viewport()->mapToGlobal(m_collectionView->visualRect(index).center());
    } else {
        index = m_collectionView->indexAt(event->pos());
        globalPos = m_collectionView->viewport()->mapToGlobal(event->pos());
    }
    if (!index.isValid())
        return;
    // Has to run before contextMenu, which reads the selection for its count and file paths.
    ensureSelected(index.row());
    QMenu* menu = contextMenu(index.row(), event->modifiers());
    if (!menu)
        return;
    if (m_shownContextMenu)
        m_shownContextMenu->close();
    // popup returns at once, so the menu cannot belong to this scope; it deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_shownContextMenu = menu;
    menu->popup(globalPos);
}

// Tries three handlers in turn: a copy or paste request, then ItemActions, then the switch.
// listIndex matters only to ItemActions; performCommand passes -1 because no list was picked.
void PasteItemViewController::performMenuCommand(Command command, int listIndex)
{
    if (const auto request = itemmenu::copyPasteRequest(command)) {
        sendCopyPasteAction(request->first, request->second);
        return;
    }
    if (ItemActions::handles(command)) {
        m_itemActions->perform(command, listIndex);
        return;
    }
    switch (command) {
    case Command::deleteSelectedItems:
        m_itemDeletion->onDeleteSelectedItems();
        return;
    case Command::openItemWithApp:
        if (pasteitem::openItems(selectedPasteItems()) > 0)
            QApplication::beep();
        return;
    case Command::showInFinder:
        pasteitem::showItemsInFileManager(selectedPasteItems());
        return;
    default:
        qCDebug(lcPasteItemView) << "Menu command not handled:" << itemmenu::selector(command) << listIndex;
        return;
    }
}

// Asks itemmenu for the state first, then turns off commands that nothing would carry out. The
// second part runs only on an enabled state, so it can take a command away but never add one.
itemmenu::MainMenuItemState PasteItemViewController::validateMainMenuItem(const QString& selector) const
{
    itemmenu::MainMenuSelection selection;
    const QList<ObjectPtr> items = selectedPasteItems();
    selection.selectionCount = int(items.size());
    // Facts about a single item are filled in only when exactly one is selected; otherwise they
    // keep their defaults. The two titles are fetched only for the selector that shows them.
    if (items.size() == 1) {
        selection.isImage = pasteitem::isBaseTypeConformToImage(*items.first());
        selection.hasTitle = !items.first()->value(QStringLiteral("title")).isNull();
        if (selector == QLatin1String("onOpenItemWithApp")) {
            selection.openFileMenuTitle = pasteitem::openFileMenuTitle(*items.first());
            selection.openMenuTitle = pasteitem::openMenuTitle(*items.first());
        }
    }
    itemmenu::MainMenuItemState state = itemmenu::validateMainMenuItem(selector, selection);
    // Commands without their window yet stay off.
    if (state.enabled && selector != QLatin1String("copy") && selector != QLatin1String("paste")) {
        bool known = false;
        // Relies on the values of Command being contiguous from pasteToFrontmostApp to share. A
        // command declared outside that range would not be found here or in performCommand.
        for (int c = int(Command::pasteToFrontmostApp); c <= int(Command::share); ++c) {
            const auto command = Command(c);
            if (itemmenu::selector(command) == selector
                && (itemmenu::copyPasteRequest(command) || command == Command::deleteSelectedItems
                    || isOpeningCommand(command) || ItemActions::handles(command)
                    || m_services.availableMenuCommands.contains(command)))
                known = true;
        }
        // Replaces the result of the loop above. With one item that is not an image, editing needs
        // the editText window; with an image, or any other number of items, it stays known.
        if (selector == QLatin1String("onEditItem"))
            known = items.size() != 1 || pasteitem::isBaseTypeConformToImage(*items.first())
                || m_windowViewModel.canShow(WindowViewModel::WindowType::Kind::editText);
        for (const auto& [command, window] : windowCommands())
            if (itemmenu::selector(command) == selector && !m_windowViewModel.canShow(window))
                known = false;
        state.enabled = known;
    }
    return state;
}

// Returns true once an action has been triggered, and false when nothing is selected, the key is
// empty or no menu action shows it.
bool PasteItemViewController::performKeyEquivalent(const QKeySequence& key)
{
    const QList<int> rows = selectedRows();
    if (rows.isEmpty() || key.isEmpty())
        return false;
    // The menu a right click on the current item would show, and its item
    // showing the key.
    const QModelIndex current = m_collectionView->currentIndex();
    // The current item counts only while it is selected: with rows 3 and 4 selected and 7 current,
    // the menu is built for row 3.
    const int row = current.isValid() && rows.contains(current.row()) ? current.row() : rows.first();
    const std::unique_ptr<QMenu> menu(contextMenu(row, Qt::NoModifier));
    if (!menu)
        return false;
    QAction* action = itemmenu::actionForKeyEquivalent(*menu, key);
    if (!action)
        return false;
    qCDebug(lcPasteItemView) << "Key equivalent" << key.toString() << "runs" << action->objectName();
    action->trigger();
    return true;
}

// Tries paste, then the item actions, then the commands by selector. False means that nothing here
// took the selector.
bool PasteItemViewController::performCommand(const QString& selector)
{
    if (selector == QLatin1String("paste")) {
        pasteSelectedItems(CopyPasteAction::PreferTextType::userDefaults());
        return true;
    }
    if (m_itemActions->performSelector(selector))
        return true;
    for (int c = int(Command::pasteToFrontmostApp); c <= int(Command::share); ++c) {
        const auto command = Command(c);
        if (itemmenu::selector(command) != selector)
            continue;
        // A matching selector is not enough: a command without a handler would end in
        // performMenuCommand's default branch, which only logs, and yet be reported as done.
        if (itemmenu::copyPasteRequest(command) || command == Command::deleteSelectedItems || isOpeningCommand(command)
            || ItemActions::handles(command)) {
            performMenuCommand(command, -1);
            return true;
        }
    }
    return false;
}

// Sends one request for the whole selection, in row order because selectedRows is sorted: rows
// picked as 5 then 2 go out as 2, 5. Rows without an identifier are left out, and if none remains
// nothing is sent.
void PasteItemViewController::sendCopyPasteAction(CopyPasteAction::Action action,
                                                  const CopyPasteAction::PreferTextType& textType)
{
    CopyPasteAction request;
    request.action = action;
    request.preferTextType = textType;
    for (int row : selectedRows()) {
        const ObjectID id = m_dataSource->identifier(row);
        if (!id.isNull())
            request.pasteItems << id.uriString().toUtf8();
    }
    if (request.pasteItems.isEmpty())
        return;
    m_windowViewModel.pasteOrCopyPasteItems.send(request);
}

void PasteItemViewController::pasteSelectedItems(const CopyPasteAction::PreferTextType& textType)
{
    sendCopyPasteAction(CopyPasteAction::Action::paste, textType);
}

void PasteItemViewController::copySelectedItems(const CopyPasteAction::PreferTextType& textType)
{
    sendCopyPasteAction(CopyPasteAction::Action::copy, textType);
}
