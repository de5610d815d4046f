#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Pasteboard/PasteboardItem.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QMimeData;

namespace platform {

inline const QString PasteboardErrorDomain = QStringLiteral("app.velmo.Pasteboard");
namespace PasteboardError {
enum : qint64 {
    Unavailable = 1,  // no X11 session or no Qt clipboard to write through
    WriteFailed = 2,
};
}

// Limits of one read of a pasteboard whose content lives in another program.
struct PasteboardReadLimits {
    int perTypeTimeoutMs = 1500;             // one type's transfer, INCR included
    int totalTimeoutMs = 4000;               // the whole read; later types are left out
    qint64 totalSizeCap = 256ll * 1024 * 1024; // bytes of all types together
    // Snapshot reads off the main thread: an image's owner may encode it
    // before it answers, so its answer may take this long; once pieces
    // flow, each piece arriving within perTypeTimeoutMs keeps the transfer
    // going, and its time does not count against totalTimeoutMs.
    int imageAnswerTimeoutMs = 15000;
};

// What the last read left out, for logs and diagnostics.
struct PasteboardReadReport {
    QStringList timedOutTypes;  // MIME types whose transfer took too long
    QStringList overCapTypes;   // MIME types left out for the size cap
    QStringList failedTypes;    // MIME types the owner refused
    bool isComplete() const { return timedOutTypes.isEmpty() && overCapTypes.isEmpty() && failedTypes.isEmpty(); }
};

// One read of a pasteboard's content, with the change count it belongs to.
struct PasteboardSnapshot {
    qint64 changeCount = 0;          // the count current when the read began
    QList<PasteboardItem> items;
    PasteboardReadReport report;
    // The content changed while it was read: the items may mix two copies.
    bool changedDuringRead = false;
};

// A pasteboard: a change count that rises on every change, and items with
// their representations by type identifier. Main thread only.
class Pasteboard : public QObject {
    Q_OBJECT
public:
    // The system clipboard (the X11 CLIPBOARD selection). Never null; when
    // there is no X11 session availabilityError() says why, reads give
    // nothing and writes throw.
    static Pasteboard* general();
    // The X11 PRIMARY selection (what a selection of text offers and a
    // middle click or Shift+Insert pastes); the same otherwise.
    static Pasteboard* primarySelection();
    // A pasteboard of this process by name, created on first use.
    static Pasteboard* withName(const QString& name);
    // A pasteboard holding a copy of dropped data, read the same way. Data
    // made by mimeDataForItems in this process gives back its exact items.
    static std::unique_ptr<Pasteboard> fromMimeData(const QMimeData* data);
    // Drag data for items, merged for other programs as a clipboard write is.
    static QMimeData* mimeDataForItems(const QList<PasteboardItem>& items);

    explicit Pasteboard(QObject* parent = nullptr) : QObject(parent) {}

    virtual QString name() const = 0;
    // Rises on every change, ours and other programs'.
    virtual qint64 changeCount() = 0;
    // The items; empty when the pasteboard is empty or cannot be read.
    virtual QList<PasteboardItem> items() = 0;
    qsizetype itemCount() { return items().size(); }
    // The types of all items, each once, in order.
    QStringList types();
    // The first item's bytes for a type.
    std::optional<QByteArray> data(const QString& type);
    std::optional<QString> string(const QString& type);

    // Empties the pasteboard; returns the new change count. Throws Error.
    virtual qint64 clearContents() = 0;
    // Adds items to what this program wrote since its last clear; returns the
    // change count after the write. Throws Error.
    virtual qint64 writeItems(const QList<PasteboardItem>& items) = 0;
    // Clears and writes one item holding `text` as plain text.
    qint64 setString(const QString& text);

    // Reads the content once and calls `done` on this object's thread with
    // the snapshot. Here the read is synchronous and `done` runs before the
    // call returns; the X11 clipboard reads another program's content on a
    // thread of its own, so the event loop keeps running meanwhile.
    using SnapshotHandler = std::function<void(PasteboardSnapshot)>;
    virtual void readSnapshot(SnapshotHandler done);

    // Why this pasteboard cannot be used, if it cannot.
    virtual std::optional<Error> availabilityError() const { return std::nullopt; }
    virtual PasteboardReadReport lastReadReport() const { return {}; }

signals:
    // The change count rose (emitted after the fact, in event order).
    void changed(qint64 changeCount);
};

// A pasteboard in memory with the same behaviour; named pasteboards, drops and
// tests use it.
class MemoryPasteboard : public Pasteboard {
    Q_OBJECT
public:
    explicit MemoryPasteboard(QString name = QStringLiteral("memory"), QObject* parent = nullptr);

    QString name() const override { return m_name; }
    qint64 changeCount() override { return m_changeCount; }
    QList<PasteboardItem> items() override { return m_items; }
    qint64 clearContents() override;
    qint64 writeItems(const QList<PasteboardItem>& items) override;

    // Replaces the content as another program would: one change.
    qint64 simulateExternalChange(const QList<PasteboardItem>& items);
    // The same change without its `changed` signal, as when the change event
    // of the desktop never arrives.
    qint64 simulateUnannouncedChange(const QList<PasteboardItem>& items);

private:
    QString m_name;
    qint64 m_changeCount = 0;
    QList<PasteboardItem> m_items;
};

// A pasteboard that holds one snapshot and never changes: what is filtered
// is what is captured. Writes throw.
class SnapshotPasteboard : public Pasteboard {
    Q_OBJECT
public:
    explicit SnapshotPasteboard(PasteboardSnapshot snapshot, QObject* parent = nullptr);

    QString name() const override { return QStringLiteral("snapshot"); }
    qint64 changeCount() override { return m_snapshot.changeCount; }
    QList<PasteboardItem> items() override { return m_snapshot.items; }
    qint64 clearContents() override;
    qint64 writeItems(const QList<PasteboardItem>& items) override;
    PasteboardReadReport lastReadReport() const override { return m_snapshot.report; }
    const PasteboardSnapshot& snapshot() const { return m_snapshot; }

private:
    PasteboardSnapshot m_snapshot;
};

} // namespace platform
