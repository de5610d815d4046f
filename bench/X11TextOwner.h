/*
 * Owns the clipboard selection from a hidden window and answers requests for it, as a separate
 * program would. The caller's thread stores a text and claims the selection; a worker thread waits
 * for events and writes the text into the property each requestor names. Both threads use one
 * connection, which xcb allows, and a mutex guards the text together with two counters that tell
 * whether the latest text was handed out.
 */
#pragma once

// Another X client owning CLIPBOARD with a text, on its own connection and
// thread, for the benchmarks that copy as another program does.

#include <QByteArray>

#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace benchsupport {

// `take` copies a new text and returns when the server has it.
class TextOwner {
public:
    TextOwner()
    {
        m_c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        // Never mapped: the window exists just to own the selection and receive the requests for
        // it.
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        m_clipboard = atom("CLIPBOARD");
        m_targets = atom("TARGETS");
        m_utf8 = atom("UTF8_STRING");
        // Started last, so the worker can read the connection and the atoms without a lock; they
        // no longer change.
        m_thread = std::thread([this] { run(); });
    }
    ~TextOwner()
    {
        m_stop = true;
        // The worker uses the connection until it ends, so it is joined before the disconnect. It
        // sees the stop flag within about 20 ms.
        m_thread.join();
        xcb_disconnect(m_c);
    }
    void take(const QByteArray& text)
    {
        {
            // The text is replaced before ownership is claimed, so a request prompted by the claim
            // finds the new one.
            std::lock_guard lock(m_mutex);
            m_text = text;
            ++m_generation;
        }
        xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
        // The server handles a connection's requests in order, so this reply, otherwise unused,
        // proves that the claim before it was processed.
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }

    // Whether a client has read the text of the latest `take`.
    bool latestServed() const
    {
        std::lock_guard lock(m_mutex);
        // Asking for TARGETS does not count, only the text does. Before the first take both
        // counters are 0 and this returns true.
        return m_servedGeneration == m_generation;
    }

private:
    xcb_atom_t atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        free(r);
        return a;
    }
    void run()
    {
        const int fd = xcb_get_file_descriptor(m_c);
        while (!m_stop) {
            // The wait is kept short because take, while waiting for its reply, may move events
            // from the socket into xcb's queue, where poll cannot see them.
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, 20);
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                // The top bit only marks events sent by another client, so it is masked off.
                if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
                    xcb_atom_t property = req->property;
                    if (req->target == m_targets) {
                        const xcb_atom_t list[] = {m_targets, m_utf8};
                        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32, 2, list);
                    } else if (req->target == m_utf8) {
                        // Held over both steps, so the generation marked as served is that of the
                        // text written.
                        std::lock_guard lock(m_mutex);
                        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req->requestor, property, m_utf8, 8,
                                            uint32_t(m_text.size()), m_text.constData());
                        m_servedGeneration = m_generation;
                    } else {
                        // No property in the answer tells the requestor that this format is
                        // refused.
                        property = XCB_NONE;
                    }
                    xcb_selection_notify_event_t ev;
                    std::memset(&ev, 0, sizeof ev);
                    ev.response_type = XCB_SELECTION_NOTIFY;
                    ev.time = req->time;
                    ev.requestor = req->requestor;
                    ev.selection = req->selection;
                    ev.target = req->target;
                    ev.property = property;
                    xcb_send_event(m_c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
                    // Requests are buffered, and polling does not send them; without the flush the
                    // requestor could be left waiting.
                    xcb_flush(m_c);
                }
                free(e);
            }
        }
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_clipboard = XCB_NONE, m_targets = XCB_NONE, m_utf8 = XCB_NONE;
    mutable std::mutex m_mutex;
    // Goes up with each take, so copying the same text twice still counts as two copies.
    quint64 m_generation = 0;
    quint64 m_servedGeneration = 0; // both under m_mutex
    QByteArray m_text;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace benchsupport
