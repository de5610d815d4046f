// Store of PasteItems with their PasteItemData (200-byte texts on average):
// fetching the newest 200 IDs, opening the store, the fetched-results feed's
// update after one insert or edit, and a history fetch of 1,000
// transactions. Inserting is measured through the program's own store path
// (real model, stamping, content, checksum, application) in bench/Store.
// VELMO_BENCH_QUICK=1 shrinks the store for CI runs.

#include "Platform/ObjectStore/FetchedResultsFeed.h"
#include "Platform/ObjectStore/PersistentContainer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace platform;

namespace {

bool quick() { return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK"); }
// Keep both sizes multiples of 500: populatedStore inserts in blocks of 500, so 2,100 would give
// 2,500 items while the store_items counters said 2,100.
int storeSize() { return quick() ? 2000 : 100000; }

std::shared_ptr<const ManagedObjectModel> benchModel()
{
    // Built on the first call and then shared by every container in the program.
    static const auto m = [] {
        std::vector<EntityDescription> e;
        // The benchmarks sort on timestamp, which is the indexed attribute, and filter on
        // removedFromAll, whose default of false lets a new item pass. With the cascade rule,
        // deleting an item deletes its data too.
        e.emplace_back(QStringLiteral("PasteItem"),
                       std::vector<AttributeDescription>{
                           {.name = "appBundleID"},
                           {.name = "checksum"},
                           {.name = "copyCount", .type = AttributeType::Int64, .isOptional = false, .defaultValue = 0},
                           {.name = "removedFromAll", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
                           {.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
                           {.name = "recordID"},
                           {.name = "text"},
                           {.name = "title"},
                           {.name = "timestamp", .type = AttributeType::Date, .isIndexed = true},
                           {.name = "thumbnailImage", .type = AttributeType::Data, .allowsExternalBinaryDataStorage = true},
                       },
                       std::vector<RelationshipDescription>{
                           {.name = "itemData", .destinationEntityName = "PasteItemData", .inverseName = "pasteItem",
                            .deleteRule = DeleteRule::Cascade},
                       });
        // The two relationships name each other as inverses, so renaming one means changing
        // inverseName in the other entity.
        e.emplace_back(QStringLiteral("PasteItemData"),
                       std::vector<AttributeDescription>{
                           {.name = "compressed", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
                           {.name = "data", .type = AttributeType::Data, .allowsExternalBinaryDataStorage = true},
                           {.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
                       },
                       std::vector<RelationshipDescription>{
                           {.name = "pasteItem", .destinationEntityName = "PasteItem", .inverseName = "itemData"},
                       });
        return ManagedObjectModel::create(QStringLiteral("Velmo"), std::move(e));
    }();
    return m;
}

QString randomText(QRandomGenerator& r)
{
    // bounded(201) gives 0 to 200, so lengths run from 100 to 300.
    const int length = 100 + int(r.bounded(201));  // 200 on average
    QString s(length, u' ');
    for (int i = 0; i < length; ++i)
        s[i] = QChar(u'a' + int(r.bounded(26)));
    return s;
}

// Moves the caller's clock on by one second per item, so timestamps are distinct and rise in the
// order of insertion, also across calls. Nothing is saved here; that is left to the caller.
void insertItems(ManagedObjectContext& ctx, int count, QRandomGenerator& r, QDateTime& clock)
{
    for (int i = 0; i < count; ++i) {
        auto item = ctx.insertNewObject(QStringLiteral("PasteItem"));
        const QString text = randomText(r);
        item->setValue(QStringLiteral("text"), text);
        item->setValue(QStringLiteral("title"), text.left(40));
        item->setValue(QStringLiteral("checksum"), QString::number(r.generate(), 16));
        item->setValue(QStringLiteral("appBundleID"), QStringLiteral("org.kde.kate"));
        // About one item in ten is marked as removed and filtered out by the fetches, so the
        // newest 200 matches are spread over roughly the newest 220 items.
        item->setValue(QStringLiteral("removedFromAll"), r.bounded(10) == 0);
        clock = clock.addMSecs(1000);
        item->setValue(QStringLiteral("timestamp"), clock);
        auto data = ctx.insertNewObject(QStringLiteral("PasteItemData"));
        data->setValue(QStringLiteral("data"), text.toUtf8());
        item->setToOne(QStringLiteral("itemData"), data);
    }
}

// One store of storeSize() items, made once per run.
const QString& populatedStore()
{
    // Declared before the path, so the folder exists when the path is worked out and is removed
    // only when the program ends.
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.path() + QStringLiteral("/Velmo.sqlite");
        // This container is local to the setup; each benchmark then opens the finished file with a
        // container of its own.
        PersistentContainer c(QStringLiteral("Velmo"), benchModel(), p);
        c.loadPersistentStores();
        auto ctx = c.newBackgroundContext();
        ctx->performAndWait([&] {
            // The fixed seed gives the store the same contents in every run.
            QRandomGenerator r(42);
            // At one second per item, 100,000 items end on 2 January 2024, well before the 2030
            // dates the feed benchmarks use.
            QDateTime clock(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
            // Saving and resetting after each block keeps the context from holding the whole
            // store's objects at once.
            for (int done = 0; done < storeSize(); done += 500) {
                insertItems(*ctx, 500, r, clock);
                ctx->save();
                ctx->reset();
            }
        });
        return p;
    }();
    return path;
}

void BM_FetchNewest200IDs(benchmark::State& state)
{
    // populatedStore runs here, before the loop, so building the store is not timed even when this
    // is the first benchmark to need it.
    PersistentContainer c(QStringLiteral("Velmo"), benchModel(), populatedStore());
    c.loadPersistentStores();
    auto ctx = c.viewContext();
    FetchRequest request(QStringLiteral("PasteItem"));
    request.predicate = Predicate::parse(QStringLiteral("removedFromAll == false"));
    request.sortDescriptors = {{QStringLiteral("timestamp"), false}};
    request.fetchLimit = 200;
    request.resultType = FetchRequest::ResultType::ObjectIDs;
    for (auto _ : state) {
        auto ids = ctx->fetchObjectIDs(request);
        // Even the quick store has about 1,800 matching items, so any count other than 200 means
        // the fetch went wrong.
        if (ids.size() != 200)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(ids);
    }
    state.counters["store_items"] = storeSize();
}
BENCHMARK(BM_FetchNewest200IDs)->Unit(benchmark::kMillisecond);

void BM_OpenStore(benchmark::State& state)
{
    const QString path = populatedStore();
    for (auto _ : state) {
        // The container is created and destroyed in each iteration, so closing the store is part
        // of the time as well.
        PersistentContainer c(QStringLiteral("Velmo"), benchModel(), path);
        c.loadPersistentStores();
        benchmark::DoNotOptimize(c.metadata());
    }
    state.counters["store_items"] = storeSize();
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);

// A container on the shared store with a feed of its newest 200 items. The feed is declared after
// the container and so goes first. The handler captures this, so the object must stay where it was
// built.
struct FeedSetup {
    PersistentContainer container{QStringLiteral("Velmo"), benchModel(), populatedStore()};
    std::unique_ptr<FetchedResultsFeed> feed;
    int deliveries = 0;
    FeedSetup()
    {
        container.loadPersistentStores();
        FetchRequest request(QStringLiteral("PasteItem"));
        request.predicate = Predicate::parse(QStringLiteral("removedFromAll == false"));
        request.sortDescriptors = {{QStringLiteral("timestamp"), false}};
        request.fetchLimit = 200;
        feed = std::make_unique<FetchedResultsFeed>(container.viewContext(), request);
        feed->setHandler([this](const FetchedResultsFeed::Snapshot&) { ++deliveries; });
        // The handler is installed before the first fetch, so it is in place for whatever that
        // fetch delivers.
        feed->performFetch();
    }
};

void BM_FeedUpdateAfterInsert(benchmark::State& state)
{
    FeedSetup s;
    auto ctx = s.container.viewContext();
    // Later than any stored timestamp, so each new item belongs at the top of the feed.
    QDateTime clock(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
    for (auto _ : state) {
        auto item = ctx->insertNewObject(QStringLiteral("PasteItem"));
        item->setValue(QStringLiteral("text"), QStringLiteral("new"));
        clock = clock.addSecs(1);
        item->setValue(QStringLiteral("timestamp"), clock);
        ctx->processPendingChanges();  // the feed updates here
        state.PauseTiming();
        // The check and the clean-up run with the timer paused, so the result covers creating the
        // item and updating the feed.
        if (s.feed->fetchedObjectIDs().front() != item->objectID())
            state.SkipWithError("insert not at the top");
        // Discards the unsaved item, and the second processPendingChanges lets the feed drop it,
        // so each iteration starts from the same window.
        ctx->rollback();
        ctx->processPendingChanges();
        state.ResumeTiming();
    }
    state.counters["store_items"] = storeSize();
}
BENCHMARK(BM_FeedUpdateAfterInsert)->Unit(benchmark::kMillisecond);

void BM_FeedUpdateAfterEdit(benchmark::State& state)
{
    FeedSetup s;
    auto ctx = s.container.viewContext();
    QDateTime clock(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
    // Picks positions 100 to 149 in turn. Moving the item at 100 to the top shifts only those
    // above it, so position 101 still holds the item it held before, and the next edit takes a
    // different one.
    int i = 0;
    for (auto _ : state) {
        // Move an item from the middle of the window to the top.
        ObjectPtr item = s.feed->object(100 + (i++ % 50));
        // One second later than the previous edit, so the item sorts above those already moved.
        clock = clock.addSecs(1);
        item->setValue(QStringLiteral("timestamp"), clock);
        ctx->processPendingChanges();
        state.PauseTiming();
        if (s.feed->fetchedObjectIDs().front() != item->objectID())
            state.SkipWithError("edit did not move the item");
        state.ResumeTiming();
    }
    // The edits were never saved, and dropping them here leaves the shared store as the other
    // benchmarks expect it.
    ctx->rollback();
    state.counters["store_items"] = storeSize();
}
BENCHMARK(BM_FeedUpdateAfterEdit)->Unit(benchmark::kMillisecond);

void BM_FetchHistoryOf1000Transactions(benchmark::State& state)
{
    // A store of its own, because the check below depends on an exact number of transactions.
    QTemporaryDir dir;
    PersistentContainer c(QStringLiteral("Velmo"), benchModel(), dir.path() + QStringLiteral("/Velmo.sqlite"));
    c.loadPersistentStores();
    auto* psc = c.persistentStoreCoordinator().get();
    // Taken before the first insert, so the history from this point holds the thousand saves below
    // and nothing earlier.
    const HistoryToken start = psc->currentHistoryToken();
    auto ctx = c.newBackgroundContext();
    ctx->performAndWait([&] {
        QRandomGenerator r(3);
        QDateTime clock(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
        // Each save makes one transaction, here of one item and its data, so the thousand must not
        // be merged into larger saves.
        for (int t = 0; t < 1000; ++t) {
            insertItems(*ctx, 1, r, clock);
            ctx->save();
            ctx->reset();
        }
    });
    for (auto _ : state) {
        const auto history = psc->fetchHistory(start);
        if (history.size() != 1000)
            state.SkipWithError("wrong transaction count");
        benchmark::DoNotOptimize(history);
    }
}
BENCHMARK(BM_FetchHistoryOf1000Transactions)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so anything left over is a mistyped
    // option and ends the run before the store is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
