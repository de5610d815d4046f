#pragma once

// Copying chosen history items to the clipboard and pasting them into the
// window that was active before Velmo's panel. Main thread only.

#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "Velmo/PasteBack/PasteItemPasteboard.h"

#include <QString>

#include <functional>
#include <optional>

namespace platform { class UserDefaults; }

// The window a paste goes to.
struct PasteTarget {
    quint32 window = 0;
    platform::RunningApplication application;
    bool isTerminal = false; // a terminal: pastes with Ctrl+Shift+V, or Shift+Insert when pastesPrimary
    // A terminal that pastes the PRIMARY selection with Shift+Insert and
    // binds no clipboard paste (xterm, rxvt-unicode, st).
    bool pastesPrimary = false;
    bool operator==(const PasteTarget&) const = default;
};

// 0: write all and paste once; 1: one item a second; 2: one a second, each followed by Return.
int pasteSequentiallyMode(const CopyPasteAction::PreferTextType& textType, const QList<platform::ObjectPtr>& items,
                          const QString& targetBundleID, const QString& fileManagerID);

// Writes a request's items: joined file paths, the file manager's one write
// of stored representations, else each item in turn. Returns the change count.
// Throws platform::Error when the pasteboard cannot be written.
qint64 writeRequestToPasteboard(platform::Pasteboard& pasteboard, const QList<platform::ObjectPtr>& items,
                                const CopyPasteAction::PreferTextType& textType, const QString& frontmostBundleID,
                                const QString& fileManagerID, const pasteitem::WriteOptions& options);

// What the copy and paste paths reach outside themselves; tests give fakes.
struct PasteBackEnvironment {
    platform::Pasteboard* pasteboard = nullptr;
    std::function<QList<platform::ObjectPtr>(const QList<QByteArray>&)> resolveItems;
    std::function<void(qint64)> markPasteboardHandled;
    std::function<void(const QString&)> showStatus;
    // A copy or paste that wrote nothing, in words for the user.
    std::function<void(const QString&)> showFailure = [](const QString&) {};
    std::function<bool()> isStandaloneWindowOpen = [] { return false; };
    std::function<bool()> isPinned = [] { return false; };
    std::function<void()> hidePanelBeforePaste = [] {};
    std::function<bool()> isTrusted;
    // Returns true when the user chose "Copy Instead".
    std::function<bool()> presentPermissionAlert = [] { return false; };
    // The window a paste goes to; none when no window was active (the
    // request then copies).
    std::function<std::optional<PasteTarget>()> pasteTarget;
    std::function<bool(const PasteTarget&)> activate;
    std::function<bool(const PasteTarget&)> isActive;
    // The paste keystroke for the target: Ctrl+V, a terminal's Ctrl+Shift+V,
    // or Shift+Insert with the clipboard's content lent to PRIMARY.
    std::function<void(const PasteTarget&)> postPaste;
    std::function<void()> postReturn;
    std::function<void(int milliseconds, std::function<void()>)> schedule;
    std::function<QString()> fileManagerID = [] { return QString(); };
    // The stored-form modifier mask of the input event being handled (the
    // plain-text chord); none outside an event.
    std::function<std::optional<qint64>()> currentModifierFlags = [] { return std::optional<qint64>(); };
    // Counters and timestamps are saved through this; errors are dropped by it.
    std::function<void()> saveStore = [] {};
    std::function<void()> itemsMovedToTop = [] {};
    std::function<platform::ObjectPtr()> pasteStats = [] { return platform::ObjectPtr(); };
};

class PasteBack {
public:
    PasteBack(PasteBackEnvironment environment, platform::UserDefaults& settings);

    // Counts the use and copies or pastes. An empty request does nothing.
    // The settings and held modifiers that choose the text form are read
    // once, when the request arrives.
    void handleCopyPasteAction(const CopyPasteAction& action);

    // Bumps with every request; pending sequential steps of older ones stop.
    quint64 generation() const { return m_generation; }

private:
    // What one request writes: its text type and the options read for it.
    struct WriteRequest {
        CopyPasteAction::PreferTextType textType;
        pasteitem::WriteOptions options;
    };
    pasteitem::WriteOptions writeOptions() const;
    qint64 write(const WriteRequest& request, const QList<platform::ObjectPtr>& items, const QString& frontmostBundleID);
    void copyToPasteboard(const WriteRequest& request, const QList<platform::ObjectPtr>& items);
    void pasteToFrontmostApp(const WriteRequest& request, const QList<platform::ObjectPtr>& items,
                             const PasteTarget& target);
    void incrementUsageCounters(const QList<platform::ObjectPtr>& items, bool isPaste);
    void moveItemsToTop(const QList<platform::ObjectPtr>& items);
    void showCopiedHUD(qsizetype count);
    bool writeAndPostPasteKeystroke(const WriteRequest& request, const QList<platform::ObjectPtr>& items,
                                    const PasteTarget& target, bool pressReturn);
    bool writeForPaste(const WriteRequest& request, const QList<platform::ObjectPtr>& items, const PasteTarget& target);
    // Posts the keystroke while the target is still active; false when not.
    bool postPasteKeystroke(const QList<platform::ObjectPtr>& items, const PasteTarget& target, bool pressReturn);

    PasteBackEnvironment m_environment;
    platform::UserDefaults& m_settings;
    quint64 m_generation = 0;
};
