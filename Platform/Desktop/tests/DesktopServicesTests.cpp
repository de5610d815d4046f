#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Desktop/FileBookmark.h"
#include "Platform/Desktop/HotKeys.h"
#include "Platform/Desktop/LoginItems.h"
#include "Platform/Desktop/Processes.h"
#include "Platform/Desktop/ResourceSnapshot.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Desktop/SystemEvents.h"
#include "Platform/Desktop/Workspace.h"

#include "TestSupport/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace platform;

namespace {

QString home() { return testsupport::homePath(); }

// The assertion inside returns from this helper alone, so a failed open marks the test as failed
// but the caller carries on. The helper has to return void for that macro to compile.
void writeFile(const QString& path, const QByteArray& content)
{
    // Creates missing parent folders, so callers can name nested paths such as
    // fakeproc/pressure/memory directly.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Opening for writing truncates, so a second call replaces the content. The file is closed as
    // it leaves scope, which puts the bytes on disk before the caller goes on.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Gives a marker text for a file that can't be opened, so a comparison tells a missing file from
// an empty one.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// A stand-in for logind on a private bus.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // The read ends stay with this object for its lifetime; the write ends belong to whoever
    // received the locks.
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }
    // One entry for each lock handed out, oldest first. The last entry is the current lock and the
    // size tells how often a lock was taken.
    QList<int> readEnds;
    // The requests as "what:mode", for example "sleep:delay", in the order they came.
    QStringList modes;
    // True when the last lock handed out is still held by someone.
    bool lastLockHeld() const
    {
        // last() must not be called on an empty list; no lock handed out counts as none held.
        if (readEnds.isEmpty())
            return false;
        // Nothing is ever written to the pipe, so a poll without waiting returns 0 while some
        // write end is open. Once the last write end closes, poll reports a hang-up and returns 1,
        // even though just POLLIN was asked for.
        pollfd p{readEnds.last(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

public slots:
    // Called over the bus by its slot name, so name and argument types have to match logind's
    // method. The lock is the write end of a new pipe: the caller holds it by keeping the
    // descriptor open and releases it by closing it.
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode)
    {
        // Recorded before the pipe is made, so the request shows up even if the pipe fails.
        modes << what + QLatin1Char(':') + mode;
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        readEnds << fds[0];
        // The wrapper duplicates the descriptor, so the original is closed right after. Left open,
        // it would keep the pipe alive from this side and lastLockHeld() would report true after
        // the client had let go.
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }

    // Answers with the same path for whatever process is asked about; it has to equal
    // FakeSession::path, where the session object is registered.
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/_7")); }

signals:
    // The tests emit these directly; registering the object with its signals exported turns each
    // emission into a D-Bus signal.
    void PrepareForSleep(bool start);
    void PrepareForShutdown(bool start);
};

// The session of the stand-in logind: its properties, and their changes
// announced as logind does.
class FakeSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool Active MEMBER active)
    Q_PROPERTY(bool IdleHint MEMBER idleHint)
    Q_PROPERTY(bool LockedHint MEMBER lockedHint)
public:
    // Used both to register the object and as the sender path of the change signal, so a client
    // watching this path matches both.
    static inline const QString path = QStringLiteral("/org/freedesktop/login1/session/_7");
    // The defaults describe a session in use: active, not idle, not locked. A test that wants
    // another starting state sets it before registering the object.
    bool active = true;
    bool idleHint = false;
    bool lockedHint = false;

    // Changes a property and announces it by hand, since Qt D-Bus doesn't send PropertiesChanged
    // for exported properties on its own.
    void change(QDBusConnection& bus, const char* name, bool value)
    {
        // Set before the signal goes out, so a client that reads the property back on hearing the
        // signal gets the new value.
        setProperty(name, value);
        QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        // The standard arguments in their fixed order: the interface, the changed properties with
        // their values, and the names of properties changed without a value, here none.
        signal << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap{{QLatin1String(name), value}}
               << QStringList();
        bus.send(signal);
    }
};

// Gives each test a bus daemon of its own, so the machine's real logind and the other tests'
// registrations are out of reach.
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without forking the daemon stays the direct child of this process, so killing it in
        // TearDown reaches it. The address is printed to standard output, where SetUp reads it.
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        // Waits for a complete line; reading earlier could give a part of the address.
        ASSERT_TRUE(testsupport::waitUntil([&] { return daemon.canReadLine(); }, 10000));
        address = QString::fromUtf8(daemon.readLine().trimmed());
    }
    void TearDown() override
    {
        // Qt keeps connections by name. Dropping both names makes the next test connect to its own
        // daemon instead of being handed the connection to this one.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        daemon.kill();
        // Reaps the daemon, so the QProcess isn't destroyed while its process is still running.
        daemon.waitForFinished(5000);
    }
    QProcess daemon;
    QString address;
};

