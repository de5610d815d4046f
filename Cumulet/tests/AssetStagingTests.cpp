/*
 * Checks how asset bytes become private files in one staging folder and how those files are
 * collected, removed and swept. The fixture empties the folder's path before and after a test, so
 * a test begins with no folder and can plant a loose folder, a link or a folder of another user
 * there. The tests then call the staging functions and look at the disk itself: contents, mode
 * bits, and whether files that must survive are still present.
 */
#include "Cumulet/AssetStaging.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace platform::cloud;

namespace {

// Gives empty bytes both for an empty file and for one that cannot be opened.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// nine permission bits; a missing path gives 0, which matches neither expected mode.
mode_t modeOf(const QString& path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Stores the paths as asset0, asset1 and so on, plus one text field, so that a collector has to
// tell assets from other values.
Record recordWithAssets(const QStringList& paths)
{
    Record r(QStringLiteral("PasteItemData"), RecordID(QStringLiteral("A")));
    int i = 0;
    for (const QString& p : paths)
        r.setValue(QStringLiteral("asset%1").arg(i++), Asset{p});
    r.setValue(QStringLiteral("title"), QStringLiteral("text is no asset"));
    return r;
}

class AssetStagingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = AssetStaging::stagingFolder();
        ASSERT_FALSE(folder.isEmpty());
        // The removal below is recursive, so a folder outside the temporary directory must end
        // SetUp here, before anything is deleted.
        ASSERT_TRUE(folder.startsWith(platform::paths::temporaryDirectory()));
        QFileInfo info(folder);
        // The link test comes first: removeRecursively on a linked folder would empty the link's
        // target.
        if (info.isSymLink())
            QFile::remove(folder);
        else
            QDir(folder).removeRecursively();
    }
    void TearDown() override
    {
        QFileInfo info(folder);
        if (info.isSymLink())
            QFile::remove(folder);
        else
            QDir(folder).removeRecursively();
    }
    QString folder;
};

} // namespace

TEST_F(AssetStagingTest, SameBytesTwiceGiveTwoPrivateFilesInAPrivateFolder)
{
    // The explicit length is needed because of the embedded zero: 12 characters before it, the
    // zero and 12 after it make 25. Without it the array would end after 12 bytes.
    const QByteArray bytes("image bytes \0 with a zero", 25);
    const QString a = AssetStaging::stageAsset(bytes);
    const QString b = AssetStaging::stageAsset(bytes);
    EXPECT_NE(a, b);
    EXPECT_EQ(QFileInfo(a).path(), folder);
    // A UUID in text form without braces: 32 hex digits and 4 hyphens.
    EXPECT_EQ(QFileInfo(a).fileName().size(), 36);
    EXPECT_EQ(readAll(a), bytes);
    EXPECT_EQ(readAll(b), bytes);
    EXPECT_EQ(modeOf(a), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(readAll(AssetStaging::stageAsset({})), QByteArray());
}

TEST_F(AssetStagingTest, LooseFolderIsTightened)
{
    // The folder is made first and then opened up with chmod, because the umask can take bits away
    // from what mkpath creates.
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    AssetStaging::stageAsset("x");
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(AssetStagingTest, PlantedLinkIsRefused)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    EXPECT_THROW(AssetStaging::stageAsset("secret"), platform::Error);
    // Throwing is not enough: nothing may have been written through the link before the refusal.
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(AssetStagingTest, ForeignFolderIsRefused)
{
    // Needs a second user to own the folder: run as root, the test hands it to "nobody".
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root to make a folder of another user";
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    // The mode is 0777 as in LooseFolderIsTightened, where staging goes ahead, so the owner alone
    // makes the difference here.
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    EXPECT_THROW(AssetStaging::stageAsset("secret"), platform::Error);
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
}

TEST_F(AssetStagingTest, CollectsOnlyFilesDirectlyInTheFolder)
{
    const QString staged = AssetStaging::stageAsset("one");
    QTemporaryDir elsewhere;
    const QString fetched = elsewhere.path() + QStringLiteral("/fetched");
    ASSERT_TRUE(writeFile(fetched, "theirs"));
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("sub")));
    const QString inSub = folder + QStringLiteral("/sub/file");
    ASSERT_TRUE(writeFile(inSub, "deep"));
    // Cleaned up, this is the staged file itself; `sub` exists, so the path also resolves on disk.
    const QString dotted = folder + QStringLiteral("/sub/../") + QFileInfo(staged).fileName();
    // Cleaned up, this lies beside the folder: for a folder /tmp/F and a file x it becomes /tmp/x,
    // although it starts with the folder's path.
    const QString escaping = folder + QStringLiteral("/../StratovaAssets/../") + QFileInfo(staged).fileName();

    EXPECT_TRUE(AssetStaging::stagedAssetURLs({}).isEmpty());
    const QSet<QString> urls = AssetStaging::stagedAssetURLs(
        {recordWithAssets({staged, fetched, inSub}), recordWithAssets({dotted, escaping, QString()})});
    // Six paths give one entry: `dotted` folds into `staged`, while the outside, deeper, escaping
    // and null paths are left out.
    EXPECT_EQ(urls, QSet<QString>{staged});

    // `escaping` ends in the staged file's name, so a removal that looked at the file name alone
    // would delete `staged`.
    AssetStaging::removeStagedAssets({fetched, inSub, escaping, QStringLiteral("relative/path")});
    EXPECT_TRUE(QFile::exists(fetched));
    EXPECT_TRUE(QFile::exists(inSub));
    EXPECT_TRUE(QFile::exists(staged));

    AssetStaging::removeStagedAssets({dotted});
    EXPECT_FALSE(QFile::exists(staged));
}

