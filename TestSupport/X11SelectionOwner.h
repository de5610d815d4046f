/*
 * Serves the CLIPBOARD selection to other X clients: it lists its types when asked for TARGETS,
 * sends the data of a configured type and refuses other targets. The constructor claims the
 * selection and then leaves the connection to a thread, whose loop answers requests, holds them
 * back, ignores them or sends the data in pieces. The destructor joins that thread before it uses
 * the connection again, so the two never work on it at once. Tests read the request counters while
 * the loop runs, which is why these are atomic.
 */
#pragma once

// A selection owner of another X client for clipboard tests, served on a
// thread with a connection of its own.

#include <QByteArray>
#include <QList>

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace testsupport {

// Another X client owning CLIPBOARD, on its own connection and thread. A busy
// owner is played by `heldTargets`: that many first requests for TARGETS are
// answered only when the next one comes; all of them are left unanswered
// when it is negative.
class TestSelectionOwner {
public:
    // One offered type and how the owner behaves when asked for it. The loop checks `held` first,
    // then `respond`, then `incremental`; a plain answer comes last.
    struct Target {
        QByteArray name;
        QByteArray data;
        bool respond = true;
        bool incremental = false;
        int pieceDelayMs = 0; // a slow owner: the pause before each piece
        // A busy owner of this type (plain answers only): that many first
        // requests are answered only when the next one comes, with
        // `heldData` (what it held then).
        int held = 0;
        QByteArray heldData;
        // A copy made while the clipboard is read: before its first answer
        // the owner takes the clipboard anew, then answers.
        bool copiesAgainWhenAsked = false;
    };

    // Connects to the server named by DISPLAY. When that fails it returns before the thread
    // starts, and the destructor then has nothing to join.
    explicit TestSelectionOwner(QList<Target> targets, int heldTargets = 0)
        : m_targets(std::move(targets))
        , m_requests(m_targets.size())
        , m_heldTargets(heldTargets)
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_clipboard = atom("CLIPBOARD");
        m_targetsAtom = atom("TARGETS");
        m_incr = atom("INCR");
        // Same order as m_targets: run() uses an atom's position as the index into m_targets and
        // m_requests.
        for (const auto& t : m_targets)
            m_atoms << atom(t.name);
        xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
        // The reply comes only after the server has handled the requests before it, so the
        // ownership change is done when the constructor returns.
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        m_thread = std::thread([this] { run(); });
    }

    ~TestSelectionOwner()
    {
        // An idle loop sees this flag within about 20 ms, its poll timeout. A pause before a piece
        // is slept out first.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        // Give the clipboard up explicitly, so the change is seen in order.
        xcb_set_selection_owner(m_c, XCB_NONE, m_clipboard, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        xcb_disconnect(m_c);
    }

    // How often a type was asked for, including requests that were held or left unanswered, as
    // run() counts before it decides. 0 means offered but not asked for yet, -1 that no target has
    // this name.
    int requestsFor(const QByteArray& name) const
    {
        for (qsizetype i = 0; i < m_targets.size(); ++i)
            if (m_targets[i].name == name)
                return m_requests[i].load();
        return -1;
    }
    int targetsRequests() const { return m_targetsRequests.load(); }

private:
    // Waits for the server's reply. The 0 (only_if_exists) lets the server create an atom it does
    // not know yet.
    xcb_atom_t atom(const QByteArray& name)
    {
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(name.size()), name.constData()), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        free(r);
        return a;
    }

    // Ends a request: `property` names where the answer was put, and XCB_NONE means refused. The
    // flush also sends out the property write queued before it.
    void notify(const xcb_selection_request_event_t* req, xcb_atom_t property)
    {
        xcb_selection_notify_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_SELECTION_NOTIFY;
        ev.time = req->time;
        ev.requestor = req->requestor;
        ev.selection = req->selection;
        ev.target = req->target;
        ev.property = property;
        xcb_send_event(m_c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(m_c);
    }

    // The property is written before the notice, because the requestor may read it as soon as the
    // notice arrives. TARGETS lists itself too, so two types give three atoms.
    void answerTargets(const xcb_selection_request_event_t* req)
    {
        QList<xcb_atom_t> list{m_targetsAtom};
        list += m_atoms;
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, XCB_ATOM_ATOM, 32,
                            uint32_t(list.size()), list.constData());
        notify(req, req->property);
    }

    void answerData(const xcb_selection_request_event_t* req, const QByteArray& data)
    {
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, req->target, 8,
                            uint32_t(data.size()), data.constData());
        notify(req, req->property);
    }

    void run()
    {
        // Requests are stored as copies, since each event is freed at the end of its turn in the
        // loop.
        std::vector<xcb_selection_request_event_t> held;
        std::vector<xcb_selection_request_event_t> heldData;
        struct Incr {
            xcb_window_t window = XCB_NONE;
            xcb_atom_t property = XCB_NONE;
            xcb_atom_t type = XCB_NONE;
            QByteArray data;
            qsizetype offset = 0;
            bool active = false;
            int delayMs = 0;
        } incr;
        const int fd = xcb_get_file_descriptor(m_c);
        while (!m_stop) {
            // The timeout lets the loop look at m_stop even when no event comes. Events are polled
            // for after a timeout too, which picks up those xcb already queued while waiting for a
            // reply.
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, 20);
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                // The top bit only marks events sent by another client, so it is masked off before
                // comparing.
                const uint8_t type = e->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST) {
                    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
                    if (req->target == m_targetsAtom) {
                        const int n = ++m_targetsRequests;
                        // With m_heldTargets 1, request 1 is stored; request 2 fails the test, so
                        // request 1 is answered first and then request 2.
                        if (m_heldTargets < 0 || n <= m_heldTargets) {
                            held.push_back(*req);
                        } else {
                            for (const auto& late : held)
                                answerTargets(&late);
                            held.clear();
                            answerTargets(req);
                        }
                    } else {
                        const qsizetype i = m_atoms.indexOf(req->target);
                        if (i < 0) {
                            notify(req, XCB_NONE);
                        } else {
                            const int n = ++m_requests[i];
                            const Target& t = m_targets[i];
                            if (n <= t.held) {
                                heldData.push_back(*req);
                            } else if (!t.respond) {
                                // never answers
                            } else if (t.incremental) {
                                const uint32_t size = uint32_t(t.data.size());
                                const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
                                // Must come before the INCR property is written: the requestor's
                                // deletion of that property is the signal for the first piece, and
                                // it is reported only to clients that asked for property changes.
                                xcb_change_window_attributes(m_c, req->requestor, XCB_CW_EVENT_MASK, mask);
                                xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, m_incr,
                                                    32, 1, &size);
                                // One transfer is tracked at a time; a new one replaces it. The
                                // data goes out later, from the property notify branch.
                                incr = {req->requestor, req->property, req->target, t.data, 0, true, t.pieceDelayMs};
                                notify(req, req->property);
                            } else {
                                if (t.copiesAgainWhenAsked && !m_copiedAgain) {
                                    // Set once for the whole owner, so later requests do not claim
                                    // the clipboard again. The round trip below makes the server
                                    // handle the new claim before the answer is sent.
                                    m_copiedAgain = true;
                                    xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
                                    free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
                                }
                                for (const auto& late : heldData)
                                    answerData(&late, t.heldData);
                                heldData.clear();
                                answerData(req, t.data);
                            }
                        }
                    }
                } else if (type == XCB_PROPERTY_NOTIFY && incr.active) {
                    auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
                    // Only a deletion means the requestor has taken the last piece. The owner's
                    // own writes are reported here as well, as new values, and must not trigger
                    // the next piece.
                    if (pn->window == incr.window && pn->atom == incr.property && pn->state == XCB_PROPERTY_DELETE) {
                        if (incr.delayMs > 0)
                            std::this_thread::sleep_for(std::chrono::milliseconds(incr.delayMs));
                        // 150000 bytes go out as 65536, 65536 and 18928, then as an empty piece,
                        // which tells the requestor that the data is complete. The pause above
                        // comes before that one too.
                        const qsizetype chunk = std::min<qsizetype>(64 * 1024, incr.data.size() - incr.offset);
                        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, incr.window, incr.property, incr.type, 8,
                                            uint32_t(chunk), incr.data.constData() + incr.offset);
                        incr.offset += chunk;
                        if (chunk == 0)
                            incr.active = false;
                        xcb_flush(m_c);
                    }
                }
                free(e);
            }
        }
    }

    QList<Target> m_targets;
    QList<xcb_atom_t> m_atoms;
    std::vector<std::atomic<int>> m_requests;
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_clipboard = XCB_NONE, m_targetsAtom = XCB_NONE, m_incr = XCB_NONE;
    int m_heldTargets = 0;
    bool m_copiedAgain = false;
    std::atomic<int> m_targetsRequests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace testsupport
