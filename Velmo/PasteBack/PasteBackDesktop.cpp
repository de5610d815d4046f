/*
 * Supplies the X11 side of pasting: it follows the active window to know where a paste goes,
 * records the modifiers of the last press and sends the paste keys. useDesktop hands these to a
 * PasteBackEnvironment as callbacks. The tracker remembers the last active window of another
 * process, so the target survives the panel taking the focus. For terminals that paste PRIMARY,
 * the clipboard's content is lent to that selection, Shift+Insert is sent, and a polling timer
 * gives the earlier content back. The loan is one record for the process, and its generation lets
 * only the newest timer act on it.
 */
#include "Velmo/PasteBack/PasteBackDesktop.h"

#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Desktop/HotKeys.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "Platform/Pasteboard/X11Pasteboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLoggingCategory>
#include <QMimeData>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <xcb/xcb.h>

#include <X11/keysym.h>

Q_LOGGING_CATEGORY(lcPasteTarget, "app.velmo.Velmo.AppDelegate")

using platform::x11::Connection;

// Without an open connection nothing is watched, and target() answers none.
PasteTargetTracker::PasteTargetTracker(Connection* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
{
    if (!m_connection || !m_connection->isOpen())
        return;
    // Watching starts before the first query, so a change between the two is not lost; noting the
    // same window twice does no harm.
    m_handlerId = platform::watchActiveWindow(m_connection, [this] { noteActiveWindow(); });
    noteActiveWindow();
}

// The handler captures this object, so it has to be removed before the object goes.
PasteTargetTracker::~PasteTargetTracker()
{
    if (m_connection && m_handlerId)
        m_connection->removeEventHandler(m_handlerId);
}

// Keeps m_window at the last active window of another process. With an editor active and the panel
// asked for, the active window may read 0 for a moment and then be the panel: the first is ignored
// because of m_awaitingPanel, the second because of its pid, and the editor stays the target.
void PasteTargetTracker::noteActiveWindow()
{
    const quint32 window = platform::activeWindow(m_connection);
    if (window == 0) {
        // No window is active (a click on the desktop): nothing to paste into.
        if (!m_awaitingPanel)
            m_window = 0;
        return;
    }
    // Some window is active again, so the wait is over and a later 0 clears the target.
    m_awaitingPanel = false;
    const platform::RunningApplication app = platform::applicationForWindow(m_connection, window);
    if (app.pid == QCoreApplication::applicationPid())
        return; // our own panel or window
    m_window = window;
}

void PasteTargetTracker::panelWillShow()
{
    // What happened before the panel was asked for counts as it came.
    if (m_connection && m_connection->isOpen())
        m_connection->dispatchPending();
    // Set only after the pending events are handled: set earlier, it would make a queued change to
    // no window be ignored and keep an outdated target.
    m_awaitingPanel = true;
}

// Ends the wait even if no window became active meanwhile; otherwise a later click on the desktop
// would not clear the target.
void PasteTargetTracker::panelHidden()
{
    m_awaitingPanel = false;
}

std::optional<PasteTarget> PasteTargetTracker::target()
{
    if (!m_connection || !m_connection->isOpen())
        return std::nullopt;
    // Focus changes that have arrived but are not yet handled must reach m_window before it is
    // read.
    m_connection->dispatchPending();
    if (m_window == 0)
        return std::nullopt;
    PasteTarget target;
    target.window = m_window;
    target.application = platform::applicationForWindow(m_connection, m_window);
    QString windowClass;
    // WM_CLASS holds two null-terminated strings, the instance and then the class. For xterm and
    // XTerm, index 1 of the split gives XTerm; if the second is missing, the result is empty.
    if (auto p = m_connection->property(m_window, XCB_ATOM_WM_CLASS); p && p->format == 8)
        windowClass = QString::fromLocal8Bit(p->data.split('\0').value(1));
    target.pastesPrimary = pastesPrimarySelection(windowClass);
    // A terminal known by its window class counts even when no desktop entry declares it one.
    target.isTerminal = target.pastesPrimary || isTerminalEmulator(target.application);
    return target;
}

// Compares windows, not applications: another window of the same program counts as inactive.
bool PasteTargetTracker::isActive(const PasteTarget& target) const
{
    return platform::activeWindow(m_connection) == target.window;
}

bool PasteTargetTracker::activate(const PasteTarget& target) const
{
    // A busy desktop's window manager may take a while to hand the focus
    // back; a paste given up too soon reaches nothing.
    const bool ok = platform::activateWindow(m_connection, target.window, 2000);
    if (!ok)
        qCInfo(lcPasteTarget) << "Paste target did not become active";
    return ok;
}

PressModifiers::PressModifiers(QObject* parent)
    : QObject(parent)
{
    // A filter on the application object sees an event before its receiver does, so the modifiers
    // are recorded by the time a handler asks for them.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

PressModifiers::~PressModifiers()
{
    // As a child of the application object, the recorder is deleted during that object's
    // destruction, when instance() is already null.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

// Releases are not recorded, so a chord let go before the request runs still counts. The filter
// returns false throughout, so events go on to their receivers.
bool PressModifiers::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto* key = static_cast<const QKeyEvent*>(event);
        // With Control held and Shift pressed, the event reports Control and the switch below adds
        // Shift, so both are stored.
        Qt::KeyboardModifiers modifiers = key->modifiers();
        // The press of a modifier key itself: held from now on.
        switch (key->key()) {
        case Qt::Key_Shift: modifiers |= Qt::ShiftModifier; break;
        case Qt::Key_Control: modifiers |= Qt::ControlModifier; break;
        case Qt::Key_Alt: modifiers |= Qt::AltModifier; break;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R: modifiers |= Qt::MetaModifier; break;
        default: break;
        }
        // Replaces the old value instead of adding to it: a plain Return after a Ctrl+Shift chord
        // leaves no modifiers.
        m_modifiers = modifiers;
        break;
    }
    case QEvent::MouseButtonPress:
    // A widget gets the second press of a double click as an event type of its own, so it is taken
    // like a press.
    case QEvent::MouseButtonDblClick:
        m_modifiers = static_cast<const QMouseEvent*>(event)->modifiers();
        break;
    default:
        break;
    }
    return false;
}