// Follows one sleep cycle: a lock is taken at start, held while willSleep is handled, released
// afterwards and taken afresh on waking. A shutdown announcement is then reported as a power-off
// and not as another sleep.
TEST_F(PrivateBus, SleepAndWakeArriveFromLogindWithADelayLock)
{
    FakeLogind logind;
    QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("fake-logind"));
    ASSERT_TRUE(server.isConnected());
    ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    // The well-known name is taken after the object is in place, so a client that finds the
    // service can call it at once.
    ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.login1")));

    SystemEvents events(QDBusConnection::connectToBus(address, QStringLiteral("client")));
    ASSERT_TRUE(events.isAvailable()) << events.statusText().toStdString();
    // The lock may arrive after construction, so it is awaited; the next check then expects
    // exactly one request so far.
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.holdsSleepDelay(); }, 10000));
    EXPECT_EQ(logind.modes, QStringList{QStringLiteral("sleep:delay")});

    bool lockHeldDuringWillSleep = false;
    // The lock is sampled inside the signal handler, because by the time the test looks again it
    // may already be released. This handler is connected before the spy, so it has run once the
    // spy counts the signal.
    QObject::connect(&events, &SystemEvents::willSleep, [&] { lockHeldDuringWillSleep = logind.lastLockHeld(); });
    QSignalSpy sleeps(&events, &SystemEvents::willSleep);
    QSignalSpy wakes(&events, &SystemEvents::didWake);
    QSignalSpy powerOffs(&events, &SystemEvents::willPowerOff);

    emit logind.PrepareForSleep(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sleeps.count() == 1; }, 10000));
    EXPECT_TRUE(lockHeldDuringWillSleep);  // our work ran before the system could sleep
    EXPECT_TRUE(testsupport::waitUntil([&] { return !logind.lastLockHeld(); }, 10000)); // then we let go

    emit logind.PrepareForSleep(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return wakes.count() == 1; }, 10000));
    // The count of two is needed as well as the held lock: it shows that a new pipe was handed out
    // after waking, rather than the first one still being open.
    EXPECT_TRUE(testsupport::waitUntil([&] { return logind.readEnds.size() == 2 && logind.lastLockHeld(); }, 10000));

    emit logind.PrepareForShutdown(true);
    EXPECT_TRUE(testsupport::waitUntil([&] { return powerOffs.count() == 1; }, 10000));
    // Still one sleep after the shutdown signal, so the two announcements aren't mixed up.
    EXPECT_EQ(sleeps.count(), 1);
}

// Starts from a locked session and changes one property at a time, checking that the signal's
// argument and isSessionActive() agree after each change.
TEST_F(PrivateBus, TheSessionIsActiveUntilItIsIdleOrLockedAsLogindSays)
{
    FakeLogind logind;
    FakeSession session;
    session.lockedHint = true;  // locked when Velmo starts
    QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("fake-logind"));
    ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(server.registerObject(FakeSession::path, &session, QDBusConnection::ExportAllProperties));
    // Both objects are registered before the name, so the client's first reading already finds the
    // session and its locked state.
    ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.login1")));

    SystemEvents events(QDBusConnection::connectToBus(address, QStringLiteral("client")));
    // The spy is attached after construction, so the wait succeeds if the first reading is
    // reported later by signal; a signal sent from within the constructor would be missed.
    QSignalSpy changes(&events, &SystemEvents::sessionActivityChanged);
    ASSERT_TRUE(testsupport::waitUntil([&] { return changes.count() == 1; }, 10000));
    EXPECT_FALSE(events.isSessionActive());

    // The expected result is Active and neither IdleHint nor LockedHint, with properties carrying
    // over from row to row. After the first row unlocks the session, IdleHint true makes it
    // inactive and IdleHint false active again. Rows have to flip the result: one that left it
    // unchanged would wait in vain for a signal.
    const struct {
        const char* property;
        bool value;
        bool active;
    } steps[] = {
        {"LockedHint", false, true},
        {"IdleHint", true, false},
        {"IdleHint", false, true},
        {"Active", false, false},  // another session has the seat
        {"Active", true, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.property) + (step.value ? " true" : " false"));
        // Taken afresh for each step, so the wait is for one more signal than before.
        const int before = changes.count();
        session.change(server, step.property, step.value);
        ASSERT_TRUE(testsupport::waitUntil([&] { return changes.count() == before + 1; }, 10000));
        EXPECT_EQ(changes.last().first().toBool(), step.active);
        EXPECT_EQ(events.isSessionActive(), step.active);
    }
}

// Covers two kinds of absence: a working bus on which nobody owns the logind name, and a bus that
// can't be reached. Both give an object that reports itself unavailable.
TEST_F(PrivateBus, WithoutLogindOrBusEventsAreUnavailable)
{
    SystemEvents noLogind(QDBusConnection::connectToBus(address, QStringLiteral("client")));
    EXPECT_FALSE(noLogind.isAvailable());
    EXPECT_TRUE(noLogind.statusText().startsWith(QLatin1String("unavailable")));

    SystemEvents noBus(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none")));
    EXPECT_FALSE(noBus.isAvailable());
    EXPECT_TRUE(noBus.statusText().startsWith(QLatin1String("unavailable")));
    // TearDown doesn't know this connection name, so it is released here.
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

// Uses an unreachable bus on purpose: the termination signal has to be reported without logind.
TEST(SystemEventsTermination, SigtermIsReported)
{
    SystemEvents events(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none2")));
    // Has to come before the kill below, since the default action of SIGTERM would end the whole
    // test program.
    SystemEvents::catchTermination();
    QSignalSpy spy(&events, &SystemEvents::terminationRequested);
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(testsupport::waitUntil([&] { return spy.count() == 1; }, 10000));
    QDBusConnection::disconnectFromBus(QStringLiteral("none2"));
}

TEST(SingleInstanceTest, ASecondLaunchHandsItsURLToTheFirst)
{
    // Each of these tests uses an id of its own, so their runtime folders, locks and sockets don't
    // meet.
    const QString id = QStringLiteral("app.velmo.Velmo.test");
    SingleInstance first(id);
    ASSERT_TRUE(first.claim());
    EXPECT_TRUE(first.isPrimary());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(SingleInstance::runtimeFolder(id)).constData(), &st), 0);
    // Masks off the file type bits and compares the permissions: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    QSignalSpy urls(&first, &SingleInstance::urlReceived);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    // The encoded blank in x%20y shows whether the address survives the hand-over unchanged.
    const QUrl url(QStringLiteral("velmo://item?checksum=0a1b2c3d&recordID=x%20y"));
    // -1 while the launch is running, then 1 if it became the primary instance or 0 if it handed
    // over. Atomic because the other thread writes it while this one polls.
    std::atomic<int> result{-1};
    std::thread second([&] {
        SingleInstance other(id);
        result = other.claim({url}) ? 1 : 0;
    });
    // The hand-over and the signal can finish in either order, so both are awaited. Joining first
    // would block the thread that has to answer the second launch.
    EXPECT_TRUE(testsupport::waitUntil([&] { return result != -1 && urls.count() == 1; }, 10000));
    second.join();
    EXPECT_EQ(result, 0);
    ASSERT_EQ(urls.count(), 1);
    EXPECT_EQ(urls.at(0).at(0).toUrl(), url);

    // A launch without a URL asks the first to come forward.
    std::thread third([&] {
        SingleInstance other(id);
        other.claim();
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return activations.count() == 1; }, 10000));
    third.join();

    // A peer speaking anything else is dropped without effect.
    QLocalSocket junk;
    junk.connectToServer(SingleInstance::runtimeFolder(id) + QStringLiteral("/instance.socket"));
    ASSERT_TRUE(junk.waitForConnected(5000));
    // Framed with a url line and an end line, but carrying a file address; it must not reach
    // urlReceived.
    junk.write("url file:///etc/passwd\nend\n");
    junk.flush();
    // The outcome of this wait isn't checked; it gives the first instance time to deal with the
    // message before the count is compared.
    testsupport::waitUntil([&] { return junk.state() == QLocalSocket::UnconnectedState; }, 3000);
    EXPECT_EQ(urls.count(), 1);
}

