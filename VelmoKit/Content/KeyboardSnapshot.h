#pragma once

#include "Platform/ObjectStore/ManagedObject.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The lists and the most recent item texts, in a small JSON file beside the
// store that a reader can use without opening the store.
struct KeyboardSnapshot {
    static constexpr int currentVersion = 2;

    struct List {
        QString objectIDURI; // absolute text of the object-ID URI
        QString name;
        bool isDefault = false;
        bool operator==(const List&) const = default;
    };

    struct Item {
        QString objectIDURI;
        QString text;
        bool isTruncated = false;
        bool operator==(const Item&) const = default;
    };

    int version = currentVersion;
    QList<List> lists;
    QList<Item> items;
    QDateTime generatedAt;

    KeyboardSnapshot() = default;
    KeyboardSnapshot(QList<List> lists, QList<Item> items, QDateTime generatedAt);

    // Lists and items equal element by element; version and time ignored.
    bool hasSameContent(const KeyboardSnapshot& other) const;
    bool operator==(const KeyboardSnapshot& other) const;

    // Compact JSON of the file format. Throws platform::Error for a time that
    // JSON cannot hold.
    QByteArray encode() const;
    // Every key required, unknown keys ignored; throws platform::Error.
    static KeyboardSnapshot decode(const QByteArray& json);
};

// Makes, saves and loads the snapshot file "KeyboardSnapshot.json".
class KeyboardSnapshotStore {
public:
    static constexpr int maxItemCount = 30;
    static constexpr int maxTextLength = 10000; // user-perceived characters

    // "KeyboardSnapshot.json" in the store's folder.
    static QString fileURL();

    // The first list is the default one; lists without a name and the items
    // without text among the first maxItemCount are left out. Run on the
    // objects' context.
    static KeyboardSnapshot makeSnapshot(const QList<platform::ObjectPtr>& lists,
                                         const QList<platform::ObjectPtr>& items);
    // Writes the file atomically unless `previous` has the same content;
    // true when written.
    static bool save(const KeyboardSnapshot& snapshot, const std::optional<KeyboardSnapshot>& previous = std::nullopt);
    // The snapshot in the file; none when it is missing, undecodable or of
    // another version.
    static std::optional<KeyboardSnapshot> load();

    // The same at another path (tests, other containers).
    static bool save(const KeyboardSnapshot& snapshot, const std::optional<KeyboardSnapshot>& previous,
                     const QString& path);
    static std::optional<KeyboardSnapshot> load(const QString& path);

    KeyboardSnapshotStore() = delete;
};
