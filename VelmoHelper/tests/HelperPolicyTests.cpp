/*
 * Checks the helper's identifiers, launch rules, error reading and event metadata, mostly through
 * tables of input and expected result. File tests work on real files with real modes and times in
 * a folder of their own, and pass the current time in where a rule depends on age. The bundle
 * override is shared by the whole process, so the test that sets it also clears it.
 */
#include "VelmoHelper/HelperDiagnostics.h"
#include "VelmoHelper/HelperIdentity.h"
#include "VelmoHelper/HelperLaunchPolicy.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>

#include <gtest/gtest.h>

using namespace HelperLaunchPolicy;
using platform::Error;

namespace {

// A random name for each call keeps files of one test, or of an earlier run, from being found by
// another.
QString freshFolder()
{
    const QString dir = testsupport::homePath() + QStringLiteral("/t-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDir().mkpath(dir);
    return dir;
}

// A failed ASSERT here leaves only this helper, not the calling test, though the test is still
// marked as failed.
void writeFile(const QString& path, const QByteArray& bytes, bool executable)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closing flushes the buffered bytes, so no late write can move the modification time that
    // setModified() sets afterwards. The mode is then set explicitly, because the mode at creation
    // depends on the umask and rewriting an existing file keeps its old one.
    f.close();
    ::chmod(QFile::encodeName(path).constData(), executable ? 0755 : 0644);
}

// Stores whole seconds, so a file can look up to 999 ms older than asked. "1 s ago" becomes 1000
// to 1999 ms, still under the 3000 limit, and "3 s ago" becomes 3000 to 3999 ms, still past it.
void setModified(const QString& path, const QDateTime& when)
{
    struct utimbuf times;
    times.actime = times.modtime = time_t(when.toSecsSinceEpoch());
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

} // namespace

TEST(HelperIdentity, IdentifiersFromTheSuffix)
{
    struct Row {
        QVariant suffix;
        const char *main, *helper, *group;
    };
    // The suffix is appended as it stands: "Beta" without a dot gives "VelmoBeta". The number 7
    // and the missing value both give the plain identifiers.
    const Row rows[] = {
        {QStringLiteral(".dev"), "app.velmo.Velmo.dev", "app.velmo.Velmo.dev.helper", "Z9Y8X7W6V5.app.velmo.Velmo.dev"},
        {QStringLiteral("Beta"), "app.velmo.VelmoBeta", "app.velmo.VelmoBeta.helper", "Z9Y8X7W6V5.app.velmo.VelmoBeta"},
        {QVariant(qint64(7)), "app.velmo.Velmo", "app.velmo.Velmo.helper", "Z9Y8X7W6V5.app.velmo.Velmo"},
        {QVariant(), "app.velmo.Velmo", "app.velmo.Velmo.helper", "Z9Y8X7W6V5.app.velmo.Velmo"},
    };
    for (const Row& row : rows) {
        const auto ids = HelperIdentity::identifiersFor(row.suffix);
        EXPECT_EQ(ids.mainApp, row.main);
        EXPECT_EQ(ids.helper, row.helper);
        EXPECT_EQ(ids.appGroup, row.group);
    }
}

TEST(HelperLaunchPolicy, FindsTheAppBesideTheHelperElseTheDesktopEntry)
{
    const QString dir = freshFolder();
    // Only the path of the helper matters; the file itself is never created.
    const QString helper = dir + QStringLiteral("/bin/VelmoHelper");
    QDir().mkpath(dir + QStringLiteral("/bin"));
    const QString apps = dir + QStringLiteral("/applications");
    QDir().mkpath(apps);
    // Built from the same identifier function as the code under test, so the entry is found
    // whatever suffix the test program carries.
    const QString entry = apps + QLatin1Char('/') + HelperIdentity::mainAppBundleIdentifier() + QStringLiteral(".desktop");
    const QString installed = dir + QStringLiteral("/opt/Velmo");
    QDir().mkpath(dir + QStringLiteral("/opt"));
    // A small script with the execute bit is enough, since resolving only looks at the file and
    // does not start it.
    writeFile(installed, "#!/bin/sh\n", true);

    // Sibling missing, no entry: nothing.
    EXPECT_EQ(resolveMainAppURL(helper, {apps}), std::nullopt);

    struct Row {
        QByteArray exec;
        std::optional<QString> result;
    };
    const Row rows[] = {
        {"Exec=" + installed.toUtf8() + " --from-entry %U\n", installed}, // arguments are dropped
        {"Exec=Velmo\n", std::nullopt},                                    // relative: not found
        {"Exec=" + dir.toUtf8() + "/opt/missing\n", std::nullopt},
        {"Exec=sh -c '" + installed.toUtf8() + "'\n", std::nullopt}, // never through a shell
        {"Exec=\n", std::nullopt},
    };
    // Each row overwrites the same entry file, which works because the resolver reads it again on
    // every call.
    for (const Row& row : rows) {
        writeFile(entry, "[Desktop Entry]\nType=Application\nName=Velmo\n" + row.exec, false);
        EXPECT_EQ(resolveMainAppURL(helper, {apps}), row.result) << row.exec.constData();
    }

    // The entry left by the last row has an empty Exec line and resolves to nothing on its own, so
    // the result here can only come from the sibling.
    writeFile(dir + QStringLiteral("/bin/Velmo"), "#!/bin/sh\n", true);
    EXPECT_EQ(resolveMainAppURL(helper, {apps}), dir + QStringLiteral("/bin/Velmo"));
    EXPECT_EQ(mainAppURL(helper), dir + QStringLiteral("/bin/Velmo"));
}

TEST(HelperLaunchPolicy, UpdateReasonTable)
{
    const QString dir = freshFolder();
    // Taken once and used both to set the file times and as the `now` of the check, so a slow run
    // does not change the ages.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct Row {
        const char* what;
        bool exists;
        bool executable;
        qint64 modifiedSecondsAgo;
        std::optional<QString> reason;
    };
    // The rows go through the checks in their order: existence, execute bit, then age. The 1 s and
    // 3 s rows lie on either side of the limit, and the future row covers a negative age.
    const Row rows[] = {
        {"missing", false, true, 100, QStringLiteral("bundle-unreadable")},
        {"no execute bit", true, false, 100, QStringLiteral("executable-missing")},
        {"modified 1 s ago", true, true, 1, QStringLiteral("bundle-recently-modified")},
        {"modified in the future", true, true, -60, QStringLiteral("bundle-recently-modified")},
        {"modified 3 s ago", true, true, 3, std::nullopt},
        {"old", true, true, 3600, std::nullopt},
    };
    int i = 0;
    for (const Row& row : rows) {
        // A new file per row, so the mode and time of one row cannot leak into the next; for a
        // missing row nothing is created at all.
        const QString path = dir + QStringLiteral("/Velmo%1").arg(i++);
        if (row.exists) {
            writeFile(path, "#!/bin/sh\n", row.executable);
            setModified(path, now.addSecs(-row.modifiedSecondsAgo));
        }
        EXPECT_EQ(bundleUpdateReason(path, now), row.reason) << row.what;
    }
    // The folder exists and can be read, so it passes the first check and is stopped by the test
    // for a regular file.
    EXPECT_EQ(bundleUpdateReason(dir, now), QStringLiteral("executable-missing")); // a folder is no program
}

