#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <utility>

namespace capturetest {

using Entry = std::pair<QString, QByteArray>;

inline platform::PasteboardItem item(std::initializer_list<Entry> entries)
{
    platform::PasteboardItem result;
    for (const auto& [type, data] : entries)
        result.setData(data, type);
    return result;
}

inline platform::PasteboardItem textItem(const QString& text)
{
    return item({{QStringLiteral("public.utf8-plain-text"), text.toUtf8()}});
}

// A fresh settings suite with the application's registered defaults.
inline std::shared_ptr<platform::UserDefaults> freshSettings()
{
    static std::atomic<int> counter{0};
    auto defaults = platform::UserDefaults::suite(QStringLiteral("capture-tests-%1").arg(++counter));
    AppSettings::registerDefaults(*defaults);
    return defaults;
}

inline QByteArray encodedImage(QSize size, const char* format, QColor color = QColor(40, 120, 200))
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}

inline QSize imageSize(const QByteArray& bytes)
{
    QImage image;
    image.loadFromData(bytes);
    return image.size();
}

} // namespace capturetest
