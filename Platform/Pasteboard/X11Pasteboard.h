#pragma once

#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Pasteboard/X11Connection.h"

#include <QPointer>

#include <memory>

namespace platform {

class ServedData;

// The X11 CLIPBOARD selection. Changes are counted from XFixes selection
// notifications on our own connection; content owned by another program is
// read through that connection with a time-out per type and a total size cap
// (INCR transfers included), and kept for the change count it was read at.
// Writes are served by a thread of ours on a connection of its own, so that
// our own Qt widgets can paste them while the main thread waits for Qt's
// clipboard. (Not through QClipboard: Qt takes the selection with the last
// server time it has seen, and the server refuses that whenever another
// program took the clipboard more recently.) Large bytes are served in pieces
// from an unnamed file of ours, not held in memory; what we served is let go
// once another program takes the selection.
class X11Pasteboard : public Pasteboard {
    Q_OBJECT
public:
    // `selection` is the X11 selection it stands for: CLIPBOARD (the general
    // pasteboard) or PRIMARY.
    explicit X11Pasteboard(x11::Connection* connection, QObject* parent = nullptr,
                           const QByteArray& selection = QByteArrayLiteral("CLIPBOARD"));
    ~X11Pasteboard() override;

    QString name() const override;
    qint64 changeCount() override;
    QList<PasteboardItem> items() override;
    qint64 clearContents() override;
    qint64 writeItems(const QList<PasteboardItem>& items) override;
    std::optional<Error> availabilityError() const override;
    PasteboardReadReport lastReadReport() const override { return m_report; }
    // Another program's content is read on a thread with its own connection;
    // our own content and an empty clipboard are read at once.
    void readSnapshot(SnapshotHandler done) override;

    // How many times another program took our content's bytes (a whole
    // transfer, not TARGETS). Any thread.
    quint64 servedTransfers() const;

    void setReadLimits(const PasteboardReadLimits& limits) { m_limits = limits; }
    PasteboardReadLimits readLimits() const { return m_limits; }

private:
    enum class Transfer { Ok, Refused, TimedOut, OverCap };
    void handleEvent(const xcb_generic_event_t* event);
    void requireWritable() const;
    xcb_window_t selectionOwner();
    QList<QPair<QByteArray, QByteArray>> readFromOwner();
    QList<QPair<QByteArray, QByteArray>> readOwnContent();
    Transfer transfer(xcb_atom_t target, qint64 cap, QByteArray& out, QDeadlineTimer total, bool image = false);
    using ServedEntry = QPair<QByteArray, std::shared_ptr<const ServedData>>;
    qint64 publish(const QList<ServedEntry>& entries);
    // The STRING form of a text: `same` when it is ASCII.
    static std::shared_ptr<const ServedData> latin1Of(const QByteArray& utf8, const std::shared_ptr<const ServedData>& same);
    // Another program took the selection: what we served is let go.
    void forgetServed();

    QPointer<x11::Connection> m_connection;
    int m_handlerId = 0;
    QByteArray m_selection;
    xcb_atom_t m_clipboardAtom = XCB_NONE;
    qint64 m_changeCount = 0;
    // A snapshot reader's pasteboard: reads only what a capture stores, and
    // waits for a large transfer as long as its bytes keep coming.
    bool m_readsForCapture = false;
    PasteboardReadLimits m_limits;
    PasteboardReadReport m_report;
    // The last read, valid while the change count stays the same.
    qint64 m_cachedCount = -1;
    QList<PasteboardItem> m_cachedItems;
    // The owner did not answer the cached read in time: snapshots read again.
    bool m_cachedUnanswered = false;
    // A large snapshot was handed over since the last change.
    bool m_largeReadToFree = false;
    // What we wrote since our last clear, and the state after that write.
    QList<PasteboardItem> m_written;
    // m_written was let go after its large bytes went to a file.
    bool m_writtenLarge = false;
    qint64 m_writtenCount = -1;
    quint32 m_propertySerial = 0;
    // What we serve while we own the selection: target name -> bytes.
    QList<ServedEntry> m_served;
    class SelectionServer;
    std::unique_ptr<SelectionServer> m_server;
    class SnapshotReader;
    std::unique_ptr<SnapshotReader> m_reader;
};

} // namespace platform
