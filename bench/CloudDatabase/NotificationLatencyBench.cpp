// How long a change made by one process takes to reach another process's
// push receiver through a cloud folder, and what one save costs on its own.
//
// The program starts itself again with "--listen <folder>"; that copy prints
// a line for every push it receives.

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/FolderCloud.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace platform;
using namespace platform::cloud;

namespace {

const ZoneID BenchZone(QStringLiteral("Velmo"));

// Blocks until the task ends while still handling Qt events, which the awaited work may need to
// make progress. Returns the task's value or rethrows its exception.
template<typename T>
T run(QCoro::Task<T>&& task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // Takes the task by value so that it lives in the coroutine's own frame. The captured locals
    // and the lambda itself must outlast the coroutine, which the loop below ensures.
    auto drive = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(t));
        } catch (...) {
            error = std::current_exception();
        }
        // Reached after success and after an exception alike; otherwise a failed task would leave
        // the loop below spinning.
        done = true;
    };
    auto driver = drive(std::move(task));
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Comes before the value is read, because the optional is empty after a failure.
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

int listen(const QString& folder)
{
    Container c(QStringLiteral("bench"), FolderCloud::makeBackend(folder));
    QObject::connect(c.pushReceiver(), &PushReceiver::remoteNotificationReceived, [] {
        std::fputs("push\n", stdout);
        // Output to a pipe is buffered in blocks, so without the flush the parent would see the
        // line late and measure too long a delay.
        std::fflush(stdout);
    });
    // Printed after the connect, so a parent that waits for this line saves nothing before the
    // handler is in place.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return QCoreApplication::exec();
}

struct Fixture {
    // Declared first and so destroyed last: the folder outlives the container and the database
    // that use it.
    QTemporaryDir dir;
    Container container;
    Database db;
    QProcess listener;
    int counter = 0;

    Fixture()
    {
        container = Container(QStringLiteral("bench"), FolderCloud::makeBackend(dir.path()));
        db = container.privateCloudDatabase();
        run(db.modifyRecordZones({Zone{BenchZone}}, {}));
        run(db.modifySubscriptions({Subscription{QStringLiteral("PrivateSubscriptionID-Velmo"), true}}, {}));
        listener.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--listen"), dir.path()});
        listener.waitForStarted();
        // Ends once a whole line is buffered, or when 10 s pass without new output.
        while (!listener.canReadLine() && listener.waitForReadyRead(10000)) {
        }
        // Takes the "ready" line out of the buffer, ahead of the push lines.
        listener.readLine();
    }
    ~Fixture()
    {
        // The child sits in its event loop until killed. Waiting for its end keeps the folder from
        // being removed under a running process.
        listener.kill();
        listener.waitForFinished();
    }

    void save()
    {
        // The counter gives r1, r2 and so on, so each save adds a new record instead of changing
        // an old one.
        Record r(QStringLiteral("PasteItem"), RecordID(QStringLiteral("r%1").arg(++counter), BenchZone));
        r.setValue(QStringLiteral("title"), QStringLiteral("benchmark"));
        r.setValue(QStringLiteral("data"), QByteArray(256, 'x'));
        run(db.modifyRecords({r}, {}));
    }
};

void BM_SaveOneRecord(benchmark::State& state)
{
    // Built outside the loop, so setup and the start of the child are not timed.
    Fixture f;
    for (auto _ : state)
        f.save();
}
BENCHMARK(BM_SaveOneRecord)->Unit(benchmark::kMillisecond);

void BM_NotificationLatency(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state) {
        QElapsedTimer timer;
        // Started before the save, so the latency includes the cost of the save.
        timer.start();
        f.save();
        bool pushed = false;
        while (!pushed) {
            // Reads every buffered line, with readLine() on the left of the || on purpose: the
            // other way round, a push already found would skip the read and canReadLine() would
            // stay true for ever.
            while (f.listener.canReadLine())
                pushed = f.listener.readLine().startsWith("push") || pushed;
            if (!pushed && !f.listener.waitForReadyRead(10000)) {
                state.SkipWithError("no push within 10 s");
                return;
            }
        }
        // The library expects seconds: 12,000,000 ns becomes 0.012 and is shown as 12 ms.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_NotificationLatency)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Handled before the benchmark library sees the arguments, so the child only listens and runs
    // no benchmarks.
    if (argc >= 3 && QByteArray(argv[1]) == "--listen")
        return listen(QString::fromLocal8Bit(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
