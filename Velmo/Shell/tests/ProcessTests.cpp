// Velmo itself, started as a separate process on the test's X server.

#include "FakeLogind.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Keys.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Desktop/X11Keyboard.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "TestSupport/Accessibility.h"
#include "TestSupport/Journey.h"
#include "TestSupport/SmallDisk.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/X11TestSupport.h"
#include "TestSupport/VelmoProcess.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Model/FilterRule.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>
#include <QMap>
#include <QScopeGuard>
#include <QMultiMap>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmoprocess;
using testsupport::copyWithXclip;
using testsupport::freshHome;
using testsupport::installCopierEntry;
using testsupport::runProgramOutput;
using testsupport::saveScreen;
using testsupport::visibleWindows;

namespace {

// What the settings say about how the last session ended, kept as one value so that a single
// EXPECT_EQ compares both through the defaulted operator==. The order of the fields matters: the
// tests write Flags as {terminatedNormally, poweringOff}, so {true, false} reads "ended normally,
// and not because the system was powering off".
struct Flags {
    bool terminatedNormally;
    bool poweringOff;
    bool operator==(const Flags&) const = default;
};

// Takes no home, so it reads the suite that this process's own environment leads to. It suits a
// Velmo started without a home of its own; for one started in a freshHome, go through
// appGroupSuite instead.
Flags readFlags()
{
    // Written by Velmo: read the file again rather than this process's copy.
    auto suite = platform::UserDefaults::suite(kAppGroup);
    suite->synchronize();
    return {suite->boolValue(QStringLiteral("lastSessionTerminatedNormally")),
            suite->boolValue(QStringLiteral("systemIsPoweringOff"))};
}

// The settings suite Velmo shares with its helper, in `home`.
std::shared_ptr<platform::UserDefaults> appGroupSuite(const QString& home)
{
    // The suite's place follows XDG_CONFIG_HOME at the moment of the lookup, so the variable
    // points into `home` for just that one call. It belongs to the whole process: nothing that
    // reads it may run between the two qputenv calls.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    auto suite = platform::UserDefaults::suite(kAppGroup);
    qputenv("XDG_CONFIG_HOME", saved);
    // Callers poll through this function while Velmo is running. Reading the file again here lets
    // each poll see what Velmo has written since the last one.
    suite->synchronize();
    return suite;
}

// The diagnostic journal Velmo keeps in `home`, all of it.
QByteArray journalOf(const QString& home)
{
    // Joins the files in the order the directory iterator gives, which is not sorted, so callers
    // may count or look for records but must not rely on the order of records from different
    // files. Without a folder the result is empty, which lets a test start polling before Velmo
    // has written anything.
    QByteArray journal;
    QDirIterator it(home + QStringLiteral("/.local/share/") + kAppGroup + QStringLiteral("/Diagnostics"), QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        f.open(QIODevice::ReadOnly);
        journal += f.readAll();
    }
    return journal;
}

// How many events named `name` the journal in `home` holds.
int journalCount(const QString& home, const QByteArray& name)
{
    // A text search, not a JSON parse. The quotes on both sides make it match whole strings:
    // "pasteboard.capture" is not found inside a longer name that starts the same way. Any quoted
    // occurrence counts, whichever field holds it.
    return int(journalOf(home).count("\"" + name + "\""));
}

// One copy in a window of another program (VelmoCopier, see installCopierEntry);
// then `velmo` is ended, and its journal holds that one capture.
void copyOnceAndEnd(Velmo& velmo, const QString& home, uint32_t pid, const QByteArray& text)
{
    // The window is activated before the copy, so that another program is in front when the
    // clipboard changes. A failed ASSERT in this helper returns from the helper alone; the calling
    // test goes on.
    testsupport::ForeignWindow copier("VelmoCopier", pid);
    ASSERT_TRUE(copier.activate());
    ASSERT_TRUE(copyWithXclip(home + QStringLiteral("/clip.txt"), text));
    const auto captures = [&] { return journalCount(home, "pasteboard.capture"); };
    // Waits for at least one capture, not exactly one: the exact count is taken after the exit,
    // when Velmo can add no more records. A second capture of the same copy, written late, would
    // be missed here but is caught there.
    ASSERT_TRUE(testsupport::waitUntil([&] { return captures() >= 1; }, 30000)) << velmo.output.constData();
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
    EXPECT_EQ(captures(), 1) << velmo.output.constData();
}

// Gives xprop's printed text, not the bare value, for example "_NET_WM_STATE(ATOM) =
// _NET_WM_STATE_MODAL". Callers therefore test it with contains(), and must look for something
// that the property's own name does not already hold. A property that is not set gives text
// without the value, so such a test is false.
QString windowProperty(const QString& window, const QString& property)
{
    return runProgramOutput(QStringLiteral("xprop"), {QStringLiteral("-id"), window, property}).trimmed();
}

// A window of Velmo a person works in: no HUD or notification, no tray icon.
bool isWorkWindow(const QString& window)
{
    // The type is asked first because a notification can be larger than the size limit below; size
    // alone would let a wide HUD through.
    if (windowProperty(window, QStringLiteral("_NET_WM_WINDOW_TYPE")).contains(QLatin1String("NOTIFICATION")))
        return false;
    const QString geometry = runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
    // Both sides must reach 200 px: 900x583 passes, while a 24x24 icon or a 600x80 strip does not.
    // hasMatch() comes first so that a window which closed before xdotool asked about it gives
    // false.
    return size.hasMatch() && size.captured(1).toInt() >= 200 && size.captured(2).toInt() >= 200;
}

// The window's area of the screen shows something drawn (the root window is black).
bool showsDrawing(const QString& window)
{
    // Position and size are both read from this one output, so they describe the same moment. If
    // either is missing, for instance because the window has gone, the answer is false and a
    // polling caller tries again.
    const QString geometry = runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
    const QRegularExpressionMatch position = QRegularExpression(QStringLiteral("Position: (\\d+),(\\d+)")).match(geometry);
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!position.hasMatch() || !size.hasMatch() || !screen)
        return false;
    const QImage shot = screen->grabWindow(0).toImage();
    // Clipping to the screenshot keeps the pixel reads below within the image. A window at x = -10
    // that is 900 wide is read from column 0 to column 889.
    const QRect area = QRect(position.captured(1).toInt(), position.captured(2).toInt(), size.captured(1).toInt(),
                             size.captured(2).toInt())
                           .intersected(shot.rect());
    int drawn = 0;
    // QRect's bottom() and right() are the last row and column inside the area, hence <=. When the
    // clipped area is empty they lie before top() and left(), so the loop does nothing and the
    // result is false.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            drawn += qGray(shot.pixel(x, y)) > 60;
    // A pixel counts when its grey value is above 60 of 255, and more than 200 of them are needed,
    // so a window that is mapped but still dark does not pass. The pixels come from the screen,
    // not from the window, so whatever lies on top of it is counted too.
    return drawn > 200;
}

// Velmo's HUD mapped and drawn on screen. Asked through the test's own X
// connection, so a check takes a few round trips and no program is started:
// the HUD is up for only a few seconds and a slow check can miss it.
bool hudOnScreen(qint64 pid)
{
    // A connection for this call alone, closed again on each way out. xcb_connect returns an
    // object even when it fails, so the error has to be asked for, and the failed connection still
    // has to be disconnected.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    // The 0 asks the server to create the atom if no client has used the name yet, so a missing
    // name is not an error. Just a lost reply gives XCB_ATOM_NONE. Replies from xcb are allocated
    // with malloc and belong to the caller, hence free().
    const auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    const xcb_atom_t wmPid = atom("_NET_WM_PID");
    const xcb_atom_t windowType = atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t notification = atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Tells whether `wanted` is among the values of a 32-bit property. It serves both for the
    // process id, a single CARDINAL, and for the window type, a list of ATOMs in which the
    // notification type may stand at any place. A property that is missing or of another type
    // comes back without values, and a window that has gone without a reply; both give false.
    const auto cardinal = [c](xcb_window_t w, xcb_atom_t property, xcb_atom_t type, xcb_atom_t wanted) {
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 32), nullptr);
        bool found = false;
        if (reply) {
            const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
            // The length is in bytes and each value takes four, so a list of two atoms reports 8
            // and the loop runs twice. The request asks for at most 32 values.
            for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
                found = found || values[i] == wanted;
            free(reply);
        }
        return found;
    };
    // The search's result, shared by all levels of the recursion. While it is empty the search
    // goes on; the first match fills it and ends the loops at each level above.
    QRect area;
    // Walks the window tree from the root, because a window manager may put a client's window
    // inside a frame of its own. With depth 0 for the root's children and a further step taken
    // while depth < 3, windows up to four levels below the root are looked at. It is a
    // std::function because the lambda has to call itself.
    std::function<void(xcb_window_t, int)> visit = [&](xcb_window_t parent, int depth) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
        // A window can be destroyed between being listed and being asked about; its branch is then
        // simply left out.
        if (!tree)
            return;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && area.isEmpty(); ++i) {
            const xcb_window_t w = children[i];
            auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
            // Viewable means that the window and all its ancestors are mapped. One that is not can
            // have no viewable window below it, so its whole branch is passed over.
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (!viewable)
                continue;
            // Process and type must match on the same window: another window of Velmo, or a
            // notification of another program, is not the HUD.
            if (cardinal(w, wmPid, XCB_ATOM_CARDINAL, uint32_t(pid)) && cardinal(w, windowType, XCB_ATOM_ATOM, notification)) {
                auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
                // The geometry's own x and y are relative to the parent, which may be a frame.
                // Translating the window's point 0,0 to the root gives the place on screen that
                // the screenshot needs.
                auto* place = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
                // Without both replies the area stays empty, and the search goes on with the next
                // window.
                if (geometry && place)
                    area = QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
                free(geometry);
                free(place);
            } else if (depth < 3) {
                visit(w, depth + 1);
            }
        }
        free(tree);
    };
    visit(root, 0);
    xcb_disconnect(c);
    QScreen* screen = QGuiApplication::primaryScreen();
    // An empty area means that no mapped HUD was found. That is an ordinary answer, since callers
    // either poll until it appears or expect it to be gone.
    if (area.isEmpty() || !screen)
        return false;
    // The same measure as in showsDrawing: a HUD that is mapped but not yet painted gives false.
    const QImage shot = screen->grabWindow(0).toImage();
    area = area.intersected(shot.rect());
    int drawn = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            drawn += qGray(shot.pixel(x, y)) > 60;
    return drawn > 200;
}


} // namespace

