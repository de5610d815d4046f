// Decoding a full-size manifest and selecting the history from it, as the
// controller does after every fetch.

#include "VelmoKit/ReleaseNotes/ReleaseNotesSelection.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

int noteCount()
{
    // 70 notes of this shape come to about 240 KB, near the 262,144-byte limit.
    return std::getenv("VELMO_BENCH_QUICK") ? 10 : 70;
}

// Each note holds 23 texts: one title, a title and a detail for each of six highlights, and ten
// section items. In four languages that is 92 strings a note, or 6,440 for 70 notes. Changing
// these counts moves the manifest's size towards or past the limit named in noteCount.
QByteArray makeManifest(int notes)
{
    using Json = platform::json::Sorted;
    auto text = [](const std::string& s) {
        return Json{{"en", s}, {"de", s + " (de)"}, {"zh-Hans", s + " (zh)"}, {"pt-BR", s + " (pt)"}};
    };
    Json list = Json::array();
    for (int i = 0; i < notes; ++i) {
        Json highlights = Json::array();
        for (int h = 0; h < 6; ++h)
            highlights.push_back(Json{{"symbol", "star.fill"}, {"tint", "green"}, {"title", text("Highlight")},
                                      {"detail", text("A longer description of the highlight")}});
        Json items = Json::array();
        for (int k = 0; k < 10; ++k)
            items.push_back(Json{{"text", text("A change")}});
        // The loop index keeps the ids distinct and gives each note its own minimum build, 1 to 70
        // in a full run.
        list.push_back(Json{{"id", "note-" + std::to_string(i)},
                            {"publishedAt", "2024-05-01T10:00:00Z"},
                            {"presentation", "auto"},
                            {"targets", Json{{"macos", Json{{"minBuild", i + 1}}}, {"ios", Json{{"minBuild", i + 1}}}}},
                            {"title", text("Title")},
                            {"highlights", highlights},
                            {"sections", Json::array({Json{{"kind", "new"}, {"items", items}}})}});
    }
    return QByteArray::fromStdString(Json{{"schemaVersion", 1}, {"notes", list}}.dump());
}

void BM_DecodeManifest(benchmark::State& state)
{
    const QByteArray bytes = makeManifest(noteCount());
    for (auto _ : state)
        benchmark::DoNotOptimize(ReleaseNotesManifest::decode(bytes, false));
    state.SetBytesProcessed(state.iterations() * bytes.size());
    // Reports the manifest's real size beside the timing, so a change to its shape can be checked
    // against the limit.
    state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_DecodeManifest)->Unit(benchmark::kMillisecond);

void BM_History(benchmark::State& state)
{
    // Decoded before the loop, so the time below is the selection's alone; every iteration reads
    // the same manifest.
    const auto manifest = ReleaseNotesManifest::decode(makeManifest(noteCount()), false);
    // The manifest has no exact "de-AT" key, only "de", "en", "zh-Hans" and "pt-BR".
    const ReleaseNotesContext context{ReleaseNotePlatform::macOS, 1000, 0, {}, {"de-AT", "en"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(ReleaseNotesSelection::history(manifest, context));
}
BENCHMARK(BM_History)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
