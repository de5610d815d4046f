/*
 * Carries out the item menu's commands on the browser's current selection. perform() sends a
 * command to its method, which reads the selected items and ends in a window request, a save
 * panel, a menu, a pasteboard write or a save of the view context. Image editing outlives its
 * call: onEditImage() writes the image to a temporary folder, starts an editor and leaves an
 * ImageEditSession watching the file, which stores decodable changes in the item until the edit
 * ends. Hooks set in the environment take the place of the desktop's own services.
 */
#include "Velmo/Browser/ItemActions.h"

#include "HUDKit/HUD.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Desktop/ApplicationLaunch.h"
#include "Platform/Desktop/DefaultApplications.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Desktop/Processes.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemDataSource.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Browser/QuickPreview.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Panel/ItemCells.h"
#include "Velmo/PasteBack/PasteItemExport.h"
#include "Velmo/PasteBack/PasteItemPasteboard.h"
#include "VelmoKit/Media/ImageHelpers.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/CommonPasteboardType.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QApplication>
#include <QBuffer>
#include <QFileSystemWatcher>
#include <QImageReader>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMenu>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QTimer>
#include <QToolButton>

Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;
using itemmenu::Command;

namespace {

// One environment for the process, built on the first call. The ItemActions constructor copies it,
// so a later setDefaultEnvironment() does not change the copy of a browser that exists already;
// onCopyDeepLink() therefore looks here again for the monitor hook.
ItemActionsEnvironment& defaultEnvironment()
{
    static ItemActionsEnvironment environment;
    return environment;
}

QString localizedText(const char* key, const char* english)
{
    return localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

// QSaveFile writes to a temporary file and puts it in place in commit(), so a failed write leaves
// a file already at the path as it was. error must not be null and is set only on failure.
bool writeFile(const QString& path, const QByteArray& data, QString* error)
{
    QSaveFile file(path);
    // The order matters: a short write counts as a failure and stops before commit(), so truncated
    // data does not replace the target.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// The image bytes an export or share writes: the stored PNG or JPEG as it
// is, else the decoded image as PNG. Nothing for an item without an image.
std::optional<std::pair<QByteArray, QString>> exportImage(const ManagedObject& item)
{
    // The image has to decode even when its stored bytes would be returned unchanged; an item
    // whose image does not decode has nothing to export.
    const std::optional<QImage> image = pasteitem::getImage(item);
    if (!image || image->isNull())
        return std::nullopt;
    const bool jpeg = pasteitem::getSecondaryUTType(item).has_value()
        && pasteitem::getSecondaryUTType(item)->identifier() == CommonPasteboardType::jpeg;
    // Any secondary type other than JPEG asks for PNG. A TIFF item, for example, gives its stored
    // PNG entry if it has one, else the decoded image encoded as PNG.
    const QString wanted = jpeg ? CommonPasteboardType::jpeg : CommonPasteboardType::png;
    if (const ObjectPtr data = item.toOne(QStringLiteral("itemData"))) {
        // The first entry of the wanted type with data wins. Taking stored bytes spares a JPEG a
        // second lossy encoding.
        for (const PasteItemDataStruct& entry : pasteitemdata::getPasteItemDataArray(*data))
            if (entry.type == wanted && !entry.data.isEmpty())
                return std::make_pair(entry.data, wanted);
    }
    // An empty result from the JPEG encoder falls through to PNG. Callers must go by the type in
    // the returned pair, not by the item's own type, when they pick an extension or a filter.
    if (jpeg) {
        if (QByteArray bytes = ImageHelpers::jpegData(*image); !bytes.isEmpty())
            return std::make_pair(bytes, CommonPasteboardType::jpeg);
    }
    return std::make_pair(ImageHelpers::pngData(*image), CommonPasteboardType::png);
}

// The text a text export writes: plain text, else the link.
std::optional<QString> exportText(const ManagedObject& item)
{
    // The plain text only decides whether the item counts as text; what is written comes from
    // fullText(). An empty plain text falls through to the link.
    if (const auto plain = pasteitem::getPlainText(item); plain && !plain->isEmpty())
        return pasteitemdata::fullText(item);
    if (const auto url = pasteitem::getURL(item))
        return url->absoluteString();
    return std::nullopt;
}

} // namespace

// MARK: - Free functions

std::optional<ShareRepresentation> shareRepresentation(const ManagedObject& item, const QString& folder)
{
    QMimeDatabase mimes;
    // A file item is shared by its own path and nothing is copied into the folder. A path that is
    // gone or names a directory falls through to the image and then the text.
    if (const std::optional<QString> path = pasteitem::filePath(item); path && QFileInfo(*path).isFile())
        return ShareRepresentation{*path, mimes.mimeTypeForFile(*path).name()};
    if (const auto image = exportImage(item)) {
        const bool jpeg = image->second == CommonPasteboardType::jpeg;
        QString name = pasteitem::safeFileName(pasteitem::getTitle(item).value_or(QString()), QStringLiteral("Image"));
        const QString path = QDir(folder).filePath(name + (jpeg ? QStringLiteral(".jpeg") : QStringLiteral(".png")));
        QString error;
        // A failed image write ends the attempt here; the item is not shared as text instead.
        if (!writeFile(path, image->first, &error)) {
            qCWarning(lcPasteItemView).noquote() << "Failed to write share image:" << error;
            return std::nullopt;
        }
        return ShareRepresentation{path, jpeg ? QStringLiteral("image/jpeg") : QStringLiteral("image/png")};
    }
    try {
        if (const std::optional<QString> path = pasteitem::writeShareTextFile(item, folder))
            return ShareRepresentation{*path, QStringLiteral("text/plain")};
    } catch (const Error& error) {
        qCWarning(lcPasteItemView).noquote() << "Failed to write share text:" << error.localizedDescription();
    }
    return std::nullopt;
}

// Answers without writing a file, unlike shareRepresentation(). The caller passes in whether there
// is an image, so none has to be decoded here; text made up only of white space does not count.
bool hasShareRepresentation(const ManagedObject& item, bool hasImage)
{
    if (hasImage)
        return true;
    if (const std::optional<QString> path = pasteitem::filePath(item); path && QFileInfo(*path).isFile())
        return true;
    const std::optional<QString> plain = pasteitem::getPlainText(item);
    return plain && !plain->trimmed().isEmpty();
}

// Keeps the order in which the applications are reported. A target carries the desktop entry's ID
// rather than the entry, and launchShareTarget() looks the entry up again by that ID.
QList<ShareTarget> shareTargetsForMimeType(DefaultApplications& applications, const QString& mimeType)
{
    QList<ShareTarget> targets;
    for (const DesktopEntry& entry : applications.applications(mimeType, true))
        targets << ShareTarget{entry.id, entry.name(), entry.icon()};
    return targets;
}

// All paths go to the application in one launch. False means that the ID no longer resolves to an
// application or that the launch threw; the caller does the beeping.
bool launchShareTarget(DefaultApplications& applications, const ShareTarget& target, const QStringList& paths)
{
    const std::optional<DesktopEntry> entry = applications.application(target.desktopEntryId);
    if (!entry)
        return false;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    try {
        launchApplication(*entry, urls);
    } catch (const Error& error) {
        qCWarning(lcPasteItemView).noquote() << "Failed to start" << target.desktopEntryId << ":" << error.localizedDescription();
        return false;
    }
    return true;
}

// Writes one object per stored entry, in stored order, with the bytes in Base64 because JSON
// strings cannot hold raw binary. An entry with the two bytes "Hi" gets the data "SGk=". An item
// without itemData gives an empty array.
QByteArray originalDataJSON(const ManagedObject& item)
{
    QJsonArray array;
    if (const ObjectPtr data = item.toOne(QStringLiteral("itemData"))) {
        for (const PasteItemDataStruct& entry : pasteitemdata::getPasteItemDataArray(*data)) {
            QJsonObject object;
            object.insert(QStringLiteral("type"), entry.type);
            object.insert(QStringLiteral("data"), QString::fromLatin1(entry.data.toBase64()));
            array.append(object);
        }
    }
    // QJsonObject keeps its keys sorted.
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

QString originalDataFileName(const ManagedObject& item, const QDateTime& now)
{
    // Built on the text export's name, so "a.txt" becomes "Velmo-a.json". replace() changes each
    // ".txt" in the name, not just the one at the end.
    return QStringLiteral("Velmo-") + pasteitem::exportTextFileName(item, now).replace(QStringLiteral(".txt"), QStringLiteral(".json"));
}

// MARK: - Item actions

ItemActions::ItemActions(PasteItemViewController& browser, WindowViewModel& windowViewModel, ContextPtr context)
    : QObject(&browser), m_browser(browser), m_windowViewModel(windowViewModel), m_context(std::move(context)),
      m_environment(defaultEnvironment())
{
    // Both connections are made only here, so the sync button and the grid's delegate must exist
    // before this object is built. If either is not found, its connection is left out.
    if (auto* syncButton = m_browser.findChild<QToolButton*>(QStringLiteral("syncStatusButton")))
        connect(syncButton, &QToolButton::clicked, this, &ItemActions::onClickSyncError);
    if (auto* cells = qobject_cast<ItemCellDelegate*>(m_browser.grid()->itemDelegate())) {
        connect(cells, &ItemCellDelegate::titleEditingDidChange, this,
                [this](const QModelIndex& index, bool reset) { titleEditingDidChange(index.row(), reset); });
    }
}

// The edit session goes first, taking its progress window and its own folder with it. The share
// folder was created with automatic removal off, so it stays on disk unless it is deleted here.
ItemActions::~ItemActions()
{
    m_imageEdit.reset();
    if (!m_shareFolder.isEmpty())
        QDir(m_shareFolder).removeRecursively();
}

void ItemActions::setDefaultEnvironment(ItemActionsEnvironment environment)
{
    defaultEnvironment() = std::move(environment);
}

// The panel deletes itself on close, so this is null again once that has happened. The share menu
// below works the same way.
QFileDialog* ItemActions::savePanel() const { return m_savePanel.data(); }
QMenu* ItemActions::shareMenu() const { return m_shareMenu.data(); }

void ItemActions::setEnvironment(ItemActionsEnvironment environment) { m_environment = std::move(environment); }

// Has to stay in step with the switch in perform(): a command listed here without a case there
// would be reported as handled and then do nothing.
QSet<Command> ItemActions::commands()
{
    return {Command::copyDeepLink,   Command::saveImage,     Command::editImage,
            Command::editItemTitle, Command::saveText,        Command::editText,
            Command::addToList,      Command::removeFromList, Command::addExclusionRule, Command::preview,
            Command::openInPinnedWindow, Command::exportOriginalData, Command::share};
}

bool ItemActions::handles(Command command) { return commands().contains(command); }

// listIndex matters to addToList alone, as an index into the browser's normalListObjects().
void ItemActions::perform(Command command, int listIndex)
{
    switch (command) {
    case Command::copyDeepLink: return onCopyDeepLink();
    case Command::saveImage:
    // Both save commands share one method, which picks image or text by what the item holds, not
    // by which command was chosen.
    case Command::saveText: return save();
    case Command::editImage: return onEditImage();
    case Command::editItemTitle: return onEditItemTitle();
    case Command::editText: return onEditText();
    case Command::addToList: return onAddToList(listIndex);
    case Command::removeFromList: return removeFromList();
    case Command::addExclusionRule: return onAddExclusionRule();
    case Command::preview: return m_browser.showQuickPreview();
    case Command::openInPinnedWindow: return m_browser.openInPinnedWindow();
    case Command::exportOriginalData: return onCopyItemsAsOriginalData();
    case Command::share: return onShareItem();
    default: return;
    }
}

// Covers actions that have no Command of their own. True means that the selector is known, not
// that the action did something: onEditItem without a selection still returns true.
bool ItemActions::performSelector(const QString& selector)
{
    if (selector == QLatin1String("onEditItem")) {
        onEditItem();
        return true;
    }
    if (selector == QLatin1String("onClickSyncError")) {
        onClickSyncError();
        return true;
    }
    return false;
}

// Null when nothing is selected, so callers must check before they use it. Actions on a single
// item take this one even when more are selected.
ObjectPtr ItemActions::firstSelectedItem() const
{
    const QList<ObjectPtr> items = m_browser.selectedPasteItems();
    return items.isEmpty() ? nullptr : items.first();
}

DefaultApplications& ItemActions::applications() const
{
    return m_environment.applications ? *m_environment.applications : DefaultApplications::shared();
}

void ItemActions::beep()
{
    if (m_environment.beep)
        m_environment.beep();
    else
        QApplication::beep();
}

// Logs a failure instead of passing it on, so callers cannot tell that the save failed. The
// rollback drops every unsaved change in the context, not just those of the current action; what
// completes the log line.
void ItemActions::saveContext(const char* what)
{
    if (!m_context)
        return;
    try {
        m_context->save();
    } catch (const Error& error) {
        // Nothing half-done stays behind in the view context.
        qCWarning(lcPasteItemView).noquote() << "Failed to save" << what << ":" << error.localizedDescription();
        m_context->rollback();
    }
}

// MARK: Editors and sheets

void ItemActions::onEditText()
{
    const ObjectPtr item = firstSelectedItem();
    // Without the editor window there is nothing to open.
    if (!item || !m_windowViewModel.canShow(WindowViewModel::WindowType::Kind::editText))
        return beep();
    // The window gets the item's ID as bytes, not the managed object, and has to look the item up
    // itself.
    m_windowViewModel.showWindow.send(WindowViewModel::WindowType::editText(uriData(item->objectID())));
}

void ItemActions::onAddExclusionRule()
{
    const ObjectPtr item = firstSelectedItem();
    if (!item || !m_windowViewModel.canShow(WindowViewModel::WindowType::Kind::addExclusionRule))
        return beep();
    m_windowViewModel.showWindow.send(WindowViewModel::WindowType::addExclusionRule(uriData(item->objectID())));
}

void ItemActions::onEditItem()
{
    const ObjectPtr item = firstSelectedItem();
    if (!item)
        return;
    // Decided by the item's base type; whatever is not an image goes to the text editor, which
    // beeps when its window cannot be shown.
    if (pasteitem::isBaseTypeConformToImage(*item))
        onEditImage();
    else
        onEditText();
}

void ItemActions::onClickSyncError()
{
    WindowViewModel::PreferenceTab tab;
    tab.kind = WindowViewModel::PreferenceTab::Kind::sync;
    m_windowViewModel.showWindow.send(WindowViewModel::WindowType::preferences(tab));
}

// MARK: Saving

void ItemActions::openSavePanel(const QString& name, const QString& filter, std::function<void(const QString&)> write)
{
    // One panel at a time. Closing the earlier one rejects it, so its write function does not run.
    if (m_savePanel)
        m_savePanel->close();
    auto* panel = new QFileDialog(m_browser.window());
    panel->setObjectName(QStringLiteral("savePanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(filter);
    panel->setDirectory(QDir::homePath());
    panel->selectFile(name);
    // write runs only once a file name is accepted; a cancelled panel writes nothing. With this as
    // the context object, the connection ends when ItemActions is destroyed.
    connect(panel, &QFileDialog::fileSelected, this, [write = std::move(write)](const QString& path) { write(path); });
    m_savePanel = panel;
    // open() returns at once and the choice arrives later through the signal. That is why the
    // callers capture their bytes by value.
    panel->open();
    panel->activateWindow();
}

// The bytes are prepared before the panel opens, so the file gets the content from the moment of
// the command even if the item is changed or deleted while the panel is up. The image has
// priority; text is written only for an item without one.
void ItemActions::save()
{
    const ObjectPtr item = firstSelectedItem();
    if (!item)
        return beep();
    const QDateTime now = QDateTime::currentDateTime();
    // Guards the beep alone: the write works on its own copy of the data and does not need this
    // object.
    QPointer<ItemActions> self(this);
    if (const auto image = exportImage(*item)) {
        const QByteArray data = image->first;
        // The filter follows the type exportImage() returned, which can be PNG for a JPEG item
        // whose encoding came out empty.
        openSavePanel(pasteitem::exportImageFileName(*item, now),
                      image->second == CommonPasteboardType::jpeg ? localizedText("save.jpeg-image", "JPEG Image (*.jpeg *.jpg)")
                                                                 : localizedText("save.png-image", "PNG Image (*.png)"),
                      [self, data](const QString& path) {
                          QString error;
                          if (!writeFile(path, data, &error)) {
                              qCCritical(lcPasteItemView).noquote() << "Failed to save image:" << error;
                              if (self)
                                  self->beep();
                          }
                      });
        return;
    }
    const std::optional<QString> body = exportText(*item);
    if (!body) {
        // Nothing textual to save.
        return beep();
    }
    const QByteArray data = body->toUtf8();
    openSavePanel(pasteitem::exportTextFileName(*item, now), localizedText("save.plain-text", "Plain Text (*.txt)"),
                  [self, data](const QString& path) {
                      QString error;
                      if (!writeFile(path, data, &error)) {
                          qCCritical(lcPasteItemView).noquote() << "Failed to save text:" << error;
                          if (self)
                              self->beep();
                      }
                  });
}

// Exports the first selected item only. The JSON is complete before the panel opens, so later
// changes to the item do not reach the file.
void ItemActions::onCopyItemsAsOriginalData()
{
    const ObjectPtr item = firstSelectedItem();
    if (!item)
        return beep();
    const QByteArray json = originalDataJSON(*item);
    QPointer<ItemActions> self(this);
    openSavePanel(originalDataFileName(*item, QDateTime::currentDateTime()), localizedText("save.json", "JSON (*.json)"),
                  [self, json](const QString& path) {
                      QString error;
                      if (!writeFile(path, json, &error)) {
                          qCCritical(lcPasteItemView).noquote() << "Failed to export original data:" << error;
                          if (self)
                              self->beep();
                      }
                  });
}

// MARK: Files and links

// MARK: Title editing

void ItemActions::onEditItemTitle()
{
    const QList<int> rows = m_browser.selectedRows();
    if (rows.isEmpty())
        return;
    FirstResponderCollectionView* grid = m_browser.grid();
    const QModelIndex index = m_browser.dataSource()->index(rows.first());
    // A row outside the viewport is scrolled in first, and the layout is done right away rather
    // than on a later event, so that the row is in its final position when the editor opens on it.
    if (!grid->visualRect(index).intersects(grid->viewport()->rect())) {
        grid->scrollTo(index, QAbstractItemView::PositionAtCenter);
        grid->doItemsLayout();
    }
    // Takes the focus away from an editor still open on another row, so that its edit can end
    // before the new one begins.
    if (m_editingTitleRow >= 0 && m_editingTitleRow != index.row())
        grid->setFocus(Qt::OtherFocusReason);
    grid->edit(index);
    // The view may refuse to edit. The row and the focus flag are set only for an editor that is
    // really open, since it is the end of an edit that clears them in titleEditingDidChange().
    if (!grid->isEditingItem())
        return;
    m_editingTitleRow = index.row();
    m_windowViewModel.titleTextFieldFocused = true;
    if (QWidget* editor = grid->indexWidget(index))
        editor->setFocus(Qt::OtherFocusReason);
}

void ItemActions::titleEditingDidChange(int row, bool reset)
{
    // A reset reported for a row that is not the recorded one, while no title field has the focus,
    // concerns no current edit and must not move the focus.
    if (reset && m_editingTitleRow != row && !m_windowViewModel.titleTextFieldFocused())
        return;
    // A late report for another row leaves the current edit alone: with row 5 being edited, the
    // end of row 2 keeps both the 5 and the focus flag. A recorded row below 0 means that no edit
    // was noted, and then the flag is cleared for any row.
    if (m_editingTitleRow == row || m_editingTitleRow < 0) {
        m_editingTitleRow = -1;
        if (m_windowViewModel.titleTextFieldFocused())
            m_windowViewModel.titleTextFieldFocused = false;
    }
    FirstResponderCollectionView* grid = m_browser.grid();
    QWidget* focus = QApplication::focusWidget();
    // After a committed title the grid takes the focus back. After a reset it does so only if
    // nothing, the bare window or something inside the grid has it, so a field the user has just
    // clicked elsewhere keeps the focus.
    if (!reset || !focus || focus == grid->window() || grid->isAncestorOf(focus))
        grid->setFocus(Qt::OtherFocusReason);
    // An update held back during the edit is applied on the next turn of the event loop, once the
    // delegate's signal has returned, not while the editor is still being closed.
    if (m_browser.deferredSnapshotUpdate()) {
        QPointer<PasteItemViewController> browser(&m_browser);
        QTimer::singleShot(0, this, [browser] {
            if (browser)
                browser->applyDeferredSnapshotIfNeeded();
        });
    }
}

// MARK: Deep link

void ItemActions::onCopyDeepLink()
{
    const ObjectPtr item = firstSelectedItem();
    if (!item)
        return;
    const std::optional<QUrl> link = pasteitem::deepLinkURL(*item, AppInfo::urlScheme());
    if (!link)
        return;
    Pasteboard* pasteboard = m_environment.pasteboard ? m_environment.pasteboard : Pasteboard::general();
    // Fully encoded, so that a space, for example, is written as %20 and the link stays in one
    // piece when pasted as text.
    const QString absolute = link->toString(QUrl::FullyEncoded);
    // The same link is written as two pasteboard items, one typed as a URL and one as a string,
    // for readers of either kind.
    PasteboardItem url;
    url.setString(absolute, CommonPasteboardType::url);
    PasteboardItem string;
    string.setString(absolute, CommonPasteboardType::string);
    qint64 changeCount = 0;
    try {
        pasteboard->clearContents();
        // The returned count identifies this very write and is what the clipboard monitor is told
        // about below. If the write throws, the monitor is not told and no status is shown.
        changeCount = pasteboard->writeItems({url, string});
    } catch (const Error& error) {
        qCWarning(lcPasteItemView).noquote() << "Failed to copy the item link:" << error.localizedDescription();
        return beep();
    }
    // The app may set its monitor after this browser was made.
    const auto& markHandled = m_environment.markPasteboardHandled ? m_environment.markPasteboardHandled
                                                                  : defaultEnvironment().markPasteboardHandled;
    if (markHandled)
        markHandled(changeCount);
    else
        qCWarning(lcPasteItemView) << "No clipboard monitor to tell about the item link";
    const QString status = localizedText("common.velmo-link-copied", "Velmo Link Copied");
    if (m_environment.showStatus)
        m_environment.showStatus(status);
    else
        HUD::showStatus(status, HUDStyle::Info, HUDPlacement::Card, HUDDuration(1000));
}

// MARK: Lists

void ItemActions::onAddToList(int listIndex)
{
    const QList<ObjectPtr>& lists = m_browser.normalListObjects();
    // Covers an index that no longer fits the current lists as well as a negative one; nothing is
    // changed then.
    if (listIndex < 0 || listIndex >= lists.size())
        return;
    const ItemSnapshot snapshot = m_browser.dataSource()->snapshot();
    QList<QByteArray> ids;
    for (int row : m_browser.selectedRows()) {
        // A selected row beyond the snapshot is skipped, so that identifier() is not asked for a
        // row the data no longer has.
        if (row < snapshot.numberOfItems())
            ids << uriData(m_browser.dataSource()->identifier(row));
    }
    addItems(ids, lists[listIndex]);
}

// Resolves each ID in the view context, moves the items found and saves once at the end. An ID
// that cannot be resolved is skipped without stopping the others: of three IDs, one deleted and
// one already in the list, a single item is moved.
void ItemActions::addItems(const QList<QByteArray>& objectIDs, const ObjectPtr& list)
{
    if (!m_context || !list)
        return;
    QList<ObjectPtr> newcomers;
    for (const QByteArray& uri : objectIDs) {
        const std::optional<ObjectID> id = managedObjectID(*m_context->persistentStoreCoordinator(), uri);
        if (!id)
            continue;
        ObjectPtr item;
        try {
            item = m_context->existingObject(*id);
        } catch (const Error&) {
            continue;
        }
        // The bytes can name an object of any entity, a list included; only items may be given a
        // list.
        if (!item || item->objectID().entityName() != PasteItem::entityName)
            continue;
        const ObjectPtr current = item->toOne(QStringLiteral("list"));
        // An item already in this list is left out. Counted as a newcomer, it would lose its place
        // and move to the top.
        if (current && current->objectID() == list->objectID())
            continue;
        item->setToOne(QStringLiteral("list"), list);
        newcomers << item;
    }
    if (newcomers.isEmpty())
        return;
    // Placed before the save, so that the membership and the manual order are stored together or
    // rolled back together.
    pastelist::placeItemsOnTopForManualSort(*list, newcomers);
    saveContext("items added to a list");
}

void ItemActions::removeFromList()
{
    const QList<ObjectPtr> items = m_browser.selectedPasteItems();
    if (items.isEmpty())
        return;
    for (const ObjectPtr& item : items) {
        item->setToOne(QStringLiteral("list"), nullptr);
        // The flag is reset together with the list, and one save covers all the selected items, so
        // a failure undoes both changes for the whole selection.
        item->setValue(QStringLiteral("removedFromAll"), false);
    }
    saveContext("items removed from their list");
}

// MARK: Sharing

void ItemActions::onShareItem(QWidget* anchor)
{
    const QList<int> rows = m_browser.selectedRows();
    if (rows.isEmpty())
        return;
    // The folder is made on the first share and used again afterwards. It is made anew if
    // something outside, such as a cleanup of the temporary directory, has removed it.
    if (m_shareFolder.isEmpty() || !QFileInfo(m_shareFolder).isDir()) {
        QTemporaryDir folder(QDir::temp().filePath(QStringLiteral("velmo-share-XXXXXX")));
        if (!folder.isValid()) {
            qCWarning(lcPasteItemView).noquote() << "No folder for shared files:" << folder.errorString();
            return beep();
        }
        // The QTemporaryDir object ends with this block and would take the folder with it. From
        // here on the destructor of ItemActions is responsible for removing it.
        folder.setAutoRemove(false);
        m_shareFolder = folder.path();
    } else {
        // The files of the last share go; an application given them has them open by now.
        QDir folder(m_shareFolder);
        for (const QString& name : folder.entryList(QDir::Files))
            folder.remove(name);
    }
    QStringList paths;
    QStringList mimeTypes;
    for (const ObjectPtr& item : m_browser.selectedPasteItems()) {
        // An item with nothing to share is left out and the rest are still shared. Each MIME type
        // is kept once, so the applications are queried once per type, not once per file.
        if (const std::optional<ShareRepresentation> share = shareRepresentation(*item, m_shareFolder)) {
            paths << share->path;
            if (!mimeTypes.contains(share->mimeType))
                mimeTypes << share->mimeType;
        }
    }
    if (paths.isEmpty())
        return;

    // The applications that take every shared file.
    QList<ShareTarget> targets;
    // Starts with the applications for the first type and drops those missing from a later type's
    // list, keeping the first list's order. If PNG gives A, B, C and plain text gives C, A, the
    // menu shows A, C.
    for (int i = 0; i < mimeTypes.size(); ++i) {
        const QList<ShareTarget> accepting = m_environment.shareTargets
            ? m_environment.shareTargets(mimeTypes[i])
            : shareTargetsForMimeType(applications(), mimeTypes[i]);
        if (i == 0) {
            targets = accepting;
            continue;
        }
        targets.erase(std::remove_if(targets.begin(), targets.end(),
                                     [&](const ShareTarget& t) { return !accepting.contains(t); }),
                      targets.end());
    }

    if (m_shareMenu)
        m_shareMenu->close();
    auto* menu = new QMenu(&m_browser);
    menu->setObjectName(QStringLiteral("shareMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const ShareTarget& target : targets) {
        QAction* action = menu->addAction(QIcon::fromTheme(target.icon), target.name);
        action->setObjectName(target.desktopEntryId);
        // The menu stays open after this method returns, so target and paths are captured by
        // value. The files themselves must also last until an entry is chosen, which is why they
        // are cleared at the next share and not here.
        connect(action, &QAction::triggered, this, [this, target, paths] {
            const bool started = m_environment.launchShareTarget ? m_environment.launchShareTarget(target, paths)
                                                                 : launchShareTarget(applications(), target, paths);
            if (!started) {
                qCWarning(lcPasteItemView).noquote() << "Failed to share with" << target.desktopEntryId;
                beep();
            }
        });
    }
    // A disabled entry tells the user why there is nothing to choose; without it the menu would be
    // empty.
    if (targets.isEmpty())
        menu->addAction(localizedText("share.no-applications", "No Applications"))->setEnabled(false);
    m_shareMenu = menu;
    // With an anchor the menu opens at its lower left corner, otherwise below the first selected
    // row. popup() does not wait for a choice.
    if (anchor) {
        menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
        return;
    }
    FirstResponderCollectionView* grid = m_browser.grid();
    const QRect row = grid->visualRect(m_browser.dataSource()->index(rows.first()));
    menu->popup(grid->viewport()->mapToGlobal(row.bottomLeft()));
}

// MARK: Image editing

void ItemActions::onEditImage()
{
    const ObjectPtr item = firstSelectedItem();
    if (!item)
        return;
    // Checked before the running edit is ended, so the command on an item without an image leaves
    // an earlier edit untouched.
    const auto image = exportImage(*item);
    if (!image)
        return;
    // One edit at a time: the earlier session is destroyed together with its progress window and
    // its folder.
    endImageEdit();
    // Automatic removal stays on until a session takes over, so each return before that point also
    // deletes the folder.
    QTemporaryDir folder(QDir::temp().filePath(QStringLiteral("velmo-edit-XXXXXX")));
    if (!folder.isValid()) {
        qCWarning(lcPasteItemView).noquote() << "No folder for the image edit:" << folder.errorString();
        return;
    }
    const QString path = QDir(folder.path()).filePath(pasteitem::exportImageFileName(*item, QDateTime::currentDateTime()));
    QString error;
    if (!writeFile(path, image->first, &error)) {
        qCWarning(lcPasteItemView).noquote() << "Failed to write the image to edit:" << error;
        return;
    }
    std::optional<ImageEditorLaunch> editor;
    try {
        // The choices run from the most specific to the most general: the editor hook, the URL
        // hook, the default application for the file, then the desktop's own opening of URLs. Only
        // the first and the third can name a process to watch.
        if (m_environment.launchImageEditor) {
            editor = m_environment.launchImageEditor(path);
        } else {
            const QUrl file = QUrl::fromLocalFile(path);
            const QString anyEditor = localizedText("edit-image.default-editor", "Image Editor");
            if (m_environment.openURL) {
                m_environment.openURL(file);
                editor = ImageEditorLaunch{anyEditor};
            } else if (const std::optional<DesktopEntry> app = applications().applicationForURL(file)) {
                const QList<qint64> started = launchApplication(*app, {file});
                // The process ID is used only when exactly one process was started. A list with
                // just 4711 gives 4711; an empty list or one with two processes gives 0, which
                // means there is nothing to watch.
                editor = ImageEditorLaunch{app->name(), started.size() == 1 ? started.first() : 0};
            } else {
                platform::openURL(file);
                editor = ImageEditorLaunch{anyEditor};
            }
        }
    } catch (const Error& failure) {
        qCWarning(lcPasteItemView).noquote() << "Failed to start the image editor:" << failure.localizedDescription();
        if (m_imageEditorAlert)
            m_imageEditorAlert->close();
        // The alert is opened without blocking and deletes itself on close. editor is still empty
        // on this path, so the method returns below and the temporary folder goes with it.
        auto* alert = new QMessageBox(QMessageBox::Warning, localizedText("menu.edit-image", "Edit Image"),
                                      localizedText("edit-image.launch-failed", "The image could not be opened in an image editor."),
                                      QMessageBox::Ok, m_browser.window());
        alert->setObjectName(QStringLiteral("imageEditorAlert"));
        alert->setInformativeText(failure.localizedDescription());
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->open();
        m_imageEditorAlert = alert;
    }
    if (!editor)
        return;
    // Ownership changes here: from now on the session's destructor deletes the folder. With
    // automatic removal left on, the file would vanish from under the editor when this method
    // returns.
    folder.setAutoRemove(false);
    m_imageEdit = std::make_unique<ImageEditSession>(m_context, item->objectID(), path, image->second, m_imageEditLimits);
    connect(m_imageEdit.get(), &ImageEditSession::finished, this, [this, session = QPointer<ImageEditSession>(m_imageEdit.get())] {
        // Not from inside the session's own signal, and only the edit that ended.
        QTimer::singleShot(0, this, [this, session] {
            if (session && m_imageEdit.get() == session)
                endImageEdit();
        });
    });
    m_imageEdit->showProgress(editor->name);
    // Without a process ID no exit can be noticed, and the edit then ends with Done in the
    // progress window.
    if (editor->processId > 0)
        m_imageEdit->watchEditor(editor->processId);
}

void ItemActions::endImageEdit() { m_imageEdit.reset(); }

// One edit of one image: it watches the file, stores settled changes in the item through
// readBack() and ends once, through Done or the editor's exit. The folder around path belongs to
// the session and is deleted with it, so the file needs a folder of its own.
ImageEditSession::ImageEditSession(ContextPtr context, ObjectID item, const QString& path, const QString& type,
                                   const ImageEditLimits& limits)
    : m_context(std::move(context)), m_item(std::move(item)), m_path(path), m_type(type), m_limits(limits)
{
    // The checksum of the untouched file is the starting point, so a change report without new
    // content is not taken for an edit. It stays empty if the file cannot be read, and then the
    // first successful read counts as a change.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        m_lastChecksum = Checksum::getSHA1Hash(file.readAll()).toLatin1();
    m_watcher = new QFileSystemWatcher(this);
    // Editors often save by writing a new file and renaming it over the old.
    m_watcher->addPath(path);
    m_watcher->addPath(QFileInfo(path).absolutePath());
    // Each change report restarts this timer, so a burst of writes leads to one readBack() once
    // the file has been quiet for settleMs.
    m_settle = new QTimer(this);
    m_settle->setSingleShot(true);
    m_settle->setInterval(limits.settleMs);
    connect(m_settle, &QTimer::timeout, this, &ImageEditSession::readBack);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &ImageEditSession::fileChanged);
    // The folder also reports changes to other files in it, such as an editor's temporary ones.
    // These lead to a read that ends at the checksum.
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &ImageEditSession::fileChanged);
}

ImageEditSession::~ImageEditSession()
{
    delete m_window;
    QDir(QFileInfo(m_path).absolutePath()).removeRecursively();
}

void ImageEditSession::showProgress(const QString& editorName)
{
    delete m_window;
    m_window = new EditImageViewController(editorName);
    connect(m_window, &EditImageViewController::doneClicked, this, &ImageEditSession::finish);
    m_window->present();
}

// True means that the exit will be reported by the watcher. On false the exit is handled on the
// next turn of the event loop, so the caller gets its answer first.
bool ImageEditSession::watchEditor(qint64 processId)
{
    // Created and connected once, then reused; connecting again on a later call would run
    // editorDidExit() twice for one exit.
    if (!m_editorWatcher) {
        m_editorWatcher = new ProcessExitWatcher(this);
        connect(m_editorWatcher, &ProcessExitWatcher::exited, this, &ImageEditSession::editorDidExit);
    }
    // Started before the attempt to watch, so a process that is already gone is measured as a very
    // short run.
    m_editorRunning.start();
    if (m_editorWatcher->watch(processId))
        return true;
    // Gone already (or not watchable): an exit right at the start.
    QTimer::singleShot(0, this, &ImageEditSession::editorDidExit);
    return false;
}

void ImageEditSession::editorDidExit()
{
    if (m_finished)
        return;
    // The file is read now instead of after the quiet time, so that a save made just before the
    // exit is already counted in m_read when the next step decides.
    m_settle->stop();
    readBack();
    // A quick exit without changed content suggests a launcher that passed the file to a program
    // already running. If handOffMs were 3000, an exit after 400 ms with nothing read would keep
    // the edit open, while the same exit after one changed read, or any exit after 5000 ms, would
    // finish it.
    const bool handedOff = m_read == 0 && m_editorRunning.elapsed() < m_limits.handOffMs;
    if (handedOff)
        qCInfo(lcPasteItemView) << "The image editor handed the file on; the edit ends with Done";
    emit editorExited(handedOff);
    if (!handedOff)
        finish();
}

void ImageEditSession::finish()
{
    if (m_finished)
        return;
    // Set before the last read, because readBack() can emit applied() and a receiver may call
    // finish() again. finished() comes last, as its receiver arranges for the session to be
    // destroyed.
    m_finished = true;
    // The last write counts even when its change is not reported yet.
    m_settle->stop();
    readBack();
    emit finished();
}

void ImageEditSession::fileChanged()
{
    // QFileSystemWatcher stops watching a file that is removed or replaced, so the path is added
    // again once it exists. While it is missing, the watch on the folder brings the next report.
    if (!m_watcher->files().contains(m_path) && QFileInfo::exists(m_path))
        m_watcher->addPath(m_path);
    // start() on a running timer begins the wait anew: with a quiet time of 300 ms, changes at 0
    // and 200 ms give one read at 500 ms.
    m_settle->start();
}

// Takes the file's present content into the item if it is new, within the size limit and
// decodable. Each early return leaves the session running, so a later change gets another try. A
// file that cannot be opened may just be between removal and rename.
void ImageEditSession::readBack()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (file.size() > m_limits.maximumFileSize) {
        qCWarning(lcPasteItemView) << "Edited image over the size limit, not taken:" << file.size();
        return;
    }
    // The file can grow after the size check, so one byte more than the limit is requested. With a
    // limit of 100, a file grown to 150 yields 101 bytes and is refused, while exactly 100 bytes
    // pass.
    const QByteArray bytes = file.read(m_limits.maximumFileSize + 1);
    if (bytes.size() > m_limits.maximumFileSize)
        return;
    const QByteArray checksum = Checksum::getSHA1Hash(bytes).toLatin1();
    if (checksum == m_lastChecksum)
        return;
    // Counts changed content even if it does not decode, since it already shows that the editor
    // worked on this file; editorDidExit() relies on that.
    ++m_read;
    // A write still in progress does not decode: wait for the next one.
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    // Asked for before read(): once the image has been read, QImageReader may report no format. It
    // is detected from the bytes, so the file's extension plays no part.
    const QByteArray format = reader.format();
    const QImage image = reader.read();
    if (image.isNull())
        return;
    // PNG and JPEG are kept byte for byte as the editor wrote them. Any other format that decodes,
    // BMP for instance, is stored as PNG, so the item ends up with one of two types.
    QByteArray data = bytes;
    QString type = m_type;
    if (format == "png") {
        type = CommonPasteboardType::png;
    } else if (format == "jpeg" || format == "jpg") {
        type = CommonPasteboardType::jpeg;
    } else {
        data = ImageHelpers::pngData(image);
        type = CommonPasteboardType::png;
    }
    // Remembered only after the image decoded. Had a half-written file set it earlier, the same
    // bytes would be turned away on a later read.
    m_lastChecksum = checksum;
    if (!m_context)
        return;
    // The item the edit started on, wherever the selection is now.
    ObjectPtr item;
    try {
        item = m_context->existingObject(m_item);
    } catch (const Error&) {
    }
    if (!item || item->isDeleted() || !item->managedObjectContext()) {
        qCInfo(lcPasteItemView) << "The edited item is gone; the edit is not applied";
        return;
    }
    // The thumbnail is encoded as the new type.
    const QVariant oldType = item->value(QStringLiteral("secondaryUniformType"));
    item->setValue(QStringLiteral("secondaryUniformType"), type);
    if (!pasteitem::refreshThumbnail(*item, data, type)) {
        // Put back by hand because neither a save nor a rollback follows on this path; the new
        // type would otherwise stay in the shared context and be stored by the next unrelated
        // save.
        item->setValue(QStringLiteral("secondaryUniformType"), oldType);
        return;
    }
    try {
        m_context->save();
    } catch (const Error& error) {
        qCWarning(lcPasteItemView).noquote() << "Failed to save the edited image:" << error.localizedDescription();
        // As in saveContext(), this drops all unsaved changes in the context, so the item shows
        // its stored image again.
        m_context->rollback();
        return;
    }
    // Counted and announced only after the save went through, so receivers of applied() can rely
    // on the stored item.
    ++m_applied;
    emit applied();
}

// MARK: - Browser entry points

void PasteItemViewController::addItems(const QList<QByteArray>& objectIDs, const ObjectPtr& list)
{
    // Passes the call on, so that items added through the browser get the same duplicate check,
    // ordering and single save as those added from the menu.
    m_itemActions->addItems(objectIDs, list);
}
