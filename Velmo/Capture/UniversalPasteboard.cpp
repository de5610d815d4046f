/*
 * Copies a live pasteboard into plain values that later code can query without touching the
 * pasteboard again. One central read walks the items, picks candidate types, fetches their bytes
 * and thins the result; the capture and inspection profiles are the same read with different
 * switches. Items that end up without entries are dropped, so an index into the copy is not an
 * index into the pasteboard's items. The items and URL lists grow together and must stay the same
 * length.
 */
#include "Velmo/Capture/UniversalPasteboard.h"

#include "Platform/Core/Text.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/UniformTypes/UniformType.h"
#include "Velmo/Capture/CaptureUrl.h"

namespace {

const QString kURL = QStringLiteral("public.url");
const QString kPNG = QStringLiteral("public.png");
const QString kAppleURL = QStringLiteral("Apple URL pasteboard type");
const QString kFinderNodeRef = QStringLiteral("com.apple.finder.noderef");
const QString kTraditionalMacText = QStringLiteral("com.apple.traditional-mac-plain-text");
const QString kCorePasteboardFlavor = QStringLiteral("CorePasteboardFlavorType");

bool isImageType(const QString& identifier)
{
    // The prefix is tested before the type lookup, so such a type counts as an image even when the
    // lookup does not know it.
    if (identifier.startsWith(QLatin1String("dyn.mime.image/"), Qt::CaseInsensitive))
        return true;
    const auto type = platform::UniformType::fromIdentifier(identifier);
    return type && type->conformsTo(platform::uti::image);
}

// Of several image representations of one item keep one: PNG when it has
// bytes, else the first image type with bytes. Every image type is counted,
// wherever PNG stands.
void keepOneImage(UniversalPasteboard::Entries& entries)
{
    // Index of the entry to keep; it stays -1 when no image type has bytes.
    qsizetype keep = -1;
    qsizetype imageCount = 0;
    bool keptPNG = false;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (!isImageType(entries[i].type))
            continue;
        ++imageCount;
        // An empty entry is counted above but cannot be kept, and once PNG is found no later image
        // replaces it.
        if (entries[i].data.isEmpty() || keptPNG)
            continue;
        if (entries[i].type == kPNG) {
            keep = i;
            // PNG overrides an earlier choice. For TIFF, text, PNG, all with bytes, keep goes from
            // 0 to 2 and the result is text, PNG.
            keptPNG = true;
        } else if (keep < 0) {
            keep = i;
        }
    }
    // A lone image stays even when it is empty. With two or more and none with bytes, keep is
    // still -1 and the loop below removes them all.
    if (imageCount < 2)
        return;
    UniversalPasteboard::Entries kept;
    kept.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (i == keep || !isImageType(entries[i].type))
            kept << entries[i];
    entries = std::move(kept);
}

} // namespace

const QHash<QString, QString>& UniversalPasteboard::legacyTypeTable()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("NSStringPboardType"), QStringLiteral("public.utf8-plain-text")},
        {QStringLiteral("NSFilenamesPboardType"), QStringLiteral("public.file-url")},
        {QStringLiteral("NeXT TIFF v4.0 pasteboard type"), QStringLiteral("public.tiff")},
        {QStringLiteral("NeXT Rich Text Format v1.0 pasteboard type"), QStringLiteral("public.rtf")},
        {QStringLiteral("NeXT RTFD pasteboard type"), QStringLiteral("com.apple.flat-rtfd")},
        {QStringLiteral("Apple HTML pasteboard type"), QStringLiteral("public.html")},
        {QStringLiteral("Apple Web Archive pasteboard type"), QStringLiteral("com.apple.webarchive")},
        {QStringLiteral("Apple URL pasteboard type"), QStringLiteral("public.url")},
        {QStringLiteral("Apple PDF pasteboard type"), QStringLiteral("com.adobe.pdf")},
        {QStringLiteral("Apple PNG pasteboard type"), QStringLiteral("public.png")},
        {QStringLiteral("NSColor pasteboard type"), QStringLiteral("com.apple.cocoa.pasteboard.color")},
    };
    return table;
}

QStringList UniversalPasteboard::removingLegacyTypes(const QStringList& types)
{
    const QHash<QString, QString>& table = legacyTypeTable();
    // Taken from the full list before filtering, so the outcome does not depend on where the file
    // URL stands.
    const bool hasFileURL = types.contains(platform::PasteboardType::FileURL);
    QStringList kept;
    kept.reserve(types.size());
    for (const QString& type : types) {
        if (type.startsWith(kCorePasteboardFlavor))
            continue;
        // Beside a file URL these two go even when the list has no modern counterpart for them.
        if ((type == kAppleURL || type == kFinderNodeRef) && hasFileURL)
            continue;
        if (type == kTraditionalMacText)
            continue;
        // A legacy name goes only when its modern type is in the same list: NSStringPboardType
        // alone is kept, but beside public.utf8-plain-text it is dropped.
        if (const auto it = table.constFind(type); it != table.constEnd() && types.contains(*it))
            continue;
        kept << type;
    }
    return kept;
}

