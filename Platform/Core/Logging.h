#pragma once

#include <QDateTime>
#include <QList>
#include <QLoggingCategory>
#include <QString>

// Logging categories are named "subsystem.category", e.g. "app.velmo.Velmo.AppDelegate".
// Declare one per component:
//   VELMO_LOGGING_CATEGORY(lcRepair, "VelmoKit.ExternalBinaryDataRepair")
#define VELMO_LOGGING_CATEGORY(fn, name) Q_LOGGING_CATEGORY(fn, name, QtInfoMsg)

namespace platform::logging {

// One line of the in-memory log.
struct LogLine {
    QDateTime time;      // UTC
    QtMsgType type = QtInfoMsg;
    QString category;
    QString message;

    // "2024-05-01T10:00:00.123Z info app.velmo.Velmo.AppDelegate: message"
    QString formatted() const;
};

// Installs a Qt message handler that keeps the most recent `capacity` lines
// in a ring and then passes every message on to the handler that was
// installed before it. Safe to call more than once (later calls only change
// the capacity). Thread-safe.
void installRecentLogBuffer(qsizetype capacity = 5000);

// Lines logged at or after `since` (an invalid time: every kept line), oldest first.
QList<LogLine> recentLines(const QDateTime& since = {});

// Drops every kept line (tests).
void clearRecentLines();

QString levelName(QtMsgType type);

} // namespace platform::logging