// Follows what a later launch does when Velmo already runs: it passes its request to the first
// process and ends with 0. A bare launch counts as opening Velmo again, a launch with a link as
// that link. The checks are made in the first process's output, since that is where the request
// has to arrive.
TEST(VelmoProcess, ASecondLaunchHandsOverAndExits)
{
    Velmo first;
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();

    // Started after the first one reported ready, so that there is no doubt about which of the two
    // is the running instance.
    Velmo second;
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.constData();
    ASSERT_TRUE(first.waitFor(QStringLiteral("Velmo was opened again")));
    // No window is open yet: the settings are asked for, once.
    EXPECT_EQ(first.count(QStringLiteral("Velmo was opened again: asking for the settings")), 1);

    Velmo withURL({QStringLiteral("velmo://show-sync-status")});
    ASSERT_TRUE(withURL.waitForExit());
    EXPECT_EQ(withURL.process.exitCode(), 0);
    ASSERT_TRUE(first.waitFor(QStringLiteral("URL received: velmo://show-sync-status")));
    EXPECT_EQ(first.count(QStringLiteral("URL received: velmo://show-sync-status")), 1);
    // Still one, from the bare launch: the launch with a link was not taken for a second opening.
    EXPECT_EQ(first.count(QStringLiteral("opened again")), 1);

    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit());
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
}

// The modal alerts of Velmo's process on screen.
int modalAlertsOf(qint64 pid)
{
    // The comparison's result is added as 0 or 1. Only visible windows are asked, one xprop run
    // for each, so an alert that has been closed no longer counts.
    int alerts = 0;
    for (const QString& window : visibleWindows(pid))
        alerts += windowProperty(window, QStringLiteral("_NET_WM_STATE")).contains(QLatin1String("_NET_WM_STATE_MODAL"));
    return alerts;
}

// A sync failure's alert, opened by a link, is up when a flood of links
// comes: the 200 requests for the same alert are coalesced with it, and the
// item links are followed while it stays up.
TEST(VelmoProcess, OneLaunchsFloodOfLinksIsCoalescedAndCapped)
{
    // A home of its own gives this Velmo its own runtime folder, and with it a socket path that
    // the test can work out below.
    const QString home = freshHome(QStringLiteral("link-flood"));
    QProcessEnvironment env = velmoEnvironment(home);
    // Every upload to the sync location fails: the status link has a failure to show.
    const QString plan = home + QStringLiteral("/faults.json");
    {
        QFile file(plan);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"faults": [{"operation": "modifyRecords", "code": "quotaExceeded", "count": 100000}]})");
    }
    env.insert(QStringLiteral("VELMO_CLOUD_FOLDER"), home + QStringLiteral("/cloud"));
    env.insert(QStringLiteral("VELMO_CLOUD_FAULTS"), plan);
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    const qint64 pid = velmo.process.processId();
    // Must name the same place where the running Velmo listens, made up of its runtime folder, its
    // bundle id and the socket's file name. If one of these changes, each send() below returns
    // "not connected".
    const QString socketPath = home + QStringLiteral("/runtime/") + QStringLiteral(VELMO_BUNDLE_ID)
        + QStringLiteral("/instance.socket");
    // Speaks to the socket as a second launch would, but without starting a program: a header
    // line, the given lines, then "end". This is how 240 links can arrive as one message. It
    // returns the answer as text, so that a failed connection or a missing answer shows up as a
    // mismatch with "ok\n".
    const auto send = [&](const QByteArray& lines) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(10000))
            return QByteArray("not connected");
        socket.write("velmo-instance 1\n" + lines + "end\n");
        socket.flush();
        QByteArray answer;
        // Ends at the first newline, which closes the answer, or once 10 s pass with nothing new;
        // in that case the incomplete text is returned.
        while (!answer.contains('\n') && socket.waitForReadyRead(10000))
            answer += socket.readAll();
        return answer;
    };
    // The status link opens the alert once the failure is known (before, it
    // has nothing to show).
    const QString statusReceived = QStringLiteral("URL received: velmo://show-sync-status");
    // Looks first and sends afterwards, so no further request goes out once the alert is seen. How
    // many requests were sent before that depends on how soon the failed upload is known.
    const auto askUntilTheAlertIsUp = [&] {
        if (modalAlertsOf(pid) == 1)
            return true;
        send("url velmo://show-sync-status\n");
        return false;
    };
    ASSERT_TRUE(testsupport::waitUntil(askUntilTheAlertIsUp, 60000)) << "the sync failure's alert\n"
                                                                     << velmo.output.constData();
    // The requests made so far vary from run to run, so the number is kept and the later checks
    // compare with it instead of with a fixed count.
    const int statusRequests = velmo.count(statusReceived);

    // 200 times the same request and 40 different item links in one message.
    QByteArray flood;
    for (int i = 0; i < 200; ++i)
        flood += "url velmo://show-sync-status\n";
    for (int i = 0; i < 40; ++i)
        flood += "url velmo://item?checksum=missing-" + QByteArray::number(i) + "\n";
    // The answer confirms that the message was received, not that each link in it is followed: 240
    // links arrive here and most of them are dropped.
    EXPECT_EQ(send(flood), "ok\n");
    const QString notFound = QStringLiteral("PasteItem not found for deep link");
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("were already waiting"))) << velmo.output.constData();
    // A later message is handled after the first, in order.
    EXPECT_EQ(send("url velmo://item?checksum=the-last-one\n"), "ok\n");
    // 17 is 16 links of the flood plus the one sent after it. Waiting for "at least 17" leaves it
    // to the exact check below to show that none of the other 24 was followed.
    ASSERT_TRUE(testsupport::waitUntil([&] { return velmo.count(notFound) >= 17; }, 30000)) << velmo.output.constData();
    saveScreen(QStringLiteral("link-flood-behind-the-alert.png"));
    EXPECT_EQ(modalAlertsOf(pid), 1) << "the links were followed while the alert stayed up";
    EXPECT_EQ(velmo.count(statusReceived), statusRequests) << "the open alert stands for the flood's requests";
    EXPECT_EQ(velmo.count(notFound), 17) << "16 links of the flood and the later one";
    // The numbers add up to the flood: 200 repeated status requests, 16 item links followed and 24
    // dropped make 240.
    EXPECT_TRUE(velmo.output.contains("200 were already waiting and 24 over the 16")) << velmo.output.constData();

    // Escape answers the alert, and no other stands behind it.
    for (const QString& window : visibleWindows(pid)) {
        // xdotool sends the key to the window that has the focus, so the alert has to be activated
        // before Escape is pressed.
        if (windowProperty(window, QStringLiteral("_NET_WM_STATE")).contains(QLatin1String("_NET_WM_STATE_MODAL")))
            ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"),
                                                {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}));
    }
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return modalAlertsOf(pid) == 0; }, 30000)) << "the alert went";
    // One more item link shows that links are still followed with the alert gone: 17 + 1 = 18. By
    // the time it is logged, a status request left over from the flood would have raised the count
    // or opened a second alert.
    EXPECT_EQ(send("url velmo://item?checksum=after-the-alert\n"), "ok\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return velmo.count(notFound) >= 18; }, 30000)) << velmo.output.constData();
    EXPECT_EQ(modalAlertsOf(pid), 0);
    EXPECT_EQ(velmo.count(statusReceived), statusRequests);
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
}

// The link reaches the first process, which looks for the item and reports that there is none.
// That report is the proof that the link was followed, and it must hold nothing of the query.
TEST(VelmoProcess, ASecondLaunchsItemLinkIsFollowed)
{
    Velmo first;
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();
    // Two different values in the query, checked one by one below, so that a log line which leaves
    // out just one of them is noticed.
    Velmo second({QStringLiteral("velmo://item?checksum=no-such-item&recordID=secret-record")});
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitCode(), 0);
    ASSERT_TRUE(first.waitFor(QStringLiteral("PasteItem not found for deep link: velmo://item"))) << first.output.constData();
    EXPECT_FALSE(first.output.contains("secret-record")) << "links are logged without their query";
    EXPECT_FALSE(first.output.contains("no-such-item"));
    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit());
    EXPECT_EQ(first.process.exitCode(), 0);
}

// One launch for each way of ending, with the flags read while Velmo runs and again after its end.
// The rows share one settings suite on purpose: the first row leaves "ended normally" as true, so
// the second row's check on the running session shows that a start sets it back to false.
TEST(VelmoProcess, SessionFlagsAfterEachWayOfEnding)
{
    struct Row {
        const char* what;
        int signal;
        bool normalExit;
        Flags flags;
    };
    const std::vector<Row> rows{
        {"log-out or shutdown (SIGTERM)", SIGTERM, true, {true, false}},
        {"Ctrl+C (SIGINT)", SIGINT, true, {true, false}},
        {"the terminal closed (SIGHUP)", SIGHUP, true, {true, false}},
        {"killed (SIGKILL): the next launch sees an unexpected end", SIGKILL, false, {false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Velmo velmo;
        ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
        EXPECT_EQ(readFlags(), (Flags{false, false})) << "a running session is not yet ended normally";
        velmo.signal(row.signal);
        ASSERT_TRUE(velmo.waitForExit());
        // QProcess reports a process killed by a signal as CrashExit. A signal that Velmo handles
        // ends in an ordinary exit, so the three handled ones give NormalExit and SIGKILL does
        // not. The exit code has a meaning only for a normal exit, hence the condition below.
        EXPECT_EQ(velmo.process.exitStatus() == QProcess::NormalExit, row.normalExit);
        if (row.normalExit)
            EXPECT_EQ(velmo.process.exitCode(), 0);
        EXPECT_EQ(readFlags(), row.flags);
    }
}

// The journal of a run syncing to a folder: "app.launch" with the version,
// system and resources, and the first sync's fetch and upload.
TEST(VelmoProcess, TheJournalHoldsTheLaunchAndTheSyncOperations)
{
    // A fresh home starts with an empty journal, which is what allows the launch event to be
    // counted exactly further down.
    const QString home = freshHome(QStringLiteral("diagnostics"));
    QProcessEnvironment env = velmoEnvironment(home);
    env.insert(QStringLiteral("VELMO_CLOUD_FOLDER"), home + QStringLiteral("/cloud"));
    // The journal's events by name, each as its JSON object.
    const auto events = [&] {
        QMultiMap<QString, QJsonObject> byName;
        // The journal holds one JSON object per line. The empty piece after the last newline, or a
        // line that is still being written, does not parse, gives an empty object and is left out.
        for (const QByteArray& line : journalOf(home).split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (!event.isEmpty())
                byName.insert(event.value(QStringLiteral("name")).toString(), event);
        }
        return byName;
    };
    // The values sit two levels down, under "metadata" and then "values". A missing level gives an
    // empty object, so a check on an event without metadata fails in its expectation and not in
    // this lookup.
    const auto metadataOf = [](const QJsonObject& event) {
        return event.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("values")).toObject();
    };

    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            // One reading of the journal serves both questions. Calling events() twice would read
            // and parse all files twice for each poll.
            const auto all = events();
            return all.contains(QStringLiteral("sync.fetch")) && all.contains(QStringLiteral("sync.modify"));
        },
        60000))
        << journalOf(home).constData();
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);

    // Read again after the exit, so that the checks see the finished journal and not the state at
    // which the wait happened to stop.
    const auto all = events();
    // An ASSERT, since the lines below take the launch event's values and would have nothing to
    // look at without it.
    ASSERT_EQ(all.count(QStringLiteral("app.launch")), 1);
    const QJsonObject launch = metadataOf(all.value(QStringLiteral("app.launch")));
    EXPECT_EQ(launch.value(QStringLiteral("channel")).toString(), QStringLiteral("OFFICIAL"));
    EXPECT_FALSE(launch.value(QStringLiteral("version")).toString().isEmpty());
    EXPECT_TRUE(launch.value(QStringLiteral("system")).toString().contains(QStringLiteral("kernel")));
    EXPECT_GT(launch.value(QStringLiteral("memoryTotalBytes")).toDouble(), 0);
    EXPECT_TRUE(launch.contains(QStringLiteral("diskAvailableBytes")));

    const QJsonObject fetch = all.value(QStringLiteral("sync.fetch"));
    EXPECT_EQ(fetch.value(QStringLiteral("level")).toString(), QStringLiteral("info"));
    EXPECT_EQ(fetch.value(QStringLiteral("outcome")).toString(), QStringLiteral("success"));
    // The two kinds of operation carry different fields: a fetch reports deleted records, an
    // upload saved ones.
    EXPECT_TRUE(metadataOf(fetch).contains(QStringLiteral("deletedRecords")));
    EXPECT_FALSE(metadataOf(fetch).contains(QStringLiteral("savedRecords")));
    // The first upload carries the default lists.
    const QJsonObject upload = metadataOf(all.value(QStringLiteral("sync.modify")));
    EXPECT_GT(upload.value(QStringLiteral("savedRecords")).toDouble(), 0);
    // The default of true makes a missing field fail the check: the upload has to state that it
    // was not a partial success.
    EXPECT_EQ(upload.value(QStringLiteral("partialSuccess")).toBool(true), false);
    // Both steps ran: nothing was left out of the launch.
    for (const char* step : {"Launch step B1 ", "Launch step C4.6 "})
        EXPECT_FALSE(velmo.output.contains(step)) << step;
}

