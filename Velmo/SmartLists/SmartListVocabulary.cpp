/*
 * Supplies the editor's wording by mapping each enum value to a key with its English text, and the
 * content types offered in the menu. The title functions return the pair untranslated; the
 * platform's lookup runs only in text() or localizedText(), so the static tables here hold no
 * translated string. Content-type options build on the same pairs, but their identity is the type
 * alone.
 */
#include "Velmo/SmartLists/SmartListVocabulary.h"

#include "Platform/Core/Localization.h"
#include "Platform/UniformTypes/UniformType.h"

#include <QHashFunctions>

QString LocalizedText::text() const
{
    return platform::localized(key, english);
}

QString localizedText(const char* key, const char* english)
{
    // The key is read as Latin-1 and the English text as UTF-8, so only the latter may hold
    // characters beyond Latin-1.
    return platform::localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

LocalizedText localizedTitle(ComposeType type)
{
    switch (type) {
    case ComposeType::any: return {QStringLiteral("smart-list.compose.any"), QStringLiteral("any")};
    case ComposeType::all: return {QStringLiteral("smart-list.compose.all"), QStringLiteral("all")};
    }
    // Reached only for a value outside the cases above; the result has an empty key and empty
    // text.
    return {};
}

LocalizedText localizedTitle(PredicateType::Kind kind)
{
    using Kind = PredicateType::Kind;
    switch (kind) {
    case Kind::appBundleID: return {QStringLiteral("predicate-type.from-the-app"), QStringLiteral("From the App")};
    case Kind::creationDate: return {QStringLiteral("predicate-type.creation-date"), QStringLiteral("Creation Date")};
    case Kind::uniformType: return {QStringLiteral("predicate-type.content-type"), QStringLiteral("Content Type")};
    case Kind::containText: return {QStringLiteral("predicate-type.contain-text"), QStringLiteral("Contains Text")};
    case Kind::fileExtension: return {QStringLiteral("predicate-type.file-extension"), QStringLiteral("File Extension")};
    }
    return {};
}

LocalizedText localizedTitle(DynamicDateType type)
{
    switch (type) {
    case DynamicDateType::today: return {QStringLiteral("dynamic-date-type.is-today"), QStringLiteral("is today")};
    case DynamicDateType::yesterday:
        return {QStringLiteral("dynamic-date-type.is-yesterday"), QStringLiteral("is yesterday")};
    case DynamicDateType::thisWeek:
        return {QStringLiteral("dynamic-date-type.is-this-week"), QStringLiteral("is this week")};
    case DynamicDateType::thisMonth:
        return {QStringLiteral("dynamic-date-type.is-this-month"), QStringLiteral("is this month")};
    case DynamicDateType::thisYear:
        return {QStringLiteral("dynamic-date-type.is-this-year"), QStringLiteral("is this year")};
    }
    return {};
}

const LocalizedText& staticDateTitle()
{
    // Built on the first call and then shared, which is why a reference can be returned.
    static const LocalizedText title{QStringLiteral("creation-date.is-the-date"), QStringLiteral("is the date")};
    return title;
}

const QList<SmartListContentTypeOption>& SmartListContentTypeOption::standardOptions()
{
    // The order here is the order in the menu.
    static const QList<SmartListContentTypeOption> options{
        {platform::uti::text, LocalizedText{QStringLiteral("content-type.text"), QStringLiteral("Text")}},
        {platform::uti::image, LocalizedText{QStringLiteral("content-type.image"), QStringLiteral("Image")}},
        {platform::uti::url, LocalizedText{QStringLiteral("content-type.link"), QStringLiteral("Link")}},
        {platform::uti::fileUrl, LocalizedText{QStringLiteral("content-type.file"), QStringLiteral("File")}},
        {platform::uti::color, LocalizedText{QStringLiteral("content-type.color"), QStringLiteral("Color")}},
    };
    return options;
}

QList<SmartListContentTypeOption> SmartListContentTypeOption::options(const QString& uniformType)
{
    // A copy, so the append below can't alter the shared standard list.
    QList<SmartListContentTypeOption> result = standardOptions();
    for (const auto& option : result) {
        // The match is exact: "public.text" returns the five standard choices, while "Public.Text"
        // gets a sixth of its own.
        if (option.uniformType == uniformType)
            return result;
    }
    // Without a title, the menu falls back to showing the identifier.
    result.append({uniformType, std::nullopt});
    return result;
}

size_t qHash(const SmartListContentTypeOption& option, size_t seed)
{
    // Leaves the title out, as equality does, so that equal options hash alike.
    return qHash(option.uniformType, seed);
}