// The first link's receiver runs a loop of its own (a modal alert): the
// links behind it are handed on from that loop, in order, and the first one
// asked for again meanwhile is not opened twice.
TEST(SingleInstanceTest, AReceiverInAModalLoopDoesNotHoldTheLinksBehindIt)
{
    const QString id = QStringLiteral("app.velmo.Velmo.modal");
    SingleInstance first(id);
    ASSERT_TRUE(first.claim());
    const QUrl alert(QStringLiteral("velmo://show-sync-status"));
    const QList<QUrl> links{alert, QUrl(QStringLiteral("velmo://item?checksum=a")),
                            QUrl(QStringLiteral("velmo://item?checksum=b"))};
    QList<QUrl> received;
    // A copy taken before the alert closes, which shows that the later links came during the loop
    // and not after it.
    QList<QUrl> receivedWhileOpen;
    bool alertOpen = false;
    // Counts launches that handed over, that is, whose claim returned false.
    std::atomic<int> handedOver{0};
    QObject::connect(&first, &SingleInstance::urlReceived, [&](const QUrl& url) {
        // Recorded before the nested loop starts, so the alert's link comes first in the list.
        received << url;
        if (url != alert)
            return;
        alertOpen = true;
        QEventLoop modal;
        // An upper limit for the loop: if the links don't come, the test fails on its comparisons
        // instead of hanging.
        QTimer::singleShot(10000, &modal, &QEventLoop::quit);
        QTimer poll;
        // Closes the alert once three links have arrived and both launches have returned. Waiting
        // for the second launch keeps the alert up while its own link is asked for again.
        QObject::connect(&poll, &QTimer::timeout, &modal, [&] {
            if (received.size() >= 3 && handedOver == 2)
                modal.quit();
        });
        poll.start(5);
        modal.exec();
        receivedWhileOpen = received;
        alertOpen = false;
    });
    // The two launches run one after the other on one thread, so the repeated link is sent after
    // the first batch was accepted.
    std::thread second([&] {
        SingleInstance other(id);
        handedOver += other.claim(links) ? 0 : 1;
        // The alert's link again while it is up.
        SingleInstance again(id);
        handedOver += again.claim({alert}) ? 0 : 1;
    });
    // The limit is longer than the 10 seconds the alert may stay up, so a timed-out alert still
    // closes before this wait gives up.
    EXPECT_TRUE(testsupport::waitUntil([&] { return handedOver == 2 && !alertOpen && received.size() >= 3; }, 20000));
    second.join();
    EXPECT_EQ(receivedWhileOpen, links) << "the item links came while the alert was up";
    // A repeat that was opened again would add a fourth entry.
    EXPECT_EQ(received, links) << "the alert's link asked again while it was up was not opened again";
}

// With the lock file gone a newcomer could create a new one, so the lock alone doesn't settle who
// is primary. The second launch still has to reach the first and hand over.
TEST(SingleInstanceTest, ALostLockNeverLetsASecondInstanceRunAndIsTakenAgain)
{
    const QString id = QStringLiteral("app.velmo.Velmo.lostlock");
    SingleInstance first(id);
    ASSERT_TRUE(first.claim());
    const QString lock = SingleInstance::runtimeFolder(id) + QStringLiteral("/instance.lock");
    // A clean-up (or the user) removed the lock file of the running instance.
    ASSERT_TRUE(QFile::remove(lock));

    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    std::atomic<int> result{-1};
    std::thread second([&] {
        SingleInstance other(id);
        result = other.claim() ? 1 : 0;
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return result != -1 && activations.count() == 1; }, 10000));
    second.join();
    EXPECT_EQ(result, 0) << "the second launch handed over";
    ASSERT_TRUE(QFile::exists(lock)) << "the running instance took its lock again";
    // A second lock object on the same path; a zero timeout makes it fail at once if the lock is
    // taken.
    QLockFile probe(lock);
    EXPECT_FALSE(probe.tryLock(0));
    qint64 pid = 0;
    QString host, application;
    ASSERT_TRUE(probe.getLockInfo(&pid, &host, &application));
    // Both instances live in this process and share its pid, so this shows that the lock is held
    // from here; the result of 0 above shows which of them gave way.
    EXPECT_EQ(pid, QCoreApplication::applicationPid());
}

