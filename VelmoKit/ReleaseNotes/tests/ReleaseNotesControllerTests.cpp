/*
 * Drives a ReleaseNotesController through refreshes, caching, automatic presentation and
 * configuration. Most tests use a real HTTPS server on the loopback address, with a manual clock,
 * a settings suite of their own and a temporary cache folder, so that requests, stored tags and
 * time limits can be checked exactly. Where the order of answers matters, a transport held by the
 * test replaces the network. The server's handler and the cache files must be in place before the
 * controller starts, as start() already fetches.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesController.h"

#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Defaults/UserDefaults.h"

#include "TestSupport/LoopbackHttpsServer.h"
#include "ReleaseNotesTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>

using namespace releasenotestest;
using Response = LoopbackHttpsServer::Response;
using namespace std::chrono_literals;

namespace {

// Build 20 on this machine, baseline 10 (an update from an earlier install).
class ReleaseNotesControllerTest : public ::testing::Test {
protected:
    // The counter gives each test its own settings suite, so notes seen in one test do not count
    // as seen in the next. The cache folder is only named, not created, which lets a test check
    // that nothing made it.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        defaults = platform::UserDefaults::suite(QStringLiteral("release-notes-controller-%1").arg(++counter));
        defaults->setInteger(ReleaseNotesDeviceState::baselineBuildKey, 10);
        cacheDir = temp.filePath("ReleaseNotes");
    }

    // Without a transport from the caller, the controller gets the network one, set to trust only
    // the test certificate. It also receives the addresses of the fixture's session and clock, so
    // it must be gone before the fixture is; a local in the test body is.
    std::unique_ptr<ReleaseNotesController> make(std::shared_ptr<ReleaseNotesTransport> transport = nullptr)
    {
        if (!transport)
            transport = std::make_shared<URLSessionReleaseNotesTransport>(&session, 15,
                                                                          LoopbackHttpsServer::clientConfiguration());
        ReleaseNotesController::Configuration c;
        c.currentBuild = 20;
        c.preferredLanguages = {"en"};
        c.feed = ReleaseNotesFeed::remote(server.url());
        return std::make_unique<ReleaseNotesController>(c, std::move(transport),
                                                        std::make_shared<ReleaseNotesCache>(cacheDir), *defaults, true,
                                                        &clock);
    }

    // Sets up what an earlier run would leave: the manifest bytes and their tag in two files,
    // closed and so flushed on return. A failed ASSERT ends only this helper, not the test that
    // called it.
    void writeCache(const QByteArray& bytes, const QByteArray& tag)
    {
        QDir().mkpath(cacheDir);
        QFile m(QDir(cacheDir).filePath("manifest.json"));
        ASSERT_TRUE(m.open(QIODevice::WriteOnly));
        m.write(bytes);
        QFile t(QDir(cacheDir).filePath("manifest.etag"));
        ASSERT_TRUE(t.open(QIODevice::WriteOnly));
        t.write(tag);
    }
    QByteArray cachedFile(const char* name) const
    {
        QFile f(QDir(cacheDir).filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static inline int counter = 0;
    LoopbackHttpsServer server;
    QNetworkAccessManager session;
    platform::ManualClock clock;
    std::shared_ptr<platform::UserDefaults> defaults;
    QTemporaryDir temp;
    QString cacheDir;
};

// The numbers 15 and 18 lie between the baseline of 10 and the current build of 20, so both notes
// apply and count as new. The second feed keeps the first note, so a history of one or two entries
// tells which feed was applied.
const QByteArray feedV1 = manifestBytes(Json::array({note("one", "2024-01-01T00:00:00Z", 15)}));
const QByteArray feedV2 =
    manifestBytes(Json::array({note("one", "2024-01-01T00:00:00Z", 15), note("two", "2024-02-01T00:00:00Z", 18)}));

Response ok(const QByteArray& body, const QByteArray& tag = {})
{
    Response r{200, "OK", {}, body, true};
    if (!tag.isEmpty())
        r.headers.append({"ETag", tag});
    return r;
}

} // namespace

TEST_F(ReleaseNotesControllerTest, FetchesPresentsOnceAndRevalidatesWithTheTag)
{
    // Only the exact tag earns a 304; one altered on the way, for instance without its W/ prefix,
    // would get the whole manifest again.
    server.setHandler([](const auto& request) {
        if (request.header("If-None-Match") == "W/\"v1\"")
            return Response{304, "Not Modified", {}, {}, true};
        return ok(feedV1, "W/\"v1\"");
    });
    auto controller = make();
    int pendingSignals = 0;
    QObject::connect(controller.get(), &ReleaseNotesController::pendingAutomaticPresentationChanged,
                     [&] { ++pendingSignals; });
    await(controller->start());
    ASSERT_TRUE(controller->manifest());
    EXPECT_EQ(controller->latestNote()->id, "one");
    EXPECT_TRUE(controller->hasAvailableNotes());
    ASSERT_TRUE(controller->pendingAutomaticPresentation());
    EXPECT_EQ(cachedFile("manifest.json"), feedV1) << "saved exactly as received";
    EXPECT_EQ(cachedFile("manifest.etag"), "W/\"v1\"");

    // Consuming hands the note out once: the second call must give nothing, and the id must be in
    // the stored seen set by then.
    const auto content = controller->consumeAutomaticPresentation();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->id, "one");
    EXPECT_FALSE(controller->consumeAutomaticPresentation());
    EXPECT_EQ(ReleaseNotesDeviceState(*defaults).seenNoteIDs(), QSet<QString>{"one"});

    // Exactly six hours after the last refresh began: refreshes, sending the tag verbatim.
    clock.advance(6h - 1ns);
    await(controller->refreshIfDue());
    EXPECT_EQ(server.requestCount(), 1);
    clock.advance(1ns);
    await(controller->refreshIfDue());
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.requests().at(1).header("If-None-Match"), "W/\"v1\"");
    EXPECT_TRUE(controller->manifest());
    EXPECT_FALSE(controller->pendingAutomaticPresentation()) << "presented once per controller";

    // The new feed brings a note that was never seen, yet nothing may become pending, as this
    // controller has already presented one.
    server.setHandler([](const auto&) { return ok(feedV2, "\"v2\""); });
    await(controller->refresh());
    EXPECT_EQ(controller->history().size(), 2u);
    EXPECT_EQ(controller->latestNote()->id, "two");
    EXPECT_FALSE(controller->pendingAutomaticPresentation());
    EXPECT_GE(pendingSignals, 2);
}

TEST_F(ReleaseNotesControllerTest, CachedManifestWithoutNetwork)
{
    writeCache(feedV1, "\"cached\"");
    server.close(); // nothing listens any more
    auto controller = make();
    await(controller->start());
    ASSERT_TRUE(controller->manifest());
    EXPECT_EQ(controller->latestNote()->id, "one");
    EXPECT_FALSE(controller->pendingAutomaticPresentation()) << "never selected from the cache alone";

    clock.advance(5h);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, server.url().port()));
    await(controller->refreshIfDue());
    EXPECT_EQ(server.requestCount(), 0) << "within six hours of the failed attempt";
}

TEST_F(ReleaseNotesControllerTest, NotModifiedAppliesTheCachedManifestAndSelects)
{
    writeCache(feedV1, "\"cached\"");
    server.setHandler([](const auto&) { return Response{304, "Not Modified", {}, {}, true}; });
    auto controller = make();
    await(controller->refreshIfDue()); // before start(): loads the cache, then refreshes
    EXPECT_EQ(server.requests().at(0).header("If-None-Match"), "\"cached\"");
    // A 304 confirms that the cached manifest is current, so unlike the cache alone it allows an
    // automatic presentation.
    ASSERT_TRUE(controller->pendingAutomaticPresentation());
    EXPECT_EQ(controller->pendingAutomaticPresentation()->content.id, "one");

    await(controller->start()); // a second start refreshes again without reading the cache
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(ReleaseNotesControllerTest, NotModifiedWithoutManifestChangesNothing)
{
    // With an empty cache there is no tag to send, and a 304 has no manifest to confirm.
    server.setHandler([](const auto&) { return Response{304, "Not Modified", {}, {}, true}; });
    auto controller = make();
    await(controller->start());
    EXPECT_FALSE(server.requests().at(0).hasHeader("If-None-Match"));
    EXPECT_FALSE(controller->manifest());
    EXPECT_FALSE(controller->hasAvailableNotes());
}

TEST_F(ReleaseNotesControllerTest, BadBodyKeepsManifestTagAndCache)
{
    // Clearing the buffer drops lines from earlier tests, since exactly one line of this category
    // is expected below.
    platform::logging::installRecentLogBuffer();
    platform::logging::clearRecentLines();
    writeCache(feedV1, "\"cached\"");
    // Well-formed JSON that is no manifest, sent with a new tag. Were that tag kept beside the old
    // manifest, the server could answer the next request with 304 and the old notes would stay in
    // place.
    server.setHandler([](const auto&) { return ok("{\"not\":\"a manifest\"}", "\"new\""); });
    auto controller = make();
    await(controller->start());
    // The log says why the fetched manifest went unused, without its content.
    QStringList said;
    for (const auto& line : platform::logging::recentLines())
        if (line.category == QLatin1String("app.velmo.Velmo.ReleaseNotes"))
            said << line.message;
    ASSERT_EQ(said.size(), 1) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(said[0].contains(QStringLiteral("fetched"))) << said[0].toStdString();
    EXPECT_FALSE(said[0].contains(QStringLiteral("a manifest\""))) << said[0].toStdString();
    EXPECT_EQ(controller->latestNote()->id, "one");
    EXPECT_EQ(cachedFile("manifest.json"), feedV1);
    EXPECT_EQ(cachedFile("manifest.etag"), "\"cached\"");
    await(controller->refresh());
    EXPECT_EQ(server.requests().at(1).header("If-None-Match"), "\"cached\"") << "tag not updated";
}

TEST_F(ReleaseNotesControllerTest, OversizedBodyIsRefused)
{
    // No Content-Length is sent, so the client cannot refuse the body from its headers and has to
    // notice the size from the data itself.
    server.setHandler([](const auto&) { return Response{200, "OK", {}, QByteArray(262145, ' '), false}; });
    auto controller = make();
    await(controller->start());
    EXPECT_FALSE(controller->manifest());
    EXPECT_FALSE(QFile::exists(QDir(cacheDir).filePath("manifest.json")));
}

namespace {

// Answers each fetch when the test releases it.
class ManualTransport : public ReleaseNotesTransport {
public:
    // Queues an event and a result slot, then sleeps until the test answers. Both are shared with
    // the queue entry: setting the queued event wakes this coroutine, which then reads the slot. A
    // fetch that gets no answer stays suspended.
    QCoro::Task<ReleaseNotesFetchResponse> fetch(ReleaseNotesFetchRequest) override
    {
        platform::AsyncEvent event;
        auto slot = std::make_shared<std::optional<ReleaseNotesFetchResponse>>();
        pending.push_back({event, slot});
        co_await event;
        co_return **slot;
    }
    // The response goes in before the event is set, as the woken fetch reads the slot without
    // checking it. The index follows the order of the fetch calls; entries are not removed, so it
    // stays valid.
    void answer(size_t index, ReleaseNotesFetchResponse response)
    {
        *pending.at(index).second = std::move(response);
        pending.at(index).first.set();
    }
    std::deque<std::pair<platform::AsyncEvent, std::shared_ptr<std::optional<ReleaseNotesFetchResponse>>>> pending;
};

} // namespace

TEST_F(ReleaseNotesControllerTest, OnlyTheNewestOfOverlappingRefreshesApplies)
{
    for (bool olderAnswersLast : {false, true}) {
        SCOPED_TRACE(olderAnswersLast);
        // Otherwise the second round would begin with the manifest that the first one saved.
        QDir(cacheDir).removeRecursively();
        auto transport = std::make_shared<ManualTransport>();
        auto controller = make(transport);
        Started first(controller->refresh());
        Started second(controller->refresh());
        // Both fetches must be under way before either is answered, or they would not overlap and
        // index 1 might not exist yet.
        ASSERT_TRUE(testsupport::waitUntil([&] { return transport->pending.size() == 2; }));
        if (olderAnswersLast) {
            transport->answer(1, ReleaseNotesFetchResponse::manifest(feedV2, "\"2\""));
            // Waiting here lets the newer refresh finish, so the older answer really comes last
            // and would overwrite the result if it were applied.
            ASSERT_TRUE(second.wait());
            transport->answer(0, ReleaseNotesFetchResponse::manifest(feedV1, "\"1\""));
        } else {
            transport->answer(0, ReleaseNotesFetchResponse::manifest(feedV1, "\"1\""));
            ASSERT_TRUE(first.wait());
            transport->answer(1, ReleaseNotesFetchResponse::manifest(feedV2, "\"2\""));
        }
        ASSERT_TRUE(first.wait() && second.wait());
        EXPECT_EQ(controller->history().size(), 2u);
        EXPECT_EQ(cachedFile("manifest.json"), feedV2);
        EXPECT_EQ(cachedFile("manifest.etag"), "\"2\"");
    }
}

TEST_F(ReleaseNotesControllerTest, LocalFileFeedIsReadWithoutCache)
{
    const QString path = temp.filePath("local.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(feedV2);
    f.close();
    ReleaseNotesController::Configuration c;
    c.currentBuild = 20;
    c.feed = ReleaseNotesFeed::localFile(QUrl::fromLocalFile(path));
    // The manual transport is left unanswered, so a fetch awaited through it would keep start()
    // from finishing; the two notes must come from the file.
    ReleaseNotesController controller(c, std::make_shared<ManualTransport>(), std::make_shared<ReleaseNotesCache>(cacheDir),
                                      *defaults, true, &clock);
    await(controller.start());
    EXPECT_EQ(controller.history().size(), 2u);
    EXPECT_FALSE(QFile::exists(cacheDir));
}

TEST_F(ReleaseNotesControllerTest, ConfigurationAndCacheFolder)
{
    using Config = ReleaseNotesController::Configuration;
    // Only text holding one whole number that fits is accepted, with or without a sign. The rest
    // gives 0: the number 924 as opposed to the text, a trailing line break, and twenty nines,
    // which exceed the qint64 maximum of 9223372036854775807.
    const std::pair<QVariant, qint64> builds[] = {{"924", 924}, {"+7", 7}, {"-3", -3}, {"1.2", 0}, {"", 0},
                                                   {"924\n", 0}, {924, 0}, {"99999999999999999999", 0}, {QVariant(), 0}};
    for (const auto& [value, expected] : builds) {
        QVariantMap info;
        if (value.isValid())
            info["CFBundleVersion"] = value;
        EXPECT_EQ(Config::fromBundle({info, {"de"}}, ReleaseNotesFeed::production()).currentBuild, expected)
            << value.toString().toStdString();
    }
    const Config c = Config::fromBundle({{}, {"de"}}, ReleaseNotesFeed::production());
    EXPECT_EQ(c.preferredLanguages.value(0), "de");
    EXPECT_EQ(c.refreshInterval, std::chrono::hours(6));

    // Named after the bundle identifier, else the product identifier; without
    // a caches folder, inside the private temporary folder.
    EXPECT_EQ(ReleaseNotesController::defaultCacheDirectory({{{"CFBundleIdentifier", "x.y"}}, {}}, QString("/c")),
              "/c/x.y/ReleaseNotes");
    EXPECT_TRUE(ReleaseNotesController::defaultCacheDirectory({{}, {}}, QString("/c")).startsWith("/c/app.velmo.Velmo"));
    const QString fallback = ReleaseNotesController::defaultCacheDirectory({{}, {}}, std::nullopt);
    const QString privateTemp = platform::paths::temporaryDirectory();
    // An empty path would turn the prefix below into a lone slash, which every absolute Unix path
    // starts with.
    ASSERT_FALSE(privateTemp.isEmpty());
    EXPECT_TRUE(fallback.startsWith(privateTemp + u'/')) << fallback.toStdString();
    EXPECT_EQ(QFileInfo(privateTemp).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);

    // Built but not started, so the test asks for no fetch from the production feed and expects no
    // manifest.
    auto controller = ReleaseNotesController::makeDefault(ReleaseNotesBundle::main(), *defaults, false);
    EXPECT_EQ(controller->configuration().feed, ReleaseNotesFeed::production());
    EXPECT_FALSE(controller->manifest());
}
