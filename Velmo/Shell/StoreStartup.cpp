/*
 * Prepares the store's default records at start-up and measures how long the process has been
 * running. The two store functions create what is absent, save only when the context has changes,
 * and log a failed save instead of throwing.
 */
#include "Velmo/Shell/StoreStartup.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QFile>

#include <algorithm>
#include <ctime>

#include <unistd.h>

VELMO_LOGGING_CATEGORY(lcStoreStartup, "app.velmo.Velmo.AppDelegate")

namespace storestartup {

platform::ObjectPtr getOrCreateDefaultAllList(PersistenceController& store)
{
    auto& context = *store.viewContext();
    platform::ObjectPtr list = pastelist::getOrCreateDefaultAllList(context);
    if (context.hasChanges()) {
        try {
            context.save();
        } catch (const platform::Error& e) {
            qCWarning(lcStoreStartup).noquote() << "Could not save the default All list:" << e.localizedDescription();
        }
    }
    // Returned even when the save failed; the list then exists only as an unsaved change in the
    // view context.
    return list;
}

void createDefaultExclusionRulesIfNeeded(platform::ManagedObjectContext& context)
{
    platform::ObjectPtr stats = pastestats::getOrCreatePasteStats(context);
    if (!stats)
        return;
    const QString flag = QStringLiteral("defaultExcludeRulesCreated");
    if (stats->value(flag).toBool())
        return;
    sourceapplications::createDefaultAppExclusionRules(context);
    // Set in the same context as the rules, so one save stores both or neither.
    stats->setValue(flag, true);
    if (!context.hasChanges())
        return;
    try {
        context.save();
    } catch (const platform::Error& e) {
        // Takes back the rules and the flag together. Without it the flag would still read true in
        // this context and the next call would skip the work.
        context.rollback();
        qCWarning(lcStoreStartup).noquote() << "Could not save the default exclusions:" << e.localizedDescription();
    }
}

std::optional<qint64> millisecondsSinceProcessStart()
{
    QFile file(QStringLiteral("/proc/self/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.readAll();
    // The name in parentheses may hold spaces; the start time is the 22nd
    // field, the 20th after the name.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    // Skips the parenthesis and the space after it, so index 0 is field 3 and index 19 is field
    // 22.
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    bool ok = false;
    // With too few fields ok stays false, and the check below returns nothing.
    const qint64 ticks = fields.size() > 19 ? fields.at(19).toLongLong(&ok) : 0;
    const long hz = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    if (!ok || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return std::nullopt;
    // Rounds up to whole milliseconds, while the start time below rounds down, so the age is never
    // too short. A clock at 123.456789001 s gives 123457; 12300 ticks at 100 Hz give 123000; the
    // result is 457 ms.
    const qint64 nowMs = qint64(now.tv_sec) * 1000 + (now.tv_nsec + 999999) / 1000000;
    return std::max<qint64>(0, nowMs - ticks * 1000 / hz);
}

} // namespace storestartup
