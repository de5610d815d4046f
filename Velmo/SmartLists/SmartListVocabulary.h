#pragma once

// The words of the smart-list editor: the titles of compose types, condition
// kinds and dates, and the content types a condition offers.

#include "VelmoKit/Model/FilterRule.h"

#include <QList>
#include <QString>

#include <optional>

// A text shown to people: its localisation key and English text, looked up
// each time it is shown.
struct LocalizedText {
    QString key;
    QString english;

    QString text() const;
    bool operator==(const LocalizedText&) const = default;
};

// The text of a localisation key; `english` where it has no translation.
QString localizedText(const char* key, const char* english);

// "any", "all" (lower case: they stand inside a sentence).
LocalizedText localizedTitle(ComposeType type);
// "From the App", "Creation Date", "Content Type", "Contains Text", "File Extension".
LocalizedText localizedTitle(PredicateType::Kind kind);
// "is today", "is yesterday", "is this week", "is this month", "is this year".
LocalizedText localizedTitle(DynamicDateType type);
// "is the date": the choice of one fixed day.
const LocalizedText& staticDateTitle();

// One choice of a content-type condition. Equal (and hashed) by its type
// alone; a type outside the standard choices has no title.
struct SmartListContentTypeOption {
    QString uniformType;
    std::optional<LocalizedText> localizedTitle;

    const QString& id() const { return uniformType; }
    bool operator==(const SmartListContentTypeOption& other) const { return uniformType == other.uniformType; }

    // Text, Image, Link, File, Color.
    static const QList<SmartListContentTypeOption>& standardOptions();
    // The standard choices, with an untitled one for `uniformType` after them
    // when none has exactly that type.
    static QList<SmartListContentTypeOption> options(const QString& uniformType);
};

size_t qHash(const SmartListContentTypeOption& option, size_t seed = 0);
