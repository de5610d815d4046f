#pragma once

#include "DiagnosticsKit/DiagnosticEvent.h"
#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/FetchedResultsFeed.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "Velmo/Browser/BrowserBindings.h"
#include "Velmo/Browser/DeferredSnapshotUpdate.h"
#include "Velmo/Browser/ItemContextMenu.h"
#include "Velmo/Browser/ItemSnapshot.h"
#include "Velmo/Browser/PasteItemDataSource.h"
#include "Velmo/Browser/PasteItemRefreshCoordinator.h"
#include "Velmo/Browser/PasteItemWindowPaginator.h"
#include "Velmo/Panel/PasteItemBrowser.h"
#include "Velmo/Panel/PasteItemEmptyView.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QHash>
#include <QMargins>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FirstResponderCollectionView;
class InterfaceOpenProfiler;
class InterfaceOpenSession;
class ItemActions;
class ItemDeletion;
class ItemDragAndDrop;
class PasteItemCellDelegate;
class QContextMenuEvent;
class QLabel;
class QMenu;
class QTimer;
class QuickPreview;
class QToolButton;
namespace platform { class UserDefaults; }

// The item browser: the items of the selected list, narrowed by the search,
// as cards in a grid fed by the store through a fetched-results feed, with
// a bottom bar (layout switch, item count), the empty states, a fetch window
// that grows while scrolling, deferred snapshot application, selection,
// keyboard navigation and quick insert. Main thread only.
class PasteItemViewController : public QWidget, public PasteItemBrowser {
    Q_OBJECT
public:
    // What the browser records in the diagnostic journal.
    using DiagnosticRecorder = std::function<void(const DiagnosticEventName& name, DiagnosticLevel level,
                                                  std::optional<DiagnosticOutcome> outcome,
                                                  const DiagnosticMetadata& metadata)>;

    struct PasteTargetApplication {
        qint64 pid = 0;
        QString name;
    };

    struct Services {
        // The store's view context; without it the browser stays empty.
        platform::ContextPtr context;
        // The app-group suite ("defaultListStyle", "keepState", "quickPaste",
        // "hideStatusBar"); the shared suite when null.
        std::shared_ptr<platform::UserDefaults> settings;
        DiagnosticRecorder recordDiagnostic;
        // A new background context of the store: counting every matching item
        // after a store change then runs there, and the count label follows.
        // Without it the store is counted on the main thread.
        std::function<platform::ContextPtr()> newBackgroundContext;
        // The application a paste would go to now (the window active before
        // Velmo); without it the context menu offers no paste.
        std::function<std::optional<PasteTargetApplication>()> pasteTarget;
        // Commands of the context menu that can be carried out beyond copy,
        // paste and delete; the others are shown disabled.
        QSet<itemmenu::Command> availableMenuCommands;
        // The sync status of the bottom bar; the default source when empty.
        SyncStatusSource syncStatus;
        // Whose opening in progress the browser's steps are timed into (the
        // shared profiler when null).
        InterfaceOpenProfiler* interfaceOpenProfiler = nullptr;
        // Called on the reading thread after each background read of items,
        // before its results go to the main thread (tests hold them there).
        std::function<void()> didReadInBackground;
    };

    static constexpr double kCellHeight = 80.0;
    static constexpr double kCellLineSpace = 10.0;
    static constexpr int kBottomBarHeight = 30;

    PasteItemViewController(WindowViewModel& windowViewModel, Services services, QWidget* parent = nullptr);
    ~PasteItemViewController() override;

    // Makes this browser the one every panel content creates from now on.
    static void installAsPanelBrowser(Services services);
    // The paste target of browsers whose services give none (the app sets it
    // once its paste-back is running; an empty function clears it).
    static void setDefaultPasteTarget(std::function<std::optional<PasteTargetApplication>()> target);
    // The sync status of browsers whose services give none (the app sets it
    // once its sync controller exists; an empty source clears it).
    static void setDefaultSyncStatusSource(SyncStatusSource source);
    // A factory making browsers with these services.
    static PasteItemBrowserFactory factory(Services services);
    // The card style of a list: a user list's own "listStyle" (2 grid, 1
    // rich list, else plain), for the All list or none "defaultListStyle"
    // (0 plain, 2 grid, else rich list).
    static PasteListStyle listStyle(const platform::ObjectPtr& list, const platform::UserDefaults& settings);
    static ItemCellLayout cellLayout(PasteListStyle style);

    // PasteItemBrowser
    QWidget* view() override { return this; }
    QWidget* collectionView() override;
    ItemCellLayout cellStyle() const override { return cellLayout(m_cellStyle); }
    void updateFetchedResults() override;
    void refreshFetchedResults(const std::optional<PasteListRef>& list, bool scrollToTop) override;
    void resetItemsToTop() override;
    void toggleQuickInsertMode(QuickInsertMode mode, bool animated) override;
    void performQuickInsert(VelmoKeyCode keyCode) override;
    void endTitleEditing() override;

