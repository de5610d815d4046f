#pragma once

#include <QProcessEnvironment>
#include <QString>

class QThreadPool;

// What the process environment means for starting Velmo, decided before Qt
// starts.
struct SessionDecision {
    QByteArray platform;   // the Qt platform to use ("xcb", or a test platform)
    QString warning;       // said once on standard error; empty: nothing to say
    bool canStart = true;  // false: say `warning` and exit 1
};

// Velmo watches the X11 clipboard, grabs keys on the X11 root window and
// posts key events with XTest, so it runs on Qt's xcb platform whatever
// QT_QPA_PLATFORM asks (only the offscreen and minimal test platforms are
// kept), and needs a DISPLAY.
SessionDecision decideSession(const QProcessEnvironment& environment);

// Applies a decision: sets QT_QPA_PLATFORM, prints the warning. False when
// Velmo cannot start.
bool applySessionDecision(const SessionDecision& decision);

// On the xcb platform: whether the X server that DISPLAY names takes a
// connection. Checked before the application object is made, which aborts
// without one. False with the reason in `reason`.
bool xServerAnswers(const QByteArray& platform, QString* reason);

// Info and debug lines stay off unless QT_LOGGING_RULES turns them on.
void quietenLogging();

// Reads the font database (fontconfig's configuration and caches) on a
// thread of `pool`, so that the first window finds it read. After the
// application object is made; the pool must end before it goes.
void readFontDatabaseInBackground(QThreadPool& pool);
