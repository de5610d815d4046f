/*
 * A cloud service held in process memory, with one state that its clients share. A request first
 * passes gate(), which counts it, picks up a planned fault or stall and posts the rest to the
 * global executor. Its work then runs in transact() on the signed-in user's data, and is undone if
 * it throws; after a commit the other clients are pushed. The control methods of the cloud change
 * the same state, so a client meets their effect at its next request. One non-recursive mutex
 * guards it all: code that runs under it must not lock again, and pushes and notifications go out
 * after it is released.
 */
#include "Platform/CloudDatabase/InMemoryCloud.h"

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/NotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <mutex>

namespace platform::cloud {

namespace {

// `seq` is the number of the last save, which gives the record its place in the zone's change
// feed.
struct StoredRecord {
    Record record;
    qint64 seq = 0;
};

// Left in place of a deleted record so that the change feed can report the deletion with its type.
// An ID is in `records` or in `tombstones`, not in both; putRecord() and deleteRecord() see to
// that.
struct Tombstone {
    QString recordType;
    qint64 seq = 0;
};

// All that one user owns. Zones, records and deletions draw their numbers from the single counter
// `seq`, so any two changes of an account can be put in order. It must stay copyable by value,
// since transact() rolls back by restoring a copy.
struct AccountData {
    QByteArray storeID = QUuid::createUuid().toRfc4122();
    qint64 seq = 0;
    qint64 horizon = 0;
    QMap<ZoneID, ZoneState> zones;
    QMap<RecordID, StoredRecord> records;
    QMap<RecordID, Tombstone> tombstones;
    QMap<QString, Subscription> subscriptions;
};

// `times` counts the uses left, and the entry goes when it reaches 0. With 2, the first match
// leaves 1 and the second removes it; with 0 or less it still strikes once.
struct Fault {
    OperationKind kind;
    Injection injection;
    int times = 1;
};

// Holds up one request; without a duration, only a cancel lets it go on.
struct Stall {
    OperationKind kind;
    std::optional<Clock::Duration> duration;
};

// A request now held up. `timer` is 0 when there is no deadline, and the `released` pointer
// doubles as the waiter's identity.
struct Waiter {
    Clock::TimerId timer = 0;
    std::shared_ptr<bool> released;
};

// A short-lived view of one account's data. It takes no lock itself, so whoever makes it must hold
// the state's mutex for as long as it is used.
class MemoryStorage final : public Storage {
public:
    MemoryStorage(AccountData& data, const QString& assetDir) : m_d(data), m_assetDir(assetDir) {}

