/*
 * Holds the window state shared by the views: the constructor seeds several published values from
 * the settings, and later settings changes reach two of them through a deferred refresh. In the
 * other direction, assigning the selected list stores its URI back into the same settings object.
 * Resets and key commands change no state themselves; they send events on subjects and leave the
 * reaction to the subscribers. The order of those sends matters, because a reset reads the
 * selected list again right after asking for a new one.
 */
#include "Velmo/AppCore/WindowViewModel.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

// A URI with a store part is judged by its last path component: ".../PasteList/t12" gives "t12"
// and is temporary, ".../PasteList/p7" is not. An empty URI has no slash and counts as permanent.
bool PasteListRef::hasTemporaryID() const
{
    // "x-coredata:///<Entity>/t<n>": no store, a "t" key.
    if (objectIDURI.startsWith("x-coredata:///"))
        return true;
    const qsizetype slash = objectIDURI.lastIndexOf('/');
    return slash >= 0 && objectIDURI.mid(slash + 1).startsWith('t');
}

namespace {
std::shared_ptr<platform::UserDefaults> orShared(std::shared_ptr<platform::UserDefaults> defaults)
{
    return defaults ? std::move(defaults) : AppSettings::sharedDefaultsPointer();
}
} // namespace

// Each orShared(defaults) in the initializers copies the pointer; only m_defaults, declared after
// all the published members, may move it away. Giving selectedList its initial value does not run
// its callback, so persistSelectedList cannot run before m_defaults is set.
WindowViewModel::WindowViewModel(std::shared_ptr<platform::UserDefaults> defaults, QObject* parent)
    : QObject(parent),
      coreDataIsReady(objectWillChange, false),
      storeFailureFolder(objectWillChange, QString()),
      stopMonitorPasteboard(objectWillChange,
                            orShared(defaults)->boolValue(rawValue(AppSettingsKey::stopMonitorPasteboard))),
      isStandaloneWindow(objectWillChange, false),
      hideStatusBar(objectWillChange, orShared(defaults)->boolValue(rawValue(AppSettingsKey::hideStatusBar))),
      isPinned(objectWillChange, false),
      enableNewPinFeature(objectWillChange,
                          orShared(defaults)->boolValue(rawValue(AppSettingsKey::enableNewPinWindowFeature))),
      enableAdaptiveDarkMode(objectWillChange,
                             orShared(defaults)->boolValue(rawValue(AppSettingsKey::enableAdaptiveDarkMode))),
      selectedList(objectWillChange, std::nullopt, [this] { persistSelectedList(); }),
      hasSelectedItems(objectWillChange, false),
      queryText(objectWillChange, QString()),
      searchTextFieldFocused(objectWillChange, false),
      inSearchMode(objectWillChange, false),
      titleTextFieldFocused(objectWillChange, false),
      quickInsertMode(objectWillChange, QuickInsertMode::turnOff),
      accessoryModePublisher(Unit{}),
      pendingDeepLinkItemObjectID(objectWillChange, std::nullopt),
      m_defaults(orShared(std::move(defaults)))
{
    const QString pinKey = rawValue(AppSettingsKey::enableNewPinWindowFeature);
    const QString darkKey = rawValue(AppSettingsKey::enableAdaptiveDarkMode);
    // The observed copies hold what was last read from the settings, not what the property holds
    // now, so refreshLabsSettings reacts only when the setting itself changes.
    m_observedEnableNewPinFeature = m_defaults->boolValue(pinKey);
    enableNewPinFeature = m_observedEnableNewPinFeature;
    m_observedEnableAdaptiveDarkMode = m_defaults->boolValue(darkKey);
    enableAdaptiveDarkMode = m_observedEnableAdaptiveDarkMode;

    // A task still queued when the model is destroyed finds this pointer null and does nothing.
    QPointer<WindowViewModel> weak(this);
    m_defaultsDidChangeObserver = platform::NotificationCenter::defaultCenter().addObserver(
        platform::UserDefaults::DidChangeNotification, m_defaults.get(),
        [weak](const platform::Notification&) {
            // Deferred to a later turn of the main loop.
            platform::mainExecutor()->post([weak] {
                if (weak)
                    weak->refreshLabsSettings();
            });
        },
        platform::NotificationCenter::Delivery::MainThread);
}

