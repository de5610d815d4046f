/*
 * Checks cleanTemporaryFolder on real files whose ages are set by hand against a fixed time.
 * writeAged builds each file, the cleanup runs with that same time, and the tests then look at
 * what is left on disk, at the returned counts and at the log. Links leading out of the folder,
 * and a root that is itself a link, must leave their targets untouched.
 */
#include "Velmo/Shell/TemporaryFolderCleanup.h"

#include "Platform/Core/Logging.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Writes `size` bytes and sets both access and modification time to `now - age`
// (or the two given ages).
void writeAged(const QString& path, const QDateTime& now, qint64 accessAge, qint64 modificationAge, int size = 10)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
    // Closed before the times are set, because a late flush of buffered data would renew the
    // modification time.
    f.close();
    // utimensat takes the access time first and the modification time second.
    const struct timespec times[2] = {{time_t(now.toSecsSinceEpoch() - accessAge), 0},
                                      {time_t(now.toSecsSinceEpoch() - modificationAge), 0}};
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

} // namespace

TEST(TemporaryFolderCleanup, RemovesOnlyOurOwnFilesOlderThanADay)
{
    QTemporaryDir outside;
    QTemporaryDir tmp;
    const QString root = tmp.path();
    // A fixed time is given to both the files and the cleanup, so the limit can be tested to the
    // second.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    constexpr qint64 day = 86400;

    struct Row {
        const char* what;
        QString path;
        qint64 accessAge;
        qint64 modificationAge;
        bool kept;
    };
    // A file goes only when both of its times are more than a day old: 86400 seconds is kept,
    // 86401 is removed, and one fresh time is enough to keep it. Hidden names are kept at any age.
    const std::vector<Row> rows{
        {"exactly a day old", root + "/day.bin", day, day, true},
        {"one second older", root + "/older.bin", day + 1, day + 1, false},
        {"old access, fresh modification (relatime)", root + "/relatime.bin", 10 * day, 60, true},
        {"fresh access, old modification", root + "/read.bin", 60, 10 * day, true},
        {"hidden file", root + "/.hidden", 10 * day, 10 * day, true},
        {"inside a hidden folder", root + "/.cache/old.bin", 10 * day, 10 * day, true},
        {"nested", root + "/a/b/old.bin", 10 * day, 10 * day, false},
        {"nested and fresh", root + "/a/fresh.bin", 5, 5, true},
    };
    for (const Row& row : rows)
        writeAged(row.path, now, row.accessAge, row.modificationAge, 100);

    // An old file outside, reached through links inside: neither followed nor entered.
    const QString target = outside.path() + "/precious.txt";
    // Old enough to be removed if a link were followed, so its survival proves that links are left
    // alone.
    writeAged(target, now, 10 * day, 10 * day);
    writeAged(outside.path() + "/sub/precious2.txt", now, 10 * day, 10 * day);
    ASSERT_TRUE(QFile::link(target, root + "/link-to-file"));
    ASSERT_TRUE(QFile::link(outside.path() + "/sub", root + "/link-to-folder"));

    // The summary line is looked for below, so its category is switched on and the buffer emptied
    // before the cleanup runs.
    QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.Velmo.AppDelegate.debug=true"));
    platform::logging::installRecentLogBuffer();
    platform::logging::clearRecentLines();
    const TemporaryFolderCleanup result = cleanTemporaryFolder(root, now);
    QLoggingCategory::setFilterRules(QString());

    for (const Row& row : rows)
        EXPECT_EQ(QFileInfo::exists(row.path), row.kept) << row.what;
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/sub/precious2.txt"));
    // Looks at the link itself, so this shows that the link was kept as well as its target.
    EXPECT_TRUE(QFileInfo(root + "/link-to-file").isSymLink());
    EXPECT_TRUE(QFileInfo(root + "/a/b").isDir()) << "folders stay";
    // The two are older.bin and a/b/old.bin, at 100 bytes each, which gives the 200 below.
    EXPECT_EQ(result.candidates, 2);
    EXPECT_EQ(result.removed, 2);
    EXPECT_EQ(result.bytes, 200);

    bool logged = false;
    for (const auto& line : platform::logging::recentLines())
        logged |= line.message.startsWith(QStringLiteral("Clean tmp folder, 2 files removed"));
    EXPECT_TRUE(logged);
}

TEST(TemporaryFolderCleanup, AFolderThatIsMissingOrALinkIsLeftAlone)
{
    QTemporaryDir tmp;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    writeAged(tmp.path() + "/real/old.bin", now, 3 * 86400, 3 * 86400, 7);
    ASSERT_TRUE(QFile::link(tmp.path() + "/real", tmp.path() + "/linked"));
    EXPECT_EQ(cleanTemporaryFolder(tmp.path() + "/missing", now).candidates, 0);
    EXPECT_EQ(cleanTemporaryFolder(tmp.path() + "/linked", now).candidates, 0);
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/real/old.bin"));
    // The same file through its real path is a candidate, so the 0 for the linked path came from
    // the link and not from the file's age.
    EXPECT_EQ(cleanTemporaryFolder(tmp.path() + "/real", now).candidates, 1);
}
