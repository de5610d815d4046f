// The browser's snapshot application: judging each delivered snapshot,
// deferring it while hidden or editing, applying it, and recovering from a
// grid that fell out of step with its data source.

#include "Velmo/Browser/PasteItemCellDelegate.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Platform/Concurrency/Executor.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Telemetry/InterfaceOpenProfiler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <algorithm>

// Judges each snapshot the feed delivers and brings it to the grid once the browser is visible and
// no title is being edited. controllerDidChangeContent trims and evaluates it and stores the
// outcome in m_deferredSnapshotUpdate; applyDeferredSnapshotIfNeeded takes it out, and applyUpdate
// passes it to the data source and then restores the selection. m_latestSnapshotUpdateIdentifier
// marks the newest update, as m_countGeneration does for the store counts that run in the
// background and report back through the main executor. A separate check reloads the grid when its
// row count differs from the snapshot.
Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;

// Must run on the main thread. It never applies a snapshot itself: even for a visible browser the
// update is stored and the applying is handed to yieldOnce.
void PasteItemViewController::controllerDidChangeContent(const FetchedResultsFeed::Snapshot& delivered)
{
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    const std::shared_ptr<InterfaceOpenSession> session = interfaceOpenSession();
    const quint64 start = session ? session->nowNs() : 0;
    // Read before the evaluation and marked as handled after it, so that a later version is never
    // reported as handled by mistake.
    const quint64 version = m_refreshCoordinator.storeSaveTracker().currentVersion();
    qCDebug(lcPasteItemView) << "Paste item controller did change content, snapshot item count:"
                             << delivered.itemIdentifiers.size();
    const ItemSnapshot current = m_dataSource->snapshot();
    const PasteItemWindowPaginator::SnapshotTrimResult trimmed = m_paginator.trim(ItemSnapshot(delivered.itemIdentifiers));
    // While the browser is hidden the store is not counted in the background; the count is marked
    // as deferred and the last known total serves meanwhile.
    m_paginator.updateTotalMatchingCount(
        trimmed, m_isPerformingFetch,
        [this] {
            return isVisibleForUpdates() ? countStoreForDeliveredSnapshot() : countStoreForSnapshotDeliveredWhileHidden();
        },
        m_fetchedResults ? m_fetchedResults->count() : 0);

    PasteItemRefreshCoordinator::BrowserState state;
    state.isPerformingFetch = m_isPerformingFetch;
    state.isPerformingAppearRefetch = m_isPerformingAppearRefetch;
    state.isPerformingWindowExpansionFetch = m_isPerformingWindowExpansionFetch;
    state.isVisible = isVisibleForUpdates();
    state.isEditingTitle = isEditingTitle();
    state.keepStatePolicy = keepStatePolicy();
    const auto evaluation = PasteItemRefreshCoordinator::evaluate(trimmed, current, m_deferredSnapshotUpdate, state);
    m_refreshCoordinator.markHandled(version);

    const int total = m_paginator.totalMatchingCount();
    using Kind = PasteItemRefreshCoordinator::SnapshotEvaluation::Kind;
    if (session) {
        const bool hasSnapshot = evaluation.kind == Kind::apply || evaluation.kind == Kind::clearDeferred;
        session->snapshotItemCount = hasSnapshot ? evaluation.snapshot.numberOfItems() : evaluation.itemCount;
        session->totalItemCount = total;
        session->fetchLimit = m_paginator.currentLimit();
        session->snapshotIdentifiersChanged = evaluation.kind == Kind::apply && evaluation.identifiersChanged;
        session->didChangeSnapshotMs = session->millisecondsSince(start);
    }
    switch (evaluation.kind) {
    // This case and keepDeferred return without a new identifier, so an update that is waiting or
    // being applied remains the newest.
    case Kind::noChange:
        updateItemCountLabel(total);
        qCDebug(lcPasteItemView) << "Skip snapshot apply because content is unchanged, item count:"
                                 << evaluation.itemCount << ", total:" << total;
        return;
    case Kind::keepDeferred:
        updateItemCountLabel(total);
        qCDebug(lcPasteItemView) << "Keep existing deferred snapshot with in-place updates, item count:"
                                 << evaluation.itemCount << ", total:" << total;
        return;
    case Kind::clearDeferred:
        // Raised although nothing will be applied: the completion of an earlier apply then no
        // longer counts as the newest, and leaves the waiting action and the flags alone.
        ++m_latestSnapshotUpdateIdentifier;
        m_deferredSnapshotUpdate.reset();
        updateItemCountLabel(total);
        qCDebug(lcPasteItemView) << "Clear deferred snapshot because content reverted to current state, item count:"
                                 << evaluation.snapshot.numberOfItems() << ", total:" << total;
        return;
    case Kind::apply:
        break;
    }

    DeferredSnapshotUpdate update;
    update.snapshot = evaluation.snapshot;
    update.forceSelectFirst = evaluation.forceSelectFirst;
    update.hasInPlaceItemUpdates = evaluation.hasInPlaceItemUpdates;
    // The selection is kept as object IDs, because row numbers shift when items come or go. It is
    // not needed when the first item will be selected anyway.
    if (!evaluation.forceSelectFirst)
        update.selectedObjectIDs = selectedObjectIDs(current);
    // This update replaces the stored one, whose changed contents were never painted. The need to
    // repaint is carried over: if the first update had in-place changes and the second has none,
    // the second still refreshes the cells.
    update.needsVisibleCellRefresh = m_deferredSnapshotUpdate
        && (m_deferredSnapshotUpdate->needsVisibleCellRefresh || m_deferredSnapshotUpdate->hasInPlaceItemUpdates);
    updateItemCountLabel(total);
    update.identifier = ++m_latestSnapshotUpdateIdentifier;

    if (update.snapshot.numberOfItems() == 0 && total >= 1 && !m_isPerformingFetch) {
        // The window shows nothing while matching items exist: start it over.
        yieldOnce([this] {
            resetFetchWindow();
            fetchPasteItems();
        });
    }
    // Stored even when it is to be applied soon, since the yielded call takes it from here. If two
    // deliveries arrive before that call runs, it applies the later one and the next call finds
    // nothing to do.
    m_deferredSnapshotUpdate = update;
    const bool visible = isVisibleForUpdates();
    const bool editing = isEditingTitle();
    if (visible && !editing)
        yieldOnce([this] { applyDeferredSnapshotIfNeeded(); });
    else if (!editing)
        qCDebug(lcPasteItemView) << "Defer snapshot while panel is hidden, item count:" << update.snapshot.numberOfItems();
    else
        qCDebug(lcPasteItemView) << "Defer snapshot while editing item title, item count:"
                                 << update.snapshot.numberOfItems();
}

