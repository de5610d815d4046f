/*
 * Shows release notes, either as a built-in summary or as the changelog page fetched from the web.
 * ReleaseNotesBrowser holds one page at a time and rebuilds it when the user switches. The detail
 * page owns a ChangelogLoader, which follows redirects itself, limits size and time, and reports
 * through `loaded` or `failed`. Loaded HTML goes to a text browser whose link clicks come back to
 * followLink(); a failure swaps in a fallback page with a Retry button. Addresses are sorted into
 * embedded, external and blocked by the environment's `navigation` function, which both the loader
 * and the detail page consult.
 */
#include "Velmo/InfoScreens/ReleaseNotesBrowser.h"

#include "Platform/Concurrency/Clock.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Desktop/Workspace.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcReleaseNotes, "app.velmo.Velmo.ReleaseNotes")

using platform::localized;
using Navigation = ReleaseNotesChangelog::Navigation;

namespace {

// Five redirects are followed and a sixth fails the load: the count starts at 0 and is compared
// before the next request goes out.
constexpr int maximumRedirects = 5;

// Drops the parameters and normalises case: "Text/HTML; charset=utf-8" gives "text/html". An
// absent header gives an empty string, which matches no type.
QString mimeType(const QByteArray& contentType)
{
    return QString::fromLatin1(contentType.split(';').value(0)).trimmed().toLower();
}

} // namespace

// Fills in the functions and the locale; the fields not set here keep their defaults. For the
// clock, the loader turns to the system clock when the field is null.
ReleaseNotesBrowserEnvironment ReleaseNotesBrowserEnvironment::production()
{
    ReleaseNotesBrowserEnvironment e;
    e.changelogURL = [](const QString& language, const std::optional<QString>& noteID) {
        return QUrl(ReleaseNotesChangelog::url(language, currentReleaseNotePlatform, noteID).absoluteString());
    };
    e.navigation = [](const QUrl& url) { return ReleaseNotesChangelog::navigation(url.toString(QUrl::FullyEncoded)); };
    // Catches the error here, so that the views can call openExternal from a click handler without
    // a try block.
    e.openExternal = [](const QUrl& url) {
        try {
            platform::openURL(url);
        } catch (const platform::Error& error) {
            qCWarning(lcReleaseNotes).noquote() << "The link cannot be opened:" << error.localizedDescription();
        }
    };
    e.localeIdentifier = QLocale::system().name();
    return e;
}

// ---- loader -----------------------------------------------------------------

