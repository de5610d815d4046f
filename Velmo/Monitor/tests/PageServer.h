/*
 * Listens on a free loopback port and answers HTTP requests with one fixed response, recording
 * each request before replying. Connections are handled by signals, so the test's event loop has
 * to run.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <memory>

namespace monitortest {

// A one-page HTTP server on loopback that remembers the requests it got.
class PageServer : public QObject {
public:
    explicit PageServer(QByteArray response)
        : m_response(std::move(response))
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Shared by the slot's calls for this socket, since a request may arrive in
                // pieces. Nothing is answered before the blank line that ends the headers.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    if (!buffer->contains("\r\n\r\n"))
                        return;
                    requests.append(*buffer);
                    socket->write(m_response);
                    // Qt closes the socket only after the pending response has been written.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url(const QString& path = QStringLiteral("/page?token=private")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    QList<QByteArray> requests;

private:
    QTcpServer m_server;
    QByteArray m_response;
};

// The length counts bytes, not characters. Each extra header has to bring its own line ending.
inline QByteArray page(const QByteArray& body, const QByteArray& extraHeaders = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n" + extraHeaders
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace monitortest
