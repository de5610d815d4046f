/*
 * Draws and encodes the benches' image in memory, so they need no picture file and choose its size
 * themselves.
 */
#pragma once

// A screenshot-like PNG for the viewer's benches: a gradient under rows of text.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>

inline QByteArray screenshotPNG(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, Qt::darkBlue);
    gradient.setColorAt(1, Qt::yellow);
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::black);
    // Rows are 24 pixels apart: a height of 200 gets eight, at y = 20 to 188.
    for (int y = 20; y < height; y += 24)
        painter.drawText(10, y, QStringLiteral("Some text of a window in a screenshot, line %1").arg(y));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
