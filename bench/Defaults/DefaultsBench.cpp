// Cost of a write to a suite (lock, read-merge, atomic replace) and of reads.
#include "Platform/Defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

QTemporaryDir* g_dir = nullptr;

// Keys are written only when the suite holds fewer than asked for. The library may call a
// benchmark function several times while it settles on an iteration count, and later calls find
// the suite filled.
std::shared_ptr<platform::UserDefaults> suiteWith(int keys)
{
    const QString name = QStringLiteral("bench.suite.%1").arg(keys);
    auto suite = platform::UserDefaults::suite(name);
    if (suite->persistentDomain().size() < keys)
        for (int i = 0; i < keys; ++i)
            suite->setString(QStringLiteral("key.%1").arg(i), QStringLiteral("value %1").arg(i));
    return suite;
}

void BM_SuiteWrite(benchmark::State& state)
{
    auto suite = suiteWith(int(state.range(0)));
    qint64 i = 0;
    // The value rises each time, so no write repeats the one before.
    for (auto _ : state)
        suite->setInteger(QStringLiteral("counter"), ++i);
}
BENCHMARK(BM_SuiteWrite)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_SuiteRead(benchmark::State& state)
{
    auto suite = suiteWith(200);
    // Among the 200 keys, key.0 to key.199, so the read finds a stored string.
    for (auto _ : state)
        benchmark::DoNotOptimize(suite->boolValue(QStringLiteral("key.100")));
}
BENCHMARK(BM_SuiteRead);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    g_dir = &dir;
    // Must come before the first suite is opened, so that its file lands in the temporary folder.
    setenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()).constData(), 1);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
