#pragma once

#include "Platform/ObjectStore/ObjectID.h"

#include <QList>

#include <optional>

// What the item browser shows: its one section `main` and the identifiers of
// the items in it, in display order. A value: copies share their identifiers
// until one of them changes.
class ItemSnapshot {
public:
    enum class Section { main };

    // No section at all.
    ItemSnapshot() = default;
    // The main section holding `items`.
    explicit ItemSnapshot(QList<platform::ObjectID> items);

    int numberOfSections() const { return m_hasMainSection ? 1 : 0; }
    QList<Section> sectionIdentifiers() const;
    // Adds the main section when it is missing.
    void appendMainSection() { m_hasMainSection = true; }
    // Appends to the main section, adding the section when it is missing.
    void appendItems(const QList<platform::ObjectID>& items);

    int numberOfItems() const { return int(m_items.size()); }
    const QList<platform::ObjectID>& itemIdentifiers() const { return m_items; }
    // None for an empty snapshot.
    std::optional<platform::ObjectID> firstItemIdentifier() const;
    // The item's position, or -1.
    int indexOfItem(const platform::ObjectID& id) const { return int(m_items.indexOf(id)); }

    // Keeps the first `count` items (all when there are fewer).
    void keepFirstItems(int count);

    // Same number of sections, same identifiers in the same order.
    bool operator==(const ItemSnapshot& other) const = default;

private:
    bool m_hasMainSection = false;
    QList<platform::ObjectID> m_items;
};
