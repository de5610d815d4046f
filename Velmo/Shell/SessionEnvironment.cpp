/*
 * Settles whether and how the program can start on this display, then prepares logging and fonts.
 * decideSession only reads the environment it is given and puts its findings in a SessionDecision;
 * applySessionDecision prints and exports them. xServerAnswers goes further and tries a real
 * connection, since a DISPLAY that is set may still lead nowhere.
 */
#include "Velmo/Shell/SessionEnvironment.h"

#include <QFontDatabase>
#include <QLoggingCategory>
#include <QThreadPool>

#include <xcb/xcb.h>

#include <cstdio>

SessionDecision decideSession(const QProcessEnvironment& environment)
{
    SessionDecision decision;
    const QString requested = environment.value(QStringLiteral("QT_QPA_PLATFORM"));
    // Options may follow a colon: "minimal:enable_fonts" gives the name "minimal", and the full
    // string is kept as the platform. A request such as "wayland" becomes "xcb".
    const QString name = requested.section(QLatin1Char(':'), 0, 0);
    const bool testPlatform = name == QLatin1String("offscreen") || name == QLatin1String("minimal");
    decision.platform = testPlatform ? requested.toUtf8() : QByteArrayLiteral("xcb");
    if (testPlatform)
        return decision;

    // Either sign is enough, so a session whose type is not set is still recognised by its Wayland
    // display.
    const bool wayland = environment.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1String("wayland")
        || !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    if (environment.value(QStringLiteral("DISPLAY")).isEmpty()) {
        decision.canStart = false;
        decision.warning = wayland
            ? QStringLiteral("Velmo needs an X11 session: this Wayland session offers no X server (DISPLAY is not "
                             "set; XWayland may be turned off).")
            : QStringLiteral("Velmo needs an X11 session: no X server was found (DISPLAY is not set).");
        return decision;
    }
    if (wayland) {
        decision.warning = QStringLiteral(
            "This is a Wayland session. Velmo runs through XWayland and sees only copies made in X11 applications: "
            "copies made in Wayland applications are not seen. Global shortcuts, paste into other applications and "
            "source-application detection work only with X11 applications.");
    }
    return decision;
}

bool applySessionDecision(const SessionDecision& decision)
{
    if (!decision.warning.isEmpty())
        std::fprintf(stderr, "Velmo: %s\n", qPrintable(decision.warning));
    if (!decision.canStart)
        return false;
    // Reached only when the program can start; a refused start leaves the environment as it was.
    qputenv("QT_QPA_PLATFORM", decision.platform);
    return true;
}

bool xServerAnswers(const QByteArray& platform, QString* reason)
{
    // The test platforms need no X server.
    if (platform != "xcb")
        return true;
    const QByteArray display = qgetenv("DISPLAY");
    xcb_connection_t* connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    // xcb_connect returns a connection object even on failure, so the error is read from it, and
    // before the disconnect, which frees it.
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error == 0)
        return true;
    if (reason) {
        *reason = QStringLiteral("Velmo needs an X11 session: no X server answers at DISPLAY=%1%2.")
                      .arg(QString::fromLocal8Bit(display),
                           error == XCB_CONN_CLOSED_PARSE_ERR ? QStringLiteral(" (not a display name)")
                                                              : QStringLiteral(" (is the display closed, or is "
                                                                               "access to it not granted?)"));
    }
    return false;
}

// Warnings and critical lines are not touched by these rules.
void quietenLogging()
{
    // QT_LOGGING_RULES is applied after these rules, so it can turn lines back on.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
}

// The list of families is dropped; the call is made for the loading it sets off.
void readFontDatabaseInBackground(QThreadPool& pool)
{
    // QFontDatabase is thread-safe: a window that needs it first waits for this read.
    pool.start([] { QFontDatabase::families(); });
}
