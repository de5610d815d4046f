/*
 * Runs the store on real folders in a temporary directory and checks what it leaves there: file
 * names, modes, lines, overflow records, and what is evicted, pruned or cleared. Each fixture test
 * has its own journal root and a clock that it can move. Many tests first write files directly,
 * which brings the journal close to a limit without thousands of appends, and take line sizes from
 * encodeLine to meet a limit to the byte. At the end the program starts itself again as a second
 * process, and both append to one journal at once.
 */
#include "DiagnosticsTestSupport.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>
#include <unistd.h>

using namespace diagtest;

namespace {

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Only the temporary folder exists at this point. The journal folder below it is left for
        // the store to make, so its mode can be tested.
        root = m_dir.path() + QStringLiteral("/journal");
    }

    // Stores made by one test share the root. With different launches or process names they write
    // to different files of the same journal, as separate programs would.
    std::shared_ptr<DiagnosticStore> makeStore(DiagnosticStoragePolicy policy = DiagnosticStoragePolicy::defaultPolicy(),
                                               QUuid launch = fixedLaunch(), DiagnosticCalendar calendar = utcCalendar(),
                                               const QString& process = QStringLiteral("mac-app"))
    {
        DiagnosticConfiguration configuration(root, DiagnosticSource("Velmo", DiagnosticProcess(process)), policy,
                                              DiagnosticPrivacyPolicy::defaultPolicy(), calendar);
        // The clock reads the fixture's field at each call, so a test can move the time after it
        // has made the store. The lambda holds the fixture's address, so the store must not be
        // used after the fixture is gone.
        return DiagnosticStore::create(configuration, launch, [this] { return now; });
    }

    DiagnosticAppendOutcome append(DiagnosticStore& store, const DiagnosticEvent& event)
    {
        return await(store.append(event));
    }

    QString dayFolder(const char* day) const { return root + QStringLiteral("/events/") + QLatin1String(day); }

    // File names carry the launch identifier in lower case, while the lines inside carry it in
    // upper case. Tests add ".jsonl" for events or ".overflow.json" for the drop counts, which lie
    // side by side in the day folder.
    static QString launchStem(const QUuid& launch = fixedLaunch())
    {
        return QStringLiteral("Velmo-mac-app-") + launch.toString(QUuid::WithoutBraces).toLower();
    }

    QTemporaryDir m_dir;
    QString root;
    QDateTime now = utc(2024, 5, 1, 12);
};

// Counts event files alone. journalBytes below also counts the overflow records.
qint64 eventFileBytes(const QString& root)
{
    qint64 total = 0;
    QDirIterator it(root + QStringLiteral("/events"), {QStringLiteral("*.jsonl")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        total += QFileInfo(it.next()).size();
    return total;
}

mode_t modeOf(const QString& path)
{
    struct stat st;
    // lstat looks at the path itself and does not follow a link. A path that is not there gives 0,
    // which matches none of the expected modes.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // The mask leaves the nine permission bits and removes the file type.
    return st.st_mode & 0777;
}

void setMTime(const QString& path, const QDateTime& date)
{
    // The time can only be set on an open file, and ReadWrite leaves the content as it is. Call
    // this after the last write to the file, since writing renews the time.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(date, QFileDevice::FileModificationTime));
}

QByteArray lines(std::initializer_list<DiagnosticEvent> events)
{
    QByteArray out;
    for (const auto& e : events)
        out += DiagnosticStore::encodeLine(e);
    return out;
}

} // namespace

TEST_F(JournalTest, WritesExactFileNamesLinesAndPrivateModes)
{
    auto store = makeStore();
    const DiagnosticEvent event = makeEvent(DiagnosticLevel::info, utc(2024, 5, 1, 21, 30, 0, 250),
                                            QStringLiteral("x/y"), DiagnosticMetadata{{"count", 3}});
    EXPECT_EQ(append(*store, event), DiagnosticAppendOutcome::written);
    // The path is made of the day folder, then application, process and launch, joined by hyphens.
    const QString file = dayFolder("2024-05-01") + u'/' + launchStem() + QStringLiteral(".jsonl");
    EXPECT_EQ(store->eventFileURL(*DiagnosticDay::fromRawValue("2024-05-01")), file);
    const QByteArray content = readAll(file);
    EXPECT_EQ(content, DiagnosticStore::encodeLine(event));
    EXPECT_TRUE(content.contains("\"launchID\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\""));
    EXPECT_TRUE(content.contains("\"summary\":\"x/y\""));

    // Folders and files, the lock file included, are open to their owner only.
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root + "/events"), 0700u);
    EXPECT_EQ(modeOf(dayFolder("2024-05-01")), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root + "/.write.lock"), 0600u);
}

TEST_F(JournalTest, DayFolderFollowsTheCalendarZoneWhileTimestampsStayUtc)
{
    auto store = makeStore(DiagnosticStoragePolicy::defaultPolicy(), fixedLaunch(),
                           DiagnosticCalendar::gregorian(QTimeZone(7200)));
    // The zone is two hours ahead of UTC, so 21:30 is 23:30 on the same day, while 23:30 is
    // already 01:30 on 2 May and goes into the next folder. Only the folder depends on the zone.
    append(*store, makeEvent(DiagnosticLevel::info, utc(2024, 5, 1, 21, 30)));
    append(*store, makeEvent(DiagnosticLevel::info, utc(2024, 5, 1, 23, 30)));
    const QByteArray first = readAll(dayFolder("2024-05-01") + u'/' + launchStem() + ".jsonl");
    const QByteArray second = readAll(dayFolder("2024-05-02") + u'/' + launchStem() + ".jsonl");
    EXPECT_TRUE(first.contains("\"timestamp\":\"2024-05-01T21:30:00.000Z\""));
    EXPECT_TRUE(second.contains("\"timestamp\":\"2024-05-01T23:30:00.000Z\""));
}

