/*
 * Each lookup builds a fetch request, passes it to fetchSafely and hands back the matches, or the
 * first one or null. Store errors are logged and become empty results there, so callers need no
 * exception handling but cannot tell a failed fetch from a missing record.
 * getOrCreateRemoteDeviceApp is the one that writes, and it leaves saving to its caller.
 */
#include "Velmo/Monitor/StoreLookups.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDateTime>

using namespace platform;

VELMO_LOGGING_CATEGORY(lcStoreLookups, "app.velmo.Velmo.AnyPasteboard")

namespace monitorstore {

namespace {
QList<ObjectPtr> fetchSafely(const FetchRequest& request, ManagedObjectContext& context)
{
    try {
        return context.fetch(request);
    } catch (const Error& e) {
        qCWarning(lcStoreLookups) << "Fetch failed:" << e.localizedDescription();
        return {};
    }
}
} // namespace

QList<ObjectPtr> fetchPasteItems(const QString& checksum, ManagedObjectContext& context)
{
    FetchRequest request = PasteItem::fetchRequest();
    request.predicate = Predicate::comparison(QStringLiteral("checksum"), Predicate::Operator::Equal, checksum);
    return fetchSafely(request, context);
}

ObjectPtr findApplication(const QString& bundleID, ManagedObjectContext& context)
{
    FetchRequest request = Application::fetchRequest();
    request.predicate = Predicate::comparison(QStringLiteral("bundleID"), Predicate::Operator::Equal, bundleID);
    request.fetchLimit = 1;
    const auto found = fetchSafely(request, context);
    return found.isEmpty() ? nullptr : found.first();
}

ObjectPtr getOrCreateRemoteDeviceApp(ManagedObjectContext& context)
{
    if (auto app = findApplication(remoteClipboardType, context))
        return app;
    auto app = context.insertNewObject(Application::entityName);
    // This is the key findApplication searches by; without it the next call would insert another
    // record.
    app->setValue(QStringLiteral("bundleID"), remoteClipboardType);
    app->setValue(QStringLiteral("name"), QStringLiteral("Remote Device"));
    app->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc());
    return app;
}

ObjectPtr findPasteStats(ManagedObjectContext& context)
{
    FetchRequest request = PasteStats::fetchRequest();
    // The order has to go with the limit of one: otherwise the store would decide which of several
    // records comes back.
    request.sortDescriptors = {SortDescriptor{QStringLiteral("firstLaunchDate"), true}};
    request.fetchLimit = 1;
    const auto found = fetchSafely(request, context);
    return found.isEmpty() ? nullptr : found.first();
}

// The rule's enabled flag is not part of the match, so a disabled rule is returned too and the
// caller has to check it.
ObjectPtr fetchExcludeRule(const QString& bundleID, ManagedObjectContext& context)
{
    FetchRequest request = ExcludeRule::fetchRequest();
    request.predicate = Predicate::comparison(QStringLiteral("app.bundleID"), Predicate::Operator::Equal, bundleID);
    request.fetchLimit = 1;
    const auto found = fetchSafely(request, context);
    return found.isEmpty() ? nullptr : found.first();
}

} // namespace monitorstore
