// Share to Friends in the About view: the link reaches the X11 clipboard,
// where another client reads it, and the running monitor stores no item.

#include "Velmo/Monitor/tests/X11MonitorTestSupport.h"

#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/InfoScreens/AboutView.h"
#include "HUDKit/HUD.h"

#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace monitortest;

TEST_F(X11Monitor, ShareToFriendsCopiesTheLinkAndNoItemIsStored)
{
    copy("copied before");
    ASSERT_TRUE(settled());
    ASSERT_EQ(items().size(), 1);

    AboutView view({.copyLink = ownClipboardWriter(*Pasteboard::general(),
                                                   [this](qint64 count) { monitor->markPasteboardHandled(count); })},
                   false);
    view.show();
    QTest::mouseClick(view.shareButton(), Qt::LeftButton);
    ASSERT_TRUE(settled());

    QProcess paste;
    paste.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
    // Velmo owns the selection: its loop answers while xclip reads.
    ASSERT_TRUE(testsupport::waitUntil([&] { return paste.state() == QProcess::NotRunning; }, 5000));
    EXPECT_EQ(QString::fromUtf8(paste.readAllStandardOutput()), AppInfo::storePageURL());
    EXPECT_EQ(items().size(), 1) << "Velmo's own write is no clip";
    // Its "Link Copied" HUD is ended as Velmo ends it at exit: a HUD timer
    // still pending when the program exits holds its coroutine frames.
    HUD::shutdown();
}