TEST(SingleInstanceTest, AnOverLongLinkIsRefusedAndTheRunningInstanceStillAnswers)
{
    const QString id = QStringLiteral("app.velmo.Velmo.longlink");
    SingleInstance first(id);
    ASSERT_TRUE(first.claim());
    QSignalSpy urls(&first, &SingleInstance::urlReceived);
    // The fixed part of the link is 22 characters. The first row goes past the link limit by those
    // 22. A single link of 51200 + 22 = 51222 characters is accepted, while two of them, 102444
    // together, are refused, so the message limit lies between.
    const struct {
        const char* what;
        QList<QUrl> links;
        bool tooLong;
    } rows[] = {
        {"one link over the limit",
         {QUrl(QStringLiteral("velmo://item?checksum=") + QString(SingleInstance::maximumLinkLength, u'a'))}, true},
        {"links that together pass the message limit",
         {QUrl(QStringLiteral("velmo://item?checksum=") + QString(50 * 1024, u'b')),
          QUrl(QStringLiteral("velmo://item?checksum=") + QString(50 * 1024, u'c'))},
         true},
        {"a long link within the limit", {QUrl(QStringLiteral("velmo://item?checksum=") + QString(50 * 1024, u'd'))}, false},
    };
    int received = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // 0 means handed over, 1 became primary, 2 refused as too long, 3 another error.
        std::atomic<int> result{-1};
        std::thread second([&] {
            SingleInstance other(id);
            // Caught inside the thread, because an exception leaving a thread's function ends the
            // program.
            try {
                result = other.claim(row.links) ? 1 : 0;
            } catch (const Error& e) {
                result = e.code() == DesktopError::TooLong ? 2 : 3;
            }
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return result != -1; }, 20000));
        second.join();
        EXPECT_EQ(result, row.tooLong ? 2 : 0);
        // Refused rows leave the expected count at 0 and the last row raises it to 1, which also
        // shows that the instance still answers after two refusals.
        if (!row.tooLong)
            ++received;
        testsupport::waitUntil([&] { return urls.count() == received; }, 5000);
        EXPECT_EQ(urls.count(), received);
    }
    EXPECT_TRUE(first.isPrimary());
}

// `Velmo --sync-location` tells the running instance, which answers; with
// none running the command hears so at once.
TEST(SingleInstanceTest, ASyncLocationChangeReachesTheRunningInstance)
{
    const QString id = QStringLiteral("app.velmo.Velmo.location-test");
    std::atomic<int> before{-1};
    // Can be joined at once: with no instance running, nothing on this thread has to answer.
    std::thread none([&] { before = int(SingleInstance::tellSyncLocationChanged(id, 5000)); });
    none.join();
    EXPECT_EQ(before, int(SingleInstance::Delivery::noneRunning));

    SingleInstance running(id);
    ASSERT_TRUE(running.claim());
    QSignalSpy changes(&running, &SingleInstance::syncLocationChanged);
    QSignalSpy activations(&running, &SingleInstance::activationRequested);
    std::atomic<int> delivery{-1};
    std::thread command([&] { delivery = int(SingleInstance::tellSyncLocationChanged(id, 10000)); });
    // Waiting here instead of joining leaves this thread free to answer the command. The limit is
    // longer than the command's own 10 seconds, so its own verdict comes first.
    EXPECT_TRUE(testsupport::waitUntil([&] { return delivery != -1; }, 15000));
    command.join();
    EXPECT_EQ(delivery, int(SingleInstance::Delivery::delivered));
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(activations.count(), 0) << "nothing comes forward for it";

    // An instance too busy to take the connection (its thread waits here) does not answer in time.
    std::atomic<int> late{-1};
    std::thread busy([&] { late = int(SingleInstance::tellSyncLocationChanged(id, 500)); });
    busy.join();
    EXPECT_EQ(late, int(SingleInstance::Delivery::noAnswer));
}

TEST(SingleInstanceTest, AFolderOfSomeoneElseIsRefused)
{
    // An id with path parts would lead out of the place where runtime folders are made, so it is
    // refused.
    EXPECT_THROW(SingleInstance::runtimeFolder(QStringLiteral("../escape")), Error);
    const QString folder = SingleInstance::runtimeFolder(QStringLiteral("loose"));
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    // Called for its effect on the existing folder, whose permissions were just opened to
    // everyone; the returned path is the same.
    SingleInstance::runtimeFolder(QStringLiteral("loose"));
    struct stat st {};
    ::stat(QFile::encodeName(folder).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u); // made private again
}

// Walks one item through its states: not registered, enabled, switched off in its entry, enabled
// again, removed. Unregistering a missing item and registering an enabled one both throw.
TEST(LoginItems, RegisterReportAndUnregister)
{
    // The blank in the program's path shows whether the Exec line quotes it as one argument.
    LoginItem item(QStringLiteral("app.velmo.Velmo.helper"), QStringLiteral("Velmo Helper"),
                   QStringLiteral("/opt/Velmo dir/velmo-helper"), {QStringLiteral("--launched-at-login")});
    EXPECT_EQ(item.status(), LoginItem::Status::NotRegistered);
    try {
        item.unregisterItem();
        FAIL() << "should throw";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(LoginItemErrorDomain, LoginItemError::JobNotFound));
    }
    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
    const auto entry = DesktopEntry::read(item.entryPath());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value(QStringLiteral("Exec")),
              QStringLiteral("\"/opt/Velmo dir/velmo-helper\" \"--launched-at-login\""));
    try {
        item.registerItem();
        FAIL() << "should throw";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(LoginItemErrorDomain, LoginItemError::AlreadyRegistered));
    }
    // Turned off in the desktop's settings: registering turns it on again.
    writeFile(item.entryPath(), readFile(item.entryPath()).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"));
    // Also proves that the replacement above found its text; otherwise the item would still count
    // as enabled.
    EXPECT_EQ(item.status(), LoginItem::Status::Disabled);
    // Doesn't throw AlreadyRegistered this time: an entry that exists but is switched off may be
    // registered again.
    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItem::Status::NotRegistered);
}

