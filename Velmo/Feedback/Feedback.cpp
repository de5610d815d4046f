/*
 * Builds a support mail, hands it to the desktop's mail program, and saves the diagnostics journal
 * where the user chooses. sendFeedback collects attachment files, waits for the diagnostics export
 * when one was asked for, and passes the result to compose, which starts the mail program or falls
 * back to a mailto link. Links, dialogs and the file manager are reached through the function
 * members of Environment, which the coroutines and callbacks copy because they run after the
 * caller has returned. An attachment that could not be made is left out and the mail still goes.
 */
#include "Velmo/Feedback/Feedback.h"
#include "Platform/Desktop/Keys.h"

#include "DiagnosticsKit/DiagnosticConfiguration.h"
#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Desktop/FileManager.h"
#include "Platform/Desktop/Workspace.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/StoreOperations/StoreOperations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>

VELMO_LOGGING_CATEGORY(lcFeedback, "app.velmo.Velmo.Feedback")

namespace feedback {

using platform::formatLocalized;
using platform::localized;

namespace {

// Mode 0600, shared by the log file and the attached diagnostics.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Gives an empty string when the file cannot be opened, which current() turns into "unknown" if
// both of its files fail. At most 256 bytes are read, and trimming drops the line feed that
// readLine keeps.
QString firstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine(256)).trimmed();
}

// Written whole and readable by the user only; false with the reason logged.
bool writePrivateFile(const QString& path, const QByteArray& data)
{
    // QSaveFile writes to a temporary file and renames it on commit, so a failure at any step
    // leaves an earlier file at this path as it was.
    QSaveFile file(path);
    // The order matters: the permissions are narrowed before the first byte is written, and commit
    // runs only when the whole of the data was accepted.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly) || file.write(data) != data.size()
        || !file.commit()) {
        qCWarning(lcFeedback) << "Cannot write" << QFileInfo(path).fileName() << ":" << file.errorString();
        return false;
    }
    return true;
}

QString diagnosticsPath(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("Velmo-Diagnostics.jsonl"));
}

