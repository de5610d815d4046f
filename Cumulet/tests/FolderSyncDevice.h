#pragma once

// One device of a folder cloud as the app runs it: a store of notes on disk,
// an engine and a coordinator, pushes handed to the coordinator. Two
// processes, each with one, sync through the folder. The second process is
// driven through its standard input and answers on its standard output with
// lines that begin with "@@ " (runPeer).
//
// Used by the two-process tests and the debounce benchmark; no test framework.

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncCoordinator.h"
#include "Cumulet/SyncableChangeStamper.h"

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/ObjectStore/PersistentContainer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QUuid>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace foldersync {

using namespace std::chrono_literals;

inline const QString kContainer = QStringLiteral("iCloud.test");
inline const QString kZone = QStringLiteral("Zone");

// Notes whose deletions keep "recordID" and "recordData" in the history.
inline std::shared_ptr<const platform::ManagedObjectModel> model()
{
    using namespace platform;
    static const auto m = [] {
        std::vector<AttributeDescription> note{
            {.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
            {.name = "recordID", .preservesValueInHistoryOnDeletion = true},
            {.name = "recordData", .type = AttributeType::Data, .preservesValueInHistoryOnDeletion = true},
            {.name = "updateDate", .type = AttributeType::Date},
            {.name = "title"},
        };
        std::vector<EntityDescription> entities;
        entities.emplace_back(QStringLiteral("Note"), note);
        return ManagedObjectModel::create(QStringLiteral("FolderSync"), std::move(entities));
    }();
    return m;
}

// Runs the event loop until `done` or the time-out; false on time-out.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

struct DeviceOptions {
    std::chrono::milliseconds debounce = 1s;
    SyncRetryPolicy retryPolicy = SyncRetryPolicy::defaultPolicy();
};

class Device {
public:
    // `folder`: the folder holding the store and the token; `cloudFolder`: the container's folder.
    Device(const QString& name, const QString& folder, const QString& cloudFolder, DeviceOptions options = {})
        : m_store(name, model(), folder + QStringLiteral("/Store.sqlite"))
        , m_defaults(platform::UserDefaults::suite(QStringLiteral("FolderSync-") + name + QLatin1Char('-') +
                                                   QUuid::createUuid().toString(QUuid::WithoutBraces)))
    {
        m_store.loadPersistentStores();
        platform::PersistentContainer* store = &m_store;
        CoreDataSyncConfiguration c(kContainer, kZone, CloudSyncEnvironment::development, {"Note"}, {}, m_defaults,
                                    LegacyStatePolicy::adopt, nullptr, nullptr, nullptr, false, {}, {}, {}, {},
                                    [store] { return store->newBackgroundContext(); });
        m_container = platform::cloud::Container(kContainer, platform::cloud::FolderCloud::makeBackend(cloudFolder));
        m_engine = CoreDataSyncEngine::create(c, m_container);
        m_coordinator = SyncCoordinator::create(
            m_engine, SyncCoordinator::Configuration(SyncCoordinator::defaultHistoryTokenFileURL(folder),
                                                     std::chrono::duration_cast<SyncCoordinator::Duration>(options.debounce),
                                                     [] { return true; }, QStringLiteral("recordData"),
                                                     options.retryPolicy, false));
    }
    ~Device() { stop(); }

    // Starts the coordinator, routes pushes to it and syncs once. Throws the start's error.
    void start()
    {
        platform::blockingWait(m_coordinator->start(m_store), 60000);
        const auto coordinator = m_coordinator;
        QObject::connect(m_container.pushReceiver(), &platform::cloud::PushReceiver::remoteNotificationReceived,
                         m_container.pushReceiver(), [coordinator](const QString&) {
                             platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                                             [coordinator](platform::TaskContext) -> QCoro::Task<void> {
                                                 co_await coordinator->handleRemoteNotification();
                                             });
                         });
        syncNow();
    }
    // False when work of the device (a round, a scan, a push's fetch that
    // was running at the stop) still holds it after a minute.
    bool stop()
    {
        if (!m_coordinator)
            return true;
        QObject::disconnect(m_container.pushReceiver(), nullptr, nullptr, nullptr);
        platform::blockingWait(m_coordinator->stop(), 60000);
        platform::blockingWait(m_engine->stop(), 60000);
        m_coordinator->shutdown();
        m_engine->shutdown();
        // Such work ends by itself once shut down; nothing of it may run on
        // after the device (or the process) is gone.
        const std::weak_ptr<SyncCoordinator> coordinator = m_coordinator;
        const std::weak_ptr<CoreDataSyncEngine> engine = m_engine;
        m_coordinator.reset();
        m_engine.reset();
        return waitUntil([&] { return coordinator.expired() && engine.expired(); }, 60000);
    }
    // Throws the round's error.
    void syncNow() { platform::blockingWait(m_coordinator->syncNow(), 60000); }

    // Saves new notes (title = name) in one save of a stamping context, as the app's contexts save.
    void save(const QStringList& names) { change([&](platform::ManagedObjectContext& c) {
        for (const QString& name : names) {
            auto note = c.insertNewObject(QStringLiteral("Note"));
            note->setValue(QStringLiteral("recordID"), name);
            note->setValue(QStringLiteral("title"), name);
        }
    }); }
    void edit(const QString& name, const QString& title)
    {
        change([&](platform::ManagedObjectContext& c) {
            for (const auto& note : notes(c, name))
                note->setValue(QStringLiteral("title"), title);
        });
    }
    void remove(const QString& name)
    {
        change([&](platform::ManagedObjectContext& c) {
            for (const auto& note : notes(c, name))
                c.deleteObject(note);
        });
    }

    // Every note as "recordID=title", sorted; a doubled note shows twice.
    QStringList items()
    {
        auto context = m_store.newBackgroundContext();
        return context->performAndWait([&] {
            QStringList out;
            for (const auto& note : context->fetch(platform::FetchRequest(QStringLiteral("Note"))))
                out << note->value(QStringLiteral("recordID")).toString() + QLatin1Char('=') +
                           note->value(QStringLiteral("title")).toString();
            out.sort();
            return out;
        });
    }
    bool holds(const QString& name)
    {
        auto context = m_store.newBackgroundContext();
        return context->performAndWait([&] { return !notes(*context, name).isEmpty(); });
    }

    const std::shared_ptr<CoreDataSyncEngine>& engine() const { return m_engine; }

private:
    template<typename F>
    void change(F fn)
    {
        auto context = m_store.newBackgroundContext();
        setAutomaticallySetsNeedsSyncOnSave(*context, true);
        context->performAndWait([&] {
            fn(*context);
            context->save();
        });
    }
    static QList<platform::ObjectPtr> notes(platform::ManagedObjectContext& c, const QString& name)
    {
        platform::FetchRequest request(QStringLiteral("Note"));
        request.predicate = platform::Predicate::parse(QStringLiteral("recordID == %@"), {name});
        return c.fetch(request);
    }

    platform::PersistentContainer m_store;
    std::shared_ptr<platform::UserDefaults> m_defaults;
    platform::cloud::Container m_container;
    std::shared_ptr<CoreDataSyncEngine> m_engine;
    std::shared_ptr<SyncCoordinator> m_coordinator;
};

// Reads standard input on a thread of its own; the event loop keeps running.
class LineReader {
    struct Shared {
        std::mutex mutex;
        std::deque<QString> lines;
        bool ended = false;
    };

public:
    LineReader()
    {
        std::thread([shared = m_shared] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(shared->mutex);
                shared->lines.push_back(QString::fromStdString(line));
            }
            std::lock_guard lock(shared->mutex);
            shared->ended = true;
        }).detach();
    }
    // The next line; none when the input ended.
    std::optional<QString> next()
    {
        std::optional<QString> out;
        waitUntil([&] {
            std::lock_guard lock(m_shared->mutex);
            if (!m_shared->lines.empty()) {
                out = m_shared->lines.front();
                m_shared->lines.pop_front();
                return true;
            }
            return m_shared->ended;
        }, 24 * 3600 * 1000);
        return out;
    }

