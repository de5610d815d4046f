/*
 * Checks the Start at Login switch through AutoStart and a fake login item service. The service's
 * state, not a remembered flag, decides what a toggle does, and a failed registration must show an
 * alert and leave the switch off.
 */
#include "BackgroundTestSupport.h"

#include "AutoStartKit/AutoStart.h"
#include "Velmo/Background/LaunchAtLogin.h"

#include <QCheckBox>

using namespace platform;

namespace {

TEST(LaunchAtLogin, TheMenuTogglesWhatTheSystemSays)
{
    auto service = std::make_shared<FakeLoginItemService>();
    AutoStart autoStart(service, QStringLiteral("app.velmo.Velmo"));
    // The result is the state after the toggle: on first, then off.
    EXPECT_TRUE(launchatlogin::toggle(autoStart));
    EXPECT_FALSE(launchatlogin::toggle(autoStart));
    // Switched off in the desktop's settings: shown off; toggling registers again.
    service->state = LoginItemService::Status::requiresApproval;
    // requiresApproval counts as off, so the next toggle registers and does not unregister.
    EXPECT_FALSE(autoStart.isEnabled());
    EXPECT_TRUE(launchatlogin::toggle(autoStart));
    EXPECT_EQ(service->calls, (QStringList{QStringLiteral("register"), QStringLiteral("unregister"), QStringLiteral("register")}));
}

TEST(LaunchAtLogin, AFailureShowsTheAlertAndTurnsTheCheckBoxBack)
{
    auto service = std::make_shared<FakeLoginItemService>();
    service->registerError = Error(LoginItemErrorDomain, LoginItemError::WriteFailed, QStringLiteral("Cannot write the entry"));
    AutoStart autoStart(service, QStringLiteral("app.velmo.Velmo"));
    const auto expectAlert = [](QMessageBox& box) {
        EXPECT_EQ(box.text(), QStringLiteral("Start at Login Could Not Be Turned On"));
        EXPECT_EQ(box.informativeText(), QStringLiteral("Cannot write the entry"));
        box.buttons().first()->click();
    };
    whileAlertShows(expectAlert, [&] { EXPECT_FALSE(launchatlogin::toggle(autoStart)); });

    QCheckBox box(QStringLiteral("Start at Login"));
    // Ticked first, as a user's click leaves it; applyCheckBox then fails to register and has to
    // untick it.
    box.setChecked(true);
    whileAlertShows(expectAlert, [&] { launchatlogin::applyCheckBox(autoStart, &box); });
    EXPECT_FALSE(box.isChecked());
}

} // namespace
