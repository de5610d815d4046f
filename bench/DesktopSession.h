#pragma once

// Velmo itself as a person runs it, for the end-to-end benchmarks on a
// private X server with a window manager (scripts/with-x11.sh): a home of its
// own holding a realistic store, the program started as a process, keys
// pressed through XTest, and what the X server shows read back.

#include "bench/RealisticStore.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTemporaryDir>
#include <QUrl>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

namespace desktopsession {

inline const QByteArray kReady = "Store ready after ";

// A home for Velmo with a copy of the realistic store of `items` items.
class Home {
public:
    explicit Home(qint64 items)
    {
        for (const char* sub : {"/.config", "/.local/share", "/.cache"})
            QDir().mkpath(m_dir.path() + QLatin1String(sub));
        m_valid = m_dir.isValid() && m_runtime.isValid() && (items == 0 || realisticstore::copyStoreInto(items, documents()));
    }
    bool isValid() const { return m_valid; }
    QString path() const { return m_dir.path(); }
    QString documents() const
    {
        return path() + QStringLiteral("/.local/share/") + QStringLiteral(VELMO_APP_GROUP) + QStringLiteral("/Documents");
    }
    // Written by the store's clean close, removed once it is open again.
    bool lastCloseWasClean() const
    {
        return QFile::exists(documents() + QStringLiteral("/.Velmo_SUPPORT/CleanClose"));
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path() + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path() + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path() + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("app.velmo.*.debug=false\napp.velmo.*.info=false\n"
                                                                      "app.velmo.Velmo.AppDelegate.info=true\n")
                       + qEnvironmentVariable("VELMO_BENCH_LOGGING_RULES"));
        env.remove(QStringLiteral("VELMO_BENCH_QUICK"));
        env.remove(QStringLiteral("VELMO_TEST_APP"));
        // No network: no update check, release notes from a file not there.
        env.insert(QStringLiteral("VELMO_UPDATE_FEED_URL"), QString());
        env.insert(QStringLiteral("VELMO_RELEASE_NOTES_FEED"),
                   QUrl::fromLocalFile(path() + QStringLiteral("/no-release-notes.json")).toString());
        env.insert(QStringLiteral("suppressKeepBackgroundRunningSuggestion"), QStringLiteral("true"));
        // A later start, as every measured one is: no welcome window.
        env.insert(QStringLiteral("firstLaunched"), QStringLiteral("true"));
        // Centred: no tray under Xvfb.
        env.insert(QStringLiteral("appearPosition"), QStringLiteral("2"));
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        return env;
    }

