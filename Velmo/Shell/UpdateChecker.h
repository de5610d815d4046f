#pragma once

// Velmo's own update check. Installs from Debian packages are updated by the
// system, so this only looks: once a day it reads the appcast feed over
// HTTPS and tells once about each newer version, linking its page. Nothing
// is downloaded or installed. Main thread.

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMessageBox;
class QWidget;
namespace platform { class UserDefaults; }

// "Velmo " and the bundle version when it is text, else "Velmo 0".
QString updaterUserAgent(const QVariant& bundleVersion);
// The feed address, with "?beta=1" for the beta channel.
QString updateFeedURLString(const QString& feedURL, bool beta);
// -1, 0 or 1, comparing dotted numbers part by part ("1.10" > "1.9").
int compareVersions(const QString& a, const QString& b);

struct AvailableUpdate {
    QString version;        // the build number (sparkle:version)
    QString displayVersion; // sparkle:shortVersionString, else the version
    QUrl page;              // http(s) only; empty otherwise
    bool operator==(const AvailableUpdate&) const = default;
};
// The newest item of an appcast; nothing when it has none with a version.
std::optional<AvailableUpdate> newestAppcastItem(const QByteArray& xml);

// Fetches a feed; tests give a fake.
class UpdateFeedTransport {
public:
    struct Result {
        std::optional<QByteArray> body;
        QString error;
    };
    virtual ~UpdateFeedTransport() = default;
    // At most `maxBytes`; https only. `done` runs once on the main thread.
    virtual void fetch(const QUrl& url, const QString& userAgent, qint64 maxBytes,
                       std::function<void(Result)> done) = 0;
};
std::unique_ptr<UpdateFeedTransport> makeNetworkUpdateFeedTransport();
// Fetches in a short-lived child process, `program --fetch-update-feed URL
// USER-AGENT MAX-BYTES` (see runUpdateFeedFetch), so that the network and
// TLS libraries are loaded there and leave with it, never in the running
// program. A failure is the child's standard error.
std::unique_ptr<UpdateFeedTransport> makeProcessUpdateFeedTransport(const QString& program);
// Whether this process is such a child, from main's arguments.
bool isUpdateFeedFetchRequested(int argc, char** argv);
// The child: fetches with the network transport, writes the body to standard
// output and ends with 0, or writes the failure to standard error and ends
// with 1. Makes its own QCoreApplication.
int runUpdateFeedFetch(int argc, char** argv);

// What a check the user asked for found.
struct UpdateCheckAnswer {
    enum class Kind { updateAvailable, upToDate, failed };
    Kind kind = Kind::failed;
    AvailableUpdate update;  // updateAvailable only
    QString error;           // failed only: the detail
    bool unreachable = false;  // failed without an answer from the server
};

// How a transport's error begins when no server answered (the rest is the detail).
inline constexpr const char* kUnreachablePrefix = "unreachable: ";

class UpdateChecker : public QObject {
    Q_OBJECT
public:
    static constexpr int checkIntervalSeconds = 86400;
    static constexpr qint64 maximumFeedBytes = 2 * 1024 * 1024;
    static inline const QString betaKey = QStringLiteral("SUUpdaterChecksForBetaUpdates");
    static inline const QString notifiedVersionKey = QStringLiteral("lastNotifiedUpdateVersion");

    struct Configuration {
        QString feedURL;                       // empty: no checks at all
        QString currentVersion;                // the bundle version
        QString userAgent;
        std::shared_ptr<platform::UserDefaults> defaults;  // standard defaults
        std::unique_ptr<UpdateFeedTransport> transport;
        // Tells about a newer version (once per version).
        std::function<void(const AvailableUpdate&)> notify;
    };

    explicit UpdateChecker(Configuration configuration, QObject* parent = nullptr);
    ~UpdateChecker() override;

    // Checks now in the background, then once a day.
    void configure();
    void checkForUpdatesInBackground();
    // The check the user asked for: `answer` runs once on the main thread
    // with what the feed says (a newer version even when told before), or
    // the failure. Joins a check already running.
    void checkForUpdates(std::function<void(const UpdateCheckAnswer&)> answer);
    // The address the next check reads; empty when checks are off.
    QString feedURLString() const;
    bool isEnabled() const;
    const QTimer& timer() const { return m_timer; }

private:
    void finished(UpdateFeedTransport::Result result);

    Configuration m_configuration;
    QTimer m_timer;
    bool m_checking = false;
    bool m_toldFailure = false;
    std::vector<std::function<void(const UpdateCheckAnswer&)>> m_answers;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The build's feed: VELMO_UPDATE_FEED_URL (empty: update checks are off).
QString defaultUpdateFeedURL();
// A window saying that `update` is available, with its page when it has one.
void presentUpdateNotice(const AvailableUpdate& update);
// The alert with the answer of a check the user asked for, not shown.
QMessageBox* makeUpdateCheckAnswerAlert(const UpdateCheckAnswer& answer, QWidget* parent = nullptr);
// Check for Updates: runs the user's check and shows its answer.
void checkForUpdatesAndTell(UpdateChecker& checker);
