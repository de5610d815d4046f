#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Platform/Core/NotificationCenter.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "Velmo/AppCore/QuickInsertMode.h"
#include "Velmo/AppCore/VelmoKeyCode.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QMenu;
namespace platform { class UserDefaults; }


// A list as the window state sees it: the object-ID URI of the list
// ("x-coredata://<store UUID>/PasteList/p<n>", or "x-coredata:///PasteList/t<n>"
// while the list has never been saved) and its kind. Within one context an
// object ID names exactly one object, so two references to the same list
// object carry the same URI.
struct PasteListRef {
    QByteArray objectIDURI;
    PasteListType listType = PasteListType::normal;

    bool hasTemporaryID() const;
    bool operator==(const PasteListRef&) const = default;
};

// Key commands of the item collection view.
enum class VimNavigationCommand { selectNextItem, selectPreviousItem, selectPreviousList, selectNextList, focusSearch };

// A published property of WindowViewModel. Every assignment, equal or not,
// is announced on the owner's objectWillChange, then sent to the property's
// subscribers while the old value is still stored (they see the coming
// value), then stored. A new subscriber first gets the current value.
// Main thread only.
template<typename T>
class PublishedProperty {
public:
    PublishedProperty(const platform::Subject<platform::Unit>& willChange, T initial,
                      std::function<void()> didSet = nullptr)
        : m_willChange(willChange), m_state(std::make_shared<State>()), m_didSet(std::move(didSet))
    {
        m_state->value = std::move(initial);
    }
    PublishedProperty(const PublishedProperty&) = delete;
    PublishedProperty& operator=(const PublishedProperty&) = delete;

    const T& value() const { return m_state->value; }
    const T& operator()() const { return value(); }
    void set(const T& v)
    {
        m_willChange.send(platform::Unit{});
        m_state->changes.send(v);
        m_state->value = v;
        if (m_didSet)
            m_didSet();
    }
    PublishedProperty& operator=(const T& v)
    {
        set(v);
        return *this;
    }
    platform::Publisher<T> publisher() const
    {
        std::weak_ptr<State> weak = m_state;
        return platform::Publisher<T>([weak](typename platform::Publisher<T>::Sink sink) -> platform::Cancellable {
            auto state = weak.lock();
            if (!state)
                return {};
            sink(state->value);
            return state->changes.publisher().sink(std::move(sink));
        });
    }

private:
    struct State {
        T value;
        platform::Subject<T> changes;
    };
    const platform::Subject<platform::Unit>& m_willChange;
    std::shared_ptr<State> m_state;
    std::function<void()> m_didSet;
};

// The one shared state object of the interface: published state that views
// observe, subjects through which the parts of the interface send each other
// commands, and a few plain values. Main thread only.
class WindowViewModel : public QObject {
    Q_OBJECT
public:
    using Unit = platform::Unit;

    struct PreferenceTab {
        enum class Kind { exclusionRules, general, shortcuts, sync, about };
        Kind kind = Kind::general;
        bool selectContentTab = false;  // exclusionRules only
        static PreferenceTab exclusionRules(bool selectContentTab) { return {Kind::exclusionRules, selectContentTab}; }
        bool operator==(const PreferenceTab&) const = default;
    };

    // Which window to show or close. Items are named by object-ID URI data.
    struct WindowType {
        enum class Kind { close, preferences, editSmartList, editText, createTextClip, addExclusionRule, standaloneWindow, welcome, pasteboardViewer };
        Kind kind = Kind::standaloneWindow;
        QPointer<QWidget> window;           // close: the closing window, if any
        PreferenceTab preferenceTab;        // preferences
        std::optional<PasteListRef> list;   // editSmartList (none: a new one), createTextClip
        QByteArray item;                    // editText, addExclusionRule

        static WindowType close(QWidget* window) { WindowType t; t.kind = Kind::close; t.window = window; return t; }
        static WindowType preferences(PreferenceTab tab) { WindowType t; t.kind = Kind::preferences; t.preferenceTab = tab; return t; }
        static WindowType editSmartList(std::optional<PasteListRef> list) { WindowType t; t.kind = Kind::editSmartList; t.list = std::move(list); return t; }
        static WindowType editText(QByteArray item) { WindowType t; t.kind = Kind::editText; t.item = std::move(item); return t; }
        static WindowType createTextClip(std::optional<PasteListRef> list) { WindowType t; t.kind = Kind::createTextClip; t.list = std::move(list); return t; }
        static WindowType addExclusionRule(QByteArray item) { WindowType t; t.kind = Kind::addExclusionRule; t.item = std::move(item); return t; }
        static WindowType standaloneWindow() { return WindowType{}; }
        static WindowType welcome() { WindowType t; t.kind = Kind::welcome; return t; }
        static WindowType pasteboardViewer() { WindowType t; t.kind = Kind::pasteboardViewer; return t; }
    };

    enum class SelectionTarget { first, last, previous, next, empty };
    enum class ScrollDirection { top, bottom };

