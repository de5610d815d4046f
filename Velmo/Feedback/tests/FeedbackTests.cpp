/*
 * Checks the mail's text, the recent log, the handover to a mail program with its fallback, and
 * the diagnostics export. The text tests mostly call the free functions with fixed values. The
 * FeedbackMail fixture runs sendFeedback and exportDiagnostics for real, with a shell script as
 * mail program and lists that record opened links, revealed files and alerts. The script writes
 * its arguments to a file, so the tests compare what a child process received. Both operations end
 * in a callback, so the helpers wait for done before results are read.
 */
#include "Velmo/Feedback/Feedback.h"

#include "DiagnosticsKit/DiagnosticClient.h"
#include "DiagnosticsKit/TelemetryConsent.h"
#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppInfo.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QUuid>

#include "TestSupport/TestSupport.h"
#include <gtest/gtest.h>

using namespace feedback;

namespace {

// The recent log must take lines from lcOwn and lcBare and leave out those from lcOther and
// lcLookalike. The last shares the first 15 characters with Velmo's identifier but has no dot
// after them.
Q_LOGGING_CATEGORY(lcOwn, "app.velmo.Velmo.AppDelegate")
Q_LOGGING_CATEGORY(lcBare, "app.velmo.Velmo")
Q_LOGGING_CATEGORY(lcOther, "qt.network.ssl")
Q_LOGGING_CATEGORY(lcLookalike, "app.velmo.VelmoHelper.Launcher")

const SystemInformation kMachine{QStringLiteral("1.0.0"), QStringLiteral("42"), QStringLiteral("Debian GNU/Linux 12, kernel 6.1"),
                                 QStringLiteral("LENOVO 20XW"), QStringLiteral("0123456789abcdef0123456789abcdef01234567")};

// The marker keeps a file that cannot be opened apart from an empty one, which some tests expect.
QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<unreadable>");
}

} // namespace

TEST(FeedbackText, SystemInformationIsTheBodysLastBlock)
{
    EXPECT_EQ(systemInformationText(std::nullopt, kMachine),
              QStringLiteral("\n\n\n\nVelmo (Official): 1.0.0 (42)\nSystem: Debian GNU/Linux 12, kernel 6.1\n"
                             "Device: LENOVO 20XW\nUUID: 0123456789abcdef0123456789abcdef01234567"));
    EXPECT_TRUE(systemInformationText(QStringLiteral("Sync failed: 503"), kMachine)
                    .startsWith(QStringLiteral("Sync failed: 503\n\n\n\nVelmo (Official): 1.0.0 (42)\n")));

    // The real machine's values differ from one to the next, so only their shape is checked: 40
    // hexadecimal digits, and a system and device that are not empty.
    const SystemInformation here = SystemInformation::current();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(here.uuid).hasMatch()) << qPrintable(here.uuid);
    EXPECT_FALSE(here.system.isEmpty());
    EXPECT_FALSE(here.device.isEmpty());
    const QString text = systemInformationText(std::nullopt, here);
    EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
    // Four feeds before the block, one after the version, one before Device and one before UUID
    // make seven. A feed left in one of the machine's values would raise the count.
    EXPECT_EQ(text.count(QLatin1Char('\n')), 7);

    // A bundle without its version says so for both.
    const auto [version, build] = AppInfo::appVersion(QVariantMap{{QStringLiteral("CFBundleVersion"), QStringLiteral("42")}});
    // The map has a build number but no version, and the build is then not shown either: "? (?)"
    // and not "? (42)".
    EXPECT_TRUE(systemInformationText(std::nullopt, {version, build, QStringLiteral("S"), QStringLiteral("D"), QStringLiteral("U")})
                    .contains(QStringLiteral("Velmo (Official): ? (?)\n")));
}