TEST_F(JournalTest, EventLimitKeepsAnEighthForNoticeAndAbove)
{
    // Default policy: debug and info stop at 17500 lines, notice and above at 20000.
    auto store = makeStore();
    const QString file = dayFolder("2024-05-01") + u'/' + launchStem() + ".jsonl";
    // An eighth of 20000 is 2500, which leaves 17500 lines for debug and info. The filler lines
    // are no valid events but still count, since the limit goes by lines and not by what decodes.
    writeAll(file, QByteArray("x\n").repeated(17500));
    EXPECT_EQ(append(*store, makeEvent(DiagnosticLevel::debug, now)), DiagnosticAppendOutcome::fileEventLimitReached);
    EXPECT_EQ(append(*store, makeEvent(DiagnosticLevel::notice, now)), DiagnosticAppendOutcome::written);
    // Only the dropped debug event is counted. The notice was written, so it leaves no mark here.
    EXPECT_EQ(readAll(dayFolder("2024-05-01") + u'/' + launchStem() + ".overflow.json"),
              R"({"evictedEvents":0,"fileByteLimit":0,"fileEventLimit":1,"severeEvents":0,"totalByteLimit":0})");

    // Notice and above stop at 20000 lines.
    const QUuid other = QUuid::createUuid();
    auto full = makeStore(DiagnosticStoragePolicy::defaultPolicy(), other);
    writeAll(dayFolder("2024-05-01") + u'/' + launchStem(other) + ".jsonl", QByteArray("x\n").repeated(19999));
    EXPECT_EQ(append(*full, makeEvent(DiagnosticLevel::error, now)), DiagnosticAppendOutcome::written);
    EXPECT_EQ(append(*full, makeEvent(DiagnosticLevel::fault, now)), DiagnosticAppendOutcome::fileEventLimitReached);
    EXPECT_EQ(append(*full, makeEvent(DiagnosticLevel::info, now)), DiagnosticAppendOutcome::fileEventLimitReached);
    // Both drops are in fileEventLimit, and the fault is in severeEvents as well. That field
    // therefore marks a share of the drops and must not be added to them.
    EXPECT_EQ(readAll(dayFolder("2024-05-01") + u'/' + launchStem(other) + ".overflow.json"),
              R"({"evictedEvents":0,"fileByteLimit":0,"fileEventLimit":2,"severeEvents":1,"totalByteLimit":0})");

    // With a limit below 8 the reserve is 0 in integer division.
    auto small = makeStore(DiagnosticStoragePolicy(14, 7, 2097152, 20971520), QUuid::createUuid());
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(append(*small, makeEvent(DiagnosticLevel::debug, now)), DiagnosticAppendOutcome::written);
    EXPECT_EQ(append(*small, makeEvent(DiagnosticLevel::debug, now)), DiagnosticAppendOutcome::fileEventLimitReached);
}

TEST_F(JournalTest, ByteLimitWritesALineEndingExactlyAtTheLimit)
{
    auto store = makeStore();
    const QString file = dayFolder("2024-05-01") + u'/' + launchStem() + ".jsonl";
    const DiagnosticEvent info = makeEvent(DiagnosticLevel::info, now, QString(1000, u'i'));
    // The info share is 2097152 less an eighth, 262144, which gives 1835008 bytes. The filler is
    // one very long line, so the event limit stays far away, and its own line feed is the 1 taken
    // off below.
    const qint64 length = DiagnosticStore::encodeLine(info).size();
    // Fill the file so that the info line ends exactly at 1835008 bytes.
    writeAll(file, QByteArray(1835008 - length - 1, 'p') + '\n');
    EXPECT_EQ(append(*store, info), DiagnosticAppendOutcome::written);
    EXPECT_EQ(QFileInfo(file).size(), 1835008);
    EXPECT_EQ(append(*store, makeEvent(DiagnosticLevel::info, now, QStringLiteral("one more"))),
              DiagnosticAppendOutcome::fileByteLimitReached);
    EXPECT_EQ(QFileInfo(file).size(), 1835008);

    // Error events may use the full 2097152 bytes, and a line ending exactly there is written.
    const DiagnosticEvent probe = makeEvent(DiagnosticLevel::error, now, QString());
    // The probe has an empty but present summary, so its line already holds the "summary" member.
    // Identifiers and timestamps have a fixed length and each 'e' adds one byte, so the probe's
    // length plus the fill is exactly the length of the real line.
    const qint64 probeLength = DiagnosticStore::encodeLine(probe).size();
    const qint64 fill = 2097152 - 1835008 - probeLength;
    const DiagnosticEvent exact = makeEvent(DiagnosticLevel::error, now, QString(fill, u'e'));
    EXPECT_EQ(append(*store, exact), DiagnosticAppendOutcome::written);
    EXPECT_EQ(QFileInfo(file).size(), 2097152);
    EXPECT_EQ(append(*store, makeEvent(DiagnosticLevel::fault, now)), DiagnosticAppendOutcome::fileByteLimitReached);
    // Two drops for bytes, the info event and the fault, and only the fault is severe.
    EXPECT_EQ(readAll(dayFolder("2024-05-01") + u'/' + launchStem() + ".overflow.json"),
              R"({"evictedEvents":0,"fileByteLimit":2,"fileEventLimit":0,"severeEvents":1,"totalByteLimit":0})");
}