WindowViewModel::~WindowViewModel() = default;

// Runs after any change in the settings object, so each value is compared with its last reading
// first. Two quick writes of true queue two refreshes, but the second finds no difference and
// publishes nothing.
void WindowViewModel::refreshLabsSettings()
{
    const bool pin = m_defaults->boolValue(rawValue(AppSettingsKey::enableNewPinWindowFeature));
    if (pin != m_observedEnableNewPinFeature) {
        m_observedEnableNewPinFeature = pin;
        enableNewPinFeature = pin;
        // The pin button goes with the feature, outside the standalone window.
        if (!pin && !isStandaloneWindow())
            isPinned = false;
    }
    const bool dark = m_defaults->boolValue(rawValue(AppSettingsKey::enableAdaptiveDarkMode));
    if (dark != m_observedEnableAdaptiveDarkMode) {
        m_observedEnableAdaptiveDarkMode = dark;
        enableAdaptiveDarkMode = dark;
    }
}

// Called after selectedList has stored its new value, so value() here is the list just assigned.
void WindowViewModel::persistSelectedList()
{
    if (!shouldPersistSelectedList)
        return;
    const QString key = rawValue(AppSettingsKey::lastSelectedListURI);
    const std::optional<PasteListRef> list = selectedList.value();
    // Each copy selects the first list again: a value already stored is not
    // written again (a write locks and reads the settings file).
    const std::optional<QString> stored = m_defaults->string(key);
    if (!list) {
        if (stored)
            m_defaults->remove(key);
        return;
    }
    // A temporary ID would not find the list again later, so the previously stored URI stays.
    if (list->hasTemporaryID())
        return;
    const QString uri = QString::fromUtf8(list->objectIDURI);
    // With nothing stored the optional is empty, which differs from every URI, so the first
    // selection is written.
    if (stored != uri)
        m_defaults->setString(key, uri);
}

void WindowViewModel::resetState()
{
    if (inSearchMode.value())
        quitSearchMode.send(Unit{});
    // The comparison works because a subscriber assigns selectedList inside the send. Going from
    // p7 to p1 sends no resetItemsToTop; staying on p1, or on no list, does.
    const std::optional<PasteListRef> before = selectedList.value();
    selectList.send(SelectionTarget::first);
    if (selectedList.value() == before)
        resetItemsToTop.send(Unit{});
}

void WindowViewModel::resetToDefaultState()
{
    if (inSearchMode.value())
        quitSearchMode.send(Unit{});
    scrollList.send(ScrollDirection::top);
    selectList.send(SelectionTarget::first);
    // Sent last, so it also follows any item selection made in reaction to the list change.
    selectItem.send(SelectionTarget::empty);
}

bool WindowViewModel::isShowingDefaultAllList() const
{
    if (inSearchMode.value())
        return false;
    const std::optional<PasteListRef> list = selectedList.value();
    return list && list->listType == PasteListType::defaultAll;
}

bool WindowViewModel::isVimNavigationEnabled() const
{
    return m_defaults->boolValue(rawValue(AppSettingsKey::navigationByVimKey));
}

std::optional<qint64> WindowViewModel::plainTextModifierFlags() const
{
    const qint64 mask = m_defaults->integer(rawValue(AppSettingsKey::plainTextMode));
    // Zero is returned as a mask, not as none.
    if (mask < 0)
        return std::nullopt;
    return mask;
}

void WindowViewModel::collectionViewDidPressEnter() { hitEnterButton.send(Unit{}); }

void WindowViewModel::collectionViewDidTypeText(const QString& text) { focusSearchField.send(text); }

void WindowViewModel::collectionViewDidReceive(VimNavigationCommand command)
{
    switch (command) {
    case VimNavigationCommand::selectNextItem:
        selectItem.send(SelectionTarget::next);
        break;
    case VimNavigationCommand::selectPreviousItem:
        selectItem.send(SelectionTarget::previous);
        break;
    case VimNavigationCommand::selectPreviousList:
        selectList.send(SelectionTarget::previous);
        break;
    case VimNavigationCommand::selectNextList:
        selectList.send(SelectionTarget::next);
        break;
    case VimNavigationCommand::focusSearch:
        focusSearchField.send(QString());
        break;
    }
}