TEST(HelperLaunchPolicy, LaunchErrorDetailsTable)
{
    const Error busy(platform::ErrorDomain::Posix, ETXTBSY, QStringLiteral("busy"));
    const Error status(OSStatusErrorDomain, BeingUpdatedOSStatus, QStringLiteral("updating"));
    // Neither this error nor `launch` has a domain or code that signals an update, so any flag
    // below must come from another error in the chain.
    const Error other(QStringLiteral("Other"), 5, QStringLiteral("x"));
    const Error missing(platform::ErrorDomain::Cocoa, platform::CocoaError::FileReadNoSuchFile, QStringLiteral("gone"));
    const Error launch(QStringLiteral("app.velmo.Desktop"), 2, QStringLiteral("launch failed"));

    // ETXTBSY second in the chain, after another error: both flags, it as underlying.
    LaunchErrorDetails d(launch.withUnderlying(other.withUnderlying(busy)));
    EXPECT_EQ(d.domain, launch.domain());
    EXPECT_EQ(d.code, 2);
    EXPECT_TRUE(d.isUpdateInProgress);
    EXPECT_TRUE(d.isBeingUpdatedOSStatus);
    // "Other" comes first among the underlying errors, yet ETXTBSY is reported, because a status
    // error takes precedence.
    EXPECT_EQ(d.underlyingDomain, platform::ErrorDomain::Posix);
    EXPECT_EQ(d.underlyingCode, ETXTBSY);

    // The same chain with the OSStatus in place of ETXTBSY must be treated alike.
    d = LaunchErrorDetails(launch.withUnderlying(other.withUnderlying(status)));
    EXPECT_TRUE(d.isBeingUpdatedOSStatus);
    EXPECT_EQ(d.underlyingDomain, OSStatusErrorDomain);
    EXPECT_EQ(d.underlyingCode, BeingUpdatedOSStatus);

    // ENOENT alone (the missing-file code): update only, no underlying.
    d = LaunchErrorDetails(missing);
    EXPECT_TRUE(d.isUpdateInProgress);
    EXPECT_FALSE(d.isBeingUpdatedOSStatus);
    // The missing-file error is the head of the chain, and the head is never reported as its own
    // underlying error.
    EXPECT_EQ(d.underlyingDomain, std::nullopt);
    EXPECT_EQ(d.underlyingCode, std::nullopt);

    // A plain failure: the first underlying error, no flags.
    d = LaunchErrorDetails(launch.withUnderlying(other));
    EXPECT_FALSE(d.isUpdateInProgress);
    EXPECT_EQ(d.underlyingDomain, QStringLiteral("Other"));

    // Ten nested errors: only the first eight are read.
    const auto chain = [&](const Error& last, int depth) {
        // `depth` counts all errors including `last`, which ends up innermost at index depth - 1.
        // The "Level" wrappers set no flags themselves.
        Error e = last;
        for (int i = 0; i < depth - 1; ++i)
            e = Error(QStringLiteral("Level"), i, QStringLiteral("wrap")).withUnderlying(e);
        return e;
    };
    // With depth 8 the missing-file error sits at index 7, the last one read; with depth 9 it sits
    // at index 8 and is not reached.
    EXPECT_TRUE(LaunchErrorDetails(chain(missing, 8)).isUpdateInProgress);
    EXPECT_FALSE(LaunchErrorDetails(chain(missing, 9)).isUpdateInProgress);
    EXPECT_FALSE(LaunchErrorDetails(chain(missing, 10)).isUpdateInProgress);
}

