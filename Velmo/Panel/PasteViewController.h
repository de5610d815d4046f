#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Velmo/Panel/PasteItemBrowser.h"

#include <QPointer>
#include <QWidget>

#include <vector>

class WindowViewModel;
class MovableVisualEffectContainerView;
class QMenu;
class QToolButton;
class SearchField;

// The panel content: a header the window is dragged by (pin and window
// buttons, search field, settings button) over the item browser, bound to
// the shared window state. Main thread only.
class PasteViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 90;
    static constexpr int kStandaloneHeaderHeight = 110;

    // Makes the list bar for the header's lower strip.
    using ListBarFactory = std::function<QWidget*(WindowViewModel& windowViewModel, QWidget* parent)>;

    // The style of the cards for a selected list (none: the default list).
    using ListStyleResolver = std::function<ItemCellLayout(const std::optional<PasteListRef>& list)>;

    // Without a factory the browser is made by the default factory (a
    // RecordingItemBrowser until one is set); without a resolver, by the
    // default resolver (every list uses the "defaultListStyle" setting).
    explicit PasteViewController(WindowViewModel& windowViewModel, QWidget* parent = nullptr,
                                 PasteItemBrowserFactory browserFactory = nullptr,
                                 ListStyleResolver listStyle = nullptr);
    ~PasteViewController() override;

    WindowViewModel& windowViewModel() const { return m_windowViewModel; }
    MovableVisualEffectContainerView* headerView() const { return m_header; }
    // Where the item browser goes.
    QWidget* browserArea() const { return m_browserArea; }
    PasteItemBrowser* pasteItemBrowser() const { return m_browser; }
    SearchField* searchField() const { return m_searchField; }
    QToolButton* pinButton() const { return m_pinButton; }
    QToolButton* windowButton() const { return m_windowButton; }
    QToolButton* preferencesButton() const { return m_preferencesButton; }
    // The main menu the settings button popped up, while it is open.
    QMenu* mainMenu() const;

    // What every panel content made from now on uses when it is given no
    // factory or resolver; null restores the stand-ins.
    static void setDefaultBrowserFactory(PasteItemBrowserFactory factory, ListStyleResolver listStyle);
    // The list bar of every panel content made from now on; null: none.
    static void setDefaultListBarFactory(ListBarFactory factory);

    // The list bar in the header's lower strip, if there is one.
    QWidget* listBar() const { return m_listBar; }

    // "defaultListStyle": 1 rich list, 2 grid, anything else plain list.
    static ItemCellLayout cellStyle(qint64 listStyle);

public slots:
    void onPin();
    void onSearchText();
    void onStandaloneWindow();
    void onPreferencesButtonClicked();
    void performFindPanelAction();
    void onToggleStatusBar();
    void onResetState();
    void onSelectFirstList();
    void onSelectLastList();
    void onQuickSelectList();
    void onScrollToTop();
    void onScrollToBottom();
    void onSelectPreviousList();
    void onSelectNextList();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void bindViewModel();
    void rebuildPasteItemViewController();
    void embedPasteItemViewController(ItemCellLayout style);
    void focusCollectionView();
    void focusWithText(const QString& text);

    WindowViewModel& m_windowViewModel;
    PasteItemBrowserFactory m_browserFactory;
    ListStyleResolver m_listStyle;
    MovableVisualEffectContainerView* m_header = nullptr;
    QWidget* m_browserArea = nullptr;
    SearchField* m_searchField = nullptr;
    QToolButton* m_pinButton = nullptr;
    QToolButton* m_windowButton = nullptr;
    QToolButton* m_preferencesButton = nullptr;
    QWidget* m_listBar = nullptr;
    QPointer<QMenu> m_mainMenu;
    PasteItemBrowser* m_browser = nullptr;
    std::vector<platform::Cancellable> m_subscriptions;
};
