/*
 * Builds the main app, helper and app-group identifiers from one bundle suffix; the log
 * categories, the suite handle and the lock path all derive their names from them. The suffix is
 * read from the bundle once, on first use, and the result is kept for the life of the process, so
 * a later change of the bundle information does not reach the getters.
 */
#include "VelmoHelper/HelperIdentity.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/SingleInstance.h"

namespace {

const QByteArray& categoryName(const char* category)
{
    // QLoggingCategory keeps the pointer to its name, not a copy, so the bytes must live in
    // statics.
    static const QByteArray main = (HelperIdentity::helperBundleIdentifier() + QStringLiteral(".HelperAppDelegate")).toUtf8();
    static const QByteArray diagnostics = (HelperIdentity::helperBundleIdentifier() + QStringLiteral(".Diagnostics")).toUtf8();
    return qstrcmp(category, "Diagnostics") == 0 ? diagnostics : main;
}

const HelperIdentity::Identifiers& identifiers()
{
    static const HelperIdentity::Identifiers ids =
        HelperIdentity::identifiersFor(platform::bundle::value(platform::bundle::IdSuffixKey));
    return ids;
}

} // namespace

const QLoggingCategory& lcHelper()
{
    static const QLoggingCategory category(categoryName("HelperAppDelegate").constData(), QtInfoMsg);
    return category;
}

const QLoggingCategory& lcHelperDiagnostics()
{
    static const QLoggingCategory category(categoryName("Diagnostics").constData(), QtInfoMsg);
    return category;
}

namespace HelperIdentity {

Identifiers identifiersFor(const QVariant& suffixValue)
{
    Identifiers ids;
    // toString() would turn a number such as 7 into "7"; checking the type first makes a non-text
    // value count as no suffix.
    ids.suffix = suffixValue.typeId() == QMetaType::QString ? suffixValue.toString() : QString();
    ids.mainApp = QStringLiteral("app.velmo.Velmo") + ids.suffix;
    ids.helper = ids.mainApp + QStringLiteral(".helper");
    ids.appGroup = QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo") + ids.suffix;
    return ids;
}

QString bundleIDSuffix() { return identifiers().suffix; }
QString mainAppBundleIdentifier() { return identifiers().mainApp; }
QString helperBundleIdentifier() { return identifiers().helper; }
QString appGroupIdentifier() { return identifiers().appGroup; }

QDateTime currentDate() { return QDateTime::currentDateTimeUtc(); }

std::shared_ptr<platform::UserDefaults> openSuite()
{
    return platform::UserDefaults::suite(appGroupIdentifier());
}

QString mainAppInstanceLockPath()
{
    try {
        return platform::SingleInstance::runtimeFolder(mainAppBundleIdentifier()) + QStringLiteral("/instance.lock");
    } catch (const std::exception&) {
        // MainAppWatcher takes an empty path as "no lock": it then neither reads a file nor
        // watches a folder.
        return {};
    }
}

} // namespace HelperIdentity
