/*
 * Lets tests drive a SyncCoordinator without a real engine, network or clock. RecordingEngine
 * supplies the operations the coordinator calls; it notes them, throws queued errors and can hold
 * uploads, deletions and counts at a gate. The fixture builds the coordinator on these operations,
 * and a test saves notes, advances the clock past the debounce and waits until the expected calls
 * have been noted. SetUp loads the stores and gives the recorder its source of contexts before a
 * coordinator can start, and TearDown stops the coordinator while stores and clock still exist.
 */
#pragma once

#include "EngineTestSupport.h"

#include "Cumulet/SyncCoordinator.h"
#include "Cumulet/SyncableChangeStamper.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/NetworkReachability.h"

#include <QTemporaryDir>

#include <atomic>
#include <deque>
#include <mutex>

namespace synctest {

// A store whose deletions keep "recordID" and "recordData" in the history.
inline std::shared_ptr<const platform::ManagedObjectModel> historyModel()
{
    using namespace platform;
    // Built once and shared, so both containers of the fixture use the same model object.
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
        return ManagedObjectModel::create(QStringLiteral("CoordinatorTest"), std::move(entities));
    }();
    return m;
}

// Engine operations that record their calls; failures and gates are scripted.
struct RecordingEngine {
    // Guards the lists and scripts below, which the operations change while a test reads them. It
    // is not recursive, so code that holds it must not call note, gate or the list readers.
    mutable std::mutex mutex;
    QStringList calls;
    QList<CloudSyncStatus> statuses;
    QStringList logs;
    QList<QStringList> deletions;
    // One queue per operation: a call takes the error at the front, and an empty queue lets the
    // call succeed.
    std::deque<platform::Error> startErrors, uploadErrors, fetchErrors, deleteErrors;
    CloudSyncStatus engineStatus = CloudSyncStatus::idle();
    // The next upload throws something that is not a platform::Error.
    bool uploadThrowsForeign = false;
    // Read only after the count gate has opened, so a test can still change it while a count is
    // held.
    qint64 unsynced = 0;
    // While set, uploads (deletions, counts once noted) wait for the event.
    std::optional<platform::AsyncEvent> uploadGate, deleteGate, countGate;
    // Has to be set before makeBackgroundContext is called, since calling an empty std::function
    // throws; SetUp does this.
    std::function<platform::ContextPtr()> contexts;

    int count(const QString& call) const
    {
        std::lock_guard lock(mutex);
        return int(calls.count(call));
    }
    QStringList callList() const
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    QStringList logList() const
    {
        std::lock_guard lock(mutex);
        return logs;
    }
    QList<CloudSyncStatus::Case> statusKinds() const
    {
        std::lock_guard lock(mutex);
        QList<CloudSyncStatus::Case> out;
        for (const auto& s : statuses)
            out << s.kind();
        return out;
    }
    QList<QStringList> deletionList() const
    {
        std::lock_guard lock(mutex);
        return deletions;
    }

    // Notes the call; the scripted error, if any, is thrown.
    void note(const QString& call, std::deque<platform::Error>* errors = nullptr)
    {
        // The call is noted before anything is thrown, so failed calls count too. With one error
        // queued, two uploads leave "upload" in the list twice and only the first one throws.
        std::unique_lock lock(mutex);
        calls << call;
        if (errors && !errors->empty()) {
            // Copied before pop_front destroys the element.
            const platform::Error e = errors->front();
            errors->pop_front();
            throw e;
        }
    }
    // Takes a pointer to the member, so one function serves the three gates. It returns a copy so
    // that the caller waits without the lock; waiting with the mutex held would block the other
    // calls and the test's readers.
    std::optional<platform::AsyncEvent> gate(std::optional<platform::AsyncEvent> RecordingEngine::*which) const
    {
        std::lock_guard lock(mutex);
        return this->*which;
    }