// Hands the message to the mail program; without one that works, the link
// (no attachments) opens and the attachments are shown for attaching by hand.
void compose(const Environment& environment, const QString& subject, const QString& body, const QStringList& attachments,
             const std::function<void()>& done)
{
    // Captures copies because it may run from a process signal, long after compose has returned.
    // It calls done itself, so a path that ends here must not call done again.
    const auto fallBack = [environment, subject, body, attachments, done] {
        // A link that cannot be opened is only logged, so the files and the alert with the address
        // still reach the user.
        try {
            environment.openURL(mailtoURL(environment.address, subject, body));
        } catch (const platform::Error& error) {
            qCWarning(lcFeedback).noquote() << "Cannot open the mail link:" << error.localizedDescription();
        }
        if (!attachments.isEmpty())
            environment.reveal(attachments);
        // The address and every file by its path: the file manager may show none of them.
        QString informative;
        if (attachments.isEmpty()) {
            informative = formatLocalized(localized(QStringLiteral("feedback.no-mail-program.no-files"),
                                                    QStringLiteral("No mail program opened. Send your message to %@.")),
                                          {environment.address});
        } else {
            QStringList paths;
            for (const QString& path : attachments)
                paths << QDir::toNativeSeparators(path);
            informative = formatLocalized(localized(QStringLiteral("feedback.no-mail-program.files"),
                                                    QStringLiteral("No mail program took the attachments. Send your "
                                                                   "message to %@ and attach these files:")),
                                          {environment.address})
                          + QStringLiteral("\n\n") + paths.join(QLatin1Char('\n'));
        }
        environment.alert(localized(QStringLiteral("feedback.no-mail-program"), QStringLiteral("Attach the Files by Hand")),
                          informative);
        if (done)
            done();
    };
    // A bare name is searched for in PATH and an absolute path is checked as it stands. Either
    // gives an empty string when nothing executable is found, which leads to the mail link below.
    const QString program =
        environment.mailProgram.isEmpty() ? QString() : QStandardPaths::findExecutable(environment.mailProgram);
    if (program.isEmpty()) {
        qCInfo(lcFeedback) << "No mail program; opening the mail link";
        fallBack();
        return;
    }
    // One argument each: outside text never passes through a shell.
    QStringList arguments{QStringLiteral("--utf8"), QStringLiteral("--subject"), subject, QStringLiteral("--body"), body};
    // Each file gets its own flag: two files become --attach, first path, --attach, second path.
    // The address follows as the last argument.
    for (const QString& file : attachments)
        arguments << QStringLiteral("--attach") << file;
    arguments << environment.address;
    // The process has to outlive this call, so the application owns it until one of the handlers
    // below deletes it.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(program);
    process->setArguments(arguments);
    // With the null device as input the mail program cannot wait on Velmo's terminal; what it
    // prints goes to Velmo's own output.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Shared by both handlers. The first to end the run gets false from std::exchange and sets
    // true, so the process is deleted once and only one outcome is reported.
    auto ended = std::make_shared<bool>(false);
    QObject::connect(process, &QProcess::finished, process, [process, ended, fallBack, done](int code, QProcess::ExitStatus status) {
        if (std::exchange(*ended, true))
            return;
        process->deleteLater();
        // Both values are needed, since a crash is told by the status and not by the code. A
        // normal exit with code 3, for example, takes the fallback.
        if (status != QProcess::NormalExit || code != 0) {
            qCWarning(lcFeedback) << "The mail program failed with" << code;
            fallBack();
        } else if (done) {
            done();
        }
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, ended, fallBack](QProcess::ProcessError error) {
        // The error is tested before the flag is touched. A crash also arrives here and is
        // followed by finished; setting the flag for it would make that handler return early, and
        // neither the fallback nor done would run.
        if (error != QProcess::FailedToStart || std::exchange(*ended, true))
            return;
        process->deleteLater();
        qCWarning(lcFeedback) << "The mail program did not start:" << process->errorString();
        fallBack();
    });
    // Started after both handlers are connected, so that a failure reported during start() is not
    // missed.
    process->start();
}

} // namespace

SystemInformation SystemInformation::current()
{
    SystemInformation info;
    std::tie(info.version, info.build) = AppInfo::appVersion();
    info.system = QSysInfo::prettyProductName() + QStringLiteral(", kernel ") + QSysInfo::kernelVersion();
    const QString vendor = firstLine(QStringLiteral("/sys/class/dmi/id/sys_vendor"));
    const QString product = firstLine(QStringLiteral("/sys/class/dmi/id/product_name"));
    // A missing part leaves only a space at one end, which trimming removes: no vendor and "20XW"
    // give "20XW". With both missing the joined text is a single space, and the result is empty.
    info.device = QStringList{vendor, product}.join(QLatin1Char(' ')).trimmed();
    if (info.device.isEmpty())
        info.device = QStringLiteral("unknown");
    info.uuid = deviceidentity::deviceIdentifier();
    return info;
}

QString systemInformationText(const std::optional<QString>& prefix, const SystemInformation& info)
{
    QString text = prefix.value_or(QString());
    // These come without a prefix too, so the body then begins with the blank lines.
    text += QStringLiteral("\n\n\n\n");
    text += QStringLiteral("Velmo (Official): ") + info.version + QStringLiteral(" (") + info.build + QStringLiteral(")\n");
    text += QStringLiteral("System: ") + info.system;
    text += QStringLiteral("\nDevice: ") + info.device;
    text += QStringLiteral("\nUUID: ") + info.uuid;
    return text;
}

QString subject(const std::optional<QString>& topic)
{
    // Only an absent topic drops the colon; one that is present but empty gives "Velmo Feedback:
    // ".
    return topic ? QStringLiteral("Velmo Feedback: ") + *topic : QStringLiteral("Velmo Feedback");
}