// With neither display variable set there is no session to connect to. The exit must be Velmo's
// own, with a sentence and code 1; NormalExit rules out an end by a signal, such as the abort Qt
// makes when no platform plug-in can start.
TEST(VelmoProcess, WithoutADisplayVelmoSaysItNeedsX11)
{
    QProcessEnvironment env = velmoEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velmo.process.exitCode(), 1);
    EXPECT_TRUE(velmo.output.contains("Velmo needs an X11 session")) << velmo.output.constData();
}

// Unlike the test above, DISPLAY stays as it is. The wish for Wayland in QT_QPA_PLATFORM is then
// passed over, and the start gets as far as the ready message.
TEST(VelmoProcess, AskingForWaylandStillRunsOnX11)
{
    QProcessEnvironment env = velmoEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
}

// Builds a real store, overwrites one page in its middle and starts Velmo on it. Three things must
// hold: one message in the log and one alert, a process that keeps running, and a file that is
// byte for byte what it was before the launch.
TEST(VelmoProcess, ADamagedStoreShowsOneAlertAndVelmoKeepsRunning)
{
    const QString folder = storeFolder();
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/Velmo.sqlite");
    // The store folder is the shared one, not a fresh home's, so a store left there by an earlier
    // test is removed first.
    QFile::remove(path);
    {
        // Lives in a block of its own, so that the store is closed again before its file is
        // damaged.
        PersistenceController writer(QStringLiteral("Velmo"), path);
        QCoro::waitFor(writer.setupContainer(false));
        auto& context = *writer.viewContext();
        // 300 texts of 1500 characters make at least 450,000 bytes, so the file spans many pages
        // and its middle lies far from the first one.
        for (int i = 0; i < 300; ++i)
            context.insertNewObject(PasteItem::entityName)->setValue(QStringLiteral("text"), QString(1500, QChar(u'd')));
        context.save();
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Integer division rounds half the size down to the start of a 4096-byte block. A file of
    // 1,000,000 bytes gives 500,000, then 122 whole blocks, then offset 499,712. The write below
    // thus replaces one complete block and leaves its neighbours alone.
    file.seek(file.size() / 2 / 4096 * 4096);
    file.write(QByteArray(4096, '\x44'));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Read back from the disk after the write, as the reference for the comparison at the end.
    const QByteArray damaged = file.readAll();
    file.close();

    Velmo velmo;
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("the history store could not be opened"))) << velmo.output.constData();
    // The alert is a window of its own on the X server.
    QString windowId;
    // xdotool prints one window id per line. The loop keeps the text of the last search, and the
    // number of lines in it is the number of alerts.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("could not open")});
        search.waitForFinished(5000);
        windowId = QString::fromUtf8(search.readAllStandardOutput()).trimmed();
        return !windowId.isEmpty();
    }, 20000));
    EXPECT_EQ(windowId.split(QLatin1Char('\n')).size(), 1) << "told once";
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QImage shot = screen->grabWindow(0).toImage();
    ASSERT_FALSE(shot.isNull());
    shot.save(testsupport::homePath() + QStringLiteral("/store-failure-screen.png"));
    // The picture always goes to the test's home; a second copy is saved where
    // VELMO_SCREENSHOT_DIR points, if it is set.
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        shot.save(dir + QStringLiteral("/store-failure-screen.png"));

    EXPECT_TRUE(velmo.running());
    EXPECT_EQ(velmo.count(QStringLiteral("the history store could not be opened")), 1);
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
    // Compared after the exit, so that anything written while Velmo closes down would show as
    // well.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), damaged) << "the damaged store is kept as it was";
    file.close();
    // Other tests use the same store folder, and a damaged file left there would give them the
    // alert too.
    QFile::remove(path);
}

// The folder that should hold the store can be entered but not written to. Velmo has to say so
// once, name the folder, write one journal record and keep running, without creating a store there
// or in another place.
TEST(VelmoProcess, AReadOnlyStoreFolderIsToldOnceAndNothingMovesElsewhere)
{
    // Permissions mean nothing to root (CI runs as root): Velmo runs as nobody.
    ASSERT_EQ(::geteuid(), 0u) << "this test drops privileges and needs root to do so";
    const QString home = testsupport::homePath() + QStringLiteral("/nobody-home");
    // Made while still root. The folders have to exist before ownership is handed over below,
    // because the store folder's parent tree is then no longer this user's.
    for (const char* sub : {"/.config", "/.local/share", "/.cache", "/runtime"})
        ASSERT_TRUE(QDir().mkpath(home + QLatin1String(sub)));
    const QString documents = storeFolder(home);
    ASSERT_TRUE(QDir().mkpath(documents));
    // The order inside the command counts: chown -R first gives the whole home to user 65534, then
    // the modes are set. 0755 on the outer folder lets that user pass through it, 0700 keeps the
    // runtime folder private to its owner, and 0500 on the store folder allows reading and
    // entering but no new files.
    ASSERT_EQ(::system(qPrintable(QStringLiteral("chown -R 65534:65534 '%1' && chmod 0755 '%2' && chmod 0700 '%1/runtime' "
                                                 "&& chmod 0500 '%3'")
                                      .arg(home, testsupport::homePath(), documents))),
              0);

    QProcessEnvironment env = velmoEnvironment(home);
    // The offscreen platform needs no X server, so there is no alert window to look for; this test
    // goes by the log and the journal.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    giveSanitizerSuppressionsTo(env, home);
    // setpriv is put in front of the program and drops user, group and the additional groups
    // before Velmo begins. --clear-groups matters because groups inherited from root could still
    // grant access.
    Velmo velmo({}, env, kProgram,
                {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                 QStringLiteral("--clear-groups")});
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("the history store could not be opened"))) << velmo.output.constData();
    EXPECT_TRUE(velmo.output.contains(documents.toUtf8())) << "the message names the folder";

    // One journal record with the error's domain and code.
    QByteArray journal;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // Kept outside the lambda, so the checks below look at the same reading that ended the
        // wait.
        journal = journalOf(home);
        return journal.contains("persistence.store-fail");
    }, 20000)) << velmo.output.constData();
    EXPECT_EQ(journal.count("persistence.store-fail"), 1);
    EXPECT_TRUE(journal.contains("errorDomain"));
    EXPECT_TRUE(journal.contains("errorCode"));

    EXPECT_TRUE(velmo.running());
    EXPECT_EQ(velmo.count(QStringLiteral("the history store could not be opened")), 1);
    // Looks for the file itself, since a store that was created and then failed would leave it
    // behind.
    EXPECT_FALSE(QFile::exists(documents + QStringLiteral("/Velmo.sqlite")));
    EXPECT_FALSE(QFile::exists(home + QStringLiteral("/Documents"))) << "no store elsewhere";
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
}

