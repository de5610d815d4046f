/*
 * Runs the crash back end with its live driver against a server on this computer and checks what
 * arrives there and what stays in the cache folder. Most tests follow one path: start the back
 * end, report something, wait for the request, then read the envelope's JSON. Real crashes and
 * first-time handler installation need a process of their own, so two tests start this same
 * program again with a filter and pass their settings in environment variables. The tests meant
 * for those children return at once when their variable is not set.
 */
#include "DiagnosticsSentry/LiveSentrySDKDriver.h"
#include "DiagnosticsSentry/NativeCrashRecord.h"

#include "Platform/Concurrency/tests/TestAwait.h"

#include "TestSupport/LoopbackHttpsServer.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/mman.h>
#include <thread>

using concurrencytest::await;
using Json = platform::json::Ordered;
using Response = LoopbackHttpsServer::Response;

namespace {

// Both the switch and the setting of the crash child: its value is the cache folder, which parent
// and child have to share for the record to be found.
constexpr const char* crashChildVariable = "VELMO_TEST_CRASH_CHILD_CACHE";

// The three lines of an envelope.
struct Envelope {
    Json header;
    Json item;
    Json event;
};

// Splitting at line breaks works because compact JSON escapes those inside strings. The parts are
// the envelope's header, the item's header and the event itself.
Envelope parse(const QByteArray& body)
{
    const QList<QByteArray> lines = body.split('\n');
    return {Json::parse(lines.value(0).toStdString()), Json::parse(lines.value(1).toStdString()),
            Json::parse(lines.value(2).toStdString())};
}

SentryCrashConfiguration configuration(const QString& dsn, const QString& cache)
{
    return SentryCrashConfiguration(dsn, QStringLiteral("test"), QStringLiteral("velmo@1.0"), false, false, false,
                                    false, false, false, false, false, false, false, 0, false, cache);
}

class LiveSentryDriverTest : public ::testing::Test {
protected:
    // The server has to listen before dsn() is called, since the port is put into the DSN.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Built anew on each call, so it follows the server's current port. The "sub" part checks that
    // a path before the project ends up in front of "/api/".
    QString dsn() const { return QStringLiteral("http://pubkey@127.0.0.1:%1/sub/42").arg(server.serverPort()); }
    std::unique_ptr<SentryCrashBackend> makeBackend(bool recordNativeCrashes = false)
    {
        // Native crash recording is off unless asked for: signal handlers belong to the whole
        // process and would affect the other tests in it.
        LiveSentryDriverOptions options;
        options.clock = &clock;
        options.recordNativeCrashes = recordNativeCrashes;
        return std::make_unique<SentryCrashBackend>(configuration(dsn(), cache),
                                                    std::make_shared<LiveSentrySDKDriver>(options));
    }
    QStringList cachedEnvelopes() const
    {
        // A folder that does not exist lists as empty too, so an empty result alone does not tell
        // whether the cache folder was removed.
        return QDir(cache).entryList({QStringLiteral("*.envelope")}, QDir::Files);
    }
    bool waitForRequests(int count)
    {
        // Waits for at least this many requests; a test that must rule out further ones compares
        // the count itself.
        return testsupport::waitUntil([&] { return server.requestCount() >= count; }, 10000);
    }

    QTemporaryDir root;
    // Initialised from root, so it has to be declared after it. The folder itself is not there
    // until a back end starts, which lets the tests see it created and removed.
    QString cache = root.path() + QStringLiteral("/DiagnosticsSentryCache");
    LoopbackHttpsServer server{LoopbackHttpsServer::Scheme::http};
    // A fixture member, so it outlives the back ends made in the test bodies, whose drivers keep a
    // pointer to it.
    platform::ManualClock clock;
};

} // namespace

