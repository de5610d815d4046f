#pragma once

// An HTTPS server on 127.0.0.1 for the transport and controller tests, with
// the self-signed certificate kept beside the tests. Only transports built
// with clientConfiguration() trust it.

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

    LoopbackHttpsServer();
    bool start();
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    QUrl url(const QString& path = QStringLiteral("/api/release_manager/whats_new/app.velmo.Velmo.json")) const;
    QList<Request> requests() const { return m_requests; }
    int requestCount() const { return int(m_requests.size()); }

    // Trusts only the test certificate.
    static QSslConfiguration clientConfiguration();
    static QSslCertificate certificate();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Handler m_handler;
    QList<Request> m_requests;
    QSslKey m_key;
};
