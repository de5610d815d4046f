/*
 * Checks how files and links find their application, how an entry's Exec line becomes program
 * arguments, and how programs and file managers are started with them. Lookups run against a
 * fixture tree of XDG folders, or a temporary copy where the test changes files. Launches are
 * observed through small shell scripts that write their arguments to a record file, which the test
 * then waits for. Tests that launch such scripts first put the scripts' folder at the front of
 * PATH, which is a setting of the whole process. The file manager is played by an object on a
 * private D-Bus daemon.
 */
#include "Platform/Desktop/ApplicationLaunch.h"
#include "Platform/Desktop/DefaultApplications.h"
#include "Platform/Desktop/FileManager.h"
#include "Platform/Desktop/HotKeys.h"
#include "Platform/Desktop/Workspace.h"

#include "TestSupport/TestSupport.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/time.h>

using namespace platform;

// googletest finds PrintTo by the namespace of its argument, so it has to sit in Qt's own
// namespace, which a Qt build may name. It makes failed comparisons show strings as quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The folder comes from the build as a macro. Tests read it in place and must not write to it, as
// they share it; one that needs changes copies it first.
const QString kFixtures = QStringLiteral(VELMO_XDG_FIXTURES);

// The order of the folders is their precedence: the user's config-home and data-home come before
// the system ones, and the expected results rely on that. The desktop names choose which
// desktop-specific association files count; an empty list leaves those out.
ApplicationSearchPaths fixturePaths(const QString& root, QStringList desktops = {QStringLiteral("fixturede"),
                                                                                 QStringLiteral("other")})
{
    ApplicationSearchPaths paths;
    paths.configFolders = {root + QStringLiteral("/config-home"), root + QStringLiteral("/config-dir")};
    paths.applicationFolders = {root + QStringLiteral("/data-home/applications"),
                                root + QStringLiteral("/data-dir1/applications"),
                                root + QStringLiteral("/data-dir2/applications")};
    paths.desktops = std::move(desktops);
    return paths;
}

// Creates missing parent folders and replaces an existing file. The ASSERT leaves only this
// function, not the calling test, so after a failed open the caller runs on without the file.
void writeFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

