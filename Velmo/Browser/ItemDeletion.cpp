/*
 * Deletes clipboard items from the browser, outright or by hiding them, and makes the delete
 * undoable. A request passes through onDeleteSelectedItems, which may park the items behind a
 * confirmation card, then deleteItems, which moves the selection, and then onDeleteItems, which
 * changes the store and pushes a command on the window's undo stack. The functions in itemdeletion
 * do the store work without touching a view; the command feeds their results back to them, turning
 * records into items on undo and items into records on redo. A list change, an item update or
 * hiding the browser dismisses card and toast but leaves the undo stack alone.
 */
#include "Velmo/Browser/ItemDeletion.h"

#include "HUDKit/HUD.h"
#include "HUDKit/HUDActionToastView.h"
#include "HUDKit/HUDConfirmCardView.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "VelmoKit/Archive/ArchiveBuilders.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteItemSearchQuery.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QEvent>
#include <QLoggingCategory>
#include <QShortcut>
#include <QUndoCommand>
#include <QUndoStack>

Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;

namespace {

// Deleting sets this flag and restoring puts its old value back, so both sides must use the same
// key.
const QString kRemovedFromAll = QStringLiteral("removedFromAll");
const QString kUndoStackName = QStringLiteral("velmoWindowUndoStack");

// Undo records and a pending batch hold items for a while, so an item may have been deleted or
// detached since. One from another context is refused too, because the save and the rollback here
// cover this context alone.
bool isLive(const ObjectPtr& item, const ManagedObjectContext& context)
{
    return item && !item->isDeleted() && item->managedObjectContext() == &context;
}

// Saves when there is anything to save; a failure is logged and undone.
bool saveOrRollBack(ManagedObjectContext& context, const itemdeletion::SaveFunction& save, const char* what)
{
    // Without changes the save function is not called, and a delete that skipped its whole input
    // counts as a success with no records.
    if (!context.hasChanges())
        return true;
    try {
        if (save)
            save(context);
        else
            context.save();
        return true;
    } catch (const Error& error) {
        qCWarning(lcPasteItemView) << "Failed to save" << what << ":" << error.localizedDescription();
    } catch (const std::exception& error) {
        qCWarning(lcPasteItemView) << "Failed to save" << what << ":" << error.what();
    }
    // Takes the flags, deletions and new items back out of memory; otherwise the next successful
    // save would still write them.
    context.rollback();
    return false;
}

QString deleteActionName() { return localized(QStringLiteral("menu.delete"), QStringLiteral("Delete")); }

// One delete on the window's undo stack. The first redo is the delete that
// already happened; later ones delete the items the undo brought back, the
// same way (hidden or deleted) as the first time.
class DeleteItemsCommand final : public QUndoCommand {
public:
    DeleteItemsCommand(ItemDeletion* owner, ContextPtr context, bool hideOnly, QList<DeletedPasteItem> records)
        : m_owner(owner), m_context(std::move(context)), m_hideOnly(hideOnly), m_records(std::move(records))
    {
        setText(deleteActionName());
    }

    // Exchanges m_records for the live items. After a successful undo or redo at most one of the
    // two lists is filled; after a failure both stay as they were, but the command is given up.
    void undo() override
    {
        // The toast's button undoes the top of the stack. Left open after this undo, it would act
        // on the next older command.
        if (m_owner)
            m_owner->dismissUndoToast(true);
        auto restored = itemdeletion::restoreItems(*m_context, m_records, save());
        if (!restored) {
            if (m_owner)
                m_owner->reportFailure(true);
            // QUndoStack removes and deletes a command that is obsolete when undo() or redo()
            // returns, so a failed step does not block the older ones.
            setObsolete(true);
            return;
        }
        // Recreated items are new objects, so a redo needs these and not the originals. There can
        // be fewer than the records: with three records, one of them copied again since, a redo
        // deletes two.
        m_items = *restored;
        m_records.clear();
    }

