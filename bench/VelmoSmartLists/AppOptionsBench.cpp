// The applications a smart-list editor offers, made on the main thread at
// every opening: 300 recorded applications, each with its desktop entry on
// disk and the icon the capture stored for it (256, 128, 64 and 48 pixels
// wide in turn). Goal: < 50 ms.
// - an opening of the editor (the small icons made by an earlier one);
// - the first opening, or one after every icon changed: all 300 decoded.

#include "bench/BenchSupport.h"

#include "Platform/ObjectStore/PersistentContainer.h"
#include "Velmo/SmartLists/SmartListAppOption.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QRadialGradient>

using namespace platform;

namespace {

constexpr int kApplications = 300;

// An icon as applications ship them: a shaded disc with a mark, the rest
// transparent.
QByteArray iconPNG(int side, int seed)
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

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PersistentContainer> container;

    Fixture()
    {
        // Only this fixture's entries: no system folders.
        const QString dataDir = dir.filePath(QStringLiteral("share"));
        qputenv("XDG_DATA_DIRS", dataDir.toUtf8());
        qputenv("XDG_CONFIG_DIRS", dir.filePath(QStringLiteral("xdg")).toUtf8());
        const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
        QDir().mkpath(applications);
        QDir().mkpath(dataDir + QStringLiteral("/applications"));
        container = std::make_unique<PersistentContainer>(QStringLiteral("Velmo"), velmoModel(),
                                                          dir.filePath(QStringLiteral("Velmo.sqlite")));
        container->loadPersistentStores();
        auto& context = *container->viewContext();
        const int sides[] = {256, 128, 64, 48};
        for (int i = 0; i < kApplications; ++i) {
            const QString id = QStringLiteral("org.velmo.bench.App%1").arg(i);
            QFile entry(applications + QLatin1Char('/') + id + QStringLiteral(".desktop"));
            entry.open(QIODevice::WriteOnly);
            entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Application %1\nName[de]=Anwendung %1\n"
                                       "Comment=A program of the benchmark\nExec=bench-app-%1 %U\nIcon=bench-app-%1\n"
                                       "Categories=Utility;\nMimeType=text/plain;\n")
                            .arg(i)
                            .toUtf8());
            auto app = context.insertNewObject(Application::entityName);
            app->setValue(QStringLiteral("bundleID"), id);
            app->setValue(QStringLiteral("name"), QStringLiteral("Application %1").arg(i));
            app->setValue(QStringLiteral("path"), entry.fileName());
            app->setValue(QStringLiteral("icon"), iconPNG(sides[i % 4], i));
        }
        context.save();
        // The view context holds its objects as the running app's does.
        context.fetch(Application::fetchRequest());
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_LoadInstalledOptions(benchmark::State& state)
{
    auto& context = *fixture().container->viewContext();
    for (auto _ : state) {
        const auto options = SmartListAppOption::loadInstalledOptions(context);
        if (options.size() != kApplications)
            state.SkipWithError("not every application was offered");
        benchmark::DoNotOptimize(options);
    }
}
BENCHMARK(BM_LoadInstalledOptions)->Unit(benchmark::kMillisecond);

void BM_LoadInstalledOptionsAllIconsNew(benchmark::State& state)
{
    auto& context = *fixture().container->viewContext();
    const QList<ObjectPtr> applications = context.fetch(Application::fetchRequest());
    QDateTime changed = QDateTime::currentDateTimeUtc();
    for (auto _ : state) {
        state.PauseTiming();
        changed = changed.addSecs(1);
        for (const ObjectPtr& app : applications)
            app->setValue(QStringLiteral("updateDate"), changed);
        state.ResumeTiming();
        const auto options = SmartListAppOption::loadInstalledOptions(context);
        if (options.size() != kApplications)
            state.SkipWithError("not every application was offered");
        benchmark::DoNotOptimize(options);
    }
}
BENCHMARK(BM_LoadInstalledOptionsAllIconsNew)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks(argc, argv);
}
