/*
 * Turns clicks and key presses into a recorded shortcut and shows the result in a small field with
 * two buttons. A click starts recording, which suspends the hot keys, filters the events of the
 * whole application and starts a capture. Chords from the filter and from the capture meet in
 * tryCandidate, where a validator may refuse them and a change callback takes the accepted ones.
 * Losing focus is the usual way out: focusOutEvent undoes what recording set up. The view model
 * holds the state on display, and its signal refreshes the buttons and the painting.
 */
#include "ShortcutKit/ShortcutRecorderView.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Desktop/Keys.h"
#include "ShortcutKit/ShortcutManager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QWindow>

VELMO_LOGGING_CATEGORY(lcRecorder, "ShortcutKit.ShortcutRecorderView")

namespace keys = platform::keys;

namespace {

// The menu shared by all recorders. The QPointer turns null when the menu is destroyed, and the
// validator then skips its menu check.
QPointer<QMenu>& mainMenu()
{
    static QPointer<QMenu> menu;
    return menu;
}

// A function rather than a stored list, so each validation sees the slots as they are at that
// moment. It is empty until setApplicationSlots is called, and callers test for that.
std::function<QList<ShortcutConfig>()>& applicationSlots()
{
    static std::function<QList<ShortcutConfig>()> known;
    return known;
}

const Qt::KeyboardModifiers kModifierKeys = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Maps a key to the modifier it produces. NoModifier means an ordinary key, which is how
// eventFilter tells chords from mere modifier changes. AltGr counts as Alt.
Qt::KeyboardModifier modifierOfKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
        return Qt::ShiftModifier;
    case Qt::Key_Control:
        return Qt::ControlModifier;
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
        return Qt::AltModifier;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return Qt::MetaModifier;
    default:
        return Qt::NoModifier;
    }
}

} // namespace

// ---- view model -------------------------------------------------------------

void ShortcutViewModel::setShortcut(const std::optional<Shortcut>& shortcut)
{
    m_shortcut = shortcut;
    emit changed();
}

void ShortcutViewModel::setRecording(bool recording)
{
    m_isRecording = recording;
    emit changed();
}

void ShortcutViewModel::setPendingDescription(const std::optional<QString>& text)
{
    m_pendingDescription = text;
    emit changed();
}

// A pending text wins only while recording. Otherwise the stored shortcut shows, even during a
// recording in which nothing has been pressed yet; the prompts appear only when there is no
// shortcut.
QString ShortcutViewModel::displayText() const
{
    if (m_isRecording && m_pendingDescription && !m_pendingDescription->isEmpty())
        return *m_pendingDescription;
    if (m_shortcut)
        return m_shortcut->description();
    return m_isRecording ? platform::localized(QStringLiteral("Press Shortcut"), QStringLiteral("Press Shortcut"))
                         : platform::localized(QStringLiteral("Record Shortcut"), QStringLiteral("Record Shortcut"));
}

// The name fills the %@ placeholder: with the English text, a slot named "Paste" gives: It's
// already used by the "Paste" shortcut.
ShortcutRejection ShortcutRejection::usedByShortcut(const QString& name)
{
    return {platform::formatLocalized(
        platform::localized(QStringLiteral("shortcutkit.already-used-by-%@-shortcut"),
                            QStringLiteral("It's already used by the \"%@\" shortcut.")),
        {name})};
}

ShortcutRejection ShortcutRejection::usedByMenuItem(const QString& title)
{
    return {platform::formatLocalized(
        platform::localized(QStringLiteral("shortcutkit.already-used-by-%@-menu-item"),
                            QStringLiteral("It's already used by the \"%@\" menu item.")),
        {title})};
}

ShortcutRejection ShortcutRejection::neededForEditing()
{
    return {platform::localized(QStringLiteral("shortcutkit.needed-for-editing"),
                                QStringLiteral("Every application needs it for editing: as a global shortcut it "
                                               "would stop working everywhere else."))};
}

