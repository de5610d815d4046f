/*
 * Turns pasteboard content into the list a viewer shows, for one of two sources: the live
 * clipboard or the last captured drag. A clipboard read arrives in a callback, becomes items
 * through makeItems() and reaches the members and signals through showItems(). Drag content is
 * read at once, cached under a counter kept here and sent down the same path. The m_reading and
 * m_readAgain flags keep clipboard reads from overlapping, and work that finishes later checks a
 * weak reference to m_alive before it touches the model.
 */
#include "Velmo/PasteboardViewer/PasteboardViewerViewModel.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Text.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/Capture/PasteboardReadPolicy.h"

#include <QCoreApplication>
#include <QMimeData>
#include <QThreadPool>

#include <algorithm>
#include <chrono>

using platform::Pasteboard;

namespace pasteboardviewer {

// Not localized, unlike title(), so the string is the same in every language.
QString rawValue(PasteboardViewerSource source)
{
    return source == PasteboardViewerSource::general ? QStringLiteral("general") : QStringLiteral("drag");
}

QString title(PasteboardViewerSource source)
{
    return source == PasteboardViewerSource::general
        ? platform::localized(QStringLiteral("pasteboard-viewer.source.general"), QStringLiteral("General"))
        : platform::localized(QStringLiteral("pasteboard-viewer.source.drag"), QStringLiteral("Drag"));
}

} // namespace pasteboardviewer

QString PasteboardViewerEntry::sidebarSubtitle() const
{
    // With type "public.png", description "PNG image" and size "12 KB" this gives "PNG image • 12
    // KB".
    if (typeDescription && *typeDescription != type)
        return *typeDescription + QStringLiteral(" \u2022 ") + dataSize;
    return dataSize;
}

QString PasteboardViewerEntry::summaryText() const
{
    switch (preview.kind) {
    case PasteboardViewerPreview::Kind::text: {
        // Newlines become spaces before trimming, so blank lines at either end vanish too: "\n
        // Hello\nworld\n" gives "Hello world". Text that is only whitespace falls back to the
        // subtitle. The limit of 80 counts graphemes, so a character built from several code
        // points is not split.
        QString line = preview.value;
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        line = line.trimmed();
        return line.isEmpty() ? sidebarSubtitle() : platform::text::graphemePrefix(line, 80);
    }
    case PasteboardViewerPreview::Kind::url:
        return preview.value;
    case PasteboardViewerPreview::Kind::binary:
        return sidebarSubtitle();
    case PasteboardViewerPreview::Kind::image:
    case PasteboardViewerPreview::Kind::pdf:
        return typeDescription.value_or(type);
    }
    return sidebarSubtitle();
}

// The pasteboard and the clock are plain pointers that are never deleted here, so both must
// outlive the model.
PasteboardViewerViewModel::PasteboardViewerViewModel(Pasteboard* general, platform::Clock* clock, QObject* parent)
    : QObject(parent)
    , m_general(general ? general : Pasteboard::general())
    , m_clock(clock)
    , m_dropSizeCap(platform::PasteboardReadLimits{}.totalSizeCap)
{
}

PasteboardViewerViewModel::~PasteboardViewerViewModel()
{
    // Reads still under way are not cancelled. Their callbacks find m_alive expired, since it goes
    // with the other members, and return without using the model.
    stopMonitoring();
}

void PasteboardViewerViewModel::setSelectedSource(PasteboardViewerSource source)
{
    if (source == m_selectedSource)
        return;
    // The new source is stored before the signal, so a slot that asks for selectedSource() gets
    // the new one. The items are still those of the old source until refresh() has replaced them,
    // which for the clipboard happens later.
    m_selectedSource = source;
    Q_EMIT selectedSourceChanged(source);
    refresh();
}

void PasteboardViewerViewModel::refresh()
{
    if (m_selectedSource == PasteboardViewerSource::drag)
        reloadDrag();
    else
        reloadGeneral();
}

void PasteboardViewerViewModel::startMonitoring(double interval)
{
    stopMonitoring();
    const std::weak_ptr<bool> alive = m_alive;
    PasteboardViewerViewModel* self = this;
    const platform::SleepOptions sleep{m_clock, platform::ClockKind::Boot};
    // A negative interval becomes zero, so the sleep never gets a negative duration.
    const auto duration =
        std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(std::max(0.0, interval)));
    m_monitoringTask = platform::spawn(
        platform::mainExecutor(), platform::TaskContext(),
        [self, alive, sleep, duration](platform::TaskContext context) -> QCoro::Task<void> {
            // The sleep comes first, so the first poll runs one interval after the start.
            // Cancellation is checked again after the sleep, because stopMonitoring() may have
            // been called while it lasted.
            while (!context.isCancelled()) {
                try {
                    co_await platform::sleepFor(duration, context.token(), sleep);
                } catch (const platform::Error&) {
                    co_return;
                }
                if (context.isCancelled())
                    co_return;
                if (alive.lock())
                    self->pollPasteboards();
            }
        });
}

