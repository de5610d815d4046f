#pragma once

// A small card near the bottom of a host window: a one-line message, one text
// action and a close button. It dismisses itself after a time unless the
// pointer rests on it. The host places it (centred, above its bottom bar).
// Main thread only.

#include "HUDKit/HUDTypes.h"
#include "Platform/Concurrency/Cancellation.h"

#include <QWidget>

#include <functional>

class HUDCardBackground;
class QLabel;
class QPushButton;
class QToolButton;

class HUDActionToastView final : public QWidget {
    Q_OBJECT
public:
    // After the pointer leaves, the toast stays this long.
    static constexpr HUDDuration hoverExitDelay{2500};

    explicit HUDActionToastView(QWidget* parent = nullptr);
    ~HUDActionToastView() override;

    // Called after the action button was pressed.
    std::function<void()> onAction;
    // Shown or being shown.
    bool isPresented() const { return m_isPresented; }
    // The buttons' identifiers (object names); empty clears.
    QString actionButtonIdentifier() const;
    void setActionButtonIdentifier(const QString& identifier);
    QString closeButtonIdentifier() const;
    void setCloseButtonIdentifier(const QString& identifier);

    // Shows (sliding up) or, when already shown, replaces the texts; the toast
    // leaves by itself after `duration` unless hovered. `closeLabel` is the
    // close button's accessible name.
    void show(const QString& message, const QString& actionTitle, HUDDuration duration, const QString& closeLabel);
    // Hides the toast, sliding down when `animated`.
    void dismiss(bool animated);

    QLabel* messageLabel() const { return m_message; }
    QPushButton* actionButton() const { return m_action; }
    QToolButton* closeButton() const { return m_close; }
    bool isHovered() const { return m_isHovered; }
    bool hasPendingDismissal() const { return m_hasDismissTask; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void scheduleDismiss(HUDDuration after);
    void cancelDismiss();
    void handleAction();
    void handleClose();
    void applyColours();

    bool m_isPresented = false;
    HUDCardBackground* m_background;
    QLabel* m_message;
    QPushButton* m_action;
    QToolButton* m_close;
    platform::CancellationToken m_dismissTask;
    bool m_hasDismissTask = false;
    bool m_isHovered = false;
};
