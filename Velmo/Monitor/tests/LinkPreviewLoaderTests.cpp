/*
 * Checks how link titles are extracted from HTML, fetched and saved to an item, and how timestamps
 * are shown. The first tests call plain functions; the fixture tests serve pages from a local
 * PageServer and give the shared loader the test's own store. A load finishes asynchronously, so
 * signal spies are set up before it starts and the item is read back after titleSaved or
 * loadFinished. The last test reaches the loader through a capture instead of calling it.
 */
#include "MonitorTestSupport.h"

#include "Velmo/Monitor/LinkPreviewLoader.h"

#include "PageServer.h"

#include <QSignalSpy>

using namespace platform;
using namespace monitortest;

TEST(LinkTitles, TitleIsTakenFromTheDocument)
{
    struct Case {
        QByteArray html;
        std::optional<QString> title;
    };
    // Outer whitespace is trimmed and inner runs collapse to one space, og:title wins over the
    // title element, and named, decimal and hex entities are decoded (decimal 233 gives é). An
    // empty title counts as none, and 5000 letters are cut to maxTitleLength.
    const Case cases[] = {
        {"<html><head><title>  Plain\n  title </title></head></html>", QStringLiteral("Plain title")},
        {"<head><meta property=\"og:title\" content=\"Open &amp; Graph\"><title>Other</title>", QStringLiteral("Open & Graph")},
        {"<TITLE>Caf&#233; &#x2014; &lt;menu&gt;</TITLE>", QStringLiteral("Café — <menu>")},
        {"<title></title>", std::nullopt},
        {"<p>no title here</p>", std::nullopt},
        {"<title>" + QByteArray(5000, 'a') + "</title>", QString(LinkPreviewLoader::maxTitleLength, QLatin1Char('a'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LinkPreviewLoader::titleFromHTML(c.html), c.title) << c.html.left(60).toStdString();
    // Byte E9 is é in ISO 8859-1 but not valid UTF-8 here, so the right text shows that the
    // charset of the content type is used.
    EXPECT_EQ(LinkPreviewLoader::titleFromHTML("<title>\xe9t\xe9</title>", "text/html; charset=iso-8859-1"),
              QStringLiteral("été"));
    EXPECT_EQ(LinkPreviewLoader::loggableURL(QUrl(QStringLiteral("https://user:pw@example.org/a?q=secret#frag"))),
              QStringLiteral("https://example.org/a"));
}

TEST(LinkTitles, TimestampTextIsTimeTodayAndDateBefore)
{
    const QDateTime now = QDateTime::currentDateTime();
    // One second past midnight falls on today's date whatever the hour of the run.
    const QDateTime earlier(now.date(), QTime(0, 0, 1));
    EXPECT_EQ(itemTimestampText(earlier, now), QLocale().toString(earlier.time(), QLocale::ShortFormat));
    const QDateTime yesterday = earlier.addDays(-1);
    EXPECT_EQ(itemTimestampText(yesterday, now), QLocale().toString(yesterday.date(), QLocale::ShortFormat));
}

class LinkLoading : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        LinkPreviewLoader::setPersistenceController(store.get());
    }
    void TearDown() override
    {
        // The loader is shared and outlives the fixture, so it must let go of the store before the
        // store is destroyed.
        LinkPreviewLoader::setPersistenceController(nullptr);
        StoreFixture::TearDown();
    }
    // The preset title lets a test tell a cleared title from one never touched.
    ObjectPtr savedItem()
    {
        auto& view = *store->viewContext();
        auto item = view.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("title"), QStringLiteral("old title"));
        view.save();
        return item;
    }
    QVariant titleOf(const ObjectPtr& item)
    {
        auto& view = *store->viewContext();
        // Refreshed so that the stored value is read, not the one this context held before the
        // load.
        view.refresh(item, false);
        return item->value(QStringLiteral("title"));
    }
};

