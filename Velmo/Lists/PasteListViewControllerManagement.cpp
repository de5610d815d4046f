// The list bar's list management: the "+" menu, creating, renaming and
// deleting lists, and importing the lines of a text file into a list.

#include "Velmo/Lists/PasteListViewController.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "HUDKit/HUD.h"
#include "HUDKit/HUDActionToastView.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/PasteboardReadPolicy.h"
#include "Velmo/Capture/UniversalPasteboard.h"
#include "Velmo/Lists/ListBarSupport.h"
#include "Velmo/Lists/ListNamePrompt.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QStringDecoder>
#include <QTimer>
#include <QToolButton>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <memory>

// Carries out what the user asks of a list from the list bar. Creating, renaming and deleting a
// normal list follow one path: ask, check, change the main context, save, and on a failed save
// undo the change and show the error. An import has two background steps joined on the main
// thread: importContent has readLines read the file, then importLines hands the lines to a worker
// that stores them batch by batch through its own context. The import reports its end through
// importFinished; a file choice left empty emits nothing.
Q_DECLARE_LOGGING_CATEGORY(lcPasteListView)

using platform::ObjectPtr;
using platform::localized;

namespace {

void showCriticalAlert(QWidget* parent, const QString& message)
{
    QMessageBox alert(QMessageBox::Critical, QStringLiteral("Velmo"), message, QMessageBox::Ok, parent ? parent->window() : nullptr);
    alert.setObjectName(QStringLiteral("listNameAlert"));
    // The message holds a list name: shown as typed, never as markup.
    alert.setTextFormat(Qt::PlainText);
    alert.exec();
}

bool isNormal(const ObjectPtr& list) { return list && pastelist::getPasteListType(*list) == PasteListType::normal; }

} // namespace

namespace listimport {

// importContent runs this on a worker thread, so it touches no widget and hands a failure back in
// error. ok is set at the very end, after reading and decoding have both succeeded.
ReadLines readLines(const QString& path)
{
    ReadLines out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = file.errorString();
        return out;
    }
    const QByteArray bytes = file.readAll();
    // readAll can return part of the file when reading fails, so the error is checked even though
    // bytes came back.
    if (file.error() != QFileDevice::NoError) {
        out.error = file.errorString();
        return out;
    }
    // Stateless makes a character cut off at the end of the file an error instead of something
    // kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode does its work when its result is turned into a QString, so hasError has an answer
    // only after this line.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        out.error = localized(QStringLiteral("create-list.import-not-utf8"), QStringLiteral("The file is not UTF-8 text."));
        return out;
    }
    out.lines = splitLines(text);
    out.ok = true;
    return out;
}

// Empty lines are dropped, and the last line needs no line feed after it. The text a, line feed,
// line feed, b, carriage return, line feed, c gives two lines: a, and everything from b to c with
// its break inside.
QStringList splitLines(const QString& text)
{
    // A line feed after a carriage return is one character with it, not a
    // line end: only lone line feeds separate lines.
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\n' || (i > 0 && text[i - 1] == u'\r'))
            continue;
        if (i > start)
            lines << text.mid(start, i - start);
        start = i + 1;
    }
    if (start < text.size())
        lines << text.mid(start);
    return lines;
}

} // namespace listimport

// MARK: - Create menu

void PasteListViewController::onAddNewList()
{
    if (m_createMenu)
        m_createMenu->close();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("createListMenu"));
    // popup returns at once and leaves the menu open, so the menu has to free itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    using Kind = WindowViewModel::WindowType::Kind;
    QAction* clip = menu->addAction(localized(QStringLiteral("menu.create-text-clip"), QStringLiteral("Create Text Clip")));
    clip->setEnabled(m_windowViewModel.canShow(Kind::createTextClip));
    connect(clip, &QAction::triggered, this, &PasteListViewController::createTextClip);
    menu->addSeparator();
    QAction* normal = menu->addAction(localized(QStringLiteral("create-list.create-normal-list"), QStringLiteral("Create Normal List")));
    // The prompt runs after the menu has closed.
    connect(normal, &QAction::triggered, this, [this] { QTimer::singleShot(0, this, &PasteListViewController::createNormalList); });
    QAction* smart = menu->addAction(localized(QStringLiteral("create-list.create-smart-list"), QStringLiteral("Create Smart List")));
    smart->setEnabled(m_windowViewModel.canShow(Kind::editSmartList));
    connect(smart, &QAction::triggered, this, &PasteListViewController::createSmartList);
    m_createMenu = menu;
    menu->popup(m_addButton->mapToGlobal(QPoint(0, m_addButton->height())));
}

