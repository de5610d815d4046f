/*
 * Exercises UserDefaults against real files under the configuration folder, from the kinds of
 * values up to two processes writing at once. Most tests open a suite of their own name, so stored
 * and registered values do not leak from one into another. Results are read back through the
 * object and, where the file matters, by decoding its bytes directly, because objects in one
 * process share an in-memory copy that could hide a bad write. The two-process test starts this
 * same executable with a filter for the child test and passes it the folder through the
 * environment.
 */
#include "Platform/Defaults/UserDefaults.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/Paths.h"
#include "Platform/Defaults/DomainStore.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

using platform::UserDefaults;

namespace {

// Gives the permission bits alone, without the file type, or -1 when the path cannot be examined,
// which matches no real mode.
int modeOf(const QString& path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

// Must build the same path as UserDefaults does, because the damage tests write this file before
// the suite is opened.
QString suiteFile(const QString& suite)
{
    return platform::paths::configHome() + u'/' + suite + QStringLiteral("/Defaults.json");
}

// Lists the renamed copies of a damaged settings file. The tests count them, so one per damaged
// file is expected and none for a sound one.
QStringList setAsideFiles(const QString& suite)
{
    return QDir(platform::paths::configHome() + u'/' + suite)
        .entryList({QStringLiteral("Defaults.json.damaged-*")}, QDir::Files);
}

// The 123 milliseconds are there on purpose for the comparison: a format that kept whole seconds
// would fail it.
const QDateTime SomeDate = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);

} // namespace

TEST(UserDefaults, ValuesKeepTheirKindThroughTheFile)
{
    // The values are ones that a careless format would change. The integer is -(2^53 + 1), which a
    // double would round to -9007199254740992; the data holds a zero byte, hence the explicit
    // length 3; the array mixes true, 1 and "1", which must stay three kinds; and NaN has no
    // number form in JSON.
    const QVariantMap values{
        {QStringLiteral("bool"), false},
        {QStringLiteral("int"), qint64(-9007199254740993)},
        {QStringLiteral("double"), 0.1},
        {QStringLiteral("string"), QStringLiteral("Café \"quoted\"")},
        {QStringLiteral("data"), QByteArray("\x00\x01\xff", 3)},
        {QStringLiteral("date"), SomeDate},
        {QStringLiteral("array"), QVariantList{true, qint64(1), QStringLiteral("1")}},
        {QStringLiteral("dict"), QVariantMap{{QStringLiteral("carbonKeyCode"), qint64(9)}}},
        {QStringLiteral("emptyDict"), QVariantMap{}},
        {QStringLiteral("emptyData"), QByteArray()},
        {QStringLiteral("nan"), std::nan("")},
    };
    auto suite = UserDefaults::suite(QStringLiteral("kinds.suite"));
    ASSERT_TRUE(suite);
    for (auto it = values.begin(); it != values.end(); ++it)
        suite->set(it.key(), it.value());

    QFile file(suite->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Decoding the bytes here goes round the shared in-memory copy, so the test sees what was
    // really written.
    const auto decoded = platform::defaults::decodeDomain(file.readAll());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), values.size());
    for (auto it = values.begin(); it != values.end(); ++it) {
        // The expected value is normalised too, since set() stores the normalised form. sameValue
        // is used because == would fail for NaN.
        const QVariant expected = *platform::defaults::normalized(it.value());
        EXPECT_TRUE(platform::defaults::sameValue(decoded->value(it.key()), expected)) << it.key().toStdString();
        EXPECT_TRUE(platform::defaults::sameValue(suite->object(it.key()), expected)) << it.key().toStdString();
    }
    EXPECT_EQ(suite->data(QStringLiteral("emptyData")), QByteArray());
    EXPECT_EQ(suite->dictionary(QStringLiteral("emptyDict")), QVariantMap());
    // An empty dictionary and empty data must stay apart after the round trip, although both have
    // nothing in them.
    EXPECT_FALSE(suite->data(QStringLiteral("emptyDict")).has_value());
    EXPECT_EQ(suite->date(QStringLiteral("date")), SomeDate);
    EXPECT_EQ(suite->integer(QStringLiteral("int")), qint64(-9007199254740993));

    // Files are 0600 in a 0700 folder.
    EXPECT_EQ(modeOf(suite->filePath()), 0600);
    EXPECT_EQ(modeOf(QFileInfo(suite->filePath()).absolutePath()), 0700);
}

