#pragma once

// The one object through which the application uses the release-notes feed:
// loads the cached manifest, refreshes it from the feed (at most every six
// hours through refreshIfDue), and publishes the history, the latest note and
// the note due for automatic presentation. Main thread only.

#include "VelmoKit/ReleaseNotes/ReleaseNotesDeviceState.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesFeed.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesSelection.h"

#include "Platform/Concurrency/Clock.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace platform { class UserDefaults; }

class ReleaseNotesController final : public QObject {
    Q_OBJECT
public:
    struct Configuration {
        ReleaseNotePlatform platform = currentReleaseNotePlatform;
        qint64 currentBuild = 0;
        QStringList preferredLanguages;
        ReleaseNotesFeed feed;
        std::chrono::nanoseconds refreshInterval = std::chrono::hours(6);

        // macOS entries, the bundle's "CFBundleVersion" as a decimal integer
        // (else 0), the bundle's localisations then the user's languages, 6 hours.
        static Configuration fromBundle(const ReleaseNotesBundle& bundle, ReleaseNotesFeed feed);
    };

    // The production feed, cached under the user's caches folder (else
    // Velmo's private temporary folder) in <bundle id>/ReleaseNotes, fetched
    // through the shared session with a 15-second timeout. `feed` replaces
    // the production feed; `transport` replaces the shared session's.
    static std::unique_ptr<ReleaseNotesController> makeDefault(const ReleaseNotesBundle& bundle,
                                                               platform::UserDefaults& defaults,
                                                               bool hasEarlierInstallData,
                                                               std::optional<ReleaseNotesFeed> feed = std::nullopt,
                                                               std::shared_ptr<ReleaseNotesTransport> transport = nullptr);
    // The cache folder makeDefault uses; `cachesBase` is the user caches
    // folder, nothing when there is none.
    static QString defaultCacheDirectory(const ReleaseNotesBundle& bundle, const std::optional<QString>& cachesBase);

    // `clock`: the time base of the refresh interval (default: the system's
    // boot-time clock, which keeps counting during sleep).
    ReleaseNotesController(Configuration configuration, std::shared_ptr<ReleaseNotesTransport> transport,
                           std::shared_ptr<ReleaseNotesCache> cache, platform::UserDefaults& defaults,
                           bool hasEarlierInstallData, platform::Clock* clock = nullptr, QObject* parent = nullptr);
    ~ReleaseNotesController() override;

    const Configuration& configuration() const { return m_configuration; }
    const std::optional<ReleaseNotesManifest>& manifest() const { return m_manifest; }
    const std::vector<ReleaseNoteContent>& history() const { return m_history; }
    const std::optional<ReleaseNoteContent>& latestNote() const { return m_latestNote; }
    bool hasAvailableNotes() const { return m_hasAvailableNotes; }
    const std::optional<ReleaseNotesAutomaticPresentation>& pendingAutomaticPresentation() const
    {
        return m_pendingAutomaticPresentation;
    }

    // Loads the cache once (remote feeds), then refreshes. Never fails.
    QCoro::Task<void> start();
    // Fetches the feed (revalidating with the entity tag) and applies the result. Never fails.
    QCoro::Task<void> refresh();
    // start() when not started; otherwise refresh() once the interval has passed.
    QCoro::Task<void> refreshIfDue();
    // Hands out the pending automatic presentation once, marking its notes seen.
    std::optional<ReleaseNoteContent> consumeAutomaticPresentation();

signals:
    void manifestChanged();
    void historyChanged();
    void latestNoteChanged();
    void hasAvailableNotesChanged();
    void pendingAutomaticPresentationChanged();

private:
    std::chrono::nanoseconds now() const;
    void applyManifest(const ReleaseNotesManifest& manifest);
    void selectAutomaticPresentation(const ReleaseNotesManifest& manifest);
    void setPending(std::optional<ReleaseNotesAutomaticPresentation> value);

    Configuration m_configuration;
    std::optional<ReleaseNotesManifest> m_manifest;
    std::vector<ReleaseNoteContent> m_history;
    std::optional<ReleaseNoteContent> m_latestNote;
    bool m_hasAvailableNotes = false;
    std::optional<ReleaseNotesAutomaticPresentation> m_pendingAutomaticPresentation;
    std::shared_ptr<ReleaseNotesTransport> m_transport;
    std::shared_ptr<ReleaseNotesCache> m_cache;
    ReleaseNotesDeviceState m_deviceState;
    qint64 m_baselineBuild = 0;
    platform::Clock* m_clock;
    std::optional<QString> m_cachedEntityTag;
    bool m_hasPresentedAutomatically = false;
    bool m_hasStarted = false;
    qint64 m_fetchGeneration = 0;
    std::optional<std::chrono::nanoseconds> m_lastRefresh;
    // Shared with running coroutines, which stop once the controller is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
