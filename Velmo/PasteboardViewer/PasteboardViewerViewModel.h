#pragma once

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Velmo/Capture/UniversalPasteboard.h"
#include "Velmo/PasteboardViewer/PasteboardViewerPreview.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>
#include <utility>

class QMimeData;
namespace platform {
class Pasteboard;
}

// Which content the clipboard viewer shows: the clipboard, or the last drag
// that entered the viewer or was dropped on it.
enum class PasteboardViewerSource { general, drag };

namespace pasteboardviewer {
QString rawValue(PasteboardViewerSource source);
QString title(PasteboardViewerSource source);
inline const QList<PasteboardViewerSource> allSources = {PasteboardViewerSource::general, PasteboardViewerSource::drag};
} // namespace pasteboardviewer

// One type of one clipboard item. Keeps only the first bytes, the size and
// the preview.
struct PasteboardViewerEntry {
    // "item-<i>-entry-<j>-<type>", positions as read: the same content gives
    // the same ids on every rebuild.
    QString id;
    QString type;
    std::optional<QString> typeDescription;
    QString dataSize;
    qint64 byteCount = 0;
    QByteArray rawBytesPrefix;  // at most 512 bytes
    PasteboardViewerPreview preview;

    static constexpr qsizetype rawBytesLimit = 512;

    // The description and size, or the size alone when there is no
    // description or it is the identifier itself.
    QString sidebarSubtitle() const;
    // One line about the entry, from its preview.
    QString summaryText() const;

    bool operator==(const PasteboardViewerEntry&) const = default;
};

// One item of the shown snapshot, its entries sorted by type.
struct PasteboardViewerItem {
    int id = 0;  // position in the snapshot
    QString title;
    QString summary;
    QList<PasteboardViewerEntry> entries;

    bool operator==(const PasteboardViewerItem&) const = default;
};

// The clipboard viewer's model: the items and types of the selected source.
// The clipboard is read off the main thread, one read at a time (a change that
// lands meanwhile is read next); while polling, only its change count is
// compared between reads. X11 has no drag pasteboard to poll: the drag source
// holds the last drag that entered the viewer or was dropped on it, numbered
// by a counter of ours. The model never writes to the clipboard, the store
// or the disk. Change signals fire only for a different value. Main thread.
class PasteboardViewerViewModel : public QObject {
    Q_OBJECT
public:
    // `general` is the clipboard (the X11 clipboard when null); `clock` times
    // the poll (the system clock when null).
    explicit PasteboardViewerViewModel(platform::Pasteboard* general = nullptr, platform::Clock* clock = nullptr,
                                       QObject* parent = nullptr);
    ~PasteboardViewerViewModel() override;

    PasteboardViewerSource selectedSource() const { return m_selectedSource; }
    // A different source is shown at once; the same one changes nothing.
    void setSelectedSource(PasteboardViewerSource source);
    const QList<PasteboardViewerItem>& items() const { return m_items; }
    qint64 changeCount() const { return m_changeCount; }

    // Reads the selected source again now.
    void refresh();
    // Polls every `interval` seconds, replacing a running poll.
    void startMonitoring(double interval);
    void stopMonitoring();
    bool isMonitoring() const { return m_monitoringTask.isValid(); }
    // One poll step: reads the clipboard only when its change count moved
    // and it is shown.
    void pollPasteboards();

    // A drag entered the viewer: its content, when it has any, becomes the
    // drag source's.
    void captureDragPasteboard(const QMimeData* data);
    // Content dropped on the viewer becomes the drag source's and is shown.
    // False, with nothing changed, when there is nothing to show.
    bool handleDrop(const QMimeData* data);

    // The item and entry with this entry id, if any.
    std::optional<std::pair<PasteboardViewerItem, PasteboardViewerEntry>>
    selection(const std::optional<QString>& entryID) const;

    // Dropped data past this many bytes in all is kept as types without data
    // (the clipboard's own read cap unless set).
    void setDropSizeCap(qint64 bytes) { m_dropSizeCap = bytes; }

    // A clipboard read is under way.
    bool isReading() const { return m_reading; }
    // Reads of the clipboard's content started so far (not change counts).
    int contentReadCount() const { return m_contentReads; }

    // The items of a snapshot, as the viewer lists them.
    static QList<PasteboardViewerItem> makeItems(const UniversalPasteboard& snapshot);
    // Clipboard content up to this size gets its previews at once; larger
    // content on a pool thread (the read lasts until they are shown).
    static constexpr qint64 inlinePreviewBytes = 256 * 1024;

signals:
    void selectedSourceChanged(PasteboardViewerSource source);
    void itemsChanged();
    void changeCountChanged(qint64 changeCount);
    // A clipboard read ended (shown or not).
    void readFinished();

private:
    void reloadGeneral();
    void reloadDrag();
    void show(const UniversalPasteboard& snapshot, qint64 changeNumber);
    void showItems(QList<PasteboardViewerItem> items, qint64 changeNumber);
    UniversalPasteboard readDropped(const QMimeData* data) const;

    platform::Pasteboard* m_general;
    platform::Clock* m_clock;
    PasteboardViewerSource m_selectedSource = PasteboardViewerSource::general;
    QList<PasteboardViewerItem> m_items;
    qint64 m_changeCount = 0;
    platform::TaskHandle<void> m_monitoringTask;
    std::optional<qint64> m_lastGeneralChangeCount;
    std::optional<UniversalPasteboard> m_cachedDragSnapshot;
    qint64 m_cachedDragChangeCount = 0;
    qint64 m_dropSizeCap;
    bool m_reading = false;
    bool m_readAgain = false;
    int m_contentReads = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
