/*
 * Works out the row order and the sort values for arranging items by hand. gapIndex turns a
 * destination counted without the moving rows into a gap among all rows, the form
 * reorderedPositions takes. The remaining methods produce the numbers to store, spaced by `step`
 * where there is room. An empty optional means there is nothing to apply: invalid indexes, an
 * unchanged order or no usable values.
 */
#include "VelmoKit/Model/ManualSortOrder.h"

// The set drops duplicates, and sorting lets the first and last entries stand for the whole range
// check: [3, 1, 3] with count 4 gives [1, 3].
std::optional<QList<int>> ManualSortOrder::movingPositions(const QList<int>& movingIndexes, qsizetype count)
{
    QList<int> moving = QSet<int>(movingIndexes.begin(), movingIndexes.end()).values();
    std::sort(moving.begin(), moving.end());
    if (moving.isEmpty() || moving.first() < 0 || moving.last() >= count)
        return std::nullopt;
    return moving;
}

std::optional<std::pair<QList<int>, int>> ManualSortOrder::reorderedPositions(qsizetype count,
                                                                              const QList<int>& movingIndexes,
                                                                              int toGapIndex)
{
    const auto moving = movingPositions(movingIndexes, count);
    if (!moving)
        return std::nullopt;
    const int gap = int(std::clamp<qsizetype>(toGapIndex, 0, count));
    int before = 0;
    for (int m : *moving)
        before += m < gap ? 1 : 0;
    // The gap counts all rows, but insertion happens after the moving ones are taken out, so those
    // before the gap are subtracted. With count 5, moving [1, 3] and gap 4, insertion is 4 - 2 = 2
    // and the order becomes [0, 2, 1, 3, 4].
    const int insertion = gap - before;
    QList<int> order;
    order.reserve(count);
    for (int p = 0; p < count; ++p) {
        if (!std::binary_search(moving->begin(), moving->end(), p))
            order.append(p);
    }
    for (int i = 0; i < moving->size(); ++i)
        order.insert(insertion + i, moving->at(i));
    bool unchanged = true;
    for (int i = 0; i < order.size() && unchanged; ++i)
        unchanged = order[i] == i;
    if (unchanged)
        return std::nullopt;
    return std::make_pair(std::move(order), insertion);
}

int ManualSortOrder::gapIndex(int fromCollapsedDestination, const QList<int>& movingIndexes, int count)
{
    const QSet<int> moving(movingIndexes.begin(), movingIndexes.end());
    QList<int> staying;
    for (int p = 0; p < count; ++p) {
        if (!moving.contains(p))
            staying.append(p);
    }
    // With count 5 and moving [1, 3], rows 0, 2 and 4 stay: destination 1 gives gap 2, and
    // destination 3 or more gives 5, the end.
    const int destination = std::max(fromCollapsedDestination, 0);
    if (destination < staying.size())
        return staying[destination];
    return count;
}

QList<qint64> ManualSortOrder::renumberedValues(int count)
{
    QList<qint64> values;
    for (qint64 i = 1; i <= count; ++i)
        values.append(i * step);
    return values;
}

std::optional<QList<qint64>> ManualSortOrder::insertionValues(std::optional<qint64> previous, std::optional<qint64> next,
                                                              int count)
{
    if (count <= 0)
        return QList<qint64>{};
    auto outside = [](std::optional<qint64> v) { return v && (*v > usableLimit || *v < -usableLimit); };
    if (outside(previous) || outside(next))
        return std::nullopt;
    QList<qint64> values;
    if (!previous && !next)
        return renumberedValues(count);
    if (!previous) {
        // Counting down puts the value farthest from `next` first, so the list is in row order.
        for (qint64 i = count; i >= 1; --i)
            values.append(*next - i * step);
        return values;
    }
    if (!next) {
        for (qint64 i = 1; i <= count; ++i)
            values.append(*previous + i * step);
        return values;
    }
    const qint64 d = *next - *previous;
    // Leaves at least 1 for the spacing below and also rejects equal or reversed neighbours.
    // Between 10 and 20, four values get a spacing of 10 / 5 = 2: 12, 14, 16, 18.
    if (count >= d)
        return std::nullopt;
    const qint64 s = d / (qint64(count) + 1);
    for (qint64 i = 1; i <= count; ++i)
        values.append(*previous + i * s);
    return values;
}

QList<qint64> ManualSortOrder::topInsertionValues(std::optional<qint64> currentMinimum, int count)
{
    if (count <= 0)
        return {};
    if (!currentMinimum)
        return renumberedValues(count);
    // Clamps an extreme minimum, where insertionValues would return nothing, so this method has a
    // result for every input.
    const qint64 c = std::clamp(*currentMinimum, -usableLimit, usableLimit);
    QList<qint64> values;
    for (qint64 i = count; i >= 1; --i)
        values.append(c - i * step);
    return values;
}