ChangelogLoader::ChangelogLoader(const ReleaseNotesBrowserEnvironment& environment, QObject* parent)
    : QObject(parent)
    , m_environment(environment)
    , m_network(new QNetworkAccessManager(this))
{
    // Nothing of the page is kept: no cookie jar that stores, no cache.
    m_network->setCookieJar(nullptr);
    m_network->setCache(nullptr);
    // Redirects come back as ordinary replies, which lets finished() check each target before
    // anything is requested from it.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// Withdraws the pending time-out and aborts the running request without emitting a signal.
ChangelogLoader::~ChangelogLoader()
{
    cancel();
}

// All three conditions must hold. A 200 with "text/html; charset=utf-8" at an embedded address
// passes; a 200 with "application/json" or a 404 page in HTML does not.
bool ChangelogLoader::isAcceptable(int status, const QByteArray& contentType, Navigation navigation)
{
    return navigation == Navigation::embedded && status >= 200 && status <= 299
        && mimeType(contentType) == QLatin1String("text/html");
}

// Replaces a load still running, which then emits neither `loaded` nor `failed`. The new one
// starts with no redirects counted and a time-out of its own.
void ChangelogLoader::load(const QUrl& url)
{
    cancel();
    start(url, 0);
}

// Ends the current load silently; calling it with nothing running does no harm.
void ChangelogLoader::cancel()
{
    // A time-out callback already queued can no longer be withdrawn; the changed number makes it
    // ignore itself.
    ++m_generation;
    if (m_timer) {
        (m_environment.clock ? m_environment.clock : &platform::Clock::system())->cancel(m_timer);
        m_timer = 0;
    }
    if (QNetworkReply* reply = m_reply) {
        // Cleared and disconnected before abort(), because abort() emits `finished` itself and
        // would otherwise re-enter this object. deleteLater() is needed as cancel() may run inside
        // one of the reply's own signals.
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

// Sends one request of a load, the first or one after a redirect. It leaves m_generation alone and
// empties the body, so nothing of a redirect's answer ends up in the page.
void ChangelogLoader::start(const QUrl& url, int redirects)
{
    m_url = url;
    m_redirects = redirects;
    m_body.clear();
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "text/html");
    // Each request goes to the network, is not saved to a cache, and neither sends nor stores
    // cookies automatically.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (m_environment.sslConfiguration)
        request.setSslConfiguration(*m_environment.sslConfiguration);
    m_reply = m_network->get(request);
    QNetworkReply* reply = m_reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply != m_reply)
            return;
        m_body += reply->readAll();
        // Checked at every chunk, so an oversized page is stopped while it arrives rather than
        // after it is complete.
        if (m_body.size() > m_environment.maximumBodySize)
            fail(QStringLiteral("page larger than %1 bytes").arg(m_environment.maximumBodySize));
    });
    connect(reply, &QNetworkReply::finished, this, &ChangelogLoader::finished);
    if (!m_timer) {
        // One time-out for the whole load, redirects included.
        platform::Clock& clock = m_environment.clock ? *m_environment.clock : platform::Clock::system();
        // Taken on the monotonic clock, so setting the system time neither shortens nor lengthens
        // the wait.
        const auto deadline = clock.now(platform::ClockKind::Monotonic) + m_environment.timeout;
        QPointer<ChangelogLoader> self(this);
        const quint64 generation = m_generation;
        // The callback does no work itself but queues the check to the loader's event loop, where
        // the members are otherwise used.
        m_timer = clock.schedule(platform::ClockKind::Monotonic, deadline, [self, generation] {
            QMetaObject::invokeMethod(
                self.get(),
                [self, generation] {
                    // By the time this runs, the loader may be gone, another load may have begun,
                    // or the reply may already be handled; in each case the time-out no longer
                    // applies.
                    if (self && self->m_generation == generation && self->m_reply) {
                        // The timer has fired, so cancel(), called by fail(), has none left to
                        // withdraw.
                        self->m_timer = 0;
                        self->fail(QStringLiteral("timed out"));
                    }
                },
                Qt::QueuedConnection);
        });
    }
}

// Cancels before emitting, so a receiver may start a new load from within the signal without
// having it cancelled here.
void ChangelogLoader::fail(const QString& reason)
{
    cancel();
    qCInfo(lcReleaseNotes).noquote() << "The changelog page cannot be shown:" << reason;
    emit failed(reason);
}

