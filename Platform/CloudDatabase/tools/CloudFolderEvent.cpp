// Causes one of the server's events on a folder cloud, as another device or
// the user would: CloudFolderEvent <container folder> <event> [zone]
//
//   zone-deleted <zone>     the zone deleted by another device
//   zone-purged <zone>      the user deleted the app's data
//   encrypted-data-reset    every zone gone, with the reset flag
//   change-tokens-expired   every change token given so far expires
//   account-switched        the folder given to a new user, with an empty database
//
// The folder's processes see the event at their next request (the zone
// events and the account switch also reach their change watchers).

#include "Platform/CloudDatabase/FolderCloud.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

namespace {

int usage()
{
    QTextStream(stderr) << "usage: CloudFolderEvent <container folder> zone-deleted <zone> | zone-purged <zone> | "
                           "encrypted-data-reset | change-tokens-expired | account-switched\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return usage();
    const QString folder = args[0];
    const QString event = args[1];
    const bool needsZone = event == QLatin1String("zone-deleted") || event == QLatin1String("zone-purged");
    if (args.size() != (needsZone ? 3 : 2) || (needsZone && args[2].isEmpty()))
        return usage();
    if (!QFileInfo(folder + QStringLiteral("/cloud.sqlite")).isFile()) {
        QTextStream(stderr) << "CloudFolderEvent: no cloud database in " << folder << "\n";
        return 1;
    }
    using platform::cloud::FolderCloud;
    try {
        if (event == QLatin1String("zone-deleted"))
            FolderCloud::deleteZone(folder, platform::cloud::ZoneID(args[2]));
        else if (event == QLatin1String("zone-purged"))
            FolderCloud::purgeZone(folder, platform::cloud::ZoneID(args[2]));
        else if (event == QLatin1String("encrypted-data-reset"))
            FolderCloud::resetEncryptedData(folder);
        else if (event == QLatin1String("change-tokens-expired"))
            FolderCloud::expireChangeTokens(folder);
        else if (event == QLatin1String("account-switched"))
            FolderCloud::switchAccount(folder);
        else
            return usage();
    } catch (const platform::Error& e) {
        QTextStream(stderr) << "CloudFolderEvent: " << e.debugDescription() << "\n";
        return 1;
    }
    return 0;
}
