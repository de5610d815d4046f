#pragma once

#include <QString>

#include <optional>

namespace platform::text {

// The parts of a Unicode language identifier ("zh-TW", "pt_BR", "en"), read
// with ICU's locale parser ("-" and "_" both separate parts).
struct LanguageIdentifierParts {
    std::optional<QString> languageCode;   // lower case ("zh"); none when absent
    std::optional<QString> script;         // as written ("Hant"); none when absent
    std::optional<QString> region;         // as written ("TW"); none when absent
    std::optional<QString> maximalScript;  // the script after adding likely subtags (zh-TW -> Hant, zh -> Hans, en -> Latn)
    std::optional<QString> maximalRegion;  // likewise (zh -> CN, en -> US)
};

LanguageIdentifierParts languageIdentifierParts(const QString& identifier);

} // namespace platform::text
