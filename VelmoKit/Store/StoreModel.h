#pragma once

#include "Platform/ObjectStore/Model.h"
#include "Platform/ObjectStore/Predicate.h"

#include <QString>

#include <array>
#include <memory>
#include <optional>

// The model "Velmo" of the history store: seven entities.
std::shared_ptr<const platform::ManagedObjectModel> velmoModel();

// One stand-in per entity: its name and a fetch request for it (no predicate,
// no sort). Objects are platform::ManagedObject values reached by key.
#define VELMO_ENTITY(Name)                                                                  \
    struct Name {                                                                          \
        static inline const QString entityName = QStringLiteral(#Name);                    \
        static platform::FetchRequest fetchRequest() { return platform::FetchRequest(entityName); } \
    }

VELMO_ENTITY(Action);
VELMO_ENTITY(Application);
VELMO_ENTITY(ExcludeRule);
VELMO_ENTITY(PasteItemData);
VELMO_ENTITY(PasteList);
VELMO_ENTITY(PasteStats);
#undef VELMO_ENTITY

struct PasteItem {
    static inline const QString entityName = QStringLiteral("PasteItem");
    static platform::FetchRequest fetchRequest() { return platform::FetchRequest(entityName); }
    // Computed keys: user-perceived characters of "text" (0 for nil), and
    // the list's name or "".
    static qint64 textLength(const platform::ManagedObject& item);
    static QString listName(const platform::ManagedObject& item);

    // "text" is what search, cells and sorting look at: a copy's text up to
    // this many UTF-8 bytes, cut before a character. A longer text is kept
    // whole once, compressed, in the item's content (pasteitemdata::fullText).
    static constexpr qsizetype maxStoredTextUTF8Bytes = 1024 * 1024;
    // The stored form of a text given as UTF-8 (nothing when it is not
    // UTF-8; a longer text is checked whole but decoded only up to the cap),
    // or as a string.
    static std::optional<QString> storedText(const QByteArray& utf8);
    static QString storedText(const QString& text);
    // Whether a stored "text" may be the cut form of a longer text: its
    // UTF-8 length is within one character of the cap.
    static bool mayBeCut(const QString& storedText);
};

// PasteList "excludedFromSync": true exactly for the default All list.
bool pasteListExcludedFromSync(const platform::ManagedObject& list);

enum class PasteListType : qint16 { defaultAll = -1, normal = 0, smart = 1 };
enum class PasteListSortType : qint16 { byTime = 0, manual = 1 };
enum class PasteListStyle : qint16 { plainList = 0, richList = 1, grid = 2 };

std::optional<PasteListType> pasteListTypeFromRawValue(qint64 raw);
std::optional<PasteListSortType> pasteListSortTypeFromRawValue(qint64 raw);
std::optional<PasteListStyle> pasteListStyleFromRawValue(qint64 raw);
inline constexpr std::array<PasteListStyle, 3> allPasteListStyles{PasteListStyle::plainList, PasteListStyle::richList,
                                                                  PasteListStyle::grid};
// Localised title.
QString description(PasteListStyle style);
// Symbol name.
QString getIconName(PasteListStyle style);