// Sorts out a completed reply in a fixed order: errors, redirects, size, then status and type. It
// depends on sender(), so it has to be reached by the reply's signal and not called directly.
void ChangelogLoader::finished()
{
    QNetworkReply* reply = m_reply;
    if (!reply || sender() != reply)
        return;
    // Stays 0 when no HTTP answer came at all; the failure text then leaves the status out.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Any error but a redirect's (a cut-off body, a refused status) ends in the fallback.
    if (reply->error() != QNetworkReply::NoError && !(status >= 300 && status <= 399)) {
        fail(status ? QStringLiteral("status %1: %2").arg(status).arg(reply->errorString()) : reply->errorString());
        return;
    }
    // A 3xx without a Location, such as 304, skips this block and is refused by isAcceptable()
    // below, since it is not a 2xx.
    if (status >= 300 && status <= 399 && reply->hasRawHeader("Location")) {
        // Location may be relative: "b.html" in the answer to /notes/a.html leads to
        // /notes/b.html. Resolving against m_url uses the latest hop, not the first address.
        const QUrl target = m_url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
        if (m_redirects >= maximumRedirects) {
            fail(QStringLiteral("too many redirects"));
            return;
        }
        if (m_environment.navigation(target) != Navigation::embedded) {
            fail(QStringLiteral("redirected away from the changelog"));
            return;
        }
        // Lets go of the reply by hand instead of through cancel(), which would also drop the
        // timer and give every hop a fresh time-out.
        m_reply = nullptr;
        reply->disconnect(this);
        reply->deleteLater();
        start(target, m_redirects + 1);
        return;
    }
    // Takes what arrived after the last readyRead, which is why the size is checked once more.
    m_body += reply->readAll();
    if (m_body.size() > m_environment.maximumBodySize) {
        fail(QStringLiteral("page larger than %1 bytes").arg(m_environment.maximumBodySize));
        return;
    }
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (!isAcceptable(status, contentType, m_environment.navigation(m_url))) {
        fail(QStringLiteral("status %1, type \"%2\"").arg(status).arg(QString::fromLatin1(contentType)));
        return;
    }
    // Copied because a receiver of `loaded` may call load(), which overwrites m_url while the
    // signal is still being delivered.
    const QUrl url = m_url;
    // The decoder is chosen from a byte order mark or the charset the HTML declares. If it names
    // an encoding Qt cannot decode, the text is read as UTF-8.
    QStringDecoder decoder = QStringDecoder::decoderForHtml(m_body);
    const QString html = decoder.isValid() ? QString(decoder(m_body)) : QString::fromUtf8(m_body);
    // Retires the reply and the timer first, so no time-out can follow a page that has been
    // delivered.
    cancel();
    emit loaded(url, html);
}

// ---- text browser -------------------------------------------------------------

ChangelogTextBrowser::ChangelogTextBrowser(QWidget* parent)
    : QTextBrowser(parent)
{
    // With both off, a click only emits anchorClicked, and followLink() decides what happens.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
}

// The document asks here for the images and style sheets a page names. The empty answer means that
// this browser fetches none of them.
QVariant ChangelogTextBrowser::loadResource(int, const QUrl&)
{
    return {};
}

// ---- detail view ----------------------------------------------------------------

