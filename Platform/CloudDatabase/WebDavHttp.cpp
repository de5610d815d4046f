/*
 * Sends HTTP requests for a WebDAV server from threads of its own and turns the answers into plain
 * values or the service's errors. A caller hands over a batch and blocks; the requests are spread
 * over the workers, each an object on a thread with an event loop, and each answer lands in the
 * batch slot of its request until none is missing. While a request runs, handlers watch redirects,
 * certificates, size, total time and speed; one that objects notes a reason and aborts, and the
 * end of the reply reads that reason. The helpers at the end work on finished answers: they map a
 * status to an error code, create folders and read the paths out of a listing.
 */
#include "Platform/CloudDatabase/WebDavHttp.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QThread>
#include <QTimeZone>
#include <QTimer>
#include <QXmlStreamReader>

#include <condition_variable>
#include <mutex>

namespace platform::cloud::webdav {

namespace {

// Reads a date header, trying Qt's own parser first and then a fixed pattern. For "Sun, 06 Nov
// 1994 08:49:37 GMT" the second way drops the weekday and the zone and parses "06 Nov 1994
// 08:49:37". An empty or unreadable value gives an invalid date, which callers have to check.
QDateTime httpDate(const QByteArray& value)
{
    QDateTime d = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
    if (!d.isValid())
        d = QDateTime::fromString(QString::fromLatin1(value).section(QLatin1Char(','), 1).trimmed().remove(QStringLiteral(" GMT")),
                                  QStringLiteral("dd MMM yyyy HH:mm:ss"));
    // This keeps the clock reading and only labels it UTC; the pattern carries no zone, so the
    // time would otherwise count as local.
    if (d.isValid())
        d.setTimeSpec(Qt::UTC);
    return d;
}

// Gives the wait in seconds, from either form of the header: a number or a date. Both are held to
// one day, so a server cannot put off a retry for longer. A negative number is not taken as
// seconds and, being no date either, gives nothing.
std::optional<double> parseRetryAfter(const QByteArray& value, const QDateTime& now)
{
    if (value.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    if (ok && seconds >= 0)
        return std::min(seconds, 86400.0);
    const QDateTime at = httpDate(value);
    if (at.isValid()) {
        // The wait is measured from the server's own Date where there is one, so a wrong clock on
        // this machine does not matter: Date 12:00:00 and Retry-After 12:02:00 give 120. A moment
        // already past gives 0.
        const QDateTime base = now.isValid() ? now : QDateTime::currentDateTimeUtc();
        return std::clamp(double(base.secsTo(at)), 0.0, 86400.0);
    }
    return std::nullopt;
}

// What one run() shares with the workers. The mutex guards the count and the answers; it is held
// by shared pointers, so it lives until the last request is done with it.
struct Batch {
    std::mutex mutex;
    std::condition_variable done;
    int remaining = 0;
    QList<HttpResponse> responses;
};

} // namespace

// The part of a session that lives on one network thread. Its fields are filled before the move to
// that thread; from then on its methods run there, so they need no lock.
struct HttpSession::Worker : QObject {
    QNetworkAccessManager* nam = nullptr;
    QByteArray authorization;
    HttpLimits limits;

    // On this worker's thread while its event loop runs: requests still
    // under way are cancelled and the network access manager is deleted
    // here, so that its own connection thread ends while both loops still
    // deliver what the cancellations send. Deleted once the loop has ended,
    // it crashed that thread now and then (a session closed mid-request).
    void shutDown()
    {
        if (!nam)
            return;
        // Aborting a reply emits its finished signal, whose handler fills the batch slot, so a
        // caller still waiting in run() is woken rather than left hanging.
        const QList<QNetworkReply*> replies = nam->findChildren<QNetworkReply*>();
        for (QNetworkReply* reply : replies)
            reply->abort();
        delete nam;
        nam = nullptr;
    }