    FirstResponderCollectionView* grid() const { return m_collectionView; }
    PasteItemDataSource* dataSource() const { return m_dataSource; }
    PasteListStyle pasteListStyle() const { return m_cellStyle; }
    QLabel* itemCountLabel() const { return m_itemCountLabel; }
    QToolButton* layoutButton() const { return m_layoutButton; }
    QWidget* bottomBarContainerView() const { return m_bottomBar; }
    PasteItemEmptyView* emptyView() const { return m_emptyView; }
    // Deleting items: confirmation, undo toast, undo and redo.
    ItemDeletion* itemDeletion() const { return m_itemDeletion; }
    // Dragging items out and reordering a hand-sorted list by drag.
    ItemDragAndDrop* itemDragAndDrop() const { return m_itemDragAndDrop; }
    // Commands on items beyond copy, paste and delete.
    ItemActions* itemActions() const { return m_itemActions; }
    // The preview beside the selected card.
    QuickPreview* quickPreview() const { return m_quickPreview; }
    platform::ContextPtr context() const { return m_services.context; }
    // The user's normal lists, in the Add To List submenu's order.
    const QList<platform::ObjectPtr>& normalListObjects() const { return m_normalListObjects; }
    const PasteItemWindowPaginator& paginator() const { return m_paginator; }
    const PasteItemRefreshCoordinator& refreshCoordinator() const { return m_refreshCoordinator; }
    // Insets of the item area (top, left, bottom, right).
    QMargins contentInset() const { return m_contentInset; }
    // The current fetch of the feed, if any.
    std::optional<platform::FetchRequest> currentFetchRequest() const;
    // How many fetches ran (for tests and measurements).
    int fetchCount() const { return m_fetchCount; }
    // A background count of the store is on its way.
    bool isCountingStore() const;
    // A search that reads every item is on its way (typed, a list switch,
    // a grown window, a refetch on appearing).
    bool isSearchingInBackground() const { return m_searchCancel != nullptr; }
    const std::optional<DeferredSnapshotUpdate>& deferredSnapshotUpdate() const { return m_deferredSnapshotUpdate; }
    quint64 latestSnapshotUpdateIdentifier() const { return m_latestSnapshotUpdateIdentifier; }
    bool isCollectionViewReadyForSnapshotUpdates() const { return m_isCollectionViewReadyForSnapshotUpdates; }
    // The quick-insert key of each labelled row.
    const QHash<VelmoKeyCode, int>& keyCodeIndexPath() const { return m_keyCodeIndexPath; }
    // The label a row shows now (empty: none).
    QString quickInsertLabel(int row) const;
    // The number of items the feed holds (it can run ahead of what is shown).
    int itemCount() const;

    // Fetching, data source and layouts.
    // Fetches the items of the list and search now, or, for a search the
    // store's index cannot narrow, on a background connection: the results
    // replace the shown ones when they are back, unless a newer fetch or
    // search came first. The main thread never waits on such a search.
    void fetchPasteItems();
    void resetFetchWindow();
    void updateItemCountLabel(int count);
    void updateEmptyView(bool isEmpty);
    PasteItemEmptyView::Kind currentEmptyViewKind() const;
    void updateContentInsets();
    void loadMoreIfNeededForScroll();
    void expandFetchWindow(bool loadAll);
    void setStatusBarHidden(bool hidden, bool animated);
    void applyCellLayout(PasteListStyle style);
    void saveCellLayout();
    // The layout menu of the layout button.
    void onChangeLayout();
    void changeLayout(PasteListStyle style);

    // Snapshot application.
    void controllerDidChangeContent(const platform::FetchedResultsFeed::Snapshot& delivered);
    bool applyDeferredSnapshotIfNeeded();
    bool reconcileCollectionViewIfDesynced();
    QList<platform::ObjectID> selectedObjectIDs(const ItemSnapshot& snapshot) const;
    void restoreSelection(const QList<platform::ObjectID>& ids, bool forceSelectFirst);