TEST_F(LinkLoading, TitleOfALoopbackPageIsSavedWithoutCookies)
{
    PageServer server(page("<html><head><title> Hello &amp; welcome </title></head><body>x</body></html>",
                           "Set-Cookie: session=abc\r\n"));
    auto item = savedItem();
    QSignalSpy saved(&LinkPreviewLoader::shared(), &LinkPreviewLoader::titleSaved);
    LinkPreviewLoader::load(server.url(), item->objectID());
    ASSERT_TRUE(testsupport::waitUntil([&] { return saved.count() == 1; }, 20000));
    EXPECT_EQ(titleOf(item).toString(), QStringLiteral("Hello & welcome"));

    // The first answer set a cookie, and a later request is where it would come back, so the page
    // is loaded twice.
    LinkPreviewLoader::load(server.url(), item->objectID());
    ASSERT_TRUE(testsupport::waitUntil([&] { return saved.count() == 2; }, 20000));
    ASSERT_EQ(server.requests.size(), 2);
    EXPECT_FALSE(server.requests[1].toLower().contains("cookie:"));
}

TEST_F(LinkLoading, PageWithoutTitleClearsItAndOtherSchemesAreNotFetched)
{
    PageServer server(page("<html><body>nothing</body></html>"));
    auto item = savedItem();
    QSignalSpy finished(&LinkPreviewLoader::shared(), &LinkPreviewLoader::loadFinished);
    QSignalSpy saved(&LinkPreviewLoader::shared(), &LinkPreviewLoader::titleSaved);
    LinkPreviewLoader::load(server.url(), item->objectID());
    ASSERT_TRUE(testsupport::waitUntil([&] { return saved.count() == 1; }, 20000));
    EXPECT_TRUE(titleOf(item).isNull());

    auto other = savedItem();
    for (const char* url : {"ftp://127.0.0.1/file", "file:///etc/passwd", "javascript:alert(1)"})
        LinkPreviewLoader::load(QUrl(QString::fromLatin1(url)), other->objectID());
    // One page load plus three refused URLs make four finishes; entries 1 to 3 are the refused
    // ones and report false.
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished.count() == 4; }, 5000));
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(finished.at(i).at(1).toBool());
    EXPECT_EQ(titleOf(other).toString(), QStringLiteral("old title"));
    EXPECT_EQ(server.requests.size(), 1);
}

TEST_F(LinkLoading, AnEndlessPageIsCutOffAtTheReadCap)
{
    // 3 MB without a title, announced as much larger.
    QByteArray response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000000\r\n\r\n<html><body>";
    // The body sent is little over 3,145,728 bytes of the announced 100,000,000, so the load has
    // to end without the full length. No title is found in what was read, and a null one is saved.
    response += QByteArray(3 * 1024 * 1024, 'z');
    PageServer server(response);
    auto item = savedItem();
    QSignalSpy saved(&LinkPreviewLoader::shared(), &LinkPreviewLoader::titleSaved);
    LinkPreviewLoader::load(server.url(), item->objectID());
    ASSERT_TRUE(testsupport::waitUntil([&] { return saved.count() == 1; }, 20000));
    EXPECT_TRUE(titleOf(item).isNull());
}

TEST_F(LinkLoading, NewLinkItemsOfACaptureGetTheirTitle)
{
    PageServer server(page("<title>Loopback page</title>"));
    settings->setBool(QStringLiteral("enableLinkPreview"), true);
    QSignalSpy saved(&LinkPreviewLoader::shared(), &LinkPreviewLoader::titleSaved);
    CaptureValue value;
    value.sourceApp = app(QStringLiteral("org.example.Browser"));
    value.pasteboard = read({textItem(server.url().toString())});
    value.newChange = true;
    capture->enqueue(value);
    ASSERT_TRUE(drain());
    // The title is saved separately from the capture: drain() waits for the capture's delivery,
    // the signal for the title.
    ASSERT_TRUE(testsupport::waitUntil([&] { return saved.count() == 1; }, 20000));
    auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("baseUniformType")).toString(), QStringLiteral("public.url"));
    EXPECT_EQ(stored[0]->value(QStringLiteral("title")).toString(), QStringLiteral("Loopback page"));

    // The same link again refreshes the item and fetches nothing.
    capture->enqueue(value);
    ASSERT_TRUE(drain());
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requests.size(), 1);
    EXPECT_EQ(items()[0]->value(QStringLiteral("copyCount")).toLongLong(), 2);
}
