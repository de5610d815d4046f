/*
 * Builds and edits the ordered object IDs the browser shows, with a flag that tells an empty main
 * section from no section at all, so two snapshots without items can still differ.
 */
#include "Velmo/Browser/ItemSnapshot.h"

ItemSnapshot::ItemSnapshot(QList<platform::ObjectID> items)
    : m_hasMainSection(true)
    , m_items(std::move(items))
{
}

QList<ItemSnapshot::Section> ItemSnapshot::sectionIdentifiers() const
{
    if (!m_hasMainSection)
        return {};
    return {Section::main};
}

void ItemSnapshot::appendItems(const QList<platform::ObjectID>& items)
{
    m_hasMainSection = true;
    m_items.append(items);
}

std::optional<platform::ObjectID> ItemSnapshot::firstItemIdentifier() const
{
    if (m_items.isEmpty())
        return std::nullopt;
    return m_items.first();
}

void ItemSnapshot::keepFirstItems(int count)
{
    // A negative count changes nothing.
    if (count >= 0 && count < m_items.size())
        m_items.resize(count);
}