    // Selection and navigation.
    // The selected items in display order.
    QList<platform::ObjectPtr> selectedPasteItems() const;
    QList<int> selectedRows() const;
    void selectFirstItem();
    void selectLastItem();
    void selectLastLoadedItem();
    void selectPreviousItem();
    void selectNextItem();
    void scrollList(WindowViewModel::ScrollDirection direction);
    void scrollToBottom();
    void selectItemAfterDeleting(const QList<int>& rows);
    // Home, End, Page Up and Page Down of the grid: the first item, the last
    // loaded one (asking for the next page as Down does near the end), or
    // the item a visible page above or below the selection.
    void selectLastLoadedItemLoadingMore();
    void selectItemPageAway(bool down);
    // The items a visible page of the grid holds (at least 1).
    int itemsPerPage() const;
    // Selects one row; `center` scrolls it to the middle; `notify` tells the
    // window state as a user's selection would.
    void selectItemManually(int row, bool center, bool notify);
    void selectFirstItemIfNoSelection();
    // The visible rows, top to bottom and left to right.
    QList<int> visibleRowsInReadingOrder() const;
    // The quick-insert label's modifier text for a stored "quickPaste" mask.
    static QString quickInsertModifierText(qint64 mask);

    // Commands on the selection.
    // Makes the row part of the selection before a menu: selects it when
    // nothing or one other item is selected, else keeps the selection.
    void ensureSelected(int row);
    // A new context menu for the item of `row` and the selection as it is
    // (owned by the caller); `modifiers` are the keys held when it was asked for.
    QMenu* contextMenu(int row, Qt::KeyboardModifiers modifiers);
    // The context menu shown by the last right click, while it is open.
    QMenu* shownContextMenu() const;
    void performMenuCommand(itemmenu::Command command, int listIndex);
    // The main menu's commands, by selector ("copy", "paste",
    // "onCopyItemsAsPlainText", …): their state for the selection now, and
    // running one. `performCommand` answers false for a command it does not run.
    itemmenu::MainMenuItemState validateMainMenuItem(const QString& selector) const;
    bool performCommand(const QString& selector);
    // A Ctrl shortcut pressed in the grid: runs the item of the current
    // item's context menu showing it; false when none does (or nothing is
    // selected).
    bool performKeyEquivalent(const QKeySequence& key);
    // Sends one request for the selected items in display order; nothing
    // when no item is selected.
    void sendCopyPasteAction(CopyPasteAction::Action action, const CopyPasteAction::PreferTextType& textType);
    // Quick preview (QuickPreview.cpp).
    void showQuickPreview();
    void updateQuickPreview();
    void closeQuickPreview();
    void openInPinnedWindow();
    // Adds items (object-ID URI data) to a list (ItemActions.cpp).
    void addItems(const QList<QByteArray>& objectIDs, const platform::ObjectPtr& list);
    void pasteSelectedItems(const CopyPasteAction::PreferTextType& textType);
    void copySelectedItems(const CopyPasteAction::PreferTextType& textType);

    // Window-state reactions and the sync status (BrowserBindings.cpp).
    // A capture is about to insert or refresh these items (object-ID URIs).
    void pasteItemsWillUpdate(const QList<QByteArray>& items);
    // Selects and focuses the item of the pending deep link once it is loaded.
    void revealPendingDeepLinkItem();
    void applySyncStatus(const CloudSyncStatus& status);
    // Retrying (true), failed (false) or hidden (none).
    void updateSyncStatusButton(std::optional<bool> isRetrying);
    QToolButton* syncStatusButton() const { return m_syncStatusButton; }
    QWidget* syncProgressIndicator() const { return m_syncProgressIndicator; }

    // Life cycle, called from show and hide events (public for tests).
    void viewWillAppear();
    void viewDidAppear();
    void viewWillDisappear();

