#pragma once
// Conversions between QString and ICU strings, for the ICU-backed sources.

#include <QString>

#include <unicode/unistr.h>

namespace platform::text {

// A copy of the text.
inline icu::UnicodeString toIcu(const QString& s)
{
    return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
}

// Read-only alias of the QString's buffer; the QString must outlive the result.
inline icu::UnicodeString aliasIcu(const QString& s)
{
    return icu::UnicodeString(false, reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
}

inline QString fromIcu(const icu::UnicodeString& s)
{
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

} // namespace platform::text