QUrl mailtoURL(const QString& address, const QString& subject, const QString& body)
{
    // Percent-encoding leaves plain ASCII, so the Latin-1 conversion loses nothing: "a & b"
    // becomes "a%20%26%20b".
    const auto encode = [](const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); };
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(address);
    QString query = QStringLiteral("subject=") + encode(subject);
    if (!body.isEmpty())
        query += QStringLiteral("&body=") + encode(body);
    // The query is already encoded and StrictMode takes it so. Decoded mode would encode the
    // percent signs again and turn %20 into %2520.
    url.setQuery(query, QUrl::StrictMode);
    return url;
}

std::optional<QString> makeRecentAppLogFile(const QString& folder, const QDateTime& now)
{
    // QDir takes an empty path as the current directory, so without this check the log would be
    // written there.
    if (folder.isEmpty())
        return std::nullopt;
    const QString own = AppInfo::bundleIdentifier();
    // The dot keeps out categories that merely begin with the same letters: with app.velmo.Velmo
    // as identifier, app.velmo.VelmoHelper.Launcher does not match.
    const QString ownPrefix = own + QLatin1Char('.');
    QStringList lines;
    for (const platform::logging::LogLine& line : platform::logging::recentLines(now.addSecs(-300))) {
        QString category;
        // Three cases: a category below the identifier keeps the part after the dot, the bare
        // identifier leaves it empty and loses the brackets, and other categories are skipped.
        if (line.category.startsWith(ownPrefix))
            category = line.category.mid(ownPrefix.size());
        else if (line.category != own)
            continue;
        const QString date = line.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        lines << date + (category.isEmpty() ? QStringLiteral(" ") : QStringLiteral(" [") + category + QStringLiteral("] "))
                + line.message;
    }
    const QString path = QDir(folder).filePath(QStringLiteral("AppLog.txt"));
    // With no matching lines the file is written empty and its path is still returned; only a
    // failed write gives nothing.
    if (!writePrivateFile(path, lines.join(QLatin1Char('\n')).toUtf8()))
        return std::nullopt;
    return path;
}

Environment Environment::system(std::shared_ptr<TelemetryCoordinator> coordinator)
{
    Environment environment;
    environment.folder = platform::paths::temporaryDirectory(AppInfo::bundleIdentifier());
    // Without a coordinator both export functions stay empty: a mail then goes without
    // diagnostics, and exportDiagnostics ends before it shows a dialog. The captured pointer keeps
    // the coordinator alive as long as a copy of the Environment exists.
    if (coordinator) {
        environment.exportDiagnostics = [coordinator](QString path) -> QCoro::Task<void> {
            auto exporting = coordinator->exportDiagnostics(DiagnosticExportRange::last(3), std::move(path));
            co_await exporting;
        };
        environment.exportFileName = [coordinator] { return coordinator->exportFileName(); };
    }
    environment.writeSettingsFile = [](const QString& folder) {
        return AppSettings::writeSettingsFile(AppSettings::sharedDefaults(), folder);
    };
    environment.altHeld = [] { return platform::keys::optionHeldNow(); };
    environment.mailProgram = QStringLiteral("xdg-email");
    environment.address = AppInfo::supportEmailAddress();
    environment.openURL = [](const QUrl& url) { platform::openURL(url); };
    environment.reveal = [](const QStringList& paths) { platform::revealInFileManager(paths); };
    environment.alert = [](const QString& message, const QString& informative) {
        // The window manager cuts a long title on a narrow alert: the title is the program's, the text says it.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Velmo"), message, QMessageBox::Ok);
        box.setInformativeText(informative);
        // The address and the paths can be selected and copied.
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Blocks in its own event loop until the box is closed, so a done that follows an alert
        // waits for the user.
        box.exec();
    };
    environment.chooseExportFile = [](QWidget* parent, const QString& suggested) {
        return QFileDialog::getSaveFileName(
            parent, localized(QStringLiteral("diagnostics.export.title"), QStringLiteral("Export Diagnostics")), suggested);
    };
    return environment;
}

