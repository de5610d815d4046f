#pragma once

#include "Platform/ObjectStore/Model.h"
#include "Platform/ObjectStore/ObjectID.h"
#include "Platform/ObjectStore/Predicate.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QVector>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct sqlite3;

namespace platform { class ManagedObjectContext; }

namespace platform {

// What a save does when a row changed in the store since the context read it.
enum class MergePolicy {
    Error,                       // the save fails with a merge conflict (133020)
    MergeByPropertyObjectTrump,  // property by property; the context's changed values win
    MergeByPropertyStoreTrump,   // property by property; the store's changed values win
    Overwrite,                   // the context's whole object is written
    Rollback,                    // the context's changes to that object are dropped
};

// An opaque place in the persistent history.
class HistoryToken {
public:
    HistoryToken() = default;
    HistoryToken(QString storeIdentifier, qint64 transaction)
        : m_store(std::move(storeIdentifier))
        , m_transaction(transaction)
    {
    }
    bool isNull() const { return m_store.isEmpty(); }
    const QString& storeIdentifier() const { return m_store; }
    qint64 transactionNumber() const { return m_transaction; }
    QByteArray toData() const;
    // A null token for bytes that are not a token.
    static HistoryToken fromData(const QByteArray& data);
    bool operator==(const HistoryToken&) const = default;

private:
    QString m_store;
    qint64 m_transaction = 0;
};

enum class HistoryChangeType { Insert, Update, Delete };

struct HistoryChange {
    ObjectID changedObjectID;
    HistoryChangeType changeType = HistoryChangeType::Insert;
    QStringList updatedProperties;  // for updates
    QVariantMap tombstone;          // for deletions: the preserved attributes
};

struct HistoryTransaction {
    HistoryToken token;
    QDateTime timestamp;
    QString author;
    QString contextName;
    QList<HistoryChange> changes;
};

namespace detail {

// How a search reads its rows: every row walked in display order, the
// search index's matches walked in display order, the matches looked up by
// key and then sorted, or given keys (the matches, when they are known).
enum class SearchPass { rowsInOrder, matchesInOrder, matchesByKey, keys };
// The condition, ending in " AND ", that narrows a pass over t0 to the
// rows it reads (empty for every row).
QString searchNarrowing(const QString& indexTable, SearchPass pass);
// That condition and the value it binds first: the index's query, or the
// keys as a JSON array (none for every row).
struct SearchNarrowing {
    QString condition;
    QVariant bound;
};

struct StoreRow {
    qint64 key = 0;
    qint64 version = 0;
    QVector<QVariant> values;  // by slot, typed; to-one as ObjectID; empty without values
    QVector<QVariant> sortValues;
};

struct SaveRequest {
    struct Insert {
        ObjectID temporaryID;
        QVector<QVariant> values;
    };
    struct Update {
        ObjectID id;
        qint64 version = 0;
        QVector<QVariant> values;
        QVector<QVariant> snapshot;
        QVector<bool> dirty;
        QStringList changedKeys;
    };
    struct Delete {
        ObjectID id;
        qint64 version = 0;
        QVector<QVariant> values;
    };
    std::vector<Insert> inserts;
    std::vector<Update> updates;
    std::vector<Delete> deletes;
    MergePolicy mergePolicy = MergePolicy::Error;
    QString author;
    QString contextName;
};

struct SaveResult {
    QHash<ObjectID, ObjectID> permanentIDs;
    struct UpdateOutcome {
        QVector<QVariant> values;
        qint64 version = 0;
        bool goneFromStore = false;
    };
    std::vector<UpdateOutcome> updates;
    QList<ObjectID> inserted, updated, deleted;
    HistoryToken token;
};

} // namespace detail

// The store of a container: one SQLite file (or memory for "/dev/null").
// Thread-safe; every call runs under one lock.
// What a batch update does with the external files of the values it replaces.
enum class ReplacedExternalFiles { Remove, Keep };

class PersistentStoreCoordinator {
public:
    static inline const QString StoreUUIDKey = QStringLiteral("NSStoreUUID");
    static inline const QString StoreTypeKey = QStringLiteral("NSStoreType");

    explicit PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model);
    ~PersistentStoreCoordinator();
    PersistentStoreCoordinator(const PersistentStoreCoordinator&) = delete;
    PersistentStoreCoordinator& operator=(const PersistentStoreCoordinator&) = delete;

    // Opens (creating when missing) the store at `path`; throws platform::Error
    // with the SQLite message for a damaged or foreign file.
    void addStore(const QString& path);
    bool hasStore() const;
    // Waits until the search index of every entity with folded columns is
    // built (or given up); true when that happened within `timeout`. Until
    // then searches read every row, with the same results.
    bool waitForSearchIndex(std::chrono::milliseconds timeout) const;
    // Waits until every row has the sort keys of its collated text in the
    // current order; until then collated sorts compare the texts, with the
    // same results.
    bool waitForTextSortKeys(std::chrono::milliseconds timeout) const;

