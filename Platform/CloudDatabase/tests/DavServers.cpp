/*
 * Runs a real Apache or rclone WebDAV server as a child process for a test and stops it when the
 * DavServer object goes. start() picks a password and calls launch() up to three times; each
 * launch uses a newly probed port and its own numbered folder, writes the configuration, starts
 * the process and succeeds only once waitForPort() gets a connection. The overload without a root
 * needs GoogleTest and turns a null result into a test failure.
 */
#include "Platform/CloudDatabase/tests/DavServers.h"

#ifndef VELMO_DAV_SERVERS_WITHOUT_GTEST
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>
#endif

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QEventLoop>
#include <QUuid>

namespace clouddbtest {

// Port 0 lets the system choose. The probe closes on return, so another program can take the port
// before the server binds it; the repeated attempts in start() cover that. Returns 0 when no port
// could be had, which makes launch() give up.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool waitForPort(quint16 port, const QProcess* process, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Checked on each round, so a server that exits early, for instance over its
        // configuration, ends the wait at once instead of using up the timeout. A null process
        // skips the check.
        if (process && process->state() == QProcess::NotRunning)
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        // Refused at once: not listening yet.
        socket.abort();
        // The pause runs an event loop instead of sleeping, because QProcess learns of its child's
        // end through events. Other events of this thread are handled here too.
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return false;
}

namespace {

// True only if all bytes were accepted; a partial write counts as a failure.
bool writeText(const QString& path, const QByteArray& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Counts launches, not running servers, so a repeated attempt never reuses the folder of a failed
// one in this process.
int s_servers = 0;

} // namespace

#ifndef VELMO_DAV_SERVERS_WITHOUT_GTEST
std::unique_ptr<DavServer> DavServer::start(Kind kind)
{
    QString error;
    auto server = start(kind, testsupport::homePath(), &error);
    if (!server)
        ADD_FAILURE() << qPrintable(error);
    return server;
}
#endif

std::unique_ptr<DavServer> DavServer::start(Kind kind, const QString& root, QString* error)
{
    std::unique_ptr<DavServer> server(new DavServer);
    // Id128 gives 32 hexadecimal digits without braces or dashes. The password stays the same over
    // the attempts.
    server->m_password = QUuid::createUuid().toString(QUuid::Id128);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (server->launch(kind, root, error))
            return server;
    }
    // A reason already written by launch(), such as a missing htpasswd, is kept; the general
    // message fills in only when there is none.
    if (error && error->isEmpty())
        *error = QStringLiteral("The %1 WebDAV server did not start").arg(kind == Kind::Apache ? QStringLiteral("Apache") : QStringLiteral("rclone"));
    return nullptr;
}

bool DavServer::writePassword(bool create, QString* error)
{
    QProcess htpasswd;
    // With -c the file is made anew, without it the user's entry in the existing file is replaced.
    // -i reads the password from standard input and -B selects bcrypt.
    htpasswd.start(QStringLiteral("htpasswd"), {create ? QStringLiteral("-icB") : QStringLiteral("-iB"),
                                                m_root + QStringLiteral("/htpasswd"), m_user});
    if (!htpasswd.waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("htpasswd is missing (apache2-utils)");
        return false;
    }
    htpasswd.write(m_password.toUtf8() + '\n');
    // Ends the input, so htpasswd does not wait for more.
    htpasswd.closeWriteChannel();
    return htpasswd.waitForFinished(30000) && htpasswd.exitCode() == 0;
}

bool DavServer::changePassword()
{
    // rclone gets its password through the environment when it starts, so a running one cannot be
    // given another.
    if (m_kind != Kind::Apache)
        return false;
    m_password = QUuid::createUuid().toString(QUuid::Id128);
    return writePassword(false, nullptr);
}

bool DavServer::launch(Kind kind, const QString& root, QString* error)
{
    m_kind = kind;
    // A failed attempt may have left its process behind, and a QProcess cannot be started again
    // while it runs. With nothing running, both calls do nothing.
    m_process.kill();
    m_process.waitForFinished(5000);
    m_port = freePort();
    if (m_port == 0)
        return false;
    m_root = root + QStringLiteral("/dav-server-%1").arg(++s_servers);
    QDir().mkpath(m_root);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_root + QStringLiteral("/server.log"));

    if (kind == Kind::Apache) {
        m_data = m_root + QStringLiteral("/www/sync");
        QDir().mkpath(m_data);
        if (!writePassword(true, error))
            return false;
        // %1 is the port and %2 the server's folder, so the lock database, logs and password file
        // all stay below m_root. The module paths are relative to ServerRoot.
        const QString conf = QStringLiteral(R"(ServerRoot /usr/lib/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:%1
PidFile %2/httpd.pid
ErrorLog %2/error.log
LogLevel warn
LoadModule mpm_event_module modules/mod_mpm_event.so
LoadModule authz_core_module modules/mod_authz_core.so
LoadModule authn_core_module modules/mod_authn_core.so
LoadModule authn_file_module modules/mod_authn_file.so
LoadModule auth_basic_module modules/mod_auth_basic.so
LoadModule authz_user_module modules/mod_authz_user.so
LoadModule dav_module modules/mod_dav.so
LoadModule dav_fs_module modules/mod_dav_fs.so
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 60
DocumentRoot %2/www
DavLockDB %2/davlock
<Directory %2/www>
  Dav On
  AuthType Basic
  AuthName "Velmo sync"
  AuthUserFile %2/htpasswd
  Require valid-user
</Directory>
)")
                                 .arg(m_port)
                                 .arg(m_root);
        if (!writeText(m_root + QStringLiteral("/httpd.conf"), conf.toUtf8()))
            return false;
        // -DFOREGROUND keeps Apache from detaching. Otherwise m_process would be a launcher that
        // has already exited, and neither waitForPort() nor the destructor could follow the real
        // server.
        m_process.start(QStringLiteral("/usr/sbin/apache2"),
                        {QStringLiteral("-f"), m_root + QStringLiteral("/httpd.conf"), QStringLiteral("-DFOREGROUND")});
    } else {
        // The parent of this folder is what gets served, so the URL ends in /sync/ for both kinds
        // of server.
        m_data = m_root + QStringLiteral("/data/sync");
        QDir().mkpath(m_data);
        // An empty configuration of its own keeps rclone from reading the one of the user who runs
        // the tests.
        writeText(m_root + QStringLiteral("/rclone.conf"), {});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RCLONE_CONFIG"), m_root + QStringLiteral("/rclone.conf"));
        // Read from the environment, so the password is not in the arguments.
        env.insert(QStringLiteral("RCLONE_USER"), m_user);
        env.insert(QStringLiteral("RCLONE_PASS"), m_password);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral("rclone"), {QStringLiteral("serve"), QStringLiteral("webdav"), m_root + QStringLiteral("/data"),
                                                   QStringLiteral("--addr"), QStringLiteral("127.0.0.1:%1").arg(m_port)});
    }
    if (!m_process.waitForStarted(10000))
        return false;
    if (!waitForPort(m_port, &m_process)) {
        m_process.kill();
        m_process.waitForFinished(5000);
        return false;
    }
    m_url = QUrl(QStringLiteral("http://127.0.0.1:%1/sync/").arg(m_port));
    return true;
}

DavServer::~DavServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        // Asking first lets Apache stop its worker processes; killing only the parent could leave
        // them running. The kill is for a server that has not ended after 10 seconds.
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

} // namespace clouddbtest
