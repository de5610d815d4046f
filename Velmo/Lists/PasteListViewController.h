#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/FetchedResultsFeed.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PasteListCell;
class QHBoxLayout;
class QMimeData;
#include <QMenu>
class QTimer;
class QToolButton;
namespace platform { class UserDefaults; }

// The list strip's scroll view: a plain mouse wheel scrolls it sideways,
// 10 px per notch (parts of a notch add up); touchpads and Shift+wheel keep
// Qt's handling.
class HorizontalClipView : public QScrollArea {
    Q_OBJECT
public:
    explicit HorizontalClipView(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    double m_wheelRemainder = 0;  // the part of a pixel not scrolled yet
};

// The sign that the strip goes on past an edge: the header's colour fading
// in over the last pixels of the cut tab. Lets the pointer through.
class StripEdgeFade : public QWidget {
    Q_OBJECT
public:
    StripEdgeFade(Qt::Edge edge, QWidget* parent);
    static constexpr int kWidth = 24;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::Edge m_edge;
};

namespace listimport {
// Lines stored in one go: what an import holds in memory at a time.
inline constexpr qsizetype kBatchSize = 1000;
struct ReadLines {
    bool ok = false;
    QString error;      // told to the user when not ok
    QStringList lines;
};
// A text file's lines: UTF-8 only, split at lone line feeds.
ReadLines readLines(const QString& path);
// Split at line feeds, empty pieces dropped; a carriage return and line
// feed stay together inside the line.
QStringList splitLines(const QString& text);
} // namespace listimport

// The list bar: one tab per list of the store in display order, exactly one
// of them the shared selected list, changed by clicks, menus, keys and store
// changes. Main thread only.
class PasteListViewController : public QWidget {
    Q_OBJECT
public:
    struct Services {
        platform::ContextPtr context;                        // the view context
        std::shared_ptr<platform::UserDefaults> settings;    // app-group suite; null: the shared one
        // "Empty Items" of the All list; none: the entry is disabled.
        std::function<void(QWidget* parent)> confirmRemoveAllItems;
        // Whether a database window can be opened; none: "Database View" is disabled.
        std::function<bool()> canOpenDatabaseView;
        // A new background context of the store, for imports; none: no import.
        std::function<platform::ContextPtr()> newBackgroundContext;
        // The file to import, asked of the user; none: a file dialog.
        std::function<QString(QWidget* parent)> chooseImportFile;
    };

    // Drag types: a tab's index (this process only), and history items.
    static inline const QString listType = QStringLiteral("app.velmo.list");
    static inline const QString itemType = QStringLiteral("app.velmo.item");

    PasteListViewController(WindowViewModel& windowViewModel, Services services, QWidget* parent = nullptr);
    ~PasteListViewController() override;

    // Every panel content made from now on gets a list bar with these services.
    static void installAsPanelListBar(Services services);

    // List management. Prompts and alerts are modal and transient for the
    // bar's window; failed saves take back their change and say so.
    void onAddNewList();
    void createTextClip();
    void createSmartList();
    void createNormalList();
    void insertNormalList(const QString& name);
    void editList(const platform::ObjectPtr& list);
    void confirmDeleteList(const platform::ObjectPtr& list);
    void deleteList(const platform::ObjectPtr& list);
    // Asks for a text file; its lines become items of the list, read and
    // stored a batch at a time off the main thread, with the progress in a
    // HUD and a Cancel in the panel. importFinished tells the end.
    void importContent(const platform::ObjectPtr& list);
    // The running import's toast with its Cancel, while it runs.
    QWidget* importToast() const { return m_importToast; }
    void showEmptyNameAlert();
    void showDuplicateNameAlert(const QString& name);

