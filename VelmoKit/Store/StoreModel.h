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
