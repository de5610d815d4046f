#pragma once

// Where the release-notes manifest lives, how one fetch is asked and
// answered, the HTTPS transport, and the on-disk cache of the last good
// manifest with its entity tag.

#include "Platform/Concurrency/Actor.h"
#include "Platform/Core/Error.h"

#include <QByteArray>
#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

class QNetworkAccessManager;

struct ReleaseNotesFeed {
    enum class Kind { remote, localFile };
    Kind kind = Kind::remote;
    QUrl url;

    static ReleaseNotesFeed remote(QUrl url) { return {Kind::remote, std::move(url)}; }
    static ReleaseNotesFeed localFile(QUrl fileUrl) { return {Kind::localFile, std::move(fileUrl)}; }
    // https://<web host>/api/release_manager/whats_new/app.velmo.Velmo.json
    static const ReleaseNotesFeed& production();

    bool operator==(const ReleaseNotesFeed&) const = default;
};

struct ReleaseNotesFetchRequest {
    QUrl url;
    std::optional<QString> entityTag;
    bool operator==(const ReleaseNotesFetchRequest&) const = default;
};

struct ReleaseNotesFetchResponse {
    struct Manifest {
        QByteArray data;
        std::optional<QString> entityTag;
        bool operator==(const Manifest&) const = default;
    };
    struct NotModified {
        bool operator==(const NotModified&) const = default;
    };
    std::variant<Manifest, NotModified> value;

    static ReleaseNotesFetchResponse manifest(QByteArray data, std::optional<QString> entityTag)
    {
        return {Manifest{std::move(data), std::move(entityTag)}};
    }
    static ReleaseNotesFetchResponse notModified() { return {NotModified{}}; }
    bool isNotModified() const { return std::holds_alternative<NotModified>(value); }
    const Manifest* manifestValue() const { return std::get_if<Manifest>(&value); }

    bool operator==(const ReleaseNotesFetchResponse&) const = default;
};

// Errors of a fetch, as platform::Error values of this domain.
namespace ReleaseNotesFetchError {
inline const QString domain = QStringLiteral("VelmoKit.ReleaseNotesFetchError");
enum : qint64 { httpStatus = 1, insecureURL = 2, bodyTooLarge = 3 };
// User-info key of httpStatus: the status (0 for a response that is not HTTP).
inline const QString statusKey = QStringLiteral("status");
platform::Error makeHttpStatus(int status);
platform::Error makeInsecureURL();
platform::Error makeBodyTooLarge();
} // namespace ReleaseNotesFetchError

class ReleaseNotesTransport {
public:
    virtual ~ReleaseNotesTransport() = default;
    // Throws platform::Error: a ReleaseNotesFetchError or the network's own error.
    virtual QCoro::Task<ReleaseNotesFetchResponse> fetch(ReleaseNotesFetchRequest request) = 0;
};

// The transport over Qt Network. Call fetch() on the thread the session lives
// on (the main thread for the shared session); the transfer itself runs on
// Qt Network's own thread.
class URLSessionReleaseNotesTransport final : public ReleaseNotesTransport {
public:
    static constexpr qint64 maximumBodyBytes = 262144;

    // `sslConfiguration`: the TLS settings of every request (default: the
    // system's trust store); tests pass one that trusts their own certificate.
    URLSessionReleaseNotesTransport(QNetworkAccessManager* session, double timeout,
                                    std::optional<QSslConfiguration> sslConfiguration = std::nullopt);

    // A process-wide session on the main thread.
    static QNetworkAccessManager* sharedSession();

    QCoro::Task<ReleaseNotesFetchResponse> fetch(ReleaseNotesFetchRequest request) override;

    QNetworkAccessManager* session() const { return m_session; }
    double timeout() const { return m_timeout; }

private:
    QNetworkAccessManager* m_session;
    double m_timeout;
    std::optional<QSslConfiguration> m_ssl;
};

// "manifest.json" and "manifest.etag" in one folder; every operation runs
// alone on the cache's own executor, away from the caller's thread.
class ReleaseNotesCache final : public platform::Actor {
public:
    struct Entry {
        QByteArray data;
        std::optional<QString> entityTag;
        bool operator==(const Entry&) const = default;
    };

    static inline const QString manifestFileName = QStringLiteral("manifest.json");
    static inline const QString entityTagFileName = QStringLiteral("manifest.etag");

    explicit ReleaseNotesCache(QString directory);

    const QString& directory() const { return m_directory; }

    // Nothing when the manifest is missing, unreadable or over the size limit.
    QCoro::Task<std::optional<Entry>> load();
    // Creates the folder, replaces the manifest, then the tag file (or removes
    // it). Throws platform::Error from the file system.
    QCoro::Task<void> save(Entry entry);
    // The whole file, without a size limit. Throws platform::Error.
    QCoro::Task<QByteArray> readLocalFile(QUrl fileUrl);

    // The same work done synchronously on the calling thread.
    std::optional<Entry> loadNow() const;
    void saveNow(const Entry& entry) const;
    static QByteArray readFileNow(const QString& path);

private:
    QString m_directory;
};