    // Tab drags and drops. `fromThisProcess`: the drag began in this process.
    void startListDrag(PasteListCell* cell);
    void beginListReorder(int index);
    void listDragEnded();
    Qt::DropAction validateDrop(const QMimeData* data, QPoint position, bool fromThisProcess);
    bool acceptDrop(const QMimeData* data, QPoint position, bool fromThisProcess);
    // A drag left the strip: no tab stays highlighted, the strip stops.
    void dragLeft()
    {
        stopAutoScroll();
        clearDropHighlights();
    }
    // A drag moved to `position` (strip coordinates): near an edge that the
    // strip goes on past, the strip scrolls that way until the drag moves
    // off, leaves or the end shows.
    void autoScrollForDrag(QPoint position);
    // A list drop proposed at gap `gap` (0 before the first tab).
    Qt::DropAction validateListDrop(int gap);
    bool acceptListDrop(int gap);
    bool isReordering() const { return m_listReorderState.has_value(); }
    // A drag held near an edge of the strip scrolls it that way: -1 left,
    // 1 right, 0 not.
    int autoScrollDirection() const { return m_autoScrollDirection; }
    StripEdgeFade* leftFade() const { return m_leftFade; }
    StripEdgeFade* rightFade() const { return m_rightFade; }

    QList<platform::ObjectPtr> displayedLists() const;
    QList<PasteListCell*> tabs() const { return m_cells; }
    std::optional<int> selectedIndex() const;
    HorizontalClipView* scrollView() const { return m_scrollView; }
    QWidget* collectionView() const { return m_collectionView; }
    QToolButton* addButton() const { return m_addButton; }
    QMenu* quickSelectMenu() const { return m_quickSelectMenu; }

    void selectSelectedList();
    void selectLastList();
    void selectPreviousList();
    void selectNextList();
    void showQuickSelectMenu();
    void reselectSelectedListIfNeeded();

signals:
    // A batch of store changes applied in place (no reload).
    void itemChangesApplied(const QList<platform::FetchedResultsFeed::Change>& changes);
    // Every tab was made anew.
    void reloaded();
    // A list drag moved its tab to `index`.
    void listReorderAnimated(int index);
    void importFinished(bool succeeded);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bindViewModel();
    void controllerDidChangeContent(const QList<platform::FetchedResultsFeed::Change>& changes);
    void applyItemChanges(const QList<platform::FetchedResultsFeed::Change>& changes);
    void reloadData();
    PasteListCell* makeCell();
    void discardCell(PasteListCell* cell);
    void configure(PasteListCell* cell, const platform::ObjectPtr& list);
    void relayout();

    void chooseList(const PasteListRef& list);
    void followDefaultList(const platform::ObjectPtr& list);
    void selectItemManually(int index, bool scroll, bool notify);
    void deselectAll();
    void didSelect(int index);
    void scrollToCenter(PasteListCell* cell);
    std::optional<int> indexOf(const QByteArray& uri) const;
    QList<platform::ObjectPtr> fetchedLists() const;
    void importLines(const QByteArray& listURI, const QString& path, const listimport::ReadLines& read);

    struct ListReorderState {
        QList<platform::ObjectPtr> pasteLists;
        platform::ObjectID draggedObjectID;
        std::optional<int> lastAnimatedDestination;
        bool accepted = false;
    };
    int gapIndex(QPoint position) const;
    PasteListCell* tabAt(QPoint position) const;
    void clearDropHighlights();
    void animateListReorder(int gap);
    bool reorderMatchesFetchedLists() const;
    void finishListReorder(bool force);
    void cancelListReorder();
    void stopAutoScroll();
    void updateEdgeFades();

    WindowViewModel& m_windowViewModel;
    Services m_services;
    std::unique_ptr<platform::FetchedResultsFeed> m_fetchedResultsController;
    HorizontalClipView* m_scrollView = nullptr;
    QWidget* m_collectionView = nullptr;
    QHBoxLayout* m_collectionLayout = nullptr;
    QToolButton* m_addButton = nullptr;
    QList<PasteListCell*> m_cells;
    QPointer<PasteListCell> m_selectedCell;
    QPointer<QMenu> m_quickSelectMenu;
    QPointer<QMenu> m_createMenu;
    QPointer<PasteListCell> m_draggingItem;
    QPointer<QWidget> m_importToast;
    StripEdgeFade* m_leftFade = nullptr;
    StripEdgeFade* m_rightFade = nullptr;
    QTimer* m_autoScrollTimer = nullptr;
    int m_autoScrollDirection = 0;
    bool m_dragRunning = false;
    QList<QPointer<PasteListCell>> m_discardedCells;
    std::optional<ListReorderState> m_listReorderState;
    std::vector<platform::Cancellable> m_anyCancellable;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
