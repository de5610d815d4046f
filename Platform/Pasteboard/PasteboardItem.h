#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

// Type identifiers the pasteboard layer itself uses.
namespace PasteboardType {
inline const QString UTF8PlainText = QStringLiteral("public.utf8-plain-text");
inline const QString HTML = QStringLiteral("public.html");
inline const QString RTF = QStringLiteral("public.rtf");
inline const QString PNG = QStringLiteral("public.png");
inline const QString TIFF = QStringLiteral("public.tiff");
inline const QString FileURL = QStringLiteral("public.file-url");
inline const QString URL = QStringLiteral("public.url");
inline const QString Concealed = QStringLiteral("org.nspasteboard.ConcealedType");
} // namespace PasteboardType

// One representation of a pasteboard item.
struct PasteboardEntry {
    QString type;   // a uniform type identifier
    QByteArray data;
    bool operator==(const PasteboardEntry&) const = default;
};

// One pasteboard item: its representations by type identifier, in order.
class PasteboardItem {
public:
    PasteboardItem() = default;
    explicit PasteboardItem(QList<PasteboardEntry> entries);

    const QList<PasteboardEntry>& entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.isEmpty(); }
    QStringList types() const;
    bool hasType(const QString& type) const;
    // The bytes for exactly this type; nothing when the item lacks it.
    std::optional<QByteArray> data(const QString& type) const;
    // The bytes decoded as UTF-8; nothing when missing or not valid UTF-8.
    std::optional<QString> string(const QString& type) const;

    // Sets the bytes of a type, replacing them in place or appending.
    void setData(const QByteArray& data, const QString& type);
    void setString(const QString& text, const QString& type);

    bool operator==(const PasteboardItem&) const = default;

private:
    QList<PasteboardEntry> m_entries;
};

} // namespace platform