    void redo() override
    {
        // QUndoStack::push() calls redo() at once, when onDeleteItems has already changed the
        // store.
        if (m_isFirstRedo) {
            m_isFirstRedo = false;
            return;
        }
        // Uses the mode of the first delete, since the list or search shown may have changed by
        // now.
        auto records = itemdeletion::deleteItems(*m_context, m_items, m_hideOnly, save());
        if (!records) {
            if (m_owner)
                m_owner->reportFailure(false);
            setObsolete(true);
            return;
        }
        m_items.clear();
        m_records = *records;
        // The items went away in the meantime or could not be recorded, so there is nothing left
        // to undo and no toast to show.
        if (m_records.isEmpty()) {
            setObsolete(true);
            return;
        }
        if (m_owner)
            m_owner->showUndoToast(int(m_records.size()));
    }

private:
    // Asks the owner at each step, so a save function set later also applies to older commands. An
    // empty function makes saveOrRollBack use the context's own save.
    itemdeletion::SaveFunction save() const { return m_owner ? m_owner->saveFunction() : itemdeletion::SaveFunction(); }

    // The window owns the stack and the browser owns the ItemDeletion, so a command can outlive
    // its owner. Undo and redo then still work, without toast or failure message.
    QPointer<ItemDeletion> m_owner;
    ContextPtr m_context;
    bool m_hideOnly;
    bool m_isFirstRedo = true;
    QList<DeletedPasteItem> m_records;
    QList<ObjectPtr> m_items;
};

} // namespace

// MARK: - Store side

namespace itemdeletion {

// With hideOnly, an item in a list gets the flag and a record pointing to it, while an item in no
// list is deleted and leaves a value copy. All of it goes into one save, so the batch succeeds or
// fails as a whole.
std::optional<QList<DeletedPasteItem>> deleteItems(ManagedObjectContext& context, const QList<ObjectPtr>& items,
                                                   bool hideOnly, const SaveFunction& save)
{
    QList<DeletedPasteItem> records;
    for (const ObjectPtr& item : items) {
        if (!isLive(item, context))
            continue;
        // Copied before the item is changed or deleted, while its values can still be read.
        std::optional<PasteItemStruct> record = pasteitem::createPasteItemStruct(*item);
        // An item in no list would be shown nowhere once hidden from All, so it is deleted even in
        // this mode.
        if (hideOnly && item->toOne(QStringLiteral("list"))) {
            DeletedPasteItem hidden;
            if (record)
                hidden.record = *record;
            // Must be read before the flag is set below, or undo would restore true and the item
            // would stay hidden.
            hidden.record.removedFromAll = item->value(kRemovedFromAll).toBool();
            hidden.hiddenItem = item;
            item->setValue(kRemovedFromAll, true);
            records << hidden;
        } else {
            // An item that cannot be copied is still deleted, but undo cannot bring it back and
            // the toast does not count it: of three items with one such, the toast says two.
            if (record)
                records << DeletedPasteItem{*record, nullptr};
            context.deleteObject(item);
        }
    }
    // No value means the save failed; an empty list means success with nothing to undo. Callers
    // treat the two differently.
    if (!saveOrRollBack(context, save, "deleted items"))
        return std::nullopt;
    return records;
}

std::optional<QList<ObjectPtr>> restoreItems(ManagedObjectContext& context, const QList<DeletedPasteItem>& records,
                                             const SaveFunction& save)
{
    QList<ObjectPtr> restored;
    for (const DeletedPasteItem& deleted : records) {
        const PasteItemStruct& record = deleted.record;
        // A hidden item still stored needs its flag back and nothing else. If it was deleted since
        // but has a value copy, it falls through and is recreated like a deleted one.
        if (isLive(deleted.hiddenItem, context)) {
            deleted.hiddenItem->setValue(kRemovedFromAll, record.removedFromAll);
            restored << deleted.hiddenItem;
            continue;
        }
        // A hidden item deleted since, without a value copy, is gone for good.
        if (record.checksum.isEmpty())
            continue;
        // Copied again since the delete: bringing it back would duplicate it.
        if (pasteitem::fetchPasteItemByChecksum(record.checksum, context))
            continue;
        ObjectPtr item = pasteitem::create(record, context);
        item->setValue(kRemovedFromAll, record.removedFromAll);
        // A record without a sort order gets 0.
        item->setValue(QStringLiteral("sortOrder"), record.sortOrder.value_or(0));
        restored << item;
    }
    if (!saveOrRollBack(context, save, "restored items"))
        return std::nullopt;
    return restored;
}

// With a threshold of 10, deleting 3 of 8 shown and 20 matching items does not ask; deleting 3 of
// 3 shown does, and so does deleting 10 of 50.
bool needsConfirmation(int count, int shown, int matching, BatchDeleteConfirmationPolicy policy)
{
    if (count < 2)
        return false;
    // The checks for at least 2 keep an unknown total of 0 from counting as "all of them", as
    // count >= 0 would hold for every batch.
    return count >= policy.threshold || (shown >= 2 && count >= shown) || (matching >= 2 && count >= matching);
}

} // namespace itemdeletion

