#pragma once

// An HTTPS (or plain HTTP) server on 127.0.0.1 for the tests of network
// clients, with the self-signed certificate kept beside it. Only clients built
// with clientConfiguration() trust it. Runs on the thread that made it.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class LoopbackHttpsServer : public QTcpServer {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QByteArray body; // read by Content-Length
        QList<QPair<QByteArray, QByteArray>> headers; // in the order received, names as sent
        QByteArray header(const QByteArray& name) const;
        bool hasHeader(const QByteArray& name) const;
    };
    struct Response {
        int status = 200;
        QByteArray reason = "OK";
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Announce the body with Content-Length; otherwise close the
        // connection after it.
        bool announceLength = true;
    };
    using Handler = std::function<Response(const Request&)>;

    enum class Scheme { https, http };

    explicit LoopbackHttpsServer(Scheme scheme = Scheme::https);
    // Listens on 127.0.0.1, on `port` when given (to come back where it was).
    bool start(quint16 port = 0);
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    QUrl url(const QString& path = QStringLiteral("/api/release_manager/whats_new/app.velmo.Velmo.json")) const;
    // "http(s)://127.0.0.1:<port>"
    QString origin() const;
    QList<Request> requests() const { return m_requests; }
    int requestCount() const { return int(m_requests.size()); }

    // Trusts only the test certificate.
    static QSslConfiguration clientConfiguration();
    static QSslCertificate certificate();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Scheme m_scheme;
    Handler m_handler;
    QList<Request> m_requests;
    QSslKey m_key;
};
