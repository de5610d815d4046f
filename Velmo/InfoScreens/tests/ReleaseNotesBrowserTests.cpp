// The changelog page against an HTTPS server on 127.0.0.1 (trusted only by
// these tests' requests): which responses show the page and which the
// fallback, the time-out on a manual clock, where clicked links go, and the
// switch between the what's-new page and the changelog.

#include "TestSupport/LoopbackHttpsServer.h"

#include "Platform/Concurrency/Clock.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/InfoScreens/ReleaseNotesBrowser.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include <algorithm>

using testsupport::waitUntil;
using Response = LoopbackHttpsServer::Response;
using Navigation = ReleaseNotesChangelog::Navigation;

namespace rnbrowser {

// Runs the changelog view and its surrounding browser against a local server and checks what a
// user would see. Fixture owns the server, the list of addresses handed outside, and an
// environment whose callbacks build the page address and sort links. A test sets the server's
// handler and its environment changes first, then creates the view, which loads without a further
// call, and waits with settled() before looking at page or fallback. The prefix below is shared by
// the address builder and the link rule, so both agree on what lies inside the changelog.
const QString kPrefix = QStringLiteral("/api/release_manager/whats_new/app.velmo.Velmo/");

// Builds a 200 answer. The content type is a parameter so that a row can change it alone and show
// that a good status is not enough to get the page.
Response html(const QByteArray& body, const QByteArray& type = "text/html; charset=utf-8")
{
    return Response{200, "OK", {{"Content-Type", type}}, body, true};
}

// The language is "fr" while the fixture's locale is "de_DE", so the requested path shows which of
// the two was used. One item under each of the three section kinds gives the fallback a heading
// and a text of each kind to show.
ReleaseNoteContent note()
{
    ReleaseNoteContent c;
    c.id = QStringLiteral("2.4");
    c.title = QStringLiteral("Velmo 2.4");
    c.language = QStringLiteral("fr");
    c.highlights.push_back({QStringLiteral("star.fill"), ReleaseNoteTint::blue, QStringLiteral("Stars"), QStringLiteral("Shine")});
    c.sections = {{ReleaseNoteSectionKind::new_, {QStringLiteral("Lists")}},
                  {ReleaseNoteSectionKind::improved, {QStringLiteral("Search")}},
                  {ReleaseNoteSectionKind::fixed, {QStringLiteral("A crash")}}};
    return c;
}

// The changelog lives on the test server; "https://example.org" stands for
// the outside world; everything else is refused.
struct Fixture {
    LoopbackHttpsServer server;
    // Filled by openExternal instead of starting a real browser; tests compare it to see what left
    // the application, and how often.
    QList<QUrl> opened;
    // Handed to the view when it is built, so tests change it before they call detail().
    ReleaseNotesBrowserEnvironment environment;

    // A port other than 0 sends the page address to that port instead of the fixture's own server,
    // which still starts but then gets no page request.
    explicit Fixture(quint16 port = 0)
    {
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(server.start());
        if (!port)
            port = server.serverPort();
        // The port is captured by value, so the callback does not depend on the constructor's
        // local variable after it returns.
        environment.changelogURL = [port](const QString& language, const std::optional<QString>& noteID) {
            // For "fr" and note "2.4" this gives the loopback host and port, the prefix, then
            // fr/?platform=macos, with 2.4 as the fragment. Without a note the fragment is left
            // off.
            QUrl url(QStringLiteral("https://127.0.0.1:%1%2%3/?platform=macos").arg(port).arg(kPrefix, language));
            if (noteID)
                url.setFragment(*noteID);
            return url;
        };
        environment.navigation = [port](const QUrl& url) {
            if (url.scheme() == QLatin1String("https") && url.host() == QLatin1String("example.org"))
                return Navigation::external;
            // Scheme, host, port and prefix must all match. The path is decoded before it is
            // split, so a ".." written as %2E%2E is caught too; only a whole segment counts, so a
            // name such as "a..b" passes.
            const bool embedded = url.scheme() == QLatin1String("https") && url.host() == QLatin1String("127.0.0.1")
                && url.port() == port && url.path().startsWith(kPrefix)
                && !url.path(QUrl::FullyDecoded).split(u'/').contains(QStringLiteral(".."));
            return embedded ? Navigation::embedded : Navigation::blocked;
        };
        // Captures this, so the fixture must stay where it was built for as long as a view can
        // call back.
        environment.openExternal = [this](const QUrl& url) { opened.append(url); };
        // Makes requests accept the test server's certificate, which an ordinary configuration has
        // no reason to trust.
        environment.sslConfiguration = LoopbackHttpsServer::clientConfiguration();
        environment.localeIdentifier = QStringLiteral("de_DE");
    }