// MARK: - Browser side

ItemDeletion::ItemDeletion(PasteItemViewController& browser, WindowViewModel& windowViewModel, ContextPtr context)
    : QObject(&browser), m_browser(browser), m_windowViewModel(windowViewModel), m_context(std::move(context))
{
    // The filter lets the cards follow the browser's size and go away when it is hidden.
    m_browser.installEventFilter(this);
    if (QWidget* grid = m_browser.collectionView()) {
        // Only while the grid has focus: in the search field these keys edit the text.
        auto* undo = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z), grid, nullptr, nullptr, Qt::WidgetShortcut);
        connect(undo, &QShortcut::activated, this, [this] {
            // Looked up at each key press, so it is the stack of the window the browser is in at
            // that moment.
            if (QUndoStack* stack = windowUndoStack())
                stack->undo();
        });
        auto* redo = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), grid, nullptr, nullptr,
                                   Qt::WidgetShortcut);
        connect(redo, &QShortcut::activated, this, [this] {
            if (QUndoStack* stack = windowUndoStack())
                stack->redo();
        });
    }
    const auto& main = mainExecutor();
    // A pending batch was picked from the list shown before, so a list change drops it. The
    // handlers touch widgets and therefore run on the main executor.
    m_subscriptions.push_back(m_windowViewModel.selectedList.publisher().dropFirst().receiveOn(main).subscribe(
        this, [this](const std::optional<PasteListRef>&) { dismissPendingDelete(true); }));
    m_subscriptions.push_back(m_windowViewModel.pasteItemsDidUpdate.publisher().receiveOn(main).subscribe(
        this, [this](const WindowViewModel::Unit&) { dismissPendingDelete(true); }));
}

// Ends the subscriptions first, because their handlers use this object.
ItemDeletion::~ItemDeletion() { m_subscriptions.clear(); }

QUndoStack* ItemDeletion::undoStack(QWidget* window)
{
    if (!window)
        return nullptr;
    // Direct children only, so a stack of the same name deeper in the window is not taken for this
    // one.
    if (auto* stack = window->findChild<QUndoStack*>(kUndoStackName, Qt::FindDirectChildrenOnly))
        return stack;
    auto* stack = new QUndoStack(window);
    stack->setObjectName(kUndoStackName);
    return stack;
}

// QWidget::window() returns the widget itself when it has no parent, so a browser without a window
// gets a stack of its own.
QUndoStack* ItemDeletion::windowUndoStack() const { return undoStack(m_browser.window()); }

// Hiding needs both the All list and an empty query; in another list or in search results the same
// key deletes for good.
bool ItemDeletion::isHideOnlyDelete() const
{
    const std::optional<PasteListRef>& list = m_windowViewModel.selectedList();
    return list && list->listType == PasteListType::defaultAll
        && PasteItemSearchQuery(m_windowViewModel.queryText()).isEmpty();
}