UniversalPasteboard UniversalPasteboard::read(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy,
                                              const std::optional<QStringList>& onlyTypes, bool dropsLegacyTypes,
                                              bool keepsTypesWithoutData, bool keepsOneImage)
{
    UniversalPasteboard result;
    result.types = pasteboard.types();
    const QList<platform::PasteboardItem> items = pasteboard.items();

    for (qsizetype k = 0; k < items.size(); ++k) {
        const platform::PasteboardItem& item = items[k];
        // An explicit type list is used as given, without the legacy filter, and its order becomes
        // the entry order.
        QStringList candidates = onlyTypes ? *onlyTypes : item.types();
        if (!onlyTypes && dropsLegacyTypes)
            candidates = removingLegacyTypes(candidates);
        Entries entries;
        for (const QString& type : candidates) {
            if (readPolicy.shouldSkip(type))
                continue;
            std::optional<QByteArray> bytes = item.data(type);
            // Only the first item may borrow bytes from the pasteboard as a whole; otherwise the
            // same bytes would be repeated under every later item that lacks them.
            if (!bytes && k == 0)
                bytes = pasteboard.data(type);
            // This judges missing bytes only. A representation that is present with zero length
            // passes and becomes an entry whatever the switch says.
            if (!bytes) {
                if (!keepsTypesWithoutData)
                    continue;
                bytes = QByteArray();
            }
            entries.append(PasteItemDataStruct{type, *bytes});
        }
        // Runs before the check for emptiness, because removing images can leave the item with no
        // entries at all.
        if (keepsOneImage)
            keepOneImage(entries);
        if (entries.isEmpty())
            continue;
        result.items.append(entries);
        // The URL comes from the item itself, so it is recorded even when public.url is not among
        // the kept entries.
        const auto urlBytes = item.data(kURL);
        result.urls.append(urlBytes ? captureurl::urlFromData(*urlBytes) : std::nullopt);
    }

    // A pasteboard can list types while its items yield nothing. Its own type list then makes a
    // single item without a URL; onlyTypes is not consulted here. Of the two profiles only
    // inspection gets this far, since capture drops legacy types.
    if (result.items.isEmpty() && !dropsLegacyTypes) {
        Entries entries;
        for (const QString& type : result.types) {
            if (readPolicy.shouldSkip(type))
                continue;
            std::optional<QByteArray> bytes = pasteboard.data(type);
            if (!bytes) {
                if (!keepsTypesWithoutData)
                    continue;
                bytes = QByteArray();
            }
            entries.append(PasteItemDataStruct{type, *bytes});
        }
        if (!entries.isEmpty()) {
            result.items.append(entries);
            result.urls.append(std::nullopt);
        }
    }
    return result;
}

UniversalPasteboard UniversalPasteboard::readForCapture(platform::Pasteboard& pasteboard,
                                                        const PasteboardReadPolicy& readPolicy,
                                                        const std::optional<QStringList>& onlyTypes)
{
    // In order: legacy types dropped, missing bytes not kept, one image per item.
    return read(pasteboard, readPolicy, onlyTypes, true, false, true);
}

UniversalPasteboard UniversalPasteboard::readForInspection(platform::Pasteboard& pasteboard,
                                                           const PasteboardReadPolicy& readPolicy)
{
    // The reverse of the capture switches, so that the list shows what was offered, including
    // several images of one item.
    return read(pasteboard, readPolicy, std::nullopt, false, true, false);
}

QStringList UniversalPasteboard::typeIdentifiers(qsizetype index) const
{
    QStringList types;
    if (index < 0 || index >= items.size())
        return types;
    for (const auto& entry : items.at(index))
        types << entry.type;
    return types;
}

std::optional<QByteArray> UniversalPasteboard::data(qsizetype index, const QString& type) const
{
    if (index < 0 || index >= items.size())
        return std::nullopt;
    for (const auto& entry : items.at(index))
        if (entry.type == type)
            return entry.data;
    return std::nullopt;
}

std::optional<QString> UniversalPasteboard::string(qsizetype index, const QString& type) const
{
    // Nothing means that the type has no entry; an empty entry still goes through the decoder.
    const auto bytes = data(index, type);
    if (!bytes)
        return std::nullopt;
    return platform::text::decodeUtf8(*bytes);
}

std::optional<QString> UniversalPasteboard::firstType(qsizetype index, const QStringList& candidates) const
{
    const QStringList types = typeIdentifiers(index);
    for (const QString& candidate : candidates)
        if (types.contains(candidate))
            return candidate;
    return std::nullopt;
}

qint64 UniversalPasteboard::totalBytes() const
{
    qint64 total = 0;
    for (const auto& entries : items)
        for (const auto& entry : entries)
            total += entry.data.size();
    return total;
}

QStringList publicTypeIdentifiers(qsizetype index, const QList<UniversalPasteboard::Entries>& items)
{
    QStringList result;
    if (index < 0 || index >= items.size())
        return result;
    for (const auto& entry : items.at(index)) {
        // The "public." domain is the system's own, declared or not.
        if (entry.type.startsWith(QLatin1String("public."))) {
            result << entry.type;
            continue;
        }
        // An identifier can resolve to a type that nobody declared, so a successful lookup alone
        // is not enough.
        const auto type = platform::UniformType::fromIdentifier(entry.type);
        if (type && type->isDeclared())
            result << entry.type;
    }
    return result;
}