// File times move in clock ticks: a change made in the tick of the last
// scan is dated later by hand.
void dateLater(const QString& path)
{
    // times[0] is the access time and times[1] the modification time. Both land 100 seconds ahead
    // of now, far enough to differ from what a scan just saw even where file times are coarse.
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec += 100;
    times[1] = times[0];
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

QString idOf(const std::optional<DesktopEntry>& entry)
{
    // The placeholder lets a table row expect "no application" and makes that case readable in a
    // failure message.
    return entry ? entry->id : QStringLiteral("<none>");
}

QStringList ids(const QList<DesktopEntry>& entries)
{
    QStringList result;
    for (const DesktopEntry& e : entries)
        result << e.id;
    return result;
}

// A program that writes its arguments, one per line, to `record` once started.
QString makeRecorder(const QString& folder, const QString& name, const QString& record)
{
    const QString path = folder + QLatin1Char('/') + name;
    // The script writes to a ".part" file and then renames it, so the record appears complete or
    // not at all; waitForRecord() looks only for its existence. The path stands in single quotes
    // in the script and so must not contain one itself. An argument with a line break would be
    // recorded as two lines.
    writeFile(path,
              QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.part'\nmv '%1.part' '%1'\n")
                  .arg(record)
                  .toUtf8(),
              true);
    return path;
}

QStringList waitForRecord(const QString& record)
{
    // Starting a program is asynchronous, hence the wait of up to ten seconds. The placeholder
    // then fails the caller's comparison with a clear message instead of an empty list, which
    // would mean a start without arguments.
    if (!testsupport::waitUntil([&] { return QFile::exists(record); }, 10000))
        return {QStringLiteral("<not started>")};
    QFile f(record);
    f.open(QIODevice::ReadOnly);
    // Each argument ends with a line break, so "a\nb\n" splits into "a", "b" and an empty string;
    // that last one is not an argument and is dropped.
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Builds an entry in memory, with no file behind it. Name, Icon and path are filled in because the
// field codes %c, %i and %k expand to them.
DesktopEntry entryWithExec(const QString& exec)
{
    DesktopEntry entry;
    entry.id = QStringLiteral("sample.desktop");
    entry.path = QStringLiteral("/usr/share/applications/sample.desktop");
    entry.values.insert(QStringLiteral("Type"), QStringLiteral("Application"));
    entry.values.insert(QStringLiteral("Name"), QStringLiteral("Sample App"));
    entry.values.insert(QStringLiteral("Icon"), QStringLiteral("sample-icon"));
    entry.values.insert(QStringLiteral("Exec"), exec);
    return entry;
}

} // namespace

// Each row names a type, the id expected for it and the rule that decides. The ids depend on the
// fixture files, so a change there can move several rows.
TEST(DefaultApplications, DefaultsFollowTheAssociationFilesThenTheEntries)
{
    DefaultApplications apps(fixturePaths(kFixtures));
    const struct {
        const char* type;
        const char* expected;
        const char* why;
    } rows[] = {
        {"text/plain", "editor.desktop", "user default; the first listed id is not installed"},
        {"text/x-csrc", "editor.desktop", "no application of its own: its parent text/plain's default"},
        {"text/html", "writer.desktop", "the desktop-specific file comes first"},
        {"image/png", "vendor-viewer.desktop", "system default; the terminal one is skipped; id from a subfolder"},
        {"application/pdf", "pdfviewer.desktop", "the default is hidden in a more important folder"},
        {"text/markdown", "notes.desktop", "the user removed writer's association"},
        {"text/csv", "csv.desktop", "the first one's TryExec program is missing"},
        {"x-scheme-handler/https", "browser.desktop", "links by scheme"},
        {"x-scheme-handler/mailto", "mailer.desktop", "NoDisplay entries still open their types"},
        {"inode/directory", "files.desktop", "folders"},
        {"x-scheme-handler/ftp", "<none>", "nothing takes it"},
        {"application/x-velmo-unknown", "<none>", "unknown type"},
        {"", "<none>", "no type"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
    for (const auto& row : rows)
        EXPECT_EQ(idOf(apps.defaultApplication(QString::fromLatin1(row.type))), QString::fromLatin1(row.expected))
            << row.type << ": " << row.why;

    // The same type as in the table, but with no desktop names: the result changes from writer to
    // browser.
    DefaultApplications plain(fixturePaths(kFixtures, {}));
    EXPECT_EQ(idOf(plain.defaultApplication(QStringLiteral("text/html"))), QStringLiteral("browser.desktop"))
        << "without the desktop's own file, mimeinfo.cache's order decides";

    // An id alone does not tell which folder the entry came from; the path shows that it is the
    // one in the user's data-home.
    const auto editor = apps.defaultApplication(QStringLiteral("text/plain"));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->name(), QStringLiteral("Fixture Editor"));
    EXPECT_EQ(editor->icon(), QStringLiteral("accessories-text-editor"));
    EXPECT_EQ(editor->path, kFixtures + QStringLiteral("/data-home/applications/editor.desktop"));
}

TEST(DefaultApplications, ListsInPreferredOrder)
{
    DefaultApplications apps(fixturePaths(kFixtures));
    // The full list goes on after the default: applications registered for the type itself come
    // before those that only take its parent type.
    EXPECT_EQ(ids(apps.applications(QStringLiteral("text/html"))),
              (QStringList{QStringLiteral("writer.desktop"), QStringLiteral("browser.desktop"),
                           QStringLiteral("editor.desktop")}))
        << "then the applications of its parent type text/plain";
    // The added association first; the desktop-specific removal does not count.
    EXPECT_EQ(ids(apps.applications(QStringLiteral("image/png"))),
              (QStringList{QStringLiteral("editor.desktop"), QStringLiteral("vendor-viewer.desktop")}));
    EXPECT_EQ(ids(apps.applications(QStringLiteral("x-scheme-handler/mailto"))), QStringList{QStringLiteral("mailer.desktop")});
    // Passing true leaves out NoDisplay entries. The mailer is the only application for this type,
    // so the list becomes empty although it is still the default.
    EXPECT_TRUE(apps.applications(QStringLiteral("x-scheme-handler/mailto"), true).isEmpty());
    // An entry can have a file and still not count as installed: hidden.desktop exists in the
    // user's folder but is not returned. The id vendor-viewer.desktop stands for a file in the
    // subfolder vendor.
    EXPECT_FALSE(apps.application(QStringLiteral("hidden.desktop")));
    EXPECT_FALSE(apps.application(QStringLiteral("notry.desktop")));
    EXPECT_TRUE(apps.application(QStringLiteral("vendor-viewer.desktop")));
}

TEST(DefaultApplications, FilesAndLinksByTheirTypes)
{
    QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("notes.txt"));
    writeFile(text, "hello");
    EXPECT_EQ(DefaultApplications::mimeTypeForURL(QUrl::fromLocalFile(text)), QStringLiteral("text/plain"));
    EXPECT_EQ(DefaultApplications::mimeTypeForURL(QUrl::fromLocalFile(dir.path())), QStringLiteral("inode/directory"));
    // Schemes ignore case, so the type has to come out in lower case to match the entries'
    // MimeType lists. Text without a scheme gives an empty type, which has no default application.
    EXPECT_EQ(DefaultApplications::mimeTypeForURL(QUrl(QStringLiteral("HTTPS://example.com"))),
              QStringLiteral("x-scheme-handler/https"));
    EXPECT_EQ(DefaultApplications::mimeTypeForURL(QUrl(QStringLiteral("no scheme"))), QString());

    DefaultApplications apps(fixturePaths(kFixtures));
    // The same two kinds of target again, now through the whole path from URL to type to
    // application.
    EXPECT_EQ(idOf(apps.applicationForURL(QUrl::fromLocalFile(text))), QStringLiteral("editor.desktop"));
    EXPECT_EQ(idOf(apps.applicationForURL(QUrl(QStringLiteral("https://example.com/")))), QStringLiteral("browser.desktop"));
}

TEST(DefaultApplications, ScannedOnceUntilAFileChanges)
{
    QTemporaryDir dir;
    // The trailing "/." makes cp copy the contents of the fixture folder into the temporary one;
    // without it the tree would land one level too deep and the search paths would miss it.
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), kFixtures + QStringLiteral("/."), dir.path()}), 0);
    DefaultApplications apps(fixturePaths(dir.path()));
    EXPECT_EQ(idOf(apps.defaultApplication(QStringLiteral("text/plain"))), QStringLiteral("editor.desktop"));
    // Repeated lookups with nothing changed must be answered from the first scan, so the count
    // stays at 1.
    for (int i = 0; i < 5; ++i)
        apps.defaultApplication(QStringLiteral("text/plain"));
    EXPECT_EQ(apps.scanCount(), 1);

    // The user picks another default; a new application is installed.
    writeFile(dir.filePath(QStringLiteral("config-home/mimeapps.list")),
              "[Default Applications]\ntext/plain=writer.desktop;\n");
    // The rewrite may fall into the same clock tick as the scan, so its date alone might not show
    // the change.
    dateLater(dir.filePath(QStringLiteral("config-home/mimeapps.list")));
    EXPECT_EQ(idOf(apps.defaultApplication(QStringLiteral("text/plain"))), QStringLiteral("writer.desktop"));
    writeFile(dir.filePath(QStringLiteral("data-dir2/applications/sub/new.desktop")),
              "[Desktop Entry]\nType=Application\nName=New\nExec=new %f\nMimeType=application/x-velmo-new;\n");
    // Here the folder is dated, not the new file: a folder's time is what tells that something was
    // added to it. The file lies in the subfolder sub, which becomes part of its id,
    // sub-new.desktop.
    dateLater(dir.filePath(QStringLiteral("data-dir2/applications")));
    EXPECT_EQ(idOf(apps.defaultApplication(QStringLiteral("application/x-velmo-new"))), QStringLiteral("sub-new.desktop"));
    // One scan at the start and one after each of the two changes.
    EXPECT_EQ(apps.scanCount(), 3);
}

