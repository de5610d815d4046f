#pragma once

// The browser's commands on history items beyond copy, paste and delete:
// editors and sheets, saving to a file, revealing and opening files and
// links, editing a title in place, the deep link, sharing, lists, the sync
// pane and the raw export. Main thread only.

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Browser/ItemContextMenu.h"
#include "Velmo/Editors/EditImageViewController.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QSet>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class ImageEditSession;
class PasteItemViewController;
class QFileDialog;
class QFileSystemWatcher;
class QTimer;
class QMenu;
class QWidget;
class WindowViewModel;
namespace platform {
class DefaultApplications;
class Pasteboard;
class ProcessExitWatcher;
}

// An application that can take a shared file, by its desktop entry.
struct ShareTarget {
    QString desktopEntryId;
    QString name;
    QString icon;
    bool operator==(const ShareTarget&) const = default;
};

// An image editor that started: its name and, when Velmo can watch it, its
// process (0 otherwise, e.g. when the desktop opened the file for us).
struct ImageEditorLaunch {
    QString name;
    qint64 processId = 0;
};

// What item actions reach outside the browser; tests give fakes. Unset
// members fall back to the desktop's own.
struct ItemActionsEnvironment {
    // The general pasteboard when null.
    platform::Pasteboard* pasteboard = nullptr;
    // Marks a change count as the application's own (the running monitor's).
    std::function<void(qint64)> markPasteboardHandled;
    // A HUD status: info, card placement, 1 s.
    std::function<void(const QString&)> showStatus;
    std::function<void()> beep;
    // Opens a file or link with its default application.
    std::function<void(const QUrl&)> openURL;
    // Starts the image editor on a file; throws platform::Error when it
    // could not start.
    std::function<ImageEditorLaunch(const QString& path)> launchImageEditor;
    // The desktop's applications: lists share targets, starts them and the
    // image editor. DefaultApplications::shared() when null.
    platform::DefaultApplications* applications = nullptr;
    // The applications that accept a MIME type.
    std::function<QList<ShareTarget>(const QString& mimeType)> shareTargets;
    // Starts an application on files; false when it could not start.
    std::function<bool(const ShareTarget& target, const QStringList& paths)> launchShareTarget;
};

// Limits of taking back an edited image.
struct ImageEditLimits {
    qint64 maximumFileSize = 256LL * 1024 * 1024;
    int settleMs = 300; // quiet time after a write before it is read
    // An editor that exits this soon after it started, with nothing saved,
    // handed the file to an instance already running: the edit goes on.
    int handOffMs = 5000;
};

// The share file of an item: a copy of its image, its file, or its text
// (a link's text for a link). Nothing without one.
struct ShareRepresentation {
    QString path;
    QString mimeType;
};
std::optional<ShareRepresentation> shareRepresentation(const platform::ManagedObject& item, const QString& folder);
// Whether the item has one, without writing it (`hasImage`: known to hold an image).
bool hasShareRepresentation(const platform::ManagedObject& item, bool hasImage);

// The applications shown to people that open `mimeType`, most preferred first.
QList<ShareTarget> shareTargetsForMimeType(platform::DefaultApplications& applications, const QString& mimeType);
// Starts a share target's program on files through its desktop entry; false
// when it is not installed, its Exec line is refused or it did not start.
bool launchShareTarget(platform::DefaultApplications& applications, const ShareTarget& target, const QStringList& paths);

// The raw export: a JSON array of {"data": Base64, "type": type} objects,
// pretty-printed with sorted keys.
QByteArray originalDataJSON(const platform::ManagedObject& item);
// "Velmo-" and the text export name with every ".txt" made ".json".
QString originalDataFileName(const platform::ManagedObject& item, const QDateTime& now);

class ItemActions : public QObject {
    Q_OBJECT
public:
    ItemActions(PasteItemViewController& browser, WindowViewModel& windowViewModel, platform::ContextPtr context);
    ~ItemActions() override;

    // The environment of browsers made from now on (the app sets it once).
    static void setDefaultEnvironment(ItemActionsEnvironment environment);
    void setEnvironment(ItemActionsEnvironment environment);
    void setImageEditLimits(const ImageEditLimits& limits) { m_imageEditLimits = limits; }

