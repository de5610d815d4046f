/*
 * Serves and reads one X11 selection as a pasteboard. A read asks the owner for its list of
 * targets and fetches the chosen formats within time and size limits; readSnapshot() does this on
 * a second thread with its own connection. A write turns items into ServedData, in memory or in an
 * unlinked file, and hands them to SelectionServer, whose thread takes the selection and answers
 * other programs. The change count ties both sides together: it moves with each owner change that
 * is noticed, and decides whether a cached read and the items written earlier still hold.
 */
#include "Platform/Pasteboard/X11Pasteboard.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Pasteboard/ClipboardItems.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <xcb/xfixes.h>

VELMO_LOGGING_CATEGORY(lcPasteboard, "app.velmo.Pasteboard")

namespace platform {

// The bytes of one served target: in memory, or, once large, in an unnamed
// file of ours that transfers read piece by piece, so that serving a large
// copy holds no whole copy of it. Immutable once made; any thread.
class ServedData {
public:
    // From this size on, bytes are served from a file.
    static constexpr qsizetype spoolThreshold = 4 * 1024 * 1024;

    // Makes data that stays in memory. m_size is taken from m_bytes and not from the parameter,
    // which is empty after the move; this works because m_bytes is declared before m_size and so
    // is filled first. Builder::finish() overwrites m_size for data kept in a file.
    explicit ServedData(QByteArray bytes)
        : m_bytes(std::move(bytes))
        , m_size(m_bytes.size())
    {
    }
    ~ServedData()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Not copyable: the object owns m_fd, and a copy would close the same descriptor a second
    // time.
    ServedData(const ServedData&) = delete;
    ServedData& operator=(const ServedData&) = delete;

    // Writes pieces handed to append() to a file once they pass the
    // threshold; what could not be written stays in memory.
    class Builder {
    public:
        // Goes from memory to file, and back to memory for good after a failure. The piece at hand
        // counts towards the threshold: with 3 MiB held, a piece of 1 MiB reaches 4 MiB, so the 3
        // MiB are written first and the piece follows. While the file is in use m_bytes is empty,
        // so the bytes are in one place or the other.
        void append(QByteArrayView piece)
        {
            if (m_fd < 0 && !m_failed && m_bytes.size() + piece.size() >= spoolThreshold) {
                m_fd = openSpool();
                // m_failed keeps later pieces from trying a file again. m_bytes is given up only
                // after all of it was written, so a failure here loses nothing.
                m_failed = m_fd < 0 || !writeAll(m_bytes);
                if (m_failed) {
                    closeSpool();
                } else {
                    m_written = m_bytes.size();
                    m_bytes = QByteArray();
                }
            }
            if (m_fd >= 0) {
                if (writeAll(piece)) {
                    // Counted only when the whole piece is in the file. If a piece is written in
                    // part, its bytes lie beyond m_written, are not read back, and the piece is
                    // appended whole to memory below.
                    m_written += piece.size();
                    return;
                }
                // A full disk: what was written is read back and kept in memory.
                m_bytes = readAt(m_fd, 0, m_written);
                closeSpool();
                m_failed = true;
            }
            m_bytes.append(piece.data(), piece.size());
        }
        // Hands the descriptor over: the exchange leaves -1 behind, so the builder's destructor
        // does not close a file that the result still reads from. The size has to come from
        // m_written in that case, because m_bytes was empty when the result was made from it.
        std::shared_ptr<const ServedData> finish()
        {
            auto data = std::make_shared<ServedData>(std::move(m_bytes));
            if (m_fd >= 0) {
                data->m_fd = std::exchange(m_fd, -1);
                data->m_size = m_written;
            }
            return data;
        }
        ~Builder() { closeSpool(); }

    private:
        // write() may take fewer bytes than asked or be interrupted by a signal, so this goes on
        // until nothing is left. After false the file may hold part of `bytes` at its end.
        bool writeAll(QByteArrayView bytes)
        {
            const char* p = bytes.data();
            qsizetype left = bytes.size();
            while (left > 0) {
                const ssize_t n = ::write(m_fd, p, size_t(left));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                p += n;
                left -= n;
            }
            return true;
        }
        void closeSpool()
        {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
        }
        QByteArray m_bytes;
        int m_fd = -1;
        qsizetype m_written = 0;
        bool m_failed = false;
    };

    // Bytes that already are in memory: shared, or moved to a file when large.
    static std::shared_ptr<const ServedData> of(const QByteArray& bytes)
    {
        if (bytes.size() < spoolThreshold)
            return std::make_shared<ServedData>(bytes);
        // The first slice alone meets the threshold, so the file is opened before anything is
        // gathered in memory. 10 MiB, for example, go through append() as 4, 4 and 2 MiB.
        Builder builder;
        for (qsizetype at = 0; at < bytes.size(); at += spoolThreshold)
            builder.append(QByteArrayView(bytes).sliced(at, std::min(spoolThreshold, bytes.size() - at)));
        return builder.finish();
    }