TEST(FeedbackText, SubjectsAndTheEncodedMailLink)
{
    EXPECT_EQ(subject(std::nullopt), QStringLiteral("Velmo Feedback"));
    EXPECT_EQ(subject(QStringLiteral("Sync Failed")), QStringLiteral("Velmo Feedback: Sync Failed"));

    // The body holds characters that would end or split a query value if left bare: '&', '=', '#'
    // and a line feed.
    const QUrl link = mailtoURL(QStringLiteral("support@velmo.app"), QStringLiteral("Velmo Feedback"),
                                QStringLiteral("a & b = c #1\nnext?"));
    // Asks for the fully encoded form, since toString by default may show escapes such as %20
    // decoded.
    const QString encoded = link.toString(QUrl::FullyEncoded);
    EXPECT_TRUE(encoded.startsWith(QStringLiteral("mailto:support@velmo.app?subject=Velmo%20Feedback&body=")))
        << qPrintable(encoded);
    // Space becomes %20, '&' %26, '=' %3D, '#' %23, the line feed %0A and '?' %3F.
    EXPECT_TRUE(encoded.contains(QStringLiteral("a%20%26%20b%20%3D%20c%20%231%0Anext%3F"))) << qPrintable(encoded);
    // A mail program reading the link gets the body back whole.
    EXPECT_EQ(QUrlQuery(link).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), QStringLiteral("a & b = c #1\nnext?"));
}

TEST(FeedbackText, TheRecentLogHoldsVelmosOwnLinesOfTheLastFiveMinutes)
{
    QTemporaryDir folder;
    // The buffer has to be installed before the lines below are logged, and is emptied so that
    // lines from earlier tests do not count.
    platform::logging::installRecentLogBuffer();
    platform::logging::clearRecentLines();

    // Nothing logged: an empty file.
    const auto empty = makeRecentAppLogFile(folder.path());
    ASSERT_TRUE(empty);
    EXPECT_EQ(readText(*empty), QString());
    // Qt reports the owner's rights twice on Unix, as Owner and as User bits. The mask drops the
    // Owner bits, 0x6000 here, and leaves 0x0600, so a group or other right would show up.
    EXPECT_EQ(QFile::permissions(*empty) & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);

    qCInfo(lcOwn) << "started";
    qCInfo(lcOther) << "handshake";
    qCInfo(lcLookalike) << "not ours";
    qCWarning(lcBare) << "bare";
    const auto log = makeRecentAppLogFile(folder.path());
    ASSERT_TRUE(log);
    const QStringList lines = readText(*log).split(QLatin1Char('\n'));
    // Four lines were logged and two remain, in the order they were logged.
    ASSERT_EQ(lines.size(), 2) << qPrintable(lines.join(QLatin1Char('|')));
    const QRegularExpression date(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    EXPECT_TRUE(date.match(lines[0]).hasMatch()) << qPrintable(lines[0]);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" [AppDelegate] started"))) << qPrintable(lines[0]);
    // The date and time take 19 characters, 10 for the date, a space and 8 for the time. What
    // follows shows that the bare category leaves no brackets.
    EXPECT_EQ(lines[1].mid(19), QStringLiteral(" bare")) << qPrintable(lines[1]);

    // Lines older than five minutes are left out.
    const auto later = makeRecentAppLogFile(folder.path(), QDateTime::currentDateTimeUtc().addSecs(301));
    // With now set 301 seconds ahead, the window opens one second after the present (301 - 300),
    // later than the lines logged above. The file is still written, only empty.
    ASSERT_TRUE(later);
    EXPECT_EQ(readText(*later), QString());
    platform::logging::clearRecentLines();
}

