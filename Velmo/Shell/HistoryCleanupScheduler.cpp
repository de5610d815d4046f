/*
 * Runs the history clean-up at start, on later runIfDue calls once an hour has passed, and at once
 * when the retention changes. The user defaults hold both the setting and the date of the last
 * run. start() must come first: it notes the current retention and connects to the defaults'
 * change signal, and runIfDue does nothing before it. Both paths end in runCleanup, which stamps
 * the date and calls the injected callback. removeItemsOlderThanRetention stands apart from the
 * scheduler object: it reads the same retention and deletes in a background context.
 */
#include "Velmo/Shell/HistoryCleanupScheduler.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Shell/SettingsValue.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/PersistenceController.h"

VELMO_LOGGING_CATEGORY(lcHistoryCleanup, "app.velmo.Velmo.HistoryCleanup")

namespace {

// Doubles count as well, so a number stored as a double still sets the retention. A string, a bool
// or an absent value does not, and retentionDays then falls back to its default.
bool isInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

} // namespace

// Casts 0 to 9 straight to the enum, so the bound must grow when an option is added at the end.
QList<HistoryRetentionOption> allHistoryRetentionOptions()
{
    QList<HistoryRetentionOption> all;
    for (int raw = 0; raw <= 9; ++raw)
        all << HistoryRetentionOption(raw);
    return all;
}

QString title(HistoryRetentionOption option)
{
    using platform::localized;
    switch (option) {
    case HistoryRetentionOption::afterOneDay: return localized(QStringLiteral("days-choices.after-one-day"), QStringLiteral("After One Day"));
    case HistoryRetentionOption::afterTwoDays: return localized(QStringLiteral("days-choices.after-two-day"), QStringLiteral("After Two Days"));
    case HistoryRetentionOption::afterThreeDays: return localized(QStringLiteral("days-choices.after-three-day"), QStringLiteral("After Three Days"));
    case HistoryRetentionOption::afterOneWeek: return localized(QStringLiteral("days-choices.after-one-week"), QStringLiteral("After One Week"));
    case HistoryRetentionOption::afterTwoWeeks: return localized(QStringLiteral("days-choices.after-two-weeks"), QStringLiteral("After Two Weeks"));
    case HistoryRetentionOption::afterOneMonth: return localized(QStringLiteral("days-choices.after-one-month"), QStringLiteral("After One Month"));
    case HistoryRetentionOption::afterTwoMonths: return localized(QStringLiteral("days-choices.after-two-months"), QStringLiteral("After Two Months"));
    case HistoryRetentionOption::afterSixMonths: return localized(QStringLiteral("days-choices.after-six-months"), QStringLiteral("After Six Months"));
    case HistoryRetentionOption::afterOneYear: return localized(QStringLiteral("days-choices.after-one-year"), QStringLiteral("After One Year"));
    case HistoryRetentionOption::manually: return localized(QStringLiteral("days-choices.manually"), QStringLiteral("Manually"));
    }
    // Reached only by a value cast from outside the enumerators.
    return {};
}

int days(HistoryRetentionOption option)
{
    // Indexed by the enum's number, so the order must match it: afterOneWeek is 3 and gives 7. A
    // number outside the table gives 0, the same as manually.
    static constexpr int table[] = {1, 2, 3, 7, 14, 30, 60, 180, 365, 0};
    const int raw = int(option);
    return raw >= 0 && raw < 10 ? table[raw] : 0;
}

HistoryCleanupScheduler::HistoryCleanupScheduler(std::shared_ptr<platform::UserDefaults> defaults,
                                                 std::function<QDateTime()> now, std::function<void()> cleanup,
                                                 QObject* parent)
    : QObject(parent)
    , m_defaults(std::move(defaults))
    , m_now(now ? std::move(now) : [] { return QDateTime::currentDateTimeUtc(); })
    , m_cleanup(std::move(cleanup))
{
}

HistoryCleanupScheduler::~HistoryCleanupScheduler() = default;

void HistoryCleanupScheduler::start()
{
    if (m_started)
        return;
    m_started = true;
    // Read before connecting, so that settingsDidChange has a value to compare the first change
    // against.
    m_observedRetention = m_defaults->object(retentionKey);
    m_observer = connect(m_defaults.get(), &platform::UserDefaults::didChange, this,
                         &HistoryCleanupScheduler::settingsDidChange);
    runIfDue();
}

void HistoryCleanupScheduler::runIfDue()
{
    if (!m_started)
        return;
    // With no stored date the clean-up is due. At 3599 seconds since the last run this returns, at
    // 3600 it runs. A negative interval, as after the clock was set back, runs too; otherwise a
    // date far ahead would block clean-ups until it had passed.
    if (const std::optional<QDateTime> last = m_defaults->date(lastCleanupKey)) {
        const double interval = double(last->msecsTo(m_now())) / 1000.0;
        if (interval >= 0 && interval < minimumInterval)
            return;
    }
    runCleanup();
}

void HistoryCleanupScheduler::runCleanup()
{
    // Stamped before the callback and whatever its outcome, so runIfDue also holds off for an hour
    // after a removal that fails.
    m_defaults->setDate(lastCleanupKey, m_now());
    qCInfo(lcHistoryCleanup) << "History clean-up, retention" << retentionDays(*m_defaults) << "days";
    if (m_cleanup)
        m_cleanup();
}

void HistoryCleanupScheduler::settingsDidChange()
{
    const QVariant current = m_defaults->object(retentionKey);
    if (settingsvalue::same(current, m_observedRetention))
        return;
    // Updated before runCleanup, which writes its date to the same defaults: a change signal from
    // that write then finds the retention unchanged and starts no second run.
    m_observedRetention = current;
    runCleanup();
}

qint64 HistoryCleanupScheduler::retentionDays(const platform::UserDefaults& defaults)
{
    const QVariant stored = defaults.object(retentionKey);
    if (isInteger(stored))
        return stored.toLongLong();
    return defaults.boolValue(QStringLiteral("historyRetentionDefaultsToManual")) ? 0 : 30;
}

void removeItemsOlderThanRetention(PersistenceController& store, const platform::UserDefaults& defaults)
{
    const qint64 retention = HistoryCleanupScheduler::retentionDays(defaults);
    if (retention <= 0)
        return;
    store.performBackgroundContext([retention](platform::ManagedObjectContext& context) {
        try {
            // Clamped before narrowing to int: a stored 5,000,000,000 would not fit and becomes
            // 1,000,000.
            const int removed = pasteitem::deleteItemsOlderThanDays(int(qMin<qint64>(retention, 1'000'000)), context);
            if (context.hasChanges())
                context.save();
            qCInfo(lcHistoryCleanup) << "Removed" << removed << "items older than" << retention << "days";
        } catch (const platform::Error& error) {
            qCWarning(lcHistoryCleanup).noquote() << "History clean-up failed:" << error.localizedDescription();
            // Discards the pending deletions when deleting or saving throws.
            context.rollback();
        }
    });
}