TEST_F(LiveSentryDriverTest, SendsOneEnvelopePerReportWithAuthScopeAndScrubbedText)
{
    server.setHandler([](const auto&) { return Response{200, "OK", {}, "{}", true}; });
    auto backend = makeBackend();
    await(backend->start());
    // Only the user reaches the folder (group and others: nothing).
    EXPECT_EQ(QFileInfo(cache).permissions() & 0x0777,
              QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    // User and tag come after start(), as the back end drops them before.
    await(backend->setUserID(QStringLiteral("device-hash")));
    await(backend->setTag(QStringLiteral("channel"), QStringLiteral("OFFICIAL")));
    // Five more than the 100 that are kept: numbers 0 to 4 fall out, so the first one sent has to
    // be "crumb 5".
    for (int i = 0; i < 105; ++i)
        await(backend->addBreadcrumb(CrashBreadcrumb(QDateTime::currentDateTimeUtc(), DiagnosticLevel::info,
                                                     QStringLiteral("c"), QStringLiteral("crumb %1").arg(i), {})));
    // The home folder goes into both the summary and the metadata, as each has to be shortened to
    // "~" on its way out.
    const QString home = QDir::homePath();
    await(backend->capture(ErrorReport(QUuid::createUuid(), QDateTime::currentDateTimeUtc(), DiagnosticLevel::error,
                                       QStringLiteral("Store"), 5, QStringLiteral("StoreError"),
                                       DiagnosticEventName("store.save"),
                                       QStringLiteral("cannot write %1/.local/share/velmo.db").arg(home),
                                       {QStringLiteral("store")}, DiagnosticMetadata{{"path", home + "/x"}})));
    ASSERT_TRUE(waitForRequests(1));
    // The cached file goes only after the server has answered, so this can come later than the
    // request.
    ASSERT_TRUE(testsupport::waitUntil([&] { return cachedEnvelopes().isEmpty(); }));

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/sub/api/42/envelope/");
    EXPECT_TRUE(request.header("X-Sentry-Auth").startsWith("Sentry sentry_version=7, sentry_key=pubkey, sentry_client=velmo/"));
    // Searches the raw body, so a home path left in a field that is not checked below would be
    // noticed too.
    EXPECT_FALSE(request.body.contains(home.toUtf8()));
    const Envelope envelope = parse(request.body);
    EXPECT_EQ(envelope.item["type"], "event");
    EXPECT_EQ(envelope.header["event_id"], envelope.event["event_id"]);
    const Json& event = envelope.event;
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["message"]["formatted"], "cannot write ~/.local/share/velmo.db");
    EXPECT_EQ(event["fingerprint"], Json::array({"store"}));
    EXPECT_EQ(event["extra"]["diagnostic.domain"], "Store");
    EXPECT_EQ(event["extra"]["diagnostic.type"], "StoreError");
    // Compared with a number: the code has to stay one in the JSON and not become text.
    EXPECT_EQ(event["extra"]["diagnostic.code"], 5);
    EXPECT_EQ(event["extra"]["diagnostic.event"], "store.save");
    EXPECT_EQ(event["extra"]["path"], "~/x");
    EXPECT_EQ(event["tags"]["channel"], "OFFICIAL");
    EXPECT_EQ(event["user"]["id"], "device-hash");
    EXPECT_EQ(event["release"], "velmo@1.0");
    EXPECT_EQ(event["environment"], "test");
    // ASSERT, so that the first element is read only when the list has its 100.
    ASSERT_EQ(event["breadcrumbs"]["values"].size(), 100u);
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "crumb 5");
}

TEST_F(LiveSentryDriverTest, KeepsWhatCouldNotBeSentForTheNextStart)
{
    // The fixture has started the server, so it is closed here to make the first attempt fail.
    server.close(); // nobody listens
    {
        // The back end ends with this block, without stop(): stop() would remove the cache folder
        // and the envelope with it.
        auto backend = makeBackend();
        await(backend->start());
        await(backend->captureMessage(QStringLiteral("first"), DiagnosticLevel::error, {}));
        await(backend->flush(10)); // returns once the attempt failed
        EXPECT_EQ(cachedEnvelopes().size(), 1);
    }
    server.setHandler([](const auto&) { return Response{200, "OK", {}, "{}", true}; });
    ASSERT_TRUE(server.start());
    // This one captures nothing, so the request that arrives can only come from the envelope left
    // in the cache.
    auto backend = makeBackend();
    await(backend->start());
    ASSERT_TRUE(waitForRequests(1));
    EXPECT_EQ(parse(server.requests().at(0).body).event["message"]["formatted"], "first");
    ASSERT_TRUE(testsupport::waitUntil([&] { return cachedEnvelopes().isEmpty(); }));
}

