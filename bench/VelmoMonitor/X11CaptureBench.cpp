// The monitor against the real X11 clipboard (run through scripts/with-x11.sh):
// how long the event loop stalls while a large image from a Qt program of
// its own is captured, and how long a copy by another X client takes to be
// saved. Each prints its goal beside its figure.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Pasteboard/X11Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/CaptureFilters.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <cstring>
#include <thread>

using namespace platform;

namespace {

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct Pipeline {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings;
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::unique_ptr<PasteboardCapture> capture;
    std::unique_ptr<PasteboardMonitor> monitor;
    int saved = 0;

    explicit Pipeline(double interval = 0.5)
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.path() + QStringLiteral("/Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("x11-capture-bench-") + QUuid::createUuid().toString(QUuid::Id128));
        AppSettings::registerDefaults(*settings);
        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), interval);
        rules = std::make_unique<ContentExcludeRuleStore>(settings, dir.path());
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        capture->setSoundPlayer([] {});
        QObject::connect(capture.get(), &PasteboardCapture::captureFinished, [this](const CaptureOutcome&) { ++saved; });
        // A loaded machine encodes a large PNG slowly: wait for it.
        auto* general = static_cast<X11Pasteboard*>(Pasteboard::general());
        PasteboardReadLimits limits = general->readLimits();
        limits.imageAnswerTimeoutMs = 90000;
        general->setReadLimits(limits);
        monitor = std::make_unique<PasteboardMonitor>(*Pasteboard::general(), *capture, settings,
                                                      std::make_shared<CaptureFilters>(settings, rules.get()));
        RunningApplication app;
        app.bundleIdentifier = QStringLiteral("org.example.Bench");
        app.name = QStringLiteral("Bench");
        monitor->setFrontmostApplicationProvider([app] { return std::optional<RunningApplication>(app); });
        monitor->setCheckPasteboardTimerRunning(true);
    }
};

// The longest pause of the event loop while an image copied by another
// program is captured.
void BM_ImageCopyEventLoopStall(benchmark::State& state)
{
    const int width = int(state.range(0)), height = int(state.range(1));
    Pipeline p;
    double worst = 0;
    for (auto _ : state) {
        const int before = p.saved;
        QProcess owner;
        owner.start(QStringLiteral(VELMO_CLIPBOARD_OWNER),
                    {QStringLiteral("--image"), QStringLiteral("%1x%2").arg(width).arg(height)});
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 longest = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTick.restart());
        });
        ticker.start(1);
        if (!waitUntil([&] { return p.saved > before; }, 120000)) {
            state.SkipWithError("the image was not captured");
            break;
        }
        longest = std::max(longest, sinceTick.elapsed());
        worst = std::max(worst, double(longest));
        owner.closeWriteChannel();
        waitUntil([&] { return owner.state() == QProcess::NotRunning; }, 10000);
    }
    state.counters["stall_ms"] = worst;
    state.counters["goal_ms"] = 100;
}
BENCHMARK(BM_ImageCopyEventLoopStall)->Args({3000, 2000})->Args({6000, 4000})->Iterations(benchsupport::quick() ? 1 : 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Another X client owning CLIPBOARD with a text, on its own connection and
// thread; `take` copies a new text and returns when the server has it.
class TextOwner {
public:
    TextOwner()
    {
        m_c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        m_clipboard = atom("CLIPBOARD");
        m_targets = atom("TARGETS");
        m_utf8 = atom("UTF8_STRING");
        m_thread = std::thread([this] { run(); });
    }
    ~TextOwner()
    {
        m_stop = true;
        m_thread.join();
        xcb_disconnect(m_c);
    }
    void take(const QByteArray& text)
    {
        {
            std::lock_guard lock(m_mutex);
            m_text = text;
        }
        xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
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
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, 20);
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
                    xcb_atom_t property = req->property;
                    if (req->target == m_targets) {
                        const xcb_atom_t list[] = {m_targets, m_utf8};
                        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32, 2, list);
                    } else if (req->target == m_utf8) {
                        std::lock_guard lock(m_mutex);
                        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req->requestor, property, m_utf8, 8,
                                            uint32_t(m_text.size()), m_text.constData());
                    } else {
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
                    xcb_flush(m_c);
                }
                free(e);
            }
        }
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_clipboard = XCB_NONE, m_targets = XCB_NONE, m_utf8 = XCB_NONE;
    std::mutex m_mutex;
    QByteArray m_text;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// From another client's copy to its item saved, with the default interval.
void BM_CopyByAnotherClientToSaved(benchmark::State& state)
{
    const double interval = 0.5;
    Pipeline p(interval);
    TextOwner owner;
    double total = 0, worst = 0;
    qint64 n = 0;
    for (auto _ : state) {
        const int before = p.saved;
        QElapsedTimer clock;
        clock.start();
        owner.take(QByteArray("copy number ") + QByteArray::number(++n));
        if (!waitUntil([&] { return p.saved > before; }, 10000)) {
            state.SkipWithError("the copy was not saved");
            break;
        }
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        total += ms;
        worst = std::max(worst, ms);
        // Copies a person makes are apart; the next starts at an arbitrary
        // moment of the poll cycle.
        state.PauseTiming();
        waitUntil([] { return false; }, 50 + int(n * 37 % 400));
        state.ResumeTiming();
    }
    state.counters["mean_ms"] = n ? total / double(n) : 0;
    state.counters["max_ms"] = worst;
    state.counters["goal_mean_ms"] = 30;
    state.counters["goal_max_ms"] = interval * 1000;
}
BENCHMARK(BM_CopyByAnotherClientToSaved)->Iterations(benchsupport::quick() ? 5 : 60)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return benchsupport::runGuiBenchmarks(argc, argv);
}