void ItemDeletion::onDeleteSelectedItems()
{
    const QList<ObjectPtr> items = m_browser.selectedPasteItems();
    if (items.isEmpty())
        return;
    const int count = int(items.size());
    // Without a data source the count is 0, which switches off the "all shown" rule in
    // needsConfirmation.
    const int shown = m_browser.dataSource() ? m_browser.dataSource()->snapshot().numberOfItems() : 0;
    const int matching = m_browser.paginator().totalMatchingCount();
    if (itemdeletion::needsConfirmation(count, shown, matching, batchDeleteConfirmationPolicy)) {
        // Card and toast share the same spot above the bottom bar, so the toast goes at once,
        // without animation.
        dismissUndoToast(false);
        // Set before the card is shown, since its confirm callback reads the batch from here.
        m_pendingBatchDeleteItems = items;
        confirmationView()->show(
            platform::localizedCount(QStringLiteral("delete.batch-confirm.title-%d"),
                                     QStringLiteral("Delete %lld Clipboard Item?"),
                                     QStringLiteral("Delete %lld Clipboard Items?"), count),
            localized(QStringLiteral("delete.batch-confirm.message"),
                      QStringLiteral("With sync on, they are also removed from your other computers. "
                                     "You can undo this right afterwards.")),
            platform::localizedCount(QStringLiteral("delete.batch-confirm.confirm-button-%d"),
                                     QStringLiteral("Delete %lld Item"), QStringLiteral("Delete %lld Items"), count),
            localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), HUDStyle::Warning, true);
        placeCards();
        return;
    }
    // A small delete also cancels an unanswered larger one, so that a leftover card cannot confirm
    // an old batch.
    m_pendingBatchDeleteItems.reset();
    if (m_confirmationView)
        m_confirmationView->dismiss(false);
    deleteItems(items);
}

void ItemDeletion::deleteItems(const QList<ObjectPtr>& items)
{
    QList<ObjectPtr> kept;
    for (const ObjectPtr& item : items) {
        // Items may have been deleted while the card was waiting for an answer.
        if (item && !item->isDeleted() && item->managedObjectContext())
            kept << item;
    }
    if (kept.isEmpty())
        return;
    QList<int> rows;
    if (PasteItemDataSource* dataSource = m_browser.dataSource()) {
        for (const ObjectPtr& item : kept) {
            // The row is negative for an item the grid does not show; such an item is deleted
            // without affecting the selection.
            const int row = dataSource->row(item->objectID());
            if (row >= 0)
                rows << row;
        }
    }
    // Must come before the delete, while the rows still match what the grid shows.
    m_browser.selectItemAfterDeleting(rows);
    onDeleteItems(kept);
}

bool ItemDeletion::onDeleteItems(const QList<ObjectPtr>& items)
{
    if (!m_context)
        return false;
    // Decided once and handed to the command, so that later redos repeat this mode.
    const bool hideOnly = isHideOnlyDelete();
    std::optional<QList<DeletedPasteItem>> records = itemdeletion::deleteItems(*m_context, items, hideOnly, m_save);
    if (!records) {
        reportFailure(false);
        return false;
    }
    // Succeeded, but there is nothing to undo, so neither a command nor a toast.
    if (records->isEmpty())
        return true;
    // Taken now because the records are moved into the command below.
    const int count = int(records->size());
    // The stack takes ownership of the command, and pushing discards commands that were undone but
    // not redone.
    if (QUndoStack* stack = windowUndoStack())
        stack->push(new DeleteItemsCommand(this, m_context, hideOnly, std::move(*records)));
    // Shown here because the command skips its first redo, and with it the toast.
    showUndoToast(count);
    return true;
}

// Leaves the undo stack as it is, so Ctrl+Z still works after the toast is gone.
void ItemDeletion::dismissPendingDelete(bool animated)
{
    m_pendingBatchDeleteItems.reset();
    if (m_confirmationView)
        m_confirmationView->dismiss(animated);
    dismissUndoToast(animated);
}

void ItemDeletion::showUndoToast(int count)
{
    toastView()->show(platform::localizedCount(QStringLiteral("delete.undo-toast.message-%d"),
                                               QStringLiteral("Deleted %lld item"), QStringLiteral("Deleted %lld items"),
                                               count),
                      localized(QStringLiteral("delete.undo-toast.undo-button"), QStringLiteral("Undo Ctrl+Z")),
                      HUDDuration(5000), localized(QStringLiteral("common.close"), QStringLiteral("Close")));
    placeCards();
}

void ItemDeletion::dismissUndoToast(bool animated)
{
    if (m_toastView)
        m_toastView->dismiss(animated);
}