    // Sends one request and returns at once; the answer goes to slot `index` through finish().
    // Timers and handlers hang on the reply and go with it. `attempt` is 0 for a first try and 1
    // for the single repeat.
    void start(const HttpRequest& request, int index, const std::shared_ptr<Batch>& batch, int attempt = 0)
    {
        // Made at first use and not in the constructor, because the manager must belong to the
        // thread that uses it.
        if (!nam) {
            nam = new QNetworkAccessManager(this);
            // Under this policy a redirect waits until the handler below emits redirectAllowed, so
            // none is followed unchecked.
            nam->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
        }
        QNetworkRequest req(request.url);
        req.setTransferTimeout(limits.requestTimeoutMs);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        req.setRawHeader("Authorization", authorization);
        // Set after the authorization, so a request's own header of the same name replaces it.
        for (const auto& [name, value] : request.headers)
            req.setRawHeader(name, value);

        QIODevice* upload = nullptr;
        if (!request.uploadFile.isEmpty()) {
            auto* file = new QFile(request.uploadFile);
            // Even a request that was never sent must fill its slot, or run() would wait for ever.
            if (!file->open(QIODevice::ReadOnly)) {
                delete file;
                HttpResponse r;
                r.networkError = true;
                r.errorString = QStringLiteral("The file to send cannot be read");
                finish(batch, index, r);
                return;
            }
            req.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
            upload = file;
        }
        QNetworkReply* reply = upload ? nam->sendCustomRequest(req, request.verb, upload)
                                      : nam->sendCustomRequest(req, request.verb, request.body);
        // The reply reads the file while it sends, so the file has to live as long as the reply
        // and is deleted with it.
        if (upload)
            upload->setParent(reply);

        // Collects the answer across the handlers. A handler that gives up sets errorString before
        // it calls abort(), because the finished handler runs from within that call and tells a
        // deliberate stop from other failures by this text.
        auto state = std::make_shared<HttpResponse>();
        std::shared_ptr<QFile> sink;
        if (!request.downloadFile.isEmpty())
            sink = std::make_shared<QFile>(request.downloadFile);
        const QUrl original = request.url;
        const qint64 cap = sink ? limits.maxDownloadBytes : limits.maxBodyBytes;

        connect(reply, &QNetworkReply::redirected, reply, [reply, original, state](const QUrl& target) {
            // Only to the same host, and only over HTTPS (loopback excepted).
            const bool sameHost = target.host().compare(original.host(), Qt::CaseInsensitive) == 0
                                  && target.port(original.scheme() == QLatin1String("https") ? 443 : 80)
                                         == original.port(original.scheme() == QLatin1String("https") ? 443 : 80);
            const bool secure = target.scheme() == QLatin1String("https")
                                || (target.scheme() == QLatin1String("http") && QHostAddress(target.host()).isLoopback());
            if (sameHost && secure) {
                emit reply->redirectAllowed();
            } else {
                state->errorString = QStringLiteral("The server redirected to another place, which is refused");
                reply->abort();
            }
        });
        // Only notes the reason. As nothing here tells the reply to ignore the errors, Qt fails
        // the connection by itself.
        connect(reply, &QNetworkReply::sslErrors, reply, [state](const QList<QSslError>& errors) {
            QStringList texts;
            for (const QSslError& e : errors)
                texts.append(e.errorString());
            state->errorString = QStringLiteral("The server's certificate is not trusted: ") + texts.join(QStringLiteral("; "));
        });
        // A server that trickles a byte now and then never meets the transfer time-out.
        auto* deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, reply, [reply, state] {
            state->errorString = QStringLiteral("The server did not finish answering in time");
            reply->abort();
        });
        // Listings, locks and folder changes are control requests too.
        static const QList<QByteArray> controlVerbs{"PROPFIND", "LOCK", "UNLOCK", "MKCOL", "MOVE"};
        const bool control = request.control || controlVerbs.contains(request.verb);
        // A control request gets the shorter of the two deadlines: with 60 s for control and 600 s
        // for a request, a PROPFIND has 60 s and an unmarked GET 600 s.
        deadline->start(control ? std::min(limits.controlDeadlineMs, limits.requestDeadlineMs) : limits.requestDeadlineMs);
        auto received = std::make_shared<qint64>(0);
        // Reading stops at the cap: an answer that says it is larger is not
        // read at all, and no more than a little is buffered ahead of us.
        reply->setReadBufferSize(1024 * 1024);
        // Stops an oversized answer as soon as its headers are in. One that states no length is
        // caught by the running count in the readyRead handler.
        connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, cap] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > cap) {
                state->errorString = QStringLiteral("The server's answer is larger than allowed");
                reply->abort();
            }
        });
        auto sent = std::make_shared<qint64>(0);
        // A trickle slower than the minimum rate is cut at the end of a
        // window; the first window starts with the first byte (a request
        // waiting for a connection moves none).
        auto* rate = new QTimer(reply);
        // At least 1 ms, since a timer of 0 would fire on every turn of the event loop.
        const int window = std::max(1, limits.rateWindowMs);
        // Starts the timer only when it is not running: later bytes must not restart the window,
        // or a steady trickle would push its end away for ever.
        const auto moving = [rate, window] {
            if (!rate->isActive())
                rate->start(window);
        };
        // Qt reports the total sent so far, not the step, so the largest value is kept and nothing
        // is added up. A report of 0 bytes does not open the window.
        connect(reply, &QNetworkReply::uploadProgress, reply, [sent, moving](qint64 bytes, qint64) {
            *sent = std::max(*sent, bytes);
            if (bytes > 0)
                moving();
        });
        connect(reply, &QNetworkReply::readyRead, reply, moving);
        auto movedBefore = std::make_shared<qint64>(0);
        // Compares the totals at the two ends of a window, both directions together. With a
        // minimum of 4096 and 10000 bytes at the last check, 12000 now means 2000 moved and the
        // request is cut; 15000 passes and becomes the new mark.
        connect(rate, &QTimer::timeout, reply, [reply, state, received, sent, movedBefore, minimum = limits.minimumBytesPerWindow] {
            const qint64 moved = *received + *sent;
            if (moved - *movedBefore < minimum) {
                state->errorString = QStringLiteral("The server is answering too slowly");
                reply->abort();
                return;
            }
            *movedBefore = moved;
        });
        connect(reply, &QNetworkReply::readyRead, reply, [reply, state, sink, cap, received] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QByteArray chunk = reply->readAll();
            *received += chunk.size();
            if (*received > cap) {
                state->errorString = QStringLiteral("The server's answer is larger than allowed");
                reply->abort();
                return;
            }
            // Only the body of a 200 goes to the file. The text of an error answer is kept in
            // `body`, where it cannot pass for the wanted content.
            if (sink && status == 200) {
                // Opened with the first chunk, so a refused request does not truncate anything,
                // and readable and writable by the owner alone.
                if (!sink->isOpen() && !sink->open(QIODevice::WriteOnly | QIODevice::Truncate, QFile::ReadOwner | QFile::WriteOwner)) {
                    state->errorString = QStringLiteral("The downloaded file cannot be written");
                    reply->abort();
                    return;
                }
                if (sink->write(chunk) != chunk.size()) {
                    state->errorString = QStringLiteral("The downloaded file cannot be written");
                    reply->abort();
                }
                return;
            }
            state->body += chunk;
        });
        // Runs once per attempt, however the reply ended, and either starts the repeat or fills
        // the slot.
        connect(reply, &QNetworkReply::finished, this, [this, reply, state, sink, batch, index, received, request, attempt] {
            reply->deleteLater();
            HttpResponse& r = *state;
            // A kept-alive connection the server closed while idle: sent again once, on a new one.
            if (reply->error() == QNetworkReply::RemoteHostClosedError && *received == 0 && attempt == 0
                && r.errorString.isEmpty() && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0) {
                // The slot is not counted down here; the second attempt fills it. That attempt
                // builds a new state and file object, and its `attempt` of 1 rules out a third.
                start(request, index, batch, attempt + 1);
                return;
            }
            // Picks up bytes that came in after the last readyRead.
            const QByteArray rest = reply->readAll();
            if (!rest.isEmpty()) {
                if (sink && sink->isOpen())
                    sink->write(rest);
                else
                    r.body += rest;
            }
            if (sink && sink->isOpen())
                sink->close();
            r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            r.etag = reply->rawHeader("ETag");
            r.lockToken = reply->rawHeader("Lock-Token");
            r.date = httpDate(reply->rawHeader("Date"));
            r.lastModified = httpDate(reply->rawHeader("Last-Modified"));
            // Must come after r.date is set, which is the base for a Retry-After given as a date.
            r.retryAfter = parseRetryAfter(reply->rawHeader("Retry-After"), r.date);
            const auto error = reply->error();
            // Qt reports an error for answers like 404 too, so its error code alone does not mean
            // the transport failed. A 404 has a status and no noted reason, and therefore keeps
            // its status.
            const bool transportFailure = r.status == 0 || !r.errorString.isEmpty();
            if (transportFailure && error != QNetworkReply::NoError) {
                // An answer stopped by a handler may already carry 200; with 0 the caller cannot
                // take it for a success.
                r.status = 0;
                r.networkError = true;
                // A cancellation without a noted reason did not come from the handlers above: it
                // is Qt's transfer time-out or the abort in shutDown().
                r.timedOut = error == QNetworkReply::OperationCanceledError && r.errorString.isEmpty();
                r.unavailable = error == QNetworkReply::ConnectionRefusedError || error == QNetworkReply::HostNotFoundError
                                || error == QNetworkReply::TemporaryNetworkFailureError
                                || error == QNetworkReply::NetworkSessionFailedError;
                if (r.errorString.isEmpty())
                    r.errorString = r.timedOut ? QStringLiteral("The server did not answer in time") : reply->errorString();
            } else if (!r.errorString.isEmpty()) {
                // A noted reason counts as a failure even where Qt itself reports no error.
                r.status = 0;
                r.networkError = true;
            }
            // Removes a partial download. Whatever stood at that path before is removed as well
            // when the answer is not a 200, a 304 included.
            if (sink && (r.status != 200))
                QFile::remove(sink->fileName());
            finish(batch, index, r);
        });
    }

    // To be called exactly once per request: a missing call leaves run() waiting, and a second one
    // would bring the count to zero too early.
    static void finish(const std::shared_ptr<Batch>& batch, int index, const HttpResponse& r)
    {
        std::lock_guard lock(batch->mutex);
        batch->responses[index] = r;
        if (--batch->remaining == 0)
            batch->done.notify_all();
    }
};

