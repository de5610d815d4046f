/*
 * Sets up the helper's diagnostic journal and builds the metadata for its events.
 * helperDiagnosticClient() shares one client on the Diagnostics directory of the app group, while
 * makeClient() takes any directory and clock. recordHelperLaunch() starts a client and writes the
 * launch event in a detached task, where a platform::Error ends in the log.
 * crashLoopTripMetadata() flattens a trip and its resource snapshot into key/value pairs.
 */
#include "VelmoHelper/HelperDiagnostics.h"

#include "Platform/Concurrency/Task.h"
#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Paths.h"
#include "VelmoHelper/HelperIdentity.h"

#include <QUuid>

#include <limits>

namespace HelperDiagnostics {

namespace {

// Values above 9223372036854775807 stop at that maximum; a plain conversion would turn them
// negative.
qint64 capped(quint64 value)
{
    return value > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(value);
}

} // namespace

QString helperDiagnosticsDirectory()
{
    return platform::paths::appGroupContainer(HelperIdentity::appGroupIdentifier()) + QStringLiteral("/Diagnostics");
}

std::shared_ptr<DiagnosticClient> makeClient(const QString& root, std::function<QDateTime()> now)
{
    DiagnosticConfiguration configuration(root, DiagnosticSource(QStringLiteral("Velmo"), DiagnosticProcess("helper")));
    // Each call passes a new UUID, so two clients on the same directory do not share one. Journal
    // errors are only logged.
    return std::make_shared<DiagnosticClient>(configuration, QUuid::createUuid(), std::move(now),
                                              [](const platform::Error& e) {
                                                  qCCritical(lcHelperDiagnostics).noquote()
                                                      << "Diagnostic journal failed:" << e.localizedDescription();
                                              });
}

std::shared_ptr<DiagnosticClient> helperDiagnosticClient()
{
    // Built on the first call and kept until the process ends; the language runs this
    // initialisation once even when callers race.
    static const std::shared_ptr<DiagnosticClient> client =
        makeClient(helperDiagnosticsDirectory(), &HelperIdentity::currentDate);
    return client;
}

DiagnosticMetadata launchMetadata(const QVariantMap& bundleInfo)
{
    const auto text = [&](const QString& key) {
        const QVariant v = bundleInfo.value(key);
        // A missing value or one of another type gives "0", so both keys are present in the event;
        // a number 42 also becomes "0".
        return v.typeId() == QMetaType::QString ? v.toString() : QStringLiteral("0");
    };
    return DiagnosticMetadata{{QStringLiteral("version"), text(platform::bundle::ShortVersionKey)},
                              {QStringLiteral("build"), text(platform::bundle::VersionKey)}};
}

void recordHelperLaunch(std::shared_ptr<DiagnosticClient> client)
{
    // Read before the task is detached, so the event carries the bundle values as they were at the
    // call.
    const DiagnosticMetadata metadata = launchMetadata(platform::bundle::infoDictionary());
    platform::detach(platform::TaskContext(), [client, metadata](platform::TaskContext) -> QCoro::Task<void> {
        try {
            // The client is started before it records; if starting throws, the launch event is
            // skipped.
            co_await client->start();
            co_await client->record(DiagnosticLevel::info, helperLaunch, QUuid::createUuid(), HelperIdentity::currentDate(),
                                    DiagnosticOutcome::success, std::nullopt, std::nullopt, metadata);
        } catch (const platform::Error& e) {
            qCCritical(lcHelperDiagnostics).noquote() << "Failed to start helper diagnostics:" << e.localizedDescription();
        }
    });
}

DiagnosticMetadata crashLoopTripMetadata(int exitCount, std::optional<double> uptime, CrashLoopGuard::TripReason reason,
                                         const std::optional<LaunchResourceSnapshot>& snapshot)
{
    DiagnosticMetadata m;
    m.set(QStringLiteral("exitCount"), exitCount);
    // Whole seconds: 12.9 is stored as 12, and -1 stands for an unknown uptime.
    m.set(QStringLiteral("uptime"), uptime ? qint64(*uptime) : qint64(-1));
    m.set(QStringLiteral("reason"), CrashLoopGuard::reasonText(reason));
    // Without a snapshot the alert reads as none, so a reader must check for memoryTotalBytes to
    // tell "no alert" from "not measured".
    m.set(QStringLiteral("resourceAlert"),
          LaunchResourceSnapshot::alertText(snapshot ? snapshot->resourceAlert() : LaunchResourceSnapshot::ResourceAlert::none));
    if (!snapshot)
        return m;
    const LaunchResourceSnapshot& s = *snapshot;
    m.set(QStringLiteral("memoryTotalBytes"), capped(s.memoryTotalBytes));
    // From here on a reading that is absent leaves its key out, so a stored 0 is a measured 0.
    if (s.memoryFreePages)
        m.set(QStringLiteral("memoryFreePages"), capped(*s.memoryFreePages));
    if (const auto free = s.memoryFreeBytes())
        m.set(QStringLiteral("memoryFreeBytes"), capped(*free));
    if (s.diskTotalBytes)
        m.set(QStringLiteral("diskTotalBytes"), *s.diskTotalBytes);
    if (s.diskAvailableBytes)
        m.set(QStringLiteral("diskAvailableBytes"), *s.diskAvailableBytes);
    if (s.memoryPressureLevel) {
        // Stored both as a number and as text.
        m.set(QStringLiteral("memoryPressureLevel"), int(*s.memoryPressureLevel));
        m.set(QStringLiteral("memoryPressure"), LaunchResourceSnapshot::pressureText(*s.memoryPressureLevel));
    }
    if (s.swapUsedBytes)
        m.set(QStringLiteral("swapUsedBytes"), capped(*s.swapUsedBytes));
    if (s.swapTotalBytes)
        m.set(QStringLiteral("swapTotalBytes"), capped(*s.swapTotalBytes));
    return m;
}

} // namespace HelperDiagnostics
