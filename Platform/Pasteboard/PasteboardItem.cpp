/*
 * Keeps an item's representations as an ordered list with at most one entry per type. Writes all
 * go through setData, which upholds that rule, and lookups scan the list.
 */
#include "Platform/Pasteboard/PasteboardItem.h"

#include "Platform/Core/Text.h"

namespace platform {

PasteboardItem::PasteboardItem(QList<PasteboardEntry> entries)
{
    // Going through setData merges repeated types: the last bytes win, at the first one's
    // position.
    for (auto& e : entries)
        setData(e.data, e.type);
}

QStringList PasteboardItem::types() const
{
    QStringList result;
    result.reserve(m_entries.size());
    for (const auto& e : m_entries)
        result << e.type;
    return result;
}

bool PasteboardItem::hasType(const QString& type) const
{
    for (const auto& e : m_entries)
        if (e.type == type)
            return true;
    return false;
}

// A type present with empty bytes gives an empty array, not nullopt.
std::optional<QByteArray> PasteboardItem::data(const QString& type) const
{
    for (const auto& e : m_entries)
        if (e.type == type)
            return e.data;
    return std::nullopt;
}

std::optional<QString> PasteboardItem::string(const QString& type) const
{
    const auto bytes = data(type);
    if (!bytes)
        return std::nullopt;
    return text::decodeUtf8(*bytes);
}

void PasteboardItem::setData(const QByteArray& data, const QString& type)
{
    for (auto& e : m_entries) {
        if (e.type == type) {
            // Replacing in place keeps the order of the types.
            e.data = data;
            return;
        }
    }
    m_entries.append({type, data});
}

void PasteboardItem::setString(const QString& text, const QString& type) { setData(text.toUtf8(), type); }

} // namespace platform
