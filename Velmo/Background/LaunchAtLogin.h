#pragma once

class AutoStart;
class QCheckBox;
class QWidget;

// The two places where the user switches Start at Login. Both show the
// system's state, and the failure alert when it cannot be changed.
namespace launchatlogin {

// The menu item: switches to the opposite of what the system says; on
// failure brings the app forward and shows the alert. Gives the state now.
bool toggle(const AutoStart& autoStart, QWidget* parent = nullptr);

// The settings check box: applies its state; on failure turns it back and
// shows the alert.
void applyCheckBox(const AutoStart& autoStart, QCheckBox* checkBox);

} // namespace launchatlogin
