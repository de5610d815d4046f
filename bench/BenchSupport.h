#pragma once

// What the capture and monitor benchmarks share: their fixtures' inputs and a
// main that runs them with a GUI application in a temporary home.

#include "Platform/Pasteboard/PasteboardItem.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

namespace benchsupport {

// Set while CTest runs each benchmark once: fixtures shrink.
inline bool quick()
{
    return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK");
}

inline platform::PasteboardItem pasteboardItem(const QString& type, const QByteArray& data)
{
    platform::PasteboardItem item;
    item.setData(data, type);
    return item;
}

// A PNG of random pixels (they do not compress): about side * side * 4
// bytes. `opaque` sets every alpha to 255; `quality` is QImage::save's.
inline QByteArray noisePNG(int side, quint32 seed, bool opaque, int quality = -1)
{
    QImage image(side, side, QImage::Format_ARGB32);
    QRandomGenerator random(seed);
    const quint32 alpha = opaque ? 0xff000000u : 0u;
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = random.generate() | alpha;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", quality);
    return bytes;
}

// The program's main: a temporary HOME and XDG folders, the offscreen
// platform unless another is asked for, the app's debug and info logging off.
// Widget benchmarks pass QApplication as the application type.
template<typename Application = QGuiApplication>
inline int runGuiBenchmarks(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.*.debug=false\napp.velmo.*.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchsupport
