#pragma once

#include "Platform/Pasteboard/Pasteboard.h"

#include <QString>

#include <ostream>

// Texts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace viewertest {

// Counts the reads of a clipboard's content (not of its change count).
class CountingPasteboard : public platform::MemoryPasteboard {
public:
    int reads = 0;
    QList<platform::PasteboardItem> items() override
    {
        ++reads;
        return MemoryPasteboard::items();
    }
};

inline platform::PasteboardItem item(std::initializer_list<platform::PasteboardEntry> entries)
{
    return platform::PasteboardItem(QList<platform::PasteboardEntry>(entries));
}

} // namespace viewertest