// Without a background context the count is made on the spot and returned. Otherwise a background
// count is started and the last known total returned, with zero treated as unknown; the real
// number arrives later in didCountStore.
std::optional<int> PasteItemViewController::countStoreForDeliveredSnapshot()
{
    if (!m_services.context || !m_fetchedResults)
        return std::nullopt;
    if (!m_services.newBackgroundContext)
        return countMatchingPasteItems(*m_services.context, m_fetchedResults->fetchRequest().predicate);
    // Raised before startStoreCount, which captures the value. The result of any count started
    // earlier then no longer matches and is dropped.
    ++m_countGeneration;
    startStoreCount();
    // Until the count is back: what was known, or no more than the feed holds.
    const int known = m_paginator.totalMatchingCount();
    return known > 0 ? std::optional<int>(known) : std::nullopt;
}

// Puts the count off by setting a flag, which startStoreCount clears again. Without a background
// context there is nothing to put off, and the count is made at once.
std::optional<int> PasteItemViewController::countStoreForSnapshotDeliveredWhileHidden()
{
    if (!m_services.newBackgroundContext)
        return countStoreForDeliveredSnapshot();
    m_isStoreCountDeferred = true;
    const int known = m_paginator.totalMatchingCount();
    return known > 0 ? std::optional<int>(known) : std::nullopt;
}

bool PasteItemViewController::isCountingStore() const { return m_countsInFlight > 0; }