    qsizetype size() const { return m_size; }
    bool isSpooled() const { return m_fd >= 0; }
    // Up to `length` bytes from `offset`.
    QByteArray read(qsizetype offset, qsizetype length) const
    {
        // An offset at or past the end gives an empty result, not an error.
        // SelectionServer::continueIncremental() relies on this: after the last byte its next read
        // is empty, and the empty piece is what ends a transfer.
        length = std::max<qsizetype>(0, std::min(length, m_size - offset));
        return m_fd < 0 ? m_bytes.mid(offset, length) : readAt(m_fd, offset, length);
    }
    QByteArray all() const { return m_fd < 0 ? m_bytes : read(0, m_size); }

private:
    // An unnamed file in our caches folder (on disk, unlike the runtime
    // folder): nothing is left behind, whatever way Velmo ends.
    static int openSpool()
    {
        const QString folder = paths::cachesDirectory();
        // Without a folder the answer is -1, which Builder takes as a failure and keeps the bytes
        // in memory.
        if (folder.isEmpty())
            return -1;
        const QByteArray native = QFile::encodeName(folder);
        int fd = ::open(native.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // These errors mean that the kernel or the file system does not know O_TMPFILE. The
        // fallback makes a named file and removes the name at once; the open descriptor keeps the
        // contents alive until it is closed.
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            QByteArray name = native + "/clipboard-XXXXXX";
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0)
                ::unlink(name.constData());
        }
        if (fd < 0) {
            // Saved first, because the logging calls may change errno before it is printed.
            const int error = errno;
            qCWarning(lcPasteboard) << "Could not make a file to serve a large clipboard content from:"
                                    << ::strerror(error);
        }
        return fd;
    }
    // pread() takes its own offset and leaves the file position alone, so several transfers and
    // threads can read one descriptor at once. The result is cut to what was really read, so no
    // uninitialized bytes get out.
    static QByteArray readAt(int fd, qsizetype offset, qsizetype length)
    {
        QByteArray out(length, Qt::Uninitialized);
        qsizetype done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd, out.data() + done, size_t(length - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        out.truncate(done);
        return out;
    }

    QByteArray m_bytes;
    qsizetype m_size = 0;
    int m_fd = -1;
};

namespace {
// Freed buffers of a large copy go back to the system at once.
void returnFreedMemory()
{
    ::malloc_trim(0);
}
} // namespace

// Serves our clipboard content from a thread with its own connection.
class X11Pasteboard::SelectionServer {
public:
    // Sets up the window and atoms and starts the thread last, so run() finds all of them ready.
    // On any failure m_c is left null and no thread exists, which isRunning() reports and the
    // destructor checks. `clipboard` may come from another connection, since atoms are the same
    // for all clients of a server.
    SelectionServer(const QByteArray& display, xcb_atom_t clipboard)
        : m_clipboard(clipboard)
    {
        m_c = xcb_connect(display.constData(), nullptr);
        if (!m_c || xcb_connection_has_error(m_c)) {
            if (m_c)
                xcb_disconnect(m_c);
            m_c = nullptr;
            return;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // Property changes on our window give us server timestamps.
        const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(m_c, m_window, XCB_CW_EVENT_MASK, mask);
        m_targets = atom("TARGETS");
        m_timestamp = atom("TIMESTAMP");
        m_incr = atom("INCR");
        m_utf8 = atom("UTF8_STRING");
        m_stamp = atom("VELMO_TIMESTAMP");
        // The pipe wakes the thread out of poll(). It has to be non-blocking: run() reads until
        // nothing is left, and a blocking read would hang there once the pipe is empty.
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_wake[0] = m_wake[1] = -1;
            xcb_disconnect(m_c);
            m_c = nullptr;
            return;
        }
        xcb_flush(m_c);
        m_thread = std::thread([this] { run(); });
    }

    ~SelectionServer()
    {
        if (!m_c)
            return;
        // Set before the byte is written, so the woken thread sees it. The connection and the pipe
        // are released only after join(), as the thread uses both until it ends.
        m_stop = true;
        if (m_wake[1] >= 0)
            [[maybe_unused]] auto n = ::write(m_wake[1], "x", 1);
        m_thread.join();
        xcb_disconnect(m_c);
        for (int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
    }

    bool isRunning() const { return m_c != nullptr; }
    xcb_window_t window() const { return m_window; }
    quint64 servedTransfers() const { return m_servedTransfers; }

    // Serves `entries` (or gives the clipboard up when empty); true when we
    // own it. The serving thread takes the selection with a real server
    // time, so a late SelectionClear of an older ownership is told apart.
    bool publish(const QList<ServedEntry>& entries)
    {
        // The names are turned into atoms before the lock is taken, because each one is a round
        // trip to the server. This uses the connection from the calling thread while run() uses it
        // too, which xcb allows.
        QList<Served> served;
        for (const auto& [name, data] : entries)
            served.append({name, atom(name), data});
        std::unique_lock lock(m_mutex);
        // Numbers the request so that a late answer to an earlier one is not taken for this one's.
        // If request 3 ran into the time-out and request 4 is waiting, an answer with serial 3
        // leaves the wait going, as 3 >= 4 is false.
        const quint64 serial = ++m_requestSerial;
        m_request = std::move(served);
        m_hasRequest = true;
        lock.unlock();
        [[maybe_unused]] auto n = ::write(m_wake[1], "p", 1);
        lock.lock();
        // The predicate is checked before waiting, so an answer given before this point is not
        // missed. After five seconds without an answer the result is false.
        const bool done = m_answered.wait_for(lock, std::chrono::seconds(5), [&] { return m_doneSerial >= serial; });
        return done && m_doneResult;
    }

private:
    struct Served {
        QByteArray name;
        xcb_atom_t atom = XCB_NONE;
        std::shared_ptr<const ServedData> data;
    };
    // One incremental transfer in progress. `requestor` and `property` together identify it when a
    // deletion is reported, `offset` counts the bytes already handed out, and `expiry` is set anew
    // with each piece, so it limits the silence between pieces and not the whole transfer.
    struct Outgoing {
        xcb_window_t requestor = XCB_NONE;
        xcb_atom_t property = XCB_NONE;
        xcb_atom_t type = XCB_NONE;
        std::shared_ptr<const ServedData> data;
        qsizetype offset = 0;
        QDeadlineTimer expiry;
    };

    // Blocks for the server's reply. XCB_NONE when there is none, for example on a broken
    // connection.
    xcb_atom_t atom(const QByteArray& name)
    {
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(name.size()), name.constData()), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        free(r);
        return a;
    }