void PasteboardViewerViewModel::stopMonitoring()
{
    // Dropping the handle after cancelling matters to isMonitoring(), which asks the handle
    // whether it is valid.
    m_monitoringTask.cancel();
    m_monitoringTask = {};
}

void PasteboardViewerViewModel::pollPasteboards()
{
    // The remembered count is empty until the first poll or read, and an empty optional equals no
    // number, so the first poll counts as a change. The count is also stored while the drag source
    // is shown; nothing is lost by that, as switching back to the clipboard reads it regardless.
    const qint64 count = m_general->changeCount();
    if (m_lastGeneralChangeCount == count)
        return;
    m_lastGeneralChangeCount = count;
    if (m_selectedSource == PasteboardViewerSource::general)
        reloadGeneral();
}

void PasteboardViewerViewModel::reloadGeneral()
{
    // Any number of requests during one read collapse into a single flag, and so into one further
    // read.
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_reading = true;
    // The flag can be left over from a read that ended while the drag source was shown. Cleared
    // here, it does not cause a second read after this one.
    m_readAgain = false;
    ++m_contentReads;
    // Taken before the read starts, so a change that lands during the read still differs from it
    // at the next poll.
    m_lastGeneralChangeCount = m_general->changeCount();
    const std::weak_ptr<bool> alive = m_alive;
    PasteboardViewerViewModel* self = this;
    m_general->readSnapshot([self, alive](platform::PasteboardSnapshot snapshot) {
        if (!alive.lock())
            return;
        self->m_reading = false;
        const bool general = self->m_selectedSource == PasteboardViewerSource::general;
        // Worked out before the snapshot is moved away below. Another read is due when one was
        // asked for meanwhile, when the content changed under the read, or when the clipboard has
        // moved on since the snapshot's count.
        const bool again = self->m_readAgain || snapshot.changedDuringRead
            || self->m_general->changeCount() != snapshot.changeCount;
        self->m_readAgain = false;
        if (!general || snapshot.changedDuringRead) {
            Q_EMIT self->readFinished();
            // Slots of readFinished() may have destroyed the model or switched the source, so both
            // are checked after the signal.
            if (again && alive.lock() && self->m_selectedSource == PasteboardViewerSource::general)
                self->reloadGeneral();
            return;
        }
        // From here on the content comes from the snapshot, not from the live clipboard, so items
        // and change count belong together.
        platform::SnapshotPasteboard board(std::move(snapshot));
        UniversalPasteboard content = UniversalPasteboard::readForInspection(board, PasteboardReadPolicy::make(board));
        const qint64 changeCount = board.changeCount();
        qint64 bytes = 0;
        for (const auto& entries : content.items)
            for (const auto& entry : entries)
                bytes += entry.data.size();
        // Exactly 262144 bytes are still handled here; one byte more goes to the pool.
        if (bytes <= inlinePreviewBytes) {
            self->show(content, changeCount);
            Q_EMIT self->readFinished();
            if (again && alive.lock() && self->m_selectedSource == PasteboardViewerSource::general)
                self->reloadGeneral();
            return;
        }
        // Large content: its previews (decoding, text heads, hex) are built on
        // a pool thread, and the read goes on until they are shown.
        self->m_reading = true;
        auto shared = std::make_shared<UniversalPasteboard>(std::move(content));
        // makeItems() is static and works on the shared content alone, so the pool thread only
        // carries `self` along and never dereferences it.
        platform::imageWorkPool().start([self, alive, shared, changeCount, again] {
            auto items = std::make_shared<QList<PasteboardViewerItem>>(makeItems(*shared));
            // Back on the main thread, where the model may have gone meanwhile.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [self, alive, items, changeCount, again] {
                if (!alive.lock())
                    return;
                self->m_reading = false;
                // The source may have been switched while the previews were built; the items are
                // then dropped, but readFinished() still ends the read.
                if (self->m_selectedSource == PasteboardViewerSource::general)
                    self->showItems(std::move(*items), changeCount);
                Q_EMIT self->readFinished();
                if ((again || self->m_readAgain) && self->m_selectedSource == PasteboardViewerSource::general)
                    self->reloadGeneral();
            }, Qt::QueuedConnection);
        });
    });
}

void PasteboardViewerViewModel::reloadDrag()
{
    show(m_cachedDragSnapshot.value_or(UniversalPasteboard{}), m_cachedDragChangeCount);
}

void PasteboardViewerViewModel::show(const UniversalPasteboard& snapshot, qint64 changeNumber)
{
    showItems(makeItems(snapshot), changeNumber);
}

void PasteboardViewerViewModel::showItems(QList<PasteboardViewerItem> items, qint64 changeNumber)
{
    // The number goes out before the items, so a slot of changeCountChanged() still sees the
    // previous list in items().
    if (m_changeCount != changeNumber) {
        m_changeCount = changeNumber;
        Q_EMIT changeCountChanged(changeNumber);
    }
    if (items != m_items) {
        m_items = std::move(items);
        Q_EMIT itemsChanged();
    }
}

