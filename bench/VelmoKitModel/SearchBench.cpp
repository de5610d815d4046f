// The panel's search on a history store of 100,000 items whose texts are
// 200 bytes long on average: the first 200 results (newest first) for two
// common terms, for a term that matches nothing, and for terms of one and two
// characters (common, rare and absent ones). Goal: every term under 50 ms at
// a million items (VELMO_BENCH_ITEMS=1000000 by hand).
// VELMO_BENCH_QUICK=1 shrinks the store for CI runs.

#include "Platform/ObjectStore/PersistentContainer.h"
#include "VelmoKit/Model/ItemsPredicate.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace platform;

namespace {

bool quick() { return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK"); }
int storeSize()
{
    if (quick())
        return 2000;
    // An unset variable or one that is not a number reads as 0, so it falls back to 100,000 just
    // as zero and negative values do. The quick setting wins over this one.
    const int chosen = qEnvironmentVariableIntValue("VELMO_BENCH_ITEMS");
    return chosen > 0 ? chosen : 100000;
}

// A small language: frequent words, a long tail of made-up ones, a few
// accented words and now and then a "#".
QString randomText(QRandomGenerator& r)
{
    static const QStringList common{"the", "data", "and", "for", "with", "that", "this", "from", "error", "value",
                                    "file", "user", "code", "time", "list", "name", "line", "http", "test", "page"};
    static const QStringList accented{"café", "naïve", "résumé", "Straße", "Crème", "façade"};
    // bounded(201) gives 0 to 200, so the target lies between 100 and 300 characters.
    const int target = 100 + int(r.bounded(201));  // 200 on average
    QString s;
    while (s.size() < target) {
        if (!s.isEmpty())
            s += u' ';
        const quint32 pick = r.bounded(100);
        // Of 100 picks, 0 to 44 take a common word, 45 and 46 an accented one, and the other 53 a
        // made-up word of 3 to 9 letters.
        if (pick < 45) {
            s += common[int(r.bounded(quint32(common.size())))];
        } else if (pick < 47) {
            s += accented[int(r.bounded(quint32(accented.size())))];
        } else {
            const int length = 3 + int(r.bounded(7));
            // The letters run from "a" to "y". The word lists above have no "z" either, which is
            // what makes "z", "zq" and "zebra" absent terms; a new word with a "z" would spoil
            // those benchmarks.
            for (int i = 0; i < length; ++i)
                s += QChar(u'a' + int(r.bounded(25)));  // no "z"
            if (r.bounded(20) == 0)
                s[0] = s[0].toUpper();
        }
    }
    // The one source of "#": about one text in 1,000, so some 100 in a store of 100,000, fewer
    // than the 200 results a search asks for.
    if (r.bounded(1000) == 0)
        s.prepend(QStringLiteral("#1 "));
    // The last word usually runs past the target and is cut here. A "#1 " in front counts towards
    // the length.
    return s.left(target);
}

// One store of storeSize() items, made once per run.
const QString& populatedStore()
{
    // Static, so the directory outlasts every benchmark and is removed when the program exits.
    static QTemporaryDir dir;
    // The initialiser runs on the first call only; later searches get the path of the store
    // already filled.
    static const QString path = [] {
        const QString p = dir.path() + QStringLiteral("/Velmo.sqlite");
        PersistentContainer c(QStringLiteral("Velmo"), velmoModel(), p);
        c.loadPersistentStores();
        auto ctx = c.newBackgroundContext();
        ctx->performAndWait([&] {
            // A fixed seed gives the same texts in every run, so that timings of different runs
            // can be compared.
            QRandomGenerator r(42);
            QDateTime clock(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
            // Items are made in whole batches, so a size is rounded up to the next thousand: 1,500
            // makes 2,000.
            for (int done = 0; done < storeSize(); done += 1000) {
                for (int i = 0; i < 1000; ++i) {
                    auto item = ctx->insertNewObject(PasteItem::entityName);
                    const QString text = randomText(r);
                    item->setValue(QStringLiteral("text"), text);
                    if (r.bounded(5) == 0)
                        item->setValue(QStringLiteral("title"), text.left(30));
                    item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
                    item->setValue(QStringLiteral("appBundleID"), QStringLiteral("org.kde.kate"));
                    // Each item is 30 s newer than the one before and no two share a timestamp,
                    // which gives newest-first order a single answer. 100,000 items span about 35
                    // days.
                    clock = clock.addSecs(30);
                    item->setValue(QStringLiteral("timestamp"), clock);
                }
                // Saving comes before the reset, which then lets the context drop the batch
                // instead of holding the whole store in memory.
                ctx->save();
                ctx->reset();
            }
        });
        // Waits up to 30 minutes for the search index, so that building it does not run into the
        // timed searches.
        c.persistentStoreCoordinator()->waitForSearchIndex(std::chrono::minutes(30));
        return p;
    }();
    return path;
}

void search(benchmark::State& state, const QString& text, bool withValues)
{
    // Each benchmark opens its own container on the shared file. The first one to get here also
    // fills the store, before its timed loop.
    PersistentContainer c(QStringLiteral("Velmo"), velmoModel(), populatedStore());
    c.loadPersistentStores();
    auto ctx = c.viewContext();
    const PasteItemSearchQuery query(text);
    FetchRequest request(PasteItem::entityName);
    request.predicate = itemsPredicate(nullptr, query);
    request.sortDescriptors = pastelist::createItemSortDescriptors(nullptr, query);
    // The "results" counter therefore stops at 200, however many items match.
    request.fetchLimit = 200;
    qint64 found = 0;
    for (auto _ : state) {
        if (withValues) {
            const auto objects = ctx->fetch(request);
            found = objects.size();
            state.PauseTiming();
            // Clears the fetched objects while the clock is stopped, so that the next iteration
            // does not find them still in the context.
            ctx->reset();
            state.ResumeTiming();
        } else {
            found = ctx->fetchObjectIDs(request).size();
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["results"] = double(found);
    state.counters["store_items"] = storeSize();
    state.SetLabel("goal < 50 ms at 1M items");
}

void BM_SearchTwoCommonTerms(benchmark::State& state) { search(state, QStringLiteral("data error"), false); }
// Same words as above in another case, fetched as objects instead of IDs.
void BM_SearchTwoCommonTermsObjects(benchmark::State& state) { search(state, QStringLiteral("Data ERROR"), true); }
// The word list spells it only as "café", so this searches without the accent.
void BM_SearchAccentedTerm(benchmark::State& state) { search(state, QStringLiteral("cafe"), false); }
void BM_SearchNoMatch(benchmark::State& state) { search(state, QStringLiteral("zebra"), false); }
void BM_SearchOneCommonCharacter(benchmark::State& state) { search(state, QStringLiteral("e"), false); }
void BM_SearchOneRareCharacter(benchmark::State& state) { search(state, QStringLiteral("#"), false); }
void BM_SearchOneAbsentCharacter(benchmark::State& state) { search(state, QStringLiteral("z"), false); }
// Found in "the", "with", "that" and "this", so nearly every text has it.
void BM_SearchTwoCommonCharacters(benchmark::State& state) { search(state, QStringLiteral("th"), false); }
void BM_SearchTwoRareCharacters(benchmark::State& state) { search(state, QStringLiteral("#1"), false); }
void BM_SearchTwoAbsentCharacters(benchmark::State& state) { search(state, QStringLiteral("zq"), false); }
// Among the words only "Straße" has this letter.
void BM_SearchOneAccentedCharacter(benchmark::State& state) { search(state, QStringLiteral("ß"), false); }

BENCHMARK(BM_SearchTwoCommonTerms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTwoCommonTermsObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAccentedTerm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOneCommonCharacter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOneRareCharacter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOneAbsentCharacter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTwoCommonCharacters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTwoRareCharacters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTwoAbsentCharacters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOneAccentedCharacter)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows, so a mistyped one ends the program here, before the
    // long filling of the store.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
