#pragma once

#include "Platform/Core/Url.h"
#include "Velmo/Capture/PasteboardReadPolicy.h"
#include "VelmoKit/Store/PasteItemDataStruct.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform {
class Pasteboard;
}

// A complete value copy of a pasteboard: its type list, every kept item with
// its representations, and the URL each item carries. Holds no reference to
// the pasteboard, so it can travel to a background store context.
struct UniversalPasteboard {
    using Entries = QList<PasteItemDataStruct>;

    QStringList types;                     // the pasteboard's own type list, unfiltered
    QList<Entries> items;                  // one non-empty list per kept item
    QList<std::optional<platform::Url>> urls;  // parallel to items: the item's "public.url"

    // Reads `pasteboard`. `onlyTypes` replaces each item's own type list;
    // `dropsLegacyTypes` removes redundant legacy names and never falls back
    // to reading the pasteboard as a whole; `keepsTypesWithoutData` keeps a
    // type without bytes as an empty entry; `keepsOneImage` keeps a single
    // image representation per item ("public.png" when offered, else the
    // first image type). Never fails.
    static UniversalPasteboard read(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy,
                                    const std::optional<QStringList>& onlyTypes, bool dropsLegacyTypes,
                                    bool keepsTypesWithoutData, bool keepsOneImage = false);

    // The capture profile (clipboard capture, drops onto the history or a
    // list): legacy types dropped, no empty entries, one image.
    static UniversalPasteboard readForCapture(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy,
                                              const std::optional<QStringList>& onlyTypes = std::nullopt);
    // The inspection profile (the pasteboard viewer): every type, empty ones too.
    static UniversalPasteboard readForInspection(platform::Pasteboard& pasteboard,
                                                 const PasteboardReadPolicy& readPolicy);

    // Accessors by index into `items`; an index out of range reads as an
    // item without entries.
    QStringList typeIdentifiers(qsizetype index) const;
    std::optional<QByteArray> data(qsizetype index, const QString& type) const;
    std::optional<QString> string(qsizetype index, const QString& type) const;
    // The first candidate, in the candidates' order, among the item's entry
    // types (an empty entry counts).
    std::optional<QString> firstType(qsizetype index, const QStringList& candidates) const;

    // The byte count of every entry of every item.
    qint64 totalBytes() const;

    // Legacy names of old programs and their modern types.
    static const QHash<QString, QString>& legacyTypeTable();
    // One item's type list without the redundant legacy types, order kept.
    static QStringList removingLegacyTypes(const QStringList& types);

    bool operator==(const UniversalPasteboard&) const = default;
};

// The item's entry types, in entry order, that name a public or declared
// uniform type; every other type is left out.
QStringList publicTypeIdentifiers(qsizetype index, const QList<UniversalPasteboard::Entries>& items);