bool isTerminalEmulator(const platform::RunningApplication& application)
{
    if (application.desktopEntryPath.isEmpty())
        return false;
    const std::optional<platform::DesktopEntry> entry = platform::DesktopEntry::read(application.desktopEntryPath);
    // The list is compared entry by entry, so a longer name that merely contains the word does not
    // match. An entry that cannot be read means no terminal, and the ordinary paste keys are used.
    return entry && entry->value(QStringLiteral("Categories")).split(QLatin1Char(';')).contains(QStringLiteral("TerminalEmulator"));
}

bool pastesPrimarySelection(const QString& windowClass)
{
    static const QStringList classes{QStringLiteral("xterm"), QStringLiteral("uxterm"), QStringLiteral("urxvt"),
                                     QStringLiteral("rxvt"), QStringLiteral("rxvt-unicode"), QStringLiteral("st"),
                                     QStringLiteral("st-256color"), QStringLiteral("eterm"), QStringLiteral("aterm")};
    // Lower-cased first, so XTerm and URxvt match; an empty class matches nothing.
    return classes.contains(windowClass.toLower());
}

namespace {

// PRIMARY lent to a Shift+Insert paste: what it held before, given back
// once the terminal took the lent content (or a few seconds passed).
struct PrimaryLoan {
    bool outstanding = false;
    QList<platform::PasteboardItem> held;
    // The change count of PRIMARY after our own write; a different one later shows that the
    // selection has changed hands.
    qint64 lentCount = 0;
    // The number of transfers served before the keystroke; a higher one later means the lent
    // content was read.
    quint64 servedBefore = 0;
    QDeadlineTimer deadline;
    // Goes up with each paste, so the timer of an earlier paste finds its number outdated and
    // stops.
    quint64 generation = 0;
};

PrimaryLoan& primaryLoan()
{
    static PrimaryLoan loan;
    return loan;
}

void givePrimaryBack(quint64 generation)
{
    PrimaryLoan& loan = primaryLoan();
    if (!loan.outstanding || loan.generation != generation)
        return;
    auto* primary = qobject_cast<platform::X11Pasteboard*>(platform::Pasteboard::primarySelection());
    if (!primary)
        return;
    // With servedBefore at 7, a count of 7 means the terminal has not read yet, and giving PRIMARY
    // back now would make it paste the old content. The check repeats every 20 ms until the count
    // changes or the deadline passes.
    if (primary->servedTransfers() == loan.servedBefore && !loan.deadline.hasExpired()) {
        QTimer::singleShot(20, QCoreApplication::instance(), [generation] { givePrimaryBack(generation); });
        return;
    }
    // The loan ends here even when nothing is given back, so the next paste reads PRIMARY afresh.
    loan.outstanding = false;
    // Another program took PRIMARY since: it is theirs now.
    if (primary->changeCount() != loan.lentCount)
        return;
    try {
        primary->clearContents();
        if (!loan.held.isEmpty())
            primary->writeItems(loan.held);
    } catch (const platform::Error& error) {
        qCWarning(lcPasteTarget) << "Could not give the primary selection back:" << error.localizedDescription();
    }
    loan.held.clear();
}

// What PRIMARY holds now. Our own widgets' selection is read from Qt: this
// thread could not answer its own request.
QList<platform::PasteboardItem> primaryContent(platform::X11Pasteboard& primary)
{
    QClipboard* qtClipboard = QGuiApplication::clipboard();
    if (qtClipboard && qtClipboard->ownsSelection()) {
        if (const QMimeData* data = qtClipboard->mimeData(QClipboard::Selection))
            return platform::Pasteboard::fromMimeData(data)->items();
        return {};
    }
    // The read waits for another program, so the limits keep an owner that does not answer from
    // stalling the paste for long.
    primary.setReadLimits({.perTypeTimeoutMs = 500, .totalTimeoutMs = 1500});
    return primary.items();
}

// The clipboard's content offered as PRIMARY too, then Shift+Insert.
void pasteThroughPrimary()
{
    auto* primary = qobject_cast<platform::X11Pasteboard*>(platform::Pasteboard::primarySelection());
    // Nothing can be lent without this pasteboard, so the terminal pastes what PRIMARY already
    // holds.
    if (!primary) {
        platform::SyntheticKeyboard::postKey(Connection::shared(), XK_Insert, {XK_Shift_L});
        return;
    }
    PrimaryLoan& loan = primaryLoan();
    // A loan still out (one paste of a sequence after another) keeps what
    // PRIMARY held before the first.
    if (!loan.outstanding)
        loan.held = primaryContent(*primary);
    loan.outstanding = true;
    ++loan.generation;
    try {
        primary->clearContents();
        loan.lentCount = primary->writeItems(platform::Pasteboard::general()->items());
    } catch (const platform::Error& error) {
        qCWarning(lcPasteTarget) << "Could not offer the primary selection:" << error.localizedDescription();
        // The clear may have emptied PRIMARY before the error. Taking the present count makes the
        // selection pass as ours, so givePrimaryBack still restores what was held.
        loan.lentCount = primary->changeCount();
    }
    // Read after the write and before the keystroke, so that only later transfers end the wait.
    loan.servedBefore = primary->servedTransfers();
    loan.deadline = QDeadlineTimer(3000);
    platform::SyntheticKeyboard::postKey(Connection::shared(), XK_Insert, {XK_Shift_L});
    const quint64 generation = loan.generation;
    QTimer::singleShot(20, QCoreApplication::instance(), [generation] { givePrimaryBack(generation); });
}

} // namespace

