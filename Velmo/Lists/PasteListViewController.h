#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/FetchedResultsFeed.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PasteListCell;
class QHBoxLayout;
#include <QMenu>
class QToolButton;
namespace platform { class UserDefaults; }

// The list strip's scroll view: a plain mouse wheel scrolls it sideways,
// 10 px per notch; touchpads and Shift+wheel keep Qt's handling.
class HorizontalClipView : public QScrollArea {
    Q_OBJECT
public:
    explicit HorizontalClipView(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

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
    };

    PasteListViewController(WindowViewModel& windowViewModel, Services services, QWidget* parent = nullptr);
    ~PasteListViewController() override;

    // Every panel content made from now on gets a list bar with these services.
    static void installAsPanelListBar(Services services);

    // List operations of the tab menus; unset ones leave their entries disabled.
    std::function<void(const platform::ObjectPtr& list)> editList;
    std::function<void(const platform::ObjectPtr& list)> confirmDeleteList;
    std::function<void(const platform::ObjectPtr& list)> importContent;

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

private:
    void bindViewModel();
    void controllerDidChangeContent(const QList<platform::FetchedResultsFeed::Change>& changes);
    void applyItemChanges(const QList<platform::FetchedResultsFeed::Change>& changes);
    void reloadData();
    PasteListCell* makeCell();
    void configure(PasteListCell* cell, const platform::ObjectPtr& list);
    void relayout();

    void chooseList(const PasteListRef& list);
    void followDefaultList(const platform::ObjectPtr& list);
    void selectItemManually(int index, bool scroll, bool notify);
    void deselectAll();
    void didSelect(int index);
    void scrollToCenter(PasteListCell* cell);
    std::optional<int> indexOf(const QByteArray& uri) const;
    void onAddNewList();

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
    std::vector<platform::Cancellable> m_anyCancellable;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