ReleaseNotesDetailView::ReleaseNotesDetailView(std::optional<ReleaseNoteContent> content, std::function<void()> onBack,
                                               std::function<void()> onContinue,
                                               const ReleaseNotesBrowserEnvironment& environment, QWidget* parent)
    : QWidget(parent)
    , m_content(std::move(content))
    , m_environment(environment)
{
    setObjectName(QStringLiteral("ReleaseNotesDetailView"));
    // The page is asked for in the language of the content at hand. Without content, the language
    // comes from the locale and no note ID is passed.
    const QString language = m_content ? m_content->language
                                       : ReleaseNotesChangelog::fallbackLanguage(m_environment.localeIdentifier);
    m_url = m_environment.changelogURL(language, m_content ? std::optional(m_content->id) : std::nullopt);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 12, 12, 12);
    // The Back button exists only when there is somewhere to go back to; the browser passes no
    // onBack when it has no content.
    if (onBack) {
        m_back = new QPushButton(QIcon(releasenotes::symbolPixmap(QStringLiteral("chevron.left"), 14,
                                                                  palette().color(QPalette::ButtonText), devicePixelRatioF())),
                                 localized(QStringLiteral("release-notes.back"), QStringLiteral("Back")), this);
        m_back->setObjectName(QStringLiteral("ReleaseNotesBack"));
        m_back->setFlat(true);
        m_back->setAutoDefault(false);
        connect(m_back, &QPushButton::clicked, this, [onBack] { onBack(); });
        bar->addWidget(m_back);
    }
    bar->addStretch(1);
    auto* title = new QLabel(localized(QStringLiteral("release-notes.title"), QStringLiteral("Release Notes")), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    bar->addWidget(title);
    bar->addStretch(1);
    m_openInBrowser = new QToolButton(this);
    m_openInBrowser->setObjectName(QStringLiteral("ReleaseNotesOpenInBrowser"));
    m_openInBrowser->setAutoRaise(true);
    m_openInBrowser->setIcon(QIcon(releasenotes::symbolPixmap(QStringLiteral("arrow.up.right.square"), 16,
                                                               palette().color(QPalette::ButtonText), devicePixelRatioF())));
    const QString openText = localized(QStringLiteral("release-notes.open-in-browser"), QStringLiteral("Open in Browser"));
    m_openInBrowser->setToolTip(openText);
    m_openInBrowser->setAccessibleName(openText);
    // Opens the address worked out at construction, even after a link has led the text browser to
    // another page.
    connect(m_openInBrowser, &QToolButton::clicked, this, [this] {
        if (m_environment.openExternal)
            m_environment.openExternal(m_url);
    });
    bar->addWidget(m_openInBrowser);
    column->addLayout(bar);

    m_pages = new QStackedWidget(this);
    // Has to come before the loader starts, because pageLoaded() writes to the widgets made here.
    showLoadingPage();
    column->addWidget(m_pages, 1);

    if (onContinue) {
        auto* footer = new QHBoxLayout;
        footer->setContentsMargins(20, 20, 20, 20);
        footer->addStretch(1);
        m_continue = new QPushButton(localized(QStringLiteral("release-notes.continue"), QStringLiteral("Continue")), this);
        m_continue->setObjectName(QStringLiteral("ReleaseNotesContinue"));
        m_continue->setDefault(true);
        m_continue->setMinimumWidth(m_continue->sizeHint().width() + 16);
        connect(m_continue, &QPushButton::clicked, this, [onContinue] { onContinue(); });
        footer->addWidget(m_continue);
        column->addLayout(footer);
    }

    // The signals are connected before load() so that no outcome is missed. The reason for a
    // failure is dropped here, as the loader has already logged it.
    m_loader = new ChangelogLoader(m_environment, this);
    connect(m_loader, &ChangelogLoader::loaded, this, &ReleaseNotesDetailView::pageLoaded);
    connect(m_loader, &ChangelogLoader::failed, this, [this] { setState(ChangelogLoadState::failed); });
    m_loader->load(m_url);
}

// Serves both the constructor and retry(). The text browser is made anew each time, since
// showFallback() deletes the earlier one along with its page.
void ReleaseNotesDetailView::showLoadingPage()
{
    auto* loading = new QWidget(m_pages);
    auto* loadingColumn = new QVBoxLayout(loading);
    loadingColumn->setContentsMargins(0, 0, 0, 0);
    m_text = new ChangelogTextBrowser(loading);
    m_text->setObjectName(QStringLiteral("ChangelogTextBrowser"));
    m_text->hide();  // shown once the page is there
    m_busy = new QProgressBar(loading);
    // An empty range turns the bar into a busy indicator without a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setMaximumWidth(120);
    loadingColumn->addWidget(m_text, 1);
    loadingColumn->addWidget(m_busy, 0, Qt::AlignCenter);
    m_pages->addWidget(loading);
    m_pages->setCurrentWidget(loading);
    connect(m_text, &QTextBrowser::anchorClicked, this, &ReleaseNotesDetailView::followLink);
}

// The only way out of the failed state. It starts again from m_url, even if the load that failed
// was for a link on the page.
void ReleaseNotesDetailView::retry()
{
    if (m_state != ChangelogLoadState::failed)
        return;
    QWidget* fallback = m_fallback;
    m_fallback = nullptr;
    showLoadingPage();
    // The clicked Retry button sits inside the fallback page, so that page must outlive this call
    // and is deleted later.
    if (fallback) {
        m_pages->removeWidget(fallback);
        fallback->deleteLater();
    }
    // Set directly, because setState() refuses to leave the failed state. It has to precede
    // load(), or pageLoaded() would discard the result.
    m_state = ChangelogLoadState::loading;
    emit loadStateChanged(m_state);
    m_loader->load(m_url);
}