namespace {

// A mail program that writes its arguments, one per line, where
// FAKE_MAIL_OUT says, and exits with FAKE_MAIL_STATUS.
class FeedbackMail : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        folder = root.filePath(QStringLiteral("private"));
        QDir().mkpath(folder);
        // An absolute path, so the lookup in compose checks this very file and does not search
        // PATH.
        mailProgram = root.filePath(QStringLiteral("xdg-email"));
        QFile script(mailProgram);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Each argument ends with a line feed, so a body of several lines fills several lines of
        // the file. Quoting "$@" keeps arguments with spaces whole.
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_MAIL_OUT\"\n"
                     "exit \"${FAKE_MAIL_STATUS:-0}\"\n");
        script.close();
        // Without the execute right the lookup in compose would find no program and take the
        // fallback.
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        argumentsFile = root.filePath(QStringLiteral("arguments"));
        // The script inherits these variables from the test process. They hold for the whole
        // process, so a status left set would make later sends fail.
        qputenv("FAKE_MAIL_OUT", QFile::encodeName(argumentsFile));
        qunsetenv("FAKE_MAIL_STATUS");

        // Comes before the replacements below, which it would otherwise overwrite. The settings
        // file, the diagnostics export and the support address stay those of system().
        environment = Environment::system(makeCoordinator());
        environment.folder = folder;
        environment.mailProgram = mailProgram;
        // Reads the member at each call, so a test can set alt between two sends.
        environment.altHeld = [this] { return alt; };
        environment.openURL = [this](const QUrl& url) { opened << url; };
        environment.reveal = [this](const QStringList& paths) { revealed << paths; };
        environment.alert = [this](const QString& message, const QString& informative) {
            alerts << message + QStringLiteral(" / ") + informative;
        };
    }
    void TearDown() override { qunsetenv("FAKE_MAIL_STATUS"); }

    std::shared_ptr<TelemetryCoordinator> makeCoordinator()
    {
        DiagnosticConfiguration configuration(root.filePath(QStringLiteral("Diagnostics")),
                                              DiagnosticSource(QStringLiteral("Velmo"), DiagnosticProcess("app")));
        auto client = std::make_shared<DiagnosticClient>(
            configuration, QUuid::createUuid(), [] { return QDateTime::currentDateTimeUtc(); }, [](const platform::Error&) {});
        // Consent is none, and the export tests still expect a file: saving the journal does not
        // depend on it.
        auto consent = std::make_shared<TelemetryConsentStore>(
            platform::UserDefaults::suite(QStringLiteral("feedback-tests")),
            TelemetryConsentConfiguration(TelemetryConsent::none, QStringLiteral("app.velmo.telemetry"), 1));
        coordinator = TelemetryCoordinator::create(client, consent, nullptr, nullptr);
        return coordinator;
    }

    // The mail program's arguments once the message was handed over.
    QStringList send(const std::optional<QString>& topic, const std::optional<QString>& prefix, bool attachDiagnostics)
    {
        // Removed first, so that a file found afterwards comes from this send and none means the
        // script did not run.
        QFile::remove(argumentsFile);
        bool done = false;
        sendFeedback(environment, topic, prefix, attachDiagnostics, [&] { done = true; });
        // Waits before leaving, because the callback writes to a local variable. EXPECT is used
        // since ASSERT cannot return from a function that yields a value.
        EXPECT_TRUE(testsupport::waitUntil([&] { return done; }, 20000));
        if (!QFile::exists(argumentsFile))
            return {};
        QStringList arguments = readText(argumentsFile).split(QLatin1Char('\n'));
        // The last argument also ends in a line feed, so the split leaves an empty entry; without
        // it, last() is the address.
        arguments.removeLast();
        return arguments;
    }
    static QStringList attached(const QStringList& arguments)
    {
        QStringList files;
        // Stops one short of the end, so the entry after a flag can be read; an empty list gives
        // no files.
        for (qsizetype i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == QStringLiteral("--attach"))
                files << QFileInfo(arguments[i + 1]).fileName();
        return files;
    }

    // Declared first and so destroyed last: the folder is still there while the environment and
    // the coordinator go.
    QTemporaryDir root;
    QString folder, mailProgram, argumentsFile;
    std::shared_ptr<TelemetryCoordinator> coordinator;
    Environment environment;
    bool alt = false;
    QList<QUrl> opened;
    QList<QStringList> revealed;
    QStringList alerts;
};

} // namespace