    bool isVisibleForUpdates() const;
    bool isEditingTitle() const;

signals:
    // A snapshot was applied to the data source (after its selection step).
    void snapshotApplied();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showContextMenu(QContextMenuEvent* event);
    void loadView();
    void setUpCollectionView();
    void makeDataSource();
    void bindViewModel();
    void bindCaptureAndDeepLinks();
    void startSyncStatusTask();
    const SyncStatusSource& syncStatusSource() const;
    platform::ObjectPtr selectedList() const;
    platform::Predicate wantedPredicate() const;
    QList<platform::SortDescriptor> wantedSortDescriptors() const;
    QMargins computeContentInset() const;
    void updateLayoutGeometry();
    int itemAreaWidth() const;
    void applyUpdate(const DeferredSnapshotUpdate& update);
    void deselectAll();
    // Up or down by `distance` items from the selection's first or last item
    // (the first item when nothing is selected); down asks for the next page
    // near the end of the loaded items.
    void moveSelectionUp(int distance);
    void moveSelectionDown(int distance);
    int keepStatePolicy() const;
    platform::UserDefaults& settings() const;
    void scrollToTop();
    void didChangeSelection();
    void listsDidChange();
    // The store count after a delivered snapshot: the last known total while
    // a background count runs, or the count itself.
    std::optional<int> countStoreForDeliveredSnapshot();
    // The same while hidden, where a background count waits for the next
    // showing: copies while hidden cost no count of the whole store each.
    std::optional<int> countStoreForSnapshotDeliveredWhileHidden();
    void didCountStore(quint64 generation, int count);
    void startStoreCount();
    // What a fetch is for: the snapshot it delivers is judged by it, and a
    // typed search (a term or none), a list switch, a grown window, the window
    // back to its first page and a refetch on appearing read in the background
    // whatever the term (at a million items an indexed read of a common term
    // takes hundreds of milliseconds).
    enum class FetchReason { request, search, listSwitch, appearance, windowExpansion, windowReset };
    // A search the store's index cannot narrow reads every item.
    bool searchReadsEveryItem() const;
    bool readsInBackground(FetchReason reason) const;
    // Fetches on the main thread, or in the background (readsInBackground);
    // `then` runs once the results are in the feed (at once after a fetch on
    // the main thread), never when a newer fetch or search came first.
    void requestPasteItems(FetchReason reason, std::function<void()> then);
    void startBackgroundSearch(FetchReason reason, std::function<void()> then);
    // Fetches on the main thread, or takes the IDs a background search found,
    // the store saves counted up to `version` being the ones it saw.
    void fetchPasteItemsNow(FetchReason reason, const std::optional<QList<platform::ObjectID>>& found = std::nullopt,
                            std::optional<quint64> version = std::nullopt);
    void cancelBackgroundSearch();
    // After a grown window's fetch: done unless its snapshot waits to be applied.
    void didFetchExpandedWindow(quint64 updateBefore);
    void runPendingPostApplyAction();
    // Runs `fn` in a later turn of the main loop, unless the browser is gone by then.
    void yieldOnce(std::function<void()> fn);
    // The interface opening being timed now, if any.
    std::shared_ptr<InterfaceOpenSession> interfaceOpenSession() const;

    WindowViewModel& m_windowViewModel;
    Services m_services;
    PasteListStyle m_cellStyle = PasteListStyle::richList;
    QMargins m_contentInset;

    FirstResponderCollectionView* m_collectionView = nullptr;
    PasteItemCellDelegate* m_cellDelegate = nullptr;
    PasteItemDataSource* m_dataSource = nullptr;
    QWidget* m_bottomBar = nullptr;
    QToolButton* m_layoutButton = nullptr;
    QLabel* m_itemCountLabel = nullptr;
    QToolButton* m_syncStatusButton = nullptr;
    QWidget* m_syncProgressIndicator = nullptr;
    QPointer<PasteItemEmptyView> m_emptyView;
    QPointer<QMenu> m_shownContextMenu;
    ItemDeletion* m_itemDeletion = nullptr;
    ItemDragAndDrop* m_itemDragAndDrop = nullptr;
    ItemActions* m_itemActions = nullptr;
    QuickPreview* m_quickPreview = nullptr;

    std::unique_ptr<platform::FetchedResultsFeed> m_fetchedResults;
    std::unique_ptr<platform::FetchedResultsFeed> m_normalListResults;
    QList<platform::ObjectPtr> m_normalListObjects;
    bool m_isFeedDelegateSet = false;
    // Why the store could not run the last fetch; empty after one that ran.
    QString m_fetchFailure;

    QHash<VelmoKeyCode, int> m_keyCodeIndexPath;
    // Rows whose quick-insert label shows, with its text.
    QHash<int, QString> m_quickInsertLabels;

    PasteItemRefreshCoordinator m_refreshCoordinator;
    PasteItemWindowPaginator m_paginator;
    bool m_hasPerformedInitialFetch = false;
    bool m_isPerformingWindowExpansionFetch = false;
    bool m_isAwaitingExpandedWindowApply = false;
    std::function<void()> m_pendingPostApplyAction;
    std::optional<DeferredSnapshotUpdate> m_deferredSnapshotUpdate;
    quint64 m_latestSnapshotUpdateIdentifier = 0;
    bool m_isCollectionViewReadyForSnapshotUpdates = false;
    bool m_viewHasAppearedBefore = false;
    bool m_isPerformingAppearRefetch = false;
    bool m_isPerformingFetch = false;
    bool m_hideStatusBar = false;
    int m_fetchCount = 0;
    // Raised by every fetch and background count; an older count is dropped.
    quint64 m_countGeneration = 0;
    int m_countsInFlight = 0;
    bool m_isStoreCountDeferred = false;
    std::shared_ptr<std::atomic<bool>> m_countCancel;
    quint64 m_searchGeneration = 0;
    std::shared_ptr<std::atomic<bool>> m_searchCancel;
    FetchReason m_backgroundFetchReason = FetchReason::request;
    std::vector<platform::Cancellable> m_subscriptions;
    platform::Cancellable m_syncStatusTask;
    // Deep-linked items revealed so far.
    quint64 m_deepLinkReveals = 0;
};
