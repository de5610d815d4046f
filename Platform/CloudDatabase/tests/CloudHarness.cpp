#include "Platform/CloudDatabase/tests/CloudHarness.h"

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "TestSupport/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace platform::cloud;

namespace clouddbtest {

namespace {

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
        const char* sql = "UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE key = 'seq';"
                          "UPDATE meta SET value = (SELECT value FROM meta WHERE key = 'seq') WHERE key = 'horizon';";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

private:
    QString m_folder;
    static inline int s_counter = 0;
};

} // namespace

std::vector<QString> harnessNames(bool accountSwitching)
{
    if (accountSwitching)
        return {QStringLiteral("Memory")};
    return {QStringLiteral("Memory"), QStringLiteral("Folder")};
}

std::unique_ptr<CloudHarness> makeHarness(const QString& name)
{
    if (name == QStringLiteral("Memory"))
        return std::make_unique<MemoryHarness>();
    if (name == QStringLiteral("Folder"))
        return std::make_unique<FolderHarness>();
    return nullptr;
}

} // namespace clouddbtest