    // The serving thread's loop. The one second limit on poll() brings it round even when nothing
    // arrives, so that expired transfers are dropped. Events are handled before a pending publish,
    // and a broken connection ends the loop.
    void run()
    {
        const int fd = xcb_get_file_descriptor(m_c);
        while (!m_stop) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            ::poll(fds, 2, 1000);
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                while (::read(m_wake[0], buffer, sizeof buffer) > 0) {
                }
            }
            handleEvents();
            if (xcb_connection_has_error(m_c))
                break;
            // Has to run before the lock below is taken: it locks m_mutex itself, and a std::mutex
            // must not be locked twice by one thread.
            takePendingRequest();
            std::lock_guard lock(m_mutex);
            // Requestors that stopped taking their pieces are forgotten.
            m_outgoing.removeIf([](const Outgoing& o) { return o.expiry.hasExpired(); });
        }
        // Nobody waits for an answer that will not come.
        std::lock_guard lock(m_mutex);
        // Marks all requests made so far as answered with a failure, so a publish() that is
        // waiting returns now and not after its time-out.
        m_doneSerial = m_requestSerial;
        m_doneResult = false;
        m_answered.notify_all();
    }

    void handleEvents()
    {
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
            handle(e);
            free(e);
        }
    }

    void handle(xcb_generic_event_t* e)
    {
        // The top bit only marks events sent by another client and is masked off. Errors arrive
        // here with type 0 and match no branch, for example when a requestor's window is gone
        // before we write to it.
        const uint8_t type = e->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST)
            serve(reinterpret_cast<xcb_selection_request_event_t*>(e));
        else if (type == XCB_PROPERTY_NOTIFY)
            continueIncremental(reinterpret_cast<xcb_property_notify_event_t*>(e));
        else if (type == XCB_SELECTION_CLEAR)
            selectionCleared(reinterpret_cast<xcb_selection_clear_event_t*>(e));
    }

    // Drops the content when another client really took the selection. The order of server times
    // is decided on their signed difference, which holds across the wrap: 0xFFFFFFF0 against 0x10
    // gives -32, so it is the earlier one, although it is the larger number.
    void selectionCleared(const xcb_selection_clear_event_t* clear)
    {
        if (clear->selection != m_clipboard || clear->owner != m_window)
            return;
        // The clear of an ownership older than the current one: another
        // client took the clipboard and we took it back since.
        if (m_acquiredAt != 0 && timeIsBefore(clear->time, m_acquiredAt)) {
            qCDebug(lcPasteboard) << "Ignoring the clear of an earlier ownership of the clipboard";
            return;
        }
        // Within the same millisecond the times cannot tell which ownership ended, so the server
        // is asked who owns the selection now.
        if (clear->time == m_acquiredAt && currentOwner() == m_window)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_served.clear();
            m_outgoing.clear();
        }
        returnFreedMemory();
    }

    // Server times are milliseconds that wrap around every 49 days.
    static bool timeIsBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

    xcb_window_t currentOwner()
    {
        auto* reply = xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_clipboard), nullptr);
        const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
        free(reply);
        return owner;
    }

    // A server time from an empty append to a property of our window; events
    // that arrive meanwhile are handled as usual.
    std::optional<uint32_t> serverTime()
    {
        // Appending nothing still makes the server send a PropertyNotify, and that event carries
        // its time.
        xcb_change_property(m_c, XCB_PROP_MODE_APPEND, m_window, m_stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
        xcb_flush(m_c);
        const QDeadlineTimer deadline(2000);
        const int fd = xcb_get_file_descriptor(m_c);
        for (;;) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                    auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
                    if (pn->window == m_window && pn->atom == m_stamp) {
                        const uint32_t time = pn->time;
                        free(e);
                        return time;
                    }
                }
                // handle() may lock m_mutex, so serverTime() must not be called with it held.
                // Handling these events here also keeps other programs served while we wait for
                // ours.
                handle(e);
                free(e);
            }
            if (xcb_connection_has_error(m_c) || deadline.hasExpired())
                return std::nullopt;
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, int(std::max<qint64>(1, deadline.remainingTime())));
        }
    }

    // Carries out a publish() on the serving thread. The request is moved out under the lock and
    // the lock released, since serverTime() and currentOwner() wait for the server and the
    // handlers need the mutex in between. An answer is always posted for a request taken here,
    // also when no server time came.
    void takePendingRequest()
    {
        QList<Served> served;
        quint64 serial = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_hasRequest)
                return;
            m_hasRequest = false;
            served = std::move(m_request);
            serial = m_requestSerial;
        }
        bool ok = false;
        if (const auto time = serverTime()) {
            const xcb_window_t owner = served.isEmpty() ? XCB_NONE : m_window;
            {
                // Served from the moment we may be asked.
                std::lock_guard lock(m_mutex);
                m_served = served;
                m_outgoing.clear();
            }
            xcb_set_selection_owner(m_c, owner, m_clipboard, *time);
            // Setting the owner gives no answer of its own, and the server ignores a request with
            // an outdated time, so the owner is read back. Giving the selection up also ends in
            // false here; X11Pasteboard::publish() therefore looks at the result only when it had
            // entries.
            ok = currentOwner() == owner && owner != XCB_NONE;
            if (ok) {
                m_acquiredAt = *time;
            } else {
                std::lock_guard lock(m_mutex);
                m_served.clear();
            }
        }
        std::lock_guard lock(m_mutex);
        // The serial never goes back, as publish() compares it with its own by >=.
        m_doneSerial = std::max(m_doneSerial, serial);
        m_doneResult = ok;
        m_answered.notify_all();
    }

    // Answers one request: the data or an INCR announcement is put into the requestor's property
    // first, then a notify says where it is. Each request gets a notify. An unknown target, or a
    // large one beyond 16 running transfers, is answered with XCB_NONE, so the requestor need not
    // wait for its own time-out.
    void serve(const xcb_selection_request_event_t* request)
    {
        // Old clients leave the property empty: use the target as the property.
        const xcb_atom_t property = request->property != XCB_NONE ? request->property : request->target;
        bool answered = false;
        {
            std::lock_guard lock(m_mutex);
            if (request->owner != m_window || request->selection != m_clipboard || m_served.isEmpty()) {
                // not ours (any more)
            } else if (request->target == m_targets) {
                // The two targets answered by this method itself are listed before the served
                // ones.
                QList<xcb_atom_t> atoms{m_targets, m_timestamp};
                for (const auto& s : m_served)
                    atoms << s.atom;
                xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32,
                                    uint32_t(atoms.size()), atoms.constData());
                answered = true;
            } else if (request->target == m_timestamp) {
                const uint32_t time = request->time;
                xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_INTEGER, 32,
                                    1, &time);
                answered = true;
            } else {
                for (const auto& s : m_served) {
                    if (s.atom != request->target)
                        continue;
                    // TEXT asks for text in an encoding of the owner's choice, so the reply has to
                    // name the real one as its type. For the others the type is the target itself.
                    const xcb_atom_t type = (s.name == "TEXT") ? m_utf8 : request->target;
                    // Large data goes in pieces, each after the requestor took the last.
                    const qsizetype limit = qsizetype(xcb_get_maximum_request_length(m_c)) * 4 - 1024;
                    // The maximum request length is counted in units of 4 bytes, and 1024 bytes
                    // are left for the request's own fields. 65535 units give 262140 - 1024 =
                    // 261116 bytes; a server that takes larger requests is held to 1 MiB.
                    const qsizetype chunk = std::min<qsizetype>(limit, 1024 * 1024);
                    if (s.data->size() <= chunk) {
                        const QByteArray bytes = s.data->all();
                        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request->requestor, property, type, 8,
                                            uint32_t(bytes.size()), bytes.constData());
                        answered = true;
                        ++m_servedTransfers;
                    } else if (m_outgoing.size() < 16) {
                        // Without this mask on the requestor's window the server would not report
                        // when its property is deleted, and continueIncremental() would never send
                        // a piece. Event masks are kept per client, so the requestor's own choice
                        // is not changed.
                        const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
                        xcb_change_window_attributes(m_c, request->requestor, XCB_CW_EVENT_MASK, mask);
                        // The announcement has 32 bits and is a lower bound on the size, so a
                        // larger size may be cut to the greatest value that fits.
                        const uint32_t size = uint32_t(std::min<qsizetype>(s.data->size(), UINT32_MAX));
                        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request->requestor, property, m_incr, 32, 1,
                                            &size);
                        m_outgoing.append({request->requestor, property, type, s.data, 0, QDeadlineTimer(30000)});
                        answered = true;
                    }
                    break;
                }
            }
        }
        xcb_selection_notify_event_t notify;
        std::memset(&notify, 0, sizeof notify);
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request->time;
        notify.requestor = request->requestor;
        notify.selection = request->selection;
        notify.target = request->target;
        notify.property = answered ? property : XCB_NONE;
        xcb_send_event(m_c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(m_c);
    }

    // The requestor deletes the property once it has read it, and that is the sign to send the
    // next piece. Our own writes to the property are reported as well, with another state, and are
    // skipped. A transfer ends in two steps: after the last bytes, one more deletion brings an
    // empty piece, which tells the requestor it has everything.
    void continueIncremental(const xcb_property_notify_event_t* event)
    {
        if (event->state != XCB_PROPERTY_DELETE)
            return;
        std::lock_guard lock(m_mutex);
        for (qsizetype i = 0; i < m_outgoing.size(); ++i) {
            Outgoing& out = m_outgoing[i];
            if (out.requestor != event->window || out.property != event->atom)
                continue;
            // One piece at a time, read from where the bytes are kept.
            const QByteArray piece = out.data->read(out.offset, 256 * 1024);
            const qsizetype chunk = piece.size();
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, out.requestor, out.property, out.type, 8, uint32_t(chunk),
                                piece.constData());
            out.offset += chunk;
            out.expiry = QDeadlineTimer(30000);
            if (chunk == 0) {
                // Invalidates `out`, which is not used after this. The method returns from the
                // loop just below, so the shifted indexes do no harm.
                m_outgoing.removeAt(i);
                ++m_servedTransfers;
            }
            xcb_flush(m_c);
            return;
        }
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_clipboard, m_targets = XCB_NONE, m_timestamp = XCB_NONE, m_incr = XCB_NONE, m_utf8 = XCB_NONE;
    xcb_atom_t m_stamp = XCB_NONE;
    // Read end and write end. The bytes written have no meaning; they only make poll() return.
    int m_wake[2] = {-1, -1};
    // Serving thread only: the server time our current ownership began.
    uint32_t m_acquiredAt = 0;
    // A publish asked by the main thread, and its answer.
    std::condition_variable m_answered;
    // This and the four fields below are shared between publish() and the serving thread and are
    // guarded by m_mutex.
    QList<Served> m_request;
    bool m_hasRequest = false;
    quint64 m_requestSerial = 0;
    quint64 m_doneSerial = 0;
    bool m_doneResult = false;
    std::atomic<bool> m_stop{false};
    // Atomic, because servedTransfers() reads it from another thread without the lock. An
    // incremental transfer counts once, after its empty last piece.
    std::atomic<quint64> m_servedTransfers{0};
    std::thread m_thread;
    std::mutex m_mutex;
    QList<Served> m_served;
    QList<Outgoing> m_outgoing;
};