// Needs both m_fetchedResults and m_services.newBackgroundContext, which it uses without checking;
// countStoreForDeliveredSnapshot tests them beforehand.
void PasteItemViewController::startStoreCount()
{
    // Counted at once, through the store's search index where it serves, on
    // a connection of its own; a newer count or fetch cancels this one.
    if (m_countCancel)
        *m_countCancel = true;
    m_isStoreCountDeferred = false;
    // Each count gets a flag of its own. Resetting a shared one would revive the older count that
    // was just cancelled.
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_countCancel = cancel;
    const quint64 generation = m_countGeneration;
    const Predicate predicate = m_fetchedResults->fetchRequest().predicate;
    const ContextPtr background = m_services.newBackgroundContext();
    QPointer<PasteItemViewController> self(this);
    // Raised here and lowered in the block posted to the main executor, so the background work
    // never touches the counter.
    ++m_countsInFlight;
    background->executor()->post([background, predicate, generation, cancel, self] {
        // Stays empty when the entity is unknown, the count yields nothing or an Error is thrown.
        // The block below is posted all the same, so the counter goes down, but the total is left
        // as it was.
        std::optional<int> count;
        try {
            const PersistentStoreCoordinator* coordinator = background->persistentStoreCoordinator();
            if (const EntityDescription* entity = coordinator->model().entityNamed(PasteItem::entityName)) {
                if (const std::optional<qint64> n = coordinator->countConcurrently(*entity, predicate, cancel))
                    count = int(*n);
            }
        } catch (const Error&) {
        }
        mainExecutor()->post([self, generation, count] {
            if (!self)
                return;
            --self->m_countsInFlight;
            if (count)
                self->didCountStore(generation, *count);
        });
    });
}

// Drops a result from an older generation, or one that arrives while the paginator's limit is
// zero.
void PasteItemViewController::didCountStore(quint64 generation, int count)
{
    if (generation != m_countGeneration || m_paginator.currentLimit() == 0)
        return;
    // The total is never less than what the grid already shows: a count of 40 against 50 rows
    // gives 50.
    const int total = std::max(count, m_dataSource->snapshot().numberOfItems());
    if (total == m_paginator.totalMatchingCount())
        return;
    m_paginator.setTotalMatchingCount(total);
    updateItemCountLabel(total);
}

// Returns false and leaves the update stored while the grid is hidden or a title is being edited,
// so a later call can still apply it.
bool PasteItemViewController::applyDeferredSnapshotIfNeeded()
{
    if (!m_collectionView->isVisible() || isEditingTitle() || !m_deferredSnapshotUpdate)
        return false;
    // The slot is emptied before the update is applied. Clearing it afterwards could throw away a
    // newer update stored in the meantime, and a nested call could apply this one twice.
    const DeferredSnapshotUpdate update = *std::exchange(m_deferredSnapshotUpdate, std::nullopt);
    const std::shared_ptr<InterfaceOpenSession> session = interfaceOpenSession();
    if (session)
        session->deferredItemCount = update.snapshot.numberOfItems();
    qCDebug(lcPasteItemView) << "Apply deferred snapshot after panel became visible, item count:"
                             << update.snapshot.numberOfItems();
    timeInterfaceOpenStep(session.get(), &InterfaceOpenSession::applyDeferredMs, [&] { applyUpdate(update); });
    return true;
}

// The completion handler restores the selection and the quick insert labels for every update, but
// clears the waiting flag, refreshes for carried-over changes and runs the pending action only for
// the newest one.
void PasteItemViewController::applyUpdate(const DeferredSnapshotUpdate& update)
{
    QPointer<PasteItemViewController> self(this);
    const std::shared_ptr<InterfaceOpenSession> session = interfaceOpenSession();
    const int token = session ? session->beginSnapshotApply() : 0;
    m_dataSource->apply(update.snapshot, [self, update, session, token] {
        // Comes before the check of self, so the session's measurement is closed even when the
        // controller is gone.
        if (session)
            session->endSnapshotApply(token);
        if (!self)
            return;
        if (update.identifier == self->m_latestSnapshotUpdateIdentifier)
            self->m_isAwaitingExpandedWindowApply = false;
        if (update.hasInPlaceItemUpdates) {
            // Contents changed under unchanged rows: paint them again.
            self->m_cellDelegate->invalidate();
            self->m_collectionView->viewport()->update();
        }
        // Has to precede the pending action. selectLastLoadedItem, for one, makes its own
        // selection there, and restoring afterwards would undo it.
        self->restoreSelection(update.selectedObjectIDs, update.forceSelectFirst);
        self->toggleQuickInsertMode(self->m_windowViewModel.quickInsertMode(), false);
        if (update.identifier == self->m_latestSnapshotUpdateIdentifier) {
            if (update.needsVisibleCellRefresh && !self->isEditingTitle()) {
                self->m_cellDelegate->invalidate();
                self->m_collectionView->viewport()->update();
            }
            if (self->m_pendingPostApplyAction) {
                // Taken out before it is called, so that an action which stores a new one does not
                // have it wiped.
                auto action = std::exchange(self->m_pendingPostApplyAction, nullptr);
                action();
            }
        }
        // Tested again because the calls above reach other code, which may have ended the
        // controller.
        if (self)
            emit self->snapshotApplied();
    });
}