// Also runs for pages reached by a link. The state is then already `loaded`, so setState() emits
// nothing for them.
void ReleaseNotesDetailView::pageLoaded(const QUrl& url, const QString& html)
{
    if (m_state == ChangelogLoadState::failed)
        return;
    m_pageURL = url;
    m_text->document()->setBaseUrl(url);
    m_text->setHtml(html);
    // Only after setHtml() does the document contain the anchors to scroll to.
    if (url.hasFragment())
        m_text->scrollToAnchor(url.fragment());
    m_busy->hide();
    m_text->show();
    setState(ChangelogLoadState::loaded);
}

void ReleaseNotesDetailView::followLink(const QUrl& link)
{
    if (m_state == ChangelogLoadState::failed)
        return;
    // Links may be relative to the page shown, whose address after redirects can differ from
    // m_url.
    const QUrl target = m_pageURL.isEmpty() ? link : m_pageURL.resolved(link);
    // A jump inside the page shown.
    if (!m_pageURL.isEmpty() && target.adjusted(QUrl::RemoveFragment) == m_pageURL.adjusted(QUrl::RemoveFragment)
        && target.hasFragment()) {
        m_text->scrollToAnchor(target.fragment());
        return;
    }
    switch (m_environment.navigation(target)) {
    case Navigation::embedded:
        // The present page stays visible until the new one arrives. If that load fails, the
        // fallback replaces the present page too.
        m_loader->load(target);
        return;
    case Navigation::external:
        // Only a link the user clicked opens the browser.
        if (m_environment.openExternal)
            m_environment.openExternal(target);
        return;
    case Navigation::blocked:
        return;
    }
}

// Failure is final here: once failed, later changes are ignored until retry() resets the state.
// The signal goes out last, so receivers find the fallback already in place.
void ReleaseNotesDetailView::setState(ChangelogLoadState state)
{
    if (m_state == state || m_state == ChangelogLoadState::failed)
        return;
    m_state = state;
    if (state == ChangelogLoadState::failed) {
        m_loader->cancel();
        showFallback();
    }
    emit loadStateChanged(state);
}

