/*
 * Tests a consent store that keeps two flags and a prompt version in user defaults and publishes
 * consent changes to subscribers. A store reads its keys over a configured default, a setter
 * writes the keys and publishes if the consent differs, and reload() picks up what another store
 * wrote. The fixture gives a test its own defaults suite, and drain() turns what a subscriber
 * received into raw numbers: 1 for crash reporting, 2 for analytics, 3 for both.
 */
#include "DiagnosticsKit/TelemetryConsent.h"

#include "DiagnosticsTestSupport.h"

#include <QCoreApplication>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A fresh user-defaults suite per test, with a log of writes to our keys.
class TelemetryConsentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stores on the same suite see each other's keys, so a random name keeps tests apart.
        defaults = platform::UserDefaults::suite(QStringLiteral("test.consent.") +
                                                  QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    std::unique_ptr<TelemetryConsentStore> makeStore(TelemetryConsentConfiguration configuration = {
                                                         TelemetryConsent::none, "app.velmo.telemetry", 1})
    {
        return std::make_unique<TelemetryConsentStore>(defaults, configuration);
    }
    // Values buffered in `sub` right now.
    static std::vector<qint64> drain(platform::Subscription<TelemetryConsent>& sub)
    {
        // Lets queued deliveries land first; tryNext() takes what has arrived and doesn't wait.
        QCoreApplication::processEvents();
        std::vector<qint64> out;
        while (auto v = sub.tryNext())
            out.push_back(v->rawValue);
        return out;
    }
    std::shared_ptr<platform::UserDefaults> defaults;
    const QString crashKey = "app.velmo.telemetry.crashReporting";
    const QString analyticsKey = "app.velmo.telemetry.analytics";
    const QString promptKey = "app.velmo.telemetry.promptedVersion";
};

} // namespace

TEST(TelemetryConsentValueTest, OptionSetAndConfiguration)
{
    TelemetryConsent c{TelemetryConsent::crashReporting, TelemetryConsent::analytics};
    EXPECT_EQ(c, TelemetryConsent::all);
    c.setAnalyticsEnabled(false);
    EXPECT_EQ(c, TelemetryConsent::crashReporting);
    // 8 belongs to neither flag, and setting crash reporting must keep it: 8 | 2 | 1 = 11.
    TelemetryConsent odd(8 | 2);
    odd.setCrashReportingEnabled(true);
    EXPECT_EQ(odd.rawValue, 11);
    EXPECT_TRUE(TelemetryConsent::crashReporting.isSubset(TelemetryConsent::all));
    EXPECT_EQ(TelemetryConsent::all.symmetricDifference(TelemetryConsent::analytics), TelemetryConsent::crashReporting);

    // Unusable settings are replaced: an empty prefix by the standard one, a prompt version below
    // 1 by 1.
    EXPECT_EQ(TelemetryConsentConfiguration(TelemetryConsent::none, "", 0).storageKeyPrefix,
              "com.quorvane.diagnostics.telemetry");
    EXPECT_EQ(TelemetryConsentConfiguration(TelemetryConsent::none, "x", -3).promptVersion, 1);
    EXPECT_EQ(TelemetryConsentConfiguration::defaultConfiguration(),
              TelemetryConsentConfiguration(TelemetryConsent::none, "com.quorvane.diagnostics.telemetry", 1));
}

TEST_F(TelemetryConsentTest, ReadsStoredFlagsOverTheDefault)
{
    auto store = makeStore();
    EXPECT_EQ(store->consent(), TelemetryConsent::none);
    EXPECT_EQ(store->promptedVersion(), 0);
    EXPECT_TRUE(store->shouldPresentPrompt());
    EXPECT_FALSE(store->hasCompletedPrompt());

    defaults->setBool(crashKey, true);
    defaults->setString(analyticsKey, "yes"); // wrong kind: reads as missing
    EXPECT_EQ(makeStore()->consent(), TelemetryConsent::crashReporting);
    // The unreadable analytics value falls back to the default, here on, and the crash flag is
    // stored as true, so both are set.
    EXPECT_EQ(makeStore({TelemetryConsent::all, "app.velmo.telemetry", 1})->consent(), TelemetryConsent::all);
    defaults->setBool(crashKey, false);
    // Default 7 has one bit more than the two flags. With crash stored as false and analytics
    // still unreadable, 2 remains: the extra bit 4 is dropped.
    EXPECT_EQ(makeStore({TelemetryConsent(7), "app.velmo.telemetry", 1})->consent(), TelemetryConsent::analytics);
}

TEST_F(TelemetryConsentTest, KeysAreAlwaysWrittenButOnlyChangesPublished)
{
    auto store = makeStore();
    // false leaves out the current value, so the stream begins with the first change.
    auto sub = store->consentUpdates(false);
    store->setCrashReportingEnabled(true);
    // Removing the key behind the store's back shows that the second call writes again, while the
    // subscriber hears of the change once.
    defaults->remove(crashKey);
    store->setCrashReportingEnabled(true);
    EXPECT_EQ(defaults->object(crashKey), QVariant(true)); // written again though unchanged
    EXPECT_EQ(drain(sub), std::vector<qint64>({1}));

    store->setConsent(TelemetryConsent::all);
    EXPECT_EQ(defaults->object(crashKey), QVariant(true));
    EXPECT_EQ(defaults->object(analyticsKey), QVariant(true));
    store->markPromptShown();
    EXPECT_EQ(defaults->integer(promptKey), 1);
    EXPECT_FALSE(store->shouldPresentPrompt());
    store->setAnalyticsEnabled(false);
    EXPECT_EQ(defaults->object(analyticsKey), QVariant(false));
    EXPECT_EQ(drain(sub), std::vector<qint64>({3, 1}));
}