void ItemDeletion::reportFailure(bool restoring)
{
    const QString message = restoring
        ? localized(QStringLiteral("delete.restore-failed"), QStringLiteral("The deleted items could not be restored."))
        : localized(QStringLiteral("delete.failed"), QStringLiteral("The items could not be deleted."));
    HUD::showStatus(message, HUDStyle::Error, HUDPlacement::Card, HUDDuration(2000));
}

HUDConfirmCardView* ItemDeletion::confirmationView()
{
    if (!m_confirmationView) {
        m_confirmationView = new HUDConfirmCardView(&m_browser);
        m_confirmationView->setObjectName(QStringLiteral("batchDeleteConfirmationView"));
        m_confirmationView->setCancelButtonIdentifier(QStringLiteral("batchDeleteCancelButton"));
        m_confirmationView->setConfirmButtonIdentifier(QStringLiteral("batchDeleteConfirmButton"));
        // The card holds these callbacks and is a child of the browser, not of this object, so
        // they check that this object still exists.
        QPointer<ItemDeletion> self(this);
        m_confirmationView->onConfirm = [self] {
            if (!self)
                return;
            // Taken out before deleting, so the batch cannot run twice. The reset is needed
            // because a moved-from optional still holds a value, here a moved-from list.
            std::optional<QList<ObjectPtr>> items = std::move(self->m_pendingBatchDeleteItems);
            self->m_pendingBatchDeleteItems.reset();
            if (items)
                self->deleteItems(*items);
        };
        m_confirmationView->onCancel = [self] {
            if (self)
                self->m_pendingBatchDeleteItems.reset();
        };
    }
    return m_confirmationView;
}

HUDActionToastView* ItemDeletion::toastView()
{
    if (!m_toastView) {
        m_toastView = new HUDActionToastView(&m_browser);
        m_toastView->setObjectName(QStringLiteral("undoDeleteToastView"));
        m_toastView->setActionButtonIdentifier(QStringLiteral("undoDeleteToastUndoButton"));
        m_toastView->setCloseButtonIdentifier(QStringLiteral("undoDeleteToastCloseButton"));
        QPointer<ItemDeletion> self(this);
        m_toastView->onAction = [self] {
            if (!self)
                return;
            // Goes through the same stack as Ctrl+Z; the command's undo() then dismisses the
            // toast.
            if (QUndoStack* stack = self->windowUndoStack())
                stack->undo();
        };
    }
    return m_toastView;
}

void ItemDeletion::placeCards()
{
    // Centred, just above the bottom bar; the card above the toast.
    // From the height: this runs before the browser lays its bar out again.
    const QWidget* bar = m_browser.bottomBarContainerView();
    const bool hasBar = bar && !m_windowViewModel.hideStatusBar();
    // The lower edge of both cards. In a browser 600 high without a bar it is 590, so a card 60
    // high starts at 530.
    const int bottom = m_browser.height() - (hasBar ? PasteItemViewController::kBottomBarHeight : 0) - 10;
    // The confirmation card comes last, so its raise() puts it on top if both are visible.
    for (QWidget* card : {static_cast<QWidget*>(m_toastView.data()), static_cast<QWidget*>(m_confirmationView.data())}) {
        if (!card)
            continue;
        // Returns the card to its natural size first; otherwise one narrowed earlier would stay
        // narrow after the browser grows.
        card->adjustSize();
        // Leaves 10 on either side: in a browser 300 wide, a card of 340 shrinks to 280 and sits
        // at x 10. The lower bound of 0 covers a browser narrower than 20.
        const int width = std::min(card->width(), std::max(0, m_browser.width() - 20));
        card->resize(width, card->height());
        card->move((m_browser.width() - width) / 2, bottom - card->height());
        card->raise();
    }
}

bool ItemDeletion::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &m_browser) {
        // A spontaneous hide comes from the window system, such as on minimising, and keeps the
        // cards and the pending batch; a hide by the program drops them.
        if (event->type() == QEvent::Resize)
            placeCards();
        else if (event->type() == QEvent::Hide && !event->spontaneous())
            dismissPendingDelete(false);
    }
    return QObject::eventFilter(watched, event);
}
