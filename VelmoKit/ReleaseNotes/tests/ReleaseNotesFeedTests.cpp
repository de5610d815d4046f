#include "VelmoKit/ReleaseNotes/ReleaseNotesFeed.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesProcessTransport.h"

#include "TestSupport/LoopbackHttpsServer.h"
#include "TestSupport/TestSupport.h"
#include "ReleaseNotesTestSupport.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace releasenotestest;
using platform::Error;
using Response = LoopbackHttpsServer::Response;

namespace {

// Taken from the transport itself, so the boundary cases at limit and limit + 1 move with it. The
// cache test uses the same bound for manifest.json.
constexpr qint64 limit = URLSessionReleaseNotesTransport::maximumBodyBytes;

// GoogleTest builds a new fixture for each test, so request counts and handlers never carry over.
// The transport holds a pointer to session and is declared after it, so it is destroyed first.
class ReleaseNotesTransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    ReleaseNotesFetchResponse fetch(const QUrl& url, std::optional<QString> tag = std::nullopt)
    {
        return await(transport.fetch({url, std::move(tag)}));
    }
    // Relies on await throwing the fetch's Error. If the fetch succeeds, the failure is recorded
    // without ending the test, and a default Error goes back so that the caller's check still has
    // a value to read.
    Error fetchError(const QUrl& url)
    {
        try {
            fetch(url);
        } catch (const Error& e) {
            return e;
        }
        ADD_FAILURE() << "fetch succeeded";
        return {};
    }

    LoopbackHttpsServer server;
    QNetworkAccessManager session;
    // The client configuration is what lets this transport accept the server's certificate;
    // CertificateIsTrustedOnlyByTheTestTransport builds one without it.
    URLSessionReleaseNotesTransport transport{&session, 15, LoopbackHttpsServer::clientConfiguration()};
};

} // namespace

