#include "DiagnosticsKit/CrashLoopGuard.h"

#include "Platform/Defaults/UserDefaults.h"

#include <QLocale>

#include <cmath>

CrashLoopGuard::CrashLoopGuard(platform::UserDefaults& defaults, Now now)
    : m_defaults(defaults)
    , m_now(std::move(now))
{
}

QString CrashLoopGuard::reasonText(TripReason reason)
{
    return reason == TripReason::frequentExits ? QStringLiteral("frequent_exits") : QStringLiteral("quick_exits");
}

double CrashLoopGuard::nowSeconds() const
{
    return double(m_now().toMSecsSinceEpoch()) / 1000.0;
}

QList<double> CrashLoopGuard::numbers(const QString& key) const
{
    QList<double> out;
    const auto list = m_defaults.array(key);
    if (!list)
        return out;
    for (const QVariant& v : *list) {
        switch (v.typeId()) {
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Int:
        case QMetaType::UInt:
            out << v.toDouble();
            break;
        default:
            return {};
        }
    }
    return out;
}

QList<double> CrashLoopGuard::recentDates(const QString& key, double window, double now) const
{
    QList<double> out;
    for (double t : numbers(key))
        if (t > now - window)
            out << t;
    return out;
}

void CrashLoopGuard::writeDates(const QString& key, const QList<double>& dates)
{
    QVariantList list;
    for (double t : dates)
        list << t;
    m_defaults.set(key, list);
}

QList<double> CrashLoopGuard::recentQuickExitDates() const
{
    return recentDates(Keys::quickExitDates, quickWindow, nowSeconds());
}

QList<double> CrashLoopGuard::recentSustainedExitDates() const
{
    return recentDates(Keys::sustainedExitDates, sustainedWindow, nowSeconds());
}

std::optional<LaunchResourceSnapshot> CrashLoopGuard::readSnapshot(const QString& key) const
{
    const auto data = m_defaults.data(key);
    if (!data)
        return std::nullopt;
    return LaunchResourceSnapshot::fromJson(*data);
}

CrashLoopGuard::ExitDecision CrashLoopGuard::recordUnexpectedExit(std::optional<double> uptime,
                                                                  const LaunchResourceSnapshot& snapshot)
{
    const double t = nowSeconds();
    QList<double> quick = recentDates(Keys::quickExitDates, quickWindow, t);
    QList<double> sustained = recentDates(Keys::sustainedExitDates, sustainedWindow, t);
    const bool hadRecentExits = !quick.isEmpty() || !sustained.isEmpty();
    const LaunchResourceSnapshot resources = updateRollingResources(snapshot, hadRecentExits);

    sustained << t;
    writeDates(Keys::sustainedExitDates, sustained);

    if (uptime && *uptime >= sustainedRun) {
        m_defaults.remove(Keys::quickExitDates);
        if (sustained.size() >= sustainedLimit) {
            trip(TripReason::frequentExits, sustained, resources);
            return ExitDecision::tripped(int(sustained.size()), TripReason::frequentExits);
        }
        m_defaults.remove(Keys::trippedExitDates);
        m_defaults.synchronize();
        return ExitDecision::relaunch(0);
    }

    quick << t;
    writeDates(Keys::quickExitDates, quick);
    if (quick.size() >= quickLimit) {
        trip(TripReason::quickExits, quick, resources);
        return ExitDecision::tripped(int(quick.size()), TripReason::quickExits);
    }
    if (sustained.size() >= sustainedLimit) {
        trip(TripReason::frequentExits, sustained, resources);
        return ExitDecision::tripped(int(sustained.size()), TripReason::frequentExits);
    }
    m_defaults.synchronize();
    return ExitDecision::relaunch(std::min(30.0, std::pow(2.0, double(quick.size()))));
}

LaunchResourceSnapshot CrashLoopGuard::updateRollingResources(const LaunchResourceSnapshot& current, bool hadRecentExits)
{
    LaunchResourceSnapshot result = current;
    if (hadRecentExits)
        if (const auto stored = readSnapshot(Keys::rollingResources))
            result = stored->merged(current);
    m_defaults.setData(Keys::rollingResources, result.toJson());
    return result;
}

