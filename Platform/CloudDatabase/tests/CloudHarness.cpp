/*
 * Puts each cloud back end behind one interface, so that the same tests can run against all of
 * them. makeHarness turns a name from the lists into a harness; the harness owns or locates one
 * server and hands out clients of it. Events a client can't cause by itself, such as expired
 * tokens or an emptied folder, are produced behind the clients' backs: through the cloud object,
 * in the database file or in the server's data folder.
 */
#include "Platform/CloudDatabase/tests/CloudHarness.h"

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/CloudDatabase/WebDavCloud.h"
#include "Platform/CloudDatabase/tests/DavServers.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace platform::cloud;

namespace clouddbtest {

namespace {

// Moved aside at once (so no running device sees half of it), then removed.
void wipeFolder(const QString& folder)
{
    // The new name is beside the old one, so the move is a plain rename. It fails if the target
    // exists, which is why the removal has to be complete before another wipe.
    const QString aside = folder + QStringLiteral(".wiped");
    ASSERT_TRUE(QDir().rename(folder, aside)) << qPrintable(folder);
    ASSERT_TRUE(QDir(aside).removeRecursively());
}

class MemoryHarness final : public CloudHarness {
public:
    std::shared_ptr<Backend> makeClient() override { return m_cloud->makeClient(); }
    void expireChangeTokens() override { m_cloud->expireChangeTokens(); }
    void switchAccount() override { m_cloud->signIn(QStringLiteral("_another")); }

private:
    std::shared_ptr<InMemoryCloud> m_cloud = InMemoryCloud::create();
};

class FolderHarness final : public CloudHarness {
public:
    FolderHarness()
        : m_folder(testsupport::homePath() + QStringLiteral("/contract-folder-") + QString::number(++s_counter))
    {
    }
    std::shared_ptr<Backend> makeClient() override { return FolderCloud::makeBackend(m_folder); }
    void expireChangeTokens() override
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(m_folder + QStringLiteral("/cloud.sqlite")).constData(), &db), SQLITE_OK);
        // The sequence has to move before the horizon is set to it. With a sequence of 7 both
        // become 8, so even the newest token, at 7, is below the horizon. The values are stored as
        // text, hence the casts.
        const char* sql = "UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE key = 'seq';"
                          "UPDATE meta SET value = (SELECT value FROM meta WHERE key = 'seq') WHERE key = 'horizon';";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    void switchAccount() override { FolderCloud::switchAccount(m_folder); }
    std::optional<QStringList> serverAssetFiles() override { return filesBelow(m_folder + QStringLiteral("/assets")); }
    void wipe() override { wipeFolder(m_folder); }

private:
    QString m_folder;
    static inline int s_counter = 0;
};

class WebDavHarness final : public CloudHarness {
public:
    explicit WebDavHarness(DavServer::Kind kind) : m_server(DavServer::start(kind)) {}
    std::shared_ptr<Backend> makeClient() override
    {
        // A server that didn't start shows up here, before location() would use the null pointer.
        if (!m_server)
            throw std::runtime_error("no WebDAV server");
        return WebDavCloud::makeBackend(location(), QStringLiteral("iCloud.app.velmo.Velmo"), options());
    }
    void expireChangeTokens() override { WebDavCloud::compact(makeClient()); }
    std::optional<QStringList> serverAssetFiles() override
    {
        return filesBelow(m_server->dataFolder() + QStringLiteral("/iCloud.app.velmo.Velmo/assets"));
    }
    void wipe() override { wipeFolder(m_server->dataFolder() + QStringLiteral("/iCloud.app.velmo.Velmo")); }
    QStringList cachedAssetFiles() override
    {
        QStringList files;
        for (const QString& cache : std::as_const(m_caches))
            files += filesBelow(cache);
        return files;
    }

    WebDavCloud::Location location() const
    {
        return WebDavCloud::Location{m_server->folderUrl(), m_server->user(), m_server->password()};
    }
    WebDavCloud::Options options()
    {
        WebDavCloud::Options o;
        o.pollIntervalMs = 100;
        o.interactivePollIntervalMs = 100;
        // Each client gets its own cache folder, so a file one device has fetched can't stand in
        // for a download by another. The folders are remembered for cachedAssetFiles.
        o.cacheFolder = testsupport::homePath() + QStringLiteral("/asset-cache-%1").arg(++s_clients);
        m_caches.append(o.cacheFolder);
        return o;
    }

private:
    std::unique_ptr<DavServer> m_server;
    QStringList m_caches;
    static inline int s_clients = 0;
};

} // namespace

std::vector<QString> harnessNames(bool accountSwitching)
{
    // The WebDAV harness keeps the empty switchAccount of its base class, so the account test
    // would wait in vain for a notification there.
    if (accountSwitching)
        return {QStringLiteral("Memory"), QStringLiteral("Folder")};
    return {QStringLiteral("Memory"), QStringLiteral("Folder"), QStringLiteral("WebDavApache"), QStringLiteral("WebDavRclone")};
}

std::vector<QString> fileHarnessNames()
{
    return {QStringLiteral("Folder"), QStringLiteral("WebDavApache"), QStringLiteral("WebDavRclone")};
}

QStringList filesBelow(const QString& folder)
{
    QStringList files;
    // Hidden files are listed too, so leftovers with a leading dot are not overlooked. A folder
    // that doesn't exist gives an empty list.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

std::unique_ptr<CloudHarness> makeHarness(const QString& name)
{
    if (name == QStringLiteral("Memory"))
        return std::make_unique<MemoryHarness>();
    if (name == QStringLiteral("Folder"))
        return std::make_unique<FolderHarness>();
    if (name == QStringLiteral("WebDavApache"))
        return std::make_unique<WebDavHarness>(DavServer::Kind::Apache);
    if (name == QStringLiteral("WebDavRclone"))
        return std::make_unique<WebDavHarness>(DavServer::Kind::Rclone);
    // An unknown name gives null, which the caller has to check. A back end added here must also
    // be added to the name lists above, or no test will use it.
    return nullptr;
}

} // namespace clouddbtest
