/*
 * Helpers for the preview tests: sample PNG and PDF bytes, and a fixture that sends pasteboard
 * content through the real capture and hands back the stored item.
 */
#pragma once

#include "Velmo/Monitor/tests/MonitorTestSupport.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>

namespace previewtest {

using capturetest::Entry;

// Handling one event may post another, so several passes run; the fixed count keeps endless
// posting from hanging a test.
inline void drainEvents()
{
    for (int i = 0; i < 8; ++i)
        QCoreApplication::processEvents();
}

// Format_RGB32 has no alpha channel, so a translucent colour comes out opaque.
inline QByteArray pngOf(const QColor& color, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A one-page US Letter PDF (612 x 792 points) with a line of text.
inline QByteArray letterPdf()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    // Set before the painter starts, since later changes would count only from the next page.
    writer.setPageSize(QPageSize(QPageSize::Letter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    painter.drawText(QPointF(200, 200), QStringLiteral("Velmo preview"));
    // Ending the painter finishes the document; bytes taken earlier would be an incomplete PDF.
    painter.end();
    return bytes;
}

// Items made by the real capture from a pasteboard's content.
class PreviewFixture : public monitortest::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        settings->setBool(QStringLiteral("enableLinkPreview"), false);
        settings->setBool(QStringLiteral("enableHexColorAutomaticRecognition"), true);
        settings->setBool(QStringLiteral("enableAdaptiveDarkMode"), true);
    }

    // Copies one pasteboard item and answers the item it became.
    platform::ObjectPtr captured(std::initializer_list<Entry> entries)
    {
        platform::MemoryPasteboard pasteboard;
        pasteboard.simulateExternalChange({item(entries)});
        capture->capturePasteboard(pasteboard, app(QStringLiteral("org.example.Editor"), QStringLiteral("Editor")), false,
                                   PasteboardReadPolicy{}, std::nullopt);
        // The fetch below takes the newest item, so the capture must have finished first, or an
        // older one could come back.
        EXPECT_TRUE(drain());
        drainEvents();
        auto& view = *store->viewContext();
        view.refreshAllObjects();
        platform::ObjectPtr latest = pasteitem::fetchLatestPasteItem(view);
        EXPECT_TRUE(latest);
        return latest;
    }
};

} // namespace previewtest