// The modifiers must match exactly: Command with C is an editing key, Command and Shift with C is
// not. Command and Shift with Z is the one exception.
bool isApplicationEditingKey(const Shortcut& shortcut)
{
    static const QList<KeyboardKey> keys{KeyboardKey::c, KeyboardKey::x, KeyboardKey::v, KeyboardKey::z,
                                         KeyboardKey::y, KeyboardKey::a, KeyboardKey::s, KeyboardKey::w,
                                         KeyboardKey::q, KeyboardKey::f, KeyboardKey::n, KeyboardKey::o,
                                         KeyboardKey::p, KeyboardKey::t, KeyboardKey::tab};
    const KeyboardKey key(shortcut.carbonKeyCode);
    if (shortcut.carbonModifiers == keys::CarbonModifier::Command)
        return keys.contains(key);
    return shortcut.carbonModifiers == (keys::CarbonModifier::Command | keys::CarbonModifier::Shift)
        && key == KeyboardKey::z;
}

// ---- recorder -----------------------------------------------------------------

ShortcutRecorderView::ShortcutRecorderView(std::optional<Shortcut> shortcut, Validator validator, OnChange onChange,
                                           QWidget* parent)
    : QWidget(parent)
    , m_viewModel(new ShortcutViewModel(shortcut, this))
    , m_validator(std::move(validator))
    , m_onChange(std::move(onChange))
{
    setUpView();
}

// Delegates with empty callbacks and then fills them in. The validator and the change callback
// capture a copy of the config and not the view, so they hold no pointer to it.
ShortcutRecorderView::ShortcutRecorderView(const ShortcutConfig& config, QWidget* parent)
    : ShortcutRecorderView(ShortcutManager::shared().shortcut(config), {}, {}, parent)
{
    qCDebug(lcRecorder, "Init with config: %s", qPrintable(config.defaultsKey));
    m_config = config;
    m_validator = [config](const Shortcut& candidate) -> std::optional<ShortcutRejection> {
        ShortcutManager& manager = ShortcutManager::shared();
        // Its own shortcut again changes nothing.
        if (manager.shortcut(config) == candidate)
            return std::nullopt;
        // Only global slots are refused here; a slot that works inside the application may use
        // such a key.
        if (config.isGlobal && isApplicationEditingKey(candidate))
            return ShortcutRejection::neededForEditing();
        // The mnemonic ampersand is removed from the item's text, so "&Copy" is named as "Copy" in
        // the message.
        if (mainMenu())
            if (QAction* item = candidate.menuItem(mainMenu()))
                return ShortcutRejection::usedByMenuItem(item->text().remove(QLatin1Char('&')));
        // Compares stored shortcuts, so this also finds slots that have no action attached. The
        // check of the manager below sees only slots with actions, but includes those missing from
        // this list.
        if (const auto& known = applicationSlots())
            for (const ShortcutConfig& slot : known())
                if (slot.defaultsKey != config.defaultsKey && manager.shortcut(slot) == candidate)
                    return ShortcutRejection::usedByShortcut(slot.name);
        if (const auto other = manager.config(candidate, config))
            return ShortcutRejection::usedByShortcut(other->name);
        return std::nullopt;
    };
    m_onChange = [config](const std::optional<Shortcut>& value) { ShortcutManager::shared().setShortcut(value, config); };
    QPointer<ShortcutRecorderView> self(this);
    m_configObservation = platform::NotificationCenter::defaultCenter().addObserver(
        ShortcutManager::shortcutConfigDidChange, nullptr,
        [self, config](const platform::Notification& n) {
            // The notification names the slot but not its new shortcut, so the value is read again
            // from the manager. Other slots' changes and a missing or foreign config are ignored.
            // During a recording the update is skipped, so it can't replace what the user is
            // entering.
            const QVariant value = n.userInfo.value(QStringLiteral("config"));
            if (!self || value.metaType() != QMetaType::fromType<ShortcutConfig>()
                || !(value.value<ShortcutConfig>() == config) || self->isRecording())
                return;
            self->m_viewModel->setShortcut(ShortcutManager::shared().shortcut(config));
        },
        platform::NotificationCenter::Delivery::MainThread);
}

