/*
 * Checks how the back end reads its configuration and which driver calls it makes, without network
 * or timers. A recording driver writes each call down as a line of text, so a test compares the
 * whole sequence and an unwanted call shows up as an extra line. It also keeps the configuration
 * from setup(), through which the tests reach the values passed on and the beforeSend hook.
 */
#include "DiagnosticsPostHog/PostHogAnalytics.h"

#include "Platform/Concurrency/tests/TestAwait.h"

#include <gtest/gtest.h>

#include <thread>

using concurrencytest::await;

namespace {

// Every client call, in order, as text.
class RecordingPostHogDriver final : public PostHogSDKDriver {
public:
    // Not locked. The concurrent test can do without, because a single start() gets as far as the
    // driver and the list is read after the joins.
    QStringList calls;
    // Empty until setup() is called, so a test may dereference it only after a start().
    std::optional<PostHogClientConfiguration> configuration;

    void setup(PostHogClientConfiguration c) override
    {
        calls << QStringLiteral("setup");
        configuration = std::move(c);
    }
    void optIn() override { calls << QStringLiteral("optIn"); }
    void optOut() override { calls << QStringLiteral("optOut"); }
    void capture(const QString& event, const std::optional<QVariantMap>& properties) override
    {
        // The count appears only when a map was passed: "capture with 2" for two properties,
        // "capture bare" for none.
        calls << (properties ? QStringLiteral("capture %1 %2").arg(event).arg(properties->size())
                             : QStringLiteral("capture %1").arg(event));
    }
    void identify(const QString& id, const std::optional<QVariantMap>& properties) override
    {
        calls << (properties ? QStringLiteral("identify %1 %2").arg(id).arg(properties->size())
                             : QStringLiteral("identify %1").arg(id));
    }
    void reset() override { calls << QStringLiteral("reset"); }
    void flush() override { calls << QStringLiteral("flush"); }
};

struct Fixture {
    std::shared_ptr<RecordingPostHogDriver> driver = std::make_shared<RecordingPostHogDriver>();
    // Has to follow driver, as members are built in the order of declaration and the back end
    // takes the pointer.
    PostHogAnalyticsBackend backend{PostHogAnalyticsConfiguration(QStringLiteral("phc_x")), driver};
};

AnalyticsEventPayload payload(const char* name, DiagnosticMetadata properties = {})
{
    return AnalyticsEventPayload(QString::fromUtf8(name), std::move(properties), QDateTime::currentDateTimeUtc());
}

} // namespace