TEST_F(ReleaseNotesTransportTest, RefusesPlainHttpWithoutSending)
{
    QUrl url = server.url();
    // Host and port stay those of the running server, so the scheme is the only reason left for a
    // refusal.
    url.setScheme("http");
    EXPECT_TRUE(fetchError(url).is(ReleaseNotesFetchError::domain, ReleaseNotesFetchError::insecureURL));
    EXPECT_TRUE(fetchError(QUrl("ftp://127.0.0.1/x")).is(ReleaseNotesFetchError::domain, ReleaseNotesFetchError::insecureURL));
    EXPECT_TRUE(fetchError(QUrl("/relative")).is(ReleaseNotesFetchError::domain, ReleaseNotesFetchError::insecureURL));
    // The error alone would not show whether something was sent first. The server's count does.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(ReleaseNotesTransportTest, SendsAcceptAndTheTagVerbatim)
{
    server.setHandler([](const auto&) { return Response{200, "OK", {{"ETag", "W/\"abc\""}}, "{}", true}; });
    QUrl upper = server.url();
    upper.setScheme("HTTPS");
    const auto first = fetch(upper);
    ASSERT_TRUE(first.manifestValue());
    EXPECT_EQ(first.manifestValue()->data, "{}");
    // The tag is opaque: the weak prefix and the quotes must survive, because the same text goes
    // back to the server later.
    EXPECT_EQ(first.manifestValue()->entityTag, QStringLiteral("W/\"abc\""));
    const auto firstRequest = server.requests().at(0);
    EXPECT_EQ(firstRequest.path, "/api/release_manager/whats_new/app.velmo.Velmo.json");
    EXPECT_EQ(firstRequest.header("Accept"), "application/json");
    // Without a stored tag the request must be unconditional, or the server could answer 304 to a
    // client that holds no manifest.
    EXPECT_FALSE(firstRequest.hasHeader("If-None-Match"));

    // The quotes belong to the tag, so the header must not gain a second pair.
    fetch(server.url(), QStringLiteral("\"quoted-tag\""));
    EXPECT_EQ(server.requests().at(1).header("If-None-Match"), "\"quoted-tag\"");
}

TEST_F(ReleaseNotesTransportTest, StatusAndSizeRules)
{
    // An unset error means the fetch must succeed. The status is compared only where it is set,
    // and bodySize only for successes other than 304.
    struct Case {
        const char* name;
        Response response;
        std::optional<qint64> error; // nothing: success
        std::optional<int> status = std::nullopt;
        qint64 bodySize = 0;
    };
    const QByteArray exact(limit, 'x');
    const QByteArray over(limit + 1, 'x');
    // The last Response field separates announced from unannounced bodies: with a length the
    // transport can refuse early, without one it has to count what arrives. The 301 row expects
    // the status as an error, so the Location must not be followed. A 304 stays "not modified"
    // even with a body, and a 204 is a success with zero bytes.
    const Case cases[] = {
        {"304 with a body", {304, "Not Modified", {}, "ignored", false}, std::nullopt},
        {"exactly the limit, unannounced", {200, "OK", {}, exact, false}, std::nullopt, std::nullopt, limit},
        {"exactly the limit, announced", {200, "OK", {}, exact, true}, std::nullopt, std::nullopt, limit},
        {"one byte more, unannounced", {200, "OK", {}, over, false}, ReleaseNotesFetchError::bodyTooLarge},
        {"one byte more, announced", {200, "OK", {}, over, true}, ReleaseNotesFetchError::bodyTooLarge},
        {"204 empty", {204, "No Content", {}, {}, true}, std::nullopt, std::nullopt, 0},
        {"500", {500, "Server Error", {}, "x", true}, ReleaseNotesFetchError::httpStatus, 500},
        {"301", {301, "Moved", {{"Location", "https://127.0.0.1:1/elsewhere"}}, {}, true}, ReleaseNotesFetchError::httpStatus, 301},
        {"404", {404, "Not Found", {}, {}, true}, ReleaseNotesFetchError::httpStatus, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler keeps a reference to c, which holds because the table outlives the fetches
        // made in this loop.
        server.setHandler([&](const auto&) { return c.response; });
        if (c.error) {
            const Error e = fetchError(server.url());
            EXPECT_TRUE(e.is(ReleaseNotesFetchError::domain, *c.error)) << e.debugDescription().toStdString();
            if (c.status) {
                EXPECT_EQ(e.userInfoValue(ReleaseNotesFetchError::statusKey).toInt(), *c.status);
            }
            continue;
        }
        const auto response = fetch(server.url());
        if (c.response.status == 304) {
            EXPECT_TRUE(response.isNotModified());
        } else {
            ASSERT_TRUE(response.manifestValue());
            EXPECT_EQ(response.manifestValue()->data.size(), c.bodySize);
            // No handler in the table sends an ETag, so the tag must be absent.
            EXPECT_FALSE(response.manifestValue()->entityTag);
        }
    }
}

TEST_F(ReleaseNotesTransportTest, CertificateIsTrustedOnlyByTheTestTransport)
{
    server.setHandler([](const auto&) { return Response{200, "OK", {}, "{}", true}; });
    URLSessionReleaseNotesTransport plain(&session, 15);
    try {
        await(plain.fetch({server.url(), std::nullopt}));
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const Error& e) {
        // Only the domain is fixed here; the exact code of the failed handshake is left open.
        EXPECT_EQ(e.domain(), platform::ErrorDomain::Url);
    }
}

TEST(ReleaseNotesCache, LoadAndSaveRules)
{
    QTemporaryDir temp;
    // None of these nested directories exist yet. Loading must then report no entry, and the first
    // save has to create the whole path.
    const QString dir = temp.filePath("a/b/ReleaseNotes");
    auto cache = std::make_shared<ReleaseNotesCache>(dir);
    EXPECT_FALSE(await(cache->load()));

    await(cache->save({"{\"x\":1}", QStringLiteral("W/\"t\"")}));
    EXPECT_EQ(await(cache->load()), (ReleaseNotesCache::Entry{"{\"x\":1}", QStringLiteral("W/\"t\"")}));
    // The tag lies in its own file as raw bytes, with no JSON quoting and no added line feed.
    QFile tagFile(QDir(dir).filePath("manifest.etag"));
    ASSERT_TRUE(tagFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(tagFile.readAll(), "W/\"t\"");
    tagFile.close();

    // Saving without a tag must delete the old tag file. A tag left behind would be paired with
    // the new manifest, and a 304 could then confirm content the cache no longer holds.
    await(cache->save({"{}", std::nullopt}));
    EXPECT_FALSE(QFile::exists(QDir(dir).filePath("manifest.etag")));
    EXPECT_EQ(await(cache->load()), (ReleaseNotesCache::Entry{"{}", std::nullopt}));

    // Opening for writing truncates the old content, and f closes when the lambda returns, so the
    // next load sees the new bytes.
    auto writeFile = [&](const char* name, const QByteArray& bytes) {
        QFile f(QDir(dir).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // An empty tag or one that is not UTF-8 costs only the tag; the manifest still loads, as the
    // dereference requires.
    for (const QByteArray& bad : {QByteArray(), QByteArray("\xff\xfe")}) {
        writeFile("manifest.etag", bad);
        EXPECT_FALSE(await(cache->load())->entityTag);
    }
    // The tag is not trimmed on reading, so the line feed stays.
    writeFile("manifest.etag", "\"t\"\n");
    EXPECT_EQ(await(cache->load())->entityTag, QStringLiteral("\"t\"\n"));

    // Blanks are not a manifest, yet they load: the cache checks size, not content. One byte over
    // the limit reads as no entry.
    writeFile("manifest.json", QByteArray(limit, ' '));
    EXPECT_TRUE(await(cache->load()));
    writeFile("manifest.json", QByteArray(limit + 1, ' '));
    EXPECT_FALSE(await(cache->load()));

    // A local file has no such size bound, and a missing one throws where load() would return
    // nothing.
    writeFile("local.json", QByteArray(limit + 10, ' '));
    EXPECT_EQ(await(cache->readLocalFile(QUrl::fromLocalFile(QDir(dir).filePath("local.json")))).size(), limit + 10);
    EXPECT_THROW(await(cache->readLocalFile(QUrl::fromLocalFile(QDir(dir).filePath("missing.json")))), Error);
}

TEST(ReleaseNotesFeed, ProductionAddress)
{
    const auto& feed = ReleaseNotesFeed::production();
    EXPECT_EQ(feed.kind, ReleaseNotesFeed::Kind::remote);
    EXPECT_EQ(feed.url.scheme(), "https");
    EXPECT_EQ(feed.url.path(), "/api/release_manager/whats_new/app.velmo.Velmo.json");
}

// The fetch in a child process: its answer line and bytes make the response
// or the error, by the error's domain and code. Scripts stand in for
// `Velmo --fetch-release-notes`.
TEST(ReleaseNotesProcessTransport, TheChildsAnswerIsTheResponseOrTheError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QUrl url(QStringLiteral("https://velmo.app/notes.json"));
    // A set response means success; otherwise domain and code must match, and status is compared
    // only when it is not 0.
    struct Row {
        const char* name;
        QByteArray script; // sh; "$@" are the child's arguments
        std::optional<ReleaseNotesFetchResponse> response;
        QString domain;    // of the error
        qint64 code = 0;
        int status = 0;
    };
    // The child prints one JSON line and then the raw body. In the first row printf turns \\" into
    // \", so the tag decodes to "v2" with its quotes. The second script prints its arguments as
    // the body, which pins their order: flag, address, tag. Exiting with 0 but without an answer
    // line is still an error.
    const QList<Row> rows{
        {"a manifest and its tag", R"(printf '{"kind":"manifest","entityTag":"\\"v2\\""}\n{"notes":[]}')",
         ReleaseNotesFetchResponse::manifest("{\"notes\":[]}", QStringLiteral("\"v2\""))},
        {"a manifest without a tag", R"(printf '{"kind":"manifest"}\n'; printf '%s|' "$@")",
         ReleaseNotesFetchResponse::manifest("--fetch-release-notes|https://velmo.app/notes.json|\"v1\"|", std::nullopt)},
        {"not modified", R"(printf '{"kind":"notModified"}\n')", ReleaseNotesFetchResponse::notModified()},
        {"an HTTP status", R"(printf '{"kind":"error","domain":"VelmoKit.ReleaseNotesFetchError","code":1,"status":404}\n')",
         std::nullopt, ReleaseNotesFetchError::domain, ReleaseNotesFetchError::httpStatus, 404},
        {"a network error", R"(printf '{"kind":"error","domain":"QNetworkReply","code":1,"description":"refused"}\n')",
         std::nullopt, QStringLiteral("QNetworkReply"), 1},
        {"no answer", "exit 0", std::nullopt, QStringLiteral("VelmoKit.ReleaseNotesProcess"), 1},
        {"a crash", "kill -SEGV $$", std::nullopt, QStringLiteral("VelmoKit.ReleaseNotesProcess"), 1},
        {"too large", R"(printf '{"kind":"manifest"}\n'; head -c 300000 /dev/zero)", std::nullopt,
         ReleaseNotesFetchError::domain, ReleaseNotesFetchError::bodyTooLarge},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row name becomes the script's file name, "a crash" giving "a-crash", so names must
        // stay distinct.
        const QString program = dir.filePath(QString::fromLatin1(row.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        ASSERT_TRUE(testsupport::writeScript(program, row.script));
        ProcessReleaseNotesTransport transport(program, 5);
        try {
            const ReleaseNotesFetchResponse response = await(transport.fetch({url, QStringLiteral("\"v1\"")}));
            // Checked before the dereference below; a row that expects an error has no response to
            // compare.
            ASSERT_TRUE(row.response) << "no error";
            EXPECT_EQ(response, *row.response);
        } catch (const Error& e) {
            ASSERT_FALSE(row.response) << qPrintable(e.localizedDescription());
            EXPECT_EQ(e.domain(), row.domain);
            EXPECT_EQ(e.code(), row.code);
            if (row.status)
                EXPECT_EQ(e.userInfoValue(ReleaseNotesFetchError::statusKey).toInt(), row.status);
        }
    }
    // A program that cannot be started must also end in an Error.
    ProcessReleaseNotesTransport missing(dir.filePath(QStringLiteral("missing")), 5);
    EXPECT_THROW(await(missing.fetch({url, std::nullopt})), Error);
}