// Reads another program's clipboard content on a thread of its own, through
// a pasteboard on a connection of its own, so the main thread's event loop
// keeps running while a large transfer goes on. The reader sees the owner
// changes in its own event stream, so a read during which the clipboard
// changed hands is told as such.
class X11Pasteboard::SnapshotReader {
public:
    // The QThread object itself belongs to the thread that made it, so calls are queued to
    // m_context, which is moved to the new thread and makes them run there.
    SnapshotReader(QByteArray display, QByteArray selection)
        : m_display(std::move(display))
        , m_selection(std::move(selection))
    {
        m_thread.setObjectName(QStringLiteral("PasteboardReader"));
        m_thread.start();
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
    }

    ~SnapshotReader()
    {
        // Queued behind earlier reads and waited for, so a read in progress is finished first. The
        // connection and the pasteboard are destroyed in the thread they were created in, the
        // pasteboard first, because its destructor takes its event handler off the connection.
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                m_pasteboard.reset();
                m_connection.reset();
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        // Deleted once its thread has stopped: deleting it inside its own
        // queued call left its connection data behind.
        delete m_context;
    }

    // `done` runs on the reader thread.
    void read(const PasteboardReadLimits& limits, std::function<void(PasteboardSnapshot)> done)
    {
        QMetaObject::invokeMethod(m_context, [this, limits, done = std::move(done)] {
            PasteboardSnapshot snapshot;
            if (!m_connection) {
                // Opened at the first read and kept for later ones. It is made here and not in the
                // constructor so that its objects belong to the reader thread, whose event loop
                // serves them.
                m_connection = std::make_unique<x11::Connection>(m_display);
                m_pasteboard = std::make_unique<X11Pasteboard>(m_connection.get(), nullptr, m_selection);
                m_pasteboard->m_readsForCapture = true;
            }
            if (m_pasteboard->availabilityError()) {
                done(std::move(snapshot));
                return;
            }
            m_pasteboard->setReadLimits(limits);
            // Every owner change the server made so far is counted first.
            m_connection->sync();
            const qint64 before = m_pasteboard->changeCount();
            snapshot.items = m_pasteboard->items();
            snapshot.report = m_pasteboard->lastReadReport();
            // The second sync() makes an owner change during the read show in the count before it
            // is compared. Then the items may be from two owners, so they are dropped and only the
            // flag and the report are handed on.
            m_connection->sync();
            snapshot.changedDuringRead = m_pasteboard->changeCount() != before;
            if (snapshot.changedDuringRead)
                snapshot.items.clear();
            done(std::move(snapshot));
            // The reader keeps no copy of what it handed over.
            m_pasteboard->m_cachedItems.clear();
            m_pasteboard->m_cachedCount = -1;
        });
    }

private:
    QByteArray m_display;
    QByteArray m_selection;
    QThread m_thread;
    QObject* m_context = nullptr;
    // Reader thread only.
    std::unique_ptr<x11::Connection> m_connection;
    std::unique_ptr<X11Pasteboard> m_pasteboard;
};