// A recorder destroyed in mid-recording must still remove its event filter and resume the hot
// keys. This runs while the child model and buttons exist, which endRecording needs because its
// signals reach them.
ShortcutRecorderView::~ShortcutRecorderView()
{
    if (isRecording())
        endRecording();
}

void ShortcutRecorderView::setMainMenu(QMenu* menu) { mainMenu() = menu; }

void ShortcutRecorderView::setApplicationSlots(std::function<QList<ShortcutConfig>()> slotList)
{
    applicationSlots() = std::move(slotList);
}

void ShortcutRecorderView::setUpView()
{
    qCDebug(lcRecorder, "Setting up view");
    setFocusPolicy(Qt::ClickFocus);
    // Without an input method, keys arrive as plain key events instead of being taken for text
    // composition.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setMinimumSize(60, 25);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 5, 0);
    row->setSpacing(0);
    row->addStretch();
    auto makeButton = [this](const QString& text, const QString& name) {
        auto* button = new QToolButton(this);
        button->setObjectName(name);
        button->setText(text);
        button->setAutoRaise(true);
        button->setFixedSize(18, 18);
        // A button that took focus on a click would trigger focusOutEvent and end the recording
        // before the click was handled.
        button->setFocusPolicy(Qt::NoFocus);
        QFont font = button->font();
        font.setPointSizeF(10);
        font.setBold(true);
        button->setFont(font);
        return button;
    };
    m_stopButton = makeButton(QString(QChar(0x23CE)), QStringLiteral("stopRecording")); // ⏎
    m_clearButton = makeButton(QString(QChar(0x2715)), QStringLiteral("clear"));        // ✕
    row->addWidget(m_stopButton);
    row->addWidget(m_clearButton);
    QPointer<ShortcutRecorderView> self(this);
    connect(m_stopButton, &QToolButton::clicked, this, [self] {
        if (self)
            self->blur();
    });
    connect(m_clearButton, &QToolButton::clicked, this, [self] {
        if (self)
            self->clearShortcut();
    });
    // The only link from the model to the widget: each model setter emits changed, so code that
    // alters the model needs no repaint call of its own.
    connect(m_viewModel, &ShortcutViewModel::changed, this, [this] {
        updateButtons();
        update();
    });
    updateButtons();
}

void ShortcutRecorderView::updateButtons()
{
    m_stopButton->setVisible(isRecording());
    m_clearButton->setVisible(isRecording() && shortcut().has_value());
}

// Ignored during a recording, so a caller can't change the field under the user's hands; the value
// is dropped and not applied later.
void ShortcutRecorderView::setShortcut(const std::optional<Shortcut>& shortcut)
{
    if (isRecording())
        return;
    m_viewModel->setShortcut(shortcut);
}

void ShortcutRecorderView::setRecorderEnabled(bool enabled)
{
    m_isEnabled = enabled;
    QWidget::setEnabled(enabled);
}

void ShortcutRecorderView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        // isEnabled also reflects a disabled parent, so the cached flag follows changes that did
        // not come through setRecorderEnabled.
        m_isEnabled = isEnabled();
        if (!m_isEnabled && hasFocus())
            blur();
        update();
    }
    QWidget::changeEvent(event);
}

// A hidden recorder would otherwise go on swallowing the application's keys with the hot keys
// suspended.
void ShortcutRecorderView::hideEvent(QHideEvent* event)
{
    if (isRecording())
        blur();
    QWidget::hideEvent(event);
}

