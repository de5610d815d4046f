#pragma once

#include "Platform/Core/NotificationCenter.h"
#include "ShortcutKit/CarbonShortcutManager.h"
#include "ShortcutKit/Shortcut.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QMenu;
class QToolButton;

// What the face shows; owned by one recorder.
class ShortcutViewModel : public QObject {
    Q_OBJECT
public:
    explicit ShortcutViewModel(std::optional<Shortcut> shortcut, QObject* parent = nullptr)
        : QObject(parent), m_shortcut(shortcut) {}

    std::optional<Shortcut> shortcut() const { return m_shortcut; }
    void setShortcut(const std::optional<Shortcut>& shortcut);
    bool isRecording() const { return m_isRecording; }
    void setRecording(bool recording);
    std::optional<QString> pendingDescription() const { return m_pendingDescription; }
    void setPendingDescription(const std::optional<QString>& text);

    // The feedback while recording, else the shortcut, else "Press Shortcut"
    // (recording) or "Record Shortcut".
    QString displayText() const;

signals:
    void changed();

private:
    std::optional<Shortcut> m_shortcut;
    bool m_isRecording = false;
    std::optional<QString> m_pendingDescription;
};

// Why a combination was refused: the alert's informative text.
struct ShortcutRejection {
    QString reason;
    static ShortcutRejection usedByShortcut(const QString& name);
    static ShortcutRejection usedByMenuItem(const QString& title);
    static ShortcutRejection neededForEditing();
};

// The editing keys every application needs, as bare Ctrl chords (Ctrl+C,
// X, V, Z, Y, A, S, W, Q, F, N, O, P, T, Tab) and the redo Ctrl+Shift+Z: a
// global shortcut on one of them takes it from every application.
bool isApplicationEditingKey(const Shortcut& shortcut);

// The control that records, replaces or clears one shortcut. It takes focus
// only from a click; while focused it records: the hot keys are suspended
// (a combination Velmo grabbed reaches it), Ctrl+Escape is captured, and key
// presses anywhere in the application come to it. A combination needs Ctrl,
// Alt or Super, or is an F key; lock states never count. Main thread only.
class ShortcutRecorderView : public QWidget {
    Q_OBJECT
public:
    using Validator = std::function<std::optional<ShortcutRejection>(const Shortcut&)>;
    using OnChange = std::function<void(const std::optional<Shortcut>&)>;

    // Config form: shows the slot's shortcut, refuses conflicts, stores
    // through the shared shortcut manager and follows changes made elsewhere.
    explicit ShortcutRecorderView(const ShortcutConfig& config, QWidget* parent = nullptr);
    // Value form: `onChange` gets every new value the user makes.
    explicit ShortcutRecorderView(std::optional<Shortcut> shortcut, Validator validator = {}, OnChange onChange = {},
                                  QWidget* parent = nullptr);
    ~ShortcutRecorderView() override;

    std::optional<Shortcut> shortcut() const { return m_viewModel->shortcut(); }
    // An owner's new value; ignored while recording.
    void setShortcut(const std::optional<Shortcut>& shortcut);
    bool isRecording() const { return m_viewModel->isRecording(); }
    void setRecorderEnabled(bool enabled);
    bool isRecorderEnabled() const { return m_isEnabled; }
    void setValidator(Validator validator) { m_validator = std::move(validator); }
    void setOnChange(OnChange onChange) { m_onChange = std::move(onChange); }
    ShortcutViewModel* viewModel() const { return m_viewModel; }

    // The application's main menu, whose keys no slot may take (none
    // until the application has one).
    static void setMainMenu(QMenu* menu);
    // Every shortcut slot of the application, whether an action is attached
    // to it or not: a recorder refuses what another slot holds.
    static void setApplicationSlots(std::function<QList<ShortcutConfig>()> slotList);

    QSize sizeHint() const override { return QSize(180, 25); }

signals:
    void recordingChanged(bool recording);
    // An unacceptable key (the system beep sounds too).
    void beeped();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUpView();
    void beginRecording();
    void endRecording();
    bool handleWindowMouseDown(QWidget* hit);
    void handleFlagsChanged(QKeyEvent* event);
    void handleWindowKeyDown(QKeyEvent* event);
    void tryCandidate(const Shortcut& candidate);
    void clearShortcut();
    void presentRejection(const Shortcut& candidate, const ShortcutRejection& rejection);
    void blur();
    void updateButtons();

    ShortcutViewModel* m_viewModel;
    Validator m_validator;
    OnChange m_onChange;
    bool m_isEnabled = true;
    bool m_wasClickedByMouse = false;
    bool m_monitoring = false;
    InterceptedShortcutCapture m_capture;
    std::optional<ShortcutConfig> m_config;
    platform::NotificationCenter::Observation m_configObservation;
    QToolButton* m_stopButton = nullptr;
    QToolButton* m_clearButton = nullptr;
};
