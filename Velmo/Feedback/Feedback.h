#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QWidget;
class TelemetryCoordinator;

// Feedback by mail and the diagnostics export, both for support.
namespace feedback {

// The machine as the feedback mail describes it.
struct SystemInformation {
    QString version; // "?" when unknown, and then the build too
    QString build;
    QString system;  // product name and kernel version
    QString device;  // vendor and product of the machine, "unknown"
    QString uuid;    // the install's device identifier

    static SystemInformation current();
};

// The mail's body: the prefix, four line feeds, then the version, system,
// device and identifier lines, with no line feed after the last.
QString systemInformationText(const std::optional<QString>& prefix,
                              const SystemInformation& info = SystemInformation::current());
// "Velmo Feedback", or "Velmo Feedback: <topic>".
QString subject(const std::optional<QString>& topic);
// mailto:<address>?subject=…&body=…, each value percent-encoded whole, so
// '&', '=', '#' and line breaks stay in it.
QUrl mailtoURL(const QString& address, const QString& subject, const QString& body);

// "AppLog.txt" in `folder` (0600, written whole): Velmo's own log lines of
// the five minutes before `now`, "yyyy-MM-dd HH:mm:ss [Category] message" in
// local time, the category without the bundle identifier. Nothing when it
// could not be written.
std::optional<QString> makeRecentAppLogFile(const QString& folder,
                                            const QDateTime& now = QDateTime::currentDateTimeUtc());

// What the mail and the export reach; `system()` fills in the desktop's.
struct Environment {
    // Velmo's private temporary folder, where the attachments are written.
    QString folder;
    // Writes the journal's last three days to a path; throws platform::Error.
    // None: no diagnostics to attach or export.
    std::function<QCoro::Task<void>(QString path)> exportDiagnostics;
    // The export's suggested file name.
    std::function<QString()> exportFileName;
    std::function<std::optional<QUrl>(const QString& folder)> writeSettingsFile;
    // Read when the mail is asked for: Alt adds the recent log.
    std::function<bool()> altHeld;
    // The mail program, given subject, body and attachments as arguments.
    QString mailProgram;
    QString address;
    std::function<void(const QUrl&)> openURL;
    std::function<void(const QStringList& paths)> reveal;
    std::function<void(const QString& message, const QString& informative)> alert;
    // The save dialog; an empty path is a cancel.
    std::function<QString(QWidget* parent, const QString& suggestedPath)> chooseExportFile;

    static Environment system(std::shared_ptr<TelemetryCoordinator> coordinator);
};

// Opens a new message to the support address in the user's mail program,
// with the settings (and with Alt held, the recent log; with
// `attachDiagnostics`, the journal's last three days) attached. Without a
// mail program that takes attachments, the mailto link opens and the
// attachments are shown in the file manager. Returns at once; `done` runs
// once the message was handed over.
void sendFeedback(const Environment& environment, const std::optional<QString>& topic,
                  const std::optional<QString>& prefix, bool attachDiagnostics, std::function<void()> done = {});

// Asks where to save the journal's last three days, writes it there and
// shows it in the file manager, or says why it could not. `done` runs at the
// end, also after a cancel.
void exportDiagnostics(const Environment& environment, QWidget* parent, std::function<void()> done = {});

} // namespace feedback
