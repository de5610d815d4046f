/*
 * Drives the URL handler through its routes, its queue of waiting URLs and, in the last test, a
 * real second process. The first three tests build a handler of their own. The last one uses the
 * shared handler, because install feeds that one, and resets it before and after so that no route
 * or URL carries over. Deliveries are recorded as strings or counted, so a wrong route, a wrong
 * order or a double delivery fails a comparison.
 */
#include "URLSchemeKit/URLSchemeHandler.h"

#include "Platform/Desktop/SingleInstance.h"
#include "TestSupport/TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

QUrl url(const char* text) { return QUrl(QString::fromLatin1(text)); }

// Records what reaches each route and the default handler.
struct Routes {
    // One entry per delivery, in call order: the handler's name, a space, then the URL.
    QStringList seen;
    std::function<void(const platform::Url&)> route(const QString& name)
    {
        // The closure keeps a pointer to this object, so the object must stay in place for as long
        // as the handler may still call it.
        return [this, name](const platform::Url& u) { seen << name + QLatin1Char(' ') + u.absoluteString(); };
    }
    URLSchemeHandler::DefaultHandler fallback()
    {
        return [this](const QUrl& u) { seen << QStringLiteral("default ") + u.toString(); };
    }
};

} // namespace

TEST(URLSchemeHandler, RoutesBySchemeAndExactHost)
{
    URLSchemeHandler h;
    Routes r;
    h.registerScheme(QStringLiteral("velmo"), [&](URLSchemeHandler::Builder& b) {
        b.action(QStringLiteral("show"), r.route(QStringLiteral("show1")))
            .action(QStringLiteral("show"), r.route(QStringLiteral("show2"))) // the second wins
            .action(QStringLiteral("sync"), r.route(QStringLiteral("sync")))
            .action(QStringLiteral("Upper"), r.route(QStringLiteral("upper")));
    });
    h.setDefaultHandler(r.fallback());
    const struct {
        const char* url;
        const char* expected;
    } rows[] = {
        {"velmo://show?x=1", "show2 velmo://show?x=1"},
        {"velmo://sync/status", "sync velmo://sync/status"},
        {"velmo:show", "default velmo:show"},          // no host
        // The router folds no case; QUrl itself lowers scheme and host.
        {"velmo://Upper", "default velmo://upper"},
        {"VELMO://SHOW", "show2 velmo://show"},
        {"other://show", "default other://show"},
    };
    for (const auto& row : rows) {
        // Emptied for each row, so the comparison also shows that exactly one handler ran.
        r.seen.clear();
        h.handle(url(row.url));
        EXPECT_EQ(r.seen, QStringList{QString::fromLatin1(row.expected)}) << row.url;
    }
    r.seen.clear();
    h.handle(QUrl(QStringLiteral("no-scheme")));
    EXPECT_TRUE(r.seen.isEmpty()); // dropped, not queued
    EXPECT_TRUE(h.pendingURLs().isEmpty());
}

TEST(URLSchemeHandler, PendingURLsWaitForARouteOrADefaultHandler)
{
    URLSchemeHandler h;
    Routes r;
    h.handle(url("velmo://b/1"));
    h.handle(url("velmo://a/1"));
    h.handle(url("velmo://b/2"));
    EXPECT_EQ(h.pendingURLs().size(), 3);

    // Routed by the registration itself, before it returns; the rest stay in order.
    h.registerScheme(QStringLiteral("velmo"), [&](URLSchemeHandler::Builder& b) {
        b.action(QStringLiteral("a"), r.route(QStringLiteral("a")));
        // Checked inside the lambda: by the time it returns, the b route has emptied the queue
        // too.
        EXPECT_EQ(r.seen, QStringList{"a velmo://a/1"});
        EXPECT_EQ(h.pendingURLs(), (QList<QUrl>{url("velmo://b/1"), url("velmo://b/2")}));
        b.action(QStringLiteral("b"), r.route(QStringLiteral("b")));
    });
    EXPECT_EQ(r.seen, (QStringList{"a velmo://a/1", "b velmo://b/1", "b velmo://b/2"}));

    // Three for the default handler, in arrival order.
    h.reset();
    r.seen.clear();
    h.handle(url("velmo://a/x"));
    h.handle(url("x-other://y"));
    h.handle(url("velmo:z"));
    EXPECT_TRUE(r.seen.isEmpty()); // reset dropped the routes
    h.setDefaultHandler(r.fallback());
    EXPECT_EQ(r.seen, (QStringList{"default velmo://a/x", "default x-other://y", "default velmo:z"}));
    EXPECT_TRUE(h.pendingURLs().isEmpty());
}

TEST(URLSchemeHandler, KeepsAtMostThirtyTwoPendingURLs)
{
    URLSchemeHandler h;
    // Item 1 is the oldest when item 33 arrives, so it is the one given up and items 2 to 33
    // remain.
    for (int i = 1; i <= 33; ++i)
        h.handle(QUrl(QStringLiteral("velmo://item/%1").arg(i)));
    const auto pending = h.pendingURLs();
    // An ASSERT, because front and back need a list that is not empty.
    ASSERT_EQ(pending.size(), URLSchemeHandler::maxPendingURLs);
    EXPECT_EQ(pending.front(), url("velmo://item/2"));
    EXPECT_EQ(pending.back(), url("velmo://item/33"));
    h.reset();
    EXPECT_TRUE(h.pendingURLs().isEmpty());
}

TEST(URLSchemeHandler, URLsOfALaterLaunchAndOfTheFirstReachTheRoutes)
{
    const QString id = QStringLiteral("app.velmo.URLSchemeTest");
    platform::SingleInstance instance(id);
    // This claim has to succeed first: it makes this process the running instance to which the
    // sender, given the same id, hands its URL.
    ASSERT_TRUE(instance.claim());
    URLSchemeHandler& shared = URLSchemeHandler::shared();
    shared.reset();

    // The first instance's own launch URL waits for the routes.
    URLSchemeHandler::install(&instance, {url("velmo://show-sync-status?first=1")});
    EXPECT_EQ(shared.pendingURLs().size(), 1);
    int routed = 0;
    shared.registerScheme(QStringLiteral("velmo"), [&](URLSchemeHandler::Builder& b) {
        b.action(QStringLiteral("show-sync-status"), [&](const platform::Url&) { ++routed; });
    });
    // The query takes no part in the matching: ?first=1 still reaches show-sync-status.
    EXPECT_EQ(routed, 1);

    // A later launch hands its URL over and exits 0.
    QProcess sender;
    sender.start(QStringLiteral(URLSCHEME_TEST_SENDER), {id, QStringLiteral("velmo://show-sync-status")});
    ASSERT_TRUE(sender.waitForStarted(5000));
    // The route runs in this process while the sender exits in its own, in either order, so both
    // are awaited together.
    EXPECT_TRUE(testsupport::waitUntil([&] { return routed == 2 && sender.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(sender.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sender.exitCode(), 0);
    // One more turn of the event loop lets a duplicate delivery arrive; it would make routed 3.
    QCoreApplication::processEvents();
    EXPECT_EQ(routed, 2);
    shared.reset();
}
