#pragma once

#include "PanelKit/FloatPanel.h"

#include <QRectF>

#include <optional>

class MainContainerViewController;
class WindowViewModel;
namespace platform { class UserDefaults; }

// The clipboard panel: the floating panel that holds the main container.
// Main thread only.
class PasteFloatPanel : public FloatPanel {
    Q_OBJECT
public:
    // Where the panel opens ("appearPosition").
    enum class AppearPosition { statusItem = 0, cursor = 1, lastPosition = 2 };

    static constexpr int kWidth = 360;
    static constexpr QSize kMinimumSize{320, 240};
    static constexpr double kCornerRadius = 10;

    explicit PasteFloatPanel(QSize contentSize, QWidget* parent = nullptr);

    // Set by the creator right after construction; required from then on.
    WindowViewModel* windowViewModel = nullptr;
    // The main container installed by makeFloatPanel.
    MainContainerViewController* containerViewController() const { return m_container; }

    // The clipboard panel as the application makes it: 360 wide, 0.8 × the
    // main visible-frame height (640 without a screen), minimum 320 × 240,
    // rounded corners, the window state set and a new main container
    // installed over the window-coloured background. The caller owns it.
    static PasteFloatPanel* makeFloatPanel(WindowViewModel& windowViewModel);
    static QSize initialSize(const std::optional<QRectF>& mainVisibleFrame);

    // "appearPosition": 1 cursor, 2 last position, anything else the status item.
    static AppearPosition appearPosition();
    static AppearPosition appearPosition(const platform::UserDefaults& defaults);
    // "keepState": 1 and 2 as they are, anything else 0.
    static int keepState();
    static int keepState(const platform::UserDefaults& defaults);

    // The case of a raw value; none outside 0-2.
    static std::optional<AppearPosition> appearPositionFromRawValue(qint64 raw);
    static QString localizedDescription(AppearPosition position);

protected:
    // Ctrl+W alone asks the window state to close the panel.
    void keyPressEvent(QKeyEvent* event) override;

private:
    MainContainerViewController* m_container = nullptr;
};
