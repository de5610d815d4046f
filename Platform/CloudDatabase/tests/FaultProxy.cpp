/*
 * Accepts local connections and pairs each with a socket to the upstream port, copying bytes both
 * ways until a chunk from the client meets the fault set at that moment. That chunk is not
 * forwarded; answerWithFault deals with it and marks a stalled or trickling client by a property
 * on its socket. The read handler and clearFault look at those properties later, so the state of a
 * connection lives on the socket, while the fault and the counter belong to the proxy.
 */
#include "Platform/CloudDatabase/tests/FaultProxy.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace clouddbtest {

FaultProxy::FaultProxy(quint16 upstreamPort) : m_upstream(upstreamPort)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &FaultProxy::accept);
}

FaultProxy::~FaultProxy() = default;

void FaultProxy::clearFault()
{
    m_fault.reset();
    // Stalled connections end now; the client sees them closed.
    for (QTcpSocket* s : findChildren<QTcpSocket*>()) {
        if (s->property("stalled").toBool())
            s->abort();
    }
}

void FaultProxy::accept()
{
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        // The server would otherwise own the socket; clearFault finds stalled clients among the
        // proxy's own children.
        client->setParent(this);
        auto* upstream = new QTcpSocket(client);
        upstream->connectToHost(QHostAddress::LocalHost, m_upstream);
        QPointer<QTcpSocket> c = client;
        QPointer<QTcpSocket> u = upstream;
        // Holds what the client sends before the upstream connection is up. Both handlers share
        // it, and the connected handler writes it out in one go.
        auto pending = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::readyRead, this, [this, c, u, pending] {
            if (!c)
                return;
            // Later bytes on such a connection are read and dropped, so they neither reach the
            // upstream nor count as another faulted request.
            if (c->property("stalled").toBool() || c->property("trickling").toBool()) {
                c->readAll();
                return;
            }
            const QByteArray data = c->readAll();
            if (m_fault
                && (m_fault->onlyRequestsWith.isEmpty()
                    || data.left(data.indexOf('\n')).contains(m_fault->onlyRequestsWith))) {
                answerWithFault(c);
                return;
            }
            if (u->state() == QAbstractSocket::ConnectedState)
                u->write(data);
            else
                *pending += data;
        });
        connect(upstream, &QTcpSocket::connected, this, [u, pending] {
            if (!pending->isEmpty())
                u->write(*pending);
            pending->clear();
        });
        connect(upstream, &QTcpSocket::readyRead, this, [c, u] {
            if (c && u)
                c->write(u->readAll());
        });
        connect(upstream, &QTcpSocket::disconnected, this, [c] {
            if (c)
                c->disconnectFromHost();
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

void FaultProxy::answerWithFault(QTcpSocket* client)
{
    client->readAll();
    ++m_faulted;
    switch (m_fault->kind) {
    case Fault::Kind::Drop:
        client->abort();
        return;
    case Fault::Kind::Stall:
        client->setProperty("stalled", true);
        return;
    case Fault::Kind::Status:
    case Fault::Kind::Trickle:
        break;
    }
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(m_fault->status) + " Fault\r\n";
    if (!m_fault->retryAfter.isEmpty())
        answer += "Retry-After: " + m_fault->retryAfter + "\r\n";
    if (!m_fault->body.isEmpty())
        answer += "Content-Type: application/xml; charset=utf-8\r\n";
    answer += "Content-Length: " + QByteArray::number(m_fault->body.size()) + "\r\nConnection: close\r\n\r\n";
    if (m_fault->kind == Fault::Kind::Status) {
        client->write(answer + m_fault->body);
        client->disconnectFromHost();
        return;
    }
    // The head at once, then the body a byte at a time.
    client->write(answer);
    client->setProperty("trickling", true);
    // The timer is the client's child, so it ends when a client that hangs up is deleted. The body
    // is captured by copy and outlives clearFault. With a 3 byte body and 5000 ms, bytes go out at
    // 5, 10 and 15 seconds, and the last one also closes the connection.
    auto* timer = new QTimer(client);
    auto sent = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, client, [client, timer, body = m_fault->body, sent] {
        client->write(body.mid((*sent)++, 1));
        if (*sent >= body.size()) {
            timer->stop();
            client->disconnectFromHost();
        }
    });
    timer->start(m_fault->trickleIntervalMs);
}

} // namespace clouddbtest