TEST_F(AssetStagingTest, RemovingTwiceLogsNothingAndALinkIsNotFollowed)
{
    platform::logging::installRecentLogBuffer();
    platform::logging::clearRecentLines();
    const QString staged = AssetStaging::stageAsset("one");
    AssetStaging::removeStagedAssets({staged});
    // The file is already gone; the log check at the end of the test shows that this counts as
    // done and not as a failure.
    AssetStaging::removeStagedAssets({staged});
    EXPECT_FALSE(QFile::exists(staged));

    QTemporaryDir elsewhere;
    const QString target = elsewhere.path() + QStringLiteral("/keep");
    ASSERT_TRUE(writeFile(target, "keep"));
    // The link has a name of the same form as a staged file, so its name gives no reason to skip
    // it.
    const QString link = folder + QStringLiteral("/11111111-2222-3333-4444-555555555555");
    ASSERT_TRUE(QFile::link(target, link));
    AssetStaging::removeStagedAssets({link});
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readAll(target), QByteArray("keep"));

    for (const auto& line : platform::logging::recentLines())
        EXPECT_FALSE(line.category.contains(QStringLiteral("CloudAssetStaging"))) << line.message.toStdString();
}

TEST_F(AssetStagingTest, SweepRemovesLeftoversButNothingElse)
{
    EXPECT_EQ(AssetStaging::sweepStagedAssets(), 0);  // no folder yet
    const QString a = AssetStaging::stageAsset("left");
    const QString b = AssetStaging::stageAsset("behind");
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/notes.txt"), "not ours"));
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/sub/22222222-2222-3333-4444-555555555555"), "deep"));

    // Only `a` and `b` count. notes.txt has the wrong kind of name, and the file in `sub` has a
    // fitting name but lies one level too deep.
    EXPECT_EQ(AssetStaging::sweepStagedAssets(), 2);
    EXPECT_FALSE(QFile::exists(a));
    EXPECT_FALSE(QFile::exists(b));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/notes.txt")));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/sub/22222222-2222-3333-4444-555555555555")));
}

TEST_F(AssetStagingTest, SweepIgnoresAPlantedLink)
{
    QTemporaryDir elsewhere;
    // The name has the form of a staged file, so a sweep that went through the link would delete
    // it and the test would notice.
    const QString victim = elsewhere.path() + QStringLiteral("/33333333-2222-3333-4444-555555555555");
    ASSERT_TRUE(writeFile(victim, "keep"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    EXPECT_EQ(AssetStaging::sweepStagedAssets(), 0);
    EXPECT_TRUE(QFile::exists(victim));
}
