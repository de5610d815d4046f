// From opening the history store to its being ready, as the program opens it
// (with the external-data repair installed), after a clean and after an
// unclean close, for stores of several sizes.

#include "../BenchSupport.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Repair/ExternalBinaryDataRepair.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <map>
#include <memory>

namespace {

// A store of `items` text items with their content, one in 10,000 with an
// image-sized value kept in a file of the external-data folder; made once
// per size and closed cleanly.
QString storeWithItems(int items)
{
    static std::map<int, std::unique_ptr<QTemporaryDir>> folders;
    auto& folder = folders[items];
    if (folder)
        return folder->filePath(QStringLiteral("Velmo.sqlite"));
    folder = std::make_unique<QTemporaryDir>();
    const QString path = folder->filePath(QStringLiteral("Velmo.sqlite"));
    PersistenceController store(QStringLiteral("Velmo"), path);
    store.setupContainerAndWait();
    auto& context = *store.viewContext();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray large(40000, 'x');
    for (int i = 0; i < items; ++i) {
        const QString text = QStringLiteral("Copied text number %1 with a few more words to make it real").arg(i);
        auto data = context.insertNewObject(PasteItemData::entityName);
        data->setValue(QStringLiteral("data"), i % 10000 == 0 ? large + text.toUtf8() : text.toUtf8());
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("text"), text);
        item->setValue(QStringLiteral("timestamp"), now.addSecs(-i));
        item->setToOne(QStringLiteral("itemData"), data);
        if (i % 5000 == 4999) {
            context.save();
            context.reset();
        }
    }
    context.save();
    return path;
}

void storeReady(benchmark::State& state, bool cleanClose)
{
    const QString path = storeWithItems(int(state.range(0)));
    const QString marker = QFileInfo(path).absolutePath() + QStringLiteral("/.Velmo_SUPPORT/CleanClose");
    for (auto _ : state) {
        if (!cleanClose)
            QFile::remove(marker);
        PersistenceController store(QStringLiteral("Velmo"), path);
        installExternalDataRepair(store);
        QElapsedTimer timer;
        timer.start();
        store.setupContainerAndWait();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // Not timed: a check left running in the background, the close.
        store.waitForBackgroundWork();
    }
    state.counters["items"] = double(state.range(0));
    state.SetLabel(cleanClose && state.range(0) >= 1000000 ? "goal: ready within 100 ms" : "");
}

void BM_StoreReadyAfterCleanClose(benchmark::State& state) { storeReady(state, true); }
void BM_StoreReadyAfterUncleanClose(benchmark::State& state) { storeReady(state, false); }

void sizes(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->UseManualTime();
    if (benchsupport::quick()) {
        b->Arg(2000)->Iterations(2);
        return;
    }
    b->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(5);
}

} // namespace

BENCHMARK(BM_StoreReadyAfterCleanClose)->Apply(sizes);
BENCHMARK(BM_StoreReadyAfterUncleanClose)->Apply(sizes);

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QCoreApplication>(argc, argv);
}
