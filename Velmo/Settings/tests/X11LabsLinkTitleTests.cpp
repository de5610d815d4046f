// A Labs switch reaching the capture: with "Fetch the Titles of Copied
// Links" ticked, a link another program copies gets the title of
// its page, served on loopback.

#include "Velmo/Monitor/tests/PageServer.h"
#include "Velmo/Monitor/tests/X11MonitorTestSupport.h"

#include "Velmo/Monitor/LinkPreviewLoader.h"
#include "Velmo/Settings/LabsViewController.h"

#include <QCheckBox>
#include <QSignalSpy>

using namespace monitortest;

TEST_F(X11Monitor, ALinkCopiedWithFetchTitleTickedInLabsGetsItsPageTitle)
{
    PageServer server(page("<html><head><title>Loopback page</title></head></html>"));
    LabsViewController labs(settings);
    ASSERT_FALSE(labs.fetchTitleForLinkItemsAutomatically()->isChecked());
    labs.fetchTitleForLinkItemsAutomatically()->click();
    ASSERT_TRUE(settings->boolValue(QStringLiteral("enableLinkPreview")));

    LinkPreviewLoader::setPersistenceController(store.get());
    QSignalSpy saved(&LinkPreviewLoader::shared(), &LinkPreviewLoader::titleSaved);
    copy(server.url().toString().toUtf8());
    ASSERT_TRUE(settled());
    ASSERT_TRUE(testsupport::waitUntil([&] { return saved.count() == 1; }, 20000));
    const auto stored = items();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->value(QStringLiteral("baseUniformType")).toString(), QStringLiteral("public.url"));
    EXPECT_EQ(stored[0]->value(QStringLiteral("title")).toString(), QStringLiteral("Loopback page"));
    EXPECT_EQ(server.requests.size(), 1);
    LinkPreviewLoader::setPersistenceController(nullptr);
}