// Follows a key through its states: registered, hidden by a stored value, then visible again once
// that value is removed.
TEST(UserDefaults, RegisteredValuesShowWhereNothingIsStored)
{
    auto defaults = UserDefaults::suite(QStringLiteral("registered.suite"));
    ASSERT_TRUE(defaults);
    defaults->registerDefaults({{QStringLiteral("showStatusItem"), true},
                                {QStringLiteral("defaultListStyle"), qint16(1)},
                                {QStringLiteral("monitorPasteboardInterval"), 0.5}});
    EXPECT_TRUE(defaults->boolValue(QStringLiteral("showStatusItem")));
    EXPECT_EQ(defaults->integer(QStringLiteral("defaultListStyle")), 1);
    // The reading rules apply to registered values as well, so the number 0.5 can be read as text.
    EXPECT_EQ(defaults->string(QStringLiteral("monitorPasteboardInterval")), QStringLiteral("0.5"));
    EXPECT_FALSE(defaults->boolValue(QStringLiteral("keepState")));
    EXPECT_FALSE(defaults->object(QStringLiteral("keepState")).isValid());

    defaults->setBool(QStringLiteral("showStatusItem"), false);
    // A stored false hides the registered true: what counts is whether a value is stored, not
    // whether it is true.
    EXPECT_FALSE(defaults->boolValue(QStringLiteral("showStatusItem")));
    defaults->remove(QStringLiteral("showStatusItem"));
    EXPECT_TRUE(defaults->boolValue(QStringLiteral("showStatusItem")));

    defaults->setString(QStringLiteral("statusIconName"), QStringLiteral("x"));
    const QVariantMap all = defaults->dictionaryRepresentation();
    // Three registered keys and the stored statusIconName make 4. showStatusItem has no stored
    // value at this point and counts through its registered one.
    EXPECT_EQ(all.size(), 4);
    EXPECT_EQ(defaults->persistentDomain().keys(), QStringList{QStringLiteral("statusIconName")});

    // Registered values are never written.
    QFile file(defaults->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("showStatusItem"));

    // A value defaults cannot hold changes nothing.
    defaults->set(QStringLiteral("statusIconName"), QVariant::fromValue(QObject::staticMetaObject.className()));
    EXPECT_EQ(defaults->string(QStringLiteral("statusIconName")), QStringLiteral("x"));

    defaults->removePersistentDomain();
    EXPECT_TRUE(defaults->persistentDomain().isEmpty());
    // Clearing the domain takes away stored values only, so the registered true shows through
    // again.
    EXPECT_TRUE(defaults->boolValue(QStringLiteral("showStatusItem")));
}

