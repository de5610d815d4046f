#pragma once

// The release-notes window's two pages: the what's-new page of one release
// and the full changelog page, which our own code fetches and shows in a
// locked-down text browser (no scripts, no remote resources, nothing
// stored), with a fallback built from the note when the page cannot be shown.
// Main thread only.

#include "Velmo/InfoScreens/ReleaseNotesView.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesChangelog.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTextBrowser>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
namespace platform { class Clock; }

enum class ChangelogLoadState { loading, loaded, failed };

// Where the changelog page lives and where its links may go.
struct ReleaseNotesBrowserEnvironment {
    // The page for a language and note id (production: ReleaseNotesChangelog::url).
    std::function<QUrl(const QString& language, const std::optional<QString>& noteID)> changelogURL;
    // Production: ReleaseNotesChangelog::navigation.
    std::function<ReleaseNotesChangelog::Navigation(const QUrl&)> navigation;
    // Opens an address in the user's browser (production: platform::openURL).
    std::function<void(const QUrl&)> openExternal;
    // The TLS settings of page requests (tests: trusting only their server).
    std::optional<QSslConfiguration> sslConfiguration;
    // The time-out's clock (null: the system clock).
    platform::Clock* clock = nullptr;
    std::chrono::milliseconds timeout{15000};
    qint64 maximumBodySize = 2 * 1024 * 1024;
    // Language of the page without a note (production: of QLocale::system()).
    QString localeIdentifier;

    static ReleaseNotesBrowserEnvironment production();
};

// Fetches one changelog page: GET, Accept text/html, no cookies or cache,
// redirects followed only to embedded addresses, the body capped, a time-out.
// Ends in exactly one of loaded() and failed() unless cancelled.
class ChangelogLoader : public QObject {
    Q_OBJECT
public:
    ChangelogLoader(const ReleaseNotesBrowserEnvironment& environment, QObject* parent = nullptr);
    ~ChangelogLoader() override;

    void load(const QUrl& url);
    // Stops the running load; no signal follows.
    void cancel();
    bool isLoading() const { return m_reply != nullptr; }

    // Decides a main response: 2xx, exactly "text/html", an embedded address.
    static bool isAcceptable(int status, const QByteArray& contentType, ReleaseNotesChangelog::Navigation navigation);

signals:
    void loaded(const QUrl& url, const QString& html);
    void failed(const QString& reason);

private:
    void start(const QUrl& url, int redirects);
    void finished();
    void fail(const QString& reason);

    ReleaseNotesBrowserEnvironment m_environment;
    QNetworkAccessManager* m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QByteArray m_body;
    QUrl m_url;
    int m_redirects = 0;
    quint64 m_timer = 0;
    quint64 m_generation = 0;
};

// A text browser that loads nothing by itself: no links followed, no
// images, style sheets or other resources fetched.
class ChangelogTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit ChangelogTextBrowser(QWidget* parent = nullptr);
    QVariant loadResource(int type, const QUrl& name) override;
};

// The changelog page: a bar (Back, the title, Open in Browser), the page or
// its fallback, and Continue.
class ReleaseNotesDetailView : public QWidget {
    Q_OBJECT
public:
    ReleaseNotesDetailView(std::optional<ReleaseNoteContent> content, std::function<void()> onBack,
                           std::function<void()> onContinue, const ReleaseNotesBrowserEnvironment& environment,
                           QWidget* parent = nullptr);

    ChangelogLoadState loadState() const { return m_state; }
    QUrl changelogURL() const { return m_url; }
    QUrl pageURL() const { return m_pageURL; }
    QPushButton* backButton() const { return m_back; }  // null without onBack
    QToolButton* openInBrowserButton() const { return m_openInBrowser; }
    QPushButton* continueButton() const { return m_continue; }
    ChangelogTextBrowser* textBrowser() const { return m_text; }
    QWidget* fallback() const { return m_fallback; }   // null until the page failed
    // A link of the page, as if the user clicked it.
    void followLink(const QUrl& link);
    // After a failure (the fallback's Retry): the page is loaded again.
    void retry();

signals:
    void loadStateChanged(ChangelogLoadState state);

private:
    void setState(ChangelogLoadState state);
    void showLoadingPage();
    void showFallback();
    void pageLoaded(const QUrl& url, const QString& html);

    std::optional<ReleaseNoteContent> m_content;
    ReleaseNotesBrowserEnvironment m_environment;
    ChangelogLoadState m_state = ChangelogLoadState::loading;
    QUrl m_url;
    QUrl m_pageURL;
    ChangelogLoader* m_loader = nullptr;
    QPushButton* m_back = nullptr;
    QToolButton* m_openInBrowser = nullptr;
    QPushButton* m_continue = nullptr;
    QStackedWidget* m_pages = nullptr;
    ChangelogTextBrowser* m_text = nullptr;
    QProgressBar* m_busy = nullptr;
    QWidget* m_fallback = nullptr;
};

// The window's content: the what's-new page of the note, or the changelog
// page (directly without a note). Escape runs onClose on either page.
class ReleaseNotesBrowser : public QWidget {
    Q_OBJECT
public:
    ReleaseNotesBrowser(std::optional<ReleaseNoteContent> content, ReleaseNotesVersion version, QIcon appIcon,
                        std::function<void()> onClose, ReleaseNotesBrowserEnvironment environment,
                        QWidget* parent = nullptr);

    const std::optional<ReleaseNoteContent>& content() const { return m_content; }
    bool showsDetails() const { return m_showsDetails; }
    void setShowsDetails(bool shows);
    ReleaseNotesView* notesView() const { return m_view; }          // null on the changelog page
    ReleaseNotesDetailView* detailView() const { return m_detail; } // null on the what's-new page

private:
    void rebuild();

    std::optional<ReleaseNoteContent> m_content;
    ReleaseNotesVersion m_version;
    QIcon m_appIcon;
    std::function<void()> m_onClose;
    ReleaseNotesBrowserEnvironment m_environment;
    bool m_showsDetails = false;
    QPointer<ReleaseNotesView> m_view;
    QPointer<ReleaseNotesDetailView> m_detail;
};
