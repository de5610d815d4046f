/*
 * Builds and reads links that name one history item by checksum, record identifier or both. Both
 * directions pass the two values through the same trimming, which turns a blank value into an
 * absent one, and both give nothing when neither value is left. Reading checks scheme and item
 * name first, then collects the query values and leaves the final check to make().
 */
#include "VelmoKit/Store/PasteItemDeepLink.h"

#include "Platform/Core/Url.h"

using platform::Url;

namespace {

std::optional<QString> trimmed(const std::optional<QString>& value)
{
    if (!value)
        return std::nullopt;
    const QString t = value->trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

// Strips every leading and trailing slash, so "/item/" gives "item" and "//" gives an empty
// string; inner slashes stay.
QString trimSlashes(QString path)
{
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

std::optional<PasteItemDeepLink> PasteItemDeepLink::make(const std::optional<QString>& checksum,
                                                         const std::optional<QString>& recordID)
{
    PasteItemDeepLink link;
    link.m_checksum = trimmed(checksum);
    link.m_recordID = trimmed(recordID);
    if (!link.m_checksum && !link.m_recordID)
        return std::nullopt;
    return link;
}

std::optional<QUrl> PasteItemDeepLink::url(const QString& scheme, const std::optional<QString>& checksum,
                                           const std::optional<QString>& recordID)
{
    const QString s = scheme.trimmed();
    if (s.isEmpty())
        return std::nullopt;
    const auto c = trimmed(checksum);
    const auto r = trimmed(recordID);
    if (!c && !r)
        return std::nullopt;
    Url::Components components;
    components.scheme = s;
    components.host = itemHost;
    QList<Url::QueryItem> items;
    if (c)
        items.append({QStringLiteral("checksum"), *c});
    if (r)
        items.append({QStringLiteral("recordID"), *r});
    components.queryItems = items;
    const auto built = Url::build(components);
    if (!built)
        return std::nullopt;
    // Strict mode makes QUrl reject a malformed string instead of trying to repair it.
    QUrl result(built->absoluteString(), QUrl::StrictMode);
    if (!result.isValid())
        return std::nullopt;
    return result;
}

std::optional<PasteItemDeepLink> PasteItemDeepLink::parse(const QUrl& url, const QString& expectedScheme)
{
    // Fully encoded, so an escaped "&" (%26) within a value is not taken for a separator when the
    // query is split.
    const auto parsed = Url::parse(url.toString(QUrl::FullyEncoded));
    if (!parsed || !parsed->hasScheme())
        return std::nullopt;
    if (parsed->scheme().toLower() != expectedScheme.toLower())
        return std::nullopt;
    // Host and path are lower-cased before the comparison, so itemHost must stay lower-case to
    // match.
    const QString host = parsed->host().value_or(QString()).toLower();
    const QString path = trimSlashes(parsed->path()).toLower();
    // Without a host the path must name the item, as in scheme:/item; with one, the path is
    // ignored.
    if (host.isEmpty()) {
        if (path != itemHost)
            return std::nullopt;
    } else if (host != itemHost) {
        return std::nullopt;
    }
    std::optional<QString> checksum;
    std::optional<QString> recordID;
    // The first occurrence of a name wins, even a blank one: "checksum=&checksum=ab" leaves no
    // checksum.
    bool seenChecksum = false;
    bool seenRecordID = false;
    for (const auto& item : parsed->queryItems().value_or(QList<Url::QueryItem>{})) {
        if (item.name == QLatin1String("checksum") && !seenChecksum) {
            seenChecksum = true;
            checksum = item.value;
        } else if (item.name == QLatin1String("recordID") && !seenRecordID) {
            seenRecordID = true;
            recordID = item.value;
        }
    }
    return make(checksum, recordID);
}
