#pragma once

// WebDAV servers for the tests, run on 127.0.0.1 with a free port: Apache
// httpd with mod_dav_fs and Basic authentication, or `rclone serve webdav`.
// A server that cannot start fails the test.

#include <QProcess>
#include <QString>
#include <QUrl>

#include <memory>

namespace clouddbtest {

class DavServer {
public:
    enum class Kind { Apache, Rclone };

    // Started and answering, or null (the failure is reported to the test).
    static std::unique_ptr<DavServer> start(Kind kind);
    // The same below `root`, with the reason in `error` (no test needed).
    static std::unique_ptr<DavServer> start(Kind kind, const QString& root, QString* error);
    ~DavServer();

    // A folder on the server that exists and is empty.
    QUrl folderUrl() const { return m_url; }
    quint16 port() const { return m_port; }
    const QString& user() const { return m_user; }
    const QString& password() const { return m_password; }
    // Where the server keeps the files of folderUrl().
    const QString& dataFolder() const { return m_data; }
    // Gives the user a new password, as its owner would on the server
    // (Apache, which reads it at each request); false when it cannot.
    bool changePassword();

private:
    DavServer() = default;
    bool launch(Kind kind, const QString& root, QString* error);
    bool writePassword(bool create, QString* error);

    QProcess m_process;
    Kind m_kind = Kind::Apache;
    QString m_root;
    QString m_data;
    QUrl m_url;
    quint16 m_port = 0;
    QString m_user = QStringLiteral("velmo");
    QString m_password;
};

// A free TCP port on 127.0.0.1 (free when asked).
quint16 freePort();
// True once something accepts connections on the port, false after `timeoutMs`
// or once `process` has ended.
bool waitForPort(quint16 port, const QProcess* process, int timeoutMs = 20000);

} // namespace clouddbtest
