/*
 * Turns a plain Description of the selection into a context menu and gives each command its
 * selector and, for copy and paste, its request. buildMenu runs a Builder's sections in display
 * order. Each entry goes through Builder::add, which takes its enabled state from the
 * description's set of available commands, ties it to the handler and stores its key on the
 * action. The key lookups at the end read that stored key back, so they work on the finished menu
 * without the description. validateMainMenuItem stands apart: it answers from its own small set of
 * facts and matches selectors as strings.
 */
#include "Velmo/Browser/ItemContextMenu.h"

#include "Platform/Core/Localization.h"

#include <QAction>
#include <QMenu>

using platform::formatLocalized;
using platform::localized;

namespace itemmenu {

namespace {

using Action = CopyPasteAction::Action;
using TextType = CopyPasteAction::PreferTextType;
using Plain = TextType::PlainTextType;

// Builder::add writes the shown key under this property name and keyEquivalent reads it, so the
// lookup does not have to parse the shortcut text out of a title.
const char* const kKeyEquivalentProperty = "velmoKeyEquivalent";

// The English text is read as UTF-8 because some titles leave ASCII, such as the ellipsis in "Add
// Exclusion Rule…". Keys are read as Latin-1 and should stay plain ASCII.
QString text(const char* key, const char* english)
{
    return localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

// Lives only as long as one buildMenu call. The sections append to the menu they are given, so the
// order of the calls is the order on screen. Anything a menu action needs later must be copied
// into the action, not reached through the builder.
class Builder {
public:
    Builder(const Description& description, const Handler& handler) : d(description), m_handler(handler) {}

    // Returns the action so that callers can add a check mark or a property, or restrict it
    // further. Commands without a list pass -1 on to the handler as their index.
    QAction* add(QMenu* menu, const QString& title, Command command, const QKeySequence& key = {}, int listIndex = -1)
    {
        // A tab puts the key equivalent in the menu's shortcut column without
        // registering a shortcut. A disabled item shows none: its key does nothing.
        const bool enabled = d.available.contains(command);
        // Two callers disable their action after this point, for the deep link and for sharing.
        // Neither passes a key, so no disabled entry is left showing one. A new caller that does
        // both must clear the key as well.
        const QKeySequence shown = enabled ? key : QKeySequence();
        // "Copy" with Ctrl+C becomes "Copy", a tab and "Ctrl+C" where the platform writes keys
        // that way. Without a key the title stays as it is, with no trailing tab.
        QAction* action = menu->addAction(shown.isEmpty() ? title
                                                          : title + QLatin1Char('\t') + shown.toString(QKeySequence::NativeText));
        action->setObjectName(selector(command));
        action->setProperty(kKeyEquivalentProperty, shown);
        action->setEnabled(enabled);
        // The lambda captures a local copy because m_handler only refers to buildMenu's argument,
        // which may be gone by the time the user picks an item. With the action as context, the
        // connection ends when the action is destroyed.
        Handler handler = m_handler;
        QObject::connect(action, &QAction::triggered, action, [handler, command, listIndex] {
            if (handler)
                handler(command, listIndex);
        });
        return action;
    }

    // The titles use this only for two or more items, as in "Copy 3 Items"; for fewer they have
    // wording without a number.
    QString countText() const
    {
        return platform::localizedCount(QStringLiteral("menu.%d-items"), QStringLiteral("%lld Item"),
                                        QStringLiteral("%lld Items"), d.selectionCount);
    }

    // Callers pick the command from the same originalTextOption flag. Title and command must
    // change together, or the entry would name one text form and deliver the other.
    QString textFormTitle() const
    {
        return d.originalTextOption ? text("menu.original-text", "Original Text") : text("menu.plain-text", "Plain Text");
    }

    // Markdown for a link, then the bullet forms of a single item.
    void addBulletBlock(QMenu* menu, bool paste)
    {
        // `paste` chooses between the twin paste and copy commands throughout this block, so both
        // submenus offer the same forms in the same order.
        if (d.isURL)
            add(menu, QStringLiteral("Markdown"), paste ? Command::pasteAsMarkdown : Command::copyAsMarkdown);
        menu->addSeparator();
        // Text that already carries markers gets only the entry that removes them; the three
        // entries that add markers are for text without any.
        if (d.hasListMarkers) {
            add(menu, text("menu.plain-text-without-bullet", "Plain Text without Bullet"),
                paste ? Command::pasteAsPlainTextWithoutBullet : Command::copyAsPlainTextWithoutBullet);
            return;
        }
        add(menu, text("menu.plain-text-with-dash-bullet", "Plain Text with Dash Bullet"),
            paste ? Command::pasteAsPlainTextWithDashBullet : Command::copyAsPlainTextWithDashBullet);
        add(menu, text("menu.plain-text-with-star-bullet", "Plain Text with Star Bullet"),
            paste ? Command::pasteAsPlainTextWithStarBullet : Command::copyAsPlainTextWithStarBullet);
        add(menu, text("menu.plain-text-with-number-bullet", "Plain Text with Number Bullet"),
            paste ? Command::pasteAsPlainTextWithNumberedBullet : Command::copyAsPlainTextWithNumberedBullet);
    }

    void addPasteSection(QMenu* menu)
    {
        // Without a target both the paste entry and the Paste As submenu are left out, and the
        // menu begins with Copy. This check also makes the dereferences of pasteTargetName below
        // valid.
        if (!d.pasteTargetName)
            return;
        const QString name = d.pasteTargetName->isEmpty() ? text("paste-item.unkown", "Unknown") : *d.pasteTargetName;
        // Three items and a target called "Editor" read "Paste 3 Items to Editor"; one item reads
        // "Paste to Editor". The arguments must keep the order of the placeholders.
        const QString title = d.selectionCount < 2
            ? formatLocalized(text("menu.paste-to-%@", "Paste to %@"), {name})
            : formatLocalized(text("menu.paste-%@-to-%@", "Paste %@ to %@"), {countText(), name});
        add(menu, title, Command::pasteToFrontmostApp, QKeySequence(Qt::Key_Return));

        QMenu* pasteAs = menu->addMenu(text("menu.paste-as", "Paste As"));
        pasteAs->setObjectName(QStringLiteral("pasteAsMenu"));
        // With no modifiers the key must be empty: a bare Return would repeat the key of the paste
        // entry above. With the default Alt, the entry shows Alt+Return.
        add(pasteAs, textFormTitle(), d.originalTextOption ? Command::pasteAsOriginal : Command::pasteAsPlainText,
            d.plainTextModifiers == Qt::NoModifier ? QKeySequence()
                                                   : QKeySequence(QKeyCombination(d.plainTextModifiers, Qt::Key_Return)));
        if (d.hasFilePaths)
            add(pasteAs, text("menu.full-file-path", "Full Path"), Command::pasteAsFullFilePath);
        // The bullet block depends on isURL and hasListMarkers, which describe the clicked item
        // alone and say nothing about the rest of a larger selection.
        if (d.selectionCount == 1)
            addBulletBlock(pasteAs, true);
    }

    void addCopySection(QMenu* menu)
    {
        const QString title = d.selectionCount > 1 ? formatLocalized(text("menu.copy-%@", "Copy %@"), {countText()})
                                                   : text("common.copy", "Copy");
        add(menu, title, Command::copy, QKeySequence(Qt::ControlModifier | Qt::Key_C));
        // For several items the full path is the only entry this submenu can hold. Three items
        // without file paths would otherwise open an empty Copy As.
        if (d.selectionCount != 1 && !d.hasFilePaths)
            return;
        QMenu* copyAs = menu->addMenu(text("menu.copy-as", "Copy As"));
        copyAs->setObjectName(QStringLiteral("copyAsMenu"));
        if (d.selectionCount == 1)
            add(copyAs, textFormTitle(), d.originalTextOption ? Command::copyAsOriginal : Command::copyAsPlainText);
        if (d.hasFilePaths)
            add(copyAs, text("menu.full-file-path", "Full Path"), Command::copyAsFullFilePath);
        if (d.selectionCount == 1) {
            addBulletBlock(copyAs, false);
            copyAs->addSeparator();
            QAction* link = add(copyAs, text("common.velmo-link", "Velmo Link"), Command::copyDeepLink);
            // Combined with the current state, so that having a deep link cannot enable a command
            // that is missing from the available set.
            link->setEnabled(link->isEnabled() && d.hasDeepLink);
        }
    }

    void addItemSection(QMenu* menu)
    {
        if (d.hasImage) {
            add(menu, text("menu.save-image", "Save Image"), Command::saveImage, QKeySequence(Qt::ControlModifier | Qt::Key_S));
            add(menu, text("menu.edit-image", "Edit Image"), Command::editImage, QKeySequence(Qt::ControlModifier | Qt::Key_E));
            menu->addSeparator();
        }
        // The URL's title wins over the file's, and the two branches exclude each other, so at
        // most one entry carries Ctrl+O. An item with a URL title gets no Show in File Manager
        // entry.
        if (d.openMenuTitle) {
            add(menu, *d.openMenuTitle, Command::openItemWithApp, QKeySequence(Qt::ControlModifier | Qt::Key_O));
            menu->addSeparator();
        } else if (d.hasResolvedFile || d.openFileMenuTitle) {
            // The file manager shows a file whatever opens it.
            add(menu, text("menu.show-in-file-manager", "Show in File Manager"), Command::showInFinder);
            // A file that resolves but has no title for opening it gets the file manager entry
            // alone.
            if (d.openFileMenuTitle)
                add(menu, *d.openFileMenuTitle, Command::openItemWithApp, QKeySequence(Qt::ControlModifier | Qt::Key_O));
            menu->addSeparator();
        }
        if (d.selectionCount == 1) {
            QAction* title = add(menu, d.hasTitle ? text("menu.edit-title", "Edit Title") : text("menu.add-title", "Add Title"),
                                 Command::editItemTitle, QKeySequence(Qt::ControlModifier | Qt::Key_T));
            title->setProperty("identifier", QStringLiteral("EditItemTitleMenuItem"));
            // The !hasImage test keeps Ctrl+S and Ctrl+E unique within the menu, since the image
            // entries above use the same two keys.
            if (d.isTextOrURL && !d.hasImage) {
                add(menu, text("menu.save-text", "Save Text"), Command::saveText, QKeySequence(Qt::ControlModifier | Qt::Key_S));
                add(menu, text("menu.edit-text", "Edit Text"), Command::editText, QKeySequence(Qt::ControlModifier | Qt::Key_E));
            }
        }
        addListItem(menu);
        // This also holds for a count of 0, whereas the title and text entries above need exactly
        // one item.
        if (d.selectionCount <= 1)
            add(menu, text("menu.add-exclusion-rule", "Add Exclusion Rule…"), Command::addExclusionRule);
    }

    // "Add To List": None, then each normal list (checked: the item's own list).
    void addListItem(QMenu* menu)
    {
        QMenu* lists = menu->addMenu(text("menu.add-to-list", "Add To List"));
        lists->setObjectName(QStringLiteral("addToListMenu"));
        add(lists, text("common.none", "None"), Command::removeFromList);
        if (!d.listNames.isEmpty())
            lists->addSeparator();
        for (int i = 0; i < d.listNames.size(); ++i) {
            // The position in listNames is what the handler receives, so listNames must match the
            // order in which the receiver counts its lists.
            QAction* action = add(lists, d.listNames[i], Command::addToList, {}, i);
            action->setProperty("tag", i);
            // A check mark stands for one item's list, so larger selections show none. An
            // itemListIndex of 1 checks the second list; the default of -1 matches no row, as i
            // starts at 0. setChecked does not emit triggered, so the handler does not run here.
            if (d.selectionCount <= 1) {
                action->setCheckable(true);
                action->setChecked(i == d.itemListIndex);
            }
        }
    }

    void addTail(QMenu* menu)
    {
        menu->addSeparator();
        const QString deleteTitle = d.selectionCount > 1
            ? formatLocalized(text("menu.delete-%@", "Delete %@"), {countText()})
            : text("common.delete", "Delete");
        add(menu, deleteTitle, Command::deleteSelectedItems, QKeySequence(Qt::Key_Delete));
        // Delete works on any selection; everything below concerns a single item.
        if (d.selectionCount != 1)
            return;
        menu->addSeparator();
        add(menu, text("preview", "Preview"), Command::preview, QKeySequence(Qt::Key_Space));
        QAction* pinned = add(menu, text("menu.open-in-pinned-window", "Open in Pinned Window"), Command::openInPinnedWindow);
        pinned->setProperty("identifier", QStringLiteral("OpenInPinnedWindowMenuItem"));
        // Export takes the place of Share. The flag is fixed when the description is made, so
        // pressing or releasing Alt while the menu is open changes nothing.
        if (d.optionHeld) {
            add(menu, text("menu.original-data", "Export Original Data"), Command::exportOriginalData);
        } else {
            QAction* share = add(menu, text("common.share", "Share"), Command::share);
            share->setEnabled(share->isEnabled() && d.hasShareRepresentation);
        }
    }

private:
    // Both are references to buildMenu's arguments, which must outlive the builder.
    const Description& d;
    const Handler& m_handler;
};

} // namespace

// The mapping cannot be reversed: saveImage and saveText both give "save". Code that finds an
// action by its object name cannot tell these two apart, but the handler can, since it receives
// the command itself.
QString selector(Command command)
{
    // Without a default case, compilers that check switches over enums can report a newly added
    // command that has no selector here.
    switch (command) {
    case Command::pasteToFrontmostApp: return QStringLiteral("onPasteItemsToFrontmostApp");
    case Command::pasteAsPlainText: return QStringLiteral("onPasteItemsToFrontmostAppAsPlainText");
    case Command::pasteAsOriginal: return QStringLiteral("onPasteItemsToFrontmostAppAsOriginal");
    case Command::pasteAsPlainTextWithoutBullet: return QStringLiteral("onPasteItemsToFrontmostAppAsPlainTextWithoutBullet");
    case Command::pasteAsPlainTextWithDashBullet: return QStringLiteral("onPasteItemsToFrontmostAppAsPlainTextWithDashBullet");
    case Command::pasteAsPlainTextWithStarBullet: return QStringLiteral("onPasteItemsToFrontmostAppAsPlainTextWithStarBullet");
    case Command::pasteAsPlainTextWithNumberedBullet:
        return QStringLiteral("onPasteItemsToFrontmostAppAsPlainTextWithNumberedBullet");
    case Command::pasteAsMarkdown: return QStringLiteral("onPasteItemsToFrontmostAppAsMarkdown");
    case Command::pasteAsFullFilePath: return QStringLiteral("onPasteItemsToFrontmostAppAsFullFilePath");
    case Command::copy: return QStringLiteral("copy");
    case Command::copyAsPlainText: return QStringLiteral("onCopyItemsAsPlainText");
    case Command::copyAsOriginal: return QStringLiteral("onCopyItemsAsOriginal");
    case Command::copyAsPlainTextWithoutBullet: return QStringLiteral("onCopyAsPlainTextWithoutBullet");
    case Command::copyAsPlainTextWithDashBullet: return QStringLiteral("onCopyAsPlainTextWithDashBullet");
    case Command::copyAsPlainTextWithStarBullet: return QStringLiteral("onCopyAsPlainTextWithStarBullet");
    case Command::copyAsPlainTextWithNumberedBullet: return QStringLiteral("onCopyAsPlainTextWithNumberedBullet");
    case Command::copyAsMarkdown: return QStringLiteral("onCopyItemsAsMarkdown");
    case Command::copyAsFullFilePath: return QStringLiteral("onCopyItemsAsFullFilePath");
    case Command::copyDeepLink: return QStringLiteral("onCopyDeepLink");
    case Command::saveImage: return QStringLiteral("save");
    case Command::editImage: return QStringLiteral("onEditImage");
    case Command::openItemWithApp: return QStringLiteral("onOpenItemWithApp");
    case Command::showInFinder: return QStringLiteral("onShowInFinder");
    case Command::editItemTitle: return QStringLiteral("onEditItemTitle");
    case Command::saveText: return QStringLiteral("save");
    case Command::editText: return QStringLiteral("onEditText");
    case Command::addToList: return QStringLiteral("onAddToList");
    case Command::removeFromList: return QStringLiteral("removeFromList");
    case Command::addExclusionRule: return QStringLiteral("onAddExclusionRule");
    case Command::deleteSelectedItems: return QStringLiteral("onDeleteSelectedItems");
    case Command::preview: return QStringLiteral("onPreviewItem");
    case Command::openInPinnedWindow: return QStringLiteral("onOpenInPinnedWindow");
    case Command::exportOriginalData: return QStringLiteral("onCopyItemsAsOriginalData");
    case Command::share: return QStringLiteral("onShareItem");
    }
    return {};
}

// Each paste command and its copy twin share one text type and differ only in the action, so a new
// text form needs a case on both sides.
std::optional<std::pair<CopyPasteAction::Action, CopyPasteAction::PreferTextType>> copyPasteRequest(Command command)
{
    switch (command) {
    case Command::pasteToFrontmostApp: return {{Action::paste, TextType::userDefaults()}};
    case Command::pasteAsPlainText: return {{Action::paste, TextType::plainText(Plain::raw)}};
    case Command::pasteAsOriginal: return {{Action::paste, TextType::originText()}};
    case Command::pasteAsPlainTextWithoutBullet: return {{Action::paste, TextType::plainText(Plain::withoutBullet)}};
    case Command::pasteAsPlainTextWithDashBullet: return {{Action::paste, TextType::plainText(Plain::withDashBullet)}};
    case Command::pasteAsPlainTextWithStarBullet: return {{Action::paste, TextType::plainText(Plain::withStarBullet)}};
    case Command::pasteAsPlainTextWithNumberedBullet: return {{Action::paste, TextType::plainText(Plain::withNumberedBullet)}};
    case Command::pasteAsMarkdown: return {{Action::paste, TextType::plainText(Plain::markdownForURL)}};
    case Command::pasteAsFullFilePath: return {{Action::paste, TextType::fullFilePath()}};
    case Command::copy: return {{Action::copy, TextType::userDefaults()}};
    case Command::copyAsPlainText: return {{Action::copy, TextType::plainText(Plain::raw)}};
    case Command::copyAsOriginal: return {{Action::copy, TextType::originText()}};
    case Command::copyAsPlainTextWithoutBullet: return {{Action::copy, TextType::plainText(Plain::withoutBullet)}};
    case Command::copyAsPlainTextWithDashBullet: return {{Action::copy, TextType::plainText(Plain::withDashBullet)}};
    case Command::copyAsPlainTextWithStarBullet: return {{Action::copy, TextType::plainText(Plain::withStarBullet)}};
    case Command::copyAsPlainTextWithNumberedBullet: return {{Action::copy, TextType::plainText(Plain::withNumberedBullet)}};
    case Command::copyAsMarkdown: return {{Action::copy, TextType::plainText(Plain::markdownForURL)}};
    case Command::copyAsFullFilePath: return {{Action::copy, TextType::fullFilePath()}};
    // copyDeepLink ends here too: it sits in the Copy As submenu but is not a copy request, so the
    // caller has to carry it out another way.
    default: return std::nullopt;
    }
}

// The description is read only during this call, and each action holds its own copy of the
// handler, so the menu may outlive both arguments.
QMenu* buildMenu(const Description& description, const Handler& handler, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    Builder builder(description, handler);
    builder.addPasteSection(menu);
    builder.addCopySection(menu);
    menu->addSeparator();
    builder.addItemSection(menu);
    builder.addTail(menu);
    return menu;
}

// The count is settled first, so every check on a selector below deals with a single item. With
// none selected, the default state disables the entry and keeps its title.
MainMenuItemState validateMainMenuItem(const QString& selector, const MainMenuSelection& selection)
{
    if (selection.selectionCount == 0)
        return {};
    if (selection.selectionCount > 1)
        return {selector == QLatin1String("copy"), std::nullopt};
    if (selector == QLatin1String("onOpenItemWithApp")) {
        // Unlike the context menu, the file's title comes first here.
        if (selection.openFileMenuTitle)
            return {true, selection.openFileMenuTitle};
        if (selection.openMenuTitle)
            return {true, selection.openMenuTitle};
        // The generic title replaces one taken from an earlier item, which would otherwise stay on
        // the disabled entry.
        return {false, text("common.open", "Open")};
    }
    if (selector == QLatin1String("onEditItem"))
        return {true, selection.isImage ? text("menu.edit-image", "Edit Image") : text("menu.edit-text", "Edit Text")};
    if (selector == QLatin1String("onEditItemTitle"))
        return {true, selection.hasTitle ? text("menu.edit-title", "Edit Title") : text("menu.add-title", "Add Title")};
    // Any selector not named above ends up enabled for a single item, known or not, so callers
    // should pass only the browser's own selectors.
    return {true, std::nullopt};
}

// A null action, or one without the stored property such as a separator or a submenu's own entry,
// gives an empty sequence.
QKeySequence keyEquivalent(const QAction* action)
{
    return action ? action->property(kKeyEquivalentProperty).value<QKeySequence>() : QKeySequence();
}

// Searches depth first in menu order, and the first match wins. Alt+Return, for instance, is found
// by descending into Paste As before the entries after it are looked at.
QAction* actionForKeyEquivalent(const QMenu& menu, const QKeySequence& key)
{
    // Entries without a key store an empty sequence, so an empty `key` would match the first of
    // them and run an unrelated command.
    if (key.isEmpty())
        return nullptr;
    for (QAction* action : menu.actions()) {
        // Applied before descending, so a hidden or disabled submenu hides everything inside it
        // from the search.
        if (!action->isVisible() || !action->isEnabled())
            continue;
        if (const QMenu* submenu = action->menu()) {
            if (QAction* found = actionForKeyEquivalent(*submenu, key))
                return found;
            // An entry that opens a submenu stands only for its contents and is not a match
            // itself.
            continue;
        }
        if (keyEquivalent(action) == key)
            return action;
    }
    return nullptr;
}

} // namespace itemmenu
