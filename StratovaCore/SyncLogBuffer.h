#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

struct SyncLogEntry {
    enum class Level { info, progress, warning, error };

    QUuid id;
    QDateTime date;
    Level level = Level::info;
    QString message;
    std::optional<QString> progressKey;

    bool operator==(const SyncLogEntry&) const = default;
};

// A bounded log whose newest progress line may be rewritten in place by a
// message with the same progress key.
class SyncLogBuffer {
public:
    static constexpr int capacity = 500;

    const QList<SyncLogEntry>& entries() const { return m_entries; }

    SyncLogEntry append(const QString& message, SyncLogEntry::Level level, const std::optional<QString>& progressKey,
                        const QDateTime& date = QDateTime::currentDateTimeUtc());
    void removeAll();

private:
    QList<SyncLogEntry> m_entries;
    QHash<QString, qsizetype> m_progressIndex;
};