    // How a page of a search the index narrows is read. First the rows are
    // walked in display order, the predicate tested on each, for
    // `scanBudget` thousand steps of SQLite (about 7,000 items of the
    // panel's search): a common term fills its page there. When it did not,
    // the index's matches are read: walked in display order too when the
    // first walk found at least `walkMatchesFrom` of them (many matches,
    // which would each have to be looked up and sorted), else looked up one
    // by one and sorted. Every way gives the same rows.
    struct SearchTuning {
        int scanBudget = 60;
        int walkMatchesFrom = 16;
    };
    void setSearchTuning(const SearchTuning& tuning);

    const ManagedObjectModel& model() const { return *m_model; }
    std::shared_ptr<const ManagedObjectModel> sharedModel() const { return m_model; }
    QString storePath() const;
    QUrl storeURL() const;
    bool isInMemory() const;
    QString storeIdentifier() const;
    QVariantMap metadata() const;
    // ".<name>_SUPPORT/_EXTERNAL_DATA" beside the store file (empty in memory).
    QString externalDataDirectory() const;

    // The ID named by a URI of this store; none for another store, an
    // unknown entity or bad text. The row need not exist.
    std::optional<ObjectID> managedObjectID(const QString& uri) const;
    std::optional<ObjectID> managedObjectID(const QUrl& uri) const { return managedObjectID(uri.toString()); }

    // --- persistent history
    HistoryToken currentHistoryToken() const;
    // Transactions after `token` (all with a null token, or a token of another
    // store). Throws for a token newer than the history or one that points
    // before deleted history (HistoryTokenExpired).
    QList<HistoryTransaction> fetchHistory(const HistoryToken& after) const;
    // Deletes the transactions up to and including `token` (all with null).
    void deleteHistory(const HistoryToken& before);

    // Sets `values` (attribute name to value, nil clears) on every object of
    // the entity matching the predicate, straight in the store; answers the
    // changed IDs. Recorded in the history and announced as a remote change.
    // The external files of replaced values are removed unless `replaced`
    // says to keep them (the caller then owns them).
    QList<ObjectID> executeBatchUpdate(const QString& entityName, const Predicate& predicate,
                                       const QVariantMap& values, const QString& author = {},
                                       ReplacedExternalFiles replaced = ReplacedExternalFiles::Remove);

    // The attributes of the saved object whose bytes are in an external file
    // that cannot be read now (missing, empty or closed to this user): read,
    // they give no bytes, which are not the value. Any thread.
    QStringList unreadableExternalValues(const ObjectID& id) const;

    // --- used by contexts
    std::optional<detail::StoreRow> loadRow(const ObjectID& id) const;
    // `withSortValues`: each row also holds the values it was sorted by.
    std::vector<detail::StoreRow> fetchRows(const EntityDescription& entity, const Predicate& predicate,
                                            const QList<SortDescriptor>& sorts, int limit, int offset,
                                            bool withValues, bool withSortValues = true) const;
    qint64 count(const EntityDescription& entity, const Predicate& predicate) const;
    // The values of the attributes `keys` that more than one stored row of
    // `entity` holds together (rows with a null among them left out), one
    // list per shared combination, in `keys` order. Unsaved changes of
    // contexts are not seen. Throws for an unknown key or a store not loaded.
    QList<QVariantList> sharedValues(const EntityDescription& entity, const QStringList& keys) const;

    // Reads that may take long (a search the index cannot narrow), on a
    // read-only connection of their own so that they never hold the store's
    // lock; they see the last completed save. Any thread. Answer nothing once
    // `cancelled` is set (checked while the read runs). In memory they read
    // under the lock.
    using CancelFlag = std::shared_ptr<const std::atomic<bool>>;
    std::optional<QList<ObjectID>> fetchIDsConcurrently(const EntityDescription& entity, const Predicate& predicate,
                                                        const QList<SortDescriptor>& sorts, int limit,
                                                        const CancelFlag& cancelled) const;
    std::optional<qint64> countConcurrently(const EntityDescription& entity, const Predicate& predicate,
                                            const CancelFlag& cancelled) const;
    std::vector<qint64> relatedKeys(const RelationshipDescription& toMany, qint64 ownerKey) const;
    detail::SaveResult save(const detail::SaveRequest& request);
    void registerContext(const std::shared_ptr<ManagedObjectContext>& context);
    // Hands a save to every other context that merges automatically (on its
    // own executor) and posts the remote-change notification.
    void distributeSave(const ManagedObjectContext* source, const QVariantMap& idChanges, const HistoryToken& token);

private:
    struct Impl;
    template<typename Result, typename Read>
    std::optional<Result> readConcurrently(const EntityDescription& entity, const CancelFlag& cancelled, Read&& read) const;
    template<typename Rows, typename Read>
    std::optional<Rows> readSearch(sqlite3* conn, const QString& table, std::optional<QString> indexQuery,
                                   const std::function<std::optional<QString>(int mostPrefixTerms)>& expandedQuery, int limit,
                                   const std::atomic<bool>* cancelled, const SearchTuning& tuning, Read&& read) const;
    std::shared_ptr<const ManagedObjectModel> m_model;
    std::unique_ptr<Impl> d;
};

// Gives another connection to a store file (a check of it or of its copy)
// the collations its indexes are ordered by; an SQLite result code.
int addStoreCollations(sqlite3* db);

} // namespace platform

Q_DECLARE_METATYPE(platform::HistoryToken)
