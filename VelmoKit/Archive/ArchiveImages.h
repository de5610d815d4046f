#pragma once

#include <QByteArray>

// Image bytes that arrive from an archive are decoded under limits before
// they are kept: a recognised image that cannot be decoded within them is
// refused. Bytes no reader recognises are kept as they are.
namespace archiveimages {

inline constexpr int maximumSide = 16384;
inline constexpr int allocationLimitMB = 128;

// True when the bytes may be stored: empty, not a format we read, or an
// image that decodes within the limits.
bool isAcceptable(const QByteArray& bytes);

} // namespace archiveimages
