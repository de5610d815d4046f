// The check-only updater against a fake feed transport.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Shell/UpdateChecker.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

const QString kFeed = QStringLiteral("https://velmo.app/api/release_manager/app.velmo.Velmo.xml");

// Builds a feed with one item per pair of version and page link. The version is the number used
// for comparing, and the display version puts "2." before it, so "101" is shown as "2.101". Text
// goes in without XML escaping, so callers must pass strings that are valid inside an element.
QByteArray appcast(const QList<std::pair<const char*, const char*>>& items)
{
    QByteArray xml = R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>Velmo</title>)";
    for (const auto& [version, link] : items) {
        xml += "<item><title>Velmo</title><link>" + QByteArray(link) + "</link><sparkle:version>" + version
            + "</sparkle:version><sparkle:shortVersionString>2." + version + "</sparkle:shortVersionString>"
            + "<enclosure url=\"https://velmo.app/d.zip\" length=\"1\" type=\"application/octet-stream\"/></item>";
    }
    return xml + "</channel></rss>";
}

// The checker owns its transport, so the requests seen and the answers to give live in a Shared
// block that the fixture holds as well.
class FakeTransport final : public UpdateFeedTransport {
public:
    struct Shared {
        QList<QUrl> urls;
        QStringList userAgents;
        // Used up from the front, one per fetch. When none is left, the fetch fails with
        // "offline".
        QList<Result> answers;
    };
    explicit FakeTransport(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    // Records the request, then calls done before returning. A check made through this transport
    // is therefore complete when the call comes back, and the tests need no waiting. The size cap
    // is ignored.
    void fetch(const QUrl& url, const QString& userAgent, qint64, std::function<void(Result)> done) override
    {
        m_shared->urls << url;
        m_shared->userAgents << userAgent;
        done(m_shared->answers.isEmpty() ? Result{std::nullopt, QStringLiteral("offline")} : m_shared->answers.takeFirst());
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// A checker wired to the fake transport, with version 100 as the default installed one. Notices
// land in a list instead of on the screen.
struct UpdateCheckerFixture {
    explicit UpdateCheckerFixture(const QString& feed = kFeed, const QString& current = QStringLiteral("100"))
    {
        // Gives every fixture in the process its own settings suite, so a value written through
        // one, such as the beta flag, does not reach another.
        static int n = 0;
        defaults = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.updater.%1").arg(++n));
        UpdateChecker::Configuration configuration;
        configuration.feedURL = feed;
        configuration.currentVersion = current;
        configuration.userAgent = updaterUserAgent(current);
        configuration.defaults = defaults;
        configuration.transport = std::make_unique<FakeTransport>(shared);
        // Captures this, so the fixture must stay where it was built for as long as the checker
        // lives.
        configuration.notify = [this](const AvailableUpdate& update) { notices << update; };
        checker = std::make_unique<UpdateChecker>(std::move(configuration));
    }
    // Initialised before the constructor's body runs, which is what lets the body pass it to the
    // transport.
    std::shared_ptr<FakeTransport::Shared> shared = std::make_shared<FakeTransport::Shared>();
    std::shared_ptr<platform::UserDefaults> defaults;
    QList<AvailableUpdate> notices;
    // Declared last and so destroyed first, while the list its callback writes to still exists.
    std::unique_ptr<UpdateChecker> checker;
};

} // namespace

TEST(UpdateChecker, UserAgentAndFeedAddress)
{
    EXPECT_EQ(updaterUserAgent(QStringLiteral("1234")), QStringLiteral("Velmo 1234"));
    EXPECT_EQ(updaterUserAgent(QVariant()), QStringLiteral("Velmo 0"));
    // A number is not turned into text, although QVariant could convert it; it gives the same
    // fallback as a missing version.
    EXPECT_EQ(updaterUserAgent(1234), QStringLiteral("Velmo 0")) << "not text";
    // Suffixed builds read the same feed.
    EXPECT_TRUE(defaultUpdateFeedURL().endsWith(QStringLiteral("/api/release_manager/app.velmo.Velmo.xml")));
    EXPECT_TRUE(defaultUpdateFeedURL().startsWith(QStringLiteral("https://")));

    UpdateCheckerFixture f;
    // configure() makes the first check itself, so with the explicit one below there are two
    // requests. The beta setting changes between them and shows in the second address, so it is
    // read at each check and not just at set-up.
    f.checker->configure();
    f.defaults->setBool(UpdateChecker::betaKey, true);
    f.checker->checkForUpdatesInBackground();
    ASSERT_EQ(f.shared->urls.size(), 2);
    EXPECT_EQ(f.shared->urls[0], QUrl(kFeed));
    EXPECT_EQ(f.shared->urls[1], QUrl(kFeed + QStringLiteral("?beta=1")));
    EXPECT_EQ(f.shared->userAgents[0], QStringLiteral("Velmo 100"));
    EXPECT_TRUE(f.checker->timer().isActive());
    // One day in milliseconds: 24 × 60 × 60 × 1000.
    EXPECT_EQ(f.checker->timer().interval(), 86'400'000);
    EXPECT_TRUE(f.notices.isEmpty()) << "a failed check is never shown";
}

TEST(UpdateChecker, OnlyHttpsFeedsAndNoneAtAll)
{
    // A plain http address is refused before anything is fetched.
    UpdateCheckerFixture http(QStringLiteral("http://velmo.app/api/release_manager/app.velmo.Velmo.xml"));
    http.checker->configure();
    EXPECT_TRUE(http.shared->urls.isEmpty());

    // With no address the checker is switched off altogether: no timer and no request.
    UpdateCheckerFixture off(QString{});
    off.checker->configure();
    EXPECT_FALSE(off.checker->isEnabled());
    EXPECT_FALSE(off.checker->timer().isActive());
    EXPECT_TRUE(off.shared->urls.isEmpty());
}

TEST(UpdateChecker, OneNoticePerNewerVersion)
{
    // One check and the notices expected after it. The rows share a checker and build on each
    // other, so their order matters: the third is silent because the second has already told of
    // 101.
    struct Row {
        const char* what;
        QByteArray feed;
        QStringList notified; // display versions after this check
    };
    UpdateCheckerFixture f;
    const std::vector<Row> rows{
        {"older and equal: nothing", appcast({{"99", "https://velmo.app/99"}, {"100", "https://velmo.app/100"}}), {}},
        {"newer: told", appcast({{"99", "https://velmo.app/99"}, {"101", "https://velmo.app/101"}}), {"2.101"}},
        {"the same newer again: not told", appcast({{"101", "https://velmo.app/101"}}), {"2.101"}},
        {"garbage: nothing", QByteArray("<html>nope</html>"), {"2.101"}},
        {"a later one: told", appcast({{"110", "javascript:alert(1)"}}), {"2.101", "2.110"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // One answer is queued for one check, so nothing is left over for the next row.
        f.shared->answers << UpdateFeedTransport::Result{row.feed, {}};
        f.checker->checkForUpdatesInBackground();
        // The notices list keeps growing and is compared in full. After the repeated 101 it must
        // still be {"2.101"}, and after 110 it is {"2.101", "2.110"}.
        QStringList told;
        for (const AvailableUpdate& update : f.notices)
            told << update.displayVersion;
        EXPECT_EQ(told, row.notified);
    }
    ASSERT_EQ(f.notices.size(), 2);
    EXPECT_EQ(f.notices[0].page, QUrl(QStringLiteral("https://velmo.app/101")));
    // The update itself is still announced; it just has no page to open.
    EXPECT_TRUE(f.notices[1].page.isEmpty()) << "a non-web page link is dropped";
}

TEST(UpdateChecker, ACheckTheUserAsksForAlwaysAnswers)
{
    using Kind = UpdateCheckAnswer::Kind;
    // One check asked for by the user and its answer. Unlike the background check, finding the
    // same version twice gives updateAvailable both times.
    struct Row {
        const char* what;
        std::optional<QByteArray> feed;  // none: the fetch fails
        Kind kind;
        QString version;
    };
    UpdateCheckerFixture f;
    const std::vector<Row> rows{
        {"offline", std::nullopt, Kind::failed, {}},
        {"not a feed", QByteArray("<html>nope</html>"), Kind::failed, {}},
        {"nothing newer", appcast({{"100", "https://velmo.app/100"}}), Kind::upToDate, {}},
        {"newer", appcast({{"101", "https://velmo.app/101"}}), Kind::updateAvailable, "2.101"},
        {"the same newer again: still answered", appcast({{"101", "https://velmo.app/101"}}), Kind::updateAvailable, "2.101"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.feed)
            f.shared->answers << UpdateFeedTransport::Result{*row.feed, {}};
        // The fake transport answers before checkForUpdates returns, so the list can be checked
        // straight away. Exactly one answer is required, on failure too.
        QList<UpdateCheckAnswer> answers;
        f.checker->checkForUpdates([&](const UpdateCheckAnswer& a) { answers << a; });
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].kind, row.kind);
        EXPECT_EQ(answers[0].update.displayVersion, row.version);
        // Error text is present exactly when the check failed; being up to date is not an error.
        EXPECT_EQ(answers[0].error.isEmpty(), row.kind != Kind::failed);
        std::unique_ptr<QMessageBox> alert(makeUpdateCheckAnswerAlert(answers[0]));
        // The button is looked up by object name and may exist only when there is a release to
        // open.
        EXPECT_EQ(alert->findChild<QPushButton*>("openReleasePage") != nullptr, row.kind == Kind::updateAvailable);
    }
    EXPECT_TRUE(f.notices.isEmpty()) << "the answer is the notice";
    // The daily check does not tell again what the user was shown.
    f.shared->answers << UpdateFeedTransport::Result{appcast({{"101", "https://velmo.app/101"}}), {}};
    f.checker->checkForUpdatesInBackground();
    EXPECT_TRUE(f.notices.isEmpty());

    // No server answered: the alert says so in plain words, the detail below.
    f.shared->answers << UpdateFeedTransport::Result{std::nullopt, QString::fromLatin1(kUnreachablePrefix)
                                                                       + QStringLiteral("Host velmo.app not found")};
    QList<UpdateCheckAnswer> answers;
    f.checker->checkForUpdates([&](const UpdateCheckAnswer& a) { answers << a; });
    ASSERT_EQ(answers.size(), 1);
    EXPECT_TRUE(answers[0].unreachable);
    std::unique_ptr<QMessageBox> unreachable(makeUpdateCheckAnswerAlert(answers[0]));
    // The prefix is a marker from the transport to the checker. It sets unreachable and is cut
    // from the text, so the user sees "Host velmo.app not found" without it.
    EXPECT_EQ(unreachable->text(), QStringLiteral("Velmo could not reach the update server."));
    EXPECT_EQ(unreachable->informativeText(), QStringLiteral("Host velmo.app not found"));

    UpdateCheckerFixture off(QString{});
    answers.clear();
    // Even a checker without a feed must answer the user, and it does so with a failure and no
    // fetch.
    off.checker->checkForUpdates([&](const UpdateCheckAnswer& a) { answers << a; });
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].kind, Kind::failed);
    EXPECT_TRUE(off.shared->urls.isEmpty());
}