TEST_F(JournalTest, DropIsCountedOnlyInTheOverflowRecordAndFailsOnADamagedRecord)
{
    auto store = makeStore(DiagnosticStoragePolicy(14, 1, 2097152, 20971520));
    // An eighth of 1 is 0 in integer division, so the info event may use the single line there is.
    append(*store, makeEvent(DiagnosticLevel::info, now));
    const QString file = dayFolder("2024-05-01") + u'/' + launchStem() + ".jsonl";
    const QByteArray before = readAll(file);
    EXPECT_EQ(append(*store, makeEvent(DiagnosticLevel::info, now)), DiagnosticAppendOutcome::fileEventLimitReached);
    // A drop leaves the event file byte for byte as it was. The count goes into the record beside
    // it.
    EXPECT_EQ(readAll(file), before);
    const QString record = dayFolder("2024-05-01") + u'/' + launchStem() + ".overflow.json";
    writeAll(record, "not json");
    // Adding a drop needs the counts so far. When these cannot be read the append throws, rather
    // than starting again from zero and losing them, and the damaged record stays as found.
    EXPECT_THROW(await(store->append(makeEvent(DiagnosticLevel::info, now))), platform::Error);
    EXPECT_EQ(readAll(record), "not json");

    // The first append of a day makes its folder even when the event is then dropped.
    auto tiny = makeStore(DiagnosticStoragePolicy(14, 20000, 10, 20971520), QUuid::createUuid());
    EXPECT_EQ(append(*tiny, makeEvent(DiagnosticLevel::info, utc(2024, 6, 1))),
              DiagnosticAppendOutcome::fileByteLimitReached);
    // The folder is needed even without an event file, because the overflow record lies in it.
    EXPECT_TRUE(QFileInfo(dayFolder("2024-06-01")).isDir());
}

TEST_F(JournalTest, ShortLastLineIsClosedBeforeTheNextLine)
{
    auto store = makeStore();
    const QString file = dayFolder("2024-05-01") + u'/' + launchStem() + ".jsonl";
    const DiagnosticEvent first = makeEvent(DiagnosticLevel::info, now);
    const QByteArray full = DiagnosticStore::encodeLine(first);
    // Twenty bytes of a line without its line feed are what a write leaves behind when it stops
    // halfway.
    writeAll(file, full + full.left(20));
    const DiagnosticEvent next = makeEvent(DiagnosticLevel::info, now.addSecs(1));
    append(*store, next);
    // The store puts a line feed in front of the new line. Without it the new event would be
    // joined to the cut one, and neither could be decoded.
    EXPECT_EQ(readAll(file), full + full.left(20) + '\n' + DiagnosticStore::encodeLine(next));
    const auto snapshot = await(store->daySnapshot(*DiagnosticDay::fromRawValue("2024-05-01")));
    EXPECT_EQ(snapshot.events.size(), 2u);
    // Only the cut piece is lost: the lines before and after it both decode.
    EXPECT_EQ(snapshot.decodeFailureCount, 1);
}

// The line feed that closes a cut-off last line counts against the file's
// limits like any other byte, and the closed line like any other line.
TEST_F(JournalTest, LimitsCountTheLineFeedThatClosesACutLine)
{
    const DiagnosticEvent info = makeEvent(DiagnosticLevel::info, now, QString(1000, u'i'));
    const qint64 length = DiagnosticStore::encodeLine(info).size();
    const qint64 limit = 1835008; // the info share of the default 2 MiB
    struct Case {
        const char* name;
        DiagnosticStoragePolicy policy;
        QByteArray existing;
        DiagnosticAppendOutcome outcome;
    };
    const QByteArray cut = DiagnosticStore::encodeLine(info).left(20);
    // With L for the length of the info line: limit - L - 1 filler bytes and a line feed let the
    // new line end exactly at the limit. Without that line feed the store adds it and ends at the
    // same byte. With one filler byte more, the line would end one byte past the limit, so it is
    // dropped. By lines, a whole line and a cut one make two, which fills a limit of 2 and leaves
    // one place under a limit of 3.
    const Case cases[] = {
        {"whole lines up to the limit", DiagnosticStoragePolicy::defaultPolicy(),
         QByteArray(limit - length - 1, 'p') + '\n', DiagnosticAppendOutcome::written},
        {"a cut line that ends one byte before the limit", DiagnosticStoragePolicy::defaultPolicy(),
         QByteArray(limit - length - 1, 'p'), DiagnosticAppendOutcome::written},
        {"a cut line whose closing byte passes the limit", DiagnosticStoragePolicy::defaultPolicy(),
         QByteArray(limit - length, 'p'), DiagnosticAppendOutcome::fileByteLimitReached},
        {"a cut line is the last line the event limit allows", DiagnosticStoragePolicy(14, 2, 2097152, 20971520),
         DiagnosticStore::encodeLine(info) + cut, DiagnosticAppendOutcome::fileEventLimitReached},
        {"one line and a cut line under the event limit", DiagnosticStoragePolicy(14, 3, 2097152, 20971520),
         DiagnosticStore::encodeLine(info) + cut, DiagnosticAppendOutcome::written},
    };
    for (const Case& c : cases) {
        // Each case starts without the files and overflow records of the one before. The new
        // launch also gives it a file name of its own.
        QDir(root).removeRecursively();
        const QUuid launch = QUuid::createUuid();
        const QString file = dayFolder("2024-05-01") + u'/' + launchStem(launch) + ".jsonl";
        writeAll(file, c.existing);
        auto store = makeStore(c.policy, launch);
        EXPECT_EQ(append(*store, info), c.outcome) << c.name;
        if (c.outcome == DiagnosticAppendOutcome::written) {
            const QByteArray after = readAll(file);
            EXPECT_TRUE(after.endsWith(DiagnosticStore::encodeLine(info))) << c.name;
            EXPECT_LE(after.size(), limit) << c.name;
        } else {
            // A dropped event changes nothing, and the cut line is not closed either. The limits
            // are therefore checked before the first byte is written.
            EXPECT_EQ(readAll(file), c.existing) << c.name;
        }
    }
}