// Registers twice under different conditions: a stated default that isn't installed is replaced,
// one that is installed is left alone and the call returns false.
TEST(LoginItems, URLSchemeHandlerEntry)
{
    const QString mimeapps = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list");
    // The other section and the image default are there to show that registering leaves them
    // alone.
    writeFile(mimeapps, "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
                        "x-scheme-handler/velmo=old.desktop\nimage/png=viewer.desktop\n");
    // The default names no installed application: Velmo becomes the handler.
    EXPECT_TRUE(registerURLSchemeHandler(QStringLiteral("velmo"), QStringLiteral("app.velmo.Velmo"), QStringLiteral("Velmo"),
                                         QStringLiteral("/usr/bin/velmo"), QStringLiteral("velmo")));
    const auto entry = DesktopEntry::read(qEnvironmentVariable("XDG_DATA_HOME")
                                          + QStringLiteral("/applications/app.velmo.Velmo.desktop"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value(QStringLiteral("MimeType")), QStringLiteral("x-scheme-handler/velmo;"));
    EXPECT_EQ(entry->value(QStringLiteral("Exec")), QStringLiteral("/usr/bin/velmo %u"));
    // Just the velmo line has changed, and it keeps its place between its neighbours.
    EXPECT_EQ(readFile(mimeapps), QByteArray("[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
                                             "x-scheme-handler/velmo=app.velmo.Velmo.desktop\nimage/png=viewer.desktop\n"));
    // Another installed application stated as the handler keeps the links.
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/");
    // Installs an entry for the other program, which is what sets this case apart from old.desktop
    // above.
    writeFile(apps + QStringLiteral("other.desktop"),
              "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/velmo;\n");
    const QByteArray statedOther = "[Default Applications]\nx-scheme-handler/velmo=other.desktop\n";
    writeFile(mimeapps, statedOther);
    EXPECT_FALSE(registerURLSchemeHandler(QStringLiteral("velmo"), QStringLiteral("app.velmo.Velmo"), QStringLiteral("Velmo"),
                                          QStringLiteral("/usr/bin/velmo"), QStringLiteral("velmo")));
    // Compared byte for byte: giving way must not rewrite the list.
    EXPECT_EQ(readFile(mimeapps), statedOther);
    // Removed so that later tests don't find another handler for the scheme.
    QFile::remove(apps + QStringLiteral("other.desktop"));
    // A line break in the scheme could start a line of its own in the files written, so such a
    // scheme is refused.
    EXPECT_THROW(registerURLSchemeHandler(QStringLiteral("bad scheme\n"), QStringLiteral("x"), QStringLiteral("x"),
                                          QStringLiteral("/bin/x")),
                 Error);
}

// The check has to say yes for exactly the state that registering leaves behind, so each part of
// that state is altered in turn.
TEST(LoginItems, URLSchemeHandlerRegisteredOnlyAsRegistering)
{
    const QString mimeapps = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list");
    const QString entry = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/app.velmo.Velmo.desktop");
    // Clears what an earlier test may have left, so the first answer starts from nothing.
    QFile::remove(mimeapps);
    QFile::remove(entry);
    const auto registered = [](const QString& executable) {
        return isURLSchemeHandlerRegistered(QStringLiteral("velmo"), QStringLiteral("app.velmo.Velmo"), QStringLiteral("Velmo"),
                                            executable, QStringLiteral("velmo"));
    };
    EXPECT_FALSE(registered(QStringLiteral("/usr/bin/velmo")));
    ASSERT_TRUE(registerURLSchemeHandler(QStringLiteral("velmo"), QStringLiteral("app.velmo.Velmo"), QStringLiteral("Velmo"),
                                         QStringLiteral("/usr/bin/velmo"), QStringLiteral("velmo")));
    EXPECT_TRUE(registered(QStringLiteral("/usr/bin/velmo")));
    // Another program's path in the entry, or another default, asks for the registration again.
    EXPECT_FALSE(registered(QStringLiteral("/opt/velmo/velmo")));
    // Kept so the list can be put back after the rows below have overwritten it.
    const QByteArray registeredList = readFile(mimeapps);
    // The entry file stays as registered, so the answer turns on the list alone. The right line
    // under Added Associations doesn't count, while blanks around the equals sign make no
    // difference.
    const struct {
        const char* list;
        bool registered;
    } rows[] = {
        {"[Default Applications]\nx-scheme-handler/velmo=other.desktop\n", false},
        {"[Added Associations]\nx-scheme-handler/velmo=app.velmo.Velmo.desktop\n", false},
        {"[Default Applications]\nx-scheme-handler/velmo = app.velmo.Velmo.desktop\n[Added Associations]\n", true},
        {"", false},
    };
    for (const auto& row : rows) {
        writeFile(mimeapps, row.list);
        EXPECT_EQ(registered(QStringLiteral("/usr/bin/velmo")), row.registered) << row.list;
    }
    // With the good list back in place, the extra line in the entry is the one remaining
    // difference, and it is enough to ask for registration again.
    writeFile(mimeapps, registeredList);
    writeFile(entry, readFile(entry) + "NoDisplay=true\n");
    EXPECT_FALSE(registered(QStringLiteral("/usr/bin/velmo")));
    EXPECT_THROW(isURLSchemeHandlerRegistered(QStringLiteral("bad scheme\n"), QStringLiteral("x"), QStringLiteral("x"),
                                              QStringLiteral("/bin/x")),
                 Error);
}

TEST(DesktopEntries, ParsingAndEscapes)
{
    const QString path = home() + QStringLiteral("/e.desktop");
    // Names in the groups before and after must be ignored. In the file, \s stands for a blank, \n
    // for a line break and a doubled backslash for one, so the comment reads as a, a line break,
    // then b\c.
    writeFile(path, "# c\n[Other]\nName=Wrong\n[Desktop Entry]\nName=Right\\sName\nComment=a\\nb\\\\c\n[Desktop Action x]\nName=Action\n");
    const auto e = DesktopEntry::read(path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name(), QStringLiteral("Right Name"));
    EXPECT_EQ(e->value(QStringLiteral("Comment")), QStringLiteral("a\nb\\c"));
    // The identifier is the file name without its ending: e.desktop gives e.
    EXPECT_EQ(e->bundleIdentifier(), QStringLiteral("e"));
    // Quotes and the dollar sign get a backslash, and the percent sign is doubled because a single
    // one starts a field code in an Exec line.
    EXPECT_EQ(DesktopEntry::quoteExecArgument(QStringLiteral("a \"b\" $c 100%")), QStringLiteral("\"a \\\"b\\\" \\$c 100%%\""));
    writeFile(path, "Name=NoGroup\n");
    EXPECT_FALSE(DesktopEntry::read(path));
}

// A window's program is looked up on every copy; one without an entry is
// found once its entry is installed, at the top of a folder or in a
// subfolder that was there before, empty.
TEST(DesktopEntries, AnEntryInstalledAfterAMissIsFound)
{
    const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    // An unset XDG_DATA_HOME would make this a folder at the root of the file system; the test
    // stops before writing there.
    ASSERT_FALSE(applications.startsWith(QStringLiteral("/applications")));
    // Made before the first lookup, so the second row tests a subfolder that was already there
    // when the lookup missed.
    ASSERT_TRUE(QDir().mkpath(applications + QStringLiteral("/vendor")));
    // For an entry in a subfolder the identifier joins the parts with a dash:
    // vendor/LaterTool.desktop becomes vendor-LaterTool.
    const struct {
        const char* wmClass;
        QString file;
        QString identifier;
    } rows[] = {
        {"LateTool", applications + QStringLiteral("/org.example.LateTool.desktop"), QStringLiteral("org.example.LateTool")},
        {"LaterTool", applications + QStringLiteral("/vendor/LaterTool.desktop"), QStringLiteral("vendor-LaterTool")},
    };
    for (const auto& row : rows) {
        const QString wmClass = QString::fromLatin1(row.wmClass);
        // The miss comes first on purpose: a remembered miss must not hide the entry installed
        // next.
        EXPECT_FALSE(findDesktopEntry(wmClass.toLower(), wmClass, QString())) << row.wmClass;
        writeFile(row.file, "[Desktop Entry]\nType=Application\nName=" + QByteArray(row.wmClass) + "\nExec=" + QByteArray(row.wmClass).toLower()
                      + "\nStartupWMClass=" + QByteArray(row.wmClass) + "\n");
        std::optional<DesktopEntry> found;
        // The condition also stores the result, so the entry that ended the wait is the one
        // checked below. The lookup may take a while to notice the new file.
        EXPECT_TRUE(testsupport::waitUntil([&] { return bool(found = findDesktopEntry(wmClass.toLower(), wmClass, QString())); }, 20000))
            << row.wmClass;
        // A failed wait leaves this empty, and reading it then would be undefined.
        if (found)
            EXPECT_EQ(found->bundleIdentifier(), row.identifier);
        QFile::remove(row.file);
    }
}

TEST(FileBookmarks, ResolveStaleAndDamaged)
{
    const QString a = home() + QStringLiteral("/bookmarked file.txt");
    writeFile(a, "one");
    const QByteArray bookmark = FileBookmark::create(a);
    auto resolved = FileBookmark::resolve(bookmark);
    EXPECT_EQ(resolved.path, a);
    EXPECT_FALSE(resolved.isStale);

    // Another file now at the path: still resolves, but stale.
    const QString b = home() + QStringLiteral("/replacement");
    writeFile(b, "two");
    // Both files exist when one is renamed over the other, so they have different inodes: the path
    // stays the same while the file behind it is another.
    ASSERT_EQ(::rename(QFile::encodeName(b).constData(), QFile::encodeName(a).constData()), 0);
    resolved = FileBookmark::resolve(bookmark);
    EXPECT_EQ(resolved.path, a);
    EXPECT_TRUE(resolved.isStale);

    QFile::remove(a);
    try {
        FileBookmark::resolve(bookmark);
        FAIL() << "should throw";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(ErrorDomain::Cocoa, CocoaError::FileNoSuchFile));
    }
    // A bookmark can't be made for a path with no file, and the file was removed above.
    EXPECT_THROW(FileBookmark::create(a), Error);

    // The machine is named by a hash of its id keyed for bookmarks, never by
    // the id itself; bookmarks that carry the raw id (as older ones do) still
    // count as made here, and one from another machine is stale.
    writeFile(a, "three");
    QFile idFile(QStringLiteral("/etc/machine-id"));
    ASSERT_TRUE(idFile.open(QIODevice::ReadOnly));
    const QByteArray rawId = idFile.readAll().trimmed();
    ASSERT_FALSE(rawId.isEmpty());
    const QByteArray fresh = FileBookmark::create(a);
    EXPECT_FALSE(fresh.contains(rawId));
    // HMAC-SHA-256 of the id with a fixed key, written as 64 hex digits. It repeats the
    // calculation expected of create(), so a change of key or hash there shows up here.
    const QByteArray keyed = QMessageAuthenticationCode::hash(rawId, "app.velmo.file-bookmark", QCryptographicHash::Sha256).toHex();
    EXPECT_TRUE(fresh.contains(keyed));
    // A bookmark is one header line followed by a JSON object; this takes what comes after the
    // first line break.
    const QJsonObject fields = QJsonDocument::fromJson(fresh.mid(fresh.indexOf('\n') + 1)).object();
    // The foreign value has the same length as a real hash, so it has to be told apart by its
    // content. An empty machine counts as foreign too.
    const struct {
        const char* name;
        QByteArray machine;
        bool stale;
    } machines[] = {
        {"hashed id", keyed, false},
        {"raw id of an older bookmark", rawId, false},
        {"another machine", QByteArray(64, 'a'), true},
        {"no machine", QByteArray(), true},
    };
    for (const auto& m : machines) {
        QJsonObject o = fields;
        // Just the machine is replaced; path, device and inode still describe the existing file,
        // so staleness turns on the machine alone.
        o.insert(QStringLiteral("machine"), QString::fromLatin1(m.machine));
        const QByteArray bytes = "velmo-file-bookmark 1\n" + QJsonDocument(o).toJson(QJsonDocument::Compact);
        EXPECT_EQ(FileBookmark::resolve(bytes).isStale, m.stale) << m.name;
    }

    // In order: nothing, no header, a relative path, a path with a parent step, a device that is
    // no number, and JSON that breaks off. They have to give BadBookmark rather than a stale
    // result or a missing-file error.
    const QByteArray damaged[] = {
        QByteArray(),
        QByteArray("garbage"),
        QByteArray("velmo-file-bookmark 1\n{\"path\":\"relative\",\"device\":\"1\",\"inode\":\"2\"}"),
        QByteArray("velmo-file-bookmark 1\n{\"path\":\"/tmp/../etc/passwd\",\"device\":\"1\",\"inode\":\"2\"}"),
        QByteArray("velmo-file-bookmark 1\n{\"path\":\"/tmp\",\"device\":\"x\",\"inode\":\"2\"}"),
        QByteArray("velmo-file-bookmark 1\n[1,2"),
    };
    for (const QByteArray& d : damaged) {
        try {
            FileBookmark::resolve(d);
            // Records the failure without leaving the loop, so the remaining samples are still
            // tried.
            ADD_FAILURE() << d.constData();
        } catch (const Error& e) {
            EXPECT_TRUE(e.is(DesktopErrorDomain, DesktopError::BadBookmark)) << d.constData();
        }
    }
}