    // Writes what the home holds to the disk and waits for it: the runs that
    // follow start as after a login, not while the store's copy is written.
    bool settle() const
    {
        const int fd = ::open(QFile::encodeName(documents()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::syncfs(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        return synced;
    }

private:
    QTemporaryDir m_dir;
    // In memory, as a desktop session's runtime folder is (/run/user/<uid>).
    QTemporaryDir m_runtime{runtimeBase() + QStringLiteral("/velmo-bench-runtime-XXXXXX")};
    bool m_valid = false;

    static QString runtimeBase()
    {
        return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    }
};

// One running Velmo; its output is read by pump().
class Velmo {
public:
    explicit Velmo(const Home& home)
    {
        process.setProcessEnvironment(home.environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        clock.start();
        // Another build's program, to compare two builds on one machine.
        process.start(qEnvironmentVariable("VELMO_BENCH_PROGRAM", QStringLiteral(VELMO_PROGRAM)), {});
        process.waitForStarted(10000);
    }
    ~Velmo()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Reads what Velmo printed, waiting up to `ms` for it.
    void pump(int ms = 1)
    {
        process.waitForReadyRead(ms);
        output += process.readAll();
    }
    bool running() const { return process.state() == QProcess::Running; }
    // Waits (up to 60 s) until `text` was printed; false when Velmo ended first.
    bool waitFor(const QByteArray& text)
    {
        QElapsedTimer timer;
        timer.start();
        while (!output.contains(text) && running() && timer.elapsed() < 60000)
            pump(5);
        return output.contains(text);
    }
    // The store-ready line: the program's own figure from its launch clock.
    double reportedReadyMs() const
    {
        const qsizetype at = output.indexOf(kReady);
        return at < 0 ? -1 : output.mid(at + kReady.size(), 12).split(' ').value(0).toDouble();
    }
    // SIGTERM, as a logout ends it; true when it ended normally.
    bool quit()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        const bool ended = process.waitForFinished(20000);
        output += process.readAll();
        return ended && process.exitStatus() == QProcess::NormalExit;
    }
    qint64 pid() const { return process.processId(); }

    QProcess process;
    QByteArray output;
    QElapsedTimer clock; // from the process's start
};

// The processor time `pid` has used so far, its threads' (ended ones too), in
// ms, from the process's own clock (nanoseconds; /proc's counts are 10 ms
// ticks).
inline double processorMs(qint64 pid)
{
    clockid_t clock;
    timespec now {};
    if (::clock_getcpuclockid(pid_t(pid), &clock) != 0 || ::clock_gettime(clock, &now) != 0)
        return -1;
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Starts Velmo in `home` and quits it once its start's work is done, each
// try waiting longer after ready: the store's first open after a copy checks
// the whole file and then its content in the background, as after any
// unclean close. True when the close was clean; `output` is Velmo's.
inline bool closeCleanlyOnce(const Home& home, QByteArray* output)
{
    for (int idleMs : {500, 10000, 60000}) {
        Velmo velmo(home);
        if (velmo.waitFor(kReady)) {
            QElapsedTimer idle;
            idle.start();
            while (velmo.running() && idle.elapsed() < idleMs)
                velmo.pump(50);
        }
        const bool ended = velmo.quit();
        *output = velmo.output;
        if (ended && home.lastCloseWasClean())
            return true;
    }
    return false;
}

// A home holding the store of `items` items, closed cleanly once by Velmo
// itself (the copy's first open checks the whole file, as after any unclean
// close) and then on the disk; made once per size, the home of the size
// asked before removed (a million items take gigabytes).
inline Home* cleanHomeWith(qint64 items, QString* error)
{
    static std::map<qint64, std::unique_ptr<Home>> homes;
    auto& home = homes[items];
    if (home)
        return home.get();
    for (auto& [size, other] : homes)
        if (size != items)
            other.reset();
    home = std::make_unique<Home>(items);
    if (!home->isValid()) {
        *error = QStringLiteral("the store could not be made");
        return nullptr;
    }
    QByteArray output;
    if (!closeCleanlyOnce(*home, &output)) {
        *error = QStringLiteral("Velmo's first start did not end in a clean close:\n") + QString::fromUtf8(output.right(4000));
        return nullptr;
    }
    if (!home->settle()) {
        *error = QStringLiteral("the store's copy could not be written to the disk");
        return nullptr;
    }
    return home.get();
}

// A connection of its own to the X server: the user's keyboard and eyes.
class XDisplay {
public:
    XDisplay()
    {
        m_c = xcb_connect(nullptr, nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_pidAtom = atom("_NET_WM_PID");
    }
    ~XDisplay() { xcb_disconnect(m_c); }
    bool isOpen() const { return m_c && !xcb_connection_has_error(m_c); }
    xcb_connection_t* connection() const { return m_c; }

    xcb_atom_t atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        free(r);
        return a;
    }

    // The key that types `keysym` unshifted (looked up once: a timed chord
    // sends its keys at once).
    xcb_keycode_t keycode(quint32 keysym)
    {
        if (const auto known = m_keycodes.constFind(keysym); known != m_keycodes.constEnd())
            return *known;
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* reply = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, uint8_t(count)), nullptr);
        xcb_keycode_t found = 0;
        if (reply) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            for (int k = 0; k < count && !found; ++k)
                if (syms[k * reply->keysyms_per_keycode] == keysym)
                    found = xcb_keycode_t(setup->min_keycode + k);
            free(reply);
        }
        if (found)
            m_keycodes.insert(keysym, found);
        return found;
    }

    // Presses the keys in order and lets them go in reverse, as a chord.
    void chord(std::initializer_list<quint32> keysyms)
    {
        QList<xcb_keycode_t> codes;
        for (quint32 sym : keysyms)
            codes << keycode(sym);
        for (xcb_keycode_t code : codes)
            xcb_test_fake_input(m_c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        for (auto it = codes.crbegin(); it != codes.crend(); ++it)
            xcb_test_fake_input(m_c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // Waits for the server to have handled every request sent.
    void sync() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    xcb_window_t focus()
    {
        auto* reply = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
        const xcb_window_t window = reply ? reply->focus : XCB_NONE;
        free(reply);
        return window;
    }

    // The process that made `window` (its _NET_WM_PID), 0 when unknown.
    qint64 pidOf(xcb_window_t window)
    {
        if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT)
            return 0;
        auto* reply = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        qint64 pid = 0;
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            pid = *static_cast<const quint32*>(xcb_get_property_value(reply));
        free(reply);
        return pid;
    }

    // True when the screen shows `window` painted in its second quarter from
    // the top (its first item rows): its own pixels there have more than 1%
    // differing from their most common colour, and the screen at its place
    // shows those pixels (a window just mapped has content the screen does
    // not show yet). Each pair of requests is sent at once: a poll must cost
    // little next to what it times.
    bool showsContent(xcb_window_t window)
    {
        const auto geometryCookie = xcb_get_geometry(m_c, window);
        const auto atCookie = xcb_translate_coordinates(m_c, window, m_root, 0, 0);
        auto* geometry = xcb_get_geometry_reply(m_c, geometryCookie, nullptr);
        auto* at = xcb_translate_coordinates_reply(m_c, atCookie, nullptr);
        if (!geometry || !at) {
            free(geometry);
            free(at);
            return false;
        }
        const int width = geometry->width, height = geometry->height, x = at->dst_x, y = at->dst_y;
        free(geometry);
        free(at);
        const int top = height / 4, rows = height / 2 - top;
        auto grab = [&](xcb_window_t from, int fromX, int fromY) {
            return xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, from, int16_t(fromX), int16_t(fromY), uint16_t(width),
                                 uint16_t(rows), ~0u);
        };
        const auto ownCookie = grab(window, 0, top);
        const auto screenCookie = grab(m_root, x, y + top);
        xcb_get_image_reply_t* own = xcb_get_image_reply(m_c, ownCookie, nullptr);
        xcb_get_image_reply_t* screen = xcb_get_image_reply(m_c, screenCookie, nullptr);
        bool shown = false;
        if (own && screen && xcb_get_image_data_length(own) == xcb_get_image_data_length(screen)) {
            const int length = xcb_get_image_data_length(own) / 4;
            const auto* pixels = reinterpret_cast<const quint32*>(xcb_get_image_data(own));
            const auto* seen = reinterpret_cast<const quint32*>(xcb_get_image_data(screen));
            // Counted in a table of their own, for the same reason.
            constexpr int kSlots = 1 << 12;
            static std::array<quint32, kSlots> colours;
            static std::array<int, kSlots> counts;
            counts.fill(0);
            int differing = 0, all = 0, most = 0, overflow = 0;
            for (int i = 0; i < length; i += 3, ++all) {
                const quint32 colour = pixels[i] & 0xffffff;
                differing += colour != (seen[i] & 0xffffff);
                quint32 slot = (colour * 2654435761u) >> 20;
                int probes = 0;
                while (counts[slot] != 0 && colours[slot] != colour && ++probes < 16)
                    slot = (slot + 1) & (kSlots - 1);
                if (probes >= 16) {
                    ++overflow; // many colours: not one background
                    continue;
                }
                colours[slot] = colour;
                most = std::max(most, ++counts[slot]);
            }
            Q_UNUSED(overflow);
            shown = all > 0 && all - most > all / 100 && differing <= all / 100;
        }
        free(own);
        free(screen);
        return shown;
    }

    // True while `window` is mapped and its parents too.
    bool isViewable(xcb_window_t window)
    {
        auto* reply = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return viewable;
    }

    // What the screen shows, for a person to look at.
    QImage screenshot()
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        auto* image = xcb_get_image_reply(m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, 0, 0,
                                                             screen->width_in_pixels, screen->height_in_pixels, ~0u),
                                          nullptr);
        if (!image)
            return {};
        const QImage shot = QImage(xcb_get_image_data(image), screen->width_in_pixels, screen->height_in_pixels,
                                   QImage::Format_RGB32)
                                .copy();
        free(image);
        return shot;
    }

    // The window with the keyboard when it is `pid`'s and shows content.
    xcb_window_t usableWindowOf(qint64 pid)
    {
        const xcb_window_t window = focus();
        return pidOf(window) == pid && showsContent(window) ? window : XCB_NONE;
    }

private:
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_pidAtom = XCB_NONE;
    QHash<quint32, xcb_keycode_t> m_keycodes;
};

// Saves what the screen shows as `name` in $VELMO_SCREENSHOT_DIR, if set.
inline void saveScreenshot(XDisplay& display, const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // Other programs paint what they were told a moment later.
    QThread::msleep(300);
    display.screenshot().save(dir + QLatin1Char('/') + name);
}

inline constexpr quint32 kControl = 0xffe3, kShift = 0xffe1, kReturn = 0xff0d, kEscape = 0xff1b, kLetterV = 'v';

} // namespace desktopsession
