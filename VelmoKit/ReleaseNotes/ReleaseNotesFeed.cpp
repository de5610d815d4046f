/*
 * Fetches the release-notes manifest over HTTPS and keeps a copy with its entity tag on disk. A
 * request carrying the stored tag is answered with a new body and tag, or with "not modified", in
 * which case the copy on disk is still current. fetch() runs on the session's thread and collects
 * the body in a state object shared with the reply's slots. The cache's coroutines pass their work
 * to the actor's executor, where the synchronous loadNow(), saveNow() and readFileNow() do it.
 * Both the download and the cached copy are held to maximumBodyBytes.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesFeed.h"

#include "VelmoKit/ReleaseNotes/ReleaseNotesChangelog.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QStringDecoder>

#include <memory>

using platform::Error;

// ---- feed and errors -------------------------------------------------------------

const ReleaseNotesFeed& ReleaseNotesFeed::production()
{
    // Built on the first call and kept for the life of the process, so callers may hold the
    // reference.
    static const ReleaseNotesFeed feed = remote(QUrl(QStringLiteral("https://") + ReleaseNotesChangelog::webHost
                                                     + QStringLiteral("/api/release_manager/whats_new/app.velmo.Velmo.json")));
    return feed;
}

Error ReleaseNotesFetchError::makeHttpStatus(int status)
{
    Error e(domain, httpStatus, QStringLiteral("The release notes server answered with status %1.").arg(status));
    e.setUserInfoValue(statusKey, status);
    return e;
}

Error ReleaseNotesFetchError::makeInsecureURL()
{
    return Error(domain, insecureURL, QStringLiteral("The release notes address does not use HTTPS."));
}

Error ReleaseNotesFetchError::makeBodyTooLarge()
{
    return Error(domain, bodyTooLarge, QStringLiteral("The release notes manifest is too large."));
}

// ---- transport -------------------------------------------------------------------

URLSessionReleaseNotesTransport::URLSessionReleaseNotesTransport(QNetworkAccessManager* session, double timeout,
                                                                 std::optional<QSslConfiguration> sslConfiguration)
    : m_session(session)
    , m_timeout(timeout)
    , m_ssl(std::move(sslConfiguration))
{
}

QNetworkAccessManager* URLSessionReleaseNotesTransport::sharedSession()
{
    // The application object owns the session, so it must exist before the first call. The
    // QPointer turns null when the session is destroyed with it, and a later call then builds a
    // new session instead of returning a dangling pointer.
    static QPointer<QNetworkAccessManager> session;
    if (!session) {
        session = new QNetworkAccessManager(QCoreApplication::instance());
        session->setCache(nullptr);
        // Without a cookie jar, cookies are neither stored nor sent back.
        session->setCookieJar(nullptr);
    }
    return session;
}

namespace {

// Shared by the reply's slots and the coroutine. "pending" means that neither the headers nor the
// size has settled the answer; once another outcome is set, it stays.
struct FetchState {
    enum class Outcome { pending, notModified, status, tooLarge };
    Outcome outcome = Outcome::pending;
    int status = 0;
    QByteArray buffer;
};

// Also covers a coroutine that ends in mid-transfer. Disconnecting comes first so that the signals
// abort() emits reach no slot, and deleteLater() is needed because this can run inside one of the
// reply's own signals.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        if (reply) {
            reply->disconnect();
            if (!reply->isFinished())
                reply->abort();
            reply->deleteLater();
        }
    }
};

} // namespace

QCoro::Task<ReleaseNotesFetchResponse> URLSessionReleaseNotesTransport::fetch(ReleaseNotesFetchRequest request)
{
    const QString scheme = request.url.scheme().toLower();
    // Checked before a request is made, so nothing goes out for a plain "http" address.
    if (scheme != QLatin1String("https"))
        throw ReleaseNotesFetchError::makeInsecureURL();

    QNetworkRequest r(request.url);
    // Revalidation is done by hand with If-None-Match, so a cache attached to the session must
    // neither answer nor store the reply.
    r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    r.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // A redirect is answered like any other status that is not a success.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Seconds to milliseconds, 15 becoming 15000. The floor of 1 matters because Qt takes 0 as "no
    // timeout". The limit applies to a stretch without data, not to the whole transfer.
    r.setTransferTimeout(int(std::max(1.0, m_timeout * 1000.0)));
    r.setRawHeader("Accept", "application/json");
    if (request.entityTag)
        r.setRawHeader("If-None-Match", request.entityTag->toUtf8());
    if (m_ssl)
        r.setSslConfiguration(*m_ssl);

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(m_session->get(r));
    auto state = std::make_shared<FetchState>();
    QNetworkReply* raw = reply.get();

    auto stop = [raw] {
        // A reply Qt has already failed (an error status) stops by itself.
        if (!raw->isFinished() && raw->error() == QNetworkReply::NoError)
            raw->abort();
    };
    // Runs on each header or data signal and once more after the end; the first decision stands.
    // The outcome is set before stop() because abort() can emit finished, and so resume the
    // coroutine, before it returns.
    auto decideFromHeaders = [state, raw, stop] {
        if (state->outcome != FetchState::Outcome::pending)
            return;
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        state->status = status.toInt();
        if (state->status == 304) {
            state->outcome = FetchState::Outcome::notModified;
            stop();
        } else if (state->status < 200 || state->status > 299) {
            state->outcome = FetchState::Outcome::status;
            stop();
        } else {
            const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
            // Refuses a declared 262145 bytes before the body is read, while 262144 passes. A
            // missing or too small length is caught by the count in the readyRead slot.
            if (length.isValid() && length.toLongLong() > maximumBodyBytes) {
                state->outcome = FetchState::Outcome::tooLarge;
                stop();
            }
        }
    };
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, decideFromHeaders);
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [state, raw, decideFromHeaders, stop] {
        decideFromHeaders();
        if (state->outcome != FetchState::Outcome::pending)
            return;
        // Reads up to one byte past the limit, which is enough to prove the body too large: with
        // 200000 bytes held, at most 62145 more are taken.
        state->buffer += raw->read(maximumBodyBytes + 1 - state->buffer.size());
        if (state->buffer.size() > maximumBodyBytes) {
            state->outcome = FetchState::Outcome::tooLarge;
            state->buffer.clear();
            stop();
        }
    });

    if (!raw->isFinished())
        co_await raw;

    // The reply may have finished without a signal reaching the slots; this does nothing if the
    // outcome is already set.
    decideFromHeaders();
    // Looked at before raw->error(), because an aborted reply and an error status such as 404 both
    // carry a Qt error and would otherwise be reported as network failures.
    switch (state->outcome) {
    case FetchState::Outcome::notModified:
        co_return ReleaseNotesFetchResponse::notModified();
    case FetchState::Outcome::status:
        throw ReleaseNotesFetchError::makeHttpStatus(state->status);
    case FetchState::Outcome::tooLarge:
        throw ReleaseNotesFetchError::makeBodyTooLarge();
    case FetchState::Outcome::pending:
        break;
    }
    if (raw->error() != QNetworkReply::NoError)
        throw platform::urlErrorFromNetworkError(int(raw->error()), request.url.toString(), raw->errorString());
    if (!raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        throw ReleaseNotesFetchError::makeHttpStatus(0);

    // Takes what arrived after the last readyRead, under the same limit.
    state->buffer += raw->read(maximumBodyBytes + 1 - state->buffer.size());
    if (state->buffer.size() > maximumBodyBytes || raw->bytesAvailable() > 0)
        throw ReleaseNotesFetchError::makeBodyTooLarge();

    std::optional<QString> tag;
    // Kept as received, quotes included, since If-None-Match has to send the same tag back.
    if (raw->hasRawHeader("ETag"))
        tag = QString::fromUtf8(raw->rawHeader("ETag"));
    co_return ReleaseNotesFetchResponse::manifest(std::move(state->buffer), std::move(tag));
}

// ---- cache -----------------------------------------------------------------------

namespace {

Error fileError(qint64 code, const QString& path, const QString& message)
{
    Error e(platform::ErrorDomain::Cocoa, code, message);
    e.setUserInfoValue(Error::FilePathKey, path);
    return e;
}

// QSaveFile writes to a temporary file that replaces the target on commit(). If an error is thrown
// earlier, the previous file is left as it was.
void writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw fileError(platform::CocoaError::FileWriteNoPermission, path, file.errorString());
    if (file.write(bytes) != bytes.size())
        throw fileError(platform::CocoaError::FileWriteUnknown, path, file.errorString());
    if (!file.commit())
        throw fileError(platform::CocoaError::FileWriteUnknown, path, file.errorString());
}

} // namespace

ReleaseNotesCache::ReleaseNotesCache(QString directory)
    : platform::Actor(nullptr, QStringLiteral("ReleaseNotesCache"))
    , m_directory(std::move(directory))
{
}

QByteArray ReleaseNotesCache::readFileNow(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const qint64 code = file.error() == QFileDevice::OpenError && !QFile::exists(path)
            ? platform::CocoaError::FileReadNoSuchFile
            : platform::CocoaError::FileReadNoPermission;
        throw fileError(code, path, file.errorString());
    }
    QByteArray bytes = file.readAll();
    // readAll() does not report failure itself; without this check a partly read file would pass
    // as whole.
    if (file.error() != QFileDevice::NoError)
        throw fileError(platform::CocoaError::FileReadUnknown, path, file.errorString());
    return bytes;
}

// Failures give nothing instead of an error, so an unusable cache looks like an empty one.
std::optional<ReleaseNotesCache::Entry> ReleaseNotesCache::loadNow() const
{
    const QDir dir(m_directory);
    QFile manifest(dir.filePath(manifestFileName));
    if (!manifest.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Read one byte past the limit so an oversized file is never held whole.
    QByteArray data = manifest.read(URLSessionReleaseNotesTransport::maximumBodyBytes + 1);
    if (manifest.error() != QFileDevice::NoError || data.size() > URLSessionReleaseNotesTransport::maximumBodyBytes)
        return std::nullopt;

    Entry entry{std::move(data), std::nullopt};
    QFile tagFile(dir.filePath(entityTagFileName));
    if (tagFile.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = tagFile.readAll();
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString tag = decoder.decode(bytes);
        // A damaged or empty tag is dropped while the manifest is kept; the next request then goes
        // out without If-None-Match and gets a full answer.
        if (!decoder.hasError() && !tag.isEmpty() && tagFile.error() == QFileDevice::NoError)
            entry.entityTag = tag;
    }
    return entry;
}

void ReleaseNotesCache::saveNow(const Entry& entry) const
{
    if (!QDir().mkpath(m_directory))
        throw fileError(platform::CocoaError::FileWriteNoPermission, m_directory,
                        QStringLiteral("The folder could not be created."));
    const QDir dir(m_directory);
    // The manifest goes first. If the work stops between the two writes, the old tag beside the
    // new manifest leads at worst to a full download; a new tag beside an old manifest would draw
    // 304 answers and keep the old notes.
    writeAtomically(dir.filePath(manifestFileName), entry.data);
    if (entry.entityTag)
        writeAtomically(dir.filePath(entityTagFileName), entry.entityTag->toUtf8());
    else
        QFile::remove(dir.filePath(entityTagFileName));
}

QCoro::Task<std::optional<ReleaseNotesCache::Entry>> ReleaseNotesCache::load()
{
    // The closure holds a bare "this", so the cache must outlive the task; the same goes for
    // save().
    return isolated([this] { return loadNow(); });
}

QCoro::Task<void> ReleaseNotesCache::save(Entry entry)
{
    return isolated([this, entry = std::move(entry)] { saveNow(entry); });
}

QCoro::Task<QByteArray> ReleaseNotesCache::readLocalFile(QUrl fileUrl)
{
    return isolated([fileUrl = std::move(fileUrl)] {
        // An address without the file scheme, such as "/tmp/notes.json", is used as a path as it
        // stands.
        return readFileNow(fileUrl.isLocalFile() ? fileUrl.toLocalFile() : fileUrl.toString());
    });
}