TEST_F(TelemetryConsentTest, CompletePromptTakesOnlyTheOfferedChoices)
{
    auto store = makeStore({TelemetryConsent::none, "app.velmo.telemetry", 4});
    auto sub = store->consentUpdates(false);
    // Nothing was offered, so neither flag is written, yet the prompt counts as answered for
    // version 4.
    store->completePrompt(TelemetryConsent::none, TelemetryConsent::none);
    EXPECT_FALSE(defaults->object(crashKey).isValid());
    EXPECT_FALSE(defaults->object(analyticsKey).isValid());
    EXPECT_EQ(defaults->integer(promptKey), 4);
    EXPECT_TRUE(store->hasCompletedPrompt());
    EXPECT_TRUE(drain(sub).empty());

    // Both are chosen but analytics alone was offered: the result is 3 & 2 = 2, and the crash key
    // stays absent.
    store->completePrompt(TelemetryConsent::all, TelemetryConsent::analytics);
    EXPECT_EQ(store->consent(), TelemetryConsent::analytics);
    EXPECT_EQ(defaults->object(analyticsKey), QVariant(true));
    EXPECT_FALSE(defaults->object(crashKey).isValid());
    EXPECT_EQ(drain(sub), std::vector<qint64>({2}));

    // A later release raises the prompt version: due again.
    EXPECT_TRUE(makeStore({TelemetryConsent::none, "app.velmo.telemetry", 5})->shouldPresentPrompt());
}

TEST_F(TelemetryConsentTest, ResetAndReload)
{
    auto store = makeStore();
    auto sub = store->consentUpdates(false);
    store->markPromptShown();
    store->reset(); // consent already the default
    EXPECT_FALSE(defaults->object(promptKey).isValid());
    EXPECT_TRUE(store->shouldPresentPrompt());
    EXPECT_TRUE(drain(sub).empty());

    store->setConsent(TelemetryConsent::all);
    store->reset();
    // Reset removes the keys instead of writing false, so the configured default applies again.
    EXPECT_FALSE(defaults->object(crashKey).isValid());
    EXPECT_FALSE(defaults->object(analyticsKey).isValid());
    EXPECT_EQ(drain(sub), std::vector<qint64>({3, 0}));

    // Written from elsewhere (another store on the same keys).
    makeStore()->setConsent(TelemetryConsent::crashReporting);
    EXPECT_EQ(store->reload(), TelemetryConsent::crashReporting);
    // The second reload finds no difference and must not publish again.
    EXPECT_EQ(store->reload(), TelemetryConsent::crashReporting);
    EXPECT_EQ(drain(sub), std::vector<qint64>({1}));
}

TEST_F(TelemetryConsentTest, StreamsGetCurrentOnRequestAndEndWithTheirReader)
{
    auto store = makeStore();
    store->setAnalyticsEnabled(true);
    auto withCurrent = store->consentUpdates(true);
    auto without = store->consentUpdates(false);
    // The stream that asked for it gets the present value, 2; the other stays silent until the
    // next change.
    EXPECT_EQ(drain(withCurrent), std::vector<qint64>({2}));
    EXPECT_TRUE(drain(without).empty());
    EXPECT_EQ(store->openStreamCount(), 2);

    store->setCrashReportingEnabled(true);
    EXPECT_EQ(drain(withCurrent), std::vector<qint64>({3}));
    EXPECT_EQ(drain(without), std::vector<qint64>({3}));

    withCurrent.cancel();
    EXPECT_EQ(store->openStreamCount(), 1);
    store->setConsent(TelemetryConsent::none);
    EXPECT_EQ(drain(without), std::vector<qint64>({0}));
}

TEST_F(TelemetryConsentTest, ReaderMayCallBackIntoTheStore)
{
    auto store = makeStore();
    auto sub = store->consentUpdates(false);
    // The pointers are parameters because a coroutine copies those into its frame, whereas
    // captures would live in the lambda object.
    auto reader = [](TelemetryConsentStore* store,
                     platform::Subscription<TelemetryConsent>* sub) -> QCoro::Task<qint64> {
        auto next = sub->next();
        auto value = co_await next;
        store->setAnalyticsEnabled(true); // from inside the reader's loop
        co_return value ? value->rawValue : -1;
    };
    concurrencytest::Started<qint64> running(reader(store.get(), &sub));
    store->setCrashReportingEnabled(true);
    ASSERT_TRUE(running.waitFinished());
    // 1 is what the reader received before its own call added analytics. A store that resumed
    // readers while holding a non-recursive lock would hang here.
    EXPECT_EQ(running.take(), 1);
    EXPECT_EQ(store->consent(), TelemetryConsent::all);
}
