/*
 * Derives a card's text line limit from its height: 140 / 25 is 5.6, giving 6 lines.
 */
#include "Velmo/Panel/ItemCellMetrics.h"

#include <cmath>

namespace itemcell {

int gridTextLineLimit(double contentHeight)
{
    if (!std::isfinite(contentHeight))
        return 2;
    const long n = std::lround(contentHeight / 25);
    if (n < 3)
        return 2;
    if (n > 20)
        return 20;
    return int(n);
}

} // namespace itemcell
