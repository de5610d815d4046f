#pragma once

// The item browser's context menu, built from plain facts about the clicked
// item and the selection, so it can be built and checked without a grid.
// Main thread only.

#include "Velmo/AppCore/CopyPasteAction.h"

#include <QHashFunctions>
#include <QKeySequence>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QAction;
class QMenu;
class QWidget;

namespace itemmenu {

// Every command the menu can name. Each menu action carries its command's
// selector (without the colon) as its object name.
enum class Command {
    pasteToFrontmostApp,
    pasteAsPlainText,
    pasteAsOriginal,
    pasteAsPlainTextWithoutBullet,
    pasteAsPlainTextWithDashBullet,
    pasteAsPlainTextWithStarBullet,
    pasteAsPlainTextWithNumberedBullet,
    pasteAsMarkdown,
    pasteAsFullFilePath,
    copy,
    copyAsPlainText,
    copyAsOriginal,
    copyAsPlainTextWithoutBullet,
    copyAsPlainTextWithDashBullet,
    copyAsPlainTextWithStarBullet,
    copyAsPlainTextWithNumberedBullet,
    copyAsMarkdown,
    copyAsFullFilePath,
    copyDeepLink,
    saveImage,
    editImage,
    openItemWithApp,
    showInFinder,
    editItemTitle,
    saveText,
    editText,
    addToList,
    removeFromList,
    addExclusionRule,
    deleteSelectedItems,
    preview,
    openInPinnedWindow,
    exportOriginalData,
    share,
};

inline size_t qHash(Command command, size_t seed = 0) noexcept
{
    return ::qHash(int(command), seed);
}

// The selector a command stands for ("onCopyItemsAsPlainText", "copy", "save").
QString selector(Command command);
// The copy or paste request of a copy or paste command; nothing for the others.
std::optional<std::pair<CopyPasteAction::Action, CopyPasteAction::PreferTextType>> copyPasteRequest(Command command);

// What the menu is built from, read once when it is asked for.
struct Description {
    // Items selected once the clicked one was made part of the selection.
    int selectionCount = 1;
    // The name of the application a paste goes to; nothing when there is no
    // target, it is Velmo itself or "pasteToActiveApp" is off. Empty reads "Unknown".
    std::optional<QString> pasteTargetName;
    // "pasteTextOption" is 1: the text form is "Original Text", not "Plain Text".
    bool originalTextOption = false;
    // Alt (the option key) was held when the menu was asked for.
    bool optionHeld = false;
    // Held with Return they paste the other text form ("plainTextMode");
    // none: that item shows no key.
    Qt::KeyboardModifiers plainTextModifiers = Qt::AltModifier;
    // Every selected item is a file with a path.
    bool hasFilePaths = false;

    // The clicked item.
    bool hasImage = false;
    bool isURL = false;        // base type conforms to public.url
    bool isTextOrURL = false;  // base type conforms to public.text or public.url
    bool hasListMarkers = false; // its plain text already carries list markers
    std::optional<QString> openMenuTitle;     // the item holds a URL
    std::optional<QString> openFileMenuTitle; // the item's file resolves and opens
    bool hasResolvedFile = false;             // the item's file resolves
    bool hasTitle = false;
    QStringList listNames;   // the user's normal lists, in display order
    int itemListIndex = -1;  // the index of the item's list among them
    bool hasDeepLink = false;
    bool hasShareRepresentation = false;

    // Commands that can be carried out now; the others are shown disabled.
    QSet<Command> available;
};

// Called with the command of a chosen item (and, for a list, its index).
using Handler = std::function<void(Command command, int listIndex)>;

// A new menu for `description`, owned by the caller. Key equivalents are
// shown beside the titles of enabled items (they are not registered as
// shortcuts: the menu's own Return and Space keep choosing the highlighted
// item; the item grid runs them through actionForKeyEquivalent).
QMenu* buildMenu(const Description& description, const Handler& handler, QWidget* parent = nullptr);

// The key equivalent a menu action shows; empty when none.
QKeySequence keyEquivalent(const QAction* action);
// The enabled, visible action of `menu` or its submenus showing `key`; none
// when no item shows it.
QAction* actionForKeyEquivalent(const QMenu& menu, const QKeySequence& key);

// The main menu's view of a browser command (by selector): enabled with one
// selected item (copy: with any), and for one item the title it takes.
struct MainMenuSelection {
    int selectionCount = 0;
    bool isImage = false; // base type conforms to public.image
    std::optional<QString> openMenuTitle;
    std::optional<QString> openFileMenuTitle;
    bool hasTitle = false;
};
struct MainMenuItemState {
    bool enabled = false;
    std::optional<QString> title; // nothing: keep the item's title
};
MainMenuItemState validateMainMenuItem(const QString& selector, const MainMenuSelection& selection);

} // namespace itemmenu