TEST(DefaultApplications, IconsFromTheEntry)
{
    QTemporaryDir dir;
    // An icon given as an absolute path is loaded from that file, so the test needs a real image.
    // A path to nothing and an entry without the key must both give a null icon, not an error.
    const QString png = dir.filePath(QStringLiteral("app.png"));
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(png));
    DesktopEntry entry = entryWithExec(QStringLiteral("app"));
    entry.values.insert(QStringLiteral("Icon"), png);
    EXPECT_FALSE(applicationIcon(entry).isNull());
    entry.values.insert(QStringLiteral("Icon"), QStringLiteral("/nonexistent/icon.png"));
    EXPECT_TRUE(applicationIcon(entry).isNull());
    entry.values.remove(QStringLiteral("Icon"));
    EXPECT_TRUE(applicationIcon(entry).isNull());
}

// A bundle identifier names "<id>.desktop" in the first folder that has it,
// a "-" also standing for a subfolder; never a file outside the folders.
TEST(DesktopEntries, FoundByBundleIdentifier)
{
    // The search order is that of the folders. A hyphen is ambiguous: vendor-viewer is found as
    // vendor/viewer.desktop, while viewer-terminal is a file with the hyphen in its own name.
    // Upper and lower case differ, and a slash in the identifier is refused.
    const QString root = kFixtures;
    const QStringList folders = fixturePaths(root).applicationFolders;
    const struct {
        const char* bundleID;
        const char* expected; // relative to the fixtures; "" for none
    } cases[] = {
        {"editor", "data-home/applications/editor.desktop"},
        // The user's own entry comes first, even one that hides the system's.
        {"hidden", "data-home/applications/hidden.desktop"},
        {"vendor-viewer", "data-dir1/applications/vendor/viewer.desktop"},
        {"viewer-terminal", "data-dir1/applications/viewer-terminal.desktop"},
        {"files", "data-dir2/applications/files.desktop"},
        {"vendor", ""},
        {"Editor", ""},
        {"missing", ""},
        {"", ""},
        {"vendor/viewer", ""},
        {"../data-home/applications/editor", ""},
        {"vendor-..-writer", ""},
        {"..-..-data-home-applications-editor", ""},
    };
    for (const auto& c : cases) {
        // An empty expectation becomes a null string, which compares equal to any empty result.
        const QString expected = *c.expected ? root + QLatin1Char('/') + QLatin1String(c.expected) : QString();
        EXPECT_EQ(desktopEntryPathForBundleIdentifier(QString::fromUtf8(c.bundleID), folders), expected) << c.bundleID;
    }
    // Without the folders before it, ".." would reach the user's entry.
    EXPECT_EQ(desktopEntryPathForBundleIdentifier(QStringLiteral("..-..-data-home-applications-editor"),
                                                  {root + QStringLiteral("/data-dir1/applications")}),
              QString());
    // Shows that the check above means something: read with hyphens as slashes, the identifier
    // leads to a file that does exist, so the empty result comes from refusing ".." and not from a
    // missing file.
    ASSERT_TRUE(QFileInfo::exists(root + QStringLiteral("/data-dir1/applications/../../data-home/applications/editor.desktop")));
}