    QByteArray storeID() override { return m_d.storeID; }
    qint64 tokenHorizon() override { return m_d.horizon; }
    qint64 currentSeq() override { return m_d.seq; }
    qint64 nextSeq() override { return ++m_d.seq; }
    std::optional<ZoneState> zone(const ZoneID& id) override
    {
        auto it = m_d.zones.find(id);
        if (it == m_d.zones.end())
            return std::nullopt;
        return *it;
    }
    QList<ZoneState> zones() override { return m_d.zones.values(); }
    // The map is ordered by zone ID, so the matches are sorted before the cut: the limit then
    // drops the newest, and a caller can go on from the last one it got. With changes at 9, 5 and
    // 7, asking after 4 with limit 2 gives 5 and 7. Deleted zones are included.
    QList<ZoneState> zonesChangedAfter(qint64 seq, int limit) override
    {
        QList<ZoneState> out;
        for (const ZoneState& z : std::as_const(m_d.zones)) {
            if (z.changeSeq > seq)
                out.append(z);
        }
        std::sort(out.begin(), out.end(), [](const ZoneState& a, const ZoneState& b) { return a.changeSeq < b.changeSeq; });
        return out.mid(0, limit);
    }
    void putZone(const ZoneState& zone) override { m_d.zones.insert(zone.zoneID, zone); }
    // Drops the contents and the deletion marks, but not the zone's own state, which must remain
    // to report that the zone is gone.
    void clearZone(const ZoneID& id) override
    {
        m_d.records.removeIf([&](auto it) { return it.key().zoneID == id; });
        m_d.tombstones.removeIf([&](auto it) { return it.key().zoneID == id; });
    }
    std::optional<Record> record(const RecordID& id) override
    {
        auto it = m_d.records.find(id);
        if (it == m_d.records.end())
            return std::nullopt;
        return it->record;
    }
    void putRecord(const Record& record, qint64 seq) override
    {
        m_d.tombstones.remove(record.recordID());
        m_d.records.insert(record.recordID(), StoredRecord{record, seq});
    }
    // Leaves a tombstone even when there was no such record.
    void deleteRecord(const RecordID& id, const QString& recordType, qint64 seq) override
    {
        m_d.records.remove(id);
        m_d.tombstones.insert(id, Tombstone{recordType, seq});
    }
    // Merges saved and deleted records into one feed in order of change. Only the last change of a
    // record shows: one saved at 3 and again at 8 appears once, at 8, and a reader already at 8
    // does not get it. An entry without a record is a deletion.
    QList<ChangeEntry> changesAfter(const ZoneID& zone, qint64 seq, int limit) override
    {
        QList<ChangeEntry> out;
        for (auto it = m_d.records.begin(); it != m_d.records.end(); ++it) {
            if (it.key().zoneID == zone && it->seq > seq)
                out.append(ChangeEntry{it->seq, it.key(), it->record.recordType(), it->record, std::nullopt});
        }
        for (auto it = m_d.tombstones.begin(); it != m_d.tombstones.end(); ++it) {
            if (it.key().zoneID == zone && it->seq > seq)
                out.append(ChangeEntry{it->seq, it.key(), it->recordType, std::nullopt, std::nullopt});
        }
        std::sort(out.begin(), out.end(), [](const ChangeEntry& a, const ChangeEntry& b) { return a.seq < b.seq; });
        return out.mid(0, limit);
    }
    QList<Subscription> subscriptions() override { return m_d.subscriptions.values(); }
    void putSubscription(const Subscription& s) override { m_d.subscriptions.insert(s.subscriptionID, s); }
    void deleteSubscription(const QString& id) override { m_d.subscriptions.remove(id); }
    // Copies the file under a new name, so that the stored asset does not depend on the source
    // staying there. Any failed copy is reported as a missing file. Zones are ignored here: the
    // assets share one folder.
    QString storeAsset(const ZoneID&, const QString& sourcePath) override
    {
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!QFile::copy(sourcePath, m_assetDir + QLatin1Char('/') + name))
            throw makeError(ErrorCode::AssetFileNotFound);
        return name;
    }
    QString assetPath(const ZoneID&, const QString& storedName) override
    {
        // Matches the form of the names storeAsset() gives out. A name with a slash or a dot gets
        // an empty path, so the result cannot lead out of the asset folder. Whether the file
        // exists is not checked.
        static const QRegularExpression valid(QStringLiteral("^[0-9a-f-]{36}$"));
        if (!valid.match(storedName).hasMatch())
            return {};
        return m_assetDir + QLatin1Char('/') + storedName;
    }

private:
    AccountData& m_d;
    QString m_assetDir;
};

} // namespace

class InMemoryClient;

// Clients own the cloud through a shared pointer, so the cloud refers back to them weakly; strong
// references would form a cycle that keeps both alive. Accounts are kept by user name and outlast
// a sign-out.
struct InMemoryCloud::State {
    mutable std::mutex mutex;
    QString user;
    AccountStatus status = AccountStatus::Available;
    QMap<QString, AccountData> accounts;
    QTemporaryDir assets;
    QList<Fault> faults;
    QList<QPair<RecordID, Fault>> recordFaults;
    QList<QPair<ZoneID, Fault>> zoneFaults;
    QList<Stall> stalls;
    QList<Waiter> waiters;
    Clock* clock = &Clock::system();
    QHash<int, int> requests;
    int batchSize = 200;
    QList<std::weak_ptr<InMemoryClient>> clients;
};

class InMemoryClient final : public StoreBackend, public std::enable_shared_from_this<InMemoryClient> {
public:
    explicit InMemoryClient(std::shared_ptr<InMemoryCloud> cloud) : m_cloud(std::move(cloud)) {}