// With a connection that is missing or not open the object is still made, but nothing is set up
// and availabilityError() tells why. Otherwise it asks for notices of each way the owner can
// change: a new owner, its window destroyed, its client gone.
X11Pasteboard::X11Pasteboard(x11::Connection* connection, QObject* parent, const QByteArray& selection)
    : Pasteboard(parent)
    , m_connection(connection)
    , m_selection(selection)
{
    if (!m_connection || !m_connection->isOpen())
        return;
    m_clipboardAtom = m_connection->atom(m_selection);
    if (m_connection->hasXFixes()) {
        xcb_xfixes_select_selection_input(m_connection->xcb(), m_connection->helperWindow(), m_clipboardAtom,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER
                                              | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
                                              | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        xcb_flush(m_connection->xcb());
    } else {
        qCWarning(lcPasteboard) << "The X server has no XFixes extension: changes made by other programs are not seen";
    }
    // Connection numbers its handlers from 1, so the destructor can take 0 for no handler.
    m_handlerId = m_connection->addEventHandler([this](const xcb_generic_event_t* e) { handleEvent(e); });
}

X11Pasteboard::~X11Pasteboard()
{
    // Goes first, as it waits for a read in progress. The result of such a read is still posted to
    // the main thread, where readSnapshot()'s guarded pointer is null by then and `done` is not
    // called.
    m_reader.reset();
    if (m_connection && m_handlerId)
        m_connection->removeEventHandler(m_handlerId);
}

QString X11Pasteboard::name() const
{
    return m_selection == "CLIPBOARD" ? QStringLiteral("general") : QString::fromLatin1(m_selection).toLower();
}

quint64 X11Pasteboard::servedTransfers() const
{
    return m_server ? m_server->servedTransfers() : 0;
}

std::optional<Error> X11Pasteboard::availabilityError() const
{
    if (!m_connection)
        return Error(x11::ErrorDomain, x11::NoDisplay, QStringLiteral("Velmo needs an X11 session"));
    if (!m_connection->isOpen())
        return m_connection->unavailableError();
    return std::nullopt;
}

// Counts the owner changes of our selection, including those made by our own writes. The cache and
// the served content are brought up to date before changed() is emitted, so a slot that calls
// items() does not get the old content.
void X11Pasteboard::handleEvent(const xcb_generic_event_t* event)
{
    if (!m_connection->hasXFixes())
        return;
    if ((event->response_type & 0x7f) != m_connection->xfixesFirstEvent() + XCB_XFIXES_SELECTION_NOTIFY)
        return;
    auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != m_clipboardAtom)
        return;
    ++m_changeCount;
    // A read cached for an earlier count is never used again.
    m_cachedItems.clear();
    m_cachedCount = -1;
    if (std::exchange(m_largeReadToFree, false))
        returnFreedMemory();
    // A notice naming our serving window is our own takeover and leaves the content alone. For
    // another owner forgetServed() still checks whether the notice is out of date.
    if (!m_served.isEmpty() || !m_written.isEmpty()) {
        if (!m_server || notify->owner != m_server->window())
            forgetServed();
    }
    emit changed(m_changeCount);
}

