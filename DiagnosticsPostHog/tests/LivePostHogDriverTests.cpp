/*
 * Runs the live driver against a local HTTP server and checks what arrives there and what stays
 * queued. The fixture gives the driver a manual clock, so its timers wait for a test to advance
 * the time, while the network runs in real time and has to be waited for. A typical test sets the
 * server's answers, captures events, flushes, waits for the requests and then for the queue or the
 * sending flag to settle. That second wait matters, because a request reaches the server before
 * the driver has handled the answer.
 */
#include "DiagnosticsPostHog/LivePostHogSDKDriver.h"

#include "Platform/Defaults/UserDefaults.h"

#include "TestSupport/LoopbackHttpsServer.h"
#include "TestSupport/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

using Json = platform::json::Ordered;
using Response = LoopbackHttpsServer::Response;

namespace {

// A driver made here must be destroyed before the fixture, whose clock it uses through a bare
// pointer.
class LivePostHogDriverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    std::unique_ptr<LivePostHogSDKDriver> makeDriver(QString host = {})
    {
        // No time source is given, so records are stamped with the real time even though the
        // timers follow the manual clock.
        auto driver = std::make_unique<LivePostHogSDKDriver>(defaults, LivePostHogSDKDriver::Options{&clock, {}, {}});
        PostHogClientConfiguration configuration;
        configuration.apiKey = QStringLiteral("phc_test");
        configuration.host = host.isEmpty() ? server.origin() : host;
        configuration.beforeSend = [] { return true; };
        driver->setup(configuration);
        driver->optIn();
        return driver;
    }

    Json body(int request) const { return Json::parse(server.requests().at(request).body.toStdString()); }
    QStringList eventNames(int request) const
    {
        QStringList names;
        const Json parsed = body(request);
        for (const Json& event : parsed["batch"])
            names << QString::fromStdString(event["event"].get<std::string>());
        return names;
    }
    bool waitForRequests(int count)
    {
        return testsupport::waitUntil([&] { return server.requestCount() >= count; }, 10000);
    }

    LoopbackHttpsServer server{LoopbackHttpsServer::Scheme::http};
    platform::ManualClock clock;
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::suite(QStringLiteral("posthog.test"));
};

// The upper bound is excluded: numbered(0, 3) gives e0, e1 and e2.
QStringList numbered(int from, int to)
{
    QStringList names;
    for (int i = from; i < to; ++i)
        names << QStringLiteral("e%1").arg(i);
    return names;
}

} // namespace

TEST_F(LivePostHogDriverTest, SendsFullBatchesAtFiftyAndTheRestOnFlushInOrder)
{
    server.setHandler([](const auto&) { return Response{200, "OK", {}, "{\"status\":1}", true}; });
    auto driver = makeDriver();
    // The 50th capture sends e0 to e49. However fast the answers come, the next batch is not cut
    // before e99 is queued, and the flush covers the last 20.
    for (int i = 0; i < 120; ++i)
        driver->capture(QStringLiteral("e%1").arg(i), QVariantMap{{"i", i}});
    driver->flush();
    ASSERT_TRUE(waitForRequests(3));
    // The count includes the batch in flight, so zero means all three answers were handled and no
    // batch was put back.
    ASSERT_TRUE(testsupport::waitUntil([&] { return driver->queuedEventCount() == 0; }));
    EXPECT_EQ(server.requestCount(), 3);
    EXPECT_EQ(eventNames(0), numbered(0, 50));
    EXPECT_EQ(eventNames(1), numbered(50, 100));
    EXPECT_EQ(eventNames(2), numbered(100, 120));
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(server.requests()[r].method, "POST");
        EXPECT_EQ(server.requests()[r].path, "/batch/");
        EXPECT_EQ(body(r)["api_key"], "phc_test");
    }
    const Json first = body(0)["batch"][0];
    EXPECT_EQ(first["distinct_id"].get<std::string>(), driver->distinctID().toStdString());
    EXPECT_EQ(first["properties"]["i"], 0);
    EXPECT_TRUE(first.contains("uuid") && first.contains("timestamp"));
}

