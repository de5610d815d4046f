#pragma once

// Blocking HTTP for the WebDAV back end: requests run in parallel on a
// network thread of their own (one QNetworkAccessManager, kept-alive
// connections) while the calling worker thread waits for all of them.

#include "Platform/CloudDatabase/CloudError.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace platform::cloud::webdav {

struct HttpRequest {
    QByteArray verb;
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString uploadFile;    // sent as the body when set
    QString downloadFile;  // the body is written here when set (and the status is 200)
    bool control = false;  // a small control file or listing: the short whole-request limit
};

struct HttpResponse {
    int status = 0;  // 0: no response (see error)
    QByteArray body;
    QByteArray etag;
    QByteArray lockToken;
    QDateTime date;
    QDateTime lastModified;
    std::optional<double> retryAfter;
    bool networkError = false;
    bool timedOut = false;
    bool unavailable = false;  // no route, refused, host not found
    QString errorString;
    bool ok() const { return status >= 200 && status < 300; }
};

struct HttpLimits {
    int requestTimeoutMs = 30000;   // without a byte moving
    int requestDeadlineMs = 600000;  // from start to end, however slowly bytes come
    int controlDeadlineMs = 60000;   // the same for control requests
    // A request still running after a window that moved fewer bytes than
    // this in it (a server that trickles) is cut.
    int rateWindowMs = 30000;
    qint64 minimumBytesPerWindow = 4096;
    int networkThreads = 3;
    qint64 maxBodyBytes = 64 * 1024 * 1024;
    qint64 maxDownloadBytes = 512LL * 1024 * 1024;
};

class HttpSession {
public:
    HttpSession(const QString& user, const QString& password, HttpLimits limits);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Runs every request (at most a few at a time per host) and returns the
    // responses in order. Never called on the network thread.
    QList<HttpResponse> run(const QList<HttpRequest>& requests);
    HttpResponse run(const HttpRequest& request) { return run(QList<HttpRequest>{request}).first(); }

    // Calls `fn` on the network thread every `intervalMs` until the session ends.
    void startTimer(int intervalMs, std::function<void()> fn);

    const HttpLimits& limits() const { return m_limits; }

private:
    struct Worker;
    HttpLimits m_limits;
    // Each network thread keeps a few connections to the host; requests are spread over them.
    QList<QThread*> m_threads;
    QList<Worker*> m_workers;
};

// The service error for a failed response (`what` names the request for the message).
Error errorFor(const HttpResponse& response, const QString& what);

// Makes the folders (MKCOL, all at once) that are not there yet; throws the
// service error (`what` names them) for one that is still missing. A folder
// another client made at the same moment counts as made: Apache refuses the
// loser of that race with 403, which alone would read as a refused password,
// or with 423 while the winner holds its lock.
void makeFolders(HttpSession& http, const QList<QUrl>& folders, const QString& what);

// The hrefs (decoded paths) of a PROPFIND multistatus body. A body that is
// not a whole multistatus (cut short, garbage, another document) throws a
// transient service error (`what` names the request): it never reads as an
// empty folder.
QStringList propfindHrefs(const QByteArray& body, const QString& what);

// The transient error of an answer whose body cannot be read (`what` names
// the request or file).
Error unreadableAnswer(const QString& what);

} // namespace platform::cloud::webdav
