#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// The type identifiers the store keeps, classifies and exports.
struct CommonPasteboardType {
    static inline const QString url = QStringLiteral("public.url");
    static inline const QString string = QStringLiteral("public.utf8-plain-text");
    static inline const QString rtf = QStringLiteral("public.rtf");
    static inline const QString fileURL = QStringLiteral("public.file-url");
    static inline const QString html = QStringLiteral("public.html");
    static inline const QString png = QStringLiteral("public.png");
    static inline const QString jpeg = QStringLiteral("public.jpeg");
    static inline const QString heic = QStringLiteral("public.heic");
    static inline const QString heif = QStringLiteral("public.heif");
    static inline const QString tiff = QStringLiteral("public.tiff");
    static inline const QString text = QStringLiteral("public.text");
    static inline const QString image = QStringLiteral("public.image");
    static inline const QString pdf = QStringLiteral("com.adobe.pdf");
    static inline const QString appleIcon = QStringLiteral("com.apple.icns");

    // Base types by priority.
    static const QStringList& BaseUniformTypes();
    // Types handled as clip content.
    static const QStringList& SupportedTypes();

    // Strict conformance; false when either names no known type.
    static bool isTypeConformsTo(const QString& firstType, const QString& baseUniformType);
    // The data type declared for a file-name extension (no dot).
    static std::optional<QString> getTypeOnPathExtension(const QString& extension);
};

// Byte limits for clips that refer to files.
struct PasteItemFileSizePolicy {
    static constexpr qint64 maxEmbeddedImageFileBytes = 50LL * 1024 * 1024;
    static constexpr qint64 maxThumbnailImageFileBytes = 100LL * 1024 * 1024;
    static constexpr qint64 maxSVGFileBytes = 10LL * 1024 * 1024;

    static qint64 effectiveEmbeddedImageByteLimit(float userLimitMB);
    static std::optional<qint64> regularFileByteSize(const QUrl& url);
    static bool canEmbedImageFile(std::optional<qint64> byteSize, float userLimitMB);
    static bool canEmbedImageFile(const QUrl& url, float userLimitMB);
    static bool canGenerateThumbnail(std::optional<qint64> byteSize, bool isSVG);
    static bool canGenerateThumbnail(const QUrl& url, bool isSVG);

    PasteItemFileSizePolicy() = delete;
};
