#pragma once

// An in-window confirmation: an icon by style, a title, an optional two-line
// message, and Cancel (Escape) and Confirm (Return) buttons. It slides up near
// the bottom of its host without blocking the window and slides away when a
// button is pressed. The host places it. Main thread only.

#include "HUDKit/HUDTypes.h"

#include <QWidget>

#include <functional>
#include <optional>

class HUDCardBackground;
class HUDSymbolImage;
class HUDText;
class QLabel;
class QPushButton;
class QShortcut;

class HUDConfirmCardView final : public QWidget {
    Q_OBJECT
public:
    explicit HUDConfirmCardView(QWidget* parent = nullptr);

    // Called after Confirm, and after Cancel.
    std::function<void()> onConfirm;
    std::function<void()> onCancel;
    bool isPresented() const { return m_isPresented; }
    // The buttons' identifiers (object names); empty clears.
    QString cancelButtonIdentifier() const;
    void setCancelButtonIdentifier(const QString& identifier);
    QString confirmButtonIdentifier() const;
    void setConfirmButtonIdentifier(const QString& identifier);

    // Shows the card (the entrance replays when it is already up). An absent
    // or empty message hides the message line; a destructive confirm button is
    // red, else in the accent colour.
    void show(const QString& title, const std::optional<QString>& message, const QString& confirmTitle,
              const QString& cancelTitle, HUDStyle style, bool isDestructive);
    // Hides the card, sliding down when `animated`; calls no callback.
    void dismiss(bool animated);

    QLabel* titleLabel() const { return m_title; }
    HUDText* messageLabel() const { return m_message; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* confirmButton() const { return m_confirm; }
    HUDSymbolImage* iconView() const { return m_icon; }
    // The confirm button's colour.
    QColor confirmColor() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void handleConfirm();
    void handleCancel();
    void applyConfirmStyle();

    bool m_isPresented = false;
    bool m_isDestructive = false;
    HUDStyle m_style = HUDStyle::Info;
    HUDCardBackground* m_background;
    HUDSymbolImage* m_icon = nullptr;
    QLabel* m_title;
    HUDText* m_message;
    QPushButton* m_cancel;
    QPushButton* m_confirm;
    QShortcut* m_cancelKey;
    QShortcut* m_confirmKey;
};
