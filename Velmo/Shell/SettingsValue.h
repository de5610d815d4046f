#pragma once

#include <QVariant>

namespace settingsvalue {

// Both absent, or both present and equal.
inline bool same(const QVariant& a, const QVariant& b)
{
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    return a == b;
}

} // namespace settingsvalue