    struct AddItemsToList {
        QList<QByteArray> itemIDs;
        PasteListRef list;
        bool operator==(const AddItemsToList&) const = default;
    };

    // Reads the mirrored settings from `defaults` (the app-group suite when null).
    explicit WindowViewModel(std::shared_ptr<platform::UserDefaults> defaults = nullptr, QObject* parent = nullptr);
    ~WindowViewModel() override;

    // Sent before every change of a published property.
    platform::Subject<Unit> objectWillChange;

    PublishedProperty<bool> coreDataIsReady;
    // The folder of a history that could not be opened (empty: none failed).
    PublishedProperty<QString> storeFailureFolder;
    PublishedProperty<bool> stopMonitorPasteboard;
    PublishedProperty<bool> isStandaloneWindow;
    PublishedProperty<bool> hideStatusBar;
    PublishedProperty<bool> isPinned;
    PublishedProperty<bool> enableNewPinFeature;
    PublishedProperty<bool> enableAdaptiveDarkMode;
    // Persisted under "lastSelectedListURI" after every assignment.
    PublishedProperty<std::optional<PasteListRef>> selectedList;
    bool followsDefaultList = false;
    bool shouldPersistSelectedList = true;
    PublishedProperty<bool> hasSelectedItems;
    PublishedProperty<QString> queryText;
    PublishedProperty<bool> searchTextFieldFocused;
    PublishedProperty<bool> inSearchMode;
    platform::Subject<QList<QByteArray>> pasteItemsWillInsertNewOrUpdateExists;
    platform::Subject<Unit> pasteItemsDidUpdate;
    platform::Subject<QString> focusSearchField;
    platform::Subject<Unit> loseSearchFieldFocus;
    platform::Subject<Unit> quitSearchMode;
    PublishedProperty<bool> titleTextFieldFocused;
    platform::Subject<Unit> loseTitleFieldFocus;
    QList<VelmoKeyCode> availableKeyCodes;
    PublishedProperty<QuickInsertMode> quickInsertMode;
    platform::Subject<VelmoKeyCode> performQuickInsert;
    platform::Subject<WindowType> showWindow;
    platform::Subject<Unit> pasteAsPlainText;
    platform::Subject<CopyPasteAction> pasteOrCopyPasteItems;
    platform::Subject<Unit> toggleAlwaysOnTop;
    // Holds one value from the start: a new subscriber gets it at once.
    platform::Published<Unit> accessoryModePublisher;
    platform::Subject<SelectionTarget> selectList;
    platform::Subject<PasteListRef> selectPasteList;
    platform::Subject<Unit> quickSelectList;
    platform::Subject<SelectionTarget> selectItem;
    PublishedProperty<std::optional<QByteArray>> pendingDeepLinkItemObjectID;
    std::optional<QUrl> pendingDeepLinkURL;
    platform::Subject<ScrollDirection> scrollList;
    platform::Subject<Unit> hitEnterButton;
    platform::Subject<Unit> resetItemsToTop;
    platform::Subject<AddItemsToList> addItemsToList;
    platform::Subject<Unit> didSelectOrDeselectItem;
    platform::Subject<Unit> quickPreviewSelectedItems;
    platform::Subject<Unit> closeQuickPreivew;
    bool isDisplayingQuickPreview = false;
    platform::Subject<std::optional<PasteListRef>> onOpenDatabaseView;
    platform::Subject<std::pair<int, PasteListRef>> onSelectPasteList;

    // Whether a window request of that kind shows a window now; the window
    // router answers while it runs. Unset: every kind does.
    std::function<bool(WindowType::Kind kind)> canShowWindow;
    bool canShow(WindowType::Kind kind) const { return !canShowWindow || canShowWindow(kind); }

    // The application's main menu (the status menu's commands), made anew
    // for each call and owned by the caller; the app installs the builder.
    // None without one.
    std::function<QMenu*(QWidget* parent)> mainMenuBuilder;
    QMenu* makeMainMenu(QWidget* parent = nullptr) const { return mainMenuBuilder ? mainMenuBuilder(parent) : nullptr; }

    // Back to the first list; scrolls to the top when that list was already shown.
    void resetState();
    // Back to the top of the first list with nothing selected.
    void resetToDefaultState();
    // True when the default All list is shown outside search mode.
    bool isShowingDefaultAllList() const;

    // Key delegate of the item collection view.
    // "navigationByVimKey" and "plainTextMode" (a modifier-flag mask; none
    // when negative), read at every call.
    bool isVimNavigationEnabled() const;
    std::optional<qint64> plainTextModifierFlags() const;
    void collectionViewDidPressEnter();
    void collectionViewDidTypeText(const QString& text);
    void collectionViewDidReceive(VimNavigationCommand command);

private:
    void persistSelectedList();
    void refreshLabsSettings();

    std::shared_ptr<platform::UserDefaults> m_defaults;
    platform::NotificationCenter::Observation m_defaultsDidChangeObserver;
    bool m_observedEnableNewPinFeature = false;
    bool m_observedEnableAdaptiveDarkMode = false;
};