// No server at the feed's address: the failure says the server was not reached.
TEST(UpdateChecker, AFeedNoServerAnswersIsUnreachable)
{
    // Listening on a port chosen by the system and then closing it gives an address on this
    // machine where a connection is refused, with no need for an outside network.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    auto transport = makeNetworkUpdateFeedTransport();
    std::optional<UpdateFeedTransport::Result> result;
    // The real transport answers later through the event loop, so both transport and result must
    // outlive the wait below.
    transport->fetch(QUrl(QStringLiteral("https://127.0.0.1:%1/feed.xml").arg(port)), QStringLiteral("Velmo 7"), 1000,
                     [&](UpdateFeedTransport::Result r) { result = std::move(r); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }, 30000));
    EXPECT_FALSE(result->body);
    EXPECT_TRUE(result->error.startsWith(QLatin1String(kUnreachablePrefix))) << qPrintable(result->error);
    // No response came, so there is no HTTP status; a status of 0 in the message would read as if
    // a server had replied.
    EXPECT_FALSE(result->error.contains(QStringLiteral("HTTP 0"))) << qPrintable(result->error);
}

// Gives 1, 0 or -1. Parts are compared as numbers, so 10 is above 9 although "1.10" sorts before
// "1.9" as text, and a missing part counts as 0, which makes "2" equal to "2.0".
TEST(UpdateChecker, VersionsCompareByNumber)
{
    EXPECT_EQ(compareVersions(QStringLiteral("1.10"), QStringLiteral("1.9")), 1);
    EXPECT_EQ(compareVersions(QStringLiteral("2"), QStringLiteral("2.0")), 0);
    EXPECT_EQ(compareVersions(QStringLiteral("99"), QStringLiteral("100")), -1);
}