void ShortcutRecorderView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!m_isEnabled)
        p.setOpacity(0.5);
    const QPalette& pal = palette();
    QColor background = isRecording() ? pal.color(QPalette::Highlight) : pal.color(QPalette::WindowText);
    background.setAlphaF(isRecording() ? 0.15 : 0.08);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    p.fillPath(path, background);
    if (hasFocus()) {
        QColor ring = pal.color(QPalette::Highlight);
        p.setPen(QPen(ring, 1.5));
        p.drawPath(path);
    }
    QFont font = p.font();
    font.setPointSizeF(11);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    QColor text = pal.color(QPalette::WindowText);
    if (isRecording() || !shortcut())
        text = pal.color(QPalette::PlaceholderText);
    p.setPen(text);
    // Clear of the buttons while they show.
    QRect textRect = rect();
    int buttons = 0;
    for (const QToolButton* b : {m_stopButton, m_clearButton})
        if (b->isVisible())
            buttons += b->width();
    // Leaves 4 pixels on the left and 5 beyond the buttons. With both 18-pixel buttons showing,
    // the right edge moves in by 41, so a field 150 wide keeps 105 for the text, and longer text
    // is elided.
    if (buttons > 0)
        textRect.adjust(4, 0, -(buttons + 5), 0);
    p.drawText(textRect, Qt::AlignCenter, QFontMetrics(font).elidedText(m_viewModel->displayText(), Qt::ElideRight, textRect.width()));
}

void ShortcutRecorderView::mousePressEvent(QMouseEvent* event)
{
    qCDebug(lcRecorder, "Mouse down event received");
    if (!m_isEnabled)
        return;
    // Set before setFocus, because focusInEvent reads it to tell a click from other focus changes.
    // If the field already has focus, as after a rejection message, no focus event will follow and
    // recording starts directly.
    m_wasClickedByMouse = true;
    if (!hasFocus())
        setFocus(Qt::MouseFocusReason);
    else if (!isRecording())
        beginRecording();
    event->accept();
}

void ShortcutRecorderView::focusInEvent(QFocusEvent* event)
{
    qCDebug(lcRecorder, "Attempting to become first responder");
    QWidget::focusInEvent(event);
    // Focus from anything but a click does not record.
    if (m_isEnabled && m_wasClickedByMouse && !isRecording())
        beginRecording();
}

void ShortcutRecorderView::focusOutEvent(QFocusEvent* event)
{
    qCDebug(lcRecorder, "Attempting to resign first responder");
    QWidget::focusOutEvent(event);
    if (isRecording())
        endRecording();
    // Cleared so that focus returning later without a click does not start a recording.
    m_wasClickedByMouse = false;
}

void ShortcutRecorderView::keyPressEvent(QKeyEvent* event)
{
    if (isRecording())
        return; // the monitor has it
    QWidget::keyPressEvent(event);
}

// Ends a recording by giving up focus, which leads through focusOutEvent to endRecording. The
// second branch covers a recording whose widget does not hold focus, where no focus event would
// come.
void ShortcutRecorderView::blur()
{
    if (hasFocus())
        clearFocus();
    else if (isRecording())
        endRecording();
}

// Callers check isRecording first, so each suspend here is matched by one resume in endRecording.
void ShortcutRecorderView::beginRecording()
{
    qCDebug(lcRecorder, "Begin recording session");
    m_viewModel->setRecording(true);
    CarbonShortcutManager::shared().suspend();
    if (!m_monitoring) {
        qCDebug(lcRecorder, "Setting up window monitor");
        // Installed on the application and not on the window, so keys and clicks are seen before
        // whichever widget they are meant for.
        qApp->installEventFilter(this);
        m_monitoring = true;
    }
    QPointer<ShortcutRecorderView> self(this);
    // The second source of candidates beside the event filter. The callback may outlive the view
    // or come after the recording ended, hence both tests.
    m_capture.start([self](const Shortcut& shortcut) {
        if (self && self->isRecording())
            self->tryCandidate(shortcut);
    });
    emit recordingChanged(true);
}

// Undoes beginRecording: capture, filter, model state, then hot keys. The pending text is cleared
// too, so a half-entered chord does not reappear at the next recording.
void ShortcutRecorderView::endRecording()
{
    qCDebug(lcRecorder, "End recording session");
    m_capture.stop();
    if (m_monitoring) {
        qCDebug(lcRecorder, "Removing window monitor");
        qApp->removeEventFilter(this);
        m_monitoring = false;
    }
    m_viewModel->setRecording(false);
    m_viewModel->setPendingDescription(std::nullopt);
    CarbonShortcutManager::shared().resume();
    emit recordingChanged(false);
}