// Both objects are opened separately by name, yet must act as one: values registered or written
// through a are visible through b without a synchronize().
TEST(UserDefaults, TwoObjectsOnOneSuiteShareWritesAndSignals)
{
    auto a = UserDefaults::suite(QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo"));
    auto b = UserDefaults::suite(QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo"));
    ASSERT_TRUE(a && b);
    a->registerDefaults({{QStringLiteral("enableSync"), true}});
    EXPECT_TRUE(b->boolValue(QStringLiteral("enableSync")));

    QSignalSpy spyA(a.get(), &UserDefaults::didChange);
    QSignalSpy spyB(b.get(), &UserDefaults::didChange);
    // The observer names b as the sender, so it counts what b posts after a has made the write.
    int notifiedForB = 0;
    auto observation = platform::NotificationCenter::defaultCenter().addObserver(
        UserDefaults::DidChangeNotification, b.get(), [&](const platform::Notification& n) {
            ++notifiedForB;
            EXPECT_TRUE(n.userInfo.value(QStringLiteral("keys")).toStringList().contains(QStringLiteral("retention")));
        });

    a->setInteger(QStringLiteral("retention"), 30);
    EXPECT_EQ(b->integer(QStringLiteral("retention")), 30);
    // One write gives one signal on each object, the writer included. No event loop runs in
    // between, so the signals have to arrive before setInteger() returns.
    EXPECT_EQ(spyA.count(), 1);
    EXPECT_EQ(spyB.count(), 1);
    EXPECT_EQ(notifiedForB, 1);
    // Every write signals, also one that stores the same value again.
    b->setInteger(QStringLiteral("retention"), 30);
    EXPECT_EQ(spyA.count(), 2);

    // The standard domain is a different domain.
    EXPECT_FALSE(UserDefaults::standard().object(QStringLiteral("retention")).isValid());
    UserDefaults::standard().setBool(QStringLiteral("standardOnly"), true);
    EXPECT_FALSE(a->object(QStringLiteral("standardOnly")).isValid());
    EXPECT_TRUE(UserDefaults::standard().filePath().startsWith(platform::paths::configHome() + u'/'));
}

TEST(UserDefaults, SuiteNamesThatCannotNameADomainAreRefused)
{
    // These names would give no folder, the configuration folder itself, its parent or a nested
    // path; the last is a reserved name.
    for (const char* name : {"", ".", "..", "a/b", "NSGlobalDomain"})
        EXPECT_EQ(UserDefaults::suite(QString::fromUtf8(name)), nullptr) << name;
    EXPECT_NE(UserDefaults::suite(QStringLiteral("group.ok")), nullptr);
}

// Four threads each write 25 keys through an object of their own while reading keys of the next
// thread. The key names contain the thread number, so no write replaces another and 4 * 25 = 100
// must remain.
TEST(UserDefaults, UsableFromManyThreads)
{
    auto defaults = UserDefaults::suite(QStringLiteral("threads.suite"));
    ASSERT_TRUE(defaults);
    std::atomic<int> signalCount{0};
    // The direct connection runs the counter on the writing threads, which is why it is atomic. A
    // queued one would not have run by the time of the check, as this thread waits in join() and
    // not in an event loop.
    QObject::connect(defaults.get(), &UserDefaults::didChange, defaults.get(), [&] { ++signalCount; },
                     Qt::DirectConnection);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto mine = UserDefaults::suite(QStringLiteral("threads.suite"));
            for (int i = 0; i < 25; ++i) {
                mine->setInteger(QStringLiteral("t%1.%2").arg(t).arg(i), i);
                (void)mine->integer(QStringLiteral("t%1.%2").arg((t + 1) % 4).arg(i));
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(defaults->persistentDomain().size(), 100);
    // The listening object wrote nothing itself; it still has to hear of all 100 writes, one
    // signal for each.
    EXPECT_EQ(signalCount.load(), 100);
    QFile file(defaults->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The same count in the file shows that no write went to disk from a stale copy that lacked
    // another thread's keys.
    EXPECT_EQ(platform::defaults::decodeDomain(file.readAll())->size(), 100);
}

TEST(UserDefaults, DamagedOrTruncatedFileIsSetAsideAndTheSuiteStartsEmpty)
{
    // Has to come before the suites are opened, because the check below looks for the log line
    // about the damage in this buffer.
    platform::logging::installRecentLogBuffer();
    struct Case { const char* suite; QByteArray bytes; };
    const QByteArray good = platform::defaults::encodeDomain({{QStringLiteral("a"), qint64(1)}});
    // Four ways to be damaged: bytes that are not JSON, a file cut in half, valid JSON of another
    // format, and an empty file. The first needs its length, 17, because it starts with a zero
    // byte.
    const Case cases[] = {
        {"damaged.garbage", QByteArray("\x00\xffnot json at all", 17)},
        {"damaged.truncated", good.left(good.size() / 2)},
        {"damaged.foreign", QByteArray(R"({"some": "other json"})")},
        {"damaged.empty", QByteArray()},
    };
    for (const auto& c : cases) {
        const QString suite = QString::fromUtf8(c.suite);
        // QFile does not create folders, so the suite's folder must exist before the damaged file
        // can be written into it.
        ASSERT_TRUE(platform::paths::makePrivateDirectory(platform::paths::configHome() + u'/' + suite));
        QFile file(suiteFile(suite));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        file.close();

        // Limits the log search to lines from this case on; without it a line from an earlier case
        // could satisfy the check.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        auto defaults = UserDefaults::suite(suite);
        ASSERT_TRUE(defaults) << c.suite;
        // An empty domain alone would not prove much, so the renamed copy and the log line are
        // checked as well.
        EXPECT_TRUE(defaults->persistentDomain().isEmpty()) << c.suite;
        EXPECT_EQ(setAsideFiles(suite).size(), 1) << c.suite;
        bool logged = false;
        for (const auto& line : platform::logging::recentLines(before))
            logged |= line.message.contains(QStringLiteral("damaged"));
        EXPECT_TRUE(logged) << c.suite;

        // The suite works normally afterwards.
        defaults->setBool(QStringLiteral("ok"), true);
        EXPECT_TRUE(defaults->boolValue(QStringLiteral("ok")));
    }

    // A file damaged while in use: set aside at the next look, values gone, change signalled.
    auto live = UserDefaults::suite(QStringLiteral("damaged.live"));
    live->setInteger(QStringLiteral("x"), 5);
    QSignalSpy spy(live.get(), &UserDefaults::didChange);
    {
        QFile file(suiteFile(QStringLiteral("damaged.live")));
        // Overwrites the file in place behind the store's back, while the in-memory copy still
        // holds x = 5.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"format\": \"velmo-def");
    }
    live->synchronize();
    EXPECT_FALSE(live->object(QStringLiteral("x")).isValid());
    // At least one signal is asked for, not an exact number; what matters is that listeners learn
    // that x has gone.
    EXPECT_GE(spy.count(), 1);
    EXPECT_EQ(setAsideFiles(QStringLiteral("damaged.live")).size(), 1);

    // One unreadable entry in a sound file drops only that key.
    ASSERT_TRUE(platform::paths::makePrivateDirectory(platform::paths::configHome() + QStringLiteral("/damaged.entry")));
    QFile entry(suiteFile(QStringLiteral("damaged.entry")));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    // Only "good" has a known kind with a readable value. "bad" claims to be data but its text
    // cannot be decoded, and "odd" has an unknown kind.
    entry.write(R"({"format":"velmo-defaults","version":1,"values":{"good":{"int":3},"bad":{"data":"%%%"},"odd":{"what":1}}})");
    entry.close();
    auto partial = UserDefaults::suite(QStringLiteral("damaged.entry"));
    EXPECT_EQ(partial->persistentDomain().keys(), QStringList{QStringLiteral("good")});
    // The file as a whole was readable, so it must stay in place and not be renamed.
    EXPECT_TRUE(setAsideFiles(QStringLiteral("damaged.entry")).isEmpty());
}

// ---- two processes ----------------------------------------------------------
// The parent test runs this executable again with only the child test selected;
// the child writes into the parent's suite while the parent writes too.

namespace {
// Marks a process as the child and carries the configuration folder to it. Parent and child run
// the same code, so they agree on this name, the suite and the key count.
const char* ChildConfigVar = "VELMO_DEFAULTS_CHILD_CONFIG";
const QString SharedSuite = QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo.shared");
constexpr int KeysPerProcess = 60;
} // namespace

// Does the child's half of the two-process test. Step "2" writes a single key and stops; any other
// step runs the full set of writes.
TEST(DefaultsChildProcess, WritesIntoTheSharedSuite)
{
    const QByteArray config = qgetenv(ChildConfigVar);
    // In an ordinary run of all tests the variable is not set, and the test skips itself.
    if (config.isEmpty())
        GTEST_SKIP() << "runs only as the second process of SharedSuite tests";
    // Set before the suite is opened, because the file path is worked out from the configuration
    // folder at that point.
    qputenv("XDG_CONFIG_HOME", config);
    auto suite = UserDefaults::suite(SharedSuite);
    ASSERT_TRUE(suite);
    if (qgetenv("VELMO_DEFAULTS_CHILD_STEP") == "2") {
        suite->setBool(QStringLiteral("secondRound"), true);
        return;
    }
    // The parent's value is there before we start.
    ASSERT_EQ(suite->string(QStringLiteral("fromParent")), QStringLiteral("hello"));
    for (int i = 0; i < KeysPerProcess; ++i)
        suite->setInteger(QStringLiteral("child.%1").arg(i), i);
    // Written after the numbered keys, so once the parent sees fromChild the child's other writes
    // have been made.
    suite->setData(QStringLiteral("fromChild"), QByteArray("\x01\x02", 2));
}

// Runs two rounds: first both processes write together and no key may be lost, then the child
// writes alone while the parent just waits.
TEST(UserDefaults, TwoProcessesShareOneSuite)
{
    auto suite = UserDefaults::suite(SharedSuite);
    ASSERT_TRUE(suite);
    // Must be stored before the child starts, since the child checks for it first.
    suite->setString(QStringLiteral("fromParent"), QStringLiteral("hello"));

    QStringList changedKeys;
    // Keys are gathered over all signals, because it is not fixed how many signals the child's
    // writes arrive in.
    QObject::connect(suite.get(), &UserDefaults::didChange, suite.get(),
                     [&](const QStringList& keys) { changedKeys += keys; });

    auto startChild = [](QProcess& child, const char* step) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(ChildConfigVar), platform::paths::configHome());
        env.insert(QStringLiteral("VELMO_DEFAULTS_CHILD_STEP"), QString::fromLatin1(step));
        child.setProcessEnvironment(env);
        // Merging the channels puts error output into the one readAll() that is shown when the
        // child fails.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=DefaultsChildProcess.WritesIntoTheSharedSuite")});
    };
    QProcess child;
    startChild(child, "1");
    ASSERT_TRUE(child.waitForStarted(10000));
    // Write at the same time as the child: neither side may lose the other's keys.
    for (int i = 0; i < KeysPerProcess; ++i)
        suite->setInteger(QStringLiteral("parent.%1").arg(i), i);
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    ASSERT_EQ(child.exitCode(), 0) << output.constData();
    // A skipped test also ends with exit code 0, so the exit code alone would not show that the
    // child really ran. The summary line with one passed test does.
    ASSERT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();

    // The watcher reports the other process's change without being asked...
    EXPECT_TRUE(testsupport::waitUntil([&] { return changedKeys.contains(QStringLiteral("fromChild")); }));
    // ...and synchronize picks up everything.
    suite->synchronize();
    EXPECT_EQ(suite->data(QStringLiteral("fromChild")), QByteArray("\x01\x02", 2));
    EXPECT_EQ(suite->string(QStringLiteral("fromParent")), QStringLiteral("hello"));
    for (int i = 0; i < KeysPerProcess; ++i) {
        EXPECT_EQ(suite->integer(QStringLiteral("child.%1").arg(i)), i);
        EXPECT_EQ(suite->integer(QStringLiteral("parent.%1").arg(i)), i);
    }
    // The 60 keys of each process plus fromParent and fromChild make 122. A larger or smaller
    // number means stray or lost keys.
    EXPECT_EQ(suite->persistentDomain().size(), 2 * KeysPerProcess + 2);

    // A write by the other process while this one stays idle arrives through the watcher alone.
    QProcess second;
    startChild(second, "2");
    ASSERT_TRUE(second.waitForFinished(60000));
    ASSERT_EQ(second.exitCode(), 0) << second.readAll().constData();
    // There is no synchronize() before this wait, so the file watcher is what has to bring the key
    // in.
    EXPECT_TRUE(testsupport::waitUntil([&] { return changedKeys.contains(QStringLiteral("secondRound")); }));
    EXPECT_TRUE(suite->boolValue(QStringLiteral("secondRound")));
}
