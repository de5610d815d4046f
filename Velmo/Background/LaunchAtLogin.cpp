/*
 * Changes whether the program starts at login, from a menu item or a check box, and handles a
 * platform::Error by showing an alert and leaving the control in line with the system.
 */
#include "Velmo/Background/LaunchAtLogin.h"

#include "AutoStartKit/AutoStart.h"

#include <QApplication>
#include <QCheckBox>
#include <QSignalBlocker>

namespace launchatlogin {

bool toggle(const AutoStart& autoStart, QWidget* parent)
{
    try {
        autoStart.setEnabled(!autoStart.isEnabled());
    } catch (const platform::Error& error) {
        if (parent)
            parent->activateWindow();
        AutoStart::showSetAutoStartFailedAlert(error, parent);
    }
    return autoStart.isEnabled();
}

void applyCheckBox(const AutoStart& autoStart, QCheckBox* checkBox)
{
    const bool wanted = checkBox->isChecked();
    try {
        autoStart.setEnabled(wanted);
    } catch (const platform::Error& error) {
        {
            // Without the blocker, turning the box back would emit its signals and could start
            // another change.
            const QSignalBlocker block(checkBox);
            checkBox->setChecked(!wanted);
        }
        AutoStart::showSetAutoStartFailedAlert(error, checkBox->window());
    }
}

} // namespace launchatlogin
