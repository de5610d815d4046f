/*
 * Decides once per copy whether Word's link and OLE types are left out, then answers for single
 * types. A matching source identifier settles it at once; otherwise the pasteboard's own marker
 * text is read and compared.
 */
#include "Velmo/Capture/PasteboardReadPolicy.h"

#include "Platform/Pasteboard/Pasteboard.h"

const QSet<QString>& PasteboardReadPolicy::skippedWordTypes()
{
    static const QSet<QString> types = {
        QStringLiteral("com.microsoft.Link-Source"),
        QStringLiteral("com.microsoft.Link-Source-Descriptor"),
        QStringLiteral("com.microsoft.Link"),
        QStringLiteral("com.microsoft.Hyperlink"),
    };
    return types;
}

PasteboardReadPolicy PasteboardReadPolicy::make(platform::Pasteboard& pasteboard,
                                                const std::optional<QString>& sourceBundleID)
{
    if (sourceBundleID && *sourceBundleID == wordBundleID)
        return {true};
    if (!pasteboard.types().contains(wordAppBundleIDType))
        return {false};
    const std::optional<QString> text = pasteboard.string(wordAppBundleIDType);
    if (!text)
        return {false};
    qsizetype begin = 0;
    qsizetype end = text->size();
    auto trimmed = [](QChar c) { return c.isSpace() || c == QChar(0); };
    // Text of nothing but spaces and NULs ends with begin equal to end, and the empty view then
    // matches nothing.
    while (begin < end && trimmed(text->at(begin)))
        ++begin;
    while (end > begin && trimmed(text->at(end - 1)))
        --end;
    return {QStringView(*text).sliced(begin, end - begin) == wordBundleID};
}

bool PasteboardReadPolicy::shouldSkip(const QString& type) const
{
    if (!skipsWordTypes)
        return false;
    // The OLE test covers every name with that prefix, while the link types must match in full;
    // both are case-sensitive.
    return type.startsWith(oleTypePrefix) || skippedWordTypes().contains(type);
}