    // Decides the fate of a request when it arrives. `proceed` is not called from here but posted
    // to the executor, with the fault if one was due. A request uses up at most one fault and one
    // stall, the oldest of its kind, and can meet both: it then waits first and fails afterwards.
    void gate(OperationKind kind, const std::shared_ptr<CancelState>& cancel,
              std::function<void(std::optional<Injection>)> proceed) override
    {
        auto& d = *m_cloud->d;
        std::optional<Injection> injection;
        std::optional<Stall> stall;
        {
            std::lock_guard lock(d.mutex);
            d.requests[int(kind)] += 1;
            // Passed on at each request, so that a size set later also reaches clients made
            // earlier.
            setServerBatchSize(d.batchSize);
            for (int i = 0; i < d.faults.size(); ++i) {
                if (d.faults[i].kind == kind) {
                    injection = d.faults[i].injection;
                    if (--d.faults[i].times <= 0)
                        d.faults.removeAt(i);
                    break;
                }
            }
            for (int i = 0; i < d.stalls.size(); ++i) {
                if (d.stalls[i].kind == kind) {
                    stall = d.stalls.takeAt(i);
                    break;
                }
            }
        }
        auto go = [proceed = std::move(proceed), injection] { proceed(injection); };
        if (!stall) {
            globalExecutor()->post(go);
            return;
        }
        auto released = std::make_shared<bool>(false);
        // Both the deadline and a cancel may call this, even at the same moment; the flag, tested
        // under the lock, lets only the first one through, so the request goes on once. A
        // cancelled request goes on to `proceed` too.
        auto release = [go, released, cloud = m_cloud] {
            Clock::TimerId timer = 0;
            Clock* clock = nullptr;
            {
                std::lock_guard lock(cloud->d->mutex);
                if (*released)
                    return;
                *released = true;
                clock = cloud->d->clock;
                for (const Waiter& w : std::as_const(cloud->d->waiters)) {
                    if (w.released == released)
                        timer = w.timer;
                }
                cloud->d->waiters.removeIf([&](const Waiter& w) { return w.released == released; });
            }
            // Done with the mutex free, as is the scheduling below: the timer's callback takes the
            // same mutex.
            if (timer)
                clock->cancel(timer);
            globalExecutor()->post(go);
        };
        Clock* clock = nullptr;
        {
            std::lock_guard lock(d.mutex);
            clock = d.clock;
        }
        // The timer is set before the request counts as stalled: a test that
        // advances the clock once it sees the stall always reaches the deadline.
        Clock::TimerId timer = 0;
        if (stall->duration)
            timer = clock->schedule(ClockKind::Boot, clock->now(ClockKind::Boot) + *stall->duration, release);
        {
            std::lock_guard lock(d.mutex);
            // The deadline may have passed since the timer was set; a request already released
            // must not be counted as stalled.
            if (!*released)
                d.waiters.append(Waiter{timer, released});
        }
        // Registered last, so that a cancel finds the waiter in the list and can stop its timer.
        if (cancel)
            cancel->onCancel(release);
    }

    AccountStatus accountStatus() override
    {
        std::lock_guard lock(m_cloud->d->mutex);
        return m_cloud->d->status;
    }

    RecordID userRecordID() override
    {
        std::lock_guard lock(m_cloud->d->mutex);
        checkAccount();
        return RecordID(m_cloud->d->user, ZoneID(DefaultZoneName));
    }

protected:
    // Runs `fn` with the mutex held from start to end, so requests take effect one at a time. The
    // account's data comes into being on a user's first request, and only after the account check,
    // which keeps a signed-out cloud from making an entry here.
    void transact(bool, const std::function<void(Storage&)>& fn) override
    {
        auto& d = *m_cloud->d;
        std::lock_guard lock(d.mutex);
        checkAccount();
        AccountData& data = d.accounts[d.user];
        // Qt's containers share their data until one side changes, so this copy is cheap.
        // Restoring it also sets `seq` back, and the numbers of a failed request are given out
        // again. Fault counts live outside the account and stay used up.
        const AccountData saved = data;
        try {
            MemoryStorage storage(data, d.assets.path());
            fn(storage);
        } catch (...) {
            data = saved;
            throw;
        }
    }

    // Must be called after transact() has returned, since it takes the same mutex. Every other
    // live client gets one push for each content-available subscription: with two of those and
    // three clients, one commit makes four pushes.
    void didCommitChange() override
    {
        QList<std::shared_ptr<InMemoryClient>> others;
        QList<Subscription> subs;
        {
            std::lock_guard lock(m_cloud->d->mutex);
            subs = m_cloud->d->accounts[m_cloud->d->user].subscriptions.values();
            for (const auto& weak : std::as_const(m_cloud->d->clients)) {
                auto client = weak.lock();
                if (client && client.get() != this)
                    others.append(client);
            }
        }
        // The mutex is free by now and the shared pointers keep the clients alive, so a receiver
        // may make a request straight away.
        for (const Subscription& s : std::as_const(subs)) {
            if (!s.shouldSendContentAvailable)
                continue;
            for (const auto& c : std::as_const(others))
                c->push(s.subscriptionID);
        }
    }