HttpSession::HttpSession(const QString& user, const QString& password, HttpLimits limits) : m_limits(limits)
{
    const QByteArray authorization = "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
    // There is at least one worker, whatever the limits say, because run() and startTimer() rely
    // on the first.
    for (int i = 0; i < std::max(1, limits.networkThreads); ++i) {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("WebDAV"));
        auto* worker = new Worker;
        worker->limits = limits;
        worker->authorization = authorization;
        worker->moveToThread(thread);
        // Qt still carries out deferred deletions for a thread that has just finished, so the
        // worker is deleted although its loop has ended.
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        thread->start();
        m_threads.append(thread);
        m_workers.append(worker);
    }
}

// The order matters for each thread: shutDown() needs the event loop still running, quit() then
// ends the loop, and the thread object may be deleted only after wait() has seen it stop.
HttpSession::~HttpSession()
{
    for (qsizetype i = 0; i < m_threads.size(); ++i) {
        QThread* thread = m_threads[i];
        Worker* worker = m_workers[i];
        if (QThread::currentThread() == thread)
            worker->shutDown();
        else
            QMetaObject::invokeMethod(worker, [worker] { worker->shutDown(); }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait();
        delete thread;
    }
}

// Blocks until every request has an answer and returns the answers in the order of the requests.
// Failures are reported in the answers and not thrown.
QList<HttpResponse> HttpSession::run(const QList<HttpRequest>& requests)
{
    auto batch = std::make_shared<Batch>();
    if (requests.isEmpty())
        return {};
    // Count and slots are set before anything is queued, since a worker may finish its first
    // request before the loop below ends.
    batch->remaining = int(requests.size());
    batch->responses.resize(requests.size());
    // One request alone goes to the first thread (its connections stay warm).
    const int spread = requests.size() == 1 ? 1 : int(m_workers.size());
    for (int w = 0; w < spread; ++w) {
        Worker* worker = m_workers[w];
        QMetaObject::invokeMethod(
            worker,
            [worker, requests, batch, w, spread] {
                // Deals the requests out in turn: with 5 requests and 2 workers, the first takes
                // 0, 2 and 4 and the second 1 and 3. A worker whose number is past the last
                // request does nothing.
                for (int i = w; i < requests.size(); i += spread)
                    worker->start(requests[i], i, batch);
            },
            Qt::QueuedConnection);
    }
    std::unique_lock lock(batch->mutex);
    // The condition is tested before waiting, so a batch that is already complete does not hang.
    batch->done.wait(lock, [&] { return batch->remaining == 0; });
    return batch->responses;
}

// Calls `fn` on the first worker's thread, first after one interval and then repeatedly until the
// worker is deleted. `fn` must not call run() on the same session: run() queues work for this very
// thread and would block it while waiting for that work.
void HttpSession::startTimer(int intervalMs, std::function<void()> fn)
{
    Worker* worker = m_workers.first();
    QMetaObject::invokeMethod(
        worker,
        [worker, intervalMs, fn = std::move(fn)] {
            // Created inside the queued call because a timer has to be started on the thread it
            // belongs to.
            auto* timer = new QTimer(worker);
            QObject::connect(timer, &QTimer::timeout, worker, fn);
            timer->start(intervalMs);
        },
        Qt::QueuedConnection);
}

// Meant for answers that failed: it does not test for success, so a 200 would end up as
// ServerRejectedRequest. `what` names the operation at the start of the message. A status of 0
// means no usable answer came, and only `unavailable` separates being offline from other failures.
Error errorFor(const HttpResponse& r, const QString& what)
{
    const QString prefix = what + QStringLiteral(": ");
    if (r.status == 0) {
        if (r.unavailable)
            return makeError(ErrorCode::NetworkUnavailable, prefix + r.errorString);
        return makeError(ErrorCode::NetworkFailure, prefix + r.errorString);
    }
    const QString status = QStringLiteral("HTTP %1").arg(r.status);
    switch (r.status) {
    case 401:
    case 403:
        return makeError(ErrorCode::NotAuthenticated, prefix + QStringLiteral("the server refused the user name or password (%1)").arg(status));
    case 404:
        return makeError(ErrorCode::UnknownItem, prefix + status);
    case 412:
        return makeError(ErrorCode::ServerRecordChanged, prefix + status);
    case 413:
        return makeError(ErrorCode::LimitExceeded, prefix + status);
    case 507:
        return makeError(ErrorCode::QuotaExceeded, prefix + QStringLiteral("the server is out of space"));
    // Retryable even without a Retry-After; the wait is then 2 seconds.
    case 423:
        // Another device holds a lock there for a moment: waited out like the sync lock.
        return makeRetryableError(ErrorCode::ZoneBusy, r.retryAfter.value_or(2),
                                  prefix + QStringLiteral("another device is writing there (%1)").arg(status));
    case 429:
        return r.retryAfter ? makeRetryableError(ErrorCode::RequestRateLimited, *r.retryAfter, prefix + status)
                            : makeError(ErrorCode::RequestRateLimited, prefix + status);
    default:
        break;
    }
    // Takes the 5xx codes other than 507, which has its own case. A 503 with Retry-After 120
    // becomes retryable after 120 seconds; without the header the error carries no wait.
    if (r.status >= 500)
        return r.retryAfter ? makeRetryableError(ErrorCode::ServiceUnavailable, *r.retryAfter, prefix + status)
                            : makeError(ErrorCode::ServiceUnavailable, prefix + status);
    return makeError(ErrorCode::ServerRejectedRequest, prefix + status);
}

// Creates the folders, taking those already there as made. The requests may run side by side on
// several workers, and MKCOL fails when the parent is missing, so a parent and its child belong in
// separate calls, parent first. On failure it throws for the first one in list order; others may
// have been created by then.
void makeFolders(HttpSession& http, const QList<QUrl>& folders, const QString& what)
{
    QList<HttpRequest> requests;
    for (const QUrl& folder : folders)
        requests.append(HttpRequest{"MKCOL", folder, {}, {}, {}, {}});
    const QList<HttpResponse> made = http.run(requests);
    for (int i = 0; i < made.size(); ++i) {
        // 405: it was there already.
        if (made[i].ok() || made[i].status == 405)
            continue;
        // These answers do not tell whether the folder exists, so it is asked for directly; Depth
        // 0 limits the question to the folder itself. If that fails too, the error thrown is the
        // one of the MKCOL.
        if (made[i].status == 403 || made[i].status == 423) {
            const HttpResponse there = http.run(HttpRequest{"PROPFIND", folders[i], {{"Depth", "0"}}, {}, {}, {}});
            if (there.ok())
                continue;
        }
        throw errorFor(made[i], what);
    }
}

// Uses the same code as a 5xx answer, so callers handle a garbled answer like a failing server.
Error unreadableAnswer(const QString& what)
{
    return makeError(ErrorCode::ServiceUnavailable, what + QStringLiteral(": the server's answer cannot be read"));
}

// Returns the decoded paths of a PROPFIND answer in document order, the listed folder's own among
// them. Elements are matched by namespace and not by prefix, as servers choose their prefixes
// freely.
QStringList propfindHrefs(const QByteArray& body, const QString& what)
{
    QStringList out;
    QXmlStreamReader xml(body);
    bool multistatus = false;
    int responses = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const bool dav = xml.namespaceUri() == QLatin1String("DAV:");
        if (!multistatus) {
            // The first element decides: an HTML page sent with a success status, for instance, is
            // refused here instead of passing for an empty folder.
            if (!dav || xml.name() != QLatin1String("multistatus"))
                throw unreadableAnswer(what);
            multistatus = true;
        } else if (dav && xml.name() == QLatin1String("response")) {
            ++responses;
        } else if (dav && xml.name() == QLatin1String("href")) {
            const QString text = xml.readElementText().trimmed();
            // Some servers give full URLs, most give paths.
            const QUrl url(text);
            out.append(QUrl::fromPercentEncoding((url.isRelative() ? text : url.path(QUrl::FullyEncoded)).toUtf8()));
        }
    }
    // A listing always holds the folder itself; a cut one does not end well.
    if (xml.hasError() || !multistatus || responses == 0)
        throw unreadableAnswer(what);
    return out;
}

} // namespace platform::cloud::webdav
