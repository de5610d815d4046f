// The second machine of the two-process WebDAV test: a device of the same
// sync location, with a home of its own, driven by lines on standard input
// and answering on standard output. The password is the first input line.
//
//   save NAME TITLE        saves a new record          -> "ok TAG" | "error CODE"
//   stale-update NAME TITLE fetches NAME, answers "fetched", waits for "go", saves -> "ok TAG" | "error CODE"
//   delete NAME            -> "ok" | "error CODE"
//   burst N                saves p-0 … p-(N-1), one request each -> "ok"
//   wait-push              -> "pushed" | "no-push"
//   changes                the zone's changes since the last call -> "rec NAME TITLE"…, "del NAME"…, "end"
//   kv-set KEY N           sets a synced setting and waits until it is on the server -> "ok" | "not-synced"
//   kv-wait KEY N          waits until the setting is N, announced -> "arrived REASON" | "missing"

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/WebDavCloud.h"
#include "Platform/CloudDatabase/WebDavKeyValueStore.h"
#include "Platform/Concurrency/Executor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMap>
#include <QTextStream>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

using namespace platform;
using namespace platform::cloud;

namespace {

const ZoneID Zone1(QStringLiteral("Velmo"));

template<typename T>
T await(QCoro::Task<T>&& task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto run = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(t));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto driver = run(std::move(task));
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

void say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QString saveAnswer(const ModifyRecordsOutcome& out)
{
    const auto& result = out.saveResults.first().second;
    if (result.ok())
        return QStringLiteral("ok ") + result.value->recordChangeTag();
    return QStringLiteral("error %1").arg(result.error->code());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream in(stdin);
    const QString password = in.readLine();
    const WebDavCloud::Location location{QUrl(qEnvironmentVariable("VELMO_PEER_URL")), qEnvironmentVariable("VELMO_PEER_USER"),
                                         password};
    WebDavCloud::Options options;
    options.pollIntervalMs = 100;
    options.interactivePollIntervalMs = 100;
    Container container(QStringLiteral("iCloud.app.velmo.Velmo"),
                        WebDavCloud::makeBackend(location, QStringLiteral("iCloud.app.velmo.Velmo"), options));
    const Database db = container.privateCloudDatabase();
    int pushes = 0;
    QObject::connect(container.pushReceiver(), &PushReceiver::remoteNotificationReceived, [&] { ++pushes; });
    std::optional<ChangeToken> token;
    WebDavUbiquitousKeyValueStore::Options kvOptions;
    kvOptions.pollIntervalMs = 100;
    WebDavUbiquitousKeyValueStore settings(location, QStringLiteral("app.velmo.Velmo-Settings"), kvOptions);
    QMap<QString, int> announced;  // key -> the reason of its last announcement
    QObject::connect(&settings, &UbiquitousKeyValueStore::didChangeExternally, [&](int reason, const QStringList& keys) {
        for (const QString& key : keys)
            announced.insert(key, reason);
    });
    bool settingsRead = false;
    QObject::connect(&settings, &WebDavUbiquitousKeyValueStore::exchanged, [&](bool) { settingsRead = true; });
    const auto waitFor = [](const std::function<bool()>& done) {
        QDeadlineTimer deadline(20000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return done();
    };
    // Ready once the settings on the server have been read: what the other
    // device sets from then on arrives as a change of the server's.
    waitFor([&] { return settingsRead; });
    say(QStringLiteral("ready"));

    while (true) {
        const QString line = in.readLine();
        if (line.isNull())
            return 0;
        const QStringList words = line.split(QLatin1Char(' '));
        const QString command = words.value(0);
        try {
            if (command == QLatin1String("save")) {
                Record r(QStringLiteral("PasteItem"), RecordID(words.value(1), Zone1));
                r.setValue(QStringLiteral("title"), words.value(2));
                say(saveAnswer(await(db.modifyRecords({r}, {}))));
            } else if (command == QLatin1String("stale-update")) {
                Record r = await(db.record(RecordID(words.value(1), Zone1)));
                say(QStringLiteral("fetched"));
                if (in.readLine() != QLatin1String("go"))
                    return 1;
                r.setValue(QStringLiteral("title"), words.value(2));
                say(saveAnswer(await(db.modifyRecords({r}, {}))));
            } else if (command == QLatin1String("delete")) {
                const auto out = await(db.modifyRecords({}, {RecordID(words.value(1), Zone1)}));
                const auto& error = out.deleteResults.first().second;
                say(error ? QStringLiteral("error %1").arg(error->code()) : QStringLiteral("ok"));
            } else if (command == QLatin1String("burst")) {
                for (int i = 0; i < words.value(1).toInt(); ++i) {
                    Record r(QStringLiteral("PasteItem"), RecordID(QStringLiteral("p-%1").arg(i), Zone1));
                    r.setValue(QStringLiteral("title"), QStringLiteral("peer"));
                    const QString answer = saveAnswer(await(db.modifyRecords({r}, {})));
                    if (!answer.startsWith(QLatin1String("ok"))) {
                        say(answer);
                        return 1;
                    }
                }
                say(QStringLiteral("ok"));
            } else if (command == QLatin1String("wait-push")) {
                QDeadlineTimer deadline(20000);
                while (pushes == 0 && !deadline.hasExpired())
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
                say(pushes > 0 ? QStringLiteral("pushed") : QStringLiteral("no-push"));
                pushes = 0;
            } else if (command == QLatin1String("changes")) {
                while (true) {
                    ZoneChangesPage page;
                    try {
                        page = await(db.recordZoneChanges(Zone1, token));
                    } catch (const Error& e) {
                        if (e.code() != ErrorCode::ChangeTokenExpired)
                            throw;
                        token.reset();  // start over, as the sync engine does
                        continue;
                    }
                    for (const auto& [id, result] : page.modificationResults) {
                        if (result.ok())
                            say(QStringLiteral("rec %1 %2").arg(id.recordName, result.value->value(QStringLiteral("title")).toString()));
                    }
                    for (const RecordDeletion& d : page.deletions)
                        say(QStringLiteral("del ") + d.recordID.recordName);
                    token = page.changeToken;
                    if (!page.moreComing)
                        break;
                }
                say(QStringLiteral("end"));
            } else if (command == QLatin1String("kv-set")) {
                settings.set(words.value(1), qint64(words.value(2).toLongLong()));
                say(waitFor([&] { return settings.isSynchronized(); }) ? QStringLiteral("ok") : QStringLiteral("not-synced"));
            } else if (command == QLatin1String("kv-wait")) {
                const QString key = words.value(1);
                const bool arrived = waitFor([&] {
                    return announced.contains(key) && settings.longLong(key) == words.value(2).toLongLong();
                });
                say(arrived ? QStringLiteral("arrived %1").arg(announced.value(key)) : QStringLiteral("missing"));
                announced.remove(key);
            } else {
                say(QStringLiteral("unknown"));
            }
        } catch (const Error& e) {
            say(QStringLiteral("error %1 %2").arg(e.code()).arg(e.localizedDescription()));
        }
    }
}