    // Each call that finds a fault for the ID uses it up once, even if the transaction is rolled
    // back later.
    std::optional<Error> injectedRecordError(const RecordID& id) override
    {
        // Called inside transact, with the lock held.
        auto& faults = m_cloud->d->recordFaults;
        for (int i = 0; i < faults.size(); ++i) {
            if (faults[i].first == id) {
                const Error e = faults[i].second.injection.error;
                if (--faults[i].second.times <= 0)
                    faults.removeAt(i);
                return e;
            }
        }
        return std::nullopt;
    }

    std::optional<Error> injectedZoneError(const ZoneID& zone) override
    {
        // Called inside transact, with the lock held.
        auto& faults = m_cloud->d->zoneFaults;
        for (int i = 0; i < faults.size(); ++i) {
            // Compares the zone name only, so the owner given with the fault does not matter;
            // record faults compare the whole ID.
            if (faults[i].first.zoneName == zone.zoneName) {
                const Error e = faults[i].second.injection.error;
                if (--faults[i].second.times <= 0)
                    faults.removeAt(i);
                return e;
            }
        }
        return std::nullopt;
    }

public:
    void push(const QString& subscriptionID) { deliverPush(subscriptionID); }

private:
    // With the lock held.
    void checkAccount()
    {
        switch (m_cloud->d->status) {
        case AccountStatus::Available:
            return;
        case AccountStatus::TemporarilyUnavailable:
            throw makeError(ErrorCode::AccountTemporarilyUnavailable);
        // Every status but the two above, such as no account, counts as not signed in.
        default:
            throw makeError(ErrorCode::NotAuthenticated);
        }
    }

    std::shared_ptr<InMemoryCloud> m_cloud;
};

// The cloud must be owned by a shared pointer, because makeClient() calls shared_from_this().
std::shared_ptr<InMemoryCloud> InMemoryCloud::create(const QString& userRecordName)
{
    return std::make_shared<InMemoryCloud>(Key{}, userRecordName);
}

InMemoryCloud::InMemoryCloud(Key, const QString& userRecordName) : d(std::make_unique<State>())
{
    d->user = userRecordName;
}

InMemoryCloud::~InMemoryCloud() = default;

std::shared_ptr<Backend> InMemoryCloud::makeClient()
{
    auto client = std::make_shared<InMemoryClient>(shared_from_this());
    std::lock_guard lock(d->mutex);
    // Clients that are gone are cleared out here, which keeps the list from growing as clients
    // come and go.
    d->clients.removeIf([](const std::weak_ptr<InMemoryClient>& w) { return w.expired(); });
    d->clients.append(client);
    return client;
}

Container InMemoryCloud::makeContainer(const QString& identifier) { return Container(identifier, makeClient()); }

namespace {
// Call it without the mutex: an observer may well ask the cloud for its user or status, which
// locks it again.
void postAccountChanged() { NotificationCenter::defaultCenter().post(AccountChangedNotification); }
} // namespace

// The former user's data stays in `accounts`, so signing in under that name again finds it as it
// was.
void InMemoryCloud::signIn(const QString& userRecordName)
{
    {
        std::lock_guard lock(d->mutex);
        d->user = userRecordName;
        d->status = AccountStatus::Available;
    }
    postAccountChanged();
}

void InMemoryCloud::signOut()
{
    {
        std::lock_guard lock(d->mutex);
        d->user.clear();
        d->status = AccountStatus::NoAccount;
    }
    postAccountChanged();
}

// Keeps the user, unlike signOut(), so going back to available returns to the same data. It
// notifies even when the status is the same as before.
void InMemoryCloud::setAccountStatus(AccountStatus status)
{
    {
        std::lock_guard lock(d->mutex);
        d->status = status;
    }
    postAccountChanged();
}

QString InMemoryCloud::currentUser() const
{
    std::lock_guard lock(d->mutex);
    return d->user;
}

namespace {
// Call with the mutex held. The owner in `zone` is replaced by the current user, and an unknown
// zone is left alone. The zone's state stays, marked as gone under a new number: with the counter
// at 12 it gets 13, so a client that has read up to 12 learns of the deletion and its reason.
void removeZone(AccountData& data, const ZoneID& zone, ZoneDeletionReason reason, const QString& assets)
{
    MemoryStorage s(data, assets);
    const ZoneID id(zone.zoneName, CurrentUserDefaultName);
    std::optional<ZoneState> z = s.zone(id);
    if (!z)
        return;
    s.clearZone(id);
    z->exists = false;
    z->deletionReason = reason;
    z->changeSeq = s.nextSeq();
    s.putZone(*z);
}
} // namespace