// The history's disk fills up while Velmo runs: copies made in another
// program then fail to save. The user is told once, in words, for all of
// them; Velmo keeps running, and nothing stored before is lost.
TEST(VelmoProcess, AFullDiskDuringCopiesIsToldOnceAndLosesNothingStored)
{
    ASSERT_EQ(::geteuid(), 0u) << "mounting the small file system needs root (as in CI)";
    const QString home = freshHome(QStringLiteral("full-disk"));
    // Mounted before anything is written, so that the store lies on the small disk from the
    // beginning. Being declared ahead of Velmo and the reader, it is also destroyed after both,
    // and neither still has a file open on it by then.
    const testsupport::SmallDisk disk(storeFolder(home), "8m");
    ASSERT_TRUE(disk.isMounted()) << qPrintable(disk.error());
    const QString path = storeFolder(home) + QStringLiteral("/Velmo.sqlite");
    {
        // The 200 texts "kept 0" to "kept 199" are the stored history that must survive. The block
        // closes this store before Velmo opens the same file.
        PersistenceController writer(QStringLiteral("Velmo"), path);
        QCoro::waitFor(writer.setupContainer(false));
        auto& context = *writer.viewContext();
        for (int i = 0; i < 200; ++i)
            context.insertNewObject(PasteItem::entityName)->setValue(QStringLiteral("text"), QStringLiteral("kept %1").arg(i));
        context.save();
    }
    ASSERT_TRUE(installCopierEntry(home));

    Velmo velmo({}, velmoEnvironment(home));
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    testsupport::ForeignWindow copier("VelmoCopier", 4242);
    ASSERT_TRUE(copier.activate());
    ASSERT_TRUE(copyWithXclip(home + QStringLiteral("/clip-0.txt"), "copied while there was room"));
    // A first copy with room left shows that capturing works here, so the failures further down
    // can be put down to the full disk.
    ASSERT_TRUE(testsupport::waitUntil([&] { return journalCount(home, "pasteboard.capture") == 1; }, 30000))
        << velmo.output.constData();

    ASSERT_TRUE(disk.fill());
    // Copies over 32 KB: their content goes to a file of its own, for which
    // there is no room.
    for (int i = 0; i < 2; ++i) {
        QByteArray large;
        // Builds 200 * 1024 = 204,800 letters, well over the 32 KB. The start value depends on i,
        // so the two texts differ and the second is a new copy, not a repetition of the first.
        for (quint32 n = 2166136261u + i; large.size() < 200 * 1024;) {
            n = n * 16777619u ^ quint32(large.size());
            large += char('a' + n % 26);
        }
        ASSERT_TRUE(copyWithXclip(home + QStringLiteral("/clip-%1.txt").arg(i + 1), large));
        // Waits for this copy's failure before the next copy is made: 1 after the first round, 2
        // after the second. This way two separate failures have really happened when the single
        // message is counted.
        ASSERT_TRUE(testsupport::waitUntil([&] { return journalCount(home, "pasteboard.save-fail") == i + 1; }, 30000))
            << velmo.output.constData();
    }
    EXPECT_TRUE(velmo.running());
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
    // All it said, read to its end.
    EXPECT_EQ(velmo.count(QStringLiteral("copies are not being saved (the disk is full)")), 1) << velmo.output.constData();
    // The shorter text also matches the longer one above. With both counts at 1 there is no
    // further message that gives another reason.
    EXPECT_EQ(velmo.count(QStringLiteral("copies are not being saved")), 1) << "one message for one full disk";
    EXPECT_FALSE(velmo.output.contains("ErrorDomain")) << "no raw domain and code for people";

    // Room again: everything stored before is there, and nothing of the
    // failed copies.
    QFile::remove(disk.path() + QStringLiteral("/filler"));
    // Opened once Velmo has ended and the filler file is gone, so what it finds is what the store
    // itself holds.
    PersistenceController reader(QStringLiteral("Velmo"), path);
    QCoro::waitFor(reader.setupContainer(false));
    QSet<QString> texts;
    for (const auto& item : reader.viewContext()->fetch(PasteItem::fetchRequest()))
        texts.insert(item->value(QStringLiteral("text")).toString());
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(texts.contains(QStringLiteral("kept %1").arg(i))) << i;
    EXPECT_TRUE(texts.contains(QStringLiteral("copied while there was room")));
    // 201 is the 200 earlier texts and the copy made while there was room. A trace of a failed
    // copy with any other text, an empty one included, would make it 202.
    EXPECT_EQ(texts.size(), 201);
}

// A script's copy with no window active was skipped for want of a source,
// and an excluded program's copy made while another window was active was
// stored as that window's.
TEST(VelmoProcess, ACopyIsStoredWithTheProgramThatOwnsTheClipboard)
{
    const QString home = freshHome(QStringLiteral("copy-source"));
    // An excluded program that copies without a window of its own.
    const QString vault = home + QStringLiteral("/velmo-vault-script");
    // The same program under another file name. That name is how the copier differs from the plain
    // xclip used further down, and it is the identifier in the exclude rule.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/xclip"), vault));
    ASSERT_TRUE(installCopierEntry(home));
    ASSERT_TRUE(QDir().mkpath(storeFolder(home)));
    const QString path = storeFolder(home) + QStringLiteral("/Velmo.sqlite");
    {
        PersistenceController writer(QStringLiteral("Velmo"), path);
        QCoro::waitFor(writer.setupContainer(false));
        auto& context = *writer.viewContext();
        // An exclude rule is two linked objects: the application, known by its identifier, and the
        // rule that points to it. Both are saved before Velmo starts.
        const platform::ObjectPtr app = context.insertNewObject(Application::entityName);
        app->setValue(QStringLiteral("bundleID"), QStringLiteral("velmo-vault-script"));
        const platform::ObjectPtr rule = context.insertNewObject(ExcludeRule::entityName);
        rule->setValue(QStringLiteral("enabled"), true);
        rule->setToOne(QStringLiteral("app"), app);
        context.save();
    }

    // Copiers run in the foreground: the process that connected serves the
    // copy (a forking xclip's connecting process is gone by then).
    std::vector<std::unique_ptr<QProcess>> copiers;
    // A copier serves its text until it is stopped, so it would stay behind if the test ended
    // early. The guard runs on each way out, a failed ASSERT included, and, being declared after
    // the list, before the list is destroyed.
    const auto stopCopiers = qScopeGuard([&] {
        for (auto& copier : copiers) {
            copier->kill();
            copier->waitForFinished(5000);
        }
    });
    // xclip reads the text from its standard input and needs the end of it, so the channel is
    // closed after writing. The process is kept in the list even when it did not start; the caller
    // learns about that from the result.
    auto copyBy = [&](const QString& program, const QByteArray& text) {
        auto copier = std::make_unique<QProcess>();
        copier->start(program, {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        const bool started = copier->waitForStarted(5000);
        copier->write(text);
        copier->closeWriteChannel();
        copiers.push_back(std::move(copier));
        return started;
    };

    QProcessEnvironment env = velmoEnvironment(home);
    // Copies count once the monitor runs: it says so.
    env.insert(QStringLiteral("QT_LOGGING_RULES"),
               env.value(QStringLiteral("QT_LOGGING_RULES")) + QStringLiteral(";app.velmo.Velmo.AppDelegate.debug=true"));
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("Start check clipboard timer"))) << velmo.output.constData();
    platform::x11::Connection* x11 = platform::x11::Connection::shared();
    // A click on the empty desktop: no program's window is active (the
    // window manager may still name a window an earlier test closed).
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("1550"),
                                                                    QStringLiteral("950"), QStringLiteral("click"), QStringLiteral("1")}));
    // Waits until the active window, if there is one, belongs to no known program. Just then does
    // the next copy show that the source is found without the help of a window.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !platform::applicationForWindow(x11, platform::activeWindow(x11)).isValid(); }, 10000));
    ASSERT_TRUE(copyBy(QStringLiteral("xclip"), "copied by a script"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return journalCount(home, "pasteboard.capture") == 1; }, 30000))
        << velmo.output.constData();

    // The excluded program copies while another program's window is active.
    testsupport::ForeignWindow copier("VelmoCopier", 4242);
    ASSERT_TRUE(copier.activate());
    // The window in front belongs to VelmoCopier, the clipboard to the excluded program. The rule
    // applies only if the source is taken from the clipboard's owner.
    ASSERT_TRUE(copyBy(vault, "a password from the vault"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return journalCount(home, "pasteboard.skip") == 1; }, 30000))
        << velmo.output.constData();
    // The skip must be for the exclusion. A copy passed over for want of a source would also count
    // as a skip, but for another reason.
    EXPECT_TRUE(journalOf(home).contains("appExclusion")) << journalOf(home).right(4000).constData();
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());

    PersistenceController reader(QStringLiteral("Velmo"), path);
    QCoro::waitFor(reader.setupContainer(false));
    // Text to source. Comparing the whole map checks three things at once: the script's copy is
    // there, it is attributed to xclip, and the excluded text is not stored under any program.
    QMap<QString, QString> sources;
    for (const auto& item : reader.viewContext()->fetch(PasteItem::fetchRequest()))
        sources.insert(item->value(QStringLiteral("text")).toString(), item->value(QStringLiteral("appBundleID")).toString());
    EXPECT_EQ(sources, (QMap<QString, QString>{{QStringLiteral("copied by a script"), QStringLiteral("xclip")}}));
}

// The test process plays an instance that holds the lock and does not respond. A new launch must
// give up with code 1 and a message before it opens the history.
TEST(VelmoProcess, AnInstanceThatDoesNotAnswerIsNeverSharedWith)
{
    // The lock is held, but nobody listens: the store must not be opened twice.
    const QString folder = platform::SingleInstance::runtimeFolder(QStringLiteral(VELMO_BUNDLE_ID));
    // Held by this process in the runtime folder that its own environment gives, which is the one
    // the Velmo below must share for the lock to be in its way.
    QLockFile lock(folder + QStringLiteral("/instance.lock"));
    ASSERT_TRUE(lock.tryLock(0));
    Velmo velmo;
    // The longer limit leaves time for the attempt to reach the lock's holder before Velmo gives
    // up.
    ASSERT_TRUE(velmo.waitForExit(30000));
    EXPECT_EQ(velmo.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velmo.process.exitCode(), 1);
    EXPECT_TRUE(velmo.output.contains("did not answer")) << velmo.output.constData();
    EXPECT_FALSE(velmo.output.contains(kReady.toUtf8()));
    lock.unlock();
}

TEST(VelmoProcess, TheInstanceLockOutlivesADayOldSleepAndOneCopyCountsOnce)
{
    const QString home = freshHome(QStringLiteral("sleep"));
    // A logind of the test's own on a private bus. Velmo is led to it by DBUS_SYSTEM_BUS_ADDRESS,
    // so the sleep signals below reach this Velmo without the machine's system bus. The bus is
    // declared before Velmo and so outlives it.
    PrivateLogindBus bus;
    ASSERT_TRUE(bus.start(QStringLiteral("process-logind")));
    QProcessEnvironment env = velmoEnvironment(home);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
    // The clean-up's summary line tells when the one at start is over.
    env.insert(QStringLiteral("QT_LOGGING_RULES"),
               env.value(QStringLiteral("QT_LOGGING_RULES")) + QStringLiteral(";app.velmo.Velmo.AppDelegate.debug=true"));
    // The copy comes from a window of another program, known by its desktop entry.
    ASSERT_TRUE(installCopierEntry(home));

    Velmo first({}, env);
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();
    // The left-over file may be created only once the clean-up at start is over; otherwise that
    // one could take it, and the removal would say nothing about the clean-up after waking.
    ASSERT_TRUE(first.waitFor(QStringLiteral("Clean tmp folder"))) << first.output.constData();
    const QString runtime = home + QStringLiteral("/runtime/") + QStringLiteral(VELMO_BUNDLE_ID);
    const QString lock = runtime + QStringLiteral("/instance.lock");
    const QString oldTemporary = runtime + QStringLiteral("/tmp/left-over");
    QFile leftOver(oldTemporary);
    ASSERT_TRUE(leftOver.open(QIODevice::WriteOnly));
    leftOver.close();
    // A laptop suspended a day after Velmo started.
    for (const QString& path : {lock, runtime + QStringLiteral("/instance.socket"), oldTemporary})
        ASSERT_EQ(::system(qPrintable(QStringLiteral("touch -h -a -m -d '2 days ago' '%1'").arg(path))), 0) << qPrintable(path);
    // logind sends true before the system sleeps and false after it wakes, so these two lines are
    // a whole sleep.
    emit bus.logind.PrepareForSleep(true);
    emit bus.logind.PrepareForSleep(false);
    // The clean-up after wake takes what is old in the temporary folder, and only that.
    ASSERT_TRUE(first.waitFor(QStringLiteral("Remove file at ") + oldTemporary)) << first.output.constData();
    EXPECT_FALSE(QFile::exists(oldTemporary));
    // The lock was given the same old date as the left-over file. It stays because it lies outside
    // the temporary folder, not because of its age.
    EXPECT_TRUE(QFile::exists(lock));
    EXPECT_FALSE(first.output.contains("instance.lock"));

    // That the lock file still exists is not enough: a second launch shows that it still does its
    // work and leads to the running process.
    Velmo second({}, env);
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.constData();
    EXPECT_FALSE(second.output.contains(kReady.toUtf8())) << "the second never opened the history";
    EXPECT_TRUE(first.waitFor(QStringLiteral("Velmo was opened again")));
    EXPECT_TRUE(QFile::exists(lock)) << "the second launch left the first one's lock in place";

    // One copy in another program: one capture, by the one running Velmo.
    copyOnceAndEnd(first, home, 4242, "copied once");
}

