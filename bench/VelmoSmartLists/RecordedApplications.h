#pragma once

// What the smart-list benchmarks share: recorded applications whose desktop
// entries are on disk, with the icons the capture stored for them (256, 128,
// 64 and 48 pixels wide in turn), and no system folders in sight.

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QString>

namespace benchapplications {

inline QString bundleID(int i)
{
    return QStringLiteral("org.velmo.bench.App%1").arg(i);
}

// An icon as applications ship them: a shaded disc with a mark, the rest
// transparent.
inline QByteArray iconPNG(int side, int seed)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient gradient(side * 0.4, side * 0.35, side * 0.6);
    gradient.setColorAt(0, QColor::fromHsv(seed * 37 % 360, 120, 255));
    gradient.setColorAt(1, QColor::fromHsv(seed * 37 % 360, 255, 150));
    painter.setBrush(gradient);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(side * 0.05, side * 0.05, side * 0.9, side * 0.9));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(side * 0.3, side * 0.3, side * 0.4, side * 0.4), side * 0.08, side * 0.08);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Points the system data and config folders into `root` (so only these
// entries count) and records `count` applications in `context`, unsaved.
inline void recordApplications(const QString& root, platform::ManagedObjectContext& context, int count)
{
    const QString dataDir = root + QStringLiteral("/share");
    qputenv("XDG_DATA_DIRS", dataDir.toUtf8());
    qputenv("XDG_CONFIG_DIRS", (root + QStringLiteral("/xdg")).toUtf8());
    const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QDir().mkpath(applications);
    QDir().mkpath(dataDir + QStringLiteral("/applications"));
    const int sides[] = {256, 128, 64, 48};
    for (int i = 0; i < count; ++i) {
        QFile entry(applications + QLatin1Char('/') + bundleID(i) + QStringLiteral(".desktop"));
        entry.open(QIODevice::WriteOnly);
        entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Application %1\nName[de]=Anwendung %1\n"
                                   "Comment=A program of the benchmark\nExec=bench-app-%1 %U\nIcon=bench-app-%1\n"
                                   "Categories=Utility;\nMimeType=text/plain;\n")
                        .arg(i)
                        .toUtf8());
        auto app = context.insertNewObject(Application::entityName);
        app->setValue(QStringLiteral("bundleID"), bundleID(i));
        app->setValue(QStringLiteral("name"), QStringLiteral("Application %1").arg(i));
        app->setValue(QStringLiteral("path"), entry.fileName());
        app->setValue(QStringLiteral("icon"), iconPNG(sides[i % 4], i));
    }
}

} // namespace benchapplications