// Every path or link lands in exactly one argument, whatever it holds.
TEST(ExecArguments, FieldCodesExpandIntoSeparateArgumentsWithoutAShell)
{
    QTemporaryDir dir;
    const QString bin = dir.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    // The scripts only have to exist and be executable for the program lookup; this test compares
    // argument lists and reads no record.
    const QString app = makeRecorder(bin, QStringLiteral("app"), dir.filePath(QStringLiteral("unused")));
    const QString spaced = makeRecorder(dir.filePath(QStringLiteral("My Apps")), QStringLiteral("tool"), dir.filePath(QStringLiteral("unused")));
    // The temporary folder comes first, so "app" resolves to the script's full path, which is the
    // first argument the rows expect. The system folders stay for bash and env.
    qputenv("PATH", (bin + QStringLiteral(":/usr/bin:/bin")).toUtf8());

    // Neither file is created, as only the names matter. One is full of characters a shell would
    // act on, the other looks like an option.
    const QString evil = dir.filePath(QStringLiteral("a b;rm -rf ~ $(id) `id`.txt"));
    const QString dash = dir.filePath(QStringLiteral("--help"));
    const QUrl evilFile = QUrl::fromLocalFile(evil);
    const QUrl dashFile = QUrl::fromLocalFile(dash);
    const QUrl link(QStringLiteral("https://example.com/a b?q=\"x\"&y=$(id) -e"));
    // Links are expected in fully encoded form, so a space in one becomes %20 and cannot split the
    // argument.
    const QString encodedLink = link.toString(QUrl::FullyEncoded);
    EXPECT_FALSE(encodedLink.contains(QLatin1Char(' ')));
    const QString fileURL = evilFile.toString(QUrl::FullyEncoded);

    // The outer list holds one argument list per process. Two files with %F give one process with
    // both, with %f two processes with one each. %f and %F pass paths, %u and %U pass URLs, even
    // for local files. The rows with a shell are accepted because its command text is fixed and
    // the path only follows it as a parameter, read there as "$1" or "$0".
    const struct {
        const char* exec;
        QList<QUrl> urls;
        QList<QStringList> expected;
    } rows[] = {
        {"app %f", {evilFile}, {{app, evil}}},
        {"app %F", {evilFile, dashFile}, {{app, evil, dash}}},
        {"app %f", {evilFile, dashFile}, {{app, evil}, {app, dash}}},
        {"app --new-window %u", {link}, {{app, QStringLiteral("--new-window"), encodedLink}}},
        {"app %U", {evilFile, link}, {{app, fileURL, encodedLink}}},
        {"app --open=%u", {link}, {{app, QStringLiteral("--open=") + encodedLink}}},
        {"app %f", {}, {{app}}},
        {"app %i %c %k", {}, {{app, QStringLiteral("--icon"), QStringLiteral("sample-icon"), QStringLiteral("Sample App"),
                                QStringLiteral("/usr/share/applications/sample.desktop")}}},
        {"app %d %D %n %N %v %m %f", {evilFile}, {{app, evil}}},
        {"app 100%% \"quoted arg\" \"\\$HOME\\\\\" 'single $x' back\\ slash %f", {evilFile},
         {{app, QStringLiteral("100%"), QStringLiteral("quoted arg"), QStringLiteral("$HOME\\"), QStringLiteral("single $x"),
           QStringLiteral("back slash"), evil}}},
        {"\"%1/My Apps/tool\" %F", {evilFile}, {{spaced, evil}}},
        {"bash -c 'exec app \"$1\"' _ %f", {evilFile},
         {{QStandardPaths::findExecutable(QStringLiteral("bash")), QStringLiteral("-c"), QStringLiteral("exec app \"$1\""),
           QStringLiteral("_"), evil}}},
        {"env -i app -c %f", {evilFile}, {{QStandardPaths::findExecutable(QStringLiteral("env")), QStringLiteral("-i"),
                                            QStringLiteral("app"), QStringLiteral("-c"), evil}}},
        {"env sh -c 'exec app \"$0\"' %f", {evilFile},
         {{QStandardPaths::findExecutable(QStringLiteral("env")), QStringLiteral("sh"), QStringLiteral("-c"),
           QStringLiteral("exec app \"$0\""), evil}}},
    };
    for (const auto& row : rows) {
        // %1 is this test's own mark for the temporary folder, not a field code, and is replaced
        // before the entry is built.
        const QString exec = QString::fromUtf8(row.exec).replace(QStringLiteral("%1"), dir.path());
        try {
            EXPECT_EQ(execArguments(entryWithExec(exec), row.urls), row.expected) << row.exec;
        } catch (const Error& e) {
            // A thrown error is turned into a failure of its row, so the remaining rows still run.
            ADD_FAILURE() << row.exec << ": " << e.localizedDescription().toStdString();
        }
    }

    // These lines have to be refused before anything starts. Many would hand the path or link to a
    // program that reads it as code: in "sh -c %f" the file name itself is the command, even with
    // nice, setsid or env in front. The others break the rules for field codes, have no usable
    // program, or get a link where only files are taken.
    const struct {
        const char* exec;
        QList<QUrl> urls;
    } refused[] = {
        {"app \"%f\"", {evilFile}},                // inside quotes
        {"app '--file=%u'", {link}},               // inside single quotes
        {"sh -c \"app %f\"", {evilFile}},          // a shell command string
        {"sh -c %f", {evilFile}},
        {"bash -ec %u", {link}},
        {"env sh -c %f", {evilFile}},              // a shell run by env
        {"/usr/bin/env -i LANG=C bash -c %f", {evilFile}},
        {"env -u HOME -- /bin/bash -e -c %u", {link}},
        {"env env dash -c %f", {evilFile}},
        {"env -S \"sh -c\" %f", {evilFile}},       // env splits the string into words
        {"env -S'bash -ec' %f", {evilFile}},
        {"env --split-string=\"sh -c\" %f", {evilFile}},
        {"nice -n 5 sh -c %f", {evilFile}},        // a shell behind any other launcher
        {"setsid -f bash -c %u", {link}},
        {"nohup /bin/dash -ec %f", {evilFile}},
        {"stdbuf -oL zsh -c %f", {evilFile}},
        {"flatpak-spawn --host sh -c %f", {evilFile}},
        {"nice setsid env -S\"bash -c\" %f", {evilFile}},
        {"fish --command %f", {evilFile}},
        {"python3 -c %f", {evilFile}},             // an interpreter's program text
        {"nice /usr/bin/python3.11 -Ic %u", {link}},
        {"perl -e %f", {evilFile}},
        {"setsid perl -E %f", {evilFile}},
        {"ruby -e %f", {evilFile}},
        {"node --eval %u", {link}},
        {"nodejs -p %f", {evilFile}},
        {"php -r %f", {evilFile}},
        {"lua5.4 -e %f", {evilFile}},
        {"app %f %u", {evilFile}},                 // two target codes
        {"app --files=%F", {evilFile}},            // a list code inside an argument
        {"app %x", {evilFile}},                    // unknown code
        {"%f", {evilFile}},                        // the program from a field code
        {"app \"unclosed %f", {evilFile}},
        {"app %f", {link}},                        // a link for a file-only program
        {"velmo-no-such-program %f", {evilFile}},
        {"", {evilFile}},
    };
    for (const auto& row : refused) {
        try {
            // Reaching the next line means the entry was accepted, so the arguments are printed to
            // show what would have run. value(0) gives an empty list if there are none.
            const auto argv = execArguments(entryWithExec(QString::fromUtf8(row.exec)), row.urls);
            ADD_FAILURE() << row.exec << " gave " << argv.value(0).join(QLatin1Char('|')).toStdString();
        } catch (const Error& e) {
            // The kind of error counts too: one with another code or domain fails the row.
            EXPECT_TRUE(e.is(DesktopErrorDomain, DesktopError::Unsupported)) << row.exec;
        }
    }
}

TEST(LaunchingApplications, TheProgramGetsThePathAsOneArgument)
{
    QTemporaryDir dir;
    const QString bin = dir.filePath(QStringLiteral("bin"));
    const QString record = dir.filePath(QStringLiteral("record"));
    // The test passes only if the fixture's editor entry runs a program of exactly this name, with
    // --edit before the file.
    makeRecorder(bin, QStringLiteral("velmo-fixture-editor"), record);
    qputenv("PATH", (bin + QStringLiteral(":/usr/bin:/bin")).toUtf8());

    // A shell that saw this name would run touch and leave a file called pwned behind.
    const QString file = dir.filePath(QStringLiteral("it's; $(touch pwned) & done.txt"));
    writeFile(file, "text");
    DefaultApplications apps(fixturePaths(kFixtures));
    const auto editor = apps.applicationForURL(QUrl::fromLocalFile(file));
    ASSERT_TRUE(editor);
    const QList<qint64> started = launchApplication(*editor, {QUrl::fromLocalFile(file)});
    // ASSERT, because first() below needs a list that is not empty.
    ASSERT_EQ(started.size(), 1) << "one process for one file";
    EXPECT_GT(started.first(), 0);
    // This wait has to come before the two checks for pwned: that no such file exists says
    // something only after the program has run.
    EXPECT_EQ(waitForRecord(record), (QStringList{QStringLiteral("--edit"), file}));
    EXPECT_FALSE(QFile::exists(QDir::home().filePath(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("pwned"))));
}

