#pragma once

#include "Velmo/AppCore/WindowViewModel.h"

#include <QString>

#include <optional>

// What the item grid does with a key, decided from the key and the grid's
// state alone. Main thread only.
namespace gridkeys {

struct KeyPress {
    int key = 0;                                   // Qt::Key
    Qt::KeyboardModifiers modifiers;
    QString text;                                  // what the key types
};

struct GridState {
    bool hasSelection = false;
    int itemCount = 0;                             // items in the first section
    bool isComposing = false;                      // an input method has marked text
    bool hasKeyDelegate = true;
    bool isVimNavigationEnabled = false;
    std::optional<Qt::KeyboardModifiers> plainTextModifiers;  // none: no valid mask
};

struct Action {
    enum class Kind {
        passOn,              // the list view's own handling (arrows move the selection)
        swallow,             // handled, nothing happens
        selectFirstItem,
        pressEnter,          // paste the selection
        deleteItems,
        space,               // toggle the quick preview
        vimCommand,
        typeText,            // start a search with `text`
        keyEquivalent,       // a Ctrl shortcut: the item commands' key, else the list view's
        selectFirst,         // Home
        selectLast,          // End: the last loaded item
        pageUp,              // the selection a visible page up
        pageDown,            // the selection a visible page down
    };
    Kind kind = Kind::passOn;
    VimNavigationCommand command = VimNavigationCommand::selectNextItem;
    QString text;
    bool operator==(const Action&) const = default;
};

// The grid's answer to a key press.
Action actionForKey(const KeyPress& press, const GridState& state);

// Whether committed text (typed or from an input method) starts a search:
// one letter, digit or searchable symbol, or any non-ASCII text, typed with
// no modifier, Shift or the keypad, or with exactly the plain-text modifiers.
// Text outside ASCII always does; blanks, "\" and "|" never do.
bool shouldStartSearch(const QString& text, Qt::KeyboardModifiers modifiers,
                       const std::optional<Qt::KeyboardModifiers>& plainTextModifiers);

// The 30 ASCII symbols that start a search.
const QString& searchableSymbolCharacters();

} // namespace gridkeys