TEST(PostHogAnalyticsConfiguration, ReadsTokenAndHostByTheTrimmingRule)
{
    struct Row {
        const char* name;
        std::map<QString, QString> environment;
        std::optional<QVariantMap> info;
        // No value means read() must return nothing; the host is then not compared.
        std::optional<QString> token;
        QString host;
    };
    const QString defaultHost = PostHogAnalyticsConfiguration::defaultHost;
    // White space around a value is cut, and a value of nothing else counts as unset, so the next
    // source is tried. The last row keeps its trailing slash, because read() trims it for the host
    // check alone.
    const std::vector<Row> rows = {
        {"environment spaces fall back to the bundle", {{"POSTHOG_PROJECT_TOKEN", "   \n"}},
         QVariantMap{{"PostHogProjectToken", "phc_x"}}, QStringLiteral("phc_x"), defaultHost},
        {"environment wins, trimmed", {{"POSTHOG_PROJECT_TOKEN", " phc_env\t"}},
         QVariantMap{{"PostHogProjectToken", "phc_x"}}, QStringLiteral("phc_env"), defaultHost},
        {"neither", {}, std::nullopt, std::nullopt, defaultHost},
        {"bundle value not a string", {}, QVariantMap{{"PostHogProjectToken", 42}}, std::nullopt, defaultHost},
        {"host from the bundle", {}, QVariantMap{{"PostHogProjectToken", "t"}, {"PostHogHost", " https://eu.example "}},
         QStringLiteral("t"), QStringLiteral("https://eu.example")},
        {"host of spaces is the default", {{"POSTHOG_HOST", "  "}}, QVariantMap{{"PostHogProjectToken", "t"}},
         QStringLiteral("t"), defaultHost},
        // A host the sender refuses: no analytics, so no consent offered for it.
        {"plain http to another computer", {{"POSTHOG_HOST", "http://analytics.example.org"}},
         QVariantMap{{"PostHogProjectToken", "t"}}, std::nullopt, {}},
        {"not a web address", {{"POSTHOG_HOST", "ftp://analytics.example.org"}},
         QVariantMap{{"PostHogProjectToken", "t"}}, std::nullopt, {}},
        {"plain http to this computer", {{"POSTHOG_HOST", "http://127.0.0.1:8080/"}},
         QVariantMap{{"PostHogProjectToken", "t"}}, QStringLiteral("t"), QStringLiteral("http://127.0.0.1:8080/")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Called with the default variable and key names, so the rows test those too.
        const auto configuration = PostHogAnalyticsConfiguration::read(row.environment, row.info);
        // Ends the test on a mismatch, so the token below is not read from an empty optional.
        ASSERT_EQ(configuration.has_value(), row.token.has_value());
        if (configuration) {
            EXPECT_EQ(configuration->projectToken, *row.token);
            EXPECT_EQ(configuration->host, row.host);
            EXPECT_FALSE(configuration->captureApplicationLifecycleEvents || configuration->captureScreenViews
                         || configuration->preloadFeatureFlags || configuration->enableSessionReplay
                         || configuration->enableErrorTrackingAutoCapture);
        }
    }
    // The rows compare with the constant itself, so its value is pinned here.
    EXPECT_EQ(defaultHost, QStringLiteral("https://us.i.posthog.com"));
}

TEST(PostHogAnalyticsBackend, SetsUpOnceAndOptsInEachTimeItBecomesActive)
{
    Fixture f;
    await(f.backend.start());
    // Already active, so this adds neither a setup nor an optIn.
    await(f.backend.start());
    EXPECT_EQ(f.driver->calls, QStringList({"setup", "optIn"}));
    await(f.backend.stop());
    await(f.backend.stop());
    await(f.backend.start());
    // Two stops give one optOut and one reset, and the restart opts in without a second setup.
    EXPECT_EQ(f.driver->calls, QStringList({"setup", "optIn", "optOut", "reset", "optIn"}));

    const PostHogClientConfiguration& c = *f.driver->configuration;
    EXPECT_EQ(c.apiKey, QStringLiteral("phc_x"));
    EXPECT_EQ(c.host, PostHogAnalyticsConfiguration::defaultHost);
    EXPECT_FALSE(c.swizzling || c.optOut || c.captureScreenViews || c.captureApplicationLifecycleEvents);
}

TEST(PostHogAnalyticsBackend, DropsCallsWhileInactiveAndItsHookFollowsTheState)
{
    Fixture f;
    // Calls before the first start() must be dropped, not kept for later: the full list at the end
    // has no trace of them.
    await(f.backend.capture(payload("before")));
    await(f.backend.identify(QStringLiteral("u"), {}));
    await(f.backend.flush());
    await(f.backend.reset());
    EXPECT_TRUE(f.driver->calls.isEmpty());

    await(f.backend.start());
    // A copy of the hook, called directly as a driver would, to see it turn from true to false
    // with stop().
    const auto hook = f.driver->configuration->beforeSend;
    EXPECT_TRUE(hook());
    await(f.backend.capture(payload("bare")));
    // Two properties, so the recorded line ends in 2; the empty metadata of the call above is
    // passed on as no map at all.
    await(f.backend.capture(payload("with", {{"a", 1}, {"b", "x"}})));
    await(f.backend.identify(QStringLiteral("u1"), {}));
    await(f.backend.identify(QStringLiteral("u2"), {{"plan", "pro"}}));
    await(f.backend.flush());
    await(f.backend.stop());
    EXPECT_FALSE(hook());
    // After stop() the back end is inactive again, so the expected list ends with the reset.
    await(f.backend.capture(payload("after")));
    EXPECT_EQ(f.driver->calls, QStringList({"setup", "optIn", "capture bare", "capture with 2", "identify u1",
                                            "identify u2 1", "flush", "optOut", "reset"}));
}

TEST(PostHogAnalyticsBackend, ConcurrentStartsSetUpOnce)
{
    Fixture f;
    std::vector<std::thread> threads;
    // start() suspends nowhere, so its work is done when the lambda ends. The thread that first
    // sets isActive makes both driver calls; the other seven return early.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { auto started = f.backend.start(); }); // runs to its end at once
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(f.driver->calls, QStringList({"setup", "optIn"}));
}
