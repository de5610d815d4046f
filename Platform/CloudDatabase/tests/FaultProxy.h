#pragma once

// A TCP proxy on 127.0.0.1 in front of a test server that, while a fault is
// set, answers requests itself: an HTTP status (with Retry-After and a body), a dropped
// connection, no answer at all, or a status answer whose body is trickled a
// byte at a time (which goes on after the fault is cleared, until the client
// hangs up).
// Runs on the thread that makes it.

#include <QByteArray>
#include <QObject>
#include <QTcpServer>

#include <optional>

class QTcpSocket;

namespace clouddbtest {

class FaultProxy : public QObject {
public:
    struct Fault {
        enum class Kind { Status, Drop, Stall, Trickle };
        Kind kind = Kind::Status;
        int status = 503;
        QByteArray retryAfter;  // empty: no header
        // Only requests whose first line holds this text meet the fault (empty: every one).
        QByteArray onlyRequestsWith;
        // The body of a Status answer (sent as XML).
        QByteArray body;
        // A Trickle answer sends its head at once, then a byte of its body each this often.
        int trickleIntervalMs = 5000;
    };

    explicit FaultProxy(quint16 upstreamPort);
    ~FaultProxy() override;

    quint16 port() const { return m_server.serverPort(); }
    // Every request from now on meets the fault, until cleared.
    void setFault(const Fault& fault) { m_fault = fault; }
    void clearFault();
    int faultedRequests() const { return m_faulted; }

private:
    void accept();
    void answerWithFault(QTcpSocket* client);

    quint16 m_upstream;
    QTcpServer m_server;
    std::optional<Fault> m_fault;
    int m_faulted = 0;
};

} // namespace clouddbtest
