#include "Platform/Core/Logging.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

VELMO_LOGGING_CATEGORY(lcTest, "app.velmo.Velmo.LoggingTest")

namespace {
QtMessageHandler g_previous = nullptr;
int g_chained = 0;
void countingHandler(QtMsgType, const QMessageLogContext&, const QString&) { ++g_chained; }
} // namespace

TEST(RecentLog, KeepsBoundedLinesAndChainsToThePreviousHandler)
{
    g_previous = qInstallMessageHandler(countingHandler);
    platform::logging::installRecentLogBuffer(3);
    platform::logging::clearRecentLines();
    const QDateTime start = QDateTime::currentDateTimeUtc();

    for (int i = 0; i < 5; ++i)
        qCInfo(lcTest) << "line" << i;
    qCWarning(lcTest) << "careful";

    const auto lines = platform::logging::recentLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0].message, QStringLiteral("line 3"));
    EXPECT_EQ(lines[2].type, QtWarningMsg);
    EXPECT_EQ(lines[2].category, QStringLiteral("app.velmo.Velmo.LoggingTest"));
    EXPECT_TRUE(lines[2].formatted().contains(QStringLiteral(" warning app.velmo.Velmo.LoggingTest: careful")));
    EXPECT_EQ(g_chained, 6);

    EXPECT_EQ(platform::logging::recentLines(start.addSecs(3600)).size(), 0);
    EXPECT_EQ(platform::logging::recentLines(start).size(), 3);

    // Many threads at once: nothing lost beyond the bound, nothing torn.
    platform::logging::installRecentLogBuffer(10000);
    platform::logging::clearRecentLines();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i)
                qCInfo(lcTest) << "threaded";
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(platform::logging::recentLines().size(), 1000);
    qInstallMessageHandler(nullptr);  // the next install chains to Qt's default again
}