void CrashLoopGuard::trip(TripReason reason, const QList<double>& exitDates, const LaunchResourceSnapshot& resources)
{
    m_defaults.setBool(Keys::tripped, true);
    writeDates(Keys::trippedExitDates, exitDates);
    m_defaults.setString(Keys::trippedReason, reasonText(reason));
    storeTrippedResources(resources);
    m_defaults.synchronize();
}

void CrashLoopGuard::storeTrippedResources(const LaunchResourceSnapshot& resources)
{
    m_defaults.setData(Keys::trippedResources, resources.toJson());
}

// ---- the app's side

QList<QDateTime> CrashLoopGuard::trippedExitDates() const
{
    QList<double> seconds = numbers(Keys::trippedExitDates);
    if (seconds.isEmpty())
        seconds = recentQuickExitDates();
    QList<QDateTime> dates;
    for (double s : seconds)
        dates << QDateTime::fromMSecsSinceEpoch(qint64(std::llround(s * 1000.0)), Qt::UTC);
    return dates;
}

std::optional<CrashLoopGuard::TripReport> CrashLoopGuard::tripReport() const
{
    if (!m_defaults.boolValue(Keys::tripped))
        return std::nullopt;
    TripReport report;
    report.exitDates = trippedExitDates();
    report.exitCount = int(report.exitDates.size());
    report.reason = m_defaults.string(Keys::trippedReason) == QStringLiteral("frequent_exits") ? TripReason::frequentExits
                                                                                             : TripReason::quickExits;
    report.resourceSnapshot = readSnapshot(Keys::trippedResources);
    return report;
}

void CrashLoopGuard::resetTrip()
{
    for (const QString& key : {Keys::tripped, Keys::trippedExitDates, Keys::trippedReason, Keys::trippedResources,
                               Keys::rollingResources})
        m_defaults.remove(key);
    m_defaults.synchronize();
}

QString CrashLoopGuard::reportText(const TripReport& report)
{
    const bool frequent = report.reason == TripReason::frequentExits;
    QStringList lines;
    lines << QStringLiteral("Velmo quit unexpectedly %1%2")
                 .arg(report.exitCount)
                 .arg(frequent ? QStringLiteral(" times within an hour.") : QStringLiteral(" times shortly after launch."));
    if (!report.exitDates.isEmpty()) {
        QStringList stamps;
        for (const QDateTime& d : report.exitDates) {
            const QDateTime whole = QDateTime::fromSecsSinceEpoch(d.toSecsSinceEpoch(), Qt::UTC);
            stamps << whole.toString(Qt::ISODate);
        }
        lines << (frequent ? QStringLiteral("Unexpected exit timestamps") : QStringLiteral("Quick exit timestamps"))
                     + QStringLiteral(": ") + stamps.join(QStringLiteral(", "));
    }
    if (const auto& s = report.resourceSnapshot) {
        const auto gb = [](double bytes) { return QString::asprintf("%.2f GB", bytes / 1'000'000'000.0); };
        const auto gib = [](double bytes) { return QString::asprintf("%.2f GiB", bytes / 1'073'741'824.0); };
        QStringList parts;
        if (s->diskAvailableBytes) {
            QString part = QStringLiteral("Disk available: ") + gb(double(*s->diskAvailableBytes));
            if (s->diskTotalBytes)
                part += QStringLiteral(" / ") + gb(double(*s->diskTotalBytes));
            parts << part;
        }
        if (s->memoryPressureLevel)
            parts << QStringLiteral("Memory pressure: ") + LaunchResourceSnapshot::pressureText(*s->memoryPressureLevel);
        if (s->swapUsedBytes) {
            QString part = QStringLiteral("Swap used: ") + gib(double(*s->swapUsedBytes));
            if (s->swapTotalBytes && *s->swapTotalBytes != 0)
                part += QStringLiteral(" / ") + gib(double(*s->swapTotalBytes));
            parts << part;
        }
        if (s->memoryTotalBytes != 0)
            parts << QStringLiteral("Physical memory: ") + gib(double(s->memoryTotalBytes));
        if (!parts.isEmpty())
            lines << QStringLiteral("Observed system resources: ") + parts.join(QStringLiteral(", "));
    }
    lines << QString();
    lines << QStringLiteral("If you find Velmo crash reports, please attach them as well.");
    return lines.join(QLatin1Char('\n'));
}