// The socket in the runtime folder cannot bring these two together, since each session has its
// own. What they share is the store, so the second launch has to find the first one through that.
// Once the first has ended, the store is free for the other session.
TEST(VelmoProcess, ALaunchWithAnotherRuntimeFolderHandsOverToTheVelmoOfItsStore)
{
    const QString home = freshHome(QStringLiteral("two-runtimes"));
    ASSERT_TRUE(installCopierEntry(home));
    Velmo first({}, velmoEnvironment(home));
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();

    // The same home from su, ssh or cron: another runtime folder, the same store.
    QProcessEnvironment other = velmoEnvironment(home);
    const QString otherRuntime = home + QStringLiteral("/runtime-of-another-session");
    ASSERT_TRUE(QDir().mkpath(otherRuntime));
    // A runtime folder has to be accessible to its owner alone; mkpath gives no such promise, as
    // it follows the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(otherRuntime).constData(), 0700), 0);
    other.insert(QStringLiteral("XDG_RUNTIME_DIR"), otherRuntime);
    // Carries a link, so that its arrival in the first process proves the hand-over, beyond the
    // second one merely ending.
    Velmo second({QStringLiteral("velmo://show-sync-status")}, other);
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.constData();
    EXPECT_FALSE(second.output.contains(kReady.toUtf8())) << "the second never opened the history";
    EXPECT_TRUE(first.waitFor(QStringLiteral("URL received: velmo://show-sync-status"))) << first.output.constData();

    // If both processes had been watching the clipboard, this one copy would be captured twice.
    // The call also ends the first Velmo, which the third launch below depends on.
    copyOnceAndEnd(first, home, 4243, "copied beside two sessions");

    // The store's lock went with the first: a launch from the other session now runs.
    Velmo third({}, other);
    ASSERT_TRUE(third.waitFor(kReady)) << third.output.constData();
    third.signal(SIGTERM);
    ASSERT_TRUE(third.waitForExit());
}

// The same situation as with the lock in the runtime folder, but here the claim lies on the store.
// The test writes the lock file as a Velmo of another session would and then lets nobody answer at
// the socket it names.
TEST(VelmoProcess, AStoreHeldByAVelmoThatDoesNotAnswerIsNeverShared)
{
    const QString home = freshHome(QStringLiteral("store-held"));
    const QString folder = storeFolder(home);
    ASSERT_TRUE(QDir().mkpath(folder));
    // A Velmo of another session holds the store and no longer listens.
    QFile lock(folder + QStringLiteral("/instance.lock"));
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    // The lock belongs to the open file, so it is held until `lock` is closed at the end of the
    // test. LOCK_NB makes a lock held by someone else fail at once instead of waiting.
    ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
    // Two lines: the holder's process id and the path of its socket. The id is this test's own, a
    // live process, and it must appear in Velmo's message; the socket is never created, so
    // connecting to it cannot succeed.
    lock.write(QByteArray::number(::getpid()) + '\n' + QFile::encodeName(home + QStringLiteral("/gone.socket")) + '\n');
    // QFile buffers what is written. Without this the file could still be empty when Velmo reads
    // it.
    lock.flush();
    Velmo velmo({}, velmoEnvironment(home));
    ASSERT_TRUE(velmo.waitForExit(30000));
    EXPECT_EQ(velmo.process.exitCode(), 1);
    EXPECT_TRUE(velmo.output.contains("process " + QByteArray::number(::getpid()) + " uses the history in"))
        << velmo.output.constData();
    EXPECT_FALSE(velmo.output.contains(kReady.toUtf8()));
}

// Rules that cannot finish in time must not let their copy through, and must not hold up the
// copies that follow. Slow and plain copies alternate, so each plain one comes right after a slow
// one.
TEST(VelmoProcess, SlowContentRulesKeepTheirCopiesOutAndLoseNoOther)
{
    const QString home = freshHome(QStringLiteral("slow-rules"));
    ASSERT_TRUE(installCopierEntry(home));
    {
        // Five patterns that backtrack without end on a long run of one letter.
        ContentExcludeRuleStore rules(appGroupSuite(home), home);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const char* pattern : {"(a+)+$", "(a|aa)+$", "(a*)*b$", "(aa|a)+$", "(a+)+b$"})
            ASSERT_TRUE(rules.addRule(ContentExcludeRule(QUuid::createUuid(), ContentExcludeRuleKind::textRegex,
                                                         QString::fromLatin1(pattern), std::nullopt, true, false,
                                                         std::nullopt, now, now, home)));
    }
    Velmo velmo({}, velmoEnvironment(home));
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    testsupport::ForeignWindow copier("VelmoCopier", 4244);
    ASSERT_TRUE(copier.activate());

    // Ten copies 300 ms apart, every other one 30 KB of "a" followed by "!".
    const QByteArray slow = QByteArray(30 * 1024, 'a') + '!';
    for (int i = 0; i < 10; ++i) {
        // Started before the copy, so the 300 ms run from one copy's start to the next; the time
        // xclip takes is part of them.
        const QDeadlineTimer pace(300);
        // Odd rounds copy a short numbered text and even rounds the slow one. For i from 0 to 9
        // that makes five of each, the two counts expected below.
        ASSERT_TRUE(copyWithXclip(home + QStringLiteral("/clip-%1.txt").arg(i),
                                  i % 2 ? "plain copy " + QByteArray::number(i) : slow));
        // Waits with events being handled, so that this process's own connections stay responsive.
        // The lower bound of 1 ms covers a timer that runs out between the check and this call.
        while (!pace.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, int(std::max<qint64>(1, pace.remainingTime())));
    }
    const auto captures = [&] { return journalCount(home, "pasteboard.capture"); };
    const auto ruleSkips = [&] { return int(journalOf(home).count("\"contentExclusion\"")); };
    // Each copy ends either as a capture or as a skip by a rule, so the sum of 10 says that all
    // have been dealt with. The split into 5 and 5 is checked afterwards.
    ASSERT_TRUE(testsupport::waitUntil([&] { return captures() + ruleSkips() >= 10; }, 60000))
        << captures() << " captures, " << ruleSkips() << " skips\n" << velmo.output.constData();
    EXPECT_EQ(captures(), 5) << "every plain copy is stored";
    EXPECT_EQ(ruleSkips(), 5) << "a rule out of time keeps its copy out";
    // Five slow copies, one message: the user is not told again for each copy.
    EXPECT_EQ(velmo.count(QStringLiteral("takes too long to check")), 1) << velmo.output.constData();
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
}

TEST(VelmoProcess, ARuntimeFolderTooLongForASocketIsToldAndAShortOneUsed)
{
    const QString home = freshHome(QStringLiteral("long-runtime"));
    QProcessEnvironment env = velmoEnvironment(home);
    // A Unix socket's path has room for 108 bytes on Linux. "/runtime-" and the 100 letters
    // already make 109, whatever the length of the home in front of them.
    const QString runtime = home + QStringLiteral("/runtime-") + QString(100, QLatin1Char('r'));
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // The short folder is made in the temporary folder: this test's own.
    const QString temporary = home + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(temporary));
    // Both launches get the same variable, and the second must work out the same short folder from
    // it, or it would find no running Velmo.
    env.insert(QStringLiteral("TMPDIR"), temporary);

    Velmo first({}, env);
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();
    EXPECT_TRUE(first.output.contains("is too long a path for a local socket")) << first.output.constData();
    // The message alone would not show that the short folder works. A second launch that reaches
    // the first one through it does.
    Velmo second({}, env);
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.constData();
    EXPECT_TRUE(first.waitFor(QStringLiteral("Velmo was opened again"))) << first.output.constData();
    EXPECT_FALSE(second.output.contains("seems to be running")) << second.output.constData();
    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit());
    EXPECT_EQ(first.process.exitCode(), 0);
}

TEST(VelmoProcess, DamagedSettingsAreToldOnceWithWhereTheOldFileWent)
{
    const QString home = freshHome(QStringLiteral("damaged-settings"));
    // Named here, not opened: this process would watch the file and set it aside itself.
    const QString path = home + QStringLiteral("/.config/") + kAppGroup + QStringLiteral("/Defaults.json");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Cut off in the middle of a value, as after an interrupted write, so it cannot be parsed. The
    // same bytes are expected in the file that was set aside.
    file.write("{\"firstLaunched\": tru");
    file.close();

    Velmo velmo({}, velmoEnvironment(home));
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("Settings were damaged and reset"))) << velmo.output.constData();
    QString windows;
    // The pattern is anchored at both ends, so only a window titled exactly "Velmo" ends the wait.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        windows = runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                               QStringLiteral("--name"), QStringLiteral("^Velmo$")}).trimmed();
        return !windows.isEmpty();
    }, 20000)) << velmo.output.constData();
    saveScreen(QStringLiteral("settings-reset.png"));
    const QDir folder = QFileInfo(path).absoluteDir();
    // The old file is looked for by its name with ".damaged-" and some ending. Exactly one must
    // exist: none would mean the old settings were lost, two that they were set aside twice.
    const QStringList kept = folder.entryList({QFileInfo(path).fileName() + QStringLiteral(".damaged-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << qPrintable(folder.entryList().join(u' '));
    EXPECT_TRUE(velmo.output.contains(folder.filePath(kept.front()).toUtf8())) << "the log names where the old file went";
    QFile old(folder.filePath(kept.front()));
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("{\"firstLaunched\": tru"));
    EXPECT_EQ(velmo.count(QStringLiteral("Settings were damaged and reset")), 1);
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);

    // The next start finds sound settings: nothing to tell.
    Velmo again({}, velmoEnvironment(home));
    ASSERT_TRUE(again.waitFor(kReady)) << again.output.constData();
    EXPECT_FALSE(again.output.contains("Settings were damaged")) << again.output.constData();
    again.signal(SIGTERM);
    ASSERT_TRUE(again.waitForExit());
}