TEST_F(JournalTest, EvictionCompactsOldestFilesFirstAndNeverTouchesTheCurrentFile)
{
    // 3000 bytes in total: eviction frees at least 300 bytes (target 2700).
    auto store = makeStore(DiagnosticStoragePolicy(14, 20000, 2097152, 3000));
    const QString oldest = dayFolder("2024-04-01") + "/Velmo-helper-a.jsonl";
    const QString older = dayFolder("2024-04-02") + "/Velmo-helper-b.jsonl";
    const QString current = dayFolder("2024-05-01") + u'/' + launchStem() + ".jsonl";
    auto filler = [](DiagnosticLevel level, int n) { return makeEvent(level, utc(2024, 4, 1), QString(n, u'f')); };
    // Compaction keeps this line because it is an error. It drops debug lines and text that does
    // not decode.
    const QByteArray keptLine = DiagnosticStore::encodeLine(filler(DiagnosticLevel::error, 50));
    writeAll(oldest, lines({filler(DiagnosticLevel::debug, 600)}) + keptLine + "garbage\n");
    writeAll(older, lines({filler(DiagnosticLevel::debug, 600)}));
    writeAll(current, lines({filler(DiagnosticLevel::debug, 300)}));
    setMTime(oldest, utc(2024, 4, 1));
    setMTime(older, utc(2024, 4, 2));
    setMTime(current, utc(2024, 3, 1)); // oldest of all, but it is being written
    const QByteArray olderBefore = readAll(older);
    const QByteArray currentBefore = readAll(current);

    const qint64 total = QFileInfo(oldest).size() + QFileInfo(older).size() + QFileInfo(current).size();
    // The summary brings the total to 2900 and the JSON around it takes it past 3000, which the
    // assertion confirms. Getting down to 2700 means freeing 200 bytes plus that JSON. The oldest
    // file's debug line has a summary of 600 characters in the same JSON, so compacting this one
    // file is enough.
    const DiagnosticEvent event = makeEvent(DiagnosticLevel::info, now, QString(3000 - total - 100, u'n'));
    ASSERT_GT(total + DiagnosticStore::encodeLine(event).size(), 3000);
    EXPECT_EQ(append(*store, event), DiagnosticAppendOutcome::written);

    EXPECT_EQ(readAll(oldest), keptLine);
    // Compaction puts the old modification time back. With a new one the file would move to the
    // end of the oldest-first order and be passed over next time.
    EXPECT_EQ(QFileInfo(oldest).lastModified().toUTC(), utc(2024, 4, 1));
    // The two evicted lines are the debug event and the garbage, so undecodable lines count too.
    // The record belongs to the compacted file, not to the one being written.
    EXPECT_EQ(readAll(dayFolder("2024-04-01") + "/Velmo-helper-a.overflow.json"),
              R"({"evictedEvents":2,"fileByteLimit":0,"fileEventLimit":0,"severeEvents":0,"totalByteLimit":0})");
    // Eviction stops as soon as enough is free, so the second file keeps even its debug line.
    EXPECT_EQ(readAll(older), olderBefore);
    EXPECT_EQ(readAll(current), currentBefore + DiagnosticStore::encodeLine(event));
}

TEST_F(JournalTest, EvictionRemovesFilesWhenCompactionIsNotEnough)
{
    auto store = makeStore(DiagnosticStoragePolicy(14, 20000, 2097152, 3000));
    const QString a = dayFolder("2024-04-01") + "/Velmo-helper-a.jsonl";
    const QString b = dayFolder("2024-04-02") + "/Velmo-helper-b.jsonl";
    const QString c = dayFolder("2024-04-03") + "/Velmo-helper-c.jsonl";
    // Compaction keeps faults, so there is nothing to gain from it here and whole files have to
    // go.
    auto severe = [](int n) { return makeEvent(DiagnosticLevel::fault, utc(2024, 4, 1), QString(n, u's')); };
    writeAll(a, lines({severe(500), severe(500)}));
    writeAll(b, lines({severe(500)}));
    writeAll(c, lines({severe(500)}));
    setMTime(a, utc(2024, 4, 1));
    setMTime(b, utc(2024, 4, 2));
    setMTime(c, utc(2024, 4, 3));
    const qint64 total = QFileInfo(a).size() + QFileInfo(b).size() + QFileInfo(c).size();
    const DiagnosticEvent event = makeEvent(DiagnosticLevel::info, now, QString(3000 - total + 50, u'n'));
    EXPECT_EQ(append(*store, event), DiagnosticAppendOutcome::written);
    // The oldest file holds two summaries of 500 characters. Removing it frees more than 1000
    // bytes, and the two newer files can stay.
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_TRUE(QFileInfo::exists(b));
    EXPECT_TRUE(QFileInfo::exists(c));
    // The record outlives its event file, so the loss can still be seen. Both lines were faults,
    // yet severeEvents is 0: it does not count evicted lines.
    EXPECT_EQ(readAll(dayFolder("2024-04-01") + "/Velmo-helper-a.overflow.json"),
              R"({"evictedEvents":2,"fileByteLimit":0,"fileEventLimit":0,"severeEvents":0,"totalByteLimit":0})");

    // A line longer than the whole limit evicts nothing and is dropped.
    const DiagnosticEvent huge = makeEvent(DiagnosticLevel::error, now, QString(3100, u'h'));
    EXPECT_EQ(append(*store, huge), DiagnosticAppendOutcome::totalByteLimitReached);
    EXPECT_TRUE(QFileInfo::exists(b));
    EXPECT_TRUE(readAll(dayFolder("2024-05-01") + u'/' + launchStem() + ".overflow.json")
                    .contains("\"totalByteLimit\":1"));
}