// The fetch in a child process: what the child writes and how it ends make
// the result; the child is given the address, user agent and size cap. The
// child here is a script standing in for `Velmo --fetch-update-feed`.
TEST(UpdateChecker, AChildProcessFetchGivesItsOutputOrItsError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Contains double quotes but no single ones, so the first script can hold it unchanged inside
    // single quotes.
    const QByteArray feed = appcast({{"101", "https://velmo.app/101"}});
    struct Row {
        const char* name;
        QByteArray script;  // sh; "$@" are the child's arguments
        std::optional<QByteArray> body;
        QString error;      // contained in the failure
    };
    // In the arguments row printf repeats its format for each argument, so the bars show where one
    // ends: "Velmo 7" arrives whole. In the cap row the child writes 20000 bytes against a cap of
    // 10000 and then stays alive in sleep, so the failure has to come from the byte count and not
    // from the child's exit. The crash row ends by a signal instead of an exit code.
    const QList<Row> rows{
        {"the body", "printf '%s' '" + feed + "'", feed, {}},
        {"the arguments", "printf '%s|' \"$@\"",
         QByteArray("--fetch-update-feed|" + kFeed.toUtf8() + "|Velmo 7|10000|"), {}},
        {"a failure said on standard error", "echo 'HTTP 404 Not Found' >&2; exit 1", std::nullopt,
         QStringLiteral("HTTP 404 Not Found")},
        {"a failure without a word", "exit 3", std::nullopt, QStringLiteral("status 3")},
        {"more than the cap", "head -c 20000 /dev/zero; exec sleep 30", std::nullopt, QStringLiteral("larger than 10000 bytes")},
        {"a crash", "kill -SEGV $$", std::nullopt, QStringLiteral("status")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own script file named after it, with spaces replaced: "the body"
        // becomes the-body.
        const QString program = dir.filePath(QString::fromLatin1(row.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        ASSERT_TRUE(testsupport::writeScript(program, row.script));
        auto transport = makeProcessUpdateFeedTransport(program);
        std::optional<UpdateFeedTransport::Result> result;
        transport->fetch(QUrl(kFeed), QStringLiteral("Velmo 7"), 10000, [&](UpdateFeedTransport::Result r) {
            // Catches a second callback that arrives while the test is still waiting, for example
            // one for the error and one for the exit.
            EXPECT_FALSE(result) << "one answer per fetch";
            result = std::move(r);
        });
        ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }, 30000));
        // An empty optional equals std::nullopt, so the failing rows also check that no partial
        // output is handed over as a body.
        EXPECT_EQ(result->body, row.body);
        EXPECT_TRUE(result->error.contains(row.error)) << qPrintable(result->error);
    }
    // A program that is not there fails the fetch, not the checker.
    auto missing = makeProcessUpdateFeedTransport(dir.filePath(QStringLiteral("missing")));
    std::optional<UpdateFeedTransport::Result> result;
    missing->fetch(QUrl(kFeed), QStringLiteral("Velmo 7"), 100, [&](UpdateFeedTransport::Result r) { result = std::move(r); });
    // A failed start is reported through the same callback as other failures, so the caller needs
    // no separate path for it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }, 30000));
    EXPECT_FALSE(result->body);
    EXPECT_TRUE(result->error.contains(QStringLiteral("could not start")));
}