// The settings are prepared so that this start stops at the crash-loop prompt. A SIGTERM that
// arrives while the prompt waits for an answer must still end Velmo in the normal way and leave
// the settings as after an ordinary quit.
TEST(VelmoProcess, SigtermDuringTheCrashLoopPromptEndsVelmo)
{
    const QString home = freshHome(QStringLiteral("crash-loop"));
    {
        auto suite = appGroupSuite(home);
        suite->setBool(QStringLiteral("crashLoop.tripped"), true);
        suite->setString(QStringLiteral("crashLoop.trippedReason"), QStringLiteral("quick_exits"));
        const double now = double(QDateTime::currentSecsSinceEpoch());
        // Three exits, 30, 20 and 10 seconds ago, in ascending order and given as seconds since
        // the epoch.
        suite->set(QStringLiteral("crashLoop.trippedExitDates"), QVariantList{now - 30, now - 20, now - 10});
        // Writes the values out before the launch; until then they may exist only in this
        // process's copy.
        suite->synchronize();
    }
    Velmo velmo({}, velmoEnvironment(home));
    // This line in the log marks the moment from which the prompt is due. A signal sent earlier
    // would test an ordinary quit during start-up.
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("Helper stopped relaunching"))) << velmo.output.constData();
    velmo.signal(SIGTERM);
    // The quit's own bound is 2.5 s; this only keeps a stuck test from hanging.
    ASSERT_TRUE(velmo.waitForExit()) << velmo.output.constData();
    EXPECT_EQ(velmo.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velmo.process.exitCode(), 0);
    EXPECT_FALSE(velmo.output.contains(kReady.toUtf8())) << "nothing starts after the quit";
    auto suite = appGroupSuite(home);
    EXPECT_TRUE(suite->boolValue(QStringLiteral("lastSessionTerminatedNormally")));
    // The state is cleared although nobody answered the prompt, so the quit does not carry the
    // tripped flag over to the next start.
    EXPECT_FALSE(suite->boolValue(QStringLiteral("crashLoop.tripped")));
}

// With a tray, Velmo starts without a window. A second launch has to bring up something a person
// can work in, namely the settings.
TEST(VelmoProcess, WithATrayASecondLaunchShowsAWindowOfVelmo)
{
    // Started ahead of Velmo, so that a tray is already there when Velmo looks for one, and kept
    // until the end of the test.
    testsupport::TrayHost tray;
    ASSERT_TRUE(tray.start()) << "no tray from trayer: run scripts/install-deps.sh";

    const QString home = freshHome(QStringLiteral("tray"));
    Velmo first({}, velmoEnvironment(home));
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();
    // The status item is in the tray, and nothing else of Velmo is on screen.
    EXPECT_FALSE(first.output.contains("no system tray")) << first.output.constData();
    EXPECT_FALSE(first.output.contains("No status item")) << first.output.constData();
    // The tray icon may itself be one of the visible windows; isWorkWindow leaves it out by its
    // size.
    for (const QString& window : visibleWindows(first.process.processId()))
        EXPECT_FALSE(isWorkWindow(window)) << "only the tray icon so far";

    Velmo second({}, velmoEnvironment(home));
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.constData();
    ASSERT_TRUE(first.waitFor(QStringLiteral("Velmo was opened again"))) << first.output.constData();
    EXPECT_TRUE(first.output.contains("Velmo was opened again: asking for the settings")) << first.output.constData();
    // Polled, since the log line shows that the settings were asked for, not that their window is
    // on screen.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const QStringList windows = visibleWindows(first.process.processId());
        return std::any_of(windows.begin(), windows.end(), isWorkWindow);
    }, 30000)) << "the settings window is on screen";
    saveScreen(QStringLiteral("reopen-with-tray.png"));

    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit());
    EXPECT_EQ(first.process.exitCode(), 0);
}

// The libraries of the copy sound and of the network's TLS and reachability
// are mapped only when used: not after start-up, with the update check and
// the release notes fetch done (they run in child processes); the sound's
// once a copy has been captured.
TEST(VelmoProcess, SoundTlsAndImageLibrariesAreLoadedOnlyWhenUsed)
{
    const QString home = freshHome(QStringLiteral("lazy-libraries"));
    ASSERT_TRUE(installCopierEntry(home));
    // Both feeds at a local port whose connections are counted, then closed:
    // each fetch fails once it has tried.
    QTcpServer feeds;
    ASSERT_TRUE(feeds.listen(QHostAddress::LocalHost));
    int tries = 0;
    // One signal can stand for several waiting connections, so the loop takes them all. Each is
    // cut off at once, before any TLS can be agreed; deleteLater leaves the freeing to the event
    // loop, because the code runs inside the server's signal.
    QObject::connect(&feeds, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = feeds.nextPendingConnection()) {
            ++tries;
            socket->abort();
            socket->deleteLater();
        }
    });
    // listen() was given no port, so the system chose a free one, and it has to be asked for here.
    const QString feed = QStringLiteral("https://127.0.0.1:%1/").arg(feeds.serverPort());
    QProcessEnvironment env = velmoEnvironment(home);
    env.insert(QStringLiteral("VELMO_UPDATE_FEED_URL"), feed + QStringLiteral("feed.xml"));
    env.insert(QStringLiteral("VELMO_RELEASE_NOTES_FEED"), feed + QStringLiteral("notes.json"));
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    const qint64 pid = velmo.process.processId();
    // The kernel's list of the files mapped into the process, which includes its shared libraries.
    // If the process has gone the result is empty.
    const auto maps = [pid] {
        QFile file(QStringLiteral("/proc/%1/maps").arg(pid));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The ids of Velmo's direct child processes. Linux lists a child under the thread that started
    // it, so all the thread folders are read; looking at the main thread alone could miss one
    // started from a worker.
    const auto children = [pid] {
        QByteArray all;
        for (const QFileInfo& task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(task.filePath() + QStringLiteral("/children"));
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll().trimmed();
        }
        return all;
    };
    // Two tries, one for each feed, and the message of the failed check. Both conditions are
    // needed, as a connection arrives here before Velmo has dealt with its failure.
    ASSERT_TRUE(testsupport::waitUntil([&] { return tries >= 2 && velmo.output.contains("Update check failed"); }, 60000))
        << tries << " tries\n" << velmo.output.constData();
    ASSERT_TRUE(testsupport::waitUntil([&] { return children().isEmpty(); }, 30000)) << "the fetches have ended";
    const QByteArray started = maps();
    // An empty list would contain none of the libraries and so pass all the checks below without
    // showing anything.
    ASSERT_FALSE(started.isEmpty());
    // Qt loads every image-format plug-in at the first image it decodes;
    // the panel made at start decodes none.
    for (const char* library : {"libssl", "libcrypto", "/tls/", "/networkinformation/", "libQt6Multimedia", "velmo_sound",
                                "libpulse", "/imageformats/"})
        EXPECT_FALSE(started.contains(library)) << library << " is mapped after start-up";

    testsupport::ForeignWindow copier("VelmoCopier", 4242);
    ASSERT_TRUE(copier.activate());
    ASSERT_TRUE(copyWithXclip(home + QStringLiteral("/clip.txt"), "a copy with a sound"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return journalCount(home, "pasteboard.capture") == 1; }, 30000))
        << velmo.output.constData();
    // The counterpart of the checks above: it shows that these names do appear in the list once
    // the library is in use, so their absence before had a meaning.
    EXPECT_TRUE(testsupport::waitUntil([&] { return maps().contains("libQt6Multimedia") && maps().contains("velmo_sound"); }, 30000))
        << "the copy sound's player is loaded at the first sound";
    EXPECT_FALSE(maps().contains("libssl"));
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
}

TEST(VelmoProcess, AStartHintWhoseShortcutAnotherProgramHoldsSaysSoAndNoHintCoversAnAlert)
{
    // Another program holds Ctrl+Shift+V before Velmo starts.
    platform::x11::Connection other;
    ASSERT_TRUE(other.isOpen());
    platform::x11::Keyboard keyboard(&other);
    // X grabs keys by keycode, and which keycode gives "v" depends on the keyboard layout, so it
    // is looked up rather than written down.
    const auto keycode = keyboard.keycodeForKeysym('v');
    ASSERT_TRUE(keycode);
    const uint16_t mods = platform::keys::X11Control | platform::keys::X11Shift;
    // The checked form waits for the server's verdict; a null result means the grab succeeded. The
    // server gives one key combination on a window to one client, so Velmo's own attempt at it
    // must now fail.
    ASSERT_EQ(xcb_request_check(other.xcb(), xcb_grab_key_checked(other.xcb(), 1, other.root(), mods, *keycode,
                                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
              nullptr);
    const QString home = freshHome(QStringLiteral("shortcut-taken"));
    Velmo velmo({}, velmoEnvironment(home));
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("Ctrl+Shift+V is taken by another program. Start Velmo again to change it.")))
        << velmo.output.constData();
    EXPECT_FALSE(velmo.output.contains("Press Ctrl+Shift+V to open Velmo"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return hudOnScreen(velmo.process.processId()); }, 30000));
    saveScreen(QStringLiteral("start-hint-shortcut-taken.png"));
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    // Released only after Velmo has ended, so the shortcut cannot become free in the middle of the
    // first part.
    xcb_ungrab_key(other.xcb(), *keycode, other.root(), mods);
    // Sends the request on and waits for the server, so that the shortcut is really free for the
    // launch that follows.
    other.sync();

    // Settings found damaged put an alert up at start: no hint over it.
    const QString damaged = freshHome(QStringLiteral("hint-and-alert"));
    const QString settings = damaged + QStringLiteral("/.config/") + kAppGroup + QStringLiteral("/Defaults.json");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(settings).absolutePath()));
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not settings");
    file.close();
    Velmo withAlert({}, velmoEnvironment(damaged));
    // Waiting for this line makes the check below mean something: the decision about the hint has
    // been taken, so "the HUD says" is not just late.
    ASSERT_TRUE(withAlert.waitFor(QStringLiteral("no start hint over the window"))) << withAlert.output.constData();
    EXPECT_FALSE(withAlert.output.contains("the HUD says")) << withAlert.output.constData();
    withAlert.signal(SIGTERM);
    ASSERT_TRUE(withAlert.waitForExit());
}

