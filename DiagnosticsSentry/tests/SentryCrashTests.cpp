/*
 * Checks how the crash backend reads its configuration, starts and stops, and translates reports
 * into Sentry events, without running the real SDK. The tests hand the backend a recording driver,
 * await each backend call, and then compare what reached the driver: the order of the calls and
 * the values passed. The configuration tests need neither driver nor backend and look at parsed
 * values alone. Nothing but dropped calls is expected before start() and after stop(), so the
 * translation test starts the backend before it fills the record.
 */
#include "DiagnosticsSentry/SentryCrash.h"

#include "Platform/Concurrency/tests/TestAwait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using concurrencytest::await;

namespace {

// Keeps what the backend passes on instead of sending it. Every override appends a word to calls,
// so the order across different kinds of call can be compared as one list, while the larger
// payloads go into their own members.
class RecordingSentryDriver final : public SentrySDKDriver {
public:
    QStringList calls;
    std::optional<SentryClientOptions> options;
    std::vector<SentryEvent> events;
    std::vector<SentryBreadcrumb> breadcrumbs;
    // A value no test sets, so a later nullopt proves that setUser was called with no id and not
    // merely that it was never called.
    std::optional<QString> user = QStringLiteral("<unset>");

    void start(SentryClientOptions o) override
    {
        calls << QStringLiteral("start");
        options = std::move(o);
    }
    void close() override { calls << QStringLiteral("close"); }
    void addBreadcrumb(SentryBreadcrumb b) override
    {
        calls << QStringLiteral("breadcrumb");
        breadcrumbs.push_back(std::move(b));
    }
    void capture(SentryEvent e) override
    {
        calls << QStringLiteral("capture");
        events.push_back(std::move(e));
    }
    void setUser(std::optional<QString> id) override
    {
        calls << QStringLiteral("user");
        user = std::move(id);
    }
    // Tags and flushes have no payload member; their arguments are folded into the call text, as
    // in "tag channel=OFFICIAL". A timeout of 2.0 is printed without decimals, as "flush 2".
    void setTag(QString key, QString value) override { calls << QStringLiteral("tag %1=%2").arg(key, value); }
    void flush(double timeout) override { calls << QStringLiteral("flush %1").arg(timeout); }
};

// The order of the members matters: cache is built from root, and backend from cache and driver.
// Destruction runs the other way, so the backend is gone before QTemporaryDir deletes the folder.
struct Fixture {
    QTemporaryDir root;
    QString cache = root.path() + QStringLiteral("/DiagnosticsSentryCache");
    std::shared_ptr<RecordingSentryDriver> driver = std::make_shared<RecordingSentryDriver>();
    // The last argument puts the cache inside the temporary directory, so the folder that start
    // creates and stop removes is never the user's own.
    SentryCrashBackend backend{SentryCrashConfiguration(QStringLiteral("https://k@example.org/1"), std::nullopt,
                                                        std::nullopt, false, false, false, false, false, false, false,
                                                        false, false, false, 0, false, cache),
                               driver};
};

// The parameters are the parts that change between tests. Domain, type, message and the single
// metadata entry are fixed, and the expectations on extra below repeat these values.
ErrorReport report(DiagnosticLevel level, QStringList fingerprint, std::optional<qint64> code,
                   std::optional<DiagnosticEventName> name)
{
    return ErrorReport(QUuid::createUuid(), QDateTime::currentDateTimeUtc(), level, QStringLiteral("Store"), code,
                       QStringLiteral("StoreError"), name, QStringLiteral("save failed"), fingerprint,
                       DiagnosticMetadata{{"items", 3}});
}

} // namespace

