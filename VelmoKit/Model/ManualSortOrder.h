#pragma once

#include <QList>
#include <QSet>

#include <algorithm>
#include <optional>
#include <utility>

// The user's own order of the items of a list: signed 64-bit values spaced
// `step` apart, so that a moved item usually fits between its neighbours.
// Pure functions; nothing here knows the store.
struct ManualSortOrder {
    static constexpr qint64 step = 1024;
    // Neighbours outside ±(2^61 - 1) force a renumbering.
    static constexpr qint64 usableLimit = (qint64(1) << 61) - 1;

    // Sorted distinct moving positions, or nothing when empty or out of range.
    static std::optional<QList<int>> movingPositions(const QList<int>& movingIndexes, qsizetype count);

    // The elements with the moving positions taken out and put back as one
    // block at the gap (0 = before the first, count = after the last), with
    // the block's first index; nothing when nothing would change.
    template<typename T>
    static std::optional<std::pair<QList<T>, int>> reordered(const QList<T>& elements, const QList<int>& movingIndexes,
                                                             int toGapIndex)
    {
        const auto order = reorderedPositions(elements.size(), movingIndexes, toGapIndex);
        if (!order)
            return std::nullopt;
        QList<T> result;
        result.reserve(elements.size());
        for (int p : order->first)
            result.append(elements[p]);
        return std::make_pair(std::move(result), order->second);
    }
    // The same on positions 0 ..< count.
    static std::optional<std::pair<QList<int>, int>> reorderedPositions(qsizetype count, const QList<int>& movingIndexes,
                                                                        int toGapIndex);

    // The gap for a destination counted with the moving elements taken out.
    static int gapIndex(int fromCollapsedDestination, const QList<int>& movingIndexes, int count);

    // 1024, 2048, …, count × 1024.
    static QList<qint64> renumberedValues(int count);
    // `count` rising values strictly between the neighbours; nothing when there is no room.
    static std::optional<QList<qint64>> insertionValues(std::optional<qint64> previous, std::optional<qint64> next,
                                                        int count);
    // `count` rising values below the current minimum.
    static QList<qint64> topInsertionValues(std::optional<qint64> currentMinimum, int count);

    ManualSortOrder() = delete;
};
