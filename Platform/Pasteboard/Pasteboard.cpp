/*
 * Implements what all pasteboards share on top of a few virtual methods, along with the in-memory
 * and snapshot kinds. The static functions hand out long-lived instances or wrap drag data, which
 * passes through the clipboarditems conversions. types(), data(), string() and the default
 * readSnapshot() all rest on items(). In memory, a change is a step of m_changeCount, and writes
 * attach to the change begun by the last clear.
 */
#include "Platform/Pasteboard/Pasteboard.h"

#include "Platform/Pasteboard/ClipboardItems.h"
#include "Platform/Pasteboard/X11Pasteboard.h"

#include <QCoreApplication>
#include <QHash>
#include <QMimeData>
#include <QPointer>

namespace platform {

namespace {

// Drag data that also keeps the items it was made from, for drops inside this
// program (several items keep their own values of a type).
class ItemsMimeData : public QMimeData {
public:
    QList<PasteboardItem> items;
};

} // namespace

QMimeData* Pasteboard::mimeDataForItems(const QList<PasteboardItem>& items)
{
    // Has no parent, so it belongs to the caller until a drag or clipboard takes it over.
    auto* data = new ItemsMimeData;
    data->items = items;
    for (const auto& [format, bytes] : clipboarditems::formatsFromItems(items))
        data->setData(QString::fromUtf8(format), bytes);
    return data;
}

Pasteboard* Pasteboard::general()
{
    // The application object owns the instance. The QPointer turns null when that object deletes
    // it, so a later call creates a new one instead of returning a dangling pointer.
    static QPointer<X11Pasteboard> instance;
    if (!instance)
        instance = new X11Pasteboard(x11::Connection::shared(), QCoreApplication::instance());
    return instance;
}

Pasteboard* Pasteboard::primarySelection()
{
    static QPointer<X11Pasteboard> instance;
    if (!instance)
        instance = new X11Pasteboard(x11::Connection::shared(), QCoreApplication::instance(), QByteArrayLiteral("PRIMARY"));
    return instance;
}

Pasteboard* Pasteboard::withName(const QString& name)
{
    static QHash<QString, QPointer<MemoryPasteboard>> named;
    // A reference into the hash: looking up a new name inserts a null pointer, which is filled in
    // here.
    auto& slot = named[name];
    if (!slot)
        slot = new MemoryPasteboard(name, QCoreApplication::instance());
    return slot;
}

std::unique_ptr<Pasteboard> Pasteboard::fromMimeData(const QMimeData* data)
{
    auto pasteboard = std::make_unique<MemoryPasteboard>(QStringLiteral("drop"));
    // Without data the caller still gets a usable, empty pasteboard, with change count 0.
    if (!data)
        return pasteboard;
    // Going through the formats would merge the items: two texts would come back as one item with
    // a joined text.
    if (auto* own = dynamic_cast<const ItemsMimeData*>(data)) {
        pasteboard->simulateExternalChange(own->items);
        return pasteboard;
    }
    QList<clipboarditems::FormatEntry> entries;
    const QStringList formats = data->formats();
    QList<QByteArray> offered;
    for (const auto& f : formats)
        offered << f.toUtf8();
    // Only the chosen formats are fetched, so redundant conversions are never asked of the source.
    for (const auto& target : clipboarditems::formatsToRead(offered))
        entries.append({target, data->data(QString::fromUtf8(target))});
    pasteboard->simulateExternalChange(clipboarditems::itemsFromFormats(entries));
    return pasteboard;
}

QStringList Pasteboard::types()
{
    QStringList result;
    for (const auto& item : items())
        for (const auto& type : item.types())
            if (!result.contains(type))
                result << type;
    return result;
}

std::optional<QByteArray> Pasteboard::data(const QString& type)
{
    // items() is called once, as a second call may read again and return a different list than the
    // one checked for emptiness.
    const auto all = items();
    if (all.isEmpty())
        return std::nullopt;
    return all.first().data(type);
}

std::optional<QString> Pasteboard::string(const QString& type)
{
    const auto all = items();
    if (all.isEmpty())
        return std::nullopt;
    // Also nothing when the bytes are not valid UTF-8.
    return all.first().string(type);
}

qint64 Pasteboard::setString(const QString& text)
{
    // writeItems adds to what is there, so the old content has to go first. An empty text still
    // yields an item with one empty representation.
    clearContents();
    PasteboardItem item;
    item.setString(text, PasteboardType::UTF8PlainText);
    return writeItems({item});
}

void Pasteboard::readSnapshot(SnapshotHandler done)
{
    PasteboardSnapshot snapshot;
    // Taken before the items and compared after them. If it was 7 and is 8 afterwards, the
    // snapshot keeps 7, is marked as changed and carries no items, yet `done` still runs.
    snapshot.changeCount = changeCount();
    snapshot.items = items();
    // Describes the latest read, so it has to follow items().
    snapshot.report = lastReadReport();
    snapshot.changedDuringRead = changeCount() != snapshot.changeCount;
    if (snapshot.changedDuringRead)
        snapshot.items.clear();
    done(std::move(snapshot));
}

SnapshotPasteboard::SnapshotPasteboard(PasteboardSnapshot snapshot, QObject* parent)
    : Pasteboard(parent)
    , m_snapshot(std::move(snapshot))
{
}

qint64 SnapshotPasteboard::clearContents()
{
    throw Error(PasteboardErrorDomain, PasteboardError::WriteFailed, QStringLiteral("A snapshot cannot be written"));
}

qint64 SnapshotPasteboard::writeItems(const QList<PasteboardItem>&)
{
    throw Error(PasteboardErrorDomain, PasteboardError::WriteFailed, QStringLiteral("A snapshot cannot be written"));
}

MemoryPasteboard::MemoryPasteboard(QString name, QObject* parent)
    : Pasteboard(parent)
    , m_name(std::move(name))
{
}

qint64 MemoryPasteboard::clearContents()
{
    m_items.clear();
    ++m_changeCount;
    // Emitted after the state is updated, so a slot that reads back sees the new count and no
    // items.
    emit changed(m_changeCount);
    return m_changeCount;
}

// Neither raises the count nor emits: if clearContents returned 5, the write returns 5 too. Items
// without representations are skipped.
qint64 MemoryPasteboard::writeItems(const QList<PasteboardItem>& items)
{
    for (const auto& item : items)
        if (!item.isEmpty())
            m_items << item;
    return m_changeCount;
}

qint64 MemoryPasteboard::simulateUnannouncedChange(const QList<PasteboardItem>& items)
{
    m_items.clear();
    for (const auto& item : items)
        if (!item.isEmpty())
            m_items << item;
    // With no signal, only a caller that compares changeCount() notices this.
    return ++m_changeCount;
}

qint64 MemoryPasteboard::simulateExternalChange(const QList<PasteboardItem>& items)
{
    m_items.clear();
    for (const auto& item : items)
        if (!item.isEmpty())
            m_items << item;
    // Rises even when the new items equal the old ones or there are none.
    ++m_changeCount;
    emit changed(m_changeCount);
    return m_changeCount;
}

} // namespace platform