// Replaces the loading page with a message, a Retry button and, if there is content, the notes the
// view was given. Without content the message and the button stand alone.
void ReleaseNotesDetailView::showFallback()
{
    auto* scroll = new QScrollArea(m_pages);
    scroll->setObjectName(QStringLiteral("ChangelogFallback"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget(scroll);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    auto* failed = new QLabel(localized(QStringLiteral("release-notes.load-failed"),
                                        QStringLiteral("Couldn't load the full release notes")),
                              page);
    failed->setObjectName(QStringLiteral("ChangelogLoadFailed"));
    QPalette p = failed->palette();
    QColor secondary = p.color(QPalette::WindowText);
    secondary.setAlphaF(0.65);
    p.setColor(QPalette::WindowText, secondary);
    failed->setPalette(p);
    column->addWidget(failed);
    // Offline or refused: say so, and offer to try again.
    auto* retryRow = new QHBoxLayout;
    auto* reason = new QLabel(localized(QStringLiteral("release-notes.load-failed.detail"),
                                        QStringLiteral("Velmo could not reach the release notes page. Check the network "
                                                       "connection, then try again.")),
                              page);
    reason->setObjectName(QStringLiteral("ChangelogLoadFailedDetail"));
    reason->setWordWrap(true);
    retryRow->addWidget(reason, 1);
    auto* retryButton = new QPushButton(localized(QStringLiteral("release-notes.retry"), QStringLiteral("Retry")), page);
    retryButton->setObjectName(QStringLiteral("ChangelogRetry"));
    retryButton->setAutoDefault(false);
    connect(retryButton, &QPushButton::clicked, this, &ReleaseNotesDetailView::retry);
    retryRow->addWidget(retryButton, 0, Qt::AlignTop);
    column->addLayout(retryRow);
    if (m_content) {
        auto* title = new QLabel(m_content->title, page);
        title->setObjectName(QStringLiteral("ChangelogFallbackTitle"));
        // Markup characters in a title are shown as written instead of being interpreted.
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        QFont f = title->font();
        f.setPointSizeF(f.pointSizeF() + 6);
        f.setBold(true);
        title->setFont(f);
        column->addWidget(title);
        for (const auto& section : m_content->sections)
            column->addWidget(new ChangeSection(section, ReleaseNotesLayoutStyle::sheet, page));
    }
    column->addStretch(1);
    scroll->setWidget(page);
    m_fallback = scroll;
    // The stack holds a single page between calls, so index 0 is the loading page. It must be
    // fetched before the fallback is added and removed after.
    QWidget* old = m_pages->widget(0);
    m_pages->addWidget(scroll);
    m_pages->setCurrentWidget(scroll);
    // The page goes with its text browser.
    m_pages->removeWidget(old);
    old->deleteLater();
    // pageLoaded() and followLink() return early while the state is failed, so neither uses this
    // pointer before retry() has made a new browser.
    m_text = nullptr;
}

// ---- browser ----------------------------------------------------------------------

ReleaseNotesBrowser::ReleaseNotesBrowser(std::optional<ReleaseNoteContent> content, ReleaseNotesVersion version,
                                         QIcon appIcon, std::function<void()> onClose,
                                         ReleaseNotesBrowserEnvironment environment, QWidget* parent)
    : QWidget(parent)
    , m_content(std::move(content))
    , m_version(std::move(version))
    , m_appIcon(std::move(appIcon))
    , m_onClose(std::move(onClose))
    , m_environment(std::move(environment))
{
    setObjectName(QStringLiteral("ReleaseNotesBrowser"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape closes the page whenever the focus is on this widget or one of its children, but not
    // from elsewhere in the window.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_onClose)
            m_onClose();
    });
    rebuild();
}

// Asking for the page already chosen does nothing, which avoids building a new detail page and
// fetching the changelog again.
void ReleaseNotesBrowser::setShowsDetails(bool shows)
{
    if (m_showsDetails == shows)
        return;
    m_showsDetails = shows;
    rebuild();
}

// Picks the page: the summary when there is content and details are not asked for, else the detail
// page. Without content it is the detail page whatever m_showsDetails says.
void ReleaseNotesBrowser::rebuild()
{
    // Runs from a click inside the page it replaces: that page goes later.
    for (QWidget* old : {static_cast<QWidget*>(m_view.get()), static_cast<QWidget*>(m_detail.get())}) {
        if (!old)
            continue;
        // Hidden and taken out of the layout straight away, so that the old page does not show
        // beside the new one while its deletion waits for the event loop.
        old->hide();
        layout()->removeWidget(old);
        old->deleteLater();
    }
    // Both are cleared, and just one is set again below. The choice of the button to focus at the
    // end depends on that.
    m_view = nullptr;
    m_detail = nullptr;
    const auto onClose = [this] {
        if (m_onClose)
            m_onClose();
    };
    QWidget* page = nullptr;
    if (m_content && !m_showsDetails) {
        m_view = new ReleaseNotesView(*m_content, m_version, ReleaseNotesLayoutStyle::window, m_appIcon, onClose,
                                      [this] { setShowsDetails(true); }, this);
        page = m_view;
    } else {
        // Left empty without content, which makes the detail page omit its Back button. The same
        // onClose serves as its Continue action.
        std::function<void()> onBack;
        if (m_content)
            onBack = [this] { setShowsDetails(false); };
        m_detail = new ReleaseNotesDetailView(m_content, onBack, onClose, m_environment, this);
        page = m_detail;
    }
    layout()->addWidget(page);
    page->show();
    // Gives the keyboard focus to the new page's Continue button, if it has one, as the widget
    // focused before may have been on the old page.
    if (auto* button = m_view ? m_view->continueButton() : m_detail->continueButton())
        button->setFocus();
}