// With no tray there is no icon to click, so the start hint is what tells people how to open
// Velmo. It has to be visible, and it has to make way for the panel.
TEST(VelmoProcess, WithoutATrayTheStartHintIsOnScreenUntilThePanelOpens)
{
    const QString home = freshHome(QStringLiteral("no-tray"));
    Velmo velmo({}, velmoEnvironment(home));
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("Press Ctrl+Shift+V to open Velmo"))) << velmo.output.constData();
    EXPECT_TRUE(testsupport::waitUntil([&] { return hudOnScreen(velmo.process.processId()); }, 30000))
        << "the HUD is on screen";
    saveScreen(QStringLiteral("start-hint-without-tray.png"));
    // The shortcut opens the panel, and the hint (up for five seconds) goes
    // before the panel shows: it never covers it.
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+shift+v")}));
    // The window must be both large enough to work in and painted, since a panel that is mapped
    // but still black is not yet of use to anyone.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        for (const QString& window : visibleWindows(velmo.process.processId()))
            if (isWorkWindow(window) && showsDrawing(window))
                return true;
        return false;
    }, 30000)) << "the panel is on screen";
    // Asked once, not polled: the hint has to be gone already at the moment the panel is seen.
    // Waiting here would also accept one that ran out later.
    EXPECT_FALSE(hudOnScreen(velmo.process.processId())) << "the hint went when the panel opened";
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
    // A first run without a sync location has nothing to warn about, and no
    // line names another platform's cloud service.
    for (const char* word : {"iCloud", "CloudKit", "No sync location is set"})
        EXPECT_FALSE(velmo.output.contains(word)) << word << "\n" << velmo.output.constData();
}

// Goes the whole way a click on a link goes: Velmo's desktop entry names the program and the
// scheme, xdg-open finds it and starts Velmo with the link, and that launch hands the link to the
// running one.
TEST(VelmoProcess, XdgOpenHandsALinkToTheRunningVelmo)
{
    const QString home = freshHome(QStringLiteral("xdg-open"));
    // Used for Velmo and for xdg-open alike, so that the entry written by the one is found by the
    // other.
    const QProcessEnvironment env = velmoEnvironment(home);
    Velmo first({}, env);
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();
    // The home is fresh and the test installs nothing here, so the entry can come only from
    // Velmo's own start.
    const QString entryPath = home + QStringLiteral("/.local/share/applications/") + QStringLiteral(VELMO_BUNDLE_ID)
        + QStringLiteral(".desktop");
    QFile entry(entryPath);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << qPrintable(entryPath);
    const QString text = QString::fromUtf8(entry.readAll());
    // The path is the resolved one, without symbolic links, and %u is the desktop entry field that
    // takes a single link.
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=") + QFileInfo(kProgram).canonicalFilePath() + QStringLiteral(" %u")))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("MimeType=x-scheme-handler/velmo;"))) << qPrintable(text);

    QProcess open;
    open.setProcessEnvironment(env);
    open.setProcessChannelMode(QProcess::MergedChannels);
    open.start(QStringLiteral("xdg-open"), {QStringLiteral("velmo://show-sync-status")});
    ASSERT_TRUE(open.waitForStarted(5000)) << "xdg-open is missing: run scripts/install-deps.sh";
    ASSERT_TRUE(first.waitFor(QStringLiteral("URL received: velmo://show-sync-status")))
        << first.output.constData() << open.readAll().constData();
    // The result is not checked, as the link's arrival has been seen already. The wait is for a
    // second delivery: it would have to arrive before xdg-open ends to be counted below.
    testsupport::waitUntil([&] { return open.state() == QProcess::NotRunning; }, 30000);
    EXPECT_EQ(first.count(QStringLiteral("URL received: velmo://show-sync-status")), 1);

    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit());
    EXPECT_EQ(first.process.exitCode(), 0);
}

TEST(VelmoProcess, ADisplayWithoutAServerIsToldAndEndsWithOne)
{
    // Looks for a display number that no local server uses, from 999 downwards. If
    // /tmp/.X11-unix/X999 exists, 998 is tried, and so on. The number is then part of the expected
    // message.
    int number = 999;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
        --number;
    QProcessEnvironment env = velmoEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(number));
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitStatus(), QProcess::NormalExit) << velmo.output.constData();
    EXPECT_EQ(velmo.process.exitCode(), 1);
    EXPECT_TRUE(velmo.output.contains(QStringLiteral("no X server answers at DISPLAY=:%1").arg(number).toUtf8()))
        << velmo.output.constData();
}

// The link is turned down by the launch that carries it, with code 1 and a reason of its own. The
// running Velmo must come through it unharmed, which the third launch shows.
TEST(VelmoProcess, AnOverLongLinkIsToldAndTheRunningVelmoKeepsRunning)
{
    Velmo first;
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();
    // 70 * 1024 = 71,680 letters in addition to the start of the link.
    Velmo second({QStringLiteral("velmo://item?checksum=") + QString(70 * 1024, QLatin1Char('a'))});
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitCode(), 1);
    EXPECT_TRUE(second.output.contains("the link is too long")) << second.output.constData();
    EXPECT_FALSE(second.output.contains("did not answer"));
    EXPECT_FALSE(second.output.contains(kReady.toUtf8()));

    // The running one still answers the next launch.
    Velmo third({QStringLiteral("velmo://show-sync-status")});
    ASSERT_TRUE(third.waitForExit());
    EXPECT_EQ(third.process.exitCode(), 0);
    EXPECT_TRUE(first.waitFor(QStringLiteral("URL received: velmo://show-sync-status")));
    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit());
    EXPECT_EQ(first.process.exitCode(), 0);
}

// The welcome window of a first start, once it is on screen; empty when it does not come.
QString welcomeWindow(qint64 pid)
{
    // Filled by the polling below, whose result is not needed: after 30 s without a match it is
    // still empty, and that is what callers check. A title alone is not enough, the window must
    // also be painted, so that it can take a click and a screenshot.
    QString found;
    testsupport::waitUntil([&] {
        for (const QString& window : visibleWindows(pid))
            if (windowProperty(window, QStringLiteral("WM_NAME")).contains(QLatin1String("Welcome to Velmo"))
                && showsDrawing(window))
                found = window;
        return !found.isEmpty();
    }, 30000);
    return found;
}

// Continue, clicked where a person clicks it: centred, 50 px above the bottom.
bool clickContinue(const QString& window)
{
    // The coordinates are relative to the window's upper left corner and fit a window 900 wide and
    // 583 high: 450 is its middle, 533 is 50 above its bottom. They have to change together with
    // the window's size. True means that xdotool ran, not that the button reacted, so callers look
    // at the effect.
    return testsupport::runProgram(QStringLiteral("xdotool"),
                                   {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("450"),
                                    QStringLiteral("533"), QStringLiteral("click"), QStringLiteral("1")});
}

TEST(VelmoProcess, TheFirstStartShowsTheWelcomeAndTheNextDoesNot)
{
    const QString home = freshHome(QStringLiteral("welcome"));
    QProcessEnvironment env = velmoEnvironment(home);
    // With the variable gone from Velmo's environment, the settings in the fresh home decide
    // whether this is a first start.
    env.remove(QStringLiteral("firstLaunched"));
    {
        Velmo velmo({}, env);
        ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
        const QString window = welcomeWindow(velmo.process.processId());
        ASSERT_FALSE(window.isEmpty()) << velmo.output.constData();
        saveScreen(QStringLiteral("welcome-first-start.png"));
        // The welcome and no release note: the only work window.
        QStringList work;
        for (const QString& w : visibleWindows(velmo.process.processId()))
            if (isWorkWindow(w))
                work << w;
        EXPECT_EQ(work, QStringList({window}));
        // Showing the welcome does not yet end the first launch; the flag is set after Continue.
        // An unanswered welcome must therefore leave it false.
        EXPECT_FALSE(appGroupSuite(home)->boolValue(QStringLiteral("firstLaunched")));
        ASSERT_TRUE(clickContinue(window));
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return appGroupSuite(home)->boolValue(QStringLiteral("firstLaunched")); }, 30000));
        // The stored flag and the closed window are two results of the same click, and either
        // could fail without the other.
        EXPECT_TRUE(testsupport::waitUntil([&] { return !visibleWindows(velmo.process.processId()).contains(window); }));
        velmo.signal(SIGTERM);
        ASSERT_TRUE(velmo.waitForExit());
    }
    Velmo again({}, env);
    // Runs in the same home with the same environment, so the flag written by the first run is the
    // only thing that can make the difference.
    ASSERT_TRUE(again.waitFor(QStringLiteral("Not the first start: no welcome"))) << again.output.constData();
    ASSERT_TRUE(again.waitFor(kReady));
    EXPECT_FALSE(again.output.contains("Welcome closed"));
    again.signal(SIGTERM);
    ASSERT_TRUE(again.waitForExit());
    EXPECT_EQ(again.process.exitCode(), 0);
}

TEST(VelmoProcess, AfterTheFirstLaunchAnUnexpectedEndLeadsToTheKeepRunningSuggestion)
{
    const QString home = freshHome(QStringLiteral("first-launch"));
    QProcessEnvironment env = velmoEnvironment(home);
    // Given as "false" so that the suggestion is not held back in this environment.
    env.insert(QStringLiteral("suppressKeepBackgroundRunningSuggestion"), QStringLiteral("false"));
    env.remove(QStringLiteral("firstLaunched"));
    const auto journal = [&] { return journalOf(home); };
    // The first launch ends unexpectedly too, but there was no earlier one.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Velmo velmo({}, env);
        ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
        if (run == 0) {
            // The first launch is over once its welcome is closed.
            const QString welcome = welcomeWindow(velmo.process.processId());
            ASSERT_FALSE(welcome.isEmpty());
            ASSERT_TRUE(clickContinue(welcome));
            ASSERT_TRUE(testsupport::waitUntil([&] { return appGroupSuite(home)->boolValue(QStringLiteral("firstLaunched")); },
                                               30000));
            // Checked once the welcome has been answered, when this start has had time to write
            // such a record. There was no session before it, so there is nothing to report.
            EXPECT_FALSE(journal().contains("app.previous-session-unexpected"));
        } else {
            // The second run finds what the first one's SIGKILL left behind: an earlier launch,
            // and a session that never noted its end.
            ASSERT_TRUE(testsupport::waitUntil([&] { return journal().contains("app.previous-session-unexpected"); }, 30000));
        }
        // SIGKILL cannot be handled, so Velmo has no chance to record a normal end. SIGTERM here
        // would leave the second run with nothing unexpected to report.
        velmo.signal(SIGKILL);
        ASSERT_TRUE(velmo.waitForExit());
    }
}