// openURL goes through the user's defaults in the XDG folders of this test's home.
TEST(LaunchingApplications, OpenURLUsesTheDefaultApplication)
{
    const QString home = testsupport::homePath();
    const QString bin = home + QStringLiteral("/open-bin");
    const QString record = home + QStringLiteral("/open-record");
    makeRecorder(bin, QStringLiteral("velmo-open-recorder"), record);
    qputenv("PATH", (bin + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    // Both XDG variables must be set, as an empty one would give a path directly under the root
    // folder. The entry and the defaults have to be in place before the first openURL. The folder
    // type is there for the last steps, where a folder is opened instead of a file.
    writeFile(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/velmo-open-recorder.desktop"),
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=velmo-open-recorder %u\n"
              "MimeType=text/plain;x-scheme-handler/https;inode/directory;\n");
    writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list"),
              "[Default Applications]\ntext/plain=velmo-open-recorder.desktop\n"
              "x-scheme-handler/https=velmo-open-recorder.desktop\ninode/directory=velmo-open-recorder.desktop\n");

    // The name starts like an option and contains a space. The entry uses %u, so the record holds
    // the file's URL, with the space as %20.
    const QString file = home + QStringLiteral("/-n note.txt");
    writeFile(file, "note");
    openURL(QUrl::fromLocalFile(file));
    EXPECT_EQ(waitForRecord(record), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    // waitForRecord() is satisfied by any existing record, so the old one must go or the next wait
    // would read it.
    QFile::remove(record);

    openURL(QUrl(QStringLiteral("https://example.com/a b")));
    EXPECT_EQ(waitForRecord(record), QStringList{QStringLiteral("https://example.com/a%20b")});
    QFile::remove(record);

    // With no file manager on the bus, the file's folder opens.
    bool shown = true;
    // shown starts as true, so the false expected below can only come from the callback.
    bool finished = false;
    // The address leads nowhere, which gives a connection that is not connected. It stays
    // registered under its name, and the second call below picks it up again by that name.
    revealInFileManager({file}, QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                              QStringLiteral("no-bus")),
                        [&](bool byFileManager) {
                            shown = byFileManager;
                            finished = true;
                        });
    EXPECT_TRUE(testsupport::waitUntil([&] { return finished; }, 10000));
    EXPECT_FALSE(shown);
    // The recorder now stands in for the folder's application: it gets the URL of the folder that
    // holds the file, not of the file.
    EXPECT_EQ(waitForRecord(record), QStringList{QUrl::fromLocalFile(home).toString(QUrl::FullyEncoded)});

    // Nor can the folder be opened: the caller is told why.
    std::optional<QString> reason;
    // Reset, or the wait below would end at once on the result of the first call.
    finished = false;
    // The folder "gone" does not exist, so the fallback fails as well. The completion callback
    // still runs, and the reason has to be there by then, since it is checked right after the
    // wait. An optional tells "never called" from an empty reason.
    revealInFileManager({home + QStringLiteral("/gone/a.txt")}, QDBusConnection(QStringLiteral("no-bus")),
                        [&](bool) { finished = true; }, [&](const QString& why) { reason = why; });
    EXPECT_TRUE(testsupport::waitUntil([&] { return finished; }, 10000));
    ASSERT_TRUE(reason);
    EXPECT_FALSE(reason->isEmpty());
    QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
}

// A file manager on a private session bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One element per call, so a test can check the number of calls as well as their contents.
    QList<QStringList> shown;
public slots:
    // The slot's name and parameter types are the D-Bus method that callers address, an array of
    // strings and a string; changing either would make the call miss it. The second argument is
    // not recorded.
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

TEST(FileManager, ShowItemsGoesToTheFileManagerOnTheBus)
{
    QProcess daemon;
    // --nofork keeps the daemon as this process's child, so kill() at the end reaches it.
    // --print-address=1 writes its address to standard output, where the test reads it.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    // Started does not mean ready: the address line shows that the bus is listening.
    ASSERT_TRUE(testsupport::waitUntil([&] { return daemon.canReadLine(); }, 10000));
    const QString address = QString::fromUtf8(daemon.readLine().trimmed());
    {
        // The inner block ends the life of the connection objects and the manager before the
        // connections are closed below; Qt keeps a connection open while objects still refer to
        // it.
        FakeFileManager manager;
        // Two named connections, so the call really travels over the bus although both ends are in
        // this process. The object is registered before the service name, so whoever sees the name
        // can already call it.
        QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("file-manager"));
        ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                          QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("client"));

        const QString home = testsupport::homePath();
        // The "#" would begin a fragment if it went into the URL as it is; the expected URL ends
        // in a%20b%231.txt.
        const QString file = home + QStringLiteral("/a b#1.txt");
        writeFile(file, "x");
        std::optional<bool> shown;
        // Three paths go in and one URL comes out: the relative path is dropped and the repeated
        // file is sent once.
        revealInFileManager({file, QStringLiteral("relative/ignored.txt"), file}, client,
                            [&](bool byFileManager) { shown = byFileManager; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return shown.has_value(); }, 10000));
        EXPECT_TRUE(*shown);
        ASSERT_EQ(manager.shown.size(), 1);
        EXPECT_EQ(manager.shown.first(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});

        // Cleared, so the earlier true cannot be taken for this call's answer.
        shown.reset();
        revealInFileManager({}, client, [&](bool byFileManager) { shown = byFileManager; });
        // There is no wait here: with nothing to show, the callback has to run before the function
        // returns, and no message reaches the manager.
        EXPECT_EQ(shown, std::optional<bool>(false));
        EXPECT_EQ(manager.shown.size(), 1);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    // Wait for the end after the kill, so the QProcess is not destroyed while its daemon still
    // runs.
    daemon.kill();
    daemon.waitForFinished(5000);
}

#include "DefaultApplicationsTests.moc"
