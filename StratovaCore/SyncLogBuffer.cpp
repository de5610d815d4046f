/*
 * Adds log lines, rewriting the newest one when its progress key comes again, and drops lines from
 * the front beyond the capacity. The index holds at most one key, that of the line appended last.
 */
#include "StratovaCore/SyncLogBuffer.h"

SyncLogEntry SyncLogBuffer::append(const QString& message, SyncLogEntry::Level level,
                                   const std::optional<QString>& progressKey, const QDateTime& date)
{
    if (progressKey) {
        auto it = m_progressIndex.constFind(*progressKey);
        if (it != m_progressIndex.constEnd() && *it >= 0 && *it < m_entries.size()) {
            const SyncLogEntry& old = m_entries[*it];
            SyncLogEntry rewritten{old.id, old.date, level, message, progressKey};
            m_entries[*it] = rewritten;
            return rewritten;
        }
    }
    // Any new line ends the earlier key's run, so that key next starts a line of its own.
    m_progressIndex.clear();
    SyncLogEntry entry{QUuid::createUuid(), date, level, message, progressKey};
    const qsizetype position = m_entries.size();
    m_entries.append(entry);
    if (progressKey)
        m_progressIndex.insert(*progressKey, position);
    while (m_entries.size() > capacity) {
        const SyncLogEntry removed = m_entries.takeFirst();
        if (removed.progressKey)
            m_progressIndex.remove(*removed.progressKey);
        // Dropping the front line shifts positions: 500 becomes 499.
        for (auto i = m_progressIndex.begin(); i != m_progressIndex.end(); ++i)
            i.value() = std::max<qsizetype>(0, i.value() - 1);
    }
    return entry;
}

void SyncLogBuffer::removeAll()
{
    m_entries.clear();
    m_progressIndex.clear();
}