// Drops the main thread's copy of what we served. The current owner is asked because notices can
// lag: if another program took the selection and publish() took it back, both notices are read
// together, and the first must not wipe the content just published.
void X11Pasteboard::forgetServed()
{
    // A late notice of an older owner: ours again since.
    if (m_server && selectionOwner() == m_server->window())
        return;
    m_served.clear();
    m_written.clear();
    m_writtenLarge = false;
    returnFreedMemory();
}

qint64 X11Pasteboard::changeCount()
{
    if (m_connection && m_connection->isOpen())
        m_connection->dispatchPending();
    return m_changeCount;
}

xcb_window_t X11Pasteboard::selectionOwner()
{
    auto cookie = xcb_get_selection_owner(m_connection->xcb(), m_clipboardAtom);
    xcb_window_t owner = XCB_NONE;
    if (auto* reply = xcb_get_selection_owner_reply(m_connection->xcb(), cookie, nullptr)) {
        owner = reply->owner;
        free(reply);
    }
    return owner;
}

// Returns the cached items while the change count stands, else reads anew. changeCount() hands out
// waiting events first, so an owner change that has already arrived empties the cache before it is
// looked at.
QList<PasteboardItem> X11Pasteboard::items()
{
    if (availabilityError())
        return {};
    const qint64 count = changeCount();
    if (count == m_cachedCount)
        return m_cachedItems;

    m_report = {};
    QList<QPair<QByteArray, QByteArray>> entries;
    const xcb_window_t owner = selectionOwner();
    if (owner != XCB_NONE) {
        // Our own content is read in process: we cannot answer ourselves
        // while we wait.
        entries = m_server && owner == m_server->window() ? readOwnContent() : readFromOwner();
    }
    QList<PasteboardItem> result = clipboarditems::itemsFromFormats(entries);
    // A change during the read means the bytes may be a mix: keep them for no
    // change count. A capture's read that an owner did not answer in time is
    // not kept either: the owner is asked again on the next read.
    const bool unanswered = !m_report.timedOutTypes.isEmpty();
    // This changeCount() may run handleEvent(), which resets the cache, so the cache is filled
    // only after the comparison. On a mismatch the caller still gets the result, but the next call
    // reads again.
    if (changeCount() == count && !(m_readsForCapture && unanswered)) {
        m_cachedCount = count;
        m_cachedItems = result;
        m_cachedUnanswered = unanswered;
    }
    return result;
}

// Uses the reader thread only when another program has to be asked. An empty selection, our own
// content or a complete cached read goes to the base class. A cached read with types that timed
// out does not count as complete, so the owner is asked again.
void X11Pasteboard::readSnapshot(SnapshotHandler done)
{
    if (availabilityError()) {
        Pasteboard::readSnapshot(std::move(done));
        return;
    }
    const qint64 count = changeCount();
    const xcb_window_t owner = selectionOwner();
    if (owner == XCB_NONE || (m_server && owner == m_server->window())
        || (count == m_cachedCount && !m_cachedUnanswered)) {
        Pasteboard::readSnapshot(std::move(done));
        return;
    }
    if (!m_reader)
        m_reader = std::make_unique<SnapshotReader>(m_connection->displayName(), m_selection);
    QPointer<X11Pasteboard> self(this);
    m_reader->read(m_limits, [self, count, done = std::move(done)](PasteboardSnapshot snapshot) mutable {
        // The reader's pasteboard counts changes on its own, so its number means nothing to the
        // caller; the count taken before the read started is put in. The callback runs on the
        // reader thread and only passes the result on to the main thread, where `self` may be
        // checked.
        snapshot.changeCount = count;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, done = std::move(done), snapshot = std::move(snapshot)]() mutable {
                if (!self)
                    return;
                self->m_report = snapshot.report;
                qsizetype bytes = 0;
                for (const PasteboardItem& item : std::as_const(snapshot.items))
                    for (const PasteboardEntry& entry : item.entries())
                        bytes += entry.data.size();
                // Freed once stored: given back to the system at the next change.
                self->m_largeReadToFree = self->m_largeReadToFree || bytes >= ServedData::spoolThreshold;
                done(std::move(snapshot));
            },
            Qt::QueuedConnection);
    });
}