// Every file of the journal, its overflow records too, as its total limit counts them.
qint64 journalBytes(const QString& root)
{
    qint64 total = 0;
    QDirIterator it(root + QStringLiteral("/events"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += QFileInfo(it.next()).size();
    return total;
}

TEST_F(JournalTest, TheTotalLimitHoldsAfterEveryLineOfEveryWriter)
{
    // Two writers of one journal, as two processes have: each counts the other's lines.
    const qint64 limit = 80000;
    const DiagnosticStoragePolicy policy(14, 20000, 2097152, limit);
    auto first = makeStore(policy, QUuid::createUuid());
    auto second = makeStore(policy, QUuid::createUuid());
    // 120 summaries of 1200 characters come to 144000 bytes before any JSON, well over the limit
    // of 80000. Eviction must therefore run along the way, and every append must still be written.
    for (int i = 0; i < 120; ++i) {
        const DiagnosticEvent event = makeEvent(DiagnosticLevel::info, now.addSecs(-i), QString(1200, QChar(u'a' + i % 26)));
        ASSERT_EQ(append(i % 2 ? *first : *second, event), DiagnosticAppendOutcome::written) << i;
        // Checked after each line, because an excess in between could be evicted again before the
        // loop ends and go unseen.
        ASSERT_LE(journalBytes(root), limit) << "after line " << i;
    }
    // Eviction frees some room but must not empty the journal.
    EXPECT_GT(journalBytes(root), limit / 2);

    // A file that grew behind the journal's back (a writer that keeps no
    // count of the journal's size) is found when the journal is next measured.
    await(first->clear());
    const DiagnosticEvent small = makeEvent(DiagnosticLevel::info, now, QString(10, u'n'));
    // One append before the foreign file appears, so the store already has a size for the journal
    // that does not include that file.
    ASSERT_EQ(append(*first, small), DiagnosticAppendOutcome::written);
    const QString foreign = dayFolder("2024-04-01") + "/Velmo-helper-a.jsonl";
    // This single line is longer than the whole limit of 80000 bytes.
    writeAll(foreign, lines({makeEvent(DiagnosticLevel::debug, utc(2024, 4, 1), QString(90000, u'f'))}));
    setMTime(foreign, utc(2024, 4, 1));
    // However far the store is from its next measurement, this many appends are enough to reach
    // it.
    for (qint64 i = 0; i < DiagnosticStore::kLinesPerMeasure; ++i)
        ASSERT_EQ(append(*first, small), DiagnosticAppendOutcome::written);
    EXPECT_LE(journalBytes(root), limit);
    // Its only line is a debug event, so eviction may compact the file to nothing or remove it.
    // Either result will do.
    EXPECT_TRUE(!QFileInfo::exists(foreign) || QFileInfo(foreign).size() == 0);
}

TEST_F(JournalTest, SymbolicLinksAreRefusedWithTheirNames)
{
    // The link will lead to a folder that exists and has an "events" folder, so the refusal cannot
    // come from a missing target.
    QDir().mkpath(m_dir.path() + "/elsewhere/events");
    const DiagnosticEvent event = makeEvent(DiagnosticLevel::info, now);

    // The root itself.
    const QString linkedRoot = m_dir.path() + "/linked";
    ASSERT_TRUE(QFile::link(m_dir.path() + "/elsewhere", linkedRoot));
    {
        DiagnosticConfiguration configuration(linkedRoot, DiagnosticSource("Velmo", "mac-app"),
                                              DiagnosticStoragePolicy::defaultPolicy(),
                                              DiagnosticPrivacyPolicy::defaultPolicy(), utcCalendar());
        auto store = DiagnosticStore::create(configuration, fixedLaunch(), [this] { return now; });
        // The message names the last part of the path only, not the whole path.
        EXPECT_EQ(errorOf(store->append(event)), "Unsafe diagnostics storage: symbolic link at linked");
        EXPECT_EQ(errorOf(store->prepare()), "Unsafe diagnostics storage: symbolic link at linked");
    }

    auto store = makeStore();
    // The lock file.
    QDir().mkpath(root);
    ASSERT_TRUE(QFile::link(m_dir.path() + "/elsewhere/lock", root + "/.write.lock"));
    EXPECT_EQ(errorOf(store->append(event)), "Unsafe diagnostics storage: symbolic link at .write.lock");
    // The link points to a file that is not there. Opening the lock through it would have created
    // that file, so its absence shows that the link was not followed.
    EXPECT_FALSE(QFileInfo::exists(m_dir.path() + "/elsewhere/lock"));
    // Each link is removed before the next step, because the store would stop at it and never get
    // to the next one.
    QFile::remove(root + "/.write.lock");

    // The day folder.
    QDir().mkpath(root + "/events");
    ASSERT_TRUE(QFile::link(m_dir.path() + "/elsewhere/events", dayFolder("2024-05-01")));
    EXPECT_EQ(errorOf(store->append(event)), "Unsafe diagnostics storage: symbolic link at 2024-05-01");
    // This removes the link, not the folder it points to.
    QFile::remove(dayFolder("2024-05-01"));

    // The event file, also when it dangles.
    QDir().mkpath(dayFolder("2024-05-01"));
    const QString file = dayFolder("2024-05-01") + u'/' + launchStem() + ".jsonl";
    ASSERT_TRUE(QFile::link(m_dir.path() + "/elsewhere/target.jsonl", file));
    auto fresh = makeStore();
    EXPECT_EQ(errorOf(fresh->append(event)), "Unsafe diagnostics storage: symbolic link at " + launchStem() + ".jsonl");
    // As with the lock file, a target made through the dangling link would show up here.
    EXPECT_FALSE(QFileInfo::exists(m_dir.path() + "/elsewhere/target.jsonl"));
    QFile::remove(file);

    // The overflow record.
    auto limited = makeStore(DiagnosticStoragePolicy(14, 1, 2097152, 20971520), QUuid::createUuid());
    // This event fills the limit of one line. The next one is then dropped and needs the overflow
    // record, where the link is waiting.
    append(*limited, event);
    const QString record = limited->overflowFileURL(*DiagnosticDay::fromRawValue("2024-05-01"));
    ASSERT_TRUE(QFile::link(m_dir.path() + "/elsewhere/record", record));
    EXPECT_EQ(errorOf(limited->append(event)),
              "Unsafe diagnostics storage: symbolic link at " + QFileInfo(record).fileName());
}

TEST_F(JournalTest, ReadingADayCountsFailuresAndSumsOverflowRecords)
{
    auto store = makeStore();
    const QString folder = dayFolder("2024-05-01");
    // Two events share this id, and the third has a lower one. That tests the order of equal
    // times, and shows that a repeated id does not remove an event.
    const QUuid same(QStringLiteral("00000000-0000-4000-8000-00000000000B"));
    const QUuid lower(QStringLiteral("00000000-0000-4000-8000-00000000000A"));
    const auto e1 = makeEvent(DiagnosticLevel::info, utc(2024, 5, 1, 9), std::nullopt, {}, same);
    const auto e2 = makeEvent(DiagnosticLevel::info, utc(2024, 5, 1, 8), std::nullopt, {}, same);
    const auto e3 = makeEvent(DiagnosticLevel::info, utc(2024, 5, 1, 9), std::nullopt, {}, lower);
    QByteArray content = lines({e1, e2}) + "\nnot json\n" + DiagnosticStore::encodeLine(e3);
    // Takes off the last line feed. A final line that is complete but not closed must still
    // decode.
    content.chop(1);
    writeAll(folder + "/b.jsonl", content);
    writeAll(folder + "/a.overflow.json", DiagnosticDropCounts{1, 2, 3, 4, 5}.toJson().dump().c_str());
    writeAll(folder + "/c.overflow.json", R"({"fileEventLimit":1,"fileByteLimit":1,"totalByteLimit":1})");
    writeAll(folder + "/d.overflow.json", "{");
    writeAll(folder + "/notes.txt", "x");
    // The extension is matched by exact case, so this file is not read and its copy of e1 does not
    // appear.
    writeAll(folder + "/e.JSONL", lines({e1}));

    const auto snapshot = await(store->daySnapshot(*DiagnosticDay::fromRawValue("2024-05-01")));
    ASSERT_EQ(snapshot.events.size(), 3u);
    // Sorted by time and then by id: e2 is from 08:00, and of the two from 09:00 the one with the
    // lower id comes first.
    EXPECT_EQ(snapshot.events[0], e2);
    EXPECT_EQ(snapshot.events[1], e3);
    EXPECT_EQ(snapshot.events[2], e1);
    // One failure is the line "not json", the other the overflow record that holds only "{". The
    // empty line is not counted.
    EXPECT_EQ(snapshot.decodeFailureCount, 2);
    // The sum of both readable records: 1+1, 2+1 and 3+1, with the last two numbers from the first
    // record alone, since the second does not have them.
    EXPECT_EQ(snapshot.dropCounts, (DiagnosticDropCounts{2, 3, 4, 4, 5}));
    EXPECT_EQ(snapshot.eventFileURLs, QStringList{folder + "/b.jsonl"});

    // A day without a folder gives an empty snapshot, not an error.
    const auto missing = await(store->daySnapshot(*DiagnosticDay::fromRawValue("2023-01-01")));
    EXPECT_TRUE(missing.events.empty());
    EXPECT_EQ(missing.decodeFailureCount, 0);
}

TEST_F(JournalTest, DaysRangesAndExport)
{
    auto store = makeStore();
    for (const char* d : {"2024-05-01", "2024-05-03", "2024-05-02", "notes"})
        QDir().mkpath(root + "/events/" + d);
    writeAll(root + "/events/2024-05-04", "file");
    ASSERT_TRUE(QFile::link(root + "/events/2024-05-01", root + "/events/2024-05-05"));
    std::vector<QString> names;
    for (const auto& day : await(store->days()))
        names.push_back(day.rawValue());
    // Newest first. "notes" is no valid day, 2024-05-04 is a file and 2024-05-05 a link, so none
    // of these is listed.
    EXPECT_EQ(names, (std::vector<QString>{"2024-05-03", "2024-05-02", "2024-05-01"}));
    QFile::remove(root + "/events/2024-05-05");

    now = utc(2024, 5, 3, 12);
    const auto old = makeEvent(DiagnosticLevel::info, utc(2024, 5, 2, 11));
    const auto inRange = makeEvent(DiagnosticLevel::info, utc(2024, 5, 2, 13));
    const auto recent = makeEvent(DiagnosticLevel::info, utc(2024, 5, 3, 1));
    // An event lying in an older day folder is still found by its timestamp.
    writeAll(root + "/events/2024-05-01/x.jsonl", lines({recent, old}));
    writeAll(root + "/events/2024-05-03/y.jsonl", lines({inRange}));
    // The clock stands at 3 May 12:00 and the range goes back one day, so the event from 2 May
    // 11:00 is outside and the one from 13:00 inside.
    const auto last0 = await(store->events(DiagnosticExportRange::last(0)));
    const auto last1 = await(store->events(DiagnosticExportRange::last(1)));
    EXPECT_EQ(last0, last1);
    // Events of different folders are merged by timestamp: inRange comes first, although it lies
    // in the later folder.
    EXPECT_EQ(last0, (std::vector<DiagnosticEvent>{inRange, recent}));
    EXPECT_EQ(await(store->events(DiagnosticExportRange::all())).size(), 3u);

    const QString target = m_dir.path() + "/out/sub/export.jsonl";
    // Returns the number of exported events and makes the missing folders "out" and "sub".
    EXPECT_EQ(await(store->exportEvents(DiagnosticExportRange::all(), target)), 3);
    EXPECT_EQ(readAll(target), lines({old, inRange, recent}));
    EXPECT_EQ(await(store->exportEvents(DiagnosticExportRange::since(utc(2030, 1, 1)), target)), 0);
    EXPECT_TRUE(QFileInfo::exists(target));
    // A range without events replaces the earlier export with an empty file, so old lines do not
    // pass for the new result.
    EXPECT_EQ(readAll(target), QByteArray());

    const QString linkTarget = m_dir.path() + "/out/link.jsonl";
    writeAll(m_dir.path() + "/real.jsonl", "keep");
    ASSERT_TRUE(QFile::link(m_dir.path() + "/real.jsonl", linkTarget));
    EXPECT_EQ(errorOf(store->exportEvents(DiagnosticExportRange::all(), linkTarget)),
              "Unsafe diagnostics storage: symbolic link at link.jsonl");
    // The refusal comes before any write, so the file behind the link keeps its content.
    EXPECT_EQ(readAll(m_dir.path() + "/real.jsonl"), "keep");
}

TEST_F(JournalTest, PruneByRetentionAndTotalSize)
{
    now = utc(2024, 5, 10, 12);
    // One day of retention keeps today only. Today's file has 300 bytes and is over the total of
    // 100 by itself, so the size limit cannot be met and every file that may go must go.
    auto store = makeStore(DiagnosticStoragePolicy(1, 20000, 2097152, 100));
    // Only 2 bytes, but this day is past the retention and goes for its age.
    writeAll(dayFolder("2024-05-09") + "/old.jsonl", "x\n");
    writeAll(dayFolder("2024-05-10") + "/today.jsonl", QByteArray(300, 't'));
    writeAll(dayFolder("2024-05-11") + "/future.jsonl", QByteArray(60, 'f'));
    writeAll(dayFolder("2024-05-12") + "/future2.jsonl", QByteArray(10, 'g'));
    writeAll(root + "/events/stray.bin", QByteArray(10, 's'));
    // The modification times differ from the order of the folder names, so that age in the size
    // step means the time of the file and not its day.
    setMTime(dayFolder("2024-05-11") + "/future.jsonl", utc(2024, 5, 1));
    setMTime(dayFolder("2024-05-12") + "/future2.jsonl", utc(2024, 5, 3));
    setMTime(root + "/events/stray.bin", utc(2024, 5, 2));
    // A folder that was empty from the start is removed as well.
    QDir().mkpath(root + "/events/empty-folder");

    await(store->prune());
    EXPECT_FALSE(QFileInfo::exists(dayFolder("2024-05-09")));
    // Today's files stay even above the limit; the other files go oldest first, and emptied folders with them.
    EXPECT_TRUE(QFileInfo::exists(dayFolder("2024-05-10") + "/today.jsonl"));
    EXPECT_FALSE(QFileInfo::exists(dayFolder("2024-05-11")));
    EXPECT_FALSE(QFileInfo::exists(root + "/events/stray.bin"));
    EXPECT_FALSE(QFileInfo::exists(dayFolder("2024-05-12")));
    EXPECT_FALSE(QFileInfo::exists(root + "/events/empty-folder"));
    // The lock file lies beside "events" and not in it, so pruning leaves it alone.
    EXPECT_TRUE(QFileInfo::exists(root + "/.write.lock"));
}

TEST_F(JournalTest, ClearSummaryAndAppendAfterClear)
{
    auto store = makeStore();
    append(*store, makeEvent(DiagnosticLevel::info, utc(2024, 5, 1)));
    append(*store, makeEvent(DiagnosticLevel::info, utc(2024, 5, 2)));
    writeAll(root + "/events/2024-05-02/notes.txt", "12345");
    writeAll(root + "/events/loose.jsonl", "ignored");
    // The 5 bytes of notes.txt count in the total but not as an event file. The loose file
    // directly under "events" is in no day folder and appears in none of the figures.
    const auto summary = await(store->summary());
    EXPECT_EQ(summary.dayCount, 2);
    EXPECT_EQ(summary.eventFileCount, 2);
    EXPECT_EQ(summary.totalBytes, QFileInfo(dayFolder("2024-05-01") + u'/' + launchStem() + ".jsonl").size()
                                      + QFileInfo(dayFolder("2024-05-02") + u'/' + launchStem() + ".jsonl").size() + 5);

    await(store->clear());
    EXPECT_EQ(await(store->summary()), DiagnosticStorageSummary());
    EXPECT_TRUE(await(store->days()).empty());
    // Clearing empties the "events" folder but keeps the folder itself.
    EXPECT_TRUE(QFileInfo(root + "/events").isDir());
    // The same store wrote to this day before. Its folder and file are gone now, so the append has
    // to make them again and must not rely on having made them once.
    EXPECT_EQ(append(*store, makeEvent(DiagnosticLevel::info, utc(2024, 5, 1))), DiagnosticAppendOutcome::written);

    QDir().mkpath(m_dir.path() + "/elsewhere");
    ASSERT_TRUE(QFile::link(m_dir.path() + "/elsewhere", root + "/events/zz-link"));
    // A link inside "events" stops the clearing with an error. Both the link and the folder behind
    // it remain.
    EXPECT_EQ(errorOf(store->clear()), "Unsafe diagnostics storage: symbolic link at zz-link");
    EXPECT_TRUE(QFileInfo(root + "/events/zz-link").isSymLink());
    EXPECT_TRUE(QFileInfo(m_dir.path() + "/elsewhere").isDir());
}

// ---- two processes ------------------------------------------------------------------

namespace {
const char* const kChildRoot = "VELMO_DIAGNOSTICS_CHILD_ROOT";
constexpr int kEventsPerProcess = 150;
// The two processes write 2 x 150 summaries of 200 characters, 60000 bytes before any JSON. That
// is three times this limit, so eviction runs while both of them append.
constexpr qint64 kSharedLimit = 20000;

// Both processes run this same loop on one root and differ only in process name and launch, so
// each has its own files but shares the lock and the total limit.
void appendMany(const QString& root, const QString& process, QUuid launch)
{
    DiagnosticConfiguration configuration(root, DiagnosticSource("Velmo", DiagnosticProcess(process)),
                                          DiagnosticStoragePolicy(14, 20000, 2097152, kSharedLimit),
                                          DiagnosticPrivacyPolicy::defaultPolicy(), utcCalendar());
    auto store = DiagnosticStore::create(configuration, launch);
    for (int i = 0; i < kEventsPerProcess; ++i) {
        const auto level = i % 10 == 0 ? DiagnosticLevel::error : DiagnosticLevel::info;
        // The dates go round three days, so each process writes to three files in turn. Every
        // tenth event is an error, which compaction treats differently from the info lines.
        const DiagnosticEvent event(DiagnosticEvent::currentSchema, QUuid::createUuid(), utc(2024, 5, 1 + i % 3, 12),
                                    level, "test.event", configuration.source, launch, std::nullopt, std::nullopt,
                                    QString(200, QChar(u'a' + i % 26)), DiagnosticMetadata{{"i", i}});
        await(store->append(event));
    }
}
} // namespace

// Runs only as the second process of TwoProcessesAppendAtOnce.
TEST(JournalChildProcess, Writer)
{
    // The variable is set only for the child process, so in an ordinary run this test skips
    // itself.
    const QByteArray root = qgetenv(kChildRoot);
    if (root.isEmpty())
        GTEST_SKIP() << "started by JournalTest.TwoProcessesAppendAtOnce";
    appendMany(QString::fromUtf8(root), QStringLiteral("helper"), QUuid::createUuid());
}

TEST_F(JournalTest, TwoProcessesAppendAtOnce)
{
    QProcess child;
    // Starts from a copy of this process's environment, because the child needs the same settings
    // to run and gets just one variable more.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildRoot), root);
    child.setProcessEnvironment(env);
    // The child's output goes straight to the output of this process, so its failed checks can be
    // read there.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The program starts itself, and the filter leaves only the writer test. Without the filter
    // the child would run this test too and start further children.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=JournalChildProcess.Writer")});
    ASSERT_TRUE(child.waitForStarted());
    // Runs while the child is working. Waiting for the child first would put the two writers one
    // after the other.
    appendMany(root, QStringLiteral("mac-app"), QUuid::createUuid());
    // The child may already have ended while our appends ran the event loop.
    if (child.state() != QProcess::NotRunning)
        ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    // A test program ends with a code other than 0 when one of its tests fails, so this also
    // covers errors in the child's appends.
    EXPECT_EQ(child.exitCode(), 0);

    EXPECT_LE(eventFileBytes(root), kSharedLimit);
    int helperLines = 0, appLines = 0;
    QDirIterator it(root + "/events", {QStringLiteral("*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray content = readAll(path);
        // Eviction may leave a file empty. Otherwise the file must end with a whole line, even
        // though two processes were writing to the journal.
        ASSERT_TRUE(content.isEmpty() || content.endsWith('\n')) << path.toStdString();
        for (const QByteArray& line : content.split('\n')) {
            if (line.isEmpty())
                continue;
            // Lines of both processes mixed together would not decode. The exception would then
            // end the test as a failure.
            const DiagnosticEvent event = DiagnosticStore::decodeLine(line); // whole lines only
            (event.source.process.rawValue() == "helper" ? helperLines : appLines)++;
            // Process and launch in the line must match the file name, which shows that neither
            // process wrote into a file of the other.
            EXPECT_EQ(QFileInfo(path).fileName(), "Velmo-" + event.source.process.rawValue() + "-"
                          + event.launchID.toString(QUuid::WithoutBraces).toLower() + ".jsonl");
        }
    }
    // Each process must have lines left: sharing the limit must not let one writer push out
    // everything of the other.
    EXPECT_GT(helperLines, 0);
    EXPECT_GT(appLines, 0);
}
