#include "ExclusionRulesTestSupport.h"

#include <sqlite3.h>

namespace exclusiontest {

void StoreRulesFixture::refuseWrites(const QList<QByteArray>& tables)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
    for (const QByteArray& table : tables) {
        for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
            const QByteArray sql = "CREATE TRIGGER refuse" + table + op + " BEFORE " + op + " ON " + table
                                   + " BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;";
            EXPECT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }
    sqlite3_close(db);
}

} // namespace exclusiontest