TEST(Resources, PressureLevelsFromPsi)
{
    // Both lines count: one row reaches level 4 with some at 45 and full at 1, another with full
    // at 10 and some at 20. Text that can't be read gives no level, which is different from the
    // normal level 1.
    const struct {
        const char* text;
        std::optional<int> level;
    } rows[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1},
        {"some avg10=12.50 avg60=1.00 avg300=0.00 total=10\nfull avg10=0.50 avg60=0 avg300=0 total=1\n", 2},
        {"some avg10=3.00 avg60=1.00 avg300=0.00 total=10\nfull avg10=2.00 avg60=0 avg300=0 total=1\n", 2},
        {"some avg10=45.00 avg60=1.00 avg300=0.00 total=10\nfull avg10=1.00 avg60=0 avg300=0 total=1\n", 4},
        {"some avg10=20.00 avg60=1.00 avg300=0.00 total=10\nfull avg10=10.00 avg60=0 avg300=0 total=1\n", 4},
        {"", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(resources::pressureLevelFromPsi(row.text), row.level) << row.text;
}

TEST(Resources, CaptureReadsMeminfoPressureAndDisk)
{
    const QString proc = home() + QStringLiteral("/fakeproc");
    // MemFree and MemAvailable are far apart, so the result shows which of them is used: the
    // available amount.
    writeFile(proc + QStringLiteral("/meminfo"), "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n"
                                                 "SwapTotal:       2000000 kB\nSwapFree:        500000 kB\n");
    writeFile(proc + QStringLiteral("/pressure/memory"), "some avg10=50.00 avg60=0 avg300=0 total=1\nfull avg10=0 avg60=0 avg300=0 total=0\n");
    const auto r = resources::capture(home(), proc);
    EXPECT_EQ(r.memoryTotalBytes, 16000000ull * 1024);
    ASSERT_TRUE(r.memoryFreePages && r.memoryPageSize);
    // Whole pages are reported, so the expected amount is rounded down to the page size as well.
    // With pages of 4096 bytes, 8192000000 bytes make exactly 2000000 pages.
    EXPECT_EQ(*r.memoryFreePages * *r.memoryPageSize, 8000000ull * 1024 / *r.memoryPageSize * *r.memoryPageSize);
    EXPECT_EQ(r.swapTotalBytes, 2000000ull * 1024);
    // Used swap is total less free: 2000000 - 500000 = 1500000 kB.
    EXPECT_EQ(r.swapUsedBytes, 1500000ull * 1024);
    EXPECT_EQ(r.memoryPressureLevel, 4);
    ASSERT_TRUE(r.diskTotalBytes && r.diskAvailableBytes);
    EXPECT_GT(*r.diskTotalBytes, 0);
    EXPECT_LE(*r.diskAvailableBytes, *r.diskTotalBytes);

    // Every reading failed but the fields say so.
    const auto none = resources::capture(home() + QStringLiteral("/missing"), home() + QStringLiteral("/noproc"));
    EXPECT_EQ(none.memoryTotalBytes, 0u);
    EXPECT_FALSE(none.memoryFreePages || none.swapUsedBytes || none.memoryPressureLevel || none.diskTotalBytes);

    // The real machine answers too.
    EXPECT_GT(resources::capture(home()).memoryTotalBytes, 0u);
}

TEST(ProcessesTest, LaunchListAndWatchTheExit)
{
    // Sleeps long enough for the checks, and ends by itself if the test stops before the kill.
    const ProcessInfo started = processes::launch(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_GT(started.pid, 0);
    EXPECT_TRUE(started.launchDate.isValid());
    // Compared in both directions, so a start time computed with a wrong offset fails whether it
    // lies in the past or the future.
    EXPECT_LT(qAbs(started.launchDate.secsTo(QDateTime::currentDateTimeUtc())), 60);
    bool listed = false;
    for (const auto& p : processes::list())
        listed = listed || (p.pid == started.pid && p.arguments == QStringList{QStringLiteral("/bin/sleep"), QStringLiteral("30")});
    EXPECT_TRUE(listed);

    ProcessExitWatcher watcher;
    QSignalSpy exits(&watcher, &ProcessExitWatcher::exited);
    // Watched before the kill, so the exit happens while the watcher is already looking.
    ASSERT_TRUE(watcher.watch(started.pid));
    ::kill(pid_t(started.pid), SIGTERM);
    EXPECT_TRUE(testsupport::waitUntil([&] { return exits.count() == 1; }, 10000));
    EXPECT_EQ(exits.at(0).at(0).toLongLong(), started.pid);
    // Process 1 belongs to root, so another user must get no information about it; when the tests
    // run as root the check passes either way.
    EXPECT_FALSE(processes::info(1) && processes::info(1)->pid == 1 && ::getuid() != 0);

    EXPECT_THROW(processes::launch(QStringLiteral("/nonexistent/program")), Error);
    // The file exists but has no execute permission, a different failure from the missing program
    // above.
    const QString notProgram = home() + QStringLiteral("/plain.txt");
    writeFile(notProgram, "x");
    EXPECT_THROW(processes::launch(notProgram), Error);
}

TEST(ProcessesTest, NamesGiveTheCommandAndTheExecutablesFileName)
{
    // A program of a name no other process has; the kernel keeps 15 bytes of it as the command.
    const QString program = home() + QStringLiteral("/velmo probe sleeper");
    // QFile::copy doesn't overwrite, so a leftover from an earlier run would make it fail. The
    // copy keeps the execute permission of the original.
    QFile::remove(program);
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    const ProcessInfo started = processes::launch(program, {QStringLiteral("30")});
    ASSERT_GT(started.pid, 0);
    const QStringList names = processes::names();
    // The full name has 19 bytes and can't come from the kernel's command, which stops after 15 at
    // "velmo probe sle"; the list has to hold both.
    EXPECT_TRUE(names.contains(QStringLiteral("velmo probe sleeper"))) << names.join(u',').toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("velmo probe sle")));
    ProcessExitWatcher watcher;
    QSignalSpy exits(&watcher, &ProcessExitWatcher::exited);
    ASSERT_TRUE(watcher.watch(started.pid));
    ::kill(pid_t(started.pid), SIGTERM);
    ASSERT_TRUE(testsupport::waitUntil([&] { return exits.count() == 1; }, 10000));
    // Polled, since the process may still be listed for a moment when its exit is reported.
    EXPECT_TRUE(testsupport::waitUntil([] { return !processes::names().contains(QStringLiteral("velmo probe sleeper")); }, 10000));
}