TEST_F(FeedbackMail, TheMailProgramGetsSubjectBodyAttachmentsAndAddressAsArguments)
{
    // Quotes, an ampersand and $(...) would each be altered or run if a shell read this text.
    const QStringList arguments = send(QStringLiteral("Sync Failed"), QStringLiteral("it's \"broken\" & $(stuck)"), false);
    // Guards the indexes below, which reach up to 4.
    ASSERT_GE(arguments.size(), 6);
    EXPECT_EQ(arguments.mid(0, 3), (QStringList{"--utf8", "--subject", "Velmo Feedback: Sync Failed"}));
    EXPECT_EQ(arguments[3], QStringLiteral("--body"));
    // The outside text arrives as it was, never through a shell.
    EXPECT_TRUE(arguments[4].startsWith(QStringLiteral("it's \"broken\" & $(stuck)"))) << qPrintable(arguments[4]);
    EXPECT_EQ(arguments.last(), AppInfo::supportEmailAddress());
    EXPECT_EQ(attached(arguments), QStringList{QStringLiteral("AppSettings.txt")});
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath(QStringLiteral("AppSettings.txt"))));
    // A mail program that exits with 0 leaves the fallback unused.
    EXPECT_TRUE(alerts.isEmpty() && opened.isEmpty());

    alt = true;
    EXPECT_EQ(attached(send(std::nullopt, std::nullopt, false)),
              (QStringList{QStringLiteral("AppSettings.txt"), QStringLiteral("AppLog.txt")}));
}