// Returning true keeps the event from its target. Key presses and releases are all kept back
// during a recording; mouse presses only when they fall outside a recorder.
bool ShortcutRecorderView::eventFilter(QObject* watched, QEvent* event)
{
    if (!isRecording())
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Other buttons pass through and leave the recording running.
        if (mouse->button() != Qt::LeftButton)
            return false;
        // Seen at the window first, before the click moves focus.
        QWidget* hit = nullptr;
        if (watched->isWidgetType()) {
            hit = static_cast<QWidget*>(watched);
        } else if (watched->isWindowType()) {
            // A window is not a widget, so its top-level widget is looked up and then the child
            // under the pointer. Where no child lies there, the top-level widget itself counts as
            // hit.
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->windowHandle() && static_cast<QObject*>(top->windowHandle()) == watched) {
                    QWidget* child = top->childAt(mouse->position().toPoint());
                    hit = child ? child : top;
                    break;
                }
            }
        }
        return hit && handleWindowMouseDown(hit);
    }
    case QEvent::ShortcutOverride:
        event->accept(); // no shortcut of the application fires while recording
        return true;
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // Caps Lock and Num Lock go the way of modifiers, so pressing them does not beep as an
        // invalid shortcut.
        if (modifierOfKey(key->key()) != Qt::NoModifier || key->key() == Qt::Key_CapsLock
            || key->key() == Qt::Key_NumLock)
            handleFlagsChanged(key);
        else
            handleWindowKeyDown(key);
        return true;
    }
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (modifierOfKey(key->key()) != Qt::NoModifier)
            handleFlagsChanged(key);
        return true;
    }
    default:
        return false;
    }
}

// The walk up the parents makes a click on the stop or clear button count as a click in its
// recorder, and it passes through. A click elsewhere ends the recording and is consumed, so it
// does not also press what lies under it.
bool ShortcutRecorderView::handleWindowMouseDown(QWidget* hit)
{
    qCDebug(lcRecorder, "Handling window mouse down event");
    ShortcutRecorderView* recorder = nullptr;
    for (QWidget* w = hit; w; w = w->parentWidget())
        if ((recorder = qobject_cast<ShortcutRecorderView*>(w)))
            break;
    if (!recorder) {
        blur();
        return true;
    }
    if (recorder != this) {
        // Moving focus ends this recording through focusOutEvent and starts the other one, whose
        // focusInEvent needs the click flag.
        recorder->m_wasClickedByMouse = true;
        recorder->setFocus(Qt::MouseFocusReason);
    }
    return false;
}

// The modifiers reported with a modifier key's own event may not yet reflect that key, so it is
// added on press and removed on release. With Ctrl held, pressing Shift gives Ctrl and Shift;
// releasing Shift gives Ctrl alone.
void ShortcutRecorderView::handleFlagsChanged(QKeyEvent* event)
{
    Qt::KeyboardModifiers mods = event->modifiers() & kModifierKeys;
    const Qt::KeyboardModifier own = modifierOfKey(event->key());
    if (event->type() == QEvent::KeyPress)
        mods |= own;
    else
        mods &= ~Qt::KeyboardModifiers(own);
    qCDebug(lcRecorder, "Set current flags: %lu", static_cast<unsigned long>(mods.toInt()));
    QString glyphs = modifierGlyphs(cocoaModifierFlags(keys::carbonModifiersForQt(mods)));
    // The closing plus sign would wait for a key that has not been pressed yet.
    if (glyphs.endsWith(QLatin1Char('+')))
        glyphs.chop(1);
    m_viewModel->setPendingDescription(glyphs.isEmpty() ? std::nullopt : std::optional<QString>(glyphs));
}