private:
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

inline void answer(const QString& line)
{
    std::printf("@@ %s\n", qPrintable(line));
    std::fflush(stdout);
}

// The second process: a device driven by commands, one a line:
//   save <name>...   edit <name> <title>   delete <name>   sync   items   quit
// Answers "ready" once started, then one line per command ("synced" or
// "sync-failed <code>" for sync, "items <recordID=title>..." for items), and
// "bye" before it ends the process (exit status 0).
[[noreturn]] inline void runPeer(const QString& folder, const QString& cloudFolder, DeviceOptions options)
{
    LineReader input;
    Device device(QStringLiteral("Peer"), folder, cloudFolder, options);
    try {
        device.start();
    } catch (const platform::Error& e) {
        answer(QStringLiteral("start-failed ") + e.debugDescription());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    answer(QStringLiteral("ready"));
    while (const auto line = input.next()) {
        const QStringList words = line->split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        const QString command = words.first();
        if (command == QLatin1String("save") && words.size() >= 2) {
            device.save(words.mid(1));
            answer(QStringLiteral("saved"));
        } else if (command == QLatin1String("edit") && words.size() == 3) {
            device.edit(words[1], words[2]);
            answer(QStringLiteral("edited"));
        } else if (command == QLatin1String("delete") && words.size() == 2) {
            device.remove(words[1]);
            answer(QStringLiteral("deleted"));
        } else if (command == QLatin1String("sync")) {
            try {
                device.syncNow();
                answer(QStringLiteral("synced"));
            } catch (const platform::Error& e) {
                answer(QStringLiteral("sync-failed %1").arg(e.code()));
            }
        } else if (command == QLatin1String("items")) {
            answer((QStringList{QStringLiteral("items")} + device.items()).join(QLatin1Char(' ')));
        } else if (command == QLatin1String("quit")) {
            break;
        } else {
            answer(QStringLiteral("unknown ") + *line);
        }
    }
    device.stop();
    answer(QStringLiteral("bye"));
    // Everything is said; the reader thread may still wait on the input, so
    // the process ends here rather than through the static destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

} // namespace foldersync