// Clients are not pushed this change; they see it when they next ask, or after a sendPush().
void InMemoryCloud::deleteZone(const ZoneID& zone)
{
    std::lock_guard lock(d->mutex);
    removeZone(d->accounts[d->user], zone, ZoneDeletionReason::Deleted, d->assets.path());
}

void InMemoryCloud::purgeZone(const ZoneID& zone)
{
    std::lock_guard lock(d->mutex);
    removeZone(d->accounts[d->user], zone, ZoneDeletionReason::Purged, d->assets.path());
}

void InMemoryCloud::resetEncryptedData()
{
    std::lock_guard lock(d->mutex);
    AccountData& data = d->accounts[d->user];
    // keys() gives a list of its own, so removeZone() may change the map during the loop. Zones
    // already gone are passed over and keep their first reason.
    for (const ZoneID& id : data.zones.keys()) {
        if (data.zones[id].exists)
            removeZone(data, id, ZoneDeletionReason::EncryptedDataReset, d->assets.path());
    }
}

// Steps the counter and puts the horizon on it: with `seq` at 7 both become 8. Every number given
// out before now lies below the horizon, and the next change gets 9.
void InMemoryCloud::expireChangeTokens()
{
    std::lock_guard lock(d->mutex);
    AccountData& data = d->accounts[d->user];
    data.horizon = ++data.seq;
}

// Faults for the same kind queue up and are used in the order they were added.
void InMemoryCloud::injectError(OperationKind kind, const Error& error, int times, int afterItems)
{
    std::lock_guard lock(d->mutex);
    d->faults.append(Fault{kind, Injection{error, afterItems}, times});
}

void InMemoryCloud::injectRecordError(const RecordID& id, const Error& error, int times)
{
    std::lock_guard lock(d->mutex);
    // The kind only fills the field: these faults are matched by record ID, and zone faults by
    // zone name.
    d->recordFaults.append({id, Fault{OperationKind::ModifyRecords, Injection{error, -1}, times}});
}

void InMemoryCloud::injectZoneError(const ZoneID& zone, const Error& error, int times)
{
    std::lock_guard lock(d->mutex);
    d->zoneFaults.append({zone, Fault{OperationKind::ModifyZones, Injection{error, -1}, times}});
}

// Null goes back to the system clock. The cloud does not own the clock, which must outlive its use
// here.
void InMemoryCloud::setClock(Clock* clock)
{
    std::lock_guard lock(d->mutex);
    d->clock = clock ? clock : &Clock::system();
}

// One call holds up one request; to stall several, call it once for each.
void InMemoryCloud::stall(OperationKind kind, std::optional<Clock::Duration> duration)
{
    std::lock_guard lock(d->mutex);
    d->stalls.append(Stall{kind, duration});
}

int InMemoryCloud::stalledRequests() const
{
    std::lock_guard lock(d->mutex);
    return int(d->waiters.size());
}

// Counts requests as they arrive, so failed and stalled ones are included.
int InMemoryCloud::requestCount(OperationKind kind) const
{
    std::lock_guard lock(d->mutex);
    return d->requests.value(int(kind));
}

// Cancels what is planned but not yet met. Requests already held up stay so until their deadline
// or a cancel.
void InMemoryCloud::clearFaults()
{
    std::lock_guard lock(d->mutex);
    d->faults.clear();
    d->recordFaults.clear();
    d->zoneFaults.clear();
    d->stalls.clear();
}

// Goes to every live client, and does not check that such a subscription exists.
void InMemoryCloud::sendPush(const QString& subscriptionID)
{
    QList<std::shared_ptr<InMemoryClient>> clients;
    {
        std::lock_guard lock(d->mutex);
        for (const auto& weak : std::as_const(d->clients)) {
            if (auto c = weak.lock())
                clients.append(c);
        }
    }
    for (const auto& c : std::as_const(clients))
        c->push(subscriptionID);
}

void InMemoryCloud::setServerBatchSize(int n)
{
    std::lock_guard lock(d->mutex);
    d->batchSize = n;
}

int InMemoryCloud::recordCount() const
{
    std::lock_guard lock(d->mutex);
    // Looked up with find(), since the [] operator would add an empty account for an unknown user.
    // Records of all zones count, deleted ones do not.
    auto it = d->accounts.find(d->user);
    return it == d->accounts.end() ? 0 : int(it->records.size());
}

} // namespace platform::cloud
