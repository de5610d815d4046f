#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class PersistenceController;
namespace platform { class UserDefaults; }

// The retention choices the settings offer, in this order.
enum class HistoryRetentionOption : quint8 {
    afterOneDay = 0,
    afterTwoDays = 1,
    afterThreeDays = 2,
    afterOneWeek = 3,
    afterTwoWeeks = 4,
    afterOneMonth = 5,
    afterTwoMonths = 6,
    afterSixMonths = 7,
    afterOneYear = 8,
    manually = 9,
};
QList<HistoryRetentionOption> allHistoryRetentionOptions();
QString title(HistoryRetentionOption option);
// 0 for manually.
int days(HistoryRetentionOption option);

// Removes old history by the retention setting: at start, after wake when
// an hour has passed since the last run, and at once when the retention
// setting changes. Main thread.
class HistoryCleanupScheduler : public QObject {
    Q_OBJECT
public:
    static inline const QString retentionKey = QStringLiteral("removeHistoryItemsAfter");
    static inline const QString lastCleanupKey = QStringLiteral("lastHistoryCleanupDate");
    static constexpr double minimumInterval = 3600;

    // `defaults`: the app-group suite; `cleanup` starts the removal and returns
    // at once (the app's is OldItemsCleanup::cleanOldItems: old clips and the
    // history sync has read).
    HistoryCleanupScheduler(std::shared_ptr<platform::UserDefaults> defaults, std::function<QDateTime()> now,
                            std::function<void()> cleanup, QObject* parent = nullptr);
    ~HistoryCleanupScheduler() override;

    // Follows the retention setting and runs when due; a second call does nothing.
    void start();
    bool isStarted() const { return m_started; }
    // Runs unless the last run was less than an hour ago (a date in the
    // future does not count); nothing before start().
    void runIfDue();
    // Records the date, then cleans up.
    void runCleanup();

    // The retention in days: the stored integer as it is (0 or less: never
    // remove), else 0 with "historyRetentionDefaultsToManual", else 30.
    static qint64 retentionDays(const platform::UserDefaults& defaults);

private:
    void settingsDidChange();

    std::shared_ptr<platform::UserDefaults> m_defaults;
    std::function<QDateTime()> m_now;
    std::function<void()> m_cleanup;
    QVariant m_observedRetention;
    bool m_started = false;
    QMetaObject::Connection m_observer;
};

// Old clips only, without the history and without waiting for relations
// sync still resolves: in a background context, removes the items older
// than the retention (when it is positive) and saves. The app wires
// OldItemsCleanup::cleanOldItems instead.
void removeItemsOlderThanRetention(PersistenceController& store, const platform::UserDefaults& defaults);