TEST_F(LivePostHogDriverTest, WaitsOutRetryAfterThenResendsTheSameBatch)
{
    int answered = 0;
    // The first request gets a 503 asking for two seconds; later ones succeed.
    server.setHandler([&](const auto&) {
        return ++answered == 1 ? Response{503, "Service Unavailable", {{"Retry-After", "2"}}, {}, true}
                               : Response{200, "OK", {}, {}, true};
    });
    auto driver = makeDriver();
    for (int i = 0; i < 3; ++i)
        driver->capture(QStringLiteral("e%1").arg(i), std::nullopt);
    driver->flush();
    ASSERT_TRUE(waitForRequests(1));
    // The second timer shows that finished() has handled the 503. Before that, the flush below
    // would be held back by m_sending and not by the pause.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() >= 2; })); // tick and resume
    driver->capture(QStringLiteral("e3"), std::nullopt);
    driver->flush(); // paused: nothing goes
    // At 1,900 ms the pause has 100 ms to go; the next advance reaches 2,000 ms and the resume
    // timer sends without another flush(). The 30-second tick is still far off.
    clock.advance(std::chrono::milliseconds(1900));
    EXPECT_FALSE(driver->isSending());
    // Three events put back plus e3.
    EXPECT_EQ(driver->queuedEventCount(), 4);
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(waitForRequests(2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return driver->queuedEventCount() == 0; }));
    EXPECT_EQ(eventNames(0), numbered(0, 3));
    // e3 queued up behind the returned batch, so it travels with the resend.
    EXPECT_EQ(eventNames(1), numbered(0, 4));
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(LivePostHogDriverTest, DropsABatchTheServiceRefuses)
{
    server.setHandler([](const auto&) { return Response{400, "Bad Request", {}, "{}", true}; });
    auto driver = makeDriver();
    driver->capture(QStringLiteral("bad"), std::nullopt);
    driver->flush();
    ASSERT_TRUE(waitForRequests(1));
    ASSERT_TRUE(testsupport::waitUntil([&] { return driver->queuedEventCount() == 0; }));
    // Neither a flush nor a tick may bring the refused event back.
    driver->flush();
    clock.advance(LivePostHogSDKDriver::flushInterval);
    EXPECT_FALSE(driver->isSending());
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(LivePostHogDriverTest, OptedOutOrRefusedHostSendsNothing)
{
    auto driver = makeDriver();
    driver->optOut();
    driver->capture(QStringLiteral("x"), std::nullopt);
    driver->flush();
    EXPECT_EQ(driver->queuedEventCount(), 0);
    EXPECT_FALSE(driver->isSending());

    // Plain http to another machine is refused at set-up.
    auto remote = makeDriver(QStringLiteral("http://example.org"));
    // makeDriver() has opted in, so the failed set-up alone keeps this event out.
    remote->capture(QStringLiteral("x"), std::nullopt);
    remote->flush();
    EXPECT_EQ(remote->queuedEventCount(), 0);
    // Fires the first driver's tick, which finds an empty queue; the refused driver never armed a
    // timer.
    clock.advance(LivePostHogSDKDriver::flushInterval);
    EXPECT_FALSE(remote->isSending());
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(LivePostHogDriverTest, IdentityIsPerInstallAndIdentifyLinksTheAnonymousId)
{
    server.setHandler([](const auto&) { return Response{200, "OK", {}, {}, true}; });
    QString anonymous;
    {
        // This driver is gone before the next one is made, so the id can pass between them only
        // through the shared defaults suite.
        auto driver = makeDriver();
        anonymous = driver->distinctID();
        EXPECT_FALSE(QUuid(anonymous).isNull());
    }
    auto driver = makeDriver();
    EXPECT_EQ(driver->distinctID(), anonymous); // kept in the suite
    driver->identify(QStringLiteral("user-1"), QVariantMap{{"plan", "pro"}});
    // A path under the home directory is expected to leave with a tilde in place of that
    // directory.
    driver->capture(QStringLiteral("after"), QVariantMap{{"path", QDir::homePath() + "/Documents/a.txt"}});
    driver->reset();
    const QString drawn = driver->distinctID();
    EXPECT_NE(drawn, anonymous);
    EXPECT_NE(drawn, QStringLiteral("user-1"));
    // Three events stay below the batch size, so they wait for the flush and go in one request,
    // each with the id that was current at its capture.
    driver->capture(QStringLiteral("reset"), std::nullopt);
    driver->flush();
    ASSERT_TRUE(waitForRequests(1));
    const Json batch = body(0)["batch"];
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]["event"], "$identify");
    EXPECT_EQ(batch[0]["distinct_id"], "user-1");
    EXPECT_EQ(batch[0]["properties"]["$anon_distinct_id"].get<std::string>(), anonymous.toStdString());
    EXPECT_EQ(batch[0]["properties"]["$set"]["plan"], "pro");
    EXPECT_EQ(batch[1]["distinct_id"], "user-1");
    EXPECT_EQ(batch[1]["properties"]["path"], "~/Documents/a.txt");
    EXPECT_EQ(batch[2]["distinct_id"].get<std::string>(), drawn.toStdString());
}

TEST_F(LivePostHogDriverTest, FollowsRedirectsOnlyOnTheSameHost)
{
    // The same port under another host name: if the second redirect were followed, the request
    // would show localhost in its Host header.
    const QByteArray otherHost = "http://localhost:" + QByteArray::number(server.serverPort()) + "/batch/";
    server.setHandler([&](const LoopbackHttpsServer::Request& request) {
        if (request.path == "/batch/")
            return Response{307, "Temporary Redirect", {{"Location", "/moved/"}}, {}, true};
        if (request.path == "/moved/")
            return Response{307, "Temporary Redirect", {{"Location", otherHost}}, {}, true};
        return Response{200, "OK", {}, {}, true};
    });
    auto driver = makeDriver();
    driver->capture(QStringLiteral("e"), std::nullopt);
    driver->flush();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/moved/"; });
    }));
    // With the clock standing still, no timer starts another attempt once the flag drops, so the
    // request list can be checked in peace.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !driver->isSending(); }));
    // The same-host hop was taken with its body; none went to the other host name
    // (the network layer may send the first request again on a new connection).
    bool moved = false;
    for (const auto& request : server.requests()) {
        EXPECT_TRUE(request.header("Host").startsWith("127.0.0.1")) << request.header("Host").constData();
        if (request.path == "/moved/") {
            moved = true;
            EXPECT_FALSE(request.body.isEmpty());
        }
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(driver->queuedEventCount(), 1); // not delivered: kept
}

TEST_F(LivePostHogDriverTest, AnAnswerOverTheCapIsNotReadToItsEnd)
{
    server.setHandler([](const auto&) {
        // Status 200 with four times the permitted body: the event stays queued only if the
        // oversized body turns the answer into a failure.
        return Response{200, "OK", {}, QByteArray(4 * remotetelemetry::HttpPoster::maximumResponseBytes, 'x'), true};
    });
    auto driver = makeDriver();
    driver->capture(QStringLiteral("e"), std::nullopt);
    driver->flush();
    ASSERT_TRUE(waitForRequests(1));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !driver->isSending(); }));
    EXPECT_EQ(driver->queuedEventCount(), 1); // the answer was cut off: kept for another try
}