// Asks for the list of targets, then for each chosen format, with one time budget over both. A
// format that fails, times out or is too large goes into m_report and the others are still tried.
// Once the budget is used up, the remaining formats are noted as timed out without being asked
// for.
QList<QPair<QByteArray, QByteArray>> X11Pasteboard::readFromOwner()
{
    QList<QPair<QByteArray, QByteArray>> entries;
    QByteArray targetsBytes;
    const QDeadlineTimer answers(m_limits.totalTimeoutMs);
    const Transfer t = transfer(m_connection->atom("TARGETS"), m_limits.totalSizeCap, targetsBytes, answers);
    if (t != Transfer::Ok) {
        if (t == Transfer::TimedOut)
            m_report.timedOutTypes << QStringLiteral("TARGETS");
        else
            m_report.failedTypes << QStringLiteral("TARGETS");
        qCInfo(lcPasteboard) << "The clipboard owner did not list its types";
        return entries;
    }
    QList<QByteArray> offered;
    QHash<QByteArray, xcb_atom_t> atoms;
    // The list is an array of 32 bit atoms, so 40 bytes make 10 targets. Any odd bytes at the end
    // are ignored by the division.
    const qsizetype n = targetsBytes.size() / qsizetype(sizeof(uint32_t));
    for (qsizetype i = 0; i < n; ++i) {
        uint32_t a = 0;
        std::memcpy(&a, targetsBytes.constData() + i * sizeof(uint32_t), sizeof(uint32_t));
        const QByteArray name = m_connection->atomName(a);
        // An atom without a name cannot be chosen by name, and a repeated one would be transferred
        // twice.
        if (name.isEmpty() || atoms.contains(name))
            continue;
        atoms.insert(name, a);
        offered << name;
    }
    qint64 totalBytes = 0;
    QDeadlineTimer total = answers;
    const QList<QByteArray> formats =
        m_readsForCapture ? clipboarditems::formatsToCapture(offered) : clipboarditems::formatsToRead(offered);
    for (const auto& target : formats) {
        QByteArray bytes;
        if (total.hasExpired()) {
            m_report.timedOutTypes << QString::fromUtf8(target);
            continue;
        }
        const bool image = m_readsForCapture && target.toLower().startsWith("image/");
        QElapsedTimer took;
        took.start();
        // Each format may use only what the earlier ones left of the size cap: with a cap of 100
        // MiB and 30 MiB read, the next may have 70 MiB.
        const Transfer result = transfer(atoms.value(target), m_limits.totalSizeCap - totalBytes, bytes, total, image);
        // An image's own budget is not taken from the other types'.
        if (image)
            total = QDeadlineTimer(total.remainingTime() < 0 ? -1 : total.remainingTime() + took.elapsed());
        switch (result) {
        case Transfer::Ok:
            totalBytes += bytes.size();
            entries.append({target, bytes});
            break;
        case Transfer::TimedOut:
            qCInfo(lcPasteboard) << "Reading clipboard type" << target << "timed out";
            m_report.timedOutTypes << QString::fromUtf8(target);
            break;
        case Transfer::OverCap:
            qCInfo(lcPasteboard) << "Clipboard type" << target << "left out: over the size cap";
            m_report.overCapTypes << QString::fromUtf8(target);
            break;
        case Transfer::Refused:
            m_report.failedTypes << QString::fromUtf8(target);
            break;
        }
        if (!m_connection || !m_connection->isOpen())
            break;
    }
    return clipboarditems::withUnreadMarkers(formats, std::move(entries));
}