TEST(HelperLaunchPolicy, RunningBuildIsWrittenOnlyWhenKnown)
{
    // A random suite name guarantees that no running build is stored before the test.
    auto suite = platform::UserDefaults::suite(QStringLiteral("rb.") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    ASSERT_TRUE(suite);
    // This passes a build that is present but empty, the next call one that is absent; both must
    // leave the key unset.
    recordRunningBuild(QString(), suite.get());
    recordRunningBuild(std::nullopt, suite.get());
    EXPECT_FALSE(suite->object(HelperKeys::runningBuild).isValid());
    // With no suite the call must return before touching the pointer; the same build is then
    // written through a real suite.
    recordRunningBuild(QStringLiteral("42"), nullptr);
    recordRunningBuild(QStringLiteral("42"), suite.get());
    EXPECT_EQ(suite->string(HelperKeys::runningBuild), QStringLiteral("42"));

    // An empty text still counts as text, so currentBuild() returns an empty string and not
    // nothing. This is why recordRunningBuild() tests for both.
    platform::bundle::setInfoDictionaryOverride(QVariantMap{{platform::bundle::VersionKey, QString()}});
    EXPECT_EQ(currentBuild(), QString());
    platform::bundle::setInfoDictionaryOverride(QVariantMap{{platform::bundle::VersionKey, 12}});
    EXPECT_EQ(currentBuild(), std::nullopt);
    // The override outlives the test body, so it is removed here to give later tests the real
    // bundle information.
    platform::bundle::setInfoDictionaryOverride(std::nullopt);
}

TEST(HelperDiagnostics, LaunchMetadataDefaultsToZero)
{
    EXPECT_EQ(HelperDiagnostics::launchMetadata({}),
              (DiagnosticMetadata{{QStringLiteral("version"), "0"}, {QStringLiteral("build"), "0"}}));
    // The build is the number 7, not text, so it falls back to "0" while the text version is kept.
    EXPECT_EQ(HelperDiagnostics::launchMetadata({{platform::bundle::ShortVersionKey, QStringLiteral("1.2")},
                                                 {platform::bundle::VersionKey, 7}}),
              (DiagnosticMetadata{{QStringLiteral("version"), "1.2"}, {QStringLiteral("build"), "0"}}));
}

TEST(HelperDiagnostics, TripMetadata)
{
    using Reason = CrashLoopGuard::TripReason;
    // With neither uptime nor snapshot, the uptime is written as -1, the alert as "none", and no
    // resource keys appear.
    EXPECT_EQ(HelperDiagnostics::crashLoopTripMetadata(5, std::nullopt, Reason::quickExits, std::nullopt),
              (DiagnosticMetadata{{QStringLiteral("exitCount"), 5},
                                  {QStringLiteral("uptime"), -1},
                                  {QStringLiteral("reason"), "quick_exits"},
                                  {QStringLiteral("resourceAlert"), "none"}}));

    // Page size and swap are left unset at first, to show that values which are unknown or cannot
    // be worked out are omitted and not written as zero.
    LaunchResourceSnapshot s;
    s.memoryTotalBytes = 8ull << 30;
    s.memoryFreePages = 10;
    s.diskAvailableBytes = 1'000;
    s.memoryPressureLevel = LaunchResourceSnapshot::MemoryPressureLevel::critical;
    const DiagnosticMetadata m = HelperDiagnostics::crashLoopTripMetadata(12, 45.9, Reason::frequentExits, s);
    // The fraction is cut off, not rounded: 45.9 becomes 45.
    EXPECT_EQ(m.value(QStringLiteral("uptime")), DiagnosticValue(45));
    EXPECT_EQ(m.value(QStringLiteral("reason")), DiagnosticValue("frequent_exits"));
    // 1000 bytes of free disk and critical pressure hold together, and the alert names both in one
    // text.
    EXPECT_EQ(m.value(QStringLiteral("resourceAlert")), DiagnosticValue("low_disk_and_memory_pressure"));
    EXPECT_EQ(m.value(QStringLiteral("memoryFreePages")), DiagnosticValue(10));
    EXPECT_EQ(m.value(QStringLiteral("memoryFreeBytes")), std::nullopt); // no page size
    EXPECT_EQ(m.value(QStringLiteral("memoryPressureLevel")), DiagnosticValue(4));
    EXPECT_EQ(m.value(QStringLiteral("memoryPressure")), DiagnosticValue("critical"));
    EXPECT_EQ(m.value(QStringLiteral("swapUsedBytes")), std::nullopt);
    EXPECT_EQ(m.value(QStringLiteral("swapTotalBytes")), std::nullopt);
    // With a page size the free bytes can be worked out: 10 pages of 4096 bytes are 40960.
    s.memoryPageSize = 4096;
    s.swapUsedBytes = ~0ull; // capped at the largest signed value
    const DiagnosticMetadata withPages = HelperDiagnostics::crashLoopTripMetadata(12, 1, Reason::quickExits, s);
    EXPECT_EQ(withPages.value(QStringLiteral("memoryFreeBytes")), DiagnosticValue(40960));
    EXPECT_EQ(withPages.value(QStringLiteral("swapUsedBytes")), DiagnosticValue(std::numeric_limits<long long>::max()));
}
