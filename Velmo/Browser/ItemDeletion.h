#pragma once

#include "HUDKit/HUDActionToastView.h"
#include "HUDKit/HUDConfirmCardView.h"
#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Archive/ArchiveRecords.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

class PasteItemViewController;
class QUndoStack;
class WindowViewModel;

// A batch of `threshold` or more items always asks before it is deleted.
struct BatchDeleteConfirmationPolicy {
    int threshold = 10;
};

// One deleted (or only hidden) item as its undo knows it: the value copy,
// and for an item only hidden from the All list the item itself.
struct DeletedPasteItem {
    PasteItemStruct record;
    platform::ObjectPtr hiddenItem;
};

// The store side of deleting and restoring, without any view. Each runs on
// the main thread with the view context, saves through `save`, and on a
// failed save rolls the context back and returns nothing.
namespace itemdeletion {

using SaveFunction = std::function<void(platform::ManagedObjectContext&)>;

// Deletes the items, or with `hideOnly` only hides those that belong to a
// list from the All list. Returns the undo records of the items that could
// be recorded (a hidden item is always recorded); deleted or detached items
// are skipped.
std::optional<QList<DeletedPasteItem>> deleteItems(platform::ManagedObjectContext& context,
                                                   const QList<platform::ObjectPtr>& items, bool hideOnly,
                                                   const SaveFunction& save);

// Shows hidden items again and recreates deleted ones, restoring their
// removedFromAll and sortOrder; a record whose checksum is stored again is
// skipped. Returns the restored items in record order.
std::optional<QList<platform::ObjectPtr>> restoreItems(platform::ManagedObjectContext& context,
                                                       const QList<DeletedPasteItem>& records,
                                                       const SaveFunction& save);

// Whether deleting `count` items asks first: never for one item; always
// from the threshold; and when they are all the `shown` items or all the
// `matching` ones.
bool needsConfirmation(int count, int shown, int matching, BatchDeleteConfirmationPolicy policy);

} // namespace itemdeletion

// The item browser's delete: the confirmation card of a large batch, the
// hide-only delete in the All list without a search, the undo toast, and
// undo and redo on the undo stack of the browser's window. Main thread only.
class ItemDeletion : public QObject {
    Q_OBJECT
public:
    ItemDeletion(PasteItemViewController& browser, WindowViewModel& windowViewModel, platform::ContextPtr context);
    ~ItemDeletion() override;

    // The undo stack of a top-level window, made on first use and owned by
    // the window. The application clears the panel's after every capture.
    static QUndoStack* undoStack(QWidget* window);

    // Deletes the browser's selected items, asking first for a large batch.
    void onDeleteSelectedItems();
    // Moves the selection away from the items and deletes those still stored.
    void deleteItems(const QList<platform::ObjectPtr>& items);
    // The delete itself: records an undo and shows the toast when anything
    // was recorded. False when the save failed (then nothing changed).
    bool onDeleteItems(const QList<platform::ObjectPtr>& items);

    // Clears the pending batch and dismisses card and toast.
    void dismissPendingDelete(bool animated);

    BatchDeleteConfirmationPolicy batchDeleteConfirmationPolicy;
    HUDConfirmCardView* batchDeleteConfirmationView() const { return m_confirmationView; }
    HUDActionToastView* undoDeleteToastView() const { return m_toastView; }
    const std::optional<QList<platform::ObjectPtr>>& pendingBatchDeleteItems() const { return m_pendingBatchDeleteItems; }
    // Replaces the context's save (tests inject failures).
    void setSaveFunction(itemdeletion::SaveFunction save) { m_save = std::move(save); }
    const itemdeletion::SaveFunction& saveFunction() const { return m_save; }
    QUndoStack* windowUndoStack() const;

    // Used by the undo commands.
    void showUndoToast(int count);
    void dismissUndoToast(bool animated);
    void reportFailure(bool restoring);
    bool isHideOnlyDelete() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    HUDConfirmCardView* confirmationView();
    HUDActionToastView* toastView();
    void placeCards();

    PasteItemViewController& m_browser;
    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    itemdeletion::SaveFunction m_save;
    QPointer<HUDConfirmCardView> m_confirmationView;
    QPointer<HUDActionToastView> m_toastView;
    std::optional<QList<platform::ObjectPtr>> m_pendingBatchDeleteItems;
    std::vector<platform::Cancellable> m_subscriptions;
};
