// A stand-in for Velmo in the helper's process test. It takes Velmo's
// single-instance lock, appends its pid to $VELMO_FAKE_DIR/pids and then:
// with "crash" in $VELMO_FAKE_DIR/mode, aborts shortly after; otherwise runs
// until SIGUSR1 (a normal quit: "launchedByHelper" false, exit 0) or a kill.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/SingleInstance.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_quit = 0;
void onQuit(int) { g_quit = 1; }
} // namespace

int main(int argc, char** argv)
{
    struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::signal(SIGUSR1, onQuit);
    sigset_t quitSignal;
    sigemptyset(&quitSignal);
    sigaddset(&quitSignal, SIGUSR1);
    sigprocmask(SIG_BLOCK, &quitSignal, nullptr); // delivered only inside sigsuspend
    QCoreApplication app(argc, argv);
    const QString dir = qEnvironmentVariable("VELMO_FAKE_DIR");
    platform::SingleInstance instance(QStringLiteral("app.velmo.Velmo"));
    if (!instance.claim())
        return 0;
    {
        QFile pids(dir + QStringLiteral("/pids"));
        if (!pids.open(QIODevice::Append))
            return 3;
        pids.write(QByteArray::number(qint64(::getpid())) + '\n');
    }
    QFile mode(dir + QStringLiteral("/mode"));
    if (mode.open(QIODevice::ReadOnly) && mode.readAll().trimmed() == "crash") {
        ::usleep(300 * 1000);
        std::abort();
    }
    sigset_t none;
    sigemptyset(&none);
    while (!g_quit)
        sigsuspend(&none);
    auto suite = platform::UserDefaults::suite(QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo"));
    suite->setBool(QStringLiteral("launchedByHelper"), false);
    suite->synchronize();
    return 0;
}