TEST(SentryCrashConfiguration, ReadsTheDsnAndRefusesPlainHttpToOtherMachines)
{
    struct Row {
        const char* name;
        std::map<QString, QString> environment;
        std::optional<QVariantMap> info;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"https", {{"SENTRY_DSN", " https://k@example.org/1 "}}, std::nullopt, true},
        {"with a path", {{"SENTRY_DSN", "https://k@example.org/sub/dir/42"}}, std::nullopt, true},
        {"http to another machine", {{"SENTRY_DSN", "http://k@example.org/1"}}, std::nullopt, false},
        {"http to this computer", {{"SENTRY_DSN", "http://k@127.0.0.1:8123/1"}}, std::nullopt, true},
        {"no key", {{"SENTRY_DSN", "https://example.org/1"}}, std::nullopt, false},
        {"no project", {{"SENTRY_DSN", "https://k@example.org/"}}, std::nullopt, false},
        {"not a URL", {{"SENTRY_DSN", "nonsense"}}, std::nullopt, false},
        {"spaces fall back to the bundle", {{"SENTRY_DSN", "  "}}, QVariantMap{{"SentryDSN", "https://k@h.example/2"}},
         true},
        {"neither", {}, std::nullopt, false},
    };
    for (const Row& row : rows) {
        // Adds the row's name to a failure message, which would otherwise not tell which row
        // failed.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SentryCrashConfiguration::read(row.environment, row.info).has_value(), row.accepted);
    }
    // Mixes both sources: the release comes from the environment and loses its spaces, while the
    // environment name, missing there, comes from the bundle dictionary.
    const auto read = SentryCrashConfiguration::read(
        {{"SENTRY_DSN", "https://k@example.org/sub/7"}, {"SENTRY_RELEASE", " 1.2 "}},
        QVariantMap{{"SentryEnvironment", "production"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->environment, QStringLiteral("production"));
    EXPECT_EQ(read->releaseName, QStringLiteral("1.2"));
    // Neither source names a rate, and the result is 0.
    EXPECT_EQ(read->tracesSampleRate, 0);
    EXPECT_FALSE(read->cacheDirectory);
    // The last path segment is the project and what precedes it stays as a prefix: /sub/7 becomes
    // /sub/api/7/envelope/. The key is left out of the address, and the next line shows that a
    // port is kept.
    EXPECT_EQ(SentryDsn::parse(read->dsn)->envelopeUrl(), QUrl("https://example.org/sub/api/7/envelope/"));
    EXPECT_EQ(SentryDsn::parse("http://k@127.0.0.1:9/3")->envelopeUrl(), QUrl("http://127.0.0.1:9/api/3/envelope/"));
}

TEST(SentryCrashConfiguration, ClampsTheSampleRate)
{
    const auto rate = [](double value) {
        return SentryCrashConfiguration(QStringLiteral("https://k@h/1"), std::nullopt, std::nullopt, false, false,
                                        false, false, false, false, false, false, false, false, value)
            .tracesSampleRate;
    };
    EXPECT_EQ(rate(2.5), 1);
    EXPECT_EQ(rate(-1), 0);
    // NaN compares false with everything, so an ordinary clamp would let it through; the expected
    // result is the upper bound.
    EXPECT_EQ(rate(std::nan("")), 1);
    EXPECT_EQ(rate(0.25), 0.25);
}

TEST(SentryCrashBackend, AStartAfterAStopNeedsNoRelaunch)
{
    Fixture f;
    EXPECT_EQ(await(f.backend.start()), CrashBackendStartResult::active);
    // Starting twice reports active again but does not reach the driver, as the single "start" in
    // the list shows.
    EXPECT_EQ(await(f.backend.start()), CrashBackendStartResult::active);
    EXPECT_EQ(f.driver->calls, QStringList({"start"}));
    EXPECT_EQ(f.driver->options->cacheDirectoryPath, f.cache);
    EXPECT_TRUE(QFileInfo(f.cache).isDir());
    // Started again after a stop, the handlers are installed again: nothing to relaunch for.
    await(f.backend.stop());
    EXPECT_EQ(await(f.backend.start()), CrashBackendStartResult::active);
    EXPECT_EQ(await(f.backend.start()), CrashBackendStartResult::active);
    EXPECT_EQ(f.driver->calls, QStringList({"start", "close", "start"}));
}

TEST(SentryCrashBackend, StopRemovesTheCacheFolderButNotALinkStandingThere)
{
    Fixture f;
    await(f.backend.start());
    // The temporary QFile closes at the end of the statement and leaves an empty file, so stop has
    // to remove a folder that is not empty.
    QFile(f.cache + "/x.envelope").open(QIODevice::WriteOnly);
    await(f.backend.stop());
    EXPECT_FALSE(QFileInfo::exists(f.cache));

    // A symbolic link at the folder's path stays, and so does what it points to.
    const QString target = f.root.path() + "/elsewhere";
    QDir().mkpath(target);
    QFile(target + "/keep").open(QIODevice::WriteOnly);
    // The stop above has freed this path, which the test relies on: QFile::link does not replace
    // an existing entry.
    ASSERT_TRUE(QFile::link(target, f.cache));
    await(f.backend.start());
    await(f.backend.stop());
    EXPECT_TRUE(QFileInfo(f.cache).isSymLink());
    // A recursive removal that followed the link would have deleted this file.
    EXPECT_TRUE(QFileInfo::exists(target + "/keep"));
}

TEST(SentryCrashBackend, TranslatesReportsMessagesUserAndTags)
{
    Fixture f;
    await(f.backend.capture(report(DiagnosticLevel::error, {}, 7, std::nullopt)));
    EXPECT_TRUE(f.driver->calls.isEmpty()); // before start: dropped

    await(f.backend.start());
    await(f.backend.capture(report(DiagnosticLevel::fault, {"a", "b"}, 7, DiagnosticEventName("store.save"))));
    // The opposite of the report above: no fingerprint, code or event name, to show what is left
    // out of the event.
    await(f.backend.capture(report(DiagnosticLevel::error, {}, std::nullopt, std::nullopt)));
    await(f.backend.captureMessage(QStringLiteral("hello"), DiagnosticLevel::notice, {}));
    await(f.backend.addBreadcrumb(CrashBreadcrumb(QDateTime::currentDateTimeUtc(), DiagnosticLevel::notice,
                                                  QStringLiteral("panel"), QStringLiteral("opened"), {{"n", 1}})));
    await(f.backend.setUserID(QStringLiteral("device")));
    EXPECT_EQ(f.driver->user, QStringLiteral("device"));
    // A null string clears the user, so the driver receives nullopt and not an empty id.
    await(f.backend.setUserID(QString()));
    EXPECT_EQ(f.driver->user, std::nullopt);
    await(f.backend.setTag(QStringLiteral("channel"), QStringLiteral("OFFICIAL")));
    await(f.backend.flush(2));

    // Three and not four, because the report made before start was dropped. ASSERT ends the test
    // here on a wrong count, before the indexing below could go out of range.
    ASSERT_EQ(f.driver->events.size(), 3u);
    const SentryEvent& full = f.driver->events[0];
    EXPECT_EQ(full.level, SentryLevel::fatal);
    EXPECT_EQ(full.message, QStringLiteral("save failed"));
    EXPECT_EQ(full.fingerprint, QStringList({"a", "b"}));
    // The report's own fields arrive under keys with the prefix "diagnostic.", while metadata such
    // as items keeps its plain key.
    EXPECT_EQ(full.extra.value("diagnostic.domain"), "Store");
    EXPECT_EQ(full.extra.value("diagnostic.type"), "StoreError");
    EXPECT_EQ(full.extra.value("diagnostic.code").toLongLong(), 7);
    EXPECT_EQ(full.extra.value("diagnostic.event"), "store.save");
    EXPECT_EQ(full.extra.value("items").toLongLong(), 3);
    const SentryEvent& bare = f.driver->events[1];
    EXPECT_EQ(bare.level, SentryLevel::error);
    EXPECT_TRUE(bare.fingerprint.isEmpty());
    // An absent value leaves its key out altogether; it is not stored as a null.
    EXPECT_FALSE(bare.extra.contains("diagnostic.code"));
    EXPECT_FALSE(bare.extra.contains("diagnostic.event"));
    EXPECT_EQ(f.driver->events[2].level, SentryLevel::info);
    EXPECT_TRUE(f.driver->events[2].extra.isEmpty());
    ASSERT_EQ(f.driver->breadcrumbs.size(), 1u);
    EXPECT_EQ(f.driver->breadcrumbs[0].level, SentryLevel::info);
    EXPECT_EQ(f.driver->breadcrumbs[0].category, "panel");
    EXPECT_EQ(f.driver->calls.mid(f.driver->calls.size() - 2), QStringList({"tag channel=OFFICIAL", "flush 2"}));

    // The copy is taken while the backend runs and called again after stop. It turns from true to
    // false, so the hook must look up the state when called and not keep the answer it had at
    // start.
    const auto hook = f.driver->options->beforeSend;
    EXPECT_TRUE(hook() && f.driver->options->beforeBreadcrumb() && f.driver->options->beforeSendSpan());
    await(f.backend.stop());
    EXPECT_FALSE(hook());
    await(f.backend.captureMessage(QStringLiteral("after"), DiagnosticLevel::error, {}));
    EXPECT_EQ(f.driver->events.size(), 3u);
}

TEST(SentryCrashBackend, MapsEveryLevel)
{
    // The two scales differ in two places: notice shares info with the level below it, and fault
    // becomes fatal.
    EXPECT_EQ(sentryLevel(DiagnosticLevel::debug), SentryLevel::debug);
    EXPECT_EQ(sentryLevel(DiagnosticLevel::info), SentryLevel::info);
    EXPECT_EQ(sentryLevel(DiagnosticLevel::notice), SentryLevel::info);
    EXPECT_EQ(sentryLevel(DiagnosticLevel::error), SentryLevel::error);
    EXPECT_EQ(sentryLevel(DiagnosticLevel::fault), SentryLevel::fatal);
}

TEST(SentryCrashBackend, DefaultCacheFolderIsUnderTheUsersCache)
{
    EXPECT_TRUE(SentryCrashBackend::defaultCacheDirectory().endsWith("/app.velmo.Velmo/DiagnosticsSentryCache"));
    // XDG_CACHE_HOME may point outside the home directory, so the prefix is not required when it
    // is set.
    EXPECT_TRUE(SentryCrashBackend::defaultCacheDirectory().startsWith(QDir::homePath())
                || qEnvironmentVariableIsSet("XDG_CACHE_HOME"));
}
