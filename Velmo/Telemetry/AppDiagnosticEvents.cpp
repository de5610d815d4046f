/*
 * Supplies the fixed event names, the function that passes an event on to the telemetry
 * coordinator, and the metadata that describes the program and the machine at launch. The launch
 * metadata is built in layers: bundle and system texts first, then the readings of a resource
 * snapshot on top. The overloads with parameters work only on what they are given, while those
 * without parameters gather the real values and call them.
 */
#include "Velmo/Telemetry/AppDiagnosticEvents.h"

#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/Core/BundleInfo.h"
#include "VelmoKit/Store/AppGroup.h"

#include <QSysInfo>
#include <QUuid>

#include <limits>

namespace AppEventNames {

// Each use defines a function with a local static, so the name is built on the first call, once
// even when threads race, and the returned reference stays valid until static destruction at exit.
#define VELMO_EVENT_NAME(function, text)                                                                                 \
    const DiagnosticEventName& function()                                                                              \
    {                                                                                                                  \
        static const DiagnosticEventName name(QStringLiteral(text));                                                   \
        return name;                                                                                                   \
    }

VELMO_EVENT_NAME(appPreviousSessionUnexpected, "app.previous-session-unexpected")
VELMO_EVENT_NAME(appCrashLoopPrompt, "app.crash-loop-prompt")
VELMO_EVENT_NAME(persistenceStoreReady, "persistence.store-ready")
VELMO_EVENT_NAME(persistenceStoreFail, "persistence.store-fail")
VELMO_EVENT_NAME(pasteboardMonitoringStart, "pasteboard.monitoring-start")
VELMO_EVENT_NAME(pasteboardMonitoringStop, "pasteboard.monitoring-stop")
VELMO_EVENT_NAME(pasteboardSaveFail, "pasteboard.save-fail")
VELMO_EVENT_NAME(interfaceRecovery, "interface.recovery")
VELMO_EVENT_NAME(interfaceOpen, "interface.open")
VELMO_EVENT_NAME(accessibilityDenied, "accessibility.denied")
VELMO_EVENT_NAME(syncFetch, "sync.fetch")
VELMO_EVENT_NAME(syncModify, "sync.modify")
VELMO_EVENT_NAME(syncRetry, "sync.retry")

#undef VELMO_EVENT_NAME

} // namespace AppEventNames

// The recorder holds only a weak pointer, so keeping it does not keep the coordinator alive.
// lock() then holds the coordinator for the length of one record() call, so it cannot vanish
// halfway.
AppEventRecorder coordinatorRecorder(std::weak_ptr<TelemetryCoordinator> coordinator)
{
    return [coordinator = std::move(coordinator)](const AppDiagnosticEvent& event) {
        if (auto c = coordinator.lock())
            c->record(event.level, event.name, QUuid::createUuid(), std::nullopt, event.outcome, event.duration,
                      event.summary, event.metadata);
    };
}

namespace {

// Only a value stored as a string counts. A missing key gives an invalid variant and so "unknown",
// and so does a number such as 42, which is not converted.
QString infoText(const QVariantMap& info, const QString& key)
{
    const QVariant value = info.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QStringLiteral("unknown");
}

// A plain cast would turn values above 2^63 - 1 negative: the largest quint64 would become -1.
// Taking the minimum first yields 9223372036854775807 instead, and smaller values pass unchanged.
DiagnosticValue capped(quint64 value)
{
    constexpr quint64 largest = quint64(std::numeric_limits<qint64>::max());
    return DiagnosticValue(qint64(std::min(value, largest)));
}

} // namespace

DiagnosticMetadata appInfoMetadata(const QVariantMap& info, const QString& system)
{
    return DiagnosticMetadata{{QStringLiteral("version"), infoText(info, platform::bundle::ShortVersionKey)},
                              {QStringLiteral("build"), infoText(info, platform::bundle::VersionKey)},
                              {QStringLiteral("system"), system},
                              {QStringLiteral("channel"), QStringLiteral("OFFICIAL")}};
}

DiagnosticMetadata appInfoMetadata()
{
    return appInfoMetadata(platform::bundle::infoDictionary(),
                           QSysInfo::prettyProductName() + QStringLiteral(", kernel ") + QSysInfo::kernelVersion());
}

DiagnosticMetadata launchMetadata(const DiagnosticMetadata& appInfo, const LaunchResourceSnapshot& snapshot)
{
    // Starts from a copy, so the caller's metadata stays as it was. An unknown reading gets no key
    // at all, which keeps it distinct from a measured zero.
    DiagnosticMetadata metadata = appInfo;
    metadata.set(QStringLiteral("memoryTotalBytes"), capped(snapshot.memoryTotalBytes));
    if (snapshot.memoryFreePages)
        metadata.set(QStringLiteral("memoryFreePages"), capped(*snapshot.memoryFreePages));
    if (const std::optional<quint64> freeBytes = snapshot.memoryFreeBytes())
        metadata.set(QStringLiteral("memoryFreeBytes"), capped(*freeBytes));
    if (snapshot.diskTotalBytes)
        metadata.set(QStringLiteral("diskTotalBytes"), DiagnosticValue(qint64(*snapshot.diskTotalBytes)));
    if (snapshot.diskAvailableBytes)
        metadata.set(QStringLiteral("diskAvailableBytes"), DiagnosticValue(qint64(*snapshot.diskAvailableBytes)));
    // The number and its text are set together from the same level, so neither key appears without
    // the other.
    if (const auto level = snapshot.memoryPressureLevel) {
        metadata.set(QStringLiteral("memoryPressureLevel"), DiagnosticValue(int(*level)));
        metadata.set(QStringLiteral("memoryPressure"), DiagnosticValue(LaunchResourceSnapshot::pressureText(*level)));
    }
    if (snapshot.swapUsedBytes)
        metadata.set(QStringLiteral("swapUsedBytes"), capped(*snapshot.swapUsedBytes));
    if (snapshot.swapTotalBytes)
        metadata.set(QStringLiteral("swapTotalBytes"), capped(*snapshot.swapTotalBytes));
    return metadata;
}

// Takes a new snapshot on each call; nothing is cached, so the readings belong to the moment of
// the call.
DiagnosticMetadata launchMetadata()
{
    return launchMetadata(appInfoMetadata(),
                          LaunchResourceSnapshot::capture(LaunchResourceSnapshot::resourceDiskURL(appGroupIdentifier())));
}