    static SyncCoordinator::EngineOperations operations(std::shared_ptr<RecordingEngine> r)
    {
        // The lambdas share ownership of the recorder. A coroutine lambda reads its captures from
        // the lambda object and not from its own frame, so the stored operations must outlive the
        // calls still running.
        SyncCoordinator::EngineOperations ops;
        ops.startEngine = [r]() -> QCoro::Task<void> {
            r->note(QStringLiteral("start"), &r->startErrors);
            co_return;
        };
        ops.uploadUnsynced = [r]() -> QCoro::Task<void> {
            // A held upload is not in `calls` yet. It is noted, and picks its scripted error, only
            // after the gate opens.
            if (auto g = r->gate(&RecordingEngine::uploadGate))
                co_await *g;
            r->note(QStringLiteral("upload"), &r->uploadErrors);
            // The flag is cleared as it is read, so one upload throws. An upload that already
            // threw a scripted error does not get here and leaves the flag set for the next one.
            if (std::exchange(r->uploadThrowsForeign, false))
                throw std::runtime_error("foreign");
        };
        ops.fetchChanges = [r]() -> QCoro::Task<void> {
            r->note(QStringLiteral("fetch"), &r->fetchErrors);
            co_return;
        };
        ops.deleteRecords = [r](QList<platform::cloud::RecordID> ids) -> QCoro::Task<void> {
            if (auto g = r->gate(&RecordingEngine::deleteGate))
                co_await *g;
            QStringList names;
            for (const auto& id : ids)
                names << id.recordName;
            // Sorted so that tests can compare the names without depending on the order in which
            // the coordinator collected them.
            names.sort();
            {
                // The inner block frees the mutex before note locks it again; without it this
                // would deadlock. The names are stored before a scripted error is thrown, so
                // failed deletions are listed as well.
                std::lock_guard lock(r->mutex);
                r->deletions << names;
            }
            r->note(QStringLiteral("delete"), &r->deleteErrors);
        };
        ops.unsyncedObjectsCount = [r]() -> QCoro::Task<qint64> {
            // Noted before the gate, unlike uploads and deletions, so a test can wait for "count"
            // and know that the call has begun.
            r->note(QStringLiteral("count"));
            if (auto g = r->gate(&RecordingEngine::countGate))
                co_await *g;
            std::lock_guard lock(r->mutex);
            co_return r->unsynced;
        };
        ops.syncStatus = [r]() -> QCoro::Task<CloudSyncStatus> {
            // The status query shows up in the call list as "canRun".
            r->note(QStringLiteral("canRun"));
            std::lock_guard lock(r->mutex);
            co_return r->engineStatus;
        };
        ops.resetSyncErrorIfNeeded = [r]() -> QCoro::Task<void> {
            r->note(QStringLiteral("reset"));
            co_return;
        };
        // Status updates and log texts go to their own lists and not into `calls`, so they do not
        // disturb comparisons of the call order.
        ops.updateStatus = [r](CloudSyncStatus status) -> QCoro::Task<void> {
            std::lock_guard lock(r->mutex);
            r->statuses << status;
            co_return;
        };
        ops.log = [r](QString text, SyncLogEntry::Level) -> QCoro::Task<void> {
            std::lock_guard lock(r->mutex);
            r->logs << text;
            co_return;
        };
        ops.makeBackgroundContext = [r] {
            // The lock is released again when note returns, so the context is created without
            // holding the mutex.
            r->note(QStringLiteral("context"));
            return r->contexts();
        };
        return ops;
    }
};

class CoordinatorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        store.loadPersistentStores();
        other.loadPersistentStores();
        recorder->contexts = [this] { return store.newBackgroundContext(); };
        // The reachability object is shared by the whole process, so the override makes tests
        // independent of the machine's network and has to be taken back in TearDown.
        platform::NetworkReachability::shared().setOverride(true);
        platform::logging::installRecentLogBuffer();
        platform::logging::clearRecentLines();
    }
    void TearDown() override
    {
        // A test may never have made a coordinator. Otherwise stop is awaited before shutdown, and
        // the pointer is dropped only after both.
        if (coordinator) {
            await(coordinator->stop());
            coordinator->shutdown();
        }
        coordinator.reset();
        // Fixture members are destroyed only after TearDown, so work that finishes late still
        // finds the stores, the clock and the recorder.
        settle(20);
        platform::NetworkReachability::shared().setOverride(std::nullopt);
    }

    // The fixture does not create the remoteChangeToken folder, so at first neither the folder nor
    // the file exists.
    QString tokenFile() const { return tokenDir.path() + QStringLiteral("/remoteChangeToken/token.data"); }

    SyncCoordinator::Configuration configuration(bool monitorsNetwork = false)
    {
        // The one second is the debounce that fireTrigger lets run out. The callback reads
        // `allowed` at every call, so a test can withdraw permission while the coordinator runs;
        // the flag is atomic because that call may come from another thread.
        return SyncCoordinator::Configuration(QUrl::fromLocalFile(tokenFile()), std::chrono::seconds(1),
                                              [this] { return allowed.load(); }, QStringLiteral("recordData"),
                                              SyncRetryPolicy::defaultPolicy(), monitorsNetwork);
    }

    SyncCoordinator& make(bool monitorsNetwork = false)
    {
        SyncCoordinator::Options options;
        // With the manual clock time passes only when a test advances it, and the constant random
        // value makes delays that depend on it the same in every run.
        options.clock = &clock;
        options.randomUnit = [] { return 0.0; };
        coordinator = SyncCoordinator::create(RecordingEngine::operations(recorder), configuration(monitorsNetwork), options);
        return *coordinator;
    }

    SyncCoordinator& startCoordinator(bool monitorsNetwork = false)
    {
        make(monitorsNetwork);
        await(coordinator->start(store));
        return *coordinator;
    }

    // Waits until the coordinator has handled everything queued so far.
    void barrier() { await(coordinator->isStarted()); }

    void waitForTimers(int n)
    {
        // Asks for exactly `n` timers, so one timer too many fails as well. A failed ASSERT leaves
        // only this helper; the calling test goes on.
        ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == n; })) << clock.pendingTimers();
    }

    // A save's trigger whose debounce has run out: its round is on its way.
    void fireTrigger()
    {
        await(coordinator->scheduleSync());
        // The timer must exist before the clock moves: one set after the advance would count its
        // second from the new time and not fire. Since exactly one is expected, this does not work
        // while another timer is pending.
        waitForTimers(1);
        clock.advance(std::chrono::seconds(1));
    }

    // Lets the engine call held at `gate` go on; later calls pass at once.
    void release(std::optional<platform::AsyncEvent> RecordingEngine::*gate, const platform::AsyncEvent& event)
    {
        {
            // The gate is removed before the event is set, so calls that come after the held one
            // find no gate. `event` must be the test's own handle and not a reference into the
            // optional, whose content reset destroys.
            std::lock_guard lock(recorder->mutex);
            (recorder.get()->*gate).reset();
        }
        event.set();
    }

    void waitForCalls(const QString& call, int n)
    {
        // At least `n` is enough, because more calls may arrive between two looks. The count runs
        // from the start of the test and includes calls that threw.
        ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->count(call) >= n; }))
            << qPrintable(call) << " " << recorder->count(call) << " of " << n << ": "
            << qPrintable(recorder->callList().join(','));
    }

    // Saves a new note in a context of `container` (marked as the engine's own when `engineContext`).
    void saveNote(platform::PersistentContainer& container, bool engineContext = false, const QString& name = {},
                  bool withSystemFields = true)
    {
        auto context = container.newBackgroundContext();
        // The mark has to be on the context before it saves, so that whoever handles the save can
        // already see it.
        if (engineContext)
            context->userInfo().insert(SyncEngineContextKey, true);
        context->performAndWait([&] {
            auto note = context->insertNewObject(QStringLiteral("Note"));
            const QString recordName = name.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : name;
            note->setValue(QStringLiteral("recordID"), recordName);
            // Without system fields the note has a record name but no recordData, so nothing in it
            // tells the record's zone.
            if (withSystemFields) {
                const platform::cloud::Record record(
                    QStringLiteral("Note"), platform::cloud::RecordID(recordName, platform::cloud::ZoneID(QStringLiteral("Zone"))));
                note->setValue(QStringLiteral("recordData"), record.encodedSystemFields());
            }
            context->save();
        });
    }

    // Deletes the notes with that record name; edits every note's title when `name` is empty.
    void changeNotes(const QString& name, bool remove)
    {
        auto context = store.newBackgroundContext();
        context->performAndWait([&] {
            platform::FetchRequest request(QStringLiteral("Note"));
            // `name` and `remove` are independent: an empty name with `remove` deletes every note,
            // and a given name without it edits only the notes that match.
            if (!name.isEmpty())
                request.predicate = platform::Predicate::parse(QStringLiteral("recordID == %@"), {name});
            for (const auto& note : context->fetch(request)) {
                if (remove)
                    context->deleteObject(note);
                else
                    note->setValue(QStringLiteral("title"), QStringLiteral("edited"));
            }
            // One save for the whole loop, so the changes reach the store together.
            context->save();
        });
    }

    static platform::Error transientError() { return platform::cloud::makeError(platform::cloud::ErrorCode::NetworkFailure); }
    static platform::Error otherError() { return platform::cloud::makeError(platform::cloud::ErrorCode::InvalidArguments); }

    // Counts the lines that contain the text, each once however often it occurs there. SetUp
    // clears the buffer, so lines from earlier tests do not count.
    static int logLinesContaining(const QString& text)
    {
        int n = 0;
        for (const auto& line : platform::logging::recentLines())
            n += line.message.contains(text) ? 1 : 0;
        return n;
    }

    // Members are destroyed from last to first. The coordinator must therefore stay the last one:
    // it holds a plain pointer to this clock and works on the stores.
    platform::ManualClock clock;
    std::atomic<bool> allowed{true};
    std::shared_ptr<RecordingEngine> recorder = std::make_shared<RecordingEngine>();
    QTemporaryDir tokenDir;
    platform::PersistentContainer store{QStringLiteral("CoordinatorTest"), historyModel(), QStringLiteral("/dev/null")};
    // Same model as `store`, but startCoordinator does not pass it on, so notes saved here belong
    // to a container the coordinator was not started with.
    platform::PersistentContainer other{QStringLiteral("CoordinatorOther"), historyModel(), QStringLiteral("/dev/null")};
    std::shared_ptr<SyncCoordinator> coordinator;
};

} // namespace synctest