void sendFeedback(const Environment& environment, const std::optional<QString>& topic,
                  const std::optional<QString>& prefix, bool attachDiagnostics, std::function<void()> done)
{
    const QString mailSubject = subject(topic);
    const QString body = systemInformationText(prefix);
    QStringList attachments;
    // A file that could not be written is not attached.
    if (environment.writeSettingsFile) {
        if (const auto settings = environment.writeSettingsFile(environment.folder))
            attachments << settings->toLocalFile();
    }
    // Read before the export is awaited, so letting go of the key meanwhile changes nothing.
    if (environment.altHeld && environment.altHeld()) {
        if (const auto log = makeRecentAppLogFile(environment.folder))
            attachments << *log;
    }
    // Without an export to wait for, the mail is composed directly. An empty folder counts as no
    // export, since its path would resolve against the current directory.
    if (!attachDiagnostics || !environment.exportDiagnostics || environment.folder.isEmpty()) {
        compose(environment, mailSubject, body, attachments, done);
        return;
    }
    // The coroutine works on its own copies, and mutable lets it append to its copy of the
    // attachments.
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [environment, mailSubject, body, attachments, done](const platform::TaskContext&) mutable -> QCoro::Task<void> {
                        const QString path = diagnosticsPath(environment.folder);
                        // The name is the same for each mail, so an earlier export is removed
                        // first. The result is not checked, because the file is attached only when
                        // the export below ends without throwing.
                        QFile::remove(path);
                        try {
                            auto exporting = environment.exportDiagnostics(path);
                            co_await exporting;
                            QFile::setPermissions(path, kOwnerOnly);
                            attachments << path;
                        } catch (const platform::Error& error) {
                            qCWarning(lcFeedback).noquote()
                                << "No diagnostics for the feedback mail:" << error.localizedDescription();
                        } catch (const std::exception& error) {
                            qCWarning(lcFeedback) << "No diagnostics for the feedback mail:" << error.what();
                        }
                        // Stands after the try block so that the mail is composed with or without
                        // the diagnostics.
                        compose(environment, mailSubject, body, attachments, done);
                    });
}

void exportDiagnostics(const Environment& environment, QWidget* parent, std::function<void()> done)
{
    // Lets each way out, the early returns included, call it without testing for an empty done.
    const auto finish = [done] {
        if (done)
            done();
    };
    if (!environment.exportDiagnostics) {
        finish();
        return;
    }
    const QString suggested =
        QDir::home().filePath(environment.exportFileName ? environment.exportFileName() : QStringLiteral("Velmo-Diagnostics.jsonl"));
    const QString path = environment.chooseExportFile(parent, suggested);
    if (path.isEmpty()) {
        finish();
        return;
    }
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [environment, path, finish](const platform::TaskContext&) -> QCoro::Task<void> {
                        // Carries the outcome out of the try block: while it is empty the file is
                        // revealed, otherwise it becomes the alert's text.
                        QString failure;
                        try {
                            auto exporting = environment.exportDiagnostics(path);
                            co_await exporting;
                        } catch (const platform::Error& error) {
                            failure = error.localizedDescription();
                        } catch (const std::exception& error) {
                            failure = QString::fromLocal8Bit(error.what());
                        }
                        if (failure.isEmpty()) {
                            environment.reveal({path});
                        } else {
                            qCWarning(lcFeedback).noquote() << "Diagnostics export failed:" << failure;
                            environment.alert(localized(QStringLiteral("diagnostics.export.failed"),
                                                        QStringLiteral("Diagnostics Could Not Be Exported")),
                                              failure);
                        }
                        finish();
                    });
}

} // namespace feedback