// Translates the selected rows through the given snapshot. Rows past its end are skipped, since
// the grid may hold more rows than the snapshot.
QList<ObjectID> PasteItemViewController::selectedObjectIDs(const ItemSnapshot& snapshot) const
{
    QList<ObjectID> ids;
    for (int row : selectedRows()) {
        if (row < snapshot.numberOfItems())
            ids << snapshot.itemIdentifiers()[row];
    }
    return ids;
}

// Falls back to the first item when asked to, when nothing was selected before, or when none of
// the remembered items is left. If only some are gone, the rest stay selected.
void PasteItemViewController::restoreSelection(const QList<ObjectID>& ids, bool forceSelectFirst)
{
    if (forceSelectFirst) {
        qCDebug(lcPasteItemView) << "Force select first item because new items were inserted";
        selectFirstItem();
        return;
    }
    if (ids.isEmpty()) {
        qCDebug(lcPasteItemView) << "Select items because there's no selection yet";
        selectFirstItem();
        return;
    }
    QList<int> rows;
    for (const ObjectID& id : ids) {
        const int row = m_dataSource->row(id);
        if (row >= 0)
            rows << row;
    }
    if (rows.isEmpty()) {
        selectFirstItem();
        return;
    }
    // Sorted so that it can be compared with selectedRows. When they match, neither the selection
    // nor the scroll position is disturbed.
    std::sort(rows.begin(), rows.end());
    if (selectedRows() == rows)
        return;
    deselectAll();
    // Neither scrolls nor notifies, and the last row of the list ends up as the current one.
    for (int row : rows)
        selectItemManually(row, false, false);
}

// Compares row counts only and returns true when it had to reload. The session gets both numbers
// even when they agree.
bool PasteItemViewController::reconcileCollectionViewIfDesynced()
{
    if (!m_dataSource)
        return false;
    const int visible = m_collectionView->model() ? m_collectionView->model()->rowCount() : 0;
    const ItemSnapshot snapshot = m_dataSource->snapshot();
    const int count = snapshot.numberOfItems();
    const std::shared_ptr<InterfaceOpenSession> session = interfaceOpenSession();
    if (session) {
        session->reconcileVisibleCount = visible;
        session->reconcileSnapshotCount = count;
        session->reconcileReloaded = visible != count;
    }
    if (visible == count)
        return false;
    qCCritical(lcPasteItemView) << "Collection view desynced:" << visible << "vs" << count << ", force reloading";
    if (m_services.recordDiagnostic) {
        m_services.recordDiagnostic(DiagnosticEventName(QStringLiteral("interface.recovery")), DiagnosticLevel::error,
                                    DiagnosticOutcome::recovered,
                                    DiagnosticMetadata{{QStringLiteral("visibleItemCount"), visible},
                                                       {QStringLiteral("snapshotItemCount"), count}});
    }
    // Collected before the reload, which may reset the grid's selection.
    const QList<ObjectID> ids = selectedObjectIDs(snapshot);
    m_dataSource->reloadData();
    // Any keepStatePolicy other than 2 sends the selection to the first item; with 2 the
    // remembered items are selected again.
    restoreSelection(ids, keepStatePolicy() != 2);
    return true;
}
