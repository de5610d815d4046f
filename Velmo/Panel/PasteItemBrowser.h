#pragma once

#include "Velmo/AppCore/QuickInsertMode.h"
#include "Velmo/AppCore/VelmoKeyCode.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/ItemCells.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

// What the panel content asks of the item browser it embeds. The browser
// widget is owned by the panel content's view tree. Main thread only.
class PasteItemBrowser {
public:
    virtual ~PasteItemBrowser() = default;

    virtual QWidget* view() = 0;
    // The view that takes keyboard focus for the item grid.
    virtual QWidget* collectionView() = 0;
    virtual ItemCellLayout cellStyle() const = 0;

    // Refetches for the window state's current query.
    virtual void updateFetchedResults() = 0;
    virtual void refreshFetchedResults(const std::optional<PasteListRef>& list, bool scrollToTop) = 0;
    virtual void resetItemsToTop() = 0;
    virtual void toggleQuickInsertMode(QuickInsertMode mode, bool animated) = 0;
    virtual void performQuickInsert(VelmoKeyCode keyCode) = 0;
    virtual void endTitleEditing() = 0;
};

// Makes a browser for the window state showing cards of `style`.
using PasteItemBrowserFactory =
    std::function<PasteItemBrowser*(WindowViewModel& windowViewModel, ItemCellLayout style, QWidget* parent)>;

// Stands in for the item browser until it is wired: an empty focusable view
// that records every call, in order.
class RecordingItemBrowser : public QWidget, public PasteItemBrowser {
    Q_OBJECT
public:
    explicit RecordingItemBrowser(ItemCellLayout style, QWidget* parent = nullptr);

    QStringList calls;

    QWidget* view() override { return this; }
    QWidget* collectionView() override { return this; }
    ItemCellLayout cellStyle() const override { return m_style; }
    void updateFetchedResults() override;
    void refreshFetchedResults(const std::optional<PasteListRef>& list, bool scrollToTop) override;
    void resetItemsToTop() override;
    void toggleQuickInsertMode(QuickInsertMode mode, bool animated) override;
    void performQuickInsert(VelmoKeyCode keyCode) override;
    void endTitleEditing() override;

private:
    ItemCellLayout m_style;
};