TEST_F(LiveSentryDriverTest, PausesForRetryAfterAndSendsNothingWithoutConsent)
{
    int answered = 0;
    // The first request is turned away with a pause of 2 seconds, the later ones are accepted.
    server.setHandler([&](const auto&) {
        return ++answered == 1 ? Response{429, "Too Many Requests", {{"Retry-After", "2"}}, {}, true}
                               : Response{200, "OK", {}, {}, true};
    });
    auto backend = makeBackend();
    // Dropped because the back end has not started. Had it been kept, it would show up as an extra
    // request.
    await(backend->captureMessage(QStringLiteral("before consent"), DiagnosticLevel::error, {}));
    await(backend->start());
    await(backend->captureMessage(QStringLiteral("m"), DiagnosticLevel::error, {}));
    ASSERT_TRUE(waitForRequests(1));
    // Advancing the clock before the driver has set its timer would move the time past with
    // nothing waiting for it, and the retry would not come.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitForRequests(2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return cachedEnvelopes().isEmpty(); }));
    // The retry sends the same bytes again, event ID included, and not a newly made event.
    EXPECT_EQ(server.requests().at(0).body, server.requests().at(1).body);

    await(backend->stop());
    // stop() has cleared the active flag, so this does not reach the driver: the count stays at 2
    // and the removed folder is not created again.
    await(backend->captureMessage(QStringLiteral("after"), DiagnosticLevel::error, {}));
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_FALSE(QFileInfo::exists(cache));
}

// Stands outside the fixture, whose server speaks plain http. The DSN has no path before its
// project, so the request goes straight to "/api/3/envelope/".
TEST(LiveSentryDriverTls, SendsOverHttpsToAServerItTrusts)
{
    LoopbackHttpsServer server; // https, with the test certificate
    ASSERT_TRUE(server.start());
    server.setHandler([](const auto&) { return Response{200, "OK", {}, "{}", true}; });
    QTemporaryDir root;
    LiveSentryDriverOptions options;
    options.tls = LoopbackHttpsServer::clientConfiguration();
    options.recordNativeCrashes = false;
    SentryCrashBackend backend(
        configuration(QStringLiteral("https://pubkey@127.0.0.1:%1/3").arg(server.serverPort()), root.path() + "/c"),
        std::make_shared<LiveSentrySDKDriver>(options));
    await(backend.start());
    await(backend.captureMessage(QStringLiteral("over tls"), DiagnosticLevel::error, {}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requestCount() == 1; }, 10000));
    EXPECT_EQ(server.requests().at(0).path, "/api/3/envelope/");
    EXPECT_EQ(parse(server.requests().at(0).body).event["message"]["formatted"], "over tls");
}

// Runs only as the child of the test below: starts crash reporting and dies of SIGSEGV.
TEST(NativeCrashChild, CrashesWhenAsked)
{
    const QString cache = qEnvironmentVariable(crashChildVariable);
    if (cache.isEmpty())
        return;
    // The driver gets its default options, so the test relies on native crashes being recorded by
    // default.
    SentryCrashBackend backend(configuration(qEnvironmentVariable("VELMO_TEST_CRASH_CHILD_DSN"), cache),
                               std::make_shared<LiveSentrySDKDriver>());
    await(backend.start());
    // The scope the coordinator applies after a start.
    await(backend.setTag(QStringLiteral("launch"), QStringLiteral("crashed-launch")));
    await(backend.setUserID(QStringLiteral("install-user")));
    // What happened before the crash.
    for (const char* step : {"app.launch", "pasteboard.capture"})
        await(backend.addBreadcrumb(CrashBreadcrumb(QDateTime::currentDateTimeUtc(), DiagnosticLevel::info,
                                                    QStringLiteral("diagnostics"), QString::fromLatin1(step), {})));
    // A real fault: a write to a page that allows no access.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap() reports failure with MAP_FAILED, not null. The write that follows is volatile, so it
    // is not optimised away, and it raises SIGSEGV because the page allows no access.
    ASSERT_NE(page, MAP_FAILED);
    *static_cast<volatile int*>(page) = 11;
}

// Runs only as the child of the test below, in a process where crash
// reporting was never installed: a thread with an alternate signal stack of
// its own installs it.
TEST(NativeCrashStackChild, InstallsOnAThreadWithItsOwnStack)
{
    const QString record = qEnvironmentVariable("VELMO_TEST_STACK_CHILD_RECORD");
    if (record.isEmpty())
        return;
    // With a handler already there, install() would only move to the new file, and the first
    // installation would go untested.
    ASSERT_FALSE(nativecrash::isInstalled());
    constexpr std::size_t size = 64 * 1024;
    void* own = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(own, MAP_FAILED);
    bool installed = false;
    void* after = nullptr;
    // An alternate signal stack belongs to one thread, so a thread of its own leaves the main
    // thread's as it was.
    std::thread([&] {
        stack_t mine{}, previous{}, now{};
        mine.ss_sp = own;
        mine.ss_size = size;
        // Sets the test's stack and saves the one that was there, which is put back at the end of
        // the thread.
        sigaltstack(&mine, &previous);
        installed = nativecrash::install(record);
        // A null first argument only asks: now receives the stack in use after the installation.
        sigaltstack(nullptr, &now);
        after = now.ss_sp;
        // The runtime's stack back before the thread ends.
        sigaltstack(&previous, nullptr);
    }).join();
    // The memory is unmapped only once the thread has ended and the handlers are out, so no signal
    // can still run on it. The checks come last, so a failed one does not skip this.
    nativecrash::uninstall();
    munmap(own, size);
    EXPECT_TRUE(installed);
    EXPECT_EQ(after, own) << "the thread's own stack was replaced";
}