QString accessibilityPermissionPaneName()
{
    return QStringLiteral("XTest");
}

// Blocks in its own event loop until the user answers. Cancelling or closing the box gives false.
bool presentPermissionAlert(QWidget* parent)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QCoreApplication::translate("PasteBack", "Paste"));
    box.setText(QCoreApplication::translate("PasteBack", "Velmo cannot paste into other applications"));
    box.setInformativeText(QCoreApplication::translate(
        "PasteBack", "Pasting types the paste keys through the X11 server's %1 extension, which this session does not "
                     "offer. The items can be copied to the clipboard instead.").arg(accessibilityPermissionPaneName()));
    QPushButton* copy = box.addButton(QCoreApplication::translate("PasteBack", "Copy Instead"), QMessageBox::AcceptRole);
    box.addButton(QCoreApplication::translate("PasteBack", "Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(copy);
    box.exec();
    return box.clickedButton() == copy;
}

// The callbacks hold the tracker by reference, so it has to outlive the environment and every copy
// of it. Members not assigned here keep what the caller gave them.
void useDesktop(PasteBackEnvironment& environment, PasteTargetTracker& tracker)
{
    environment.pasteboard = platform::Pasteboard::general();
    environment.isTrusted = [] { return platform::SyntheticKeyboard::isTrusted(); };
    environment.presentPermissionAlert = [] { return presentPermissionAlert(); };
    environment.pasteTarget = [&tracker] { return tracker.target(); };
    environment.activate = [&tracker](const PasteTarget& target) { return tracker.activate(target); };
    environment.isActive = [&tracker](const PasteTarget& target) { return tracker.isActive(target); };
    environment.postPaste = [](const PasteTarget& target) {
        try {
            // Has to be tested first: target() sets isTerminal for these terminals too, and the
            // next branch would send them Ctrl+Shift+V.
            if (target.pastesPrimary)
                pasteThroughPrimary();
            else if (target.isTerminal)
                platform::SyntheticKeyboard::postKey(Connection::shared(), XK_v, {XK_Control_L, XK_Shift_L});
            else
                platform::SyntheticKeyboard::postPaste();
        } catch (const platform::Error& error) {
            qCWarning(lcPasteTarget) << "Paste keystroke failed:" << error.localizedDescription();
        }
    };
    environment.postReturn = [] {
        try {
            platform::SyntheticKeyboard::postReturn();
        } catch (const platform::Error& error) {
            qCWarning(lcPasteTarget) << "Return keystroke failed:" << error.localizedDescription();
        }
    };
    // The modifiers of the press that asked for the request, not the keys
    // held by the time it runs. One recorder for the application, there
    // before the first press.
    static QPointer<PressModifiers> presses;
    // The pointer turns null when the application object deletes the recorder, so the callback
    // finds no recorder instead of a dangling one.
    if (!presses)
        presses = new PressModifiers(QCoreApplication::instance());
    environment.currentModifierFlags = [recorder = presses]() -> std::optional<qint64> {
        const std::optional<Qt::KeyboardModifiers> modifiers = recorder ? recorder->atLastPress() : std::nullopt;
        return modifiers ? std::optional<qint64>(ModifierFlag::fromQt(*modifiers)) : std::nullopt;
    };
    environment.schedule = [](int milliseconds, std::function<void()> step) {
        // With the application object as context, steps still waiting are dropped once it is
        // destroyed.
        QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(step));
    };
}