// Fetches one target into `out`, which is filled only when the answer is Ok. The owner writes to a
// property of our helper window and sends a notify; large content follows in chunks. `cap` limits
// the bytes of this target, and `total` shortens the wait except for an image, which has its own
// limit for the first answer.
X11Pasteboard::Transfer X11Pasteboard::transfer(xcb_atom_t target, qint64 cap, QByteArray& out,
                                                QDeadlineTimer total, bool image)
{
    out.clear();
    if (target == XCB_NONE)
        return Transfer::Refused;
    xcb_connection_t* c = m_connection->xcb();
    const xcb_window_t window = m_connection->helperWindow();
    // A fresh property per transfer, so chunks of an abandoned transfer never
    // mix into the next one.
    const xcb_atom_t prop = m_connection->atom("VELMO_SELECTION_" + QByteArray::number(m_propertySerial++ % 16));
    QDeadlineTimer deadline(m_limits.perTypeTimeoutMs);
    if (image)
        deadline = QDeadlineTimer(std::max(m_limits.imageAnswerTimeoutMs, m_limits.perTypeTimeoutMs));
    else if (total.deadlineNSecs() < deadline.deadlineNSecs())
        deadline = total;

    xcb_delete_property(c, window, prop);
    xcb_convert_selection(c, window, m_clipboardAtom, target, prop, XCB_CURRENT_TIME);
    xcb_generic_event_t* e = m_connection->waitForEvent(
        [&](const xcb_generic_event_t* ev) {
            if ((ev->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
                return false;
            auto* sn = reinterpret_cast<const xcb_selection_notify_event_t*>(ev);
            // The late answer to an abandoned request names that request's
            // property: it is not this one's.
            return sn->requestor == window && sn->selection == m_clipboardAtom && sn->target == target
                && (sn->property == prop || sn->property == XCB_NONE);
        },
        deadline);
    if (!e)
        return Transfer::TimedOut;
    const xcb_atom_t answered = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
    free(e);
    if (answered == XCB_NONE)
        return Transfer::Refused;

    // Reading also deletes the property. For an incremental transfer that deletion tells the owner
    // to send the first chunk.
    auto first = m_connection->property(window, answered, true);
    if (!first)
        return Transfer::Refused;
    if (first->type != m_connection->atom("INCR")) {
        // Checked after the whole property was read: here the cap decides what is kept, not how
        // much is fetched.
        if (first->data.size() > cap)
            return Transfer::OverCap;
        out = first->data;
        return Transfer::Ok;
    }

    // Incremental transfer: the owner sends chunks, each after we delete the
    // previous one, and ends with an empty chunk.
    if (first->data.size() >= 4) {
        uint32_t announced = 0;
        std::memcpy(&announced, first->data.constData(), sizeof announced);
        // The announced size is only a lower bound, so it can rule a transfer out early but not
        // approve it; the sum is checked again with each chunk.
        if (qint64(announced) > cap)
            return Transfer::OverCap;
    }
    for (;;) {
        xcb_generic_event_t* pe = m_connection->waitForEvent(
            [&](const xcb_generic_event_t* ev) {
                if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                    return false;
                auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
                return pn->window == window && pn->atom == answered && pn->state == XCB_PROPERTY_NEW_VALUE;
            },
            deadline);
        if (!pe) {
            out.clear();
            return Transfer::TimedOut;
        }
        free(pe);
        auto chunk = m_connection->property(window, answered, true);
        // A notice can be about a value that has been taken already. Nothing is there then, and
        // the wait goes on under the same deadline.
        if (!chunk)
            continue;
        if (chunk->data.isEmpty())
            return Transfer::Ok;
        // Checked before appending, so `out` never grows beyond the cap. Stopping here leaves the
        // owner in the middle of its transfer, which is why the next one uses another property.
        if (out.size() + chunk->data.size() > cap) {
            out.clear();
            return Transfer::OverCap;
        }
        out += chunk->data;
        // Bytes arriving keep a capture's transfer alive; a silent owner
        // still times out.
        if (m_readsForCapture)
            deadline = QDeadlineTimer(m_limits.perTypeTimeoutMs);
    }
}

void X11Pasteboard::requireWritable() const
{
    if (auto error = availabilityError())
        throw *error;
}

// Makes `entries` the clipboard content, or gives the clipboard up when there are none, and
// returns the new change count. The server is started at the first call that needs it and kept.
// Throws when it cannot be started or the selection could not be taken.
qint64 X11Pasteboard::publish(const QList<ServedEntry>& entries)
{
    if (!m_server) {
        m_server = std::make_unique<SelectionServer>(m_connection->displayName(), m_clipboardAtom);
        if (!m_server->isRunning()) {
            m_server.reset();
            throw Error(PasteboardErrorDomain, PasteboardError::WriteFailed,
                        QStringLiteral("Could not open a connection to serve the clipboard"));
        }
    }
    const qint64 before = m_changeCount;
    // Set before the takeover, so that a read from a slot of changed() finds the new content.
    m_served = entries;
    const bool owned = m_server->publish(entries);
    // Our own takeover is reported on the main connection too. Syncing and dispatching here counts
    // it before the method returns, so that m_writtenCount includes it and writeItems() does not
    // mistake it for another program's change.
    m_connection->sync();
    m_connection->dispatchPending();
    if (!entries.isEmpty() && !owned) {
        m_served.clear();
        throw Error(PasteboardErrorDomain, PasteboardError::WriteFailed,
                    QStringLiteral("The clipboard could not be taken over"));
    }
    if (m_changeCount == before) { // no XFixes: count our own change
        ++m_changeCount;
        emit changed(m_changeCount);
    }
    m_writtenCount = m_changeCount;
    return m_changeCount;
}

// Empties the clipboard, whoever owns it, and forgets the items written so far, so the next
// writeItems() starts a new content.
qint64 X11Pasteboard::clearContents()
{
    requireWritable();
    m_written.clear();
    if (!m_server) {
        // Nothing of ours to stop serving: just take the clipboard from its owner.
        const qint64 before = m_changeCount;
        xcb_set_selection_owner(m_connection->xcb(), XCB_NONE, m_clipboardAtom, XCB_CURRENT_TIME);
        m_connection->sync();
        m_connection->dispatchPending();
        if (m_changeCount == before) {
            ++m_changeCount;
            emit changed(m_changeCount);
        }
        m_writtenCount = m_changeCount;
        return m_changeCount;
    }
    return publish({});
}

// Adds `items` to what was written since the last clear, as long as nobody else changed the
// clipboard. After a write with count 8 a second write at count 8 serves both sets of items; if
// another program copied in between, the count is 9 and only the new items are served. Throws when
// there is no usable connection.
qint64 X11Pasteboard::writeItems(const QList<PasteboardItem>& items)
{
    requireWritable();
    if (changeCount() != m_writtenCount) {
        m_written.clear(); // someone else changed the clipboard since our last write
        m_writtenLarge = false;
    }
    if (m_writtenLarge) {
        // Large bytes were let go once served from a file: read them back.
        m_written = clipboarditems::itemsFromFormats(readOwnContent());
        m_writtenLarge = false;
    }
    for (const auto& item : items)
        if (!item.isEmpty())
            m_written << item;

    QList<ServedEntry> served;
    for (const auto& [mime, bytes] : clipboarditems::formatsFromItems(m_written)) {
        if (mime == "text/plain") {
            // The UTF-8 names below share one ServedData, so a large text is held once, in memory
            // or in one file, however many names it is offered under.
            const auto text = ServedData::of(bytes);
            served.append({"UTF8_STRING", text});
            served.append({"text/plain;charset=utf-8", text});
            served.append({"text/plain", text});
            // STRING stands for Latin-1 text, so it cannot share the UTF-8 bytes unless they are
            // plain ASCII.
            served.append({"STRING", latin1Of(bytes, text)});
            served.append({"TEXT", text});
        } else {
            served.append({mime, ServedData::of(bytes)});
        }
    }
    qint64 count = 0;
    if (served.isEmpty()) {
        count = publish({});
    } else {
        count = publish(served);
        // What went to a file is not kept twice: the written items let go.
        for (const auto& [target, data] : std::as_const(served))
            m_writtenLarge = m_writtenLarge || data->isSpooled();
        if (m_writtenLarge)
            m_written.clear();
    }
    return count;
}

std::shared_ptr<const ServedData> X11Pasteboard::latin1Of(const QByteArray& utf8,
                                                          const std::shared_ptr<const ServedData>& same)
{
    if (std::all_of(utf8.cbegin(), utf8.cend(), [](char c) { return uchar(c) < 0x80; }))
        return same; // ASCII reads the same in both
    // Converted piece by piece: no whole UTF-16 copy of a large text.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    ServedData::Builder latin1;
    constexpr qsizetype piece = 1024 * 1024;
    for (qsizetype at = 0; at < utf8.size(); at += piece)
        latin1.append(QString(decode(QByteArrayView(utf8).sliced(at, std::min(piece, utf8.size() - at)))).toLatin1());
    return latin1.finish();
}

// Reads the main thread's own list, without asking the serving thread or the X server. The result
// follows the order of formatsToRead() and not that of m_served, and content kept in a file is
// loaded whole into memory.
QList<QPair<QByteArray, QByteArray>> X11Pasteboard::readOwnContent()
{
    QList<QPair<QByteArray, QByteArray>> entries;
    QList<QByteArray> offered;
    for (const auto& [target, data] : m_served)
        offered << target;
    for (const auto& target : clipboarditems::formatsToRead(offered))
        for (const auto& [t, data] : m_served)
            if (t == target) {
                entries.append({t, data->all()});
                break;
            }
    return entries;
}

} // namespace platform