void ShortcutRecorderView::handleWindowKeyDown(QKeyEvent* event)
{
    qCDebug(lcRecorder, "Handle window key down");
    // Lock states and the keypad flag are not modifiers.
    const Qt::KeyboardModifiers mods = event->modifiers() & kModifierKeys;
    const int key = event->key();
    // Tab, Escape, Delete and Backspace control the recorder only when bare. With Ctrl, Alt or
    // Meta held they go on as candidates.
    if (mods == Qt::NoModifier && key == Qt::Key_Tab) {
        qCDebug(lcRecorder, "Tab key pressed - blurring");
        blur();
        return;
    }
    if (mods == Qt::NoModifier && key == Qt::Key_Escape) {
        qCDebug(lcRecorder, "Escape key pressed - blurring");
        blur();
        return;
    }
    if (mods == Qt::NoModifier && (key == Qt::Key_Delete || key == Qt::Key_Backspace)) {
        qCDebug(lcRecorder, "Delete/Backspace key pressed");
        // Clearing does not blur, so the user can press a new shortcut at once.
        clearShortcut();
        return;
    }
    // Shift alone is not enough: Shift+A beeps, while Ctrl+A, F5 and Shift+F5 become candidates. A
    // chord that fromEvent can't convert beeps as well, and recording goes on.
    const bool hasCommandKey = mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const bool functionKey = key >= Qt::Key_F1 && key <= Qt::Key_F35;
    const auto candidate = (hasCommandKey || functionKey) ? Shortcut::fromEvent(*event) : std::nullopt;
    if (!candidate) {
        qCDebug(lcRecorder, "Invalid key combination - beeping");
        QApplication::beep();
        emit beeped();
        return;
    }
    tryCandidate(*candidate);
}

void ShortcutRecorderView::tryCandidate(const Shortcut& candidate)
{
    // Shows the whole chord while it is being checked; until now only the modifiers were visible.
    m_viewModel->setPendingDescription(candidate.description());
    // The slot's own current shortcut may be recorded again.
    const bool own = m_config && ShortcutManager::shared().shortcut(*m_config) == candidate;
    if (m_validator && !own) {
        if (const auto rejection = m_validator(candidate)) {
            qCDebug(lcRecorder, "Shortcut rejected: %s", qPrintable(rejection->reason));
            presentRejection(candidate, *rejection);
            return;
        }
    }
    qCDebug(lcRecorder, "Setting new shortcut: %s", qPrintable(candidate.description()));
    // The model takes the value before the callback runs, so the view does not depend on the
    // change notification, which it ignores while recording. The blur comes last and ends the
    // recording.
    m_viewModel->setShortcut(candidate);
    m_viewModel->setPendingDescription(std::nullopt);
    if (m_onChange)
        m_onChange(candidate);
    blur();
}

void ShortcutRecorderView::clearShortcut()
{
    m_viewModel->setShortcut(std::nullopt);
    m_viewModel->setPendingDescription(std::nullopt);
    if (m_onChange)
        m_onChange(std::nullopt);
}

void ShortcutRecorderView::presentRejection(const Shortcut& candidate, const ShortcutRejection& rejection)
{
    // Recording must end before the message opens: the application-wide filter would otherwise
    // swallow the keys and clicks meant for it.
    blur();
    QMessageBox alert(window());
    alert.setObjectName(QStringLiteral("shortcutRejection"));
    alert.setIcon(QMessageBox::Warning);
    alert.setText(platform::formatLocalized(platform::localized(QStringLiteral("shortcutkit.%@-cant-be-used"),
                                                                QStringLiteral("The \"%@\" shortcut can't be used!")),
                                            {candidate.description()}));
    alert.setInformativeText(rejection.reason);
    // exec runs its own event loop, in which the recorder may be destroyed, so it is checked
    // before focus is given back.
    QPointer<ShortcutRecorderView> self(this);
    alert.exec();
    if (self)
        self->setFocus(Qt::OtherFocusReason); // focus without a click does not record
}
