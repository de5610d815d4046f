#include "Platform/Core/Paths.h"

#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace paths = platform::paths;

namespace {
int modeOf(const QString& path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}
} // namespace

TEST(Paths, FoldersFollowXdgAndAreCreatedPrivate)
{
    const QString home = testsupport::homePath();
    const QString container = paths::appGroupContainer(QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo"));
    EXPECT_EQ(container, home + QStringLiteral("/.local/share/Z9Y8X7W6V5.app.velmo.Velmo"));
    EXPECT_EQ(modeOf(container), 0700);

    const QString config = paths::configurationDirectory(QStringLiteral("app.velmo.Velmo"));
    EXPECT_EQ(config, home + QStringLiteral("/.config/app.velmo.Velmo"));
    EXPECT_EQ(modeOf(config), 0700);

    const QString caches = paths::cachesDirectory(QStringLiteral("app.velmo.Velmo"));
    EXPECT_EQ(caches, home + QStringLiteral("/.cache/app.velmo.Velmo"));
    EXPECT_EQ(modeOf(caches), 0700);

    const QString runtime = paths::runtimeDirectory(QStringLiteral("app.velmo.Velmo"));
    EXPECT_EQ(runtime, home + QStringLiteral("/runtime/app.velmo.Velmo"));
    EXPECT_EQ(modeOf(runtime), 0700);
    // Temporary files have a folder of their own inside, away from the runtime files.
    const QString temp = paths::temporaryDirectory(QStringLiteral("app.velmo.Velmo"));
    EXPECT_EQ(temp, runtime + QStringLiteral("/tmp"));
    EXPECT_EQ(modeOf(temp), 0700);

    // An existing folder that is too open is tightened.
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/.cache/loose")));
    ::chmod(QFile::encodeName(home + QStringLiteral("/.cache/loose")).constData(), 0755);
    EXPECT_EQ(paths::cachesDirectory(QStringLiteral("loose")), home + QStringLiteral("/.cache/loose"));
    EXPECT_EQ(modeOf(home + QStringLiteral("/.cache/loose")), 0700);

    // Names that would leave the base folder are refused.
    EXPECT_TRUE(paths::appGroupContainer(QStringLiteral("../escape")).isEmpty());
    EXPECT_TRUE(paths::configurationDirectory(QStringLiteral("..")).isEmpty());
}

TEST(Paths, AContainerThatCannotBeMadeIsNeverReplacedByAnotherFolder)
{
    // A file where the container belongs: the same path comes back, not the home folder.
    const QString blocked = testsupport::homePath() + QStringLiteral("/.local/share/blocked.group");
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(paths::appGroupContainer(QStringLiteral("blocked.group")), blocked);
    EXPECT_TRUE(QFileInfo(blocked).isFile());
    EXPECT_FALSE(QFileInfo::exists(testsupport::homePath() + QStringLiteral("/Documents")));
}

TEST(Paths, TemporaryFolderNeverUsesAForeignOrLinkedName)
{
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    QTemporaryDir sharedTmp;
    ASSERT_TRUE(sharedTmp.isValid());
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(sharedTmp.path()));

    // Without a runtime folder: a per-user name in the temporary folder, 0700.
    const QString id = QStringLiteral("app.velmo.PathsTest");
    const QString expected = sharedTmp.path() + u'/' + id + u'-' + QString::number(::getuid());
    EXPECT_EQ(paths::runtimeDirectory(id), expected);
    EXPECT_EQ(paths::temporaryDirectory(id), expected + QStringLiteral("/tmp"));
    EXPECT_EQ(modeOf(expected), 0700);

    // Somebody planted a symbolic link under the per-user name of another id: not followed.
    const QString planted = sharedTmp.path() + QStringLiteral("/app.velmo.Planted-") + QString::number(::getuid());
    ASSERT_TRUE(QFile::link(sharedTmp.path(), planted));
    const QString fresh = paths::temporaryDirectory(QStringLiteral("app.velmo.Planted"));
    EXPECT_FALSE(fresh.isEmpty());
    EXPECT_NE(fresh, planted);
    EXPECT_TRUE(fresh.startsWith(sharedTmp.path() + QStringLiteral("/app.velmo.Planted-")));
    EXPECT_EQ(modeOf(fresh), 0700);

    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (savedTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTmp);
}

TEST(Paths, ARuntimeFolderNameAnotherUserTookLeadsToOneFolderOfOurs)
{
    // Folders of another user are made as root, as CI runs the tests.
    ASSERT_EQ(::geteuid(), 0u) << "this test makes folders owned by another user and needs root to do so";
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    QTemporaryDir sharedTmp;
    ASSERT_TRUE(sharedTmp.isValid());
    ::chmod(QFile::encodeName(sharedTmp.path()).constData(), 01777);
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(sharedTmp.path()));
    const auto otherUsersFolder = [](const QString& path, int mode) {
        return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0
            && ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
    };

    const struct {
        const char* what;
        QString id;
        std::function<bool(const QString& name)> plant; // given the per-user name
    } rows[] = {
        {"another user made the per-user name first", QStringLiteral("app.velmo.Taken"),
         [&](const QString& name) { return otherUsersFolder(name, 0700); }},
        {"another user made it and a fallback-like name", QStringLiteral("app.velmo.TakenTwice"),
         [&](const QString& name) {
             return otherUsersFolder(name, 0777) && otherUsersFolder(name + QStringLiteral("-000000"), 0700);
         }},
        {"our own folder, but open to others", QStringLiteral("app.velmo.Loose"),
         [](const QString& name) {
             return QDir().mkpath(name) && ::chmod(QFile::encodeName(name).constData(), 0777) == 0;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QString name = sharedTmp.path() + u'/' + row.id + u'-' + QString::number(::getuid());
        ASSERT_TRUE(row.plant(name));
        const QString folder = paths::runtimeDirectory(row.id);
        ASSERT_FALSE(folder.isEmpty());
        EXPECT_NE(folder, name);
        EXPECT_NE(folder, name + QStringLiteral("-000000"));
        EXPECT_TRUE(folder.startsWith(name + u'-')) << qPrintable(folder);
        EXPECT_EQ(modeOf(folder), 0700);
        struct stat st{};
        ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, ::getuid());
        // Every later process finds the same folder again.
        EXPECT_EQ(paths::runtimeDirectory(row.id), folder);
        EXPECT_EQ(paths::temporaryDirectory(row.id), folder + QStringLiteral("/tmp"));
    }

    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (savedTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTmp);
}
