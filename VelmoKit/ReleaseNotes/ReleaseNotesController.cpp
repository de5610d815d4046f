/*
 * Keeps the what's-new notes current: a manifest from the cache or the feed is turned into the
 * history, the latest note and a note waiting to be presented. start() shows the cached manifest
 * first and then refreshes; refreshIfDue() starts on first use and afterwards refreshes once the
 * interval has passed. The waiting note is chosen only from a refresh and handed out by
 * consumeAutomaticPresentation(). Coroutines can outlive the controller, so after a wait they
 * check the shared alive flag before touching members.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesController.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QDir>
#include <QRegularExpression>

namespace {

VELMO_LOGGING_CATEGORY(lcReleaseNotes, "app.velmo.Velmo.ReleaseNotes")

// "app.velmo.Velmo" plus the running program's identifier suffix, if any.
QString productBundleIdentifier()
{
    return QStringLiteral("app.velmo.Velmo") + platform::bundle::string(platform::bundle::IdSuffixKey).value_or(QString());
}

// The whole text must be a decimal integer: "412" gives 412, while "4.1", a missing value or a
// number too large for 64 bits gives 0.
qint64 buildNumber(const ReleaseNotesBundle& bundle)
{
    const auto text = bundle.string(platform::bundle::VersionKey);
    static const QRegularExpression decimal(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    if (!text || !decimal.match(*text).hasMatch())
        return 0;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok, 10);
    return ok ? value : 0;
}

} // namespace

ReleaseNotesController::Configuration ReleaseNotesController::Configuration::fromBundle(const ReleaseNotesBundle& bundle,
                                                                                      ReleaseNotesFeed feed)
{
    Configuration c;
    c.platform = ReleaseNotePlatform::macOS;
    c.currentBuild = buildNumber(bundle);
    // The bundle's localizations come ahead of the system's preferred languages, and the selection
    // is given the list in this order.
    c.preferredLanguages = bundle.preferredLocalizations + platform::localization::preferredLanguages();
    c.feed = std::move(feed);
    c.refreshInterval = std::chrono::hours(6);
    return c;
}

QString ReleaseNotesController::defaultCacheDirectory(const ReleaseNotesBundle& bundle,
                                                      const std::optional<QString>& cachesBase)
{
    // Without a caches folder, Velmo's private temporary folder, never a shared one.
    const QString base = cachesBase && !cachesBase->isEmpty() ? *cachesBase : platform::paths::temporaryDirectory();
    // A missing and an empty identifier are treated alike, so the cache never lands directly in
    // the base folder's own ReleaseNotes.
    QString name = bundle.string(platform::bundle::IdentifierKey).value_or(QString());
    if (name.isEmpty())
        name = productBundleIdentifier();
    return QDir(base).filePath(name + QStringLiteral("/ReleaseNotes"));
}

// Fills in what the caller leaves out: the production feed, and a transport on the shared session
// when none is given.
std::unique_ptr<ReleaseNotesController> ReleaseNotesController::makeDefault(const ReleaseNotesBundle& bundle,
                                                                           platform::UserDefaults& defaults,
                                                                           bool hasEarlierInstallData,
                                                                           std::optional<ReleaseNotesFeed> feed,
                                                                           std::shared_ptr<ReleaseNotesTransport> transport)
{
    const QString caches = platform::paths::cacheHome();
    const QString directory = defaultCacheDirectory(bundle, caches.isEmpty() ? std::nullopt : std::optional(caches));
    if (!transport)
        transport = std::make_shared<URLSessionReleaseNotesTransport>(URLSessionReleaseNotesTransport::sharedSession(), 15.0);
    return std::make_unique<ReleaseNotesController>(Configuration::fromBundle(bundle, feed.value_or(ReleaseNotesFeed::production())),
                                                    std::move(transport), std::make_shared<ReleaseNotesCache>(directory),
                                                    defaults, hasEarlierInstallData);
}

ReleaseNotesController::ReleaseNotesController(Configuration configuration,
                                               std::shared_ptr<ReleaseNotesTransport> transport,
                                               std::shared_ptr<ReleaseNotesCache> cache,
                                               platform::UserDefaults& defaults, bool hasEarlierInstallData,
                                               platform::Clock* clock, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_transport(std::move(transport))
    , m_cache(std::move(cache))
    , m_deviceState(defaults)
    , m_clock(clock ? clock : &platform::Clock::system())
{
    // Reads the member, because the parameter has already been moved from. The baseline is settled
    // once here and used by every later selection.
    m_baselineBuild = m_deviceState.resolveBaseline(m_configuration.currentBuild, hasEarlierInstallData);
}

ReleaseNotesController::~ReleaseNotesController()
{
    *m_alive = false;
}

// The time stored by refresh() and the one compared in refreshIfDue() must come from the same
// clock, or their difference means nothing.
std::chrono::nanoseconds ReleaseNotesController::now() const
{
    return m_clock->now(platform::ClockKind::Boot);
}

// Each signal is sent only when its value differs, so applying the same manifest again is silent.
// The values change one after another: a slot on manifestChanged still sees the old history.
void ReleaseNotesController::applyManifest(const ReleaseNotesManifest& manifest)
{
    if (m_manifest != manifest) {
        m_manifest = manifest;
        emit manifestChanged();
    }
    ReleaseNotesContext context;
    context.platform = m_configuration.platform;
    context.currentBuild = m_configuration.currentBuild;
    context.preferredLanguages = m_configuration.preferredLanguages;
    auto history = ReleaseNotesSelection::history(manifest, context);
    std::optional<ReleaseNoteContent> latest;
    if (!history.empty())
        latest = history.front();
    // Must be worked out before the history is moved into its member below.
    const bool available = !history.empty();
    if (m_history != history) {
        m_history = std::move(history);
        emit historyChanged();
    }
    if (m_latestNote != latest) {
        m_latestNote = std::move(latest);
        emit latestNoteChanged();
    }
    if (m_hasAvailableNotes != available) {
        m_hasAvailableNotes = available;
        emit hasAvailableNotesChanged();
    }
}

void ReleaseNotesController::setPending(std::optional<ReleaseNotesAutomaticPresentation> value)
{
    if (m_pendingAutomaticPresentation == value)
        return;
    m_pendingAutomaticPresentation = std::move(value);
    emit pendingAutomaticPresentationChanged();
}

void ReleaseNotesController::selectAutomaticPresentation(const ReleaseNotesManifest& manifest)
{
    // Once a note has been handed out, later refreshes still update the history but offer nothing
    // more.
    if (m_hasPresentedAutomatically)
        return;
    // The seen ids are read anew each time, so notes marked since the last refresh count.
    ReleaseNotesContext context{m_configuration.platform, m_configuration.currentBuild, m_baselineBuild,
                                m_deviceState.seenNoteIDs(), m_configuration.preferredLanguages};
    setPending(ReleaseNotesSelection::automaticPresentation(manifest, context));
}

QCoro::Task<void> ReleaseNotesController::start()
{
    auto alive = m_alive;
    if (!m_hasStarted) {
        // Set before the first wait, so a second call during the cache read goes straight to
        // refresh().
        m_hasStarted = true;
        if (m_configuration.feed.kind == ReleaseNotesFeed::Kind::remote) {
            // A local copy keeps the cache alive if the controller is destroyed during the wait.
            auto cache = m_cache;
            std::optional<ReleaseNotesCache::Entry> entry;
            try {
                auto loading = cache->load();
                entry = co_await loading;
            } catch (...) {
            }
            if (!*alive)
                co_return;
            if (entry) {
                try {
                    const auto manifest = ReleaseNotesManifest::decode(entry->data, false);
                    // Kept only after decoding succeeds, so the tag always belongs to a manifest
                    // that could be read. No presentation is chosen from the cached copy; that
                    // waits for the refresh.
                    m_cachedEntityTag = entry->entityTag;
                    applyManifest(manifest);
                } catch (const std::exception& error) {
                    qCWarning(lcReleaseNotes).noquote()
                        << "The cached what's-new manifest cannot be read, so it is left unused:" << error.what();
                }
            }
        }
    }
    auto refreshing = refresh();
    co_await refreshing;
}

QCoro::Task<void> ReleaseNotesController::refresh()
{
    auto alive = m_alive;
    // Withdraws a note not yet taken; if this refresh fails, none is waiting.
    setPending(std::nullopt);
    // Numbers the refreshes so that the latest wins: if 2 starts while 1 is waiting, the answer to
    // 1 finds the counter at 2 and is dropped.
    const qint64 generation = ++m_fetchGeneration;
    // Stamped before the outcome is known, so a failed refresh also holds off refreshIfDue() for a
    // full interval.
    m_lastRefresh = now();

    QByteArray bytes;
    std::optional<QString> tag;
    bool fromNetwork = false;
    bool notModified = false;

    if (m_configuration.feed.kind == ReleaseNotesFeed::Kind::localFile) {
        auto cache = m_cache;
        try {
            auto reading = cache->readLocalFile(m_configuration.feed.url);
            bytes = co_await reading;
        } catch (...) {
            co_return;
        }
    } else {
        // The tag is sent only with a manifest in hand, since a "not modified" answer brings no
        // content to show.
        ReleaseNotesFetchRequest request{m_configuration.feed.url,
                                         m_manifest ? m_cachedEntityTag : std::optional<QString>()};
        auto transport = m_transport;
        try {
            auto fetching = transport->fetch(std::move(request));
            const ReleaseNotesFetchResponse response = co_await fetching;
            if (response.isNotModified()) {
                notModified = true;
            } else {
                bytes = response.manifestValue()->data;
                tag = response.manifestValue()->entityTag;
                fromNetwork = true;
            }
        } catch (...) {
            co_return;
        }
    }
    // The flag has to be tested first: the generation is a member and cannot be read once the
    // controller is gone.
    if (!*alive || m_fetchGeneration != generation)
        co_return;

    if (notModified) {
        if (m_manifest) {
            // A copy, so both calls work on the same manifest even if a slot changes the member.
            // The choice is made again because the pending note was cleared at the start.
            const ReleaseNotesManifest manifest = *m_manifest;
            applyManifest(manifest);
            selectAutomaticPresentation(manifest);
        }
        co_return;
    }

    ReleaseNotesManifest manifest;
    try {
        manifest = ReleaseNotesManifest::decode(bytes, false);
    } catch (const std::exception& error) {
        // Why, never what: the content is the server's.
        qCWarning(lcReleaseNotes).noquote() << "The what's-new manifest" << (fromNetwork ? "fetched" : "cached")
                                            << "cannot be read, so it is left unused:" << error.what();
        co_return;
    }
    // Replaced even when the answer has no tag, or the old tag would be sent for the new manifest.
    if (fromNetwork)
        m_cachedEntityTag = tag;
    applyManifest(manifest);
    selectAutomaticPresentation(manifest);

    // Saving comes last, and a failure costs only the cached copy. No member is used after this
    // wait, so the flag needs no further check.
    if (fromNetwork) {
        auto cache = m_cache;
        try {
            ReleaseNotesCache::Entry entry{bytes, tag};
            auto saving = cache->save(std::move(entry));
            co_await saving;
        } catch (...) {
        }
    }
}

QCoro::Task<void> ReleaseNotesController::refreshIfDue()
{
    if (!m_hasStarted) {
        auto starting = start();
        co_await starting;
        co_return;
    }
    // With a six-hour interval, a refresh five hours ago returns here, while one exactly six hours
    // ago goes on.
    if (m_lastRefresh && now() - *m_lastRefresh < m_configuration.refreshInterval)
        co_return;
    auto refreshing = refresh();
    co_await refreshing;
}

std::optional<ReleaseNoteContent> ReleaseNotesController::consumeAutomaticPresentation()
{
    if (!m_pendingAutomaticPresentation)
        return std::nullopt;
    ReleaseNotesAutomaticPresentation presentation = std::move(*m_pendingAutomaticPresentation);
    m_pendingAutomaticPresentation.reset();
    emit pendingAutomaticPresentationChanged();
    m_hasPresentedAutomatically = true;
    // Notes are marked seen only on being taken, so one that refresh() withdrew can be offered
    // again.
    m_deviceState.markSeen(presentation.noteIDsToMarkSeen);
    return std::move(presentation.content);
}
