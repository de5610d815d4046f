#pragma once

#include "Platform/Core/Error.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace platform {
class UserDefaults;
}

// Where the app is and whether it can be launched now. The helper lies beside
// the app: the file "Velmo" in the helper's folder.
namespace HelperLaunchPolicy {

inline const QString OSStatusErrorDomain = QStringLiteral("NSOSStatusErrorDomain");
constexpr qint64 BeingUpdatedOSStatus = -10699;

// The file "Velmo" in the folder of `helperPath` (whether it exists or not).
QString mainAppURL(const QString& helperPath);
// The sibling "Velmo" when it exists; else the first Exec word of the app's
// desktop entry "<main id>.desktop" in `applicationFolders` (first found),
// only when it is an absolute path to an executable file; else nothing.
// The Exec line is never run through a shell and its arguments are dropped.
std::optional<QString> resolveMainAppURL(const QString& helperPath, const QStringList& applicationFolders);
// "bundle-unreadable" (missing or unreadable), "executable-missing" (not a
// file we may execute), "bundle-recently-modified" (changed under 3 s before
// `now`, or in the future); nothing when the app may be launched.
std::optional<QString> bundleUpdateReason(const QString& appPath, const QDateTime& now);

// The helper's "CFBundleVersion" when it is text.
std::optional<QString> currentBuild();
// Writes "helper.runningBuild" and synchronizes, only with a non-empty build and a suite.
void recordRunningBuild(const std::optional<QString>& build, platform::UserDefaults* suite);

// What a failed launch says about an update in progress. The error chain is
// read up to eight errors deep.
struct LaunchErrorDetails {
    QString domain;
    qint64 code = 0;
    std::optional<QString> underlyingDomain;
    std::optional<qint64> underlyingCode;
    bool isUpdateInProgress = false;
    // The OSStatus -10699, or here the program file being replaced (ETXTBSY).
    bool isBeingUpdatedOSStatus = false;

    explicit LaunchErrorDetails(const platform::Error& error);
    LaunchErrorDetails() = default;
    bool operator==(const LaunchErrorDetails&) const = default;
};

} // namespace HelperLaunchPolicy
