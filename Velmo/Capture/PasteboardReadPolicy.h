#pragma once

#include <QSet>
#include <QString>

#include <optional>

namespace platform {
class Pasteboard;
}

// Which types every read of one copy leaves out. Only the word processor's
// private link and OLE types are ever left out.
struct PasteboardReadPolicy {
    // "com.microsoft.appbundleid": UTF-8 text naming the application that
    // wrote the content.
    static inline const QString wordAppBundleIDType = QStringLiteral("com.microsoft.appbundleid");
    static inline const QString wordBundleID = QStringLiteral("com.microsoft.Word");
    static inline const QString oleTypePrefix = QStringLiteral("com.microsoft.ole");
    // The four link types left out beside the OLE types.
    static const QSet<QString>& skippedWordTypes();

    bool skipsWordTypes = false;

    // The policy for a copy on `pasteboard` made by `sourceBundleID`: Word
    // types are skipped when the source is Word, or when the pasteboard's
    // "com.microsoft.appbundleid" text (trimmed of white space, newlines and
    // NULs) is exactly "com.microsoft.Word".
    static PasteboardReadPolicy make(platform::Pasteboard& pasteboard,
                                     const std::optional<QString>& sourceBundleID = std::nullopt);

    // True when a reader honouring this policy must leave `type` out.
    bool shouldSkip(const QString& type) const;

    bool operator==(const PasteboardReadPolicy&) const = default;
};
