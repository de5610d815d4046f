/*
 * Pins down the arithmetic of manual ordering on plain values, with no store involved: moving rows
 * within a list, turning a drop destination into a gap, and choosing sort values for inserted
 * rows. Gaps are the spaces around rows, so four rows have gaps 0 to 4. An empty optional means
 * that nothing moves or that no values can be given, while an empty list answers a request for
 * zero values.
 */
#include "VelmoKit/Model/ManualSortOrder.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using Values = std::optional<QList<qint64>>;

TEST(ManualSortOrderTest, Reordered)
{
    const QStringList abcd{"a", "b", "c", "d"};
    const struct {
        // Rows and gap refer to the list before the move. For {2, 0, 2} and gap 4, a and c are
        // taken out once each and go back in list order after b and d, starting at 4 - 2 = 2, the
        // index expected as the second result. Gaps beyond the ends are clamped: -5 acts as 0 and
        // 99 as 4.
        QList<int> moving;
        int gap;
        std::optional<std::pair<QStringList, int>> expected;
    } cases[] = {
        {{3}, 0, std::pair{QStringList{"d", "a", "b", "c"}, 0}},
        {{0}, 4, std::pair{QStringList{"b", "c", "d", "a"}, 3}},
        {{1, 2}, 0, std::pair{QStringList{"b", "c", "a", "d"}, 0}},
        {{2, 0, 2}, 4, std::pair{QStringList{"b", "d", "a", "c"}, 2}},
        {{3}, -5, std::pair{QStringList{"d", "a", "b", "c"}, 0}},
        {{0}, 99, std::pair{QStringList{"b", "c", "d", "a"}, 3}},
        {{1}, 1, std::nullopt},
        {{1}, 2, std::nullopt},
        {{}, 0, std::nullopt},
        {{4}, 0, std::nullopt},
        {{-1}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = ManualSortOrder::reordered(abcd, c.moving, c.gap);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.gap;
        if (r) {
            EXPECT_EQ(r->first, c.expected->first);
            EXPECT_EQ(r->second, c.expected->second);
        }
    }
}

// The destination counts rows with the moved ones taken out. Without row 0 the rest are rows 1, 2
// and 3, so destination 1 lies before row 2, which is gap 2.
TEST(ManualSortOrderTest, GapFromCollapsedDestination)
{
    EXPECT_EQ(ManualSortOrder::gapIndex(1, {0}, 4), 2);
    EXPECT_EQ(ManualSortOrder::gapIndex(3, {0}, 4), 4);
    EXPECT_EQ(ManualSortOrder::gapIndex(7, {0}, 4), 4);
    EXPECT_EQ(ManualSortOrder::gapIndex(-1, {0}, 4), 1);
    EXPECT_EQ(ManualSortOrder::gapIndex(0, {}, 0), 0);
}

TEST(ManualSortOrderTest, Values)
{
    const qint64 limit = ManualSortOrder::usableLimit;
    EXPECT_EQ(ManualSortOrder::renumberedValues(3), QList<qint64>({1024, 2048, 3072}));
    EXPECT_TRUE(ManualSortOrder::renumberedValues(0).isEmpty());
    EXPECT_TRUE(ManualSortOrder::renumberedValues(-2).isEmpty());
    // Between two neighbours the room is split evenly: 1024 to 2048 with three values gives steps
    // of 1024 / 4 = 256. A difference of 3 cannot hold three values, a difference of 4 just can.
    // With one neighbour the values run away from it in steps of 1024.
    const struct {
        std::optional<qint64> previous, next;
        int count;
        Values expected;
    } cases[] = {
        {1024, 2048, 3, QList<qint64>{1280, 1536, 1792}},
        {1024, 2048, 1, QList<qint64>{1536}},
        {1024, 1027, 3, std::nullopt},
        {1024, 1028, 3, QList<qint64>{1025, 1026, 1027}},
        {5000, 5000, 1, std::nullopt},
        {6000, 5000, 1, std::nullopt},
        {std::nullopt, 1024, 2, QList<qint64>{-1024, 0}},
        {3072, std::nullopt, 2, QList<qint64>{4096, 5120}},
        {std::nullopt, std::nullopt, 2, QList<qint64>{1024, 2048}},
        {1, 2, 0, QList<qint64>{}},
        {limit + 1, std::nullopt, 1, std::nullopt},
        {std::nullopt, -limit - 1, 1, std::nullopt},
        {limit, std::nullopt, 1, QList<qint64>{limit + 1024}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManualSortOrder::insertionValues(c.previous, c.next, c.count), c.expected)
            << c.previous.value_or(-1) << " " << c.next.value_or(-1) << " " << c.count;
    }
    EXPECT_EQ(ManualSortOrder::topInsertionValues(1024, 2), QList<qint64>({-1024, 0}));
    EXPECT_EQ(ManualSortOrder::topInsertionValues(std::nullopt, 2), QList<qint64>({1024, 2048}));
    // A neighbour below the limit is raised to -limit here, where insertionValues would give
    // nothing.
    EXPECT_EQ(ManualSortOrder::topInsertionValues(std::numeric_limits<qint64>::min(), 1), QList<qint64>({-limit - 1024}));
    EXPECT_TRUE(ManualSortOrder::topInsertionValues(5, 0).isEmpty());
}

} // namespace