    // The commands this object carries out.
    static bool handles(itemmenu::Command command);
    static QSet<itemmenu::Command> commands();
    // Runs a command on the selection; `listIndex` for Add To List.
    void perform(itemmenu::Command command, int listIndex = -1);
    // Main-menu selectors not in the context menu ("onEditItem",
    // "onClickSyncError"); false for others.
    bool performSelector(const QString& selector);

    void onEditText();
    void onAddExclusionRule();
    void onEditImage();
    void onEditItem();
    void save();
    void onEditItemTitle();
    void onCopyDeepLink();
    // The share menu, under `anchor` when given (a button), else under the
    // selected item.
    void onShareItem(QWidget* anchor = nullptr);
    void onAddToList(int listIndex);
    void removeFromList();
    void onClickSyncError();
    void onCopyItemsAsOriginalData();
    // Adds the items to a list; newcomers go on top of its manual order.
    void addItems(const QList<QByteArray>& objectIDs, const platform::ObjectPtr& list);
    // Called when an in-place title edit ends (`reset`: the editor went
    // without the user ending it).
    void titleEditingDidChange(int row, bool reset);

    // The open save panel, the share menu, the image edit and the alert of
    // an image editor that did not start, while they exist.
    QFileDialog* savePanel() const;
    QMenu* shareMenu() const;
    ImageEditSession* imageEditSession() const { return m_imageEdit.get(); }
    QWidget* imageEditorAlert() const { return m_imageEditorAlert; }
    int editingTitleRow() const { return m_editingTitleRow; }

private:
    platform::ObjectPtr firstSelectedItem() const;
    platform::DefaultApplications& applications() const;
    void beep();
    void saveContext(const char* what);
    void openSavePanel(const QString& name, const QString& filter, std::function<void(const QString&)> write);
    void endImageEdit();

    PasteItemViewController& m_browser;
    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    ItemActionsEnvironment m_environment;
    ImageEditLimits m_imageEditLimits;
    QPointer<QFileDialog> m_savePanel;
    QPointer<QMenu> m_shareMenu;
    std::unique_ptr<ImageEditSession> m_imageEdit;
    QPointer<QWidget> m_imageEditorAlert;
    QString m_shareFolder;
    int m_editingTitleRow = -1;
};

// One image edit: a private copy in the image editor, watched; each
// complete, decodable write within the limit replaces the item's image.
// A progress window reads "Editing in <editor>" until Done or until the
// editor's process, when watched, exits.
class ImageEditSession : public QObject {
    Q_OBJECT
public:
    ImageEditSession(platform::ContextPtr context, platform::ObjectID item, const QString& path, const QString& type,
                     const ImageEditLimits& limits);
    ~ImageEditSession() override;

    QString path() const { return m_path; }
    EditImageViewController* progressWindow() const { return m_window; }
    void showProgress(const QString& editorName);
    // Ends the edit when the process exits, unless it handed the file on
    // (false: it is gone already or cannot be watched, an exit at once).
    bool watchEditor(qint64 processId);
    int appliedCount() const { return m_applied; }
    // New file contents read back so far, taken or not.
    int readCount() const { return m_read; }

signals:
    void applied();
    // The watched editor exited (`handedOff`: the edit goes on until Done).
    void editorExited(bool handedOff);
    void finished();

private:
    void fileChanged();
    void readBack();
    // Takes a write still settling, then ends the edit.
    void finish();
    void editorDidExit();

    platform::ContextPtr m_context;
    platform::ObjectID m_item;
    QString m_path;
    QString m_type;
    ImageEditLimits m_limits;
    QByteArray m_lastChecksum;
    QFileSystemWatcher* m_watcher = nullptr;
    QTimer* m_settle = nullptr;
    QPointer<EditImageViewController> m_window;
    platform::ProcessExitWatcher* m_editorWatcher = nullptr;
    QElapsedTimer m_editorRunning;
    bool m_finished = false;
    int m_applied = 0;
    int m_read = 0;
};