// A thread's alternate signal stack, set by a runtime (the sanitisers set
// one on every thread) or a library, is theirs to free when the thread ends:
// installing keeps it. Replaced, the sanitiser's runtime freed the crash
// record's buffer as its own when that thread ended, and aborted.
TEST(NativeCrashRecord, AThreadsOwnAlternateSignalStackIsKept)
{
    // A separate process, because another test in this one may already have installed the handler,
    // and an abort at thread end would take the whole run down.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELMO_TEST_STACK_CHILD_RECORD", testsupport::homePath() + QStringLiteral("/stack-child.record"));
    child.setProcessEnvironment(environment);
    // The child's output goes to this process's own, so its failed checks can be read here.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=NativeCrashStackChild.*"});
    ASSERT_TRUE(child.waitForFinished(60000));
    // The exit code means something only after a normal exit, and an abort in the child would show
    // here.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(LiveSentryDriverTest, ANativeCrashIsSentAsAFatalEventAtTheNextStart)
{
    server.setHandler([](const auto&) { return Response{200, "OK", {}, "{}", true}; });
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child writes its crash record into the fixture's cache folder, where the back end
    // started further down looks for it.
    environment.insert(crashChildVariable, cache);
    environment.insert("VELMO_TEST_CRASH_CHILD_DSN", dsn());
    // The sanitiser's own SIGSEGV handler would end the child with an exit code.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":handle_segv=0:handle_sigbus=0");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=NativeCrashChild.CrashesWhenAsked"});
    ASSERT_TRUE(child.waitForFinished(60000));
    // The handler has to pass the signal on after writing the record, so the child still dies of
    // it. On Unix, QProcess then gives the signal's number as the exit code.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(child.exitCode(), SIGSEGV);
    // The dying process only writes a file; nothing is sent until the next start.
    EXPECT_EQ(server.requestCount(), 0);

    // Recording is on here, so that this start takes the child's record and sends it. No capture
    // call follows: the event comes from the record alone.
    auto backend = makeBackend(true);
    await(backend->start());
    ASSERT_TRUE(waitForRequests(1));
    const Json event = parse(server.requests().at(0).body).event;
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["extra"]["signal"], 11);
    EXPECT_NE(event["message"]["formatted"].get<std::string>().find("signal 11"), std::string::npos);
    EXPECT_FALSE(event["extra"]["returnAddresses"].get<std::string>().empty());
    // The crashed launch's scope: its user and tags, the release, and what
    // happened before the crash.
    EXPECT_EQ(event["user"]["id"], "install-user");
    // ASSERT, since the event is const and reading a key it lacks would be undefined.
    ASSERT_TRUE(event.contains("breadcrumbs")) << event.dump();
    const Json& crumbs = event["breadcrumbs"]["values"];
    // Exactly the child's two, in the order they were added; the starting process adds none of its
    // own to the crashed one's event.
    ASSERT_EQ(crumbs.size(), 2u) << event.dump();
    EXPECT_EQ(crumbs[0]["message"], "app.launch");
    EXPECT_EQ(crumbs[1]["message"], "pasteboard.capture");
    EXPECT_EQ(crumbs[1]["category"], "diagnostics");
    EXPECT_EQ(event["tags"]["launch"], "crashed-launch");
    EXPECT_TRUE(event.contains("release")) << event.dump();
    // The crashed program's own code is named with its base, so its addresses can be read.
    const std::string modules = event["extra"]["moduleBases"].get<std::string>();
    // The space in front is the one between load base and path, so the match begins where a path
    // begins.
    EXPECT_NE(modules.find(" " + QCoreApplication::applicationFilePath().toStdString()), std::string::npos) << modules;
    // rfind() with position 0 looks only at the start: the text has to begin with a load address.
    EXPECT_EQ(modules.rfind("0x", 0), 0u) << modules;
    // Stopping also has to put the earlier signal handlers back, or they would stay in place for
    // the tests that follow in this process.
    await(backend->stop());
    EXPECT_FALSE(nativecrash::isInstalled());
}
