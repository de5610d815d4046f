/*
 * Accepts loopback connections, encrypts them with the test key and certificate, and answers each
 * complete request through a replaceable handler. Requests are recorded before the handler runs,
 * so tests can check afterwards what a client sent. A connection stays open for further requests
 * unless a response leaves its length unannounced. Call start() before url(), since the port is
 * known only then.
 */
#include "LoopbackHttpsServer.h"

#include <QFile>
#include <QHostAddress>
#include <QSslSocket>

namespace {

QByteArray readTestFile(const char* name)
{
    QFile file(QStringLiteral(RELEASE_NOTES_TEST_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test file %s", name);
    return file.readAll();
}

} // namespace

// The first match wins. An absent header and an empty one both give an empty result; hasHeader()
// tells them apart.
QByteArray LoopbackHttpsServer::Request::header(const QByteArray& name) const
{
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

LoopbackHttpsServer::LoopbackHttpsServer()
    : m_key(readTestFile("loopback-key.pem"), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey)
{
    m_handler = [](const Request&) { return Response{404, "Not Found", {}, {}, true}; };
}

bool LoopbackHttpsServer::start()
{
    // Port 0 lets the system pick a free port, so parallel test runs do not collide.
    return listen(QHostAddress::LocalHost, 0);
}

QUrl LoopbackHttpsServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path));
}

QSslCertificate LoopbackHttpsServer::certificate()
{
    static const QSslCertificate cert(readTestFile("loopback-cert.pem"), QSsl::Pem);
    return cert;
}

QSslConfiguration LoopbackHttpsServer::clientConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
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
    socket->setLocalCertificate(certificate());
    socket->setPrivateKey(m_key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificate
    // Shared with the lambda below, which outlives this function: a request may arrive in pieces,
    // and its start waits here for the next read.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        // One read may also hold several requests, so the loop goes on until no complete one is
        // left.
        while (true) {
            // A request ends at its blank line; no body is read, so clients must send requests
            // without one.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            buffer->remove(0, end + 4);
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
            // With no length announced, the closing connection marks the end of the body;
            // disconnectFromHost() first lets the written data drain.
            if (!response.announceLength) {
                socket->disconnectFromHost();
                return;
            }
        }
    });
    socket->startServerEncryption();
}