void PasteListViewController::createTextClip()
{
    // The selected list goes along when it is a normal one; with another type or no selection the
    // request carries no list.
    std::optional<PasteListRef> list = m_windowViewModel.selectedList();
    if (list && list->listType != PasteListType::normal)
        list.reset();
    m_windowViewModel.showWindow.send(WindowViewModel::WindowType::createTextClip(list));
}

void PasteListViewController::createSmartList()
{
    // No list in the request stands for a new smart list; editList sends the same request with a
    // reference to an existing one.
    m_windowViewModel.showWindow.send(WindowViewModel::WindowType::editSmartList(std::nullopt));
}

// MARK: - Create and rename

void PasteListViewController::createNormalList()
{
    const listbar::PanelFocusReturn focus(this);
    const std::optional<QString> name = ListNamePrompt::ask(
        this, localized(QStringLiteral("create-list.title"), QStringLiteral("Name of the new list")));
    qCDebug(lcPasteListView) << "Create new list response code:" << (name ? 1000 : 1001);
    // No value ends the command quietly, while an empty name gets an alert.
    if (!name)
        return;
    if (name->isEmpty()) {
        showEmptyNameAlert();
        return;
    }
    // Checked before anything is inserted, so a refused name leaves no trace in the context.
    if (pastelist::fetchListByName(*name, *m_services.context)) {
        showDuplicateNameAlert(*name);
        return;
    }
    insertNormalList(*name);
}

void PasteListViewController::insertNormalList(const QString& name)
{
    platform::ManagedObjectContext& context = *m_services.context;
    const ObjectPtr list = context.insertNewObject(PasteList::entityName);
    list->setValue(QStringLiteral("name"), name);
    list->setValue(QStringLiteral("listType"), qint16(PasteListType::normal));
    list->setValue(QStringLiteral("listStyle"), qint16(1));
    list->setValue(QStringLiteral("sortWeight"), pastelist::nextSortWeight(context));
    try {
        // Saved before the tab is looked up; a list for which indexOf finds no place is stored but
        // not chosen.
        context.save();
        // The new tab is put in sight and chosen.
        if (const std::optional<int> index = indexOf(listbar::uriOf(list))) {
            chooseList(listbar::refOf(list));
            deselectAll();
            selectItemManually(*index, true, true);
        }
    } catch (const platform::Error& error) {
        // The list goes again rather than wait for a later save.
        context.deleteObject(list);
        context.processPendingChanges();
        qCWarning(lcPasteListView).noquote() << "Creating the list failed:" << error.localizedDescription();
        listbar::showError(this, localized(QStringLiteral("create-list.create-failed"), QStringLiteral("The list could not be created")),
                           error.localizedDescription());
    }
}