UniversalPasteboard PasteboardViewerViewModel::readDropped(const QMimeData* data) const
{
    if (!data)
        return {};
    const std::unique_ptr<Pasteboard> board = Pasteboard::fromMimeData(data);
    UniversalPasteboard snapshot = UniversalPasteboard::readForInspection(*board, PasteboardReadPolicy::make(*board));
    // What a clipboard read would leave out for its size is kept as a type
    // without data.
    const qint64 cap = m_dropSizeCap;
    // A cleared entry adds nothing to the total, so a smaller one after it can still fit. With a
    // cap of 10 and entries of 6, 5 and 3 bytes, the 6 stay, the 5 are cleared because 11 exceeds
    // 10, and the 3 stay for a total of 9.
    qint64 total = 0;
    for (auto& entries : snapshot.items) {
        for (auto& entry : entries) {
            if (total + entry.data.size() > cap)
                entry.data.clear();
            total += entry.data.size();
        }
    }
    return snapshot;
}

void PasteboardViewerViewModel::captureDragPasteboard(const QMimeData* data)
{
    UniversalPasteboard snapshot = readDropped(data);
    if (snapshot.items.isEmpty())
        return;
    // Equal content keeps its number, so the same drag entering again causes no change signal.
    if (m_cachedDragSnapshot != snapshot) {
        m_cachedDragSnapshot = std::move(snapshot);
        ++m_cachedDragChangeCount;
    }
    if (m_selectedSource == PasteboardViewerSource::drag)
        reloadDrag();
}

bool PasteboardViewerViewModel::handleDrop(const QMimeData* data)
{
    UniversalPasteboard snapshot = readDropped(data);
    // An empty drop is still accepted when an earlier drag left items in the cache; those are then
    // shown.
    if (snapshot.items.isEmpty() && !(m_cachedDragSnapshot && !m_cachedDragSnapshot->items.isEmpty()))
        return false;
    // The drag that entered before is the same drop: it keeps its number.
    if (!snapshot.items.isEmpty() && m_cachedDragSnapshot != snapshot) {
        m_cachedDragSnapshot = std::move(snapshot);
        ++m_cachedDragChangeCount;
    }
    // setSelectedSource() returns early for the current source, so new content has to be reloaded
    // directly in that case.
    if (m_selectedSource == PasteboardViewerSource::drag)
        reloadDrag();
    else
        setSelectedSource(PasteboardViewerSource::drag);
    return true;
}

std::optional<std::pair<PasteboardViewerItem, PasteboardViewerEntry>>
PasteboardViewerViewModel::selection(const std::optional<QString>& entryID) const
{
    if (!entryID)
        return std::nullopt;
    for (const auto& item : m_items)
        for (const auto& entry : item.entries)
            if (entry.id == *entryID)
                return std::make_pair(item, entry);
    return std::nullopt;
}

QList<PasteboardViewerItem> PasteboardViewerViewModel::makeItems(const UniversalPasteboard& snapshot)
{
    QList<PasteboardViewerItem> items;
    for (qsizetype i = 0; i < snapshot.items.size(); ++i) {
        QList<PasteboardViewerEntry> entries;
        const auto& list = snapshot.items[i];
        for (qsizetype j = 0; j < list.size(); ++j) {
            const PasteItemDataStruct& data = list[j];
            PasteboardViewerEntry entry;
            entry.type = data.type;
            const QString description = pasteboardpreview::typeDescription(data.type);
            if (!description.isEmpty())
                entry.typeDescription = description;
            // The type is filled in last, so a "%1" inside it is not taken for a placeholder. The
            // second entry of the first item gets "item-0-entry-1-" and its type.
            entry.id = QStringLiteral("item-%1-entry-%2-%3").arg(i).arg(j).arg(data.type);
            entry.byteCount = data.data.size();
            entry.dataSize = pasteboardpreview::byteCountText(entry.byteCount);
            // The preview is made from the full data, of which only the head is kept: 5000 bytes
            // leave a prefix of 512 and a byteCount of 5000.
            entry.rawBytesPrefix = data.data.left(PasteboardViewerEntry::rawBytesLimit);
            entry.preview = pasteboardpreview::makePreview(data.type, data.data);
            entries.append(std::move(entry));
        }
        // Stable, so entries with the same type stay in the order they were read.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.type < b.type; });
        // Skipped items still use up their position: if the first of two is empty, the other has
        // id 1 and is titled with the number 2.
        if (entries.isEmpty())
            continue;
        PasteboardViewerItem item;
        item.id = int(i);
        item.title = platform::formatLocalized(
            platform::localized(QStringLiteral("pasteboard-viewer.item-title"), QStringLiteral("Item %lld")),
            {QString::number(i + 1)});
        // Needs the sorted entries, and must come before they are moved into the item.
        item.summary = entries.first().summaryText();
        item.entries = std::move(entries);
        items.append(std::move(item));
    }
    return items;
}
