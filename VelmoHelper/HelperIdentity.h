#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

#include <memory>

namespace platform {
class UserDefaults;
}

Q_DECLARE_LOGGING_CATEGORY(lcHelper)            // "<helper id>.HelperAppDelegate"
Q_DECLARE_LOGGING_CATEGORY(lcHelperDiagnostics) // "<helper id>.Diagnostics"

// The helper's identifiers (from its own bundle information), clock and
// app-group suite access.
namespace HelperIdentity {

// "VLBundleIDSuffix" when it is text, else empty.
QString bundleIDSuffix();
QString mainAppBundleIdentifier();   // "app.velmo.Velmo" + suffix
QString helperBundleIdentifier();    // main identifier + ".helper"
QString appGroupIdentifier();        // "Z9Y8X7W6V5.app.velmo.Velmo" + suffix

// The identifiers for a given bundle information value (tests).
struct Identifiers {
    QString suffix, mainApp, helper, appGroup;
};
Identifiers identifiersFor(const QVariant& suffixValue);

QDateTime currentDate();

// A fresh handle on the app-group suite; null when it cannot be opened.
std::shared_ptr<platform::UserDefaults> openSuite();

// The app's single-instance lock: it holds the pid of the running Velmo.
QString mainAppInstanceLockPath();

} // namespace HelperIdentity

// The suite keys both programs use.
namespace HelperKeys {
inline const QString keepBackgroundRunning = QStringLiteral("keepBackgroundRunning");
inline const QString launchedByHelper = QStringLiteral("launchedByHelper");
inline const QString runningBuild = QStringLiteral("helper.runningBuild");
} // namespace HelperKeys
