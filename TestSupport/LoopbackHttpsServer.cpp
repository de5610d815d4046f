/*
 * Answers HTTP requests on the loopback interface, over TLS or in plain text, with whatever the
 * installed handler returns. Each accepted connection gets a socket and a byte buffer of its own;
 * arriving bytes collect there until a whole request can be cut off the front, recorded, handed to
 * the handler and answered. Everything is driven by socket signals, so the owning thread's event
 * loop must run for a client to get its reply.
 */
#include "LoopbackHttpsServer.h"

#include <QFile>
#include <QHostAddress>
#include <QSslSocket>

namespace {

QByteArray readTestFile(const char* name)
{
    QFile file(QStringLiteral(VELMO_TEST_SUPPORT_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test file %s", name);
    return file.readAll();
}

} // namespace

QByteArray LoopbackHttpsServer::Request::header(const QByteArray& name) const
{
    // The first match wins when a name is repeated; a missing header and an empty one both give an
    // empty value, which hasHeader() tells apart.
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

bool LoopbackHttpsServer::Request::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

LoopbackHttpsServer::LoopbackHttpsServer(Scheme scheme)
    : m_scheme(scheme)
    , m_key(readTestFile("loopback-key.pem"), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey)
{
    // Until setHandler() is called, a request gets a 404 with "Content-Length: 0".
    m_handler = [](const Request&) { return Response{404, "Not Found", {}, {}, true}; };
}

bool LoopbackHttpsServer::start(quint16 port)
{
    // Port 0 lets the system pick a free port, which origin() then reads back through
    // serverPort().
    return listen(QHostAddress::LocalHost, port);
}

QString LoopbackHttpsServer::origin() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_scheme == Scheme::https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(serverPort());
}

QUrl LoopbackHttpsServer::url(const QString& path) const
{
    return QUrl(origin() + path);
}

QSslCertificate LoopbackHttpsServer::certificate()
{
    static const QSslCertificate cert(readTestFile("loopback-cert.pem"), QSsl::Pem);
    return cert;
}

QSslConfiguration LoopbackHttpsServer::clientConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the system's authorities rather than adding to them.
    configuration.setCaCertificates({certificate()});
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

void LoopbackHttpsServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const bool tls = m_scheme == Scheme::https;
    if (tls)
        socket->setLocalCertificate(certificate());
    if (tls) {
        socket->setPrivateKey(m_key);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificate
    }
    auto buffer = std::make_shared<QByteArray>();
    // The signal comes from the socket itself, so deletion waits for the event loop.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        // One read may bring part of a request or several at once, so the loop runs until the
        // buffer holds no complete one.
        while (true) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            Request request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            }
            // Without the header this is 0, and the request ends at the blank line. With `end` at
            // 60 and a length of 5, the body starts at 64 and 69 bytes are needed.
            const qsizetype length = request.header("Content-Length").toLongLong();
            if (buffer->size() < end + 4 + length)
                return; // the rest of the body is still on its way
            request.body = buffer->mid(end + 4, length);
            buffer->remove(0, end + 4 + length);
            // Recorded before the handler runs, so requestCount() already includes this request
            // there.
            m_requests.append(request);
            const Response response = m_handler(request);
            QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
            for (const auto& h : response.headers)
                out += h.first + ": " + h.second + "\r\n";
            if (response.announceLength)
                out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            else
                out += "Connection: close\r\n";
            out += "\r\n";
            out += response.body;
            socket->write(out);
            if (!response.announceLength) {
                // Closes only after the pending bytes are written; the close marks the end of the
                // body for the client.
                socket->disconnectFromHost();
                return;
            }
        }
    });
    if (tls)
        socket->startServerEncryption();
}