void PasteListViewController::editList(const ObjectPtr& list)
{
    if (!list)
        return;
    if (!isNormal(list)) {
        m_windowViewModel.showWindow.send(WindowViewModel::WindowType::editSmartList(listbar::refOf(list)));
        return;
    }
    const listbar::PanelFocusReturn focus(this);
    const QString old = list->value(QStringLiteral("name")).toString();
    const std::optional<QString> name =
        ListNamePrompt::ask(this, localized(QStringLiteral("create-list.new-name"), QStringLiteral("New name of the list")), old);
    qCDebug(lcPasteListView) << "Edit list response code:" << (name ? 1000 : 1001);
    // An unchanged name stops here, before the duplicate search, which would find this very list.
    if (!name || *name == old)
        return;
    if (name->isEmpty()) {
        showEmptyNameAlert();
        return;
    }
    if (pastelist::fetchListByName(*name, *m_services.context)) {
        showDuplicateNameAlert(*name);
        return;
    }
    list->setValue(QStringLiteral("name"), *name);
    try {
        m_services.context->save();
    } catch (const platform::Error& error) {
        // Takes the stored values back in place of the unsaved name, so a later save does not
        // write it.
        m_services.context->refresh(list, false);
        qCWarning(lcPasteListView).noquote() << "Renaming the list failed:" << error.localizedDescription();
        listbar::showError(this, localized(QStringLiteral("create-list.rename-failed"), QStringLiteral("The list could not be renamed")),
                           error.localizedDescription());
    }
}

void PasteListViewController::showEmptyNameAlert()
{
    const listbar::PanelFocusReturn focus(this);
    showCriticalAlert(this, localized(QStringLiteral("create-list.list-name-cannot-be-empty"), QStringLiteral("List name cannot be empty.")));
}

// The name goes in after the text is translated, so a translation can put it anywhere in the
// sentence.
void PasteListViewController::showDuplicateNameAlert(const QString& name)
{
    const listbar::PanelFocusReturn focus(this);
    showCriticalAlert(this, localized(QStringLiteral("create-list.duplicated-name-%@"), QStringLiteral("The list of %@ already exists"))
                                .replace(QStringLiteral("%@"), name));
}

// MARK: - Delete

void PasteListViewController::confirmDeleteList(const ObjectPtr& list)
{
    if (!list)
        return;
    const listbar::PanelFocusReturn focus(this);
    const QString name = list->value(QStringLiteral("name")).toString();
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Velmo"),
                      localized(QStringLiteral("create-list.delete-list-confirm-%@"), QStringLiteral("Would you like to delete the list of %@?"))
                          .replace(QStringLiteral("%@"), name),
                      QMessageBox::NoButton, window());
    alert.setObjectName(QStringLiteral("deleteListConfirmation"));
    alert.setTextFormat(Qt::PlainText);
    alert.setInformativeText(localized(QStringLiteral("create-list.delete-list-warning-description"),
                                       QStringLiteral("The list can not be recovered if you continue to delete.")));
    QPushButton* remove = alert.addButton(localized(QStringLiteral("common.delete"), QStringLiteral("Delete")), QMessageBox::AcceptRole);
    remove->setObjectName(QStringLiteral("deleteButton"));
    alert.addButton(localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), QMessageBox::RejectRole);
    // Enter deletes, as this is the default button. Escape counts as Cancel, the one button with
    // the reject role, and the test below then leaves the list alone.
    alert.setDefaultButton(remove);
    alert.exec();
    if (alert.clickedButton() == remove)
        deleteList(list);
}

void PasteListViewController::deleteList(const ObjectPtr& list)
{
    platform::ManagedObjectContext& context = *m_services.context;
    // Worked out before the deletion, while the list's URI can still be compared.
    const std::optional<PasteListRef> selected = m_windowViewModel.selectedList();
    const bool wasSelected = selected && selected->objectIDURI == listbar::uriOf(list);
    // Items only this list kept out of All return to All; left as they are
    // they would sit in no list, out of All, and never be cleaned up.
    for (const ObjectPtr& item : list->toMany(QStringLiteral("items"))) {
        // Done before deleteObject, while the list still knows its items. Items without the flag
        // are not written to, so they are not marked as changed.
        if (item->value(QStringLiteral("removedFromAll")).toBool())
            item->setValue(QStringLiteral("removedFromAll"), false);
    }
    context.deleteObject(list);
    // Runs with the deletion pending, so both go into one save: stored together or not at all.
    pastelist::normalizeDisplayOrder(context);
    try {
        context.save();
    } catch (const platform::Error& error) {
        // By now the list and perhaps its items and the order of other lists have changed. A
        // rollback undoes all of it together, along with anything else unsaved in this context.
        context.rollback();
        qCWarning(lcPasteListView).noquote() << "Deleting the list failed:" << error.localizedDescription();
        listbar::showError(this, localized(QStringLiteral("create-list.delete-failed"), QStringLiteral("The list could not be deleted")),
                           error.localizedDescription());
        return;
    }
    // Reached after a good save only, so a failed deletion leaves the selection as it was.
    if (wasSelected)
        followDefaultList(pastelist::firstList(context));
}