TEST(OpeningURLs, NothingRunsForOtherSchemesOrPrograms)
{
    // The program's own scheme is among the refused ones.
    for (const char* url : {"javascript:alert(1)", "ftp://example.com/x", "velmo://item", "smb://host/share"}) {
        try {
            openURL(QUrl(QString::fromLatin1(url)));
            ADD_FAILURE() << url;
        } catch (const Error& e) {
            EXPECT_TRUE(e.is(DesktopErrorDomain, DesktopError::Unsupported)) << url;
        }
    }
    const QString script = home() + QStringLiteral("/run-me.sh");
    writeFile(script, "#!/bin/sh\necho hi\n");
    const QString entry = home() + QStringLiteral("/launcher.desktop");
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=/bin/true\n");
    const QString executable = home() + QStringLiteral("/tool.txt");
    writeFile(executable, "data");
    // An ordinary name and plain content, but with the execute bit set: the permission alone has
    // to be enough to refuse it. The script and the launcher above have no such bit and must be
    // refused as well.
    QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString& path : {script, entry, executable}) {
        try {
            openURL(QUrl::fromLocalFile(path));
            ADD_FAILURE() << path.toStdString();
        } catch (const Error& e) {
            EXPECT_TRUE(e.is(DesktopErrorDomain, DesktopError::Unsupported)) << path.toStdString();
        }
    }
    // A missing file and a web address without a host also throw; which error they give is left
    // open here.
    EXPECT_THROW(openURL(QUrl::fromLocalFile(home() + QStringLiteral("/missing.pdf"))), Error);
    EXPECT_THROW(openURL(QUrl(QStringLiteral("https://"))), Error);
}

#include "DesktopServicesTests.moc"
