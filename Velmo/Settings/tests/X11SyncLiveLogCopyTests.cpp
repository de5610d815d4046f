// The live sync log's copy on a real X11 clipboard: another program reads
// the two lines back, and the capture that watches the clipboard stores
// nothing of Velmo's own copy.

#include "Velmo/Monitor/tests/X11MonitorTestSupport.h"

#include "Velmo/Settings/SyncLiveLogView.h"

#include <QListView>
#include <QProcess>
#include <QTest>
#include <QToolButton>

using namespace monitortest;

TEST_F(X11Monitor, TheLiveLogCopiesItsLinesAsTextThatNeverBecomesAnItem)
{
    // The capture works: a copy of another program is stored.
    copy("copied elsewhere");
    ASSERT_TRUE(settled());
    ASSERT_EQ(items().size(), 1);

    platform::BroadcastStream<SyncLogEntry> log(platform::ReplayPolicy::All);
    const QDateTime start(QDate(2026, 3, 4), QTime(21, 5, 7));
    log.send({QUuid::createUuid(), start, SyncLogEntry::Level::info, QStringLiteral("Sync started"), std::nullopt});
    log.send({QUuid::createUuid(), start.addSecs(62), SyncLogEntry::Level::error, QStringLiteral("Upload failed"),
              std::nullopt});
    SyncLiveLogSource source;
    source.logUpdates = [&log] { return log.subscribe(); };
    // As Velmo copies: written, then marked handled.
    source.copyText = [this](const QString& text) {
        monitor->markPasteboardHandled(Pasteboard::general()->setString(text));
    };
    SyncLiveLogDialog sheet(source, [] {});
    sheet.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.viewModel()->lines().size() == 2; }));
    const qint64 before = Pasteboard::general()->changeCount();
    sheet.copyButton()->click();
    ASSERT_GT(Pasteboard::general()->changeCount(), before);

    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
    // Qt answers the other client from this thread's event loop.
    ASSERT_TRUE(testsupport::waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(xclip.exitCode(), 0) << xclip.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()), "21:05:07  Sync started\n21:06:09  Upload failed");

    // One row chosen by a click, copied with Ctrl+C: that line alone.
    QListView* rows = sheet.logView();
    const QRect second = rows->visualRect(sheet.viewModel()->index(1));
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, second.center());
    ASSERT_EQ(rows->selectionModel()->selectedRows().size(), 1);
    const qint64 beforeRow = Pasteboard::general()->changeCount();
    QTest::keyClick(rows, Qt::Key_C, Qt::ControlModifier);
    ASSERT_GT(Pasteboard::general()->changeCount(), beforeRow);
    QProcess row;
    row.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
    ASSERT_TRUE(testsupport::waitUntil([&] { return row.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(QString::fromUtf8(row.readAllStandardOutput()), "21:06:09  Upload failed");

    ASSERT_TRUE(settled());
    EXPECT_EQ(items().size(), 1);
}
