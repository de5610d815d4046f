/*
 * Keeps recent log messages in memory while still passing them to the earlier Qt message handler.
 * Once installed, handler stamps each message, appends it to a shared ring and drops the oldest
 * lines beyond the capacity. A mutex guards the ring for logging, reading and clearing.
 */
#include "Platform/Core/Logging.h"

#include <QMutex>
#include <QMutexLocker>

#include <deque>

namespace platform::logging {

namespace {

struct Ring {
    QMutex mutex;
    std::deque<LogLine> lines;
    qsizetype capacity = 5000;
    QtMessageHandler previous = nullptr;
    bool installed = false;
};

Ring& ring()
{
    static Ring* r = new Ring; // outlives static destruction: messages may arrive late
    return *r;
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Ring& r = ring();
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&r.mutex);
        LogLine line;
        line.time = QDateTime::currentDateTimeUtc();
        line.type = type;
        line.category = QString::fromUtf8(context.category ? context.category : "default");
        line.message = message;
        r.lines.push_back(std::move(line));
        while (qsizetype(r.lines.size()) > r.capacity)
            r.lines.pop_front();
        previous = r.previous;
    }
    // Called after the lock is released, so a previous handler that logs or reads the ring does
    // not deadlock.
    if (previous)
        previous(type, context, message);
}

} // namespace

QString levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return QStringLiteral("debug");
    case QtInfoMsg: return QStringLiteral("info");
    case QtWarningMsg: return QStringLiteral("warning");
    case QtCriticalMsg: return QStringLiteral("error");
    case QtFatalMsg: return QStringLiteral("fault");
    }
    return QStringLiteral("info");
}

QString LogLine::formatted() const
{
    return QStringLiteral("%1 %2 %3: %4")
        .arg(time.toUTC().toString(Qt::ISODateWithMs), levelName(type), category, message);
}

void installRecentLogBuffer(qsizetype capacity)
{
    Ring& r = ring();
    QMutexLocker lock(&r.mutex);
    r.capacity = qMax<qsizetype>(1, capacity);
    while (qsizetype(r.lines.size()) > r.capacity)
        r.lines.pop_front();
    // Installing twice would make handler its own predecessor and recurse without end.
    if (r.installed)
        return;
    r.installed = true;
    // The lock is still held, so a message from another thread waits in handler until the previous
    // handler is stored.
    r.previous = qInstallMessageHandler(handler);
}

QList<LogLine> recentLines(const QDateTime& since)
{
    Ring& r = ring();
    QMutexLocker lock(&r.mutex);
    QList<LogLine> out;
    for (const LogLine& line : r.lines) {
        // An invalid time disables the filter.
        if (!since.isValid() || line.time >= since)
            out.append(line);
    }
    return out;
}

void clearRecentLines()
{
    Ring& r = ring();
    QMutexLocker lock(&r.mutex);
    r.lines.clear();
}

} // namespace platform::logging