TEST_F(FeedbackMail, DiagnosticsAreAttachedWhenAskedForAndExported)
{
    const QStringList arguments = send(QStringLiteral("Crash Loop"), QStringLiteral("report"), true);
    EXPECT_EQ(attached(arguments), (QStringList{QStringLiteral("AppSettings.txt"), QStringLiteral("Velmo-Diagnostics.jsonl")}));
    const QString exported = QDir(folder).filePath(QStringLiteral("Velmo-Diagnostics.jsonl"));
    EXPECT_EQ(QFile::permissions(exported) & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);

    // An export that fails (its path is taken by a folder) leaves it out; the mail still goes.
    QFile::remove(exported);
    // A folder with something in it cannot be removed by QFile::remove, so the path stays taken
    // when sendFeedback tries to clear it.
    QDir().mkpath(exported + QStringLiteral("/taken"));
    EXPECT_EQ(attached(send(QStringLiteral("Crash Loop"), QStringLiteral("report"), true)),
              QStringList{QStringLiteral("AppSettings.txt")});
    // A failed export is only logged during a mail; the alert for it belongs to exportDiagnostics.
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(FeedbackMail, AnUnwritableFolderAttachesNothingAndTheMailStillOpens)
{
    // A file where the folder should be: unwritable even for root.
    environment.folder = mailProgram;
    // With Alt and diagnostics both asked for, all three attachments are tried, and each has to
    // fail without stopping the mail.
    alt = true;
    const QStringList arguments = send(std::nullopt, std::nullopt, true);
    ASSERT_FALSE(arguments.isEmpty());
    EXPECT_TRUE(attached(arguments).isEmpty());
    EXPECT_EQ(arguments.last(), AppInfo::supportEmailAddress());
}

TEST_F(FeedbackMail, WithoutAWorkingMailProgramTheLinkOpensAndTheFilesAreShown)
{
    // Two ways into the same fallback: a program that is not found, where no process starts, and
    // one that runs and exits with 3, where the finished handler takes over.
    for (const bool missing : {true, false}) {
        opened.clear(), revealed.clear(), alerts.clear();
        if (missing)
            environment.mailProgram = root.filePath(QStringLiteral("no-such-mail-program"));
        else
            environment.mailProgram = mailProgram, qputenv("FAKE_MAIL_STATUS", "3");
        send(std::nullopt, QStringLiteral("a & b"), false);
        ASSERT_EQ(opened.size(), 1) << missing;
        const QString link = opened.first().toString(QUrl::FullyEncoded);
        // The body starts with the encoded prefix, followed by the first of the four line feeds as
        // %0A.
        EXPECT_TRUE(link.startsWith(QStringLiteral("mailto:") + AppInfo::supportEmailAddress() + QStringLiteral("?subject=Velmo%20Feedback&body=a%20%26%20b%0A")))
            << qPrintable(link);
        ASSERT_EQ(revealed.size(), 1);
        EXPECT_EQ(revealed.first(), QStringList{QDir(folder).filePath(QStringLiteral("AppSettings.txt"))});
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(alerts.first().contains(AppInfo::supportEmailAddress())) << qPrintable(alerts.first());
        // The alert names each file by its path, in case no file manager shows it.
        EXPECT_TRUE(alerts.first().contains(QDir(folder).filePath(QStringLiteral("AppSettings.txt"))))
            << qPrintable(alerts.first());
        // The settings file comes from AppSettings and not from writePrivateFile, so its mode is
        // checked separately: no right for group or others.
        EXPECT_EQ(QFile::permissions(QDir(folder).filePath(QStringLiteral("AppSettings.txt")))
                      & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
                  QFileDevice::Permissions());
    }
    // Nothing to attach: the alert speaks of no files.
    opened.clear(), revealed.clear(), alerts.clear();
    // The mail program still exits with 3 from the last round, so this send takes the fallback
    // too, now with an empty attachment list.
    environment.writeSettingsFile = nullptr;
    send(std::nullopt, std::nullopt, false);
    EXPECT_TRUE(revealed.isEmpty());
    ASSERT_EQ(alerts.size(), 1);
    // The search is case-sensitive: the title's "Attach" passes, while "attachments" or "attach
    // these files" from the other text would fail.
    EXPECT_FALSE(alerts.first().contains(QStringLiteral("attach"))) << qPrintable(alerts.first());
    EXPECT_TRUE(alerts.first().contains(AppInfo::supportEmailAddress())) << qPrintable(alerts.first());
}

TEST_F(FeedbackMail, TheExportSavesWhereChosenAndShowsTheFileOrSaysWhy)
{
    QString suggested;
    QString chosen;
    // Records the suggestion and answers with chosen, which the test changes between runs. While
    // it is empty, the dialog counts as cancelled.
    environment.chooseExportFile = [&](QWidget*, const QString& path) {
        suggested = path;
        return chosen;
    };
    const auto runExport = [&] {
        bool done = false;
        exportDiagnostics(environment, nullptr, [&] { done = true; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return done; }, 20000));
    };

    runExport(); // cancelled
    // The dated name comes from the coordinator; the undated one is used only without
    // exportFileName.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/Velmo-Diagnostics-\\d{4}-\\d\\d-\\d\\d\\.jsonl$")).match(suggested).hasMatch())
        << qPrintable(suggested);
    EXPECT_TRUE(revealed.isEmpty() && alerts.isEmpty());

    chosen = root.filePath(QStringLiteral("taken"));
    // A folder that is not empty stands at the chosen path, so no file can take its place and the
    // export must fail.
    QDir().mkpath(chosen + QStringLiteral("/inside"));
    runExport();
    EXPECT_TRUE(revealed.isEmpty());
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts.first().startsWith(QStringLiteral("Diagnostics Could Not Be Exported / "))) << qPrintable(alerts.first());
    // Longer than the title and separator alone, so the alert also gives a reason.
    EXPECT_GT(alerts.first().size(), QStringLiteral("Diagnostics Could Not Be Exported / ").size());

    alerts.clear();
    // The test does not create "out", so the export has to make the folder itself.
    chosen = root.filePath(QStringLiteral("out/Velmo-Diagnostics.jsonl"));
    runExport();
    EXPECT_TRUE(alerts.isEmpty()) << qPrintable(alerts.value(0));
    // The one entry is from this run; neither the cancel nor the failure revealed anything.
    EXPECT_EQ(revealed, QList<QStringList>{QStringList{chosen}});
    EXPECT_TRUE(QFile::exists(chosen));
}
