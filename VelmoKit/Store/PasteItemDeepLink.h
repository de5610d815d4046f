#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// A link in the application's URL scheme naming one history item by
// checksum and/or record identifier: <scheme>://item?checksum=…&recordID=…
class PasteItemDeepLink {
public:
    static inline const QString itemHost = QStringLiteral("item");

    // Nothing when both values are absent or blank; values are kept trimmed.
    static std::optional<PasteItemDeepLink> make(const std::optional<QString>& checksum,
                                                 const std::optional<QString>& recordID);

    static std::optional<QUrl> url(const QString& scheme, const std::optional<QString>& checksum,
                                   const std::optional<QString>& recordID);
    std::optional<QUrl> url(const QString& scheme) const { return url(scheme, m_checksum, m_recordID); }

    static std::optional<PasteItemDeepLink> parse(const QUrl& url, const QString& expectedScheme);

    const std::optional<QString>& checksum() const { return m_checksum; }
    const std::optional<QString>& recordID() const { return m_recordID; }
    bool operator==(const PasteItemDeepLink&) const = default;

private:
    PasteItemDeepLink() = default;
    std::optional<QString> m_checksum;
    std::optional<QString> m_recordID;
};