// MARK: - Import

void PasteListViewController::importContent(const ObjectPtr& list)
{
    if (!list || !m_services.context)
        return;
    const listbar::PanelFocusReturn focus(this);
    QString path;
    if (m_services.chooseImportFile) {
        path = m_services.chooseImportFile(this);
    } else {
        path = QFileDialog::getOpenFileName(window(), localized(QStringLiteral("menu.import-content"), QStringLiteral("Import Content")));
    }
    if (path.isEmpty())
        return;
    // The URI is kept instead of the object, because the list may be deleted while the file is
    // read; the import looks it up again.
    const QByteArray uri = listbar::uriOf(list);
    auto* watcher = new QFutureWatcher<listimport::ReadLines>(this);
    // Connected before setFuture, so a quick read cannot finish unheard. With this as the context
    // object, the handler does not run once the controller is gone.
    connect(watcher, &QFutureWatcher<listimport::ReadLines>::finished, this, [this, watcher, uri, path] {
        watcher->deleteLater();
        importLines(uri, path, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(&listimport::readLines, path));
}

// Runs on the main thread when the read is done. It sets up the progress display and the cancel
// toast, then starts the worker that stores the lines.
void PasteListViewController::importLines(const QByteArray& listURI, const QString& path, const listimport::ReadLines& read)
{
    const QString failed = localized(QStringLiteral("create-list.import-failed"), QStringLiteral("The file could not be imported"));
    if (!read.ok) {
        qCWarning(lcPasteListView).noquote() << "Import of" << path << "failed:" << read.error;
        listbar::showError(this, failed, read.error);
        emit importFinished(false);
        return;
    }
    // A file without lines counts as a success with nothing to store.
    if (read.lines.isEmpty()) {
        emit importFinished(true);
        return;
    }
    if (!m_services.newBackgroundContext) {
        listbar::showError(this, failed, QString());
        emit importFinished(false);
        return;
    }
    // Velmo asked for the file, so Velmo is the source.
    const QString bundleID = AppInfo::bundleIdentifier();
    // The settings are read here, on the main thread, and the worker gets its own copy of the
    // options.
    const CaptureOptions options = CaptureOptions::fromSettings(*m_services.settings);
    const platform::ContextPtr context = m_services.newBackgroundContext();
    // A URI that cannot be resolved is not refused here: the first batch then reports that the
    // list is gone.
    const std::optional<platform::ObjectID> listID = context->persistentStoreCoordinator()->managedObjectID(QString::fromUtf8(listURI));
    // The lines go into the store a batch at a time, off the main thread:
    // the panel keeps answering, and no more than a batch of items is held.
    const QString progressTitle = localized(QStringLiteral("create-list.importing"), QStringLiteral("Importing…"));
    HUD::showProgress(progressTitle, 0);
    // Cancel, in the panel: the batches stored so far stay.
    auto cancelled = std::make_shared<std::atomic_bool>(false);
    auto* toast = new HUDActionToastView(window());
    toast->setObjectName(QStringLiteral("importToast"));
    toast->setActionButtonIdentifier(QStringLiteral("cancelImportButton"));
    // The toast and the worker share the flag, and the last holder to go frees it. It is atomic
    // because it is set on the main thread and read on the worker's.
    toast->onAction = [cancelled] { cancelled->store(true); };
    toast->show(progressTitle, localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), HUDDuration(24 * 3600 * 1000),
                localized(QStringLiteral("common.close"), QStringLiteral("Close")));
    // At the foot of the panel, in the middle.
    toast->adjustSize();
    const QWidget* panel = window();
    toast->move((panel->width() - toast->width()) / 2, panel->height() - toast->height() - 16);
    toast->raise();
    m_importToast = toast;
    QPointer<PasteListViewController> self(this);
    const auto progress = [self, progressTitle](double done) {
        // The worker calls this, but the HUD belongs to the main thread, so the update is queued
        // there. The guarded pointer is tested there too, when the update is about to run.
        QMetaObject::invokeMethod(qApp, [self, progressTitle, done] {
            if (self)
                HUD::showProgress(progressTitle, done);
        }, Qt::QueuedConnection);
    };
    auto* watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, failed, toast = QPointer<HUDActionToastView>(toast)] {
        watcher->deleteLater();
        HUD::dismiss();
        // The toast may be gone before the import ends, hence the guarded pointer.
        if (toast) {
            toast->dismiss(false);
            toast->deleteLater();
        }
        const QString error = watcher->result();
        if (!error.isEmpty()) {
            qCWarning(lcPasteListView).noquote() << "Import failed:" << error;
            listbar::showError(this, failed, error);
        }
        // A cancelled import returns no error either, so it is reported as a success.
        emit importFinished(error.isEmpty());
    });
    // Everything is captured by value, so the worker does not need this controller or read to stay
    // alive.
    watcher->setFuture(QtConcurrent::run([context, listID, bundleID, lines = read.lines, options, progress, cancelled]() -> QString {
        // The file's order, the first line on top, across batches.
        pastelist::ManualTopPlacement placement(lines.size());
        // Cancel is looked at between batches, so a batch once begun is finished. With a batch
        // size of 100, for example, 250 lines would go in as 0 to 99, 100 to 199 and 200 to 249.
        for (qsizetype start = 0; start < lines.size() && !cancelled->load(); start += listimport::kBatchSize) {
            const qsizetype end = std::min(start + listimport::kBatchSize, lines.size());
            // The batch through a private pasteboard, read back as a capture reads one.
            platform::MemoryPasteboard custom(QStringLiteral("Custom"));
            QList<platform::PasteboardItem> items;
            items.reserve(end - start);
            for (qsizetype i = start; i < end; ++i) {
                platform::PasteboardItem item;
                item.setData(lines[i].toUtf8(), QStringLiteral("public.utf8-plain-text"));
                items << item;
            }
            custom.writeItems(items);
            items.clear();
            const UniversalPasteboard contents = UniversalPasteboard::readForCapture(custom, PasteboardReadPolicy{});
            // performAndWait returns after the block has run, which is why the block may capture
            // the locals of this batch by reference.
            const QString error = context->performAndWait([&]() -> QString {
                // Looked up anew for each batch: the reset after the previous one let its objects
                // go, and the user may have deleted the list in the meantime.
                ObjectPtr list = listID ? context->existingObject(*listID) : nullptr;
                if (!list || list->isDeleted())
                    return localized(QStringLiteral("create-list.import-list-gone"), QStringLiteral("The list is gone."));
                const ObjectPtr application = application::findApplication(bundleID, *context);
                const auto [created, refreshed] = PasteboardCapture::createPasteItems(application, *context, contents, options);
                for (const ObjectPtr& item : created)
                    item->setToOne(QStringLiteral("list"), list);
                placement.place(*list, created);
                try {
                    context->save();
                } catch (const platform::Error& error) {
                    // Undoes this batch alone; earlier batches are saved and stay.
                    context->rollback();
                    return error.localizedDescription();
                }
                // The saved batch is let go.
                context->reset();
                return QString();
            });
            if (!error.isEmpty())
                return error;
            // The share of lines handled so far: 100 of 250 gives 0.4.
            progress(double(end) / double(lines.size()));
        }
        return QString();
    }));
}