// A later start after an update: the note the manifest holds for this build
// is shown once; the next start does not show it again.
TEST(VelmoProcess, ADueReleaseNoteIsShownOnceAfterStart)
{
    const QString home = freshHome(QStringLiteral("release-notes"));
    // The cached manifest, read as the feed (no network), and a baseline below the note.
    const QString folder = home + QStringLiteral("/.cache/") + QStringLiteral(VELMO_BUNDLE_ID) + QStringLiteral("/ReleaseNotes");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile manifest(folder + QStringLiteral("/manifest.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write(R"({"schemaVersion": 1, "notes": [{"id": "rn-1", "publishedAt": "2026-01-10T10:00:00Z",
        "presentation": "auto", "targets": {"macos": {"minBuild": 1}}, "title": {"en": "What's New in Velmo"},
        "subtitle": {"en": "Lists that sort themselves"},
        "highlights": [{"symbol": "star.fill", "tint": "orange", "title": {"en": "Smart Lists"},
                        "detail": {"en": "Copies gather by type, application or date."}},
                       {"symbol": "keyboard", "tint": "blue", "title": {"en": "Faster Shortcuts"},
                        "detail": {"en": "Paste the last item as plain text from anywhere."}}],
        "sections": [{"kind": "fixed", "items": [{"text": {"en": "The panel opens where the pointer is."}}]}]}]})");
    manifest.close();
    {
        // The same short change of XDG_CONFIG_HOME as in appGroupSuite, here for Velmo's own
        // settings suite instead of the one shared with the helper.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
        auto standard = platform::UserDefaults::suite(QStringLiteral(VELMO_BUNDLE_ID));
        qputenv("XDG_CONFIG_HOME", saved);
        ASSERT_TRUE(standard);
        // The note applies from build 1 on. A baseline of 0 lies below that, so the note counts as
        // new to this installation.
        standard->setInteger(QStringLiteral("releaseNotes.baselineBuild"), 0);
        standard->synchronize();
    }
    QProcessEnvironment env = velmoEnvironment(home);
    env.insert(QStringLiteral("VELMO_RELEASE_NOTES_FEED"), QUrl::fromLocalFile(manifest.fileName()).toString());
    // Appended after a semicolon, so the rules already in the variable stay in force. The messages
    // the test waits for are logged under this category.
    env.insert(QStringLiteral("QT_LOGGING_RULES"),
               env.value(QStringLiteral("QT_LOGGING_RULES")) + QStringLiteral(";app.velmo.Velmo.ReleaseNotes.info=true;app.velmo.Velmo.ReleaseNotes.debug=true"));
    // Waits as welcomeWindow does, for a window that has the right title and is painted; empty
    // after 30 s without one.
    const auto releaseNotesWindow = [](qint64 pid) {
        QString found;
        testsupport::waitUntil([&] {
            for (const QString& window : visibleWindows(pid))
                if (windowProperty(window, QStringLiteral("WM_NAME")).contains(QLatin1String("Release Notes"))
                    && showsDrawing(window))
                    found = window;
            return !found.isEmpty();
        }, 30000);
        return found;
    };
    {
        Velmo velmo({}, env);
        ASSERT_TRUE(velmo.waitFor(QStringLiteral("Presenting automatic release notes: rn-1"))) << velmo.output.constData();
        const QString window = releaseNotesWindow(velmo.process.processId());
        ASSERT_FALSE(window.isEmpty()) << velmo.output.constData();
        saveScreen(QStringLiteral("release-notes-after-update.png"));
        EXPECT_EQ(velmo.count(QStringLiteral("Presenting automatic release notes")), 1);
        velmo.signal(SIGTERM);
        ASSERT_TRUE(velmo.waitForExit());
    }
    Velmo again({}, env);
    // Manifest and baseline are as before, so it is what the first run stored that makes the note
    // no longer due. Waiting for this line means the decision has been made when the count is
    // taken.
    ASSERT_TRUE(again.waitFor(QStringLiteral("No release notes due"))) << again.output.constData();
    EXPECT_EQ(again.count(QStringLiteral("Presenting automatic release notes")), 0);
    again.signal(SIGTERM);
    ASSERT_TRUE(again.waitForExit());
}

// A smart list whose rule the store cannot run (made by another install or
// an older Velmo): its tab says so and why, not "No Matching Items", and its
// editor refuses to save the rule as it is.
TEST(VelmoProcess, ASmartListWhoseRuleTheStoreCannotRunSaysSoAndItsEditorRefusesIt)
{
    const QString home = freshHome(QStringLiteral("rule-cannot-run"));
    const QString path = storeFolder(home) + QStringLiteral("/Velmo.sqlite");
    ASSERT_TRUE(QDir().mkpath(storeFolder(home)));
    // A thousand conditions joined by "any" become one expression nested too deeply for SQLite,
    // which refuses it as too large. The rule is valid in form; it fails only when the store tries
    // to run it.
    FilterRule rule;
    rule.ruleName = QStringLiteral("Many words");
    rule.composeType = ComposeType::any;
    for (int i = 0; i < 1000; ++i)
        rule.predicateTypes << PredicateType::containText(QStringLiteral("word%1").arg(i));
    {
        PersistenceController writer(QStringLiteral("Velmo"), path);
        QCoro::waitFor(writer.setupContainer(false));
        auto& context = *writer.viewContext();
        // This item does match the rule, through "word7". An empty list that claimed "No Matching
        // Items" would thus be plainly untrue.
        context.insertNewObject(PasteItem::entityName)->setValue(QStringLiteral("text"), QStringLiteral("word7 is here"));
        // Creates the list directly in the store and not through the editor, which would refuse
        // such a rule.
        pastelist::createSmartList(rule, context);
        context.save();
    }
    QProcessEnvironment env = velmoEnvironment(home);
    // Makes Qt publish its accessibility tree without an assistive program running. The test finds
    // labels and menu entries through it.
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    testsupport::AccessibilityTree tree(velmo.process.processId());
    ASSERT_TRUE(testsupport::waitUntil([&] { return tree.published(); }, 30000)) << velmo.output.constData();
    // Returns a predicate that holds its own copy of the name, so it stays usable after the
    // argument has gone. Role and name must both match exactly, which keeps a button or a longer
    // text with the same words out.
    const auto labelled = [](const QString& name) {
        return [name](const testsupport::AccessibleNode& n) { return n.role == QLatin1String("label") && n.name == name; };
    };
    const auto containing = [](const QString& text) {
        return [text](const testsupport::AccessibleNode& n) { return n.name.contains(text); };
    };
    const auto clickAt = [](QPoint at, int button) { return journey::click(at, button); };

    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+shift+v")}));
    const std::optional<testsupport::AccessibleNode> tab = tree.waitFor(labelled(rule.ruleName), 30000);
    ASSERT_TRUE(tab) << qPrintable(testsupport::AccessibilityTree::describe(tree.snapshot()));
    ASSERT_TRUE(clickAt(tab->centre(), 1));
    ASSERT_TRUE(tree.waitFor(labelled(QStringLiteral("The Smart List's Rule Could Not Be Run")), 30000))
        << qPrintable(testsupport::AccessibilityTree::describe(tree.snapshot()));
    // Looked for without waiting, since the reason belongs to the same message as the title that
    // has just appeared.
    const std::optional<testsupport::AccessibleNode> why = tree.find(containing(QStringLiteral("The history could not run it: ")));
    ASSERT_TRUE(why) << qPrintable(testsupport::AccessibilityTree::describe(tree.snapshot()));
    EXPECT_TRUE(why->name.contains(QStringLiteral("too large"))) << qPrintable(why->name);
    EXPECT_FALSE(tree.find(labelled(QStringLiteral("No Matching Items"))));
    saveScreen(QStringLiteral("rule-cannot-run.png"));

    // The tab's menu opens the editor; Save is refused with the reason. A
    // right click that a busy desktop lost is made again, as a person would.
    std::optional<testsupport::AccessibleNode> edit;
    // Runs until the menu entry is found or 30 s have passed. Each round either makes a new right
    // click or looks again for a menu that is already open.
    for (QDeadlineTimer deadline(30000); !edit && !deadline.hasExpired();) {
        // An open menu holds the pointer and keyboard. If the input is still not free after 3 s,
        // the last click did open the menu, just later than the wait for it; another click would
        // close it again.
        if (!testsupport::waitUntil(journey::inputFree, 3000)) {
            // The menu of the last click is open after all (it holds the input).
            edit = tree.waitFor(testsupport::menuEntryNamed(QStringLiteral("Edit List")), 3000);
            continue;
        }
        // Looked up again for each click, as the tab may have moved. In the next line `shown` is
        // tested first, so its centre is not read when the tab was not found.
        const std::optional<testsupport::AccessibleNode> shown = tree.find(labelled(rule.ruleName));
        ASSERT_TRUE(shown && clickAt(shown->centre(), 3));
        edit = tree.waitFor(testsupport::menuEntryNamed(QStringLiteral("Edit List")), 3000);
    }
    ASSERT_TRUE(edit) << qPrintable(testsupport::AccessibilityTree::describe(tree.snapshot()));
    ASSERT_TRUE(clickAt(edit->centre(), 1));
    // The editor of a thousand conditions: Return presses its Save.
    QString editor;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const QStringList found = runProgramOutput(QStringLiteral("xdotool"),
                                                       {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                        QStringLiteral("--name"), QStringLiteral("^Edit Smart List$")})
                                          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // value(0) gives an empty string for an empty list, so a search without a result
            // simply means another round.
            editor = found.value(0);
            return !editor.isEmpty();
        },
        60000))
        << velmo.output.constData();
    // Return goes to the focused window, so the editor has to be in front before the key is sent.
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), editor}));
    ASSERT_TRUE(journey::key(QStringLiteral("Return")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return modalAlertsOf(velmo.process.processId()) == 1; }, 30000))
        << "the save-failed alert\n" << velmo.output.constData();
    // The log must show that the rule was refused, and the next check that the reason is the
    // store's own error, not some other failed save that ends in the same kind of alert.
    EXPECT_TRUE(velmo.waitFor(QStringLiteral("Refused a smart list rule the store cannot run"))) << velmo.output.constData();
    EXPECT_TRUE(velmo.output.contains("Expression tree is too large")) << velmo.output.constData();
    saveScreen(QStringLiteral("rule-cannot-run-refused.png"));
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
}