    // Pass nullopt for a view without a note; leaving the argument out gives note(), since the
    // default belongs to the parameter and not to the optional.
    std::unique_ptr<ReleaseNotesDetailView> detail(std::optional<ReleaseNoteContent> content = note(),
                                                   std::function<void()> onBack = {})
    {
        auto view = std::make_unique<ReleaseNotesDetailView>(std::move(content), std::move(onBack), [] {}, environment);
        view->resize(560, 700);
        view->show();
        return view;
    }
};

// True once loading has ended, whether well or badly, so callers still check which state was
// reached. False means that the wait ran out.
bool settled(const ReleaseNotesDetailView& view)
{
    return waitUntil([&view] { return view.loadState() != ChangelogLoadState::loading; }, 10000);
}

// Collects label texts at any depth below the fallback. The list is empty when no fallback exists,
// so a contains() check then fails instead of crashing.
QStringList fallbackTexts(const ReleaseNotesDetailView& view)
{
    QStringList texts;
    if (view.fallback())
        for (const QLabel* label : view.fallback()->findChildren<QLabel*>())
            texts << label->text();
    return texts;
}


// Each row gets its own server and view, so request counts and opened addresses start from zero.
TEST(ReleaseNotesBrowser, ResponseRuleDecidesPageOrFallback)
{
    struct Row {
        const char* what;
        std::function<Response(const LoopbackHttpsServer::Request&)> handler;
        ChangelogLoadState state;
    };
    // The rows vary one thing at a time: status, content type, redirect target, completeness and
    // size. In the size row, 8 bytes repeated 20000 times make 160000, past the 100000 set below.
    // In the cut-off row, 5000 bytes are announced but only 14 are sent.
    const std::vector<Row> rows{
        {"200 text/html", [](const auto&) { return html("<h1>Changelog</h1><p>All changes</p>"); }, ChangelogLoadState::loaded},
        {"404", [](const auto&) { return Response{404, "Not Found", {{"Content-Type", "text/html"}}, "<p>gone</p>", true}; },
         ChangelogLoadState::failed},
        {"application/json", [](const auto&) { return html("{}", "application/json"); }, ChangelogLoadState::failed},
        {"text/plain", [](const auto&) { return html("All changes", "text/plain"); }, ChangelogLoadState::failed},
        {"redirect to another host",
         [](const auto&) { return Response{302, "Found", {{"Location", "https://127.0.0.2/api/release_manager/whats_new/app.velmo.Velmo/en/"}}, {}, true}; },
         ChangelogLoadState::failed},
        {"redirect to the outside world",
         [](const auto&) { return Response{302, "Found", {{"Location", "https://example.org/"}}, {}, true}; },
         ChangelogLoadState::failed},
        {"redirect inside the changelog",
         [](const LoopbackHttpsServer::Request& r) {
             // Only the first address redirects. Answering /en/ with the page ends the chain; a
             // redirect for every path would go round in a circle.
             if (r.path.contains("/fr/"))
                 return Response{301, "Moved", {{"Location", "/api/release_manager/whats_new/app.velmo.Velmo/en/"}}, {}, true};
             return html("<p>All changes</p>");
         },
         ChangelogLoadState::loaded},
        {"a body cut off before its announced length",
         [](const auto&) {
             return Response{200, "OK", {{"Content-Type", "text/html"}, {"Content-Length", "5000"}}, "<p>All changes", false};
         },
         ChangelogLoadState::failed},
        {"a page past the size cap", [](const auto&) { return html(QByteArray("<p>x</p>").repeated(20000)); },
         ChangelogLoadState::failed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        // Set before the view is built and begins to load. The other bodies are far below this
        // limit, so it decides only the last row.
        f.environment.maximumBodySize = 100000;
        f.server.setHandler(row.handler);
        auto view = f.detail();
        ASSERT_TRUE(settled(*view));
        EXPECT_EQ(view->loadState(), row.state);
        EXPECT_TRUE(f.opened.isEmpty()) << "nothing opens the browser unasked";
        // At least one rather than exactly one, because the redirect inside the changelog makes a
        // second request. The checks below use the first, which still asks for the note's
        // language.
        ASSERT_GE(f.server.requestCount(), 1);
        const auto request = f.server.requests().first();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Accept"), "text/html");
        // Compares only the start of the path, so whatever follows the language does not matter
        // here.
        EXPECT_TRUE(request.path.startsWith((kPrefix + QStringLiteral("fr/")).toUtf8())) << request.path.constData();
        if (row.state == ChangelogLoadState::loaded) {
            EXPECT_TRUE(view->textBrowser()->toPlainText().contains(QStringLiteral("All changes")));
            EXPECT_TRUE(view->textBrowser()->isVisible());
            EXPECT_EQ(view->fallback(), nullptr);
        } else {
            ASSERT_NE(view->fallback(), nullptr);
            EXPECT_TRUE(view->fallback()->isVisible());
            // Page and fallback exclude each other: the accessor of the one not shown returns
            // null.
            EXPECT_EQ(view->textBrowser(), nullptr);
            const QStringList texts = fallbackTexts(*view);
            // The headline is followed by the note's own title, section headings and items, so a
            // reader without a connection still sees what changed.
            for (const char* expected : {"Couldn't load the full release notes", "Velmo 2.4", "New", "Lists", "Improved",
                                         "Search", "Fixed", "A crash"})
                EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
        }
    }
}

// Offline, the fallback says why and offers Retry; a click on it loads the
// page once the server answers again.
TEST(ReleaseNotesBrowser, FallbackSaysWhyAndRetryLoadsThePage)
{
    Fixture f;
    bool online = false;
    // Holds online by reference, so setting the flag later changes the next answer without a new
    // handler.
    f.server.setHandler([&online](const auto&) {
        return online ? html("<p>All changes</p>")
                      : Response{503, "Service Unavailable", {{"Content-Type", "text/html"}}, "<p>down</p>", true};
    });
    // Without a note the fallback has no sections to show, yet it must still offer its headline,
    // the reason and Retry.
    auto view = f.detail(std::nullopt);
    ASSERT_TRUE(settled(*view));
    ASSERT_EQ(view->loadState(), ChangelogLoadState::failed);
    const QStringList texts = fallbackTexts(*view);
    EXPECT_TRUE(texts.contains(QStringLiteral("Couldn't load the full release notes")));
    // Searches for a part of the text, as the reason is a longer sentence than the words looked
    // for.
    EXPECT_TRUE(std::any_of(texts.cbegin(), texts.cend(), [](const QString& t) { return t.contains("network connection"); }));
    // Belongs to the fallback, which is gone once the page has loaded, so the pointer is not used
    // after the click.
    auto* retry = view->fallback()->findChild<QPushButton*>(QStringLiteral("ChangelogRetry"));
    ASSERT_TRUE(retry);
    ASSERT_TRUE(retry->isVisible());

    online = true;
    // The click must put the state back to loading before it returns. Otherwise settled() would
    // see the old failure and end at once.
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(settled(*view));
    EXPECT_EQ(view->loadState(), ChangelogLoadState::loaded);
    ASSERT_TRUE(view->textBrowser());
    EXPECT_TRUE(view->textBrowser()->toPlainText().contains(QStringLiteral("All changes")));
    EXPECT_TRUE(view->textBrowser()->isVisible());
    EXPECT_EQ(view->fallback(), nullptr);
    // One failed request and one from the click: nothing is retried unasked.
    EXPECT_EQ(f.server.requestCount(), 2);
}

TEST(ReleaseNotesBrowser, StalledServerFallsBackAfterFifteenSeconds)
{
    // A server that takes the connection and never answers.
    QTcpServer stalled;
    // Port 0 lets the system pick a free port, which is then passed to the fixture.
    ASSERT_TRUE(stalled.listen(QHostAddress::LocalHost, 0));
    Fixture f(stalled.serverPort());
    platform::ManualClock clock;
    // Set before the view is built, so its time-out runs on the manual clock. The view is declared
    // after the clock and therefore destroyed before it.
    f.environment.clock = &clock;
    auto view = f.detail();
    // The connection shows that the load is under way before time is moved. Nobody answers the TLS
    // handshake, so only the time-out can end it.
    ASSERT_TRUE(waitUntil([&stalled] { return stalled.hasPendingConnections(); }));
    // 14900 ms is just short of the fifteen seconds. The 200 ms added below bring it to 15100,
    // just past them.
    clock.advance(std::chrono::milliseconds(14900));
    // Gives a time-out that fired too early the chance to take effect, so that the check for
    // loading means something.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->loadState(), ChangelogLoadState::loading);
    clock.advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(settled(*view));
    EXPECT_EQ(view->loadState(), ChangelogLoadState::failed);
    EXPECT_TRUE(fallbackTexts(*view).contains(QStringLiteral("Couldn't load the full release notes")));
}

TEST(ReleaseNotesBrowser, ClickedLinksGoWhereTheRulesSay)
{
    Fixture f;
    // The image lies inside the changelog prefix, so the link rule would let it through. A request
    // count of 1 therefore shows that images are not fetched, rather than that this one was
    // blocked.
    const QByteArray page =
        "<p>Release 2.4</p><a href=\"https://example.org/blog\">blog</a>"
        "<img src=\"/api/release_manager/whats_new/app.velmo.Velmo/fr/tracker.png\">";
    f.server.setHandler([&page](const LoopbackHttpsServer::Request& r) {
        if (r.path.contains("/older/"))
            return html("<p>Release 2.3</p>");
        return html(page);
    });
    auto view = f.detail();
    ASSERT_TRUE(settled(*view));
    ASSERT_EQ(view->loadState(), ChangelogLoadState::loaded);
    // Nothing besides the page itself was fetched: no images or other resources.
    EXPECT_EQ(f.server.requestCount(), 1);

    // External: handed to the user's browser once; the page stays.
    view->followLink(QUrl(QStringLiteral("https://example.org/blog")));
    // Comparing the whole list checks the address and that it was handed over exactly once.
    EXPECT_EQ(f.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/blog"))});
    EXPECT_TRUE(view->textBrowser()->toPlainText().contains(QStringLiteral("Release 2.4")));

    // Blocked: plain http, another host, a way out of the changelog; nothing happens.
    const int port = f.server.serverPort();
    // The first link has the right host, port and prefix and fails on its scheme alone. The
    // relative one, taken from the page's fr/ directory, climbs four levels to /api/secret and so
    // leaves the prefix.
    for (const QString& link : {QStringLiteral("http://127.0.0.1:%1%2en/").arg(port).arg(kPrefix),
                                QStringLiteral("https://127.0.0.2/api/release_manager/whats_new/app.velmo.Velmo/en/"),
                                QStringLiteral("../../../../secret"), QStringLiteral("file:///etc/passwd")}) {
        SCOPED_TRACE(link.toStdString());
        view->followLink(QUrl(link));
        // Lets a load or a hand-over that was wrongly started show itself before the checks.
        QCoreApplication::processEvents();
        EXPECT_EQ(view->loadState(), ChangelogLoadState::loaded);
        EXPECT_EQ(f.opened.size(), 1);
        EXPECT_TRUE(view->textBrowser()->toPlainText().contains(QStringLiteral("Release 2.4")));
    }
    EXPECT_EQ(f.server.requestCount(), 1);

    // Embedded: loaded in the same view.
    view->followLink(QUrl(QStringLiteral("older/")));
    // Waits for the new text rather than with settled(), since the first page had already reached
    // the loaded state. The relative link also shows that addresses are resolved against the
    // current page.
    ASSERT_TRUE(waitUntil([&view] { return view->textBrowser()->toPlainText().contains(QStringLiteral("Release 2.3")); }));
    EXPECT_EQ(view->loadState(), ChangelogLoadState::loaded);
    EXPECT_EQ(f.server.requestCount(), 2);
    EXPECT_EQ(f.opened.size(), 1);
}

// Goes through a real mouse event, where the test above calls followLink() directly, so it covers
// the connection between the rendered text and the link rules.
TEST(ReleaseNotesBrowser, AClickOnTheRenderedLinkReachesTheRules)
{
    Fixture f;
    f.server.setHandler([](const auto&) {
        // The 40 px type makes the link big enough for the fixed point clicked below to fall on
        // it.
        return html("<p style=\"font-size:40px\"><a href=\"https://example.org/x\">OUTSIDE</a></p>");
    });
    auto view = f.detail();
    ASSERT_TRUE(settled(*view));
    ASSERT_EQ(view->loadState(), ChangelogLoadState::loaded);
    QWidget* viewport = view->textBrowser()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(30, 25));
    ASSERT_TRUE(waitUntil([&f] { return !f.opened.isEmpty(); }));
    EXPECT_EQ(f.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/x"))});
}

TEST(ReleaseNotesBrowser, PagesSwitchWithAndWithoutContent)
{
    Fixture f;
    f.server.setHandler([](const auto&) { return html("<p>All changes</p>"); });
    // Counts close requests over the whole test. The callback only counts, so a browser stays open
    // and usable after asking to close.
    int closed = 0;

    // No note: straight to the changelog, in the locale's language, without Back.
    {
        ReleaseNotesBrowser browser(std::nullopt, ReleaseNotesVersion(QStringLiteral("2.4"), QStringLiteral("240")),
                                    QIcon(), [&closed] { ++closed; }, f.environment);
        browser.show();
        ASSERT_NE(browser.detailView(), nullptr);
        EXPECT_EQ(browser.detailView()->backButton(), nullptr);
        // The locale de_DE is reduced to "de". path() leaves out the query, so the language
        // directory is the end of it.
        EXPECT_TRUE(browser.detailView()->changelogURL().path().endsWith(kPrefix + QStringLiteral("de/")));
        EXPECT_FALSE(browser.detailView()->changelogURL().hasFragment());
        // Waiting here makes sure this visit's request has reached the server, as the count near
        // the end of the test includes it.
        ASSERT_TRUE(settled(*browser.detailView()));
        QTest::mouseClick(browser.detailView()->continueButton(), Qt::LeftButton);
        EXPECT_EQ(closed, 1);
    }

    // A note: the what's-new page, the details link opens the changelog with Back, Back returns.
    ReleaseNotesBrowser browser(note(), ReleaseNotesVersion(QStringLiteral("2.4"), QStringLiteral("240")), QIcon(),
                                [&closed] { ++closed; }, f.environment);
    browser.resize(560, 700);
    browser.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));
    ASSERT_NE(browser.notesView(), nullptr);
    EXPECT_EQ(browser.detailView(), nullptr);
    QTest::mouseClick(browser.notesView()->detailsButton(), Qt::LeftButton);
    ASSERT_NE(browser.detailView(), nullptr);
    EXPECT_EQ(browser.notesView(), nullptr);
    // The note's id becomes the fragment, so the changelog can open at that release.
    EXPECT_EQ(browser.detailView()->changelogURL().fragment(), QStringLiteral("2.4"));
    ASSERT_NE(browser.detailView()->backButton(), nullptr);
    ASSERT_TRUE(settled(*browser.detailView()));
    EXPECT_EQ(browser.detailView()->loadState(), ChangelogLoadState::loaded);
    QTest::mouseClick(browser.detailView()->backButton(), Qt::LeftButton);
    ASSERT_NE(browser.notesView(), nullptr);
    EXPECT_FALSE(browser.showsDetails());

    // Open in Browser hands the page's address over.
    browser.setShowsDetails(true);
    // Clicked while the page may still be loading: the button does not need a finished load. The
    // address counts as embedded under the link rule, yet this button sends it outside.
    QTest::mouseClick(browser.detailView()->openInBrowserButton(), Qt::LeftButton);
    ASSERT_EQ(f.opened.size(), 1);
    EXPECT_EQ(f.opened.first(), browser.detailView()->changelogURL());
    // Each visit loads the page again.
    ASSERT_TRUE(settled(*browser.detailView()));
    // One request from the browser without a note, one from the details link and one from
    // setShowsDetails(true). Going back to the notes page adds none.
    EXPECT_EQ(f.server.requestCount(), 3);

    // Escape closes from either page.
    browser.activateWindow();
    QTest::keyClick(browser.detailView(), Qt::Key_Escape);
    // Continue in the first browser made it 1, so this Escape makes 2 and the one from the notes
    // page 3.
    EXPECT_EQ(closed, 2);
    browser.setShowsDetails(false);
    QTest::keyClick(browser.notesView(), Qt::Key_Escape);
    EXPECT_EQ(closed, 3);
}

} // namespace rnbrowser
