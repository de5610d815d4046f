/*
 * Exercises a per-day JSON report store in a temporary directory: a day's report is written, read
 * back and pruned by age, and a folder that is a symbolic link is refused. The fixture's
 * makeStore() hands the store a UTC calendar and a clock that reads the fixture's `now`, so what
 * counts as old doesn't depend on the machine's date. The tests compare the store's answers and
 * then look at the files on disk directly.
 */
#include "DiagnosticsTestSupport.h"

#include "DiagnosticsKit/DiagnosticReportStore.h"

using namespace diagtest;

namespace {

struct SampleReport {
    QString title;
    QDateTime created;
    platform::json::Sorted toJson() const
    {
        platform::json::Sorted j = platform::json::Sorted::object();
        j["title"] = title.toStdString();
        j["created"] = DiagnosticReportCoding::encodeDate(created);
        return j;
    }
    static SampleReport fromJson(const platform::json::Sorted& j)
    {
        return {platform::json::requireString(j, "title"),
                DiagnosticReportCoding::decodeDate(platform::json::member(j, "created"))};
    }
    bool operator==(const SampleReport&) const = default;
};

using Store = DiagnosticReportStore<SampleReport>;

class ReportStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<Store> makeStore(qint64 retention, const QString& folder = {})
    {
        return std::make_shared<Store>(folder.isEmpty() ? directory : folder, retention, utcCalendar(),
                                       [this] { return now; });
    }
    DiagnosticDay day(const char* text) { return *DiagnosticDay::fromRawValue(text); }

    QTemporaryDir m_dir;
    // Deliberately untidy: "/reports/./x/.." has to come out as "/reports" in directory() and in
    // the file paths.
    QString directory = m_dir.path() + "/reports/./x/..";
    QDateTime now = utc(2025, 3, 10, 15);
};

} // namespace

TEST_F(ReportStoreTest, WritesOnePrettySortedFileADayAndReadsItBack)
{
    auto store = makeStore(0);
    // A retention of 0 is raised to 1 day.
    EXPECT_EQ(store->retentionDays(), 1);
    EXPECT_EQ(store->directory(), m_dir.path() + "/reports");
    EXPECT_EQ(store->fileURL(day("2025-03-07")), m_dir.path() + "/reports/2025-03-07.json");

    // Reading a missing day gives no value and must not create the folder as a side effect.
    EXPECT_EQ(await(store->read(day("2025-03-07"))), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(m_dir.path() + "/reports"));

    await(store->write({"first", utc(2025, 3, 7, 1, 2, 3, 4)}, day("2025-03-07")));
    // The second write for the same day replaces the first.
    const QString file = await(store->write({"a/b", utc(2025, 3, 7, 1, 2, 3, 4)}, day("2025-03-07")));
    EXPECT_EQ(readAll(file), "{\n  \"created\": \"2025-03-07T01:02:03.004Z\",\n  \"title\": \"a/b\"\n}\n");
    EXPECT_EQ(await(store->read(day("2025-03-07"))), (SampleReport{"a/b", utc(2025, 3, 7, 1, 2, 3, 4)}));

    // A time without a fraction decodes too, but a bare date is an error and not a missing report.
    writeAll(file, R"({"created":"2025-03-07T01:02:03Z","title":"t"})");
    EXPECT_EQ(await(store->read(day("2025-03-07")))->created, utc(2025, 3, 7, 1, 2, 3));
    writeAll(file, R"({"created":"2025-03-07","title":"t"})");
    try {
        await(store->read(day("2025-03-07")));
        ADD_FAILURE();
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userInfoValue(platform::Error::DebugDescriptionKey).toString(),
                  "Invalid diagnostic report timestamp");
    }
}

TEST_F(ReportStoreTest, PruneKeepsTheRetentionWindowAndLeavesOtherEntriesAlone)
{
    auto store = makeStore(7);
    await(store->prune()); // no folder: nothing to do
    const QString dir = m_dir.path() + "/reports";
    // With `now` on 2025-03-10 and 7 days kept, the window opens on 2025-03-04: 03-02 and 03-03
    // go, 03-04 stays, and so does 03-12, which lies ahead.
    for (const char* d : {"2025-03-02", "2025-03-03", "2025-03-04", "2025-03-10", "2025-03-12"})
        writeAll(dir + "/" + d + ".json", "{}");
    // Not a valid day plus lower-case ".json", so these must survive: month 13 is no day, and
    // ".JSON" doesn't match.
    for (const char* other : {"notes.txt", "2025-13-01.json", "report.json", "2025-01-01.JSON"})
        writeAll(dir + "/" + other, "x");
    // A folder and a link with the names of expired reports stay as well.
    QDir().mkpath(dir + "/2025-01-02.json");
    ASSERT_TRUE(QFile::link(dir + "/2025-03-04.json", dir + "/2025-01-03.json"));
    await(store->prune());
    QStringList left = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    left.sort();
    EXPECT_EQ(left, (QStringList{"2025-01-01.JSON", "2025-01-02.json", "2025-01-03.json", "2025-03-04.json",
                                 "2025-03-10.json", "2025-03-12.json", "2025-13-01.json", "notes.txt",
                                 "report.json"}));
}

TEST_F(ReportStoreTest, LinkedDirectoryIsRefused)
{
    const QString real = m_dir.path() + "/real";
    QDir().mkpath(real);
    const QString link = m_dir.path() + "/linked";
    ASSERT_TRUE(QFile::link(real, link));
    auto store = makeStore(7, link);
    // With no report behind the link a read just finds nothing; the refusal shows once there is a
    // file to read.
    EXPECT_EQ(await(store->read(day("2025-03-07"))), std::nullopt);
    EXPECT_EQ(errorOf(store->write({"t", now}, day("2025-03-07"))), "Unsafe diagnostics storage: symbolic link at linked");
    writeAll(real + "/2025-03-07.json", "{}");
    EXPECT_EQ(errorOf(store->read(day("2025-03-07"))), "Unsafe diagnostics storage: symbolic link at linked");
    EXPECT_EQ(errorOf(store->prune()), "Unsafe diagnostics storage: symbolic link at linked");
}
