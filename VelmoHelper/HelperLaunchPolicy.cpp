/*
 * Finds the program to launch, decides whether it may be launched now, and reads a failed launch
 * for signs of an update. The checks look at the file system afresh on each call and keep no
 * state. A refusal comes back as a reason text, while an empty optional from the update check
 * means "go ahead".
 */
#include "VelmoHelper/HelperLaunchPolicy.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "VelmoHelper/HelperIdentity.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>

namespace HelperLaunchPolicy {

QString mainAppURL(const QString& helperPath)
{
    return QFileInfo(helperPath).absolutePath() + QStringLiteral("/Velmo");
}

std::optional<QString> resolveMainAppURL(const QString& helperPath, const QStringList& applicationFolders)
{
    const QString sibling = mainAppURL(helperPath);
    if (QFileInfo::exists(sibling))
        return sibling;
    const QString entryName = HelperIdentity::mainAppBundleIdentifier() + QStringLiteral(".desktop");
    for (const QString& folder : applicationFolders) {
        const QString path = folder + QLatin1Char('/') + entryName;
        if (!QFileInfo::exists(path))
            continue;
        // The first entry file that exists decides: if it is unreadable or unusable the search
        // ends with nothing, and later folders are not tried.
        const auto entry = platform::DesktopEntry::read(path);
        if (!entry)
            return std::nullopt;
        // Splitting honours quotes, so a quoted path with spaces stays one word. For "sh -c
        // '/opt/Velmo'" the first word is "sh", which fails the absolute-path test below.
        const QStringList words = QProcess::splitCommand(entry->value(QStringLiteral("Exec")));
        if (words.isEmpty())
            return std::nullopt;
        const QFileInfo program(words.first());
        if (!program.isAbsolute() || !program.isFile() || !program.isExecutable())
            return std::nullopt;
        return program.absoluteFilePath();
    }
    return std::nullopt;
}

std::optional<QString> bundleUpdateReason(const QString& appPath, const QDateTime& now)
{
    const QFileInfo info(appPath);
    if (!info.exists() || !info.isReadable())
        return QStringLiteral("bundle-unreadable");
    if (!info.isFile() || !info.isExecutable())
        return QStringLiteral("executable-missing");
    const QDateTime modified = info.lastModified();
    if (!modified.isValid())
        return std::nullopt;
    // A file changed 1 s ago gives 1000 and is held back; exactly 3 s gives 3000 and passes. A
    // time in the future gives a negative number, so it is held back too.
    if (modified.msecsTo(now) < 3000)
        return QStringLiteral("bundle-recently-modified");
    return std::nullopt;
}

std::optional<QString> currentBuild()
{
    return platform::bundle::string(platform::bundle::VersionKey);
}

void recordRunningBuild(const std::optional<QString>& build, platform::UserDefaults* suite)
{
    if (!build || build->isEmpty() || !suite)
        return;
    suite->setString(HelperKeys::runningBuild, *build);
    suite->synchronize();
}

namespace {

bool isBeingUpdated(const platform::Error& e)
{
    return e.is(OSStatusErrorDomain, BeingUpdatedOSStatus) || e.is(platform::ErrorDomain::Posix, ETXTBSY);
}

} // namespace

LaunchErrorDetails::LaunchErrorDetails(const platform::Error& error)
    : domain(error.domain())
    , code(error.code())
{
    const platform::Error* firstUnderlying = nullptr;
    const platform::Error* firstStatus = nullptr;
    const platform::Error* e = &error;
    // Index 0 is the error itself and can set the flags, but only indexes 1 to 7 can become the
    // underlying error.
    for (int i = 0; e && i <= 7; ++i, e = e->underlying()) {
        if (i > 0) {
            if (!firstUnderlying)
                firstUnderlying = e;
            if (!firstStatus && (e->domain() == OSStatusErrorDomain || isBeingUpdated(*e)))
                firstStatus = e;
        }
        if (isBeingUpdated(*e)) {
            isBeingUpdatedOSStatus = true;
            isUpdateInProgress = true;
        } else if (e->domain() == platform::ErrorDomain::Cocoa
                   && (e->code() == platform::CocoaError::FileReadUnknown || e->code() == platform::CocoaError::FileReadNoSuchFile
                       || e->code() == platform::CocoaError::FileNoSuchFile)) {
            isUpdateInProgress = true;
        }
    }
    // A status error deeper in the chain outranks the first underlying one: for launch, then
    // "Other", then ETXTBSY, the ETXTBSY is reported.
    if (const platform::Error* chosen = firstStatus ? firstStatus : firstUnderlying) {
        underlyingDomain = chosen->domain();
        underlyingCode = chosen->code();
    }
}

} // namespace HelperLaunchPolicy
