/*
 * Keeps the objects of a model in one SQLite file: a table per entity, a log of transactions,
 * files for large values, and derived columns and a trigram index for searching and sorting. Impl
 * holds the state; its mutex guards the writer connection, while long reads use a read-only
 * connection under another lock. addStore() comes first: it updates the schema, fills derived
 * columns and starts the checkpoint thread and, where needed, the background build. save() and
 * executeBatchUpdate() write rows and history in one transaction and touch replaced files only
 * after the commit.
 */
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "Platform/ObjectStore/TextCollation.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>
#include <QVarLengthArray>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

VELMO_LOGGING_CATEGORY(lcStore, "ObjectStore.Store")

namespace platform {

namespace {

// Externally stored values larger than this live in files, never in rows.
constexpr qsizetype ExternalThreshold = 32 * 1024;
// In the metadata: false while the store has never named an external file.
const QString ExternalFilesNamedKey = QStringLiteral("VelmoExternalFilesNamed");
// How long the writer waits for a lock another connection holds.
constexpr int BusyTimeoutMs = 5000;
// First byte of a value whose attribute allows external storage: the bytes themselves follow in
// the row.
constexpr char InlineMarker = 0x01;
// The other first byte: a file identifier and a closing zero byte follow. With a UUID of 36
// characters the row holds 1 + 36 + 1 = 38 bytes, whatever the size of the file.
constexpr char ExternalMarker = 0x02;

// SQLite's memory statistics take a process-wide mutex on every allocation
// and nothing reads them. The setting only takes before SQLite initialises,
// so it is made when the program loads; later it is refused and harmless.
[[maybe_unused]] const bool sqliteMemoryStatisticsOff = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}();

// Every insert into a table with a search-index trigger keeps the pages it
// touches in a statement journal. Past 64 KB (SQLite's default) that journal
// becomes a file for the rest of the transaction, and each later row of a
// save then wrote its pages to it: two system calls a page. 4 MB keeps the
// statements of a save in memory; a larger one (a bulk delete) still spills.
[[maybe_unused]] const bool sqliteStatementJournalInMemory = [] {
    return sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 4 << 20) == SQLITE_OK;
}();

// Builds the error for a failed SQLite call. With a connection the text comes from
// sqlite3_errmsg(), which describes the latest failure there, so this has to be called before
// anything else uses that connection. Without one, the general text of the code has to do. The
// code itself goes into the user info, where callers can test it.
Error sqliteError(sqlite3* db, int rc, const QString& what, qint64 code = ObjectStoreError::SQLite)
{
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    Error e = objectStoreError(code, QStringLiteral("%1: %2").arg(what, message));
    e.setUserInfoValue(SQLiteErrorCodeKey, rc);
    return e;
}

// One use of a prepared statement. It does not own the handle: the statement cache or
// withStatement() finalises it, and the destructor only makes it ready for the next use. A
// Statement must therefore not outlive its handle, and two live ones on the same handle would move
// each other's position.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt)
        : m_db(db)
        , m_stmt(stmt)
    {
    }
    ~Statement()
    {
        // The reset ends the read, and clearing drops SQLite's pointers into m_kept, whose bytes
        // are freed right after this body. Several callers put a Statement in a block of its own
        // for this effect: the read is over before the next statement changes the same table.
        if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    // A copy would reset the shared handle when it dies, and the original would then start again
    // from its first row.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1. Bool and int are bound as 64-bit integers and text as UTF-8. A type
    // without a case becomes null and raises no error, so attribute values have to pass through
    // toStored() or a similar conversion first, or they would be lost silently.
    void bind(int index, const QVariant& v)
    {
        int rc = SQLITE_OK;
        switch (v.typeId()) {
        case QMetaType::UnknownType: rc = sqlite3_bind_null(m_stmt, index); break;
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::Bool: rc = sqlite3_bind_int64(m_stmt, index, v.toLongLong()); break;
        case QMetaType::Double: rc = sqlite3_bind_double(m_stmt, index, v.toDouble()); break;
        case QMetaType::QString: {
            const QByteArray& utf8 = keep(v.toString().toUtf8());
            rc = sqlite3_bind_text64(m_stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_STATIC, SQLITE_UTF8);
            break;
        }
        case QMetaType::QByteArray: {
            const QByteArray& b = keep(v.toByteArray());
            rc = sqlite3_bind_blob64(m_stmt, index, b.constData(), sqlite3_uint64(b.size()), SQLITE_STATIC);
            break;
        }
        default: rc = sqlite3_bind_null(m_stmt, index); break;
        }
        if (rc != SQLITE_OK)
            throw sqliteError(m_db, rc, QStringLiteral("Binding a value failed"));
    }
    // The list has to follow the order of the question marks in the SQL; nothing here compares
    // their number with the size of the list.
    void bindAll(const QVariantList& values, int first = 1)
    {
        for (int i = 0; i < values.size(); ++i)
            bind(first + i, values[i]);
    }
    // True for a row, false when done.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // An interrupted read arrives here too: when checkReadLimits() stops a statement, SQLite
        // reports an error, it leaves as an Error, and readWithin() turns it into an empty result.
        throw sqliteError(m_db, rc, QStringLiteral("A store query failed"));
    }
    void run()
    {
        while (step()) {
        }
    }
    qint64 int64(int col) const { return sqlite3_column_int64(m_stmt, col); }
    bool isNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    // Returns the value in the type it was stored with, since SQLite types values and not columns.
    // A null gives an invalid QVariant, which fromStored() passes on as "no value".
    QVariant scalar(int col) const
    {
        switch (sqlite3_column_type(m_stmt, col)) {
        case SQLITE_INTEGER: return QVariant(qint64(sqlite3_column_int64(m_stmt, col)));
        case SQLITE_FLOAT: return QVariant(sqlite3_column_double(m_stmt, col));
        case SQLITE_TEXT:
            return QVariant(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col)),
                                              sqlite3_column_bytes(m_stmt, col)));
        case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(m_stmt, col);
            const int n = sqlite3_column_bytes(m_stmt, col);
            // SQLite gives a null pointer for a blob of no bytes. It becomes a valid empty array
            // here, so that an empty value stays distinct from a null column.
            return QVariant(p ? QByteArray(static_cast<const char*>(p), n) : QByteArray(""));
        }
        default: return {};
        }
    }

private:
    // Bound text and blobs stay here until the statement is reset, so that
    // SQLite reads them in place instead of copying each one.
    const QByteArray& keep(QByteArray bytes)
    {
        m_kept.push_back(std::move(bytes));
        return m_kept.back();
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
    // Growing past the 24 places held inline moves the QByteArray objects but not the heap bytes
    // they point to, so addresses already bound stay right.
    QVarLengthArray<QByteArray, 24> m_kept;
};

// The declared type only sets the column's affinity, which is how SQLite prefers to store what it
// is given; it refuses no value of another type. Types without a case, Bool among them, share
// INTEGER.
QString columnType(AttributeType t)
{
    switch (t) {
    case AttributeType::String: return QStringLiteral("VARCHAR");
    case AttributeType::Data: return QStringLiteral("BLOB");
    case AttributeType::Date: return QStringLiteral("TIMESTAMP");
    case AttributeType::Double: return QStringLiteral("FLOAT");
    default: return QStringLiteral("INTEGER");
    }
}

// Widens bool and int to qint64, the one integer type that Statement::scalar() gives back, so that
// values going in and coming out have the same type.
void stripUnusedStoreValue(QVariant& v)
{
    if (v.typeId() == QMetaType::Bool || v.typeId() == QMetaType::Int)
        v = QVariant(v.toLongLong());
}

// The callbacks behind velmo_strop and velmo_foldedop. Writer and reader both register them, since
// a query that names a function cannot be prepared on a connection without it. They are registered
// as deterministic, so a result may depend on nothing but the arguments.
struct SqlFunctions {
    // Takes the operator, the two texts and a fourth integer that is handed on. An operand that is
    // null or not text gives 0 and not null, so a NOT around the call is true for a row without a
    // value.
    static void strop(sqlite3_context* ctx, int argc, sqlite3_value** argv)
    {
        if (argc != 4 || sqlite3_value_type(argv[1]) != SQLITE_TEXT || sqlite3_value_type(argv[2]) != SQLITE_TEXT) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        const auto text = [](sqlite3_value* v) {
            return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v));
        };
        const auto op = static_cast<Predicate::Operator>(sqlite3_value_int(argv[0]));
        sqlite3_result_int(ctx, detail::stringOperation(op, text(argv[1]), text(argv[2]), sqlite3_value_int(argv[3])) ? 1 : 0);
    }

    // (operator, folded column, folded value): byte comparisons, no folding.
    static void foldedop(sqlite3_context* ctx, int argc, sqlite3_value** argv)
    {
        if (argc != 3 || sqlite3_value_type(argv[1]) != SQLITE_TEXT || sqlite3_value_type(argv[2]) != SQLITE_TEXT) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        // The bytes are compared where SQLite holds them, without making a QString for each row.
        // The text is asked for before its size, since the size belongs to the form last asked
        // for.
        const auto* lhs = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
        const int lhsSize = sqlite3_value_bytes(argv[1]);
        const auto* rhs = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
        const int rhsSize = sqlite3_value_bytes(argv[2]);
        const auto op = static_cast<Predicate::Operator>(sqlite3_value_int(argv[0]));
        sqlite3_result_int(ctx, detail::foldedOperation(op, lhs, lhsSize, rhs, rhsSize) ? 1 : 0);
    }
};

QByteArray encodeTombstone(const QVariantMap& map)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    // Pinned so that bytes written with one Qt release can be read with another. decodeTombstone()
    // has to name the same stream version.
    s.setVersion(QDataStream::Qt_6_4);
    s << map;
    return out;
}

QVariantMap decodeTombstone(const QByteArray& bytes)
{
    QVariantMap map;
    if (bytes.isEmpty())
        return map;
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_6_4);
    s >> map;
    // Damaged bytes give an empty map rather than one filled in part. An empty map also stands for
    // a change without a tombstone, as recordChange() stores null for one.
    return s.status() == QDataStream::Ok ? map : QVariantMap();
}

// Copies the write-ahead log back into the store file on a connection and
// thread of its own, so that a save does not wait for the copy and the two
// syncs it takes. The syncs are the same as the writer's own checkpoints.
//
// SQLite starts the log over only when a write transaction begins with every
// frame copied back. Saves that follow one another closely always begin while
// the last copy still runs, so past a bound the next write transaction waits
// for the copies asked for so far: the log then starts over from its
// beginning instead of growing.
class Checkpointer {
public:
    // Frames in the log before a checkpoint is asked for (SQLite's default).
    static constexpr int Threshold = 1000;
    // Past this the next write transaction waits for the copies to finish.
    static constexpr int WriterThreshold = 4 * Threshold;

    static std::unique_ptr<Checkpointer> open(const QByteArray& file)
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            // A failed open can still return a handle, which has to be closed; closing a null one
            // does nothing.
            sqlite3_close_v2(db);
            return nullptr;
        }
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // A negative size counts KiB, so this cache holds 64 KiB.
        sqlite3_exec(db, "PRAGMA cache_size=-64", nullptr, nullptr, nullptr);
        return std::unique_ptr<Checkpointer>(new Checkpointer(db));
    }

    ~Checkpointer()
    {
        {
            // The flag is set under the mutex so that the thread cannot miss it between testing
            // its condition and going to sleep. A copy already running is finished, a request not
            // yet taken up is dropped, and the connection is closed only after the join, since the
            // thread uses it.
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        sqlite3_close_v2(m_db);
    }

    void request()
    {
        {
            // Only raises a flag, so a commit goes on at once. Several requests made during one
            // copy lead to a single further copy, which takes in what they were all about.
            std::lock_guard lock(m_mutex);
            m_pending = true;
        }
        m_wake.notify_all();
    }

    // Called by the writer before it begins a write transaction.
    void beforeWrite()
    {
        // Read and cleared without the mutex, because walHook() sets it on the writer's side as
        // well, during a commit made under the store's lock.
        if (!m_drainFirst)
            return;
        m_drainFirst = false;
        waitForCopies();
    }

    void waitForCopies()
    {
        std::unique_lock lock(m_mutex);
        // Both flags have to be down. With m_copying alone, a request the thread has not yet taken
        // up would pass, and its copy would start just after the wait. Stopping ends the wait as
        // well, since no further copy will come.
        m_wake.wait(lock, [this] { return (!m_pending && !m_copying) || m_stop; });
    }

    // The writer's log hook: called after each commit with the frames in the log.
    // A log past WriterThreshold (a large save: a long text, a big picture
    // kept in the store) is copied back and cut to nothing at once, so that
    // it never stays on disk beside the store at the size of that save.
    // A reader that still needs the log is not waited for: the log is then
    // copied as far as it may be, and the next write transaction waits for
    // the copies instead.
    static int walHook(void* context, sqlite3* db, const char* name, int frames)
    {
        auto* self = static_cast<Checkpointer*>(context);
        // With thresholds of 1000 and 4000, a log of 500 frames is left alone, one of 1500 gets a
        // passive copy in the background, and one of 5000 is truncated here. If that fails, the
        // next write is told to wait and the background copy is asked for as well.
        if (frames >= WriterThreshold) {
            self->waitForCopies(); // its checkpoint holds the lock a truncation needs
            // Without a timeout a reader that holds the log makes the truncation fail at once
            // instead of holding up the commit. The usual timeout is put back right after the
            // call, as the later statements of this connection depend on it.
            sqlite3_busy_timeout(db, 0);
            const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            sqlite3_busy_timeout(db, BusyTimeoutMs);
            if (rc == SQLITE_OK)
                return SQLITE_OK;
            self->m_drainFirst = true;
        }
        if (frames >= Threshold)
            self->request();
        // An error returned from the hook would be reported by the statement that committed,
        // although its transaction already stands. A checkpoint that failed is therefore kept out
        // of the result.
        return SQLITE_OK;
    }

private:
    explicit Checkpointer(sqlite3* db)
        : m_db(db)
        , m_thread([this] { run(); })
    {
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_pending || m_stop; });
            if (m_stop)
                return;
            // Cleared before the copy and not after it: a request made while the copy runs then
            // counts as new and gets its own round. m_copying shows waiters that work is still
            // going on meanwhile.
            m_pending = false;
            m_copying = true;
            // The copy runs unlocked, so that request() does not make a commit wait for the disk.
            lock.unlock();
            // Passive: copies what no reader needs and never waits; what is
            // left is copied at a later commit.
            sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
            m_copying = false;
            // The thread and a waiting writer share this condition variable, which is why both
            // waits test a condition of their own and each signal goes to all.
            m_wake.notify_all();
        }
    }

    sqlite3* m_db;
    // Writer side only: the last commit left the log past WriterThreshold.
    bool m_drainFirst = false;
    // Guards m_pending, m_copying and m_stop.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_copying = false;
    bool m_stop = false;
    // Has to stay the last member. The thread starts while the members are being initialised, and
    // they are initialised in the order of declaration, so the mutex, the condition variable and
    // the flags exist before run() uses them.
    std::thread m_thread;
};

} // namespace

// Registers the collation that the store's own connections use on a connection from elsewhere. A
// statement that names the collation cannot be prepared without it. Returns SQLite's result code.
int addStoreCollations(sqlite3* db)
{
    return detail::registerTextCollation(db);
}

// --- history token --------------------------------------------------------------

QByteArray HistoryToken::toData() const
{
    // No bytes stand for a null token, and fromData() reads them back as one, so the round trip
    // holds for it as well.
    if (isNull())
        return {};
    // The number is written as text, since many JSON readers hold numbers as doubles, which are
    // exact only up to 2^53.
    QJsonObject o{{QStringLiteral("store"), m_store}, {QStringLiteral("transaction"), QString::number(m_transaction)}};
    return QByteArrayLiteral("VHT1") + QJsonDocument(o).toJson(QJsonDocument::Compact);
}

HistoryToken HistoryToken::fromData(const QByteArray& data)
{
    // Each way to fail gives a null token: a missing prefix, more than 4096 bytes, broken JSON, no
    // store, or a number that is negative or cannot be read. fetchHistory() starts at the
    // beginning for a null token, so unusable data leads to a full read and not to an error.
    if (!data.startsWith("VHT1") || data.size() > 4096)
        return {};
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(data.mid(4), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    const QString store = doc.object().value(QStringLiteral("store")).toString();
    bool ok = false;
    const qint64 n = doc.object().value(QStringLiteral("transaction")).toString().toLongLong(&ok);
    if (store.isEmpty() || !ok || n < 0)
        return {};
    return HistoryToken(store, n);
}

// --- implementation ---------------------------------------------------------------

struct StoredColumn {
    // Index into the values of a row. The rows read here and those handed to save() use the same
    // slot numbers.
    int slot = -1;
    QString column;
    const AttributeDescription* attribute = nullptr;  // null for a to-one relationship
};

// What an insert into an entity's table looks like, worked out once. save() binds three leading
// values and then these four lists in the order in which Impl::layout() names their columns; a new
// kind of column has to be added in both places at the same position.
struct EntityLayout {
    std::vector<StoredColumn> columns;  // stored attributes, then to-one relationships
    std::vector<const AttributeDescription*> folded;  // their hidden folded columns follow
    std::vector<const AttributeDescription*> lengths;  // then the hidden length columns
    std::vector<const AttributeDescription*> sortKeys;  // then the hidden sort key columns
    QString insertSQL;
};

// What interrupts a read: its cancellation, or a spent budget of steps.
struct ReadLimits {
    // Another thread may set this while the read runs, so it is atomic, and it has to outlive the
    // read.
    const std::atomic<bool>* cancelled = nullptr;
    int budget = -1;  // thousands of steps; -1: none
    // Tells a spent budget from other failures, since SQLite reports the same interruption for a
    // cancellation.
    bool spent = false;
};

// Called about every 1000 steps of a statement; a result other than 0 makes SQLite stop it. With a
// budget of 3, the first three calls lower it to 2, 1 and 0 and let the read go on; the fourth
// reaches -1 and stops it, after some 4000 steps.
int checkReadLimits(void* p)
{
    auto* limits = static_cast<ReadLimits*>(p);
    // Relaxed order is enough: the flag guards no other data, and seeing it late costs another
    // thousand steps.
    if (limits->cancelled && limits->cancelled->load(std::memory_order_relaxed))
        return 1;
    if (limits->budget >= 0 && --limits->budget < 0) {
        limits->spent = true;
        return 1;
    }
    return 0;
}

namespace {
// A statement of a connection without the store's statement cache.
template<typename Use>
auto withStatement(sqlite3* conn, const QString& sql, const QVariantList& bindings, Use&& use)
{
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(conn, utf8.constData(), int(utf8.size()), &raw, nullptr);
    if (rc != SQLITE_OK)
        throw sqliteError(conn, rc, QStringLiteral("Preparing a store query failed"));
    // Declared before the Statement so that it is destroyed after it: the destructor of the
    // Statement still resets the handle, which must not have been finalised by then. The handle is
    // released on the way out of an error too.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(raw, &sqlite3_finalize);
    Statement st(conn, raw);
    st.bindAll(bindings);
    return use(st);
}
} // namespace

// The state of one open store. Where a member has no lock of its own, `mutex` guards it: the
// coordinator's methods take that lock and then call the helpers here. It is not recursive, so a
// helper called this way must not take it again; the background build, on its own thread, is the
// one that does.
struct PersistentStoreCoordinator::Impl {
    mutable std::mutex mutex;
    // Keyed by address, which works because the coordinator shares ownership of the model and so
    // keeps its entities alive.
    mutable QHash<const EntityDescription*, std::shared_ptr<EntityLayout>> layouts;

    const EntityLayout& layout(const EntityDescription& e) const
    {
        auto& l = layouts[&e];
        if (!l) {
            l = std::make_shared<EntityLayout>();
            // save() binds these three itself, which is why its running index starts at 4. An
            // entity with two stored attributes A and B, of which A is folded, gets six columns:
            // these three, A, B and the folded column of A.
            QStringList cols{QStringLiteral("Z_PK"), QStringLiteral("Z_ENT"), QStringLiteral("Z_OPT")};
            for (const auto& a : e.attributes()) {
                if (!a.isTransient) {
                    l->columns.push_back({a.slot, a.columnName, &a});
                    cols << a.columnName;
                }
            }
            for (const auto& r : e.relationships()) {
                if (!r.isToMany) {
                    l->columns.push_back({r.slot, r.columnName, nullptr});
                    cols << r.columnName;
                }
            }
            for (const auto& a : e.attributes()) {
                if (a.foldedForSearch) {
                    l->folded.push_back(&a);
                    cols << detail::foldedColumnName(a);
                }
            }
            l->lengths = detail::lengthAttributes(e);
            for (const auto* a : l->lengths)
                cols << detail::lengthColumnName(*a);
            l->sortKeys = detail::sortKeyAttributes(e);
            for (const auto* a : l->sortKeys)
                cols << detail::sortKeyColumnName(*a);
            QStringList marks;
            // One question mark for each column, so the two lists in the statement cannot differ
            // in length.
            for (int i = 0; i < cols.size(); ++i)
                marks << QStringLiteral("?");
            l->insertSQL = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(e.tableName(), cols.join(u','), marks.join(u','));
        }
        return *l;
    }

    // The writer connection. Null while no store is open, which is what the public methods test
    // before they use it.
    sqlite3* db = nullptr;
    QString path;
    // A store in memory has no external files, no checkpoint thread and no second connection.
    bool inMemory = false;
    // Part of each object ID and history token made here. IDs and tokens of another store are told
    // apart by it.
    QString uuid;
    // The JSON object of the one row in Z_METADATA. A change made here lasts only once
    // writeMetadata() has run in a transaction that commits.
    QVariantMap metadata;
    QString externalDir;
    const ManagedObjectModel* model = nullptr;
    mutable std::mutex unreadableMutex;
    mutable QSet<QString> unreadableFiles; // told once each
    // Owns the handles, keyed by their exact SQL text. They have to be finalised before the
    // connection is closed.
    mutable QHash<QString, sqlite3_stmt*> statements;
    std::unique_ptr<Checkpointer> checkpointer;
    struct PendingChange {
        qint64 transaction;
        qint64 type;
        qint64 entity;
        qint64 key;
        QVariant columns;
        QVariant tombstone;
    };
    // Filled by recordChange() and written by writeChanges() shortly before the commit. Each save
    // or batch update empties it first, so that changes left by a failed one do not end up in the
    // next.
    std::vector<PendingChange> pendingChanges;
    std::mutex contextsMutex;
    // Weak, so that being registered does not keep a context alive. Dead entries are dropped at
    // the next registration.
    std::vector<std::weak_ptr<ManagedObjectContext>> contexts;

    // --- trigram index over the folded columns
    // Z_SEARCHINDEX keeps, per entity, the highest key the build has reached;
    // triggers keep the rows up to it in step, the build adds the rest. A
    // finished index has reached SearchIndexComplete.
    static constexpr qint64 SearchIndexComplete = std::numeric_limits<qint64>::max();
    static constexpr int SearchIndexBatch = 500;
    // 2: each value followed by two padding characters.
    static constexpr qint64 SearchIndexFormat = 2;
    SearchTuning searchTuning;
    struct SearchIndex {
        QString table;
        QStringList columns;
        // Searches use the index only while this is true. It mirrors a Z_BUILTTHROUGH that has
        // reached SearchIndexComplete, and save() lowers it when it leaves rows to the build.
        bool built = false;
    };
    QHash<const EntityDescription*, SearchIndex> searchIndexes;
    std::condition_variable searchIndexProgress;
    // The entities whose sort key columns hold every row's key in the
    // current order, and those the build gave up on; under the lock.
    QSet<const EntityDescription*> sortKeysComplete;
    // entityMissingSortKeys() passes over these. Otherwise the build would try a failing entity
    // again and again, and waitForTextSortKeys() would run into its timeout.
    QSet<const EntityDescription*> sortKeysFailed;
    // Rows without a sort key get it while the store opens when they are
    // this few; more are left to the background build, a batch at a time,
    // and collated sorts compare the texts until it is done.
    static constexpr int SortKeysMadeAtOnce = 2000;
    static constexpr int SortKeyBatch = 500;
    // The first byte of every sort key of the current order (1 to 255).
    quint8 sortKeyGeneration = 1;
    // Atomic, because the destructor sets it without the lock while the build thread tests it.
    std::atomic<bool> stopping{false};
    std::thread searchIndexBuilder;
    bool searchIndexBuilding = false;  // under the lock
    // A save of this many new rows of an entity leaves them to the build,
    // which runs once saves pause: an import is written at the speed of the
    // rows alone, and searches read the rows until the index is complete.
    static constexpr int SearchIndexDeferredFrom = 100;
    static constexpr std::chrono::milliseconds SearchIndexBuildPause{1000};
    // Steady-clock ticks of the last committed save. Atomic, since the build thread reads it
    // before taking the lock.
    std::atomic<std::chrono::steady_clock::rep> lastSave{0};
    // A read-only connection of its own for reads that may take long; its
    // lock is not the store's.
    mutable std::mutex readerMutex;
    mutable sqlite3* reader = nullptr;

    ~Impl()
    {
        // The build thread works on the writer connection, so it is stopped and joined before
        // anything is closed. It notices the flag after the batch or the short sleep it is in.
        stopping = true;
        if (searchIndexBuilder.joinable())
            searchIndexBuilder.join();
        {
            std::lock_guard lock(readerMutex);
            if (reader)
                sqlite3_close_v2(reader);
        }
        // Closed first, so that the writer's close is the last one and
        // folds the log into the store file.
        checkpointer.reset();
        // Finalised before the close: with statements still open, sqlite3_close_v2() would only
        // put the closing off, and the log would not be folded back here.
        for (auto* s : std::as_const(statements))
            sqlite3_finalize(s);
        if (db)
            sqlite3_close_v2(db);
    }

    // Begins a write transaction, first letting the log start over when it
    // has grown past its bound.
    void beginWrite() const
    {
        if (checkpointer)
            checkpointer->beforeWrite();
        // IMMEDIATE takes the write lock now, where the busy timeout applies. A deferred
        // transaction takes it at its first write, and if another connection wrote after its first
        // read it fails there, with part of the work done.
        exec(QStringLiteral("BEGIN IMMEDIATE"));
    }

    // The same text gives the same handle, so a Statement must be gone before another with equal
    // SQL is made. The flag for persistent statements tells SQLite that the handle will be kept
    // for long.
    Statement prepare(const QString& sql) const
    {
        sqlite3_stmt* s = statements.value(sql, nullptr);
        if (!s) {
            const QByteArray utf8 = sql.toUtf8();
            const int rc = sqlite3_prepare_v3(db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
            if (rc != SQLITE_OK)
                throw sqliteError(db, rc, QStringLiteral("Preparing a store query failed"));
            // Texts that vary, such as searches, would let the cache grow without end. When it
            // holds more than 512 statements all of them are dropped at once; the new handle is
            // not yet among them and survives.
            if (statements.size() > 512) {
                for (auto* old : std::as_const(statements))
                    sqlite3_finalize(old);
                statements.clear();
            }
            statements.insert(sql, s);
        }
        return Statement(db, s);
    }

    void exec(const QString& sql) const
    {
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            const QString text = message ? QString::fromUtf8(message) : QString::fromUtf8(sqlite3_errstr(rc));
            // The text has been copied by now. The buffer comes from SQLite's allocator and has to
            // go back to it before the throw; freeing null does nothing.
            sqlite3_free(message);
            Error e = objectStoreError(ObjectStoreError::SQLite, text);
            e.setUserInfoValue(SQLiteErrorCodeKey, rc);
            throw e;
        }
    }

    // --- value conversion
    QVariant toStored(const AttributeDescription& a, const QVariant& v, QStringList* newFiles)
    {
        // Null is settled before any marker is added, so an external column tells null from empty:
        // an empty array is stored as the single byte 0x01, no value as a null column.
        if (!v.isValid())
            return {};
        if (a.type == AttributeType::Data) {
            const QByteArray bytes = v.toByteArray();
            if (!a.allowsExternalBinaryDataStorage)
                return QVariant(bytes);
            // 32,768 bytes still stay in the row, 32,769 go to a file. The folder is tested last,
            // since that test goes to the disk and may create the folder.
            if (inMemory || bytes.size() <= ExternalThreshold || !externalFolderReady())
                return QVariant(QByteArray(1, InlineMarker) + bytes);
            const QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            // The file is written before the row that names it, and its identifier goes to the
            // caller, which deletes the file if the transaction fails. In this order a committed
            // row does not name a file that could not be written.
            writeExternalFile(externalDir + u'/' + identifier, bytes);
            noteExternalFileNamed();
            if (newFiles)
                *newFiles << identifier;
            return QVariant(QByteArray(1, ExternalMarker) + identifier.toUtf8() + QByteArray(1, '\0'));
        }
        QVariant s = detail::scalarFor(v);
        stripUnusedStoreValue(s);
        return s;
    }

    // True when large values may go to files of their own, making the
    // external-data folder when it is missing. While rows name files in a
    // missing folder (unmounted, restored in parts) it is not made again: a
    // folder made anew would be taken for the real one, whose files would
    // then count as lost. Large values stay in the store until it is back.
    bool externalFolderReady()
    {
        if (QFileInfo(externalDir).isDir())
            return true;
        // A store that has never named a file needs no look at its rows: at a
        // million items that look took half a second of the copy that made it.
        if (metadata.value(ExternalFilesNamedKey, true).toBool() == false) {
            // Reached only when the mark is there and false. A store without the mark counts as
            // one that may have named files, and its rows are searched below.
            QDir().mkpath(externalDir);
            return true;
        }
        for (const auto& e : model->entities()) {
            for (const auto& a : e->attributes()) {
                if (a.type != AttributeType::Data || !a.allowsExternalBinaryDataStorage || a.isTransient)
                    continue;
                // Looks for one row that names a file. The bound of 128 bytes is the one
                // externalIdentifier() applies, and X'02' is ExternalMarker. A single hit settles
                // the question for the store.
                Statement st = prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2 IS NOT NULL AND length(%2) <= 128 "
                                                      "AND substr(%2, 1, 1) = X'02' LIMIT 1")
                                           .arg(e->tableName(), a.columnName));
                if (st.step()) {
                    qCWarning(lcStore, "The external data folder %s is missing while the store names files in it: "
                                       "large values are kept in the store",
                              qUtf8Printable(externalDir));
                    return false;
                }
            }
        }
        QDir().mkpath(externalDir);
        return true;
    }

    // Kept in the metadata within the save that names the store's first
    // external file, so that the mark never lags behind a committed row.
    void noteExternalFileNamed()
    {
        // Writes at most once for a store: afterwards the mark is true, and a store that lacks the
        // mark already counts as marked.
        if (metadata.value(ExternalFilesNamedKey, true).toBool() == false) {
            metadata.insert(ExternalFilesNamedKey, true);
            writeMetadata();
        }
    }

    // Writes one external value; the error keeps the system's errno (a full
    // disk, a read-only folder) under the save error.
    static void writeExternalFile(const QString& path, const QByteArray& bytes)
    {
        const QByteArray native = QFile::encodeName(path);
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int error = fd < 0 ? errno : 0;
        // write() may take fewer bytes than it was offered, so the loop goes on from `done`. A
        // call interrupted by a signal is repeated, and one that takes no bytes counts as an I/O
        // error, as the loop would otherwise not end.
        for (qsizetype done = 0; !error && done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                error = n < 0 ? errno : EIO;
            else
                done += n;
        }
        // A failed write can show up only at the close. It counts when no earlier error is known.
        // An interrupted close is neither an error nor repeated: on Linux the descriptor is
        // already released by then.
        if (fd >= 0 && ::close(fd) != 0 && !error && errno != EINTR)
            error = errno;
        if (!error)
            return;
        // The file, complete or not, is removed here because the caller cannot do it: toStored()
        // adds the identifier to the caller's list only after this function has returned.
        if (fd >= 0)
            ::unlink(native.constData());
        const QString reason = QString::fromLocal8Bit(std::strerror(error));
        Error posix(ErrorDomain::Posix, error, reason);
        posix.setUserInfoValue(Error::FilePathKey, path);
        throw objectStoreError(ObjectStoreError::PersistentStoreSave, QStringLiteral("Writing external data failed: %1").arg(reason))
            .withUnderlying(posix);
    }

    void noteUnreadable(const QString& id, const QString& reason) const
    {
        std::lock_guard lock(unreadableMutex);
        // Warns once for each file and for at most 1000 of them, so that a missing folder does not
        // fill the log at each fetch.
        if (unreadableFiles.size() < 1000 && !unreadableFiles.contains(id)) {
            unreadableFiles.insert(id);
            qCWarning(lcStore, "The external data file %s cannot be read (%s): its value reads as empty",
                      qUtf8Printable(externalDir + u'/' + id), qUtf8Printable(reason));
        }
    }

    // Gives the file name held in a raw column value, or nothing when it holds none. Separators
    // and ".." are refused because the result is appended to the folder's path both for reading
    // and for deleting: a damaged row must not lead outside the folder.
    static QString externalIdentifier(const QByteArray& raw)
    {
        if (raw.size() < 2 || raw.size() > 128 || raw[0] != ExternalMarker)
            return {};
        QByteArray rest = raw.mid(1);
        // toStored() closes the identifier with a zero byte. Cutting all trailing ones turns its
        // 38 bytes back into the 36 characters of the UUID.
        while (!rest.isEmpty() && rest.endsWith('\0'))
            rest.chop(1);
        const QString id = QString::fromUtf8(rest);
        if (id.isEmpty() || id.contains(u'/') || id.contains(u'\\') || id.contains(QLatin1String("..")))
            return {};
        return id;
    }

    QVariant fromStored(const AttributeDescription& a, const QVariant& s) const
    {
        if (!s.isValid())
            return {};
        switch (a.type) {
        case AttributeType::String: return QVariant(s.toString());
        case AttributeType::Data: {
            QByteArray raw = s.toByteArray();
            if (!a.allowsExternalBinaryDataStorage)
                return QVariant(raw);
            // An empty blob has no first byte to compare with the markers below.
            if (raw.isEmpty())
                return QVariant(raw);
            if (raw[0] == InlineMarker)
                return QVariant(raw.mid(1));
            const QString id = externalIdentifier(raw);
            // A value that starts with neither marker is returned whole, as is one that starts
            // with 0x02 but holds no usable identifier. Such bytes are taken for data and not for
            // an error.
            if (raw[0] != ExternalMarker || id.isEmpty())
                return QVariant(raw);
            QFile f(externalDir + u'/' + id);
            if (!f.open(QIODevice::ReadOnly)) {
                // Reads as unreadable content (no bytes), never as a failed
                // fetch: the row keeps its reference, so the value comes back
                // with the file.
                noteUnreadable(id, f.errorString());
                return QVariant(QByteArray());
            }
            return QVariant(f.readAll());
        }
        case AttributeType::Date: return QVariant(detail::dateFromStored(s.toDouble()));
        case AttributeType::Bool: return QVariant(s.toLongLong() != 0);
        case AttributeType::Double: return QVariant(s.toDouble());
        default: return QVariant(s.toLongLong());
        }
    }

    // The column list of a row read, made once per entity: every fetch and
    // every row loaded names it.
    mutable std::mutex selectColumnsMutex;
    mutable QHash<const EntityDescription*, QString> selectColumnsByEntity;

    QString selectColumns(const EntityDescription& e) const
    {
        std::lock_guard lock(selectColumnsMutex);
        QString& columns = selectColumnsByEntity[&e];
        if (columns.isEmpty())
            columns = makeSelectColumns(e);
        return columns;
    }

    // The order is a contract with readRow(): key, version, the stored attributes and then the
    // to-one relationships, both in model order. `t0` is the name that the queries which use this
    // list give to the entity's table.
    static QString makeSelectColumns(const EntityDescription& e)
    {
        QStringList cols{QStringLiteral("t0.Z_PK"), QStringLiteral("t0.Z_OPT")};
        for (const auto& a : e.attributes()) {
            if (!a.isTransient)
                cols << QStringLiteral("t0.") + a.columnName;
        }
        for (const auto& r : e.relationships()) {
            if (!r.isToMany)
                cols << QStringLiteral("t0.") + r.columnName;
        }
        return cols.join(QStringLiteral(", "));
    }

    // Reads Z_PK, Z_OPT and the values starting at column 0.
    detail::StoreRow readRow(const EntityDescription& e, const Statement& st) const
    {
        detail::StoreRow row;
        row.key = st.int64(0);
        row.version = st.int64(1);
        row.values.resize(e.slotCount());
        // Columns 0 and 1 are the key and the version. `col` moves over stored columns alone:
        // transient attributes and to-many relationships take none, just as makeSelectColumns()
        // names none for them.
        int col = 2;
        for (const auto& a : e.attributes()) {
            if (a.isTransient) {
                row.values[a.slot] = a.defaultValue;
                continue;
            }
            row.values[a.slot] = fromStored(a, st.scalar(col++));
        }
        for (const auto& r : e.relationships()) {
            if (r.isToMany)
                continue;
            if (!st.isNull(col))
                row.values[r.slot] = QVariant::fromValue(ObjectID::permanent(r.destinationEntity, uuid, st.int64(col)));
            // Moves on for a null relationship too. Its slot stays invalid, but its column was
            // selected, and the next relationship would otherwise read it.
            ++col;
        }
        return row;
    }

    std::optional<detail::StoreRow> loadRow(const EntityDescription& e, qint64 key) const
    {
        Statement st = prepare(QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.Z_PK = ?").arg(selectColumns(e), e.tableName()));
        st.bind(1, QVariant(key));
        if (!st.step())
            return std::nullopt;
        return readRow(e, st);
    }

    // The value as stored, with its marker and without opening an external file. A missing row, a
    // null and an empty value all give no bytes. The column name goes into the SQL as it is, so it
    // has to come from the model.
    QByteArray rawColumn(const EntityDescription& e, const QString& column, qint64 key) const
    {
        Statement st = prepare(QStringLiteral("SELECT %1 FROM %2 WHERE Z_PK = ?").arg(column, e.tableName()));
        st.bind(1, QVariant(key));
        if (!st.step())
            return {};
        return st.scalar(0).toByteArray();
    }

    // Runs at each opening, inside the transaction of addStore(). The statements leave alone what
    // is already there, so a second run changes nothing. Columns are only added here: one that
    // left the model, or whose type changed, stays in the table as it was.
    void createSchema(const ManagedObjectModel& model)
    {
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB)"));
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)"));
        // AUTOINCREMENT keeps the numbers rising after deleteHistory() has removed the newest
        // transactions. Without it SQLite could give out a number again that an existing history
        // token already stands for.
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ATRANSACTION (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, ZTIMESTAMP FLOAT, ZAUTHOR VARCHAR, ZCONTEXTNAME VARCHAR)"));
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ACHANGE (Z_PK INTEGER PRIMARY KEY, ZTRANSACTIONID INTEGER, ZCHANGETYPE INTEGER, ZENTITY INTEGER, ZENTITYPK INTEGER, ZCOLUMNS VARCHAR, ZTOMBSTONE BLOB)"));
        exec(QStringLiteral("CREATE INDEX IF NOT EXISTS ACHANGE_ZTRANSACTIONID_INDEX ON ACHANGE (ZTRANSACTIONID)"));
        for (const auto& e : model.entities()) {
            QStringList cols{QStringLiteral("Z_PK INTEGER PRIMARY KEY"), QStringLiteral("Z_ENT INTEGER"), QStringLiteral("Z_OPT INTEGER")};
            // The one list of columns behind both the CREATE TABLE and the ALTER TABLE below, so
            // that a new store and an older one end up with the same columns.
            QList<QPair<QString, QString>> wanted;
            for (const auto& a : e->attributes()) {
                if (!a.isTransient)
                    wanted << qMakePair(a.columnName, columnType(a.type));
            }
            for (const auto& r : e->relationships()) {
                if (!r.isToMany)
                    wanted << qMakePair(r.columnName, QStringLiteral("INTEGER"));
            }
            for (const auto& a : e->attributes()) {
                if (a.foldedForSearch)
                    wanted << qMakePair(detail::foldedColumnName(a), QStringLiteral("VARCHAR"));
            }
            for (const auto* a : detail::lengthAttributes(*e))
                wanted << qMakePair(detail::lengthColumnName(*a), QStringLiteral("INTEGER"));
            for (const auto* a : detail::sortKeyAttributes(*e))
                wanted << qMakePair(detail::sortKeyColumnName(*a), QStringLiteral("BLOB"));
            for (const auto& w : wanted)
                cols << w.first + u' ' + w.second;
            exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(e->tableName(), cols.join(QStringLiteral(", "))));
            // Columns added to the model since the store was made.
            QSet<QString> existing;
            {
                // Column 1 of the result is the name. Names are compared in upper case, which the
                // model's column names have to be in as well. The block ends this read before the
                // table is altered.
                Statement st = prepare(QStringLiteral("PRAGMA table_info(%1)").arg(e->tableName()));
                while (st.step())
                    existing.insert(st.scalar(1).toString().toUpper());
            }
            for (const auto& w : wanted) {
                if (!existing.contains(w.first))
                    exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(e->tableName(), w.first, w.second));
            }
            // A to-one relationship's own index, unless a compound index
            // begins with it and serves its lookups.
            QSet<QString> leading;
            // Index keys are property names, so the test below compares them with the
            // relationship's name and not with its column. A compound index has to have at least
            // one key.
            for (const QStringList& keys : e->compoundIndexes())
                leading.insert(keys.front());
            for (const auto& r : e->relationships()) {
                if (!r.isToMany && !leading.contains(r.name))
                    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_%2_INDEX ON %1 (%2)").arg(e->tableName(), r.columnName));
            }
            for (const auto& a : e->attributes()) {
                if (a.isIndexed && !a.isTransient)
                    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_%2_INDEX ON %1 (%2)").arg(e->tableName(), a.columnName));
                // No index in the collated order: it held a second copy of
                // every text. A store that got one loses it; the beginnings
                // of the sort keys are indexed instead.
                if (a.sortedByCollation) {
                    exec(QStringLiteral("DROP INDEX IF EXISTS %1_%2_COLLATED_INDEX").arg(e->tableName(), a.columnName));
                    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_%2_INDEX ON %1 (%2)").arg(e->tableName(), detail::sortKeyColumnName(a)));
                }
            }
            for (const auto* a : detail::lengthAttributes(*e))
                exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_%2_INDEX ON %1 (%2)").arg(e->tableName(), detail::lengthColumnName(*a)));
            for (const QStringList& keys : e->compoundIndexes()) {
                const QStringList columns = e->columnsOfIndex(keys);
                exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_%2_INDEX ON %1 (%3)")
                         .arg(e->tableName(), columns.join(u'_'), columns.join(QStringLiteral(", "))));
            }
            // A new entity starts with a highest key of 0. An entity already listed is left alone,
            // or its count of keys would begin again.
            Statement st = prepare(QStringLiteral("INSERT OR IGNORE INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (?, ?, 0, 0)"));
            st.bind(1, QVariant(qint64(e->entityNumber())));
            st.bind(2, QVariant(e->name()));
            st.run();
        }
    }

    // The index and its triggers are additions: a store made before them
    // gets them here and is indexed by the background build. An index of an
    // earlier format (values without their padding) is made again.
    void createSearchIndexes(const ManagedObjectModel& model)
    {
        for (const auto& e : model.entities()) {
            QStringList columns;
            for (const auto& a : e->attributes()) {
                if (a.foldedForSearch)
                    columns << detail::foldedColumnName(a);
            }
            if (columns.isEmpty())
                continue;
            const QString table = e->tableName();
            const QString index = table + QStringLiteral("_SEARCH");
            const QString entity = QString::number(e->entityNumber());
            // The highest key the index covers, looked up by the triggers for each row they see.
            // If the entity has no line in Z_SEARCHINDEX the comparison is null, which is not
            // true, and the trigger does nothing.
            const QString reached = QStringLiteral("(SELECT Z_BUILTTHROUGH FROM Z_SEARCHINDEX WHERE Z_ENT = %1)").arg(entity);
            QStringList newValues, oldValues;
            for (const auto& c : columns) {
                newValues << paddedForSearchIndex(QStringLiteral("new.") + c);
                oldValues << paddedForSearchIndex(QStringLiteral("old.") + c);
            }
            const QString cols = columns.join(u',');
            const QString insertNew = QStringLiteral("INSERT INTO %1 (rowid, %2) VALUES (new.Z_PK, %3);").arg(index, cols, newValues.join(u','));
            // The index keeps no copy of the text, so a row is taken out by handing back the
            // values it was indexed with. Values that differ would leave entries behind; the
            // padding therefore has to be the same here as when the row went in.
            const QString deleteOld = QStringLiteral("INSERT INTO %1 (%1, rowid, %2) VALUES ('delete', old.Z_PK, %3);").arg(index, cols, oldValues.join(u','));
            try {
                exec(QStringLiteral("CREATE TABLE IF NOT EXISTS Z_SEARCHINDEX (Z_ENT INTEGER PRIMARY KEY, Z_BUILTTHROUGH INTEGER, Z_FORMAT INTEGER)"));
                {
                    bool hasFormat = false;
                    Statement st = prepare(QStringLiteral("PRAGMA table_info(Z_SEARCHINDEX)"));
                    while (st.step())
                        hasFormat = hasFormat || st.scalar(1).toString() == QLatin1String("Z_FORMAT");
                    if (!hasFormat)
                        exec(QStringLiteral("ALTER TABLE Z_SEARCHINDEX ADD COLUMN Z_FORMAT INTEGER"));
                }
                // Starts as the current format, so an entity without a line yet is not torn down.
                // IFNULL reads lines written before the column existed as format 1, which leads to
                // a rebuild.
                qint64 format = SearchIndexFormat;
                {
                    Statement st = prepare(QStringLiteral("SELECT IFNULL(Z_FORMAT, 1) FROM Z_SEARCHINDEX WHERE Z_ENT = ?"));
                    st.bind(1, QVariant(qint64(e->entityNumber())));
                    if (st.step())
                        format = st.int64(0);
                }
                if (format != SearchIndexFormat) {
                    for (const char* trigger : {"_AI", "_AD", "_AU"})
                        exec(QStringLiteral("DROP TRIGGER IF EXISTS %1%2").arg(index, QLatin1String(trigger)));
                    exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(index));
                    // With the line gone, the INSERT OR IGNORE below sets the starting point anew
                    // and the rows are indexed again from the beginning.
                    exec(QStringLiteral("DELETE FROM Z_SEARCHINDEX WHERE Z_ENT = %1").arg(entity));
                }
                // `content` makes FTS5 read the text from the entity's table instead of keeping a
                // second copy. Each run of three characters becomes a term. Matching respects case
                // because the columns hold folded text already.
                exec(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS %1 USING fts5(%2, content='%3', content_rowid='Z_PK', tokenize='trigram case_sensitive 1')")
                         .arg(index, cols, table));
                // An empty table counts as indexed from the start, and its triggers take in each
                // new row. A table with rows starts at 0 and is left to the background build. For
                // an entity already listed this changes nothing, so a build broken off earlier
                // goes on where it stopped.
                exec(QStringLiteral("INSERT OR IGNORE INTO Z_SEARCHINDEX (Z_ENT, Z_BUILTTHROUGH, Z_FORMAT) VALUES (%1, CASE WHEN EXISTS (SELECT 1 FROM %2) THEN 0 ELSE %3 END, %4)")
                         .arg(entity, table, QString::number(SearchIndexComplete), QString::number(SearchIndexFormat)));
                // A row past the mark is skipped: the build will reach it, and indexing it here as
                // well would enter it twice.
                exec(QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_AI AFTER INSERT ON %2 WHEN new.Z_PK <= %3 BEGIN %4 END")
                         .arg(index, table, reached, insertNew));
                exec(QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_AD AFTER DELETE ON %2 WHEN old.Z_PK <= %3 BEGIN %4 END")
                         .arg(index, table, reached, deleteOld));
                // Limited to the folded columns, so an update of anything else costs the index
                // nothing. The old entry goes first, since both share the same row number.
                exec(QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_AU AFTER UPDATE OF %2 ON %3 WHEN old.Z_PK <= %4 BEGIN %5 %6 END")
                         .arg(index, cols, table, reached, deleteOld, insertNew));
                Statement st = prepare(QStringLiteral("SELECT Z_BUILTTHROUGH FROM Z_SEARCHINDEX WHERE Z_ENT = ?"));
                st.bind(1, QVariant(qint64(e->entityNumber())));
                const bool built = st.step() && st.int64(0) == SearchIndexComplete;
                searchIndexes.insert(e.get(), SearchIndex{index, columns, built});
            } catch (const Error& error) {
                // Without the index, searches read every row as before.
                qCWarning(lcStore, "No search index for %s: %s", qUtf8Printable(table), qUtf8Printable(error.localizedDescription()));
            }
        }
    }

    // A folded column's value as the index holds it.
    static QString paddedForSearchIndex(const QString& column)
    {
        // With P for the padding character, "ab" is held as "abPP" and gives the trigrams "abP"
        // and "bPP". A search for "b" can then look for trigrams that begin with "b". Without
        // padding a value of two characters would have no trigram at all. A null column stays
        // null.
        return QStringLiteral("%1 || char(%2, %2)").arg(column, QString::number(int(detail::SearchIndexPadding)));
    }

    // Indexes the next batch of rows of one entity; false on failure.
    bool buildSearchIndexStep(const EntityDescription& e, SearchIndex& index)
    {
        // One batch is one transaction, which begins where the stored mark says and not at a
        // position held in memory.
        beginWrite();
        try {
            qint64 through = 0;
            {
                Statement st = prepare(QStringLiteral("SELECT Z_BUILTTHROUGH FROM Z_SEARCHINDEX WHERE Z_ENT = ?"));
                st.bind(1, QVariant(qint64(e.entityNumber())));
                if (st.step())
                    through = st.int64(0);
            }
            qint64 upTo = SearchIndexComplete;
            {
                // OFFSET 499 finds the 500th key after the mark, where this batch ends. With fewer
                // rows left there is no such key, `upTo` stays at the greatest number, and the
                // batch is the last. If exactly 500 are left, one more step without rows finishes
                // the index.
                Statement st = prepare(QStringLiteral("SELECT Z_PK FROM %1 WHERE Z_PK > ? ORDER BY Z_PK LIMIT 1 OFFSET %2")
                                           .arg(e.tableName(), QString::number(SearchIndexBatch - 1)));
                st.bind(1, QVariant(through));
                if (st.step())
                    upTo = st.int64(0);
            }
            {
                QStringList padded;
                for (const QString& c : index.columns)
                    padded << paddedForSearchIndex(c);
                Statement st = prepare(QStringLiteral("INSERT INTO %1 (rowid, %2) SELECT Z_PK, %3 FROM %4 WHERE Z_PK > ? AND Z_PK <= ?")
                                           .arg(index.table, index.columns.join(u','), padded.join(u','), e.tableName()));
                st.bind(1, QVariant(through));
                st.bind(2, QVariant(upTo));
                st.run();
            }
            {
                // Moved in the same transaction as the rows go in. The triggers go by this mark,
                // so a row is either indexed and covered by it or neither.
                Statement st = prepare(QStringLiteral("UPDATE Z_SEARCHINDEX SET Z_BUILTTHROUGH = ? WHERE Z_ENT = ?"));
                st.bind(1, QVariant(upTo));
                st.bind(2, QVariant(qint64(e.entityNumber())));
                st.run();
            }
            exec(QStringLiteral("COMMIT"));
            // Set after the commit, so that searches do not turn to an index whose last batch was
            // rolled back.
            index.built = upTo == SearchIndexComplete;
            return true;
        } catch (const Error& error) {
            // Called directly because exec() would throw if SQLite had already ended the
            // transaction by itself.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            qCWarning(lcStore, "Building the search index of %s failed: %s", qUtf8Printable(e.tableName()),
                      qUtf8Printable(error.localizedDescription()));
            return false;
        }
    }

    // Runs on its own thread, a batch per turn of the lock, so that the
    // store's other users wait for one batch at most.
    void buildSearchIndexes()
    {
        while (!stopping) {
            // Work starts once 1000 ms have gone by without a save; until then the thread looks
            // again every 100 ms. A row of closely spaced saves is thus not slowed by batches in
            // between.
            const auto sinceSave = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(lastSave.load());
            if (sinceSave < SearchIndexBuildPause) {
                std::this_thread::sleep_for(SearchIndexBuildPause / 10);
                continue;
            }
            {
                std::lock_guard lock(mutex);
                if (!db) {
                    searchIndexBuilding = false;
                    return;
                }
                auto it = std::find_if(searchIndexes.begin(), searchIndexes.end(), [](const SearchIndex& i) { return !i.built; });
                // Search indexes come first. Sort keys are looked at only when no unfinished index
                // is left, and the thread ends when neither kind of work remains.
                const EntityDescription* keyless = it == searchIndexes.end() ? entityMissingSortKeys() : nullptr;
                if (keyless) {
                    if (!buildSortKeysStep(*keyless))
                        sortKeysFailed.insert(keyless);
                } else if (it == searchIndexes.end()) {
                    // Cleared under the lock, together with the decision that nothing is left. A
                    // save that leaves rows to the build holds the same lock, so either this look
                    // sees its rows or the save finds the flag down and starts a new thread.
                    searchIndexBuilding = false;
                    searchIndexProgress.notify_all();
                    return;
                } else if (!buildSearchIndexStep(*it.key(), *it)) {
                    // The failed index leaves the map for as long as the store is open. Searches
                    // of that entity then read the rows themselves, and waitForSearchIndex() does
                    // not wait for it.
                    searchIndexes.erase(it);
                    searchIndexBuilding = false;
                    searchIndexProgress.notify_all();
                    return;
                }
            }
            searchIndexProgress.notify_all();
            // The lock is free during this pause. std::mutex promises no turns, and without a gap
            // the thread could take it again before those who wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard lock(mutex);
        searchIndexBuilding = false;
    }

    // Starts the build unless it runs; under the lock.
    void startSearchIndexBuild()
    {
        if (searchIndexBuilding || stopping)
            return;
        // A thread that has ended still has to be joined before its object is given a new one, or
        // the program would terminate. Joining under the lock is no deadlock: the old thread does
        // not take the lock again once the flag is down.
        if (searchIndexBuilder.joinable())
            searchIndexBuilder.join();
        searchIndexBuilding = true;
        searchIndexBuilder = std::thread([this] { buildSearchIndexes(); });
    }

    // Leaves the rows after `lastKey` to the build; under the lock, in the
    // save's transaction.
    void deferSearchIndex(const EntityDescription& entity, qint64 lastKey)
    {
        // An index still being built needs nothing, as the new rows have keys beyond its mark
        // anyway.
        const auto it = searchIndexes.constFind(&entity);
        if (it == searchIndexes.constEnd() || !it->built)
            return;
        // Lowering the mark makes the insert trigger skip the keys after it. The last condition
        // keeps the statement from raising a mark that is already lower, which would leave rows
        // unindexed.
        Statement st = prepare(QStringLiteral("UPDATE Z_SEARCHINDEX SET Z_BUILTTHROUGH = ? WHERE Z_ENT = ? AND Z_BUILTTHROUGH > ?"));
        st.bind(1, QVariant(lastKey));
        st.bind(2, QVariant(qint64(entity.entityNumber())));
        st.bind(3, QVariant(lastKey));
        st.run();
    }

    // The built index of the entity, if any; under the lock.
    QString builtSearchIndex(const EntityDescription& entity) const
    {
        const auto it = searchIndexes.constFind(&entity);
        return it != searchIndexes.constEnd() && it->built ? it->table : QString();
    }

    // The index's trigrams that begin with `term` (one or two characters),
    // read on `conn`; none past MaxPrefixTerms of them (a common character,
    // whose rows a walk in display order finds sooner) or on failure. Each
    // next trigram is one seek of the index's instances, whatever the
    // number of rows holding it.
    static constexpr int MaxPrefixTerms = 64;
    // Few enough to list before walking any row: each costs a seek of
    // every segment of the index, a few milliseconds at a million items.
    static constexpr int FewPrefixTerms = 1;
    static std::optional<QStringList> prefixTerms(sqlite3* conn, const QString& index, const QString& term, int most)
    {
        // The vocabulary table lives in the temp schema, which even the read-only connection can
        // write to.
        const QString vocabulary = QStringLiteral("temp.%1_TERMS").arg(index);
        const QByteArray create = QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS %1 USING fts5vocab(main, '%2', 'instance')")
                                      .arg(vocabulary, index).toUtf8();
        if (sqlite3_exec(conn, create.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::nullopt;
        // Trigrams are three characters: none beginning with `term` sorts
        // past it followed by the last code point thrice.
        const QString last = QString::fromUcs4(U"\U0010FFFF\U0010FFFF\U0010FFFF");
        QStringList terms;
        try {
            // With the trigrams "abc", "abd" and "xyz" and the term "a", the first seek gives
            // "abc", the next starts just past it and gives "abd", and the third finds nothing
            // within the bound, so the list is the first two.
            QString after = term;
            while (true) {
                const std::optional<QString> next = withStatement(
                    conn, QStringLiteral("SELECT term FROM %1 WHERE term >= ? AND term <= ? LIMIT 1").arg(vocabulary),
                    {QVariant(after), QVariant(term + last)}, [](Statement& st) {
                        return st.step() ? std::optional<QString>(st.scalar(0).toString()) : std::nullopt;
                    });
                if (!next || !next->startsWith(term))
                    return terms;
                // Tested before adding: exactly `most` trigrams are still a valid list, and one
                // more makes the answer none.
                if (terms.size() == most)
                    return std::nullopt;
                terms << *next;
                // The least text past it: each later seek starts at the
                // next trigram instead of walking this one's rows.
                after = *next + QChar(0);
            }
        } catch (const Error&) {
            return std::nullopt;
        }
    }

    // The index query for a search the index narrows; none when it cannot.
    static std::optional<detail::SearchIndexMatch> searchIndexMatch(sqlite3* conn, const QString& table, const EntityDescription& entity,
                                                                    const Predicate& predicate, int mostPrefixTerms = MaxPrefixTerms)
    {
        if (table.isEmpty() || !conn)
            return std::nullopt;
        return detail::searchIndexMatch(predicate, entity,
                                        [&](const QString& term) { return prefixTerms(conn, table, term, mostPrefixTerms); });
    }
    static std::optional<QString> queryOf(const std::optional<detail::SearchIndexMatch>& match)
    {
        return match ? std::optional<QString>(match->query) : std::nullopt;
    }
    // A search's index query without its terms of one or two characters,
    // and, when it has such terms, the query with them, made on demand.
    struct SearchQueries {
        std::optional<QString> now;
        std::function<std::optional<QString>(int mostPrefixTerms)> expanded;
    };
    static SearchQueries searchQueries(sqlite3* conn, const QString& table, const EntityDescription& entity, const Predicate& predicate)
    {
        if (table.isEmpty() || !conn)
            return {};
        bool hasShortTerms = false;
        // The callback only notes that a short term came up and lists nothing, so this first query
        // costs no seek of the index.
        SearchQueries queries{queryOf(detail::searchIndexMatch(predicate, entity, [&](const QString&) {
                                  hasShortTerms = true;
                                  return std::optional<QStringList>();
                              })),
                              {}};
        if (hasShortTerms)
            queries.expanded = [=, &entity, &predicate](int most) { return queryOf(searchIndexMatch(conn, table, entity, predicate, most)); };
        return queries;
    }

    // A count of the rows matching `predicate`: the index's matches alone
    // when they are exactly those rows, else each row the index narrows
    // to (or every row) tested.
    static std::pair<QString, QVariantList> countQuery(sqlite3* conn, const EntityDescription& entity, const Predicate& predicate,
                                                       const QString& uuid, const QString& table)
    {
        // When the index's matches are exactly the rows wanted, counting them reads no row of the
        // table. Otherwise the whole predicate is tested, and the index merely limits the rows it
        // is tested on.
        const std::optional<detail::SearchIndexMatch> match = searchIndexMatch(conn, table, entity, predicate);
        if (match && match->whole)
            return {QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %1 MATCH ?").arg(table), {QVariant(match->query)}};
        const detail::CompiledPredicate compiled = detail::compilePredicate(predicate, entity, uuid);
        QVariantList bindings;
        // Bound first, because searchNarrowing() puts its question mark in front of the conditions
        // of the predicate.
        if (match)
            bindings << QVariant(match->query);
        bindings << compiled.bindings;
        const detail::SearchPass pass = match ? detail::SearchPass::matchesByKey : detail::SearchPass::rowsInOrder;
        return {QStringLiteral("SELECT COUNT(*) FROM %1 t0%2 WHERE %3%4").arg(entity.tableName(), compiled.joins, detail::searchNarrowing(table, pass), compiled.where),
                bindings};
    }

    // The reader, opened on first use; under readerMutex. Null in memory.
    sqlite3* readerConnection() const
    {
        if (!reader && !inMemory && !path.isEmpty()) {
            sqlite3* conn = nullptr;
            int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
            if (rc == SQLITE_OK) {
                sqlite3_busy_timeout(conn, BusyTimeoutMs);
                sqlite3_extended_result_codes(conn, 1);
                // Its searches and counts read through far more of a large
                // store than any cache holds: with 1 MB instead of SQLite's
                // 2 MB they were as fast at a million items.
                sqlite3_exec(conn, "PRAGMA cache_size=-1024", nullptr, nullptr, nullptr);
                rc = sqlite3_create_function_v2(conn, "velmo_strop", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                                &SqlFunctions::strop, nullptr, nullptr, nullptr);
                if (rc == SQLITE_OK)
                    rc = sqlite3_create_function_v2(conn, "velmo_foldedop", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                                    &SqlFunctions::foldedop, nullptr, nullptr, nullptr);
                if (rc == SQLITE_OK)
                    rc = detail::registerTextCollation(conn);
            }
            if (rc != SQLITE_OK) {
                Error e = sqliteError(conn, rc, QStringLiteral("The store at %1 could not be opened for reading").arg(path));
                sqlite3_close_v2(conn);
                throw e;
            }
            // Kept only when it is fully set up. After a failure `reader` is still null, and the
            // next call tries again.
            reader = conn;
        }
        return reader;
    }

    // Fills the hidden folded columns of a store made before they existed,
    // or with another folding; the folding in use is kept in the metadata.
    void refillFoldedColumns(const ManagedObjectModel& model)
    {
        static const QString key = QStringLiteral("VelmoFoldingVersion");
        const QString version = detail::foldingVersion();
        bool any = false;
        for (const auto& e : model.entities()) {
            for (const auto& a : e->attributes())
                any = any || a.foldedForSearch;
        }
        // With the same folding as last time nothing is read, which is the usual case. A store
        // from before these columns has no entry, so the comparison fails and the columns are
        // filled.
        if (!any || metadata.value(key).toString() == version)
            return;
        for (const auto& e : model.entities()) {
            QStringList columns, sets;
            for (const auto& a : e->attributes()) {
                if (a.foldedForSearch) {
                    columns << a.columnName;
                    sets << detail::foldedColumnName(a) + QStringLiteral(" = ?");
                }
            }
            if (columns.isEmpty())
                continue;
            // The rows are gathered before the first update, so that the table does not change
            // under a read that is still open. Their values are all in memory meanwhile.
            std::vector<QVariantList> rows;
            {
                Statement read = prepare(QStringLiteral("SELECT Z_PK, %1 FROM %2").arg(columns.join(u','), e->tableName()));
                while (read.step()) {
                    QVariantList binds;
                    for (int i = 0; i < columns.size(); ++i)
                        binds << detail::foldedValue(read.scalar(i + 1));
                    // Last, since the key belongs to the WHERE, whose question mark follows those
                    // of the SET list.
                    binds << QVariant(read.int64(0));
                    rows.push_back(std::move(binds));
                }
            }
            const QString update = QStringLiteral("UPDATE %1 SET %2 WHERE Z_PK = ?").arg(e->tableName(), sets.join(u','));
            for (const auto& binds : rows) {
                Statement write = prepare(update);
                write.bindAll(binds);
                write.run();
            }
        }
        // Written in the transaction that filled the columns: if the opening fails, neither stays,
        // and the next one starts over.
        metadata.insert(key, version);
        writeMetadata();
    }

    // Fills the hidden length columns where they hold nothing: rows of a
    // store made before them, or written by a build without them.
    void fillLengthColumns(const ManagedObjectModel& model)
    {
        for (const auto& e : model.entities()) {
            for (const auto* a : detail::lengthAttributes(*e)) {
                const QString length = detail::lengthColumnName(*a);
                std::vector<std::pair<qint64, QVariant>> rows;
                {
                    // Picks just the rows that lack the length. They are read to the end before
                    // the updates below, which change the column this condition tests.
                    Statement read = prepare(QStringLiteral("SELECT Z_PK, %1 FROM %2 WHERE %3 IS NULL").arg(a->columnName, e->tableName(), length));
                    while (read.step())
                        rows.emplace_back(read.int64(0), detail::lengthValue(read.scalar(1)));
                }
                const QString update = QStringLiteral("UPDATE %1 SET %2 = ? WHERE Z_PK = ?").arg(e->tableName(), length);
                for (const auto& [key, value] : rows) {
                    Statement write = prepare(update);
                    write.bind(1, value);
                    write.bind(2, QVariant(key));
                    write.run();
                }
            }
        }
    }

    // Gives rows without their sort keys their keys, at most `most` rows;
    // true when no row is left without. In the caller's transaction.
    bool fillSortKeys(const EntityDescription& e, int most)
    {
        const auto attributes = detail::sortKeyAttributes(e);
        QStringList columns, missing, sets;
        // Keys of another generation are missing too: they sort outside
        // this generation's range of the index.
        const auto blob = [](int byte) { return QStringLiteral("X'%1'").arg(byte, 2, 16, QLatin1Char('0')); };
        // For generation 3 the condition reads: key IS NULL, or key < X'03', or key >= X'04'. Only
        // the first byte matters here, as a longer blob that starts with 03 sorts between the two
        // bounds.
        for (const auto* a : attributes) {
            const QString key = detail::sortKeyColumnName(*a);
            columns << a->columnName;
            QString other = QStringLiteral("%1 IS NULL OR %1 < %2").arg(key, blob(sortKeyGeneration));
            // Generation 255 has no upper bound: no first byte is greater, and 256 would not fit
            // into the two hexadecimal digits.
            if (sortKeyGeneration < 0xff)
                other += QStringLiteral(" OR %1 >= %2").arg(key, blob(sortKeyGeneration + 1));
            missing << other;
            sets << key + QStringLiteral(" = ?");
        }
        if (columns.isEmpty())
            return true;
        std::vector<QVariantList> rows;
        {
            Statement read = prepare(QStringLiteral("SELECT Z_PK, %1 FROM %2 WHERE %3 LIMIT ?")
                                         .arg(columns.join(u','), e.tableName(), missing.join(QStringLiteral(" OR "))));
            // Asks for one row more than may be done. If 2001 come back for a limit of 2000, there
            // is work left, and the extra row is dropped again below.
            read.bind(1, QVariant(qint64(most) + 1));
            while (read.step()) {
                QVariantList binds;
                // All sort keys of the row are made anew, even when just one was missing, so that
                // one UPDATE text serves every row.
                for (int i = 0; i < columns.size(); ++i)
                    binds << detail::sortKeyValue(read.scalar(i + 1), sortKeyGeneration);
                binds << QVariant(read.int64(0));
                rows.push_back(std::move(binds));
            }
        }
        const bool complete = rows.size() <= size_t(most);
        if (!complete)
            rows.pop_back();
        const QString update = QStringLiteral("UPDATE %1 SET %2 WHERE Z_PK = ?").arg(e.tableName(), sets.join(u','));
        for (const auto& binds : rows) {
            Statement write = prepare(update);
            write.bindAll(binds);
            write.run();
        }
        return complete;
    }

    // Begins a new generation of sort keys when the locale or its rules
    // changed since they were made (the order and generation in use are in
    // the metadata), and makes the missing keys now when they are few, else
    // leaves them to the background build.
    void refreshSortKeys(const ManagedObjectModel& model)
    {
        static const QString versionKey = QStringLiteral("VelmoTextSortKeys");
        static const QString generationKey = QStringLiteral("VelmoTextSortKeyGeneration");
        bool any = false;
        for (const auto& e : model.entities())
            any = any || !detail::sortKeyAttributes(*e).empty();
        if (!any)
            return;
        const QString version = detail::TextCollation::version();
        // 0 when the store has none yet.
        const qint64 stored = metadata.value(generationKey).toLongLong();
        // A stored number outside 1 to 255 counts as 1. It then differs from what was stored, so
        // the comparison below has the metadata written.
        sortKeyGeneration = quint8(stored > 0 && stored < 0x100 ? stored : 1);
        if (metadata.value(versionKey).toString() != version || stored != sortKeyGeneration) {
            // Without a stored version there are no keys of an older order to tell apart, and the
            // first generation can be used as it is.
            if (metadata.contains(versionKey)) {
                qCInfo(lcStore, "Sorting text anew for %s", qUtf8Printable(version));
                // Counts 1, 2 and so on to 255 and then starts again: 3 % 255 + 1 = 4, while 255 %
                // 255 + 1 = 1. Zero does not occur. With the new first byte the existing keys fall
                // outside the range and count as missing.
                sortKeyGeneration = quint8(sortKeyGeneration % 0xff + 1);
            }
            metadata.insert(versionKey, version);
            metadata.insert(generationKey, qint64(sortKeyGeneration));
            writeMetadata();
        }
        for (const auto& e : model.entities()) {
            if (detail::sortKeyAttributes(*e).empty())
                continue;
            // At most 2000 rows are done while the store opens. An entity with more is not entered
            // as complete, which is what sends the background build to it.
            if (fillSortKeys(*e, SortKeysMadeAtOnce))
                sortKeysComplete.insert(e.get());
            else
                sortKeysComplete.remove(e.get());
        }
    }

    // One batch of the background build's sort keys; false on failure.
    bool buildSortKeysStep(const EntityDescription& e)
    {
        beginWrite();
        try {
            const bool complete = fillSortKeys(e, SortKeyBatch);
            exec(QStringLiteral("COMMIT"));
            // Entered after the commit, since orderBy() relies on it for each row having its key.
            if (complete)
                sortKeysComplete.insert(&e);
            return true;
        } catch (const Error& error) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            qCWarning(lcStore, "Making the sort keys of %s failed: %s", qUtf8Printable(e.tableName()),
                      qUtf8Printable(error.localizedDescription()));
            return false;
        }
    }

    // An entity whose sort keys the background build still makes; under the lock.
    const EntityDescription* entityMissingSortKeys() const
    {
        for (const auto& e : model->entities()) {
            if (!detail::sortKeyAttributes(*e).empty() && !sortKeysComplete.contains(e.get()) && !sortKeysFailed.contains(e.get()))
                return e.get();
        }
        return nullptr;
    }

    // The ORDER BY of `sorts`, ties by the row key.
    QString orderBy(const EntityDescription& entity, const QList<SortDescriptor>& sorts) const
    {
        QStringList order;
        for (const auto& s : sorts) {
            detail::SortKey key = detail::sortKey(entity, s);
            // Stored keys are used only when no row lacks one of the current generation; rows
            // without would be sorted apart from the others. Until then the texts are compared,
            // which gives the same order more slowly.
            key.byStoredKey = sortKeysComplete.contains(&entity);
            order << key.orderTerm(s.ascending);
        }
        // The row key makes the order total, so rows with equal values cannot change places
        // between two pages. It follows the direction of the first sort, so that one index can be
        // walked one way for both.
        order << (sorts.isEmpty() || sorts.front().ascending ? QStringLiteral("t0.Z_PK ASC") : QStringLiteral("t0.Z_PK DESC"));
        return order.join(QStringLiteral(", "));
    }

    qint64 historyFloor() const
    {
        // The highest transaction number deleted so far; 0 when none was.
        return metadata.value(QStringLiteral("VelmoHistoryDeletedThrough")).toLongLong();
    }

    void writeMetadata()
    {
        // The row is numbered 1 each time, so a new write replaces the last. Values have to be of
        // types that JSON can hold, or they would not come back as they were.
        Statement st = prepare(QStringLiteral("INSERT OR REPLACE INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES (1, ?, ?)"));
        st.bind(1, QVariant(uuid));
        st.bind(2, QVariant(QJsonDocument(QJsonObject::fromVariantMap(metadata)).toJson(QJsonDocument::Compact)));
        st.run();
    }

    qint64 recordTransaction(const QString& author, const QString& contextName)
    {
        Statement st = prepare(QStringLiteral("INSERT INTO ATRANSACTION (ZTIMESTAMP, ZAUTHOR, ZCONTEXTNAME) VALUES (?, ?, ?)"));
        st.bind(1, QVariant(detail::dateToStored(QDateTime::currentDateTimeUtc())));
        // A null author is stored as null and an empty one as empty text, so the two stay distinct
        // in the table.
        st.bind(2, author.isNull() ? QVariant() : QVariant(author));
        st.bind(3, contextName.isNull() ? QVariant() : QVariant(contextName));
        st.run();
        // The row number is the transaction number that changes and tokens refer to. It has to be
        // read before another insert on this connection replaces it.
        return sqlite3_last_insert_rowid(db);
    }

    // A change of the running transaction; written by writeChanges().
    void recordChange(qint64 transaction, HistoryChangeType type, const ObjectID& id, const QStringList& columns,
                      const QVariantMap& tombstone)
    {
        pendingChanges.push_back({transaction, qint64(type), qint64(id.entity()->entityNumber()), id.primaryKey(),
                                  columns.isEmpty() ? QVariant() : QVariant(columns.join(u',')),
                                  tombstone.isEmpty() ? QVariant() : QVariant(encodeTombstone(tombstone))});
    }

    // The recorded changes in their order, many rows per statement (one
    // statement per row cost more than the row).
    void writeChanges()
    {
        std::vector<PendingChange> changes;
        // Taken out first, so the queue is empty even when one of the statements below throws.
        changes.swap(pendingChanges);
        size_t done = 0;
        // 150 changes become two statements of 64 rows, two of 8 and six of 1. Three sizes mean at
        // most three SQL texts in the statement cache, whatever the number of changes; the largest
        // binds 64 * 6 = 384 values.
        for (const size_t rows : {size_t(64), size_t(8), size_t(1)}) {
            if (changes.size() - done < rows)
                continue;
            QString sql = QStringLiteral("INSERT INTO ACHANGE (ZTRANSACTIONID, ZCHANGETYPE, ZENTITY, ZENTITYPK, ZCOLUMNS, ZTOMBSTONE) VALUES ");
            for (size_t i = 0; i < rows; ++i)
                sql += i ? QStringLiteral(", (?, ?, ?, ?, ?, ?)") : QStringLiteral("(?, ?, ?, ?, ?, ?)");
            for (; changes.size() - done >= rows; done += rows) {
                Statement st = prepare(sql);
                int index = 1;
                for (size_t i = done; i < done + rows; ++i) {
                    const PendingChange& c = changes[i];
                    st.bind(index++, QVariant(c.transaction));
                    st.bind(index++, QVariant(c.type));
                    st.bind(index++, QVariant(c.entity));
                    st.bind(index++, QVariant(c.key));
                    st.bind(index++, c.columns);
                    st.bind(index++, c.tombstone);
                }
                st.run();
            }
        }
    }

    void removeFiles(const QStringList& identifiers) const
    {
        // A failed removal is ignored. The row no longer refers to the file, so what is left
        // behind takes up space and nothing more.
        for (const auto& id : identifiers)
            QFile::remove(externalDir + u'/' + id);
    }
};

PersistentStoreCoordinator::PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model)
    : m_model(std::move(model))
    , d(std::make_unique<Impl>())
{
}

PersistentStoreCoordinator::~PersistentStoreCoordinator() = default;

// Opens or creates the store; a second call returns at once. Connection settings come first, then
// the check that the file is a store, then schema, indexes, metadata and derived columns in one
// transaction, and last the helper threads, which need the committed schema. An error closes the
// connection again and is thrown as a PersistentStoreOpen error with the cause beneath it.
void PersistentStoreCoordinator::addStore(const QString& path)
{
    std::lock_guard lock(d->mutex);
    if (d->db)
        return;
    const bool inMemory = path == QLatin1String("/dev/null");
    sqlite3* db = nullptr;
    const QByteArray file = inMemory ? QByteArrayLiteral(":memory:") : QFile::encodeName(path);
    int rc = sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqliteError(db, rc, QStringLiteral("The store at %1 could not be opened").arg(path), ObjectStoreError::PersistentStoreOpen);
        e.setUserInfoValue(Error::FilePathKey, path);
        sqlite3_close_v2(db);
        throw e;
    }
    d->db = db;
    d->path = path;
    d->inMemory = inMemory;
    d->model = m_model.get();
    if (!inMemory) {
        const QFileInfo info(path);
        // The folder is hidden and sits beside the store: "/data/My.sqlite" leads to
        // "/data/.My_SUPPORT/_EXTERNAL_DATA". Moving a store therefore means moving this folder
        // too.
        d->externalDir = info.absolutePath() + QStringLiteral("/.") + info.completeBaseName() + QStringLiteral("_SUPPORT/_EXTERNAL_DATA");
    }
    try {
        sqlite3_busy_timeout(db, BusyTimeoutMs);
        sqlite3_extended_result_codes(db, 1);
        // Functions and the collation are registered before any statement that names them is
        // prepared on this connection.
        rc = sqlite3_create_function_v2(db, "velmo_strop", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &SqlFunctions::strop,
                                        nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function_v2(db, "velmo_foldedop", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                            &SqlFunctions::foldedop, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = detail::registerTextCollation(db);
        if (rc != SQLITE_OK)
            throw sqliteError(db, rc, QStringLiteral("Registering functions failed"));
        if (!inMemory) {
            // In WAL mode the reader can go on while this connection writes. NORMAL syncs at
            // checkpoints and not at each commit: a power cut may cost the latest saves but leaves
            // the file consistent. The journal mode cannot change inside a transaction, so this
            // precedes the BEGIN.
            d->exec(QStringLiteral("PRAGMA journal_mode=WAL"));
            d->exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
            // 2 MB of page cache, held for as long as Velmo runs: with 8 MB a
            // capture, a batch of saves, the store's opening and the panel's
            // search were no faster, even at a million items (the pages come
            // from the system's file cache).
            d->exec(QStringLiteral("PRAGMA cache_size=-2048"));
        }
        // A file that is not a store of ours (or is damaged) fails here.
        bool hasTables = false;
        bool hasMetadata = false;
        {
            Statement st = d->prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
            while (st.step()) {
                hasTables = true;
                if (st.scalar(0).toString() == QLatin1String("Z_METADATA"))
                    hasMetadata = true;
            }
        }
        // A new file has no tables and passes. A database of some other kind has tables but no
        // Z_METADATA and is refused before our schema is added to it.
        if (hasTables && !hasMetadata)
            throw objectStoreError(ObjectStoreError::InvalidStoreType, QStringLiteral("The file at %1 is not an object store.").arg(path));
        d->exec(QStringLiteral("BEGIN IMMEDIATE"));
        try {
            d->createSchema(*m_model);
            d->createSearchIndexes(*m_model);
            Statement st = d->prepare(QStringLiteral("SELECT Z_UUID, Z_PLIST FROM Z_METADATA WHERE Z_VERSION = 1"));
            if (st.step()) {
                d->uuid = st.scalar(0).toString();
                d->metadata = QJsonDocument::fromJson(st.scalar(1).toByteArray()).object().toVariantMap();
            }
            // A new store, or one whose metadata holds no identifier. The identifier is made once
            // and then kept, as object IDs and history tokens carry it.
            if (d->uuid.isEmpty()) {
                d->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
                d->metadata.insert(StoreUUIDKey, d->uuid);
                d->metadata.insert(StoreTypeKey, QStringLiteral("SQLite"));
                // Stores made before this mark existed lack it and are looked
                // through when their folder is missing.
                if (!hasTables)
                    d->metadata.insert(ExternalFilesNamedKey, false);
                d->writeMetadata();
            }
            // The identifier in the column of its own is the one that counts; the copy in the JSON
            // is brought into line with it.
            d->metadata.insert(StoreUUIDKey, d->uuid);
            // These three need the columns that createSchema() added, and two of them the metadata
            // just read. The search triggers exist by now, so a folded value that changes here
            // also reaches the index if its row is already covered.
            d->refillFoldedColumns(*m_model);
            d->fillLengthColumns(*m_model);
            d->refreshSortKeys(*m_model);
            d->exec(QStringLiteral("COMMIT"));
        } catch (...) {
            sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        // A file cut short (with nothing in the journal to make up for it).
        if (!inMemory && QFileInfo(path + QStringLiteral("-wal")).size() == 0) {
            // 100 pages of 4096 bytes call for 409,600 bytes; a shorter file has lost its end.
            // This holds only with an empty log, since pages that are still in the log may rightly
            // be missing from the file.
            qint64 pages = 0, pageSize = 0;
            {
                Statement st = d->prepare(QStringLiteral("PRAGMA page_count"));
                if (st.step())
                    pages = st.int64(0);
            }
            {
                Statement st = d->prepare(QStringLiteral("PRAGMA page_size"));
                if (st.step())
                    pageSize = st.int64(0);
            }
            if (QFileInfo(path).size() < pages * pageSize) {
                Error e = objectStoreError(ObjectStoreError::SQLite, QString::fromUtf8(sqlite3_errstr(SQLITE_CORRUPT)));
                e.setUserInfoValue(SQLiteErrorCodeKey, SQLITE_CORRUPT);
                throw e;
            }
        }
        if (!inMemory) {
            // Installing the hook replaces SQLite's automatic checkpoint, which uses the same
            // hook. When the second connection cannot be opened no hook is set, and SQLite goes on
            // making checkpoints during commits.
            d->checkpointer = Checkpointer::open(file);
            if (d->checkpointer)
                sqlite3_wal_hook(db, &Checkpointer::walHook, d->checkpointer.get());
        }
        if (std::any_of(d->searchIndexes.cbegin(), d->searchIndexes.cend(), [](const Impl::SearchIndex& i) { return !i.built; })
            || d->entityMissingSortKeys())
            d->startSearchIndexBuild();
    } catch (Error& e) {
        // The handles are finalised before the connection closes, and the cache is emptied so that
        // another attempt does not find statements of a connection that is gone.
        for (auto* s : std::as_const(d->statements))
            sqlite3_finalize(s);
        d->statements.clear();
        sqlite3_close_v2(d->db);
        d->db = nullptr;
        d->uuid.clear();
        d->metadata.clear();
        Error wrapped = objectStoreError(ObjectStoreError::PersistentStoreOpen,
                                         QStringLiteral("The store at %1 could not be opened: %2").arg(path, e.localizedDescription()));
        wrapped.setUserInfoValue(Error::FilePathKey, path);
        wrapped.setUnderlying(e);
        throw wrapped;
    }
}

bool PersistentStoreCoordinator::waitForTextSortKeys(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    // Woken after each batch of the build; false means the time ran out. True also covers entities
    // the build gave up on and the case that no store is open, so it does not promise stored keys
    // for each row.
    return d->searchIndexProgress.wait_for(lock, timeout, [this] { return !d->db || !d->entityMissingSortKeys(); });
}

bool PersistentStoreCoordinator::waitForSearchIndex(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    // True as soon as no index in the map is unfinished, which includes a store without any. An
    // index whose build failed has been taken out of the map and does not hold this up.
    return d->searchIndexProgress.wait_for(lock, timeout, [this] {
        return std::none_of(d->searchIndexes.cbegin(), d->searchIndexes.cend(), [](const Impl::SearchIndex& i) { return !i.built; });
    });
}

void PersistentStoreCoordinator::setSearchTuning(const SearchTuning& tuning)
{
    std::lock_guard lock(d->mutex);
    d->searchTuning = tuning;
}

bool PersistentStoreCoordinator::hasStore() const
{
    std::lock_guard lock(d->mutex);
    return d->db != nullptr;
}

QString PersistentStoreCoordinator::storePath() const
{
    std::lock_guard lock(d->mutex);
    return d->path;
}

QUrl PersistentStoreCoordinator::storeURL() const { return QUrl::fromLocalFile(storePath()); }

bool PersistentStoreCoordinator::isInMemory() const
{
    std::lock_guard lock(d->mutex);
    return d->inMemory;
}

QString PersistentStoreCoordinator::storeIdentifier() const
{
    std::lock_guard lock(d->mutex);
    return d->uuid;
}

QVariantMap PersistentStoreCoordinator::metadata() const
{
    std::lock_guard lock(d->mutex);
    return d->metadata;
}

QString PersistentStoreCoordinator::externalDataDirectory() const
{
    std::lock_guard lock(d->mutex);
    return d->externalDir;
}

std::optional<ObjectID> PersistentStoreCoordinator::managedObjectID(const QString& uri) const
{
    static const QString prefix = QStringLiteral("x-coredata://");
    if (!uri.startsWith(prefix))
        return std::nullopt;
    const QStringList parts = uri.mid(prefix.size()).split(u'/');
    if (parts.size() != 3 || parts[0].isEmpty() || !parts[2].startsWith(u'p'))
        return std::nullopt;
    const QString uuid = storeIdentifier();
    if (uuid.isEmpty() || parts[0].compare(uuid, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const EntityDescription* entity = m_model->entityNamed(parts[1]);
    if (!entity)
        return std::nullopt;
    const QString digits = parts[2].mid(1);
    for (QChar c : digits) {
        // isDigit() also accepts the digits of other scripts, hence the second test. A sign is
        // refused as well, which toLongLong() would take.
        if (!c.isDigit() || c.unicode() > 127)
            return std::nullopt;
    }
    bool ok = false;
    const qint64 key = digits.toLongLong(&ok);
    // `ok` is false when there are no digits or the number is too large. Keys start at 1.
    if (!ok || key <= 0)
        return std::nullopt;
    return ObjectID::permanent(entity, uuid, key);
}

std::optional<detail::StoreRow> PersistentStoreCoordinator::loadRow(const ObjectID& id) const
{
    if (id.isTemporaryID() || id.isNull())
        return std::nullopt;
    std::lock_guard lock(d->mutex);
    // Another store may use the same key for a different object, so the store's identifier has to
    // match before the key means anything.
    if (!d->db || id.storeIdentifier() != d->uuid)
        return std::nullopt;
    return d->loadRow(*id.entity(), id.primaryKey());
}

QStringList PersistentStoreCoordinator::unreadableExternalValues(const ObjectID& id) const
{
    if (id.isTemporaryID() || id.isNull())
        return {};
    std::lock_guard lock(d->mutex);
    if (!d->db || id.storeIdentifier() != d->uuid)
        return {};
    QStringList out;
    const EntityDescription& e = *id.entity();
    for (const auto& a : e.attributes()) {
        if (a.isTransient || !a.allowsExternalBinaryDataStorage)
            continue;
        const QByteArray raw = d->rawColumn(e, a.columnName, id.primaryKey());
        if (raw.isEmpty() || raw[0] != ExternalMarker)
            continue;
        const QString file = d->externalIdentifier(raw);
        if (file.isEmpty())
            continue;
        QFile f(d->externalDir + u'/' + file);
        // An empty file counts as unreadable too: files are made only for values above 32 KB, so
        // one without bytes has lost its content.
        if (!f.open(QIODevice::ReadOnly) || f.size() == 0)
            out << a.name;
    }
    return out;
}

namespace {
QString sortTerm(const EntityDescription& entity, const SortDescriptor& s)
{
    return detail::sortKey(entity, s).term();
}
} // namespace

namespace detail {
// The index's query, or the keys as a JSON array, is bound first. Walked in order, the key's "+" keeps
// SQLite from looking the matches up by key, so it walks the display
// order's index and tests each key against them before it reads the row.
QString searchNarrowing(const QString& indexTable, SearchPass pass)
{
    // Each form but the empty one holds exactly one question mark and ends in AND, so that the
    // compiled predicate can follow directly. The text and the value bound to it travel together
    // in a SearchNarrowing.
    switch (pass) {
    case SearchPass::rowsInOrder: return {};
    case SearchPass::matchesInOrder: return QStringLiteral("+t0.Z_PK IN (SELECT rowid FROM %1 WHERE %1 MATCH ?) AND ").arg(indexTable);
    case SearchPass::matchesByKey: return QStringLiteral("t0.Z_PK IN (SELECT rowid FROM %1 WHERE %1 MATCH ?) AND ").arg(indexTable);
    case SearchPass::keys: return QStringLiteral("t0.Z_PK IN (SELECT value FROM json_each(?)) AND ");
    }
    return {};
}
} // namespace detail

namespace {
// Runs `read` with `limits` watching it; nothing when they interrupted it.
template<typename Read>
auto readWithin(sqlite3* conn, ReadLimits* limits, Read&& read) -> std::optional<decltype(read())>
{
    // The handler belongs to the connection and not to the statement. It is taken off on both ways
    // out, because `limits` lives in the caller's frame and a later statement would otherwise call
    // back with a dead pointer.
    if (limits)
        sqlite3_progress_handler(conn, 1000, &checkReadLimits, limits);
    try {
        auto result = read();
        if (limits)
            sqlite3_progress_handler(conn, 0, nullptr, nullptr);
        return result;
    } catch (const Error&) {
        if (!limits)
            throw;
        sqlite3_progress_handler(conn, 0, nullptr, nullptr);
        // An error while the limits held is a real one and is passed on. The result is empty just
        // when the budget was spent or the flag was set.
        if (limits->spent || (limits->cancelled && *limits->cancelled))
            return std::nullopt;
        throw;
    }
}
} // namespace


// A page of a search the index narrows: the index's newest matches by key
// first, which are all of them when they are fewer than a page (a rare
// term); else the rows walked in display order within a budget, then the
// index's matches read whole (SearchTuning). `read(narrowing, found)`
// counts into `found` the rows it gives.
template<typename Rows, typename Read>
std::optional<Rows> PersistentStoreCoordinator::readSearch(sqlite3* conn, const QString& table, std::optional<QString> indexQuery,
                                                           const std::function<std::optional<QString>(int)>& expandedQuery, int limit,
                                                           const std::atomic<bool>* cancelled, const SearchTuning& tuning, Read&& read) const
{
    using detail::SearchPass;
    ReadLimits watched{cancelled, -1, false};
    ReadLimits* const watching = cancelled ? &watched : nullptr;
    // Rows the budgeted walk had found when it was stopped. Many of them mean that matches lie
    // close together in display order.
    int found = 0;
    bool walked = false;
    if (expandedQuery) {
        // Terms shorter than a trigram: a rare one begins few trigrams, which
        // are listed at once; else they are listed only when the newest rows
        // did not fill the page (a common character does).
        if (std::optional<QString> expanded = expandedQuery(Impl::FewPrefixTerms)) {
            indexQuery = std::move(expanded);
        } else if (limit > 0) {
            ReadLimits budgeted{cancelled, tuning.scanBudget, false};
            // No narrowing: the rows are read in display order and each is tested. A walk that
            // ends within the budget gives a complete answer, since the page is full or no rows
            // are left.
            if (auto rows = readWithin(conn, &budgeted, [&] { return read(detail::SearchNarrowing{}, &found); }))
                return rows;
            // The result is empty for a spent budget and for a cancellation alike. Only the second
            // ends the search; the first leads on to the index.
            if (cancelled && *cancelled)
                return std::nullopt;
            walked = true;
            if (std::optional<QString> expanded = expandedQuery(Impl::MaxPrefixTerms))
                indexQuery = std::move(expanded);
        } else if (std::optional<QString> expanded = expandedQuery(Impl::MaxPrefixTerms)) {
            indexQuery = std::move(expanded);
        }
    }
    // No index or no usable query: the rows are read without a budget, because no other way is
    // left to fall back on.
    if (!indexQuery)
        return readWithin(conn, watching, [&] { return read(detail::SearchNarrowing{}, nullptr); });
    SearchPass pass = SearchPass::matchesByKey;
    // Without a limit every match is wanted, so neither the list of newest keys nor a walk in
    // display order could end early, and the matches are read by key.
    if (limit > 0) {
        const std::optional<QJsonArray> newest = readWithin(conn, watching, [&] {
            QJsonArray keys;
            withStatement(conn, QStringLiteral("SELECT rowid FROM %1 WHERE %1 MATCH ? ORDER BY rowid DESC LIMIT ?").arg(table),
                          {QVariant(*indexQuery), QVariant(qint64(limit))}, [&](Statement& st) {
                              while (st.step())
                                  keys.append(st.int64(0));
                          });
            return keys;
        });
        if (!newest)
            return std::nullopt;
        // Fewer keys than asked for means these are all the matches. With a limit of 50 and 12
        // keys, just those 12 rows are read and sorted. With 50 keys there may be more matches
        // that belong on the page, so the list cannot be used.
        if (newest->size() < limit) {
            const detail::SearchNarrowing keys{detail::searchNarrowing(table, SearchPass::keys),
                                               QString::fromUtf8(QJsonDocument(*newest).toJson(QJsonDocument::Compact))};
            return readWithin(conn, watching, [&] { return read(keys, nullptr); });
        }
        if (!walked) {
            ReadLimits budgeted{cancelled, tuning.scanBudget, false};
            if (auto rows = readWithin(conn, &budgeted, [&] { return read(detail::SearchNarrowing{}, &found); }))
                return rows;
            if (cancelled && *cancelled)
                return std::nullopt;
        }
        // When the walk found many rows within its budget, going on in display order will soon
        // fill the page, with keys tested against the index. When it found few, it is quicker to
        // read all matches by key and sort them.
        pass = found >= tuning.walkMatchesFrom ? SearchPass::matchesInOrder : SearchPass::matchesByKey;
    }
    const detail::SearchNarrowing matches{detail::searchNarrowing(table, pass), QVariant(*indexQuery)};
    return readWithin(conn, watching, [&] { return read(matches, nullptr); });
}

// Reads under the store's lock on the writer connection, so it waits for a running save and holds
// up the next one. Without `withValues` a row has just its key and version. Sort values, when
// asked for, come as the raw results of the sort terms, in the order of `sorts`.
std::vector<detail::StoreRow> PersistentStoreCoordinator::fetchRows(const EntityDescription& entity, const Predicate& predicate,
                                                                    const QList<SortDescriptor>& sorts, int limit, int offset,
                                                                    bool withValues, bool withSortValues) const
{
    QStringList sortCols;
    for (const auto& s : sorts)
        sortCols << sortTerm(entity, s);
    std::lock_guard lock(d->mutex);
    if (!d->db)
        throw objectStoreError(ObjectStoreError::PersistentStoreOpen, QStringLiteral("The store is not loaded."));
    const detail::CompiledPredicate compiled = detail::compilePredicate(predicate, entity, d->uuid);
    const QString table = d->builtSearchIndex(entity);
    const Impl::SearchQueries queries = Impl::searchQueries(d->db, table, entity, predicate);
    const QString order = d->orderBy(entity, sorts);
    // Column of the first sort value. With four stored attributes and two to-one relationships it
    // is 2 + 4 + 2 = 8; without values it is 2, right after key and version. The count has to
    // agree with what selectColumns() names.
    const int firstSort = withValues ? 2 + int([&] {
        int n = 0;
        for (const auto& a : entity.attributes())
            n += a.isTransient ? 0 : 1;
        for (const auto& r : entity.relationships())
            n += r.isToMany ? 0 : 1;
        return n;
    }()) : 2;
    const auto read = [&](const detail::SearchNarrowing& narrowing, int* found) {
        QString sql = QStringLiteral("SELECT ") + (withValues ? d->selectColumns(entity) : QStringLiteral("t0.Z_PK, t0.Z_OPT"));
        if (withSortValues) {
            for (const auto& c : sortCols)
                sql += QStringLiteral(", ") + c;
        }
        // The order of the bindings follows the SQL: the narrowing, the predicate, then limit and
        // offset.
        QVariantList bindings;
        if (narrowing.bound.isValid())
            bindings << narrowing.bound;
        sql += QStringLiteral(" FROM %1 t0%2 WHERE %3%4").arg(entity.tableName(), compiled.joins, narrowing.condition, compiled.where);
        sql += QStringLiteral(" ORDER BY ") + order;
        bindings << compiled.bindings;
        if (limit > 0 || offset > 0) {
            sql += QStringLiteral(" LIMIT ? OFFSET ?");
            // SQLite accepts OFFSET only after a LIMIT, and -1 there means no limit. A negative
            // offset counts as 0.
            bindings << QVariant(qint64(limit > 0 ? limit : -1)) << QVariant(qint64(std::max(offset, 0)));
        }
        Statement st = d->prepare(sql);
        st.bindAll(bindings);
        std::vector<detail::StoreRow> rows;
        while (st.step()) {
            detail::StoreRow row;
            if (withValues) {
                row = d->readRow(entity, st);
            } else {
                row.key = st.int64(0);
                row.version = st.int64(1);
            }
            for (int i = 0; withSortValues && i < sorts.size(); ++i)
                row.sortValues << st.scalar(firstSort + i);
            rows.push_back(std::move(row));
            if (found)
                ++*found;
        }
        return rows;
    };
    // Dereferenced without a test: there is no cancel flag, and a read stopped by its budget is
    // followed by one without limits, so readSearch() returns rows or throws.
    return *readSearch<std::vector<detail::StoreRow>>(d->db, table, queries.now, queries.expanded, limit, nullptr, d->searchTuning, read);
}

qint64 PersistentStoreCoordinator::count(const EntityDescription& entity, const Predicate& predicate) const
{
    std::lock_guard lock(d->mutex);
    if (!d->db)
        throw objectStoreError(ObjectStoreError::PersistentStoreOpen, QStringLiteral("The store is not loaded."));
    const auto [sql, bindings] = Impl::countQuery(d->db, entity, predicate, d->uuid, d->builtSearchIndex(entity));
    Statement st = d->prepare(sql);
    st.bindAll(bindings);
    // The result of the step need not be looked at, as COUNT(*) gives one row even when nothing
    // matches.
    st.step();
    return st.int64(0);
}

// Finds the combinations of values that more than one row holds. Values come back as stored and do
// not pass through fromStored(). A row with a null in any of the columns is left out, since GROUP
// BY would take nulls for equal.
QList<QVariantList> PersistentStoreCoordinator::sharedValues(const EntityDescription& entity, const QStringList& keys) const
{
    QStringList columns;
    for (const QString& key : keys) {
        const AttributeDescription* attribute = entity.attributeNamed(key);
        if (!attribute || attribute->isTransient || attribute->columnName.isEmpty())
            throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("No stored attribute %1 in %2").arg(key, entity.name()));
        columns << attribute->columnName;
    }
    if (columns.isEmpty())
        return {};
    std::lock_guard lock(d->mutex);
    if (!d->db)
        throw objectStoreError(ObjectStoreError::PersistentStoreOpen, QStringLiteral("The store is not loaded."));
    const QString list = columns.join(QStringLiteral(", "));
    // For columns A and B the join gives "A IS NOT NULL AND B", and the text around it adds the
    // last IS NOT NULL.
    Statement st = d->prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 IS NOT NULL GROUP BY %1 HAVING COUNT(*) > 1")
                                  .arg(list, entity.tableName(), columns.join(QStringLiteral(" IS NOT NULL AND "))));
    QList<QVariantList> shared;
    while (st.step()) {
        QVariantList values;
        for (int i = 0; i < columns.size(); ++i)
            values << st.scalar(i);
        shared << values;
    }
    return shared;
}

// Copies what the read needs under the store's lock, lets go of it and reads on the second
// connection under that one's lock. A long search then holds up no save, only other reads of this
// kind. `read` gets the connection it has to use, and must not take the store's lock.
template<typename Result, typename Read>
std::optional<Result> PersistentStoreCoordinator::readConcurrently(const EntityDescription& entity, const CancelFlag& cancelled,
                                                                   Read&& read) const
{
    QString uuid, table;
    SearchTuning tuning;
    {
        std::lock_guard lock(d->mutex);
        if (!d->db)
            throw objectStoreError(ObjectStoreError::PersistentStoreOpen, QStringLiteral("The store is not loaded."));
        uuid = d->uuid;
        table = d->builtSearchIndex(entity);
        tuning = d->searchTuning;
        // No second connection to memory: read under the store's lock.
        if (d->inMemory)
            return read(d->db, table, uuid, tuning);
    }
    // Looked at before waiting for the reader, which an earlier long read may still hold.
    if (cancelled && *cancelled)
        return std::nullopt;
    std::lock_guard lock(d->readerMutex);
    return read(d->readerConnection(), table, uuid, tuning);
}

std::optional<QList<ObjectID>> PersistentStoreCoordinator::fetchIDsConcurrently(const EntityDescription& entity, const Predicate& predicate,
                                                                                const QList<SortDescriptor>& sorts, int limit,
                                                                                const CancelFlag& cancelled) const
{
    // The order depends on which sort keys are complete, and the store's lock guards that. The
    // block gives the lock back before readConcurrently() takes it again, since it is not
    // recursive.
    QString order;
    {
        std::lock_guard lock(d->mutex);
        order = d->orderBy(entity, sorts);
    }
    return readConcurrently<QList<ObjectID>>(entity, cancelled, [&](sqlite3* conn, const QString& table, const QString& uuid,
                                                                    const SearchTuning& tuning) {
        const detail::CompiledPredicate compiled = detail::compilePredicate(predicate, entity, uuid);
        const Impl::SearchQueries queries = Impl::searchQueries(conn, table, entity, predicate);
        const auto read = [&](const detail::SearchNarrowing& narrowing, int* found) {
            QVariantList bindings;
            if (narrowing.bound.isValid())
                bindings << narrowing.bound;
            bindings << compiled.bindings;
            QString sql = QStringLiteral("SELECT t0.Z_PK FROM %1 t0%2 WHERE %3%4 ORDER BY %5")
                              .arg(entity.tableName(), compiled.joins, narrowing.condition, compiled.where, order);
            if (limit > 0) {
                sql += QStringLiteral(" LIMIT ?");
                bindings << QVariant(qint64(limit));
            }
            return withStatement(conn, sql, bindings, [&](Statement& st) {
                QList<ObjectID> ids;
                while (st.step()) {
                    ids << ObjectID::permanent(&entity, uuid, st.int64(0));
                    if (found)
                        ++*found;
                }
                return ids;
            });
        };
        return readSearch<QList<ObjectID>>(conn, table, queries.now, queries.expanded, limit, cancelled.get(), tuning, read);
    });
}

std::optional<qint64> PersistentStoreCoordinator::countConcurrently(const EntityDescription& entity, const Predicate& predicate,
                                                                   const CancelFlag& cancelled) const
{
    // Has no budget, as a count has to see each match. Nothing comes back when the count was
    // cancelled; a count of zero is a valid 0.
    return readConcurrently<qint64>(entity, cancelled, [&](sqlite3* conn, const QString& table, const QString& uuid,
                                                           const SearchTuning&) -> std::optional<qint64> {
        const auto [sql, bindings] = Impl::countQuery(conn, entity, predicate, uuid, table);
        ReadLimits watched{cancelled.get(), -1, false};
        return readWithin(conn, cancelled ? &watched : nullptr, [&] {
            return withStatement(conn, sql, bindings, [](Statement& st) { return st.step() ? st.int64(0) : qint64(0); });
        });
    });
}

std::vector<qint64> PersistentStoreCoordinator::relatedKeys(const RelationshipDescription& toMany, qint64 ownerKey) const
{
    std::lock_guard lock(d->mutex);
    std::vector<qint64> keys;
    if (!d->db)
        return keys;
    // A to-many relationship has no column. The owner's key is found in the column of the inverse,
    // which has to exist and be to-one.
    const auto* inverse = toMany.inverseRelationship;
    Statement st = d->prepare(QStringLiteral("SELECT Z_PK FROM %1 WHERE %2 = ? ORDER BY Z_PK").arg(toMany.destinationEntity->tableName(), inverse->columnName));
    st.bind(1, QVariant(ownerKey));
    while (st.step())
        keys.push_back(st.int64(0));
    return keys;
}

// Writes inserts, updates and deletes with their history in one transaction. Keys are given out
// first, because a new object may refer to another one of the same save. Conflicts are collected
// over all rows before the throw, so that the error names each of them. Other contexts are not
// told from here; that takes distributeSave(), which needs the store's lock to be free.
detail::SaveResult PersistentStoreCoordinator::save(const detail::SaveRequest& request)
{
    detail::SaveResult result;
    QStringList newFiles;
    QStringList oldFiles;
    std::lock_guard lock(d->mutex);
    if (!d->db)
        throw objectStoreError(ObjectStoreError::PersistentStoreOpen, QStringLiteral("The store is not loaded."));
    const QString& uuid = d->uuid;
    d->beginWrite();
    d->pendingChanges.clear();
    try {
        // Keys for new rows, in insertion order.
        QHash<const EntityDescription*, qint64> maxKeys;
        for (const auto& ins : request.inserts) {
            const EntityDescription* e = ins.temporaryID.entity();
            if (!maxKeys.contains(e)) {
                // The greater of two numbers: Z_MAX remembers keys whose rows have been deleted,
                // so they are not given out again, and MAX(Z_PK) covers rows that Z_MAX does not
                // know of. With 40 as the result, three new objects get 41, 42 and 43.
                Statement st = d->prepare(QStringLiteral("SELECT MAX(IFNULL((SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = ?), 0), IFNULL((SELECT MAX(Z_PK) FROM %1), 0))").arg(e->tableName()));
                st.bind(1, QVariant(qint64(e->entityNumber())));
                st.step();
                maxKeys.insert(e, st.int64(0));
            }
            const qint64 key = ++maxKeys[e];
            const ObjectID permanent = ObjectID::permanent(e, uuid, key);
            result.permanentIDs.insert(ins.temporaryID, permanent);
        }
        QHash<const EntityDescription*, qint64> insertedKeys;
        for (const auto& ins : request.inserts)
            ++insertedKeys[ins.temporaryID.entity()];
        QList<const EntityDescription*> deferred;
        for (auto it = insertedKeys.cbegin(); it != insertedKeys.cend(); ++it) {
            if (it.value() >= Impl::SearchIndexDeferredFrom && d->searchIndexes.contains(it.key()) && d->searchIndexes[it.key()].built) {
                // Has to happen before the rows go in, since the trigger compares with this mark.
                // After 100 inserts up to key 1100 the mark becomes 1100 - 100 = 1000, and keys
                // 1001 to 1100 are left to the build.
                d->deferSearchIndex(*it.key(), maxKeys.value(it.key()) - it.value());
                deferred << it.key();
            }
        }
        for (auto it = maxKeys.cbegin(); it != maxKeys.cend(); ++it) {
            Statement st = d->prepare(QStringLiteral("UPDATE Z_PRIMARYKEY SET Z_MAX = ? WHERE Z_ENT = ?"));
            st.bind(1, QVariant(it.value()));
            st.bind(2, QVariant(qint64(it.key()->entityNumber())));
            st.run();
        }
        // Turns a relationship value into the key to store. The temporary ID of a new object is
        // exchanged for the permanent one given out above. One that is not part of this save has
        // none, and the throw rolls everything back rather than storing a reference to nothing.
        auto keyOf = [&](const QVariant& v) -> QVariant {
            if (!v.isValid())
                return {};
            ObjectID id = v.value<ObjectID>();
            if (id.isTemporaryID())
                id = result.permanentIDs.value(id);
            if (id.isNull() || id.isTemporaryID())
                throw objectStoreError(ObjectStoreError::ReferentialIntegrity,
                                       QStringLiteral("A relationship points at an object that is not being saved."));
            return QVariant(id.primaryKey());
        };
        // Slots of relationships and attributes share one numbering, so both lists are searched.
        // For a large external value this writes a file.
        auto slotValue = [&](const EntityDescription& e, int slot, const QVariant& v) -> QVariant {
            for (const auto& r : e.relationships()) {
                if (r.slot == slot)
                    return keyOf(v);
            }
            for (const auto& a : e.attributes()) {
                if (a.slot == slot)
                    return d->toStored(a, v, &newFiles);
            }
            return {};
        };
        // An empty name means there is nothing to write, as for a transient attribute. A null
        // attribute beside a name marks a relationship.
        auto columnOfSlot = [](const EntityDescription& e, int slot) -> std::pair<QString, const AttributeDescription*> {
            for (const auto& a : e.attributes()) {
                if (a.slot == slot)
                    return {a.isTransient ? QString() : a.columnName, &a};
            }
            for (const auto& r : e.relationships()) {
                if (r.slot == slot)
                    return {r.columnName, nullptr};
            }
            return {};
        };

        // Recorded before the rows, as each change names the number of its transaction.
        const qint64 transaction = d->recordTransaction(request.author, request.contextName);

        for (const auto& ins : request.inserts) {
            const EntityDescription& e = *ins.temporaryID.entity();
            const ObjectID id = result.permanentIDs.value(ins.temporaryID);
            const EntityLayout& layout = d->layout(e);
            Statement st = d->prepare(layout.insertSQL);
            st.bind(1, QVariant(id.primaryKey()));
            st.bind(2, QVariant(qint64(e.entityNumber())));
            st.bind(3, QVariant(qint64(1)));
            int index = 4;
            static const QVariant none;
            const auto insertedValue = [&](int slot) -> const QVariant& {
                // A list of values shorter than the number of slots counts as null for the rest.
                return slot < ins.values.size() ? ins.values.at(slot) : none;
            };
            for (const auto& c : layout.columns) {
                const QVariant& v = insertedValue(c.slot);
                st.bind(index++, c.attribute ? d->toStored(*c.attribute, v, &newFiles) : keyOf(v));
            }
            for (const auto* a : layout.folded)
                st.bind(index++, detail::foldedValue(insertedValue(a->slot)));
            for (const auto* a : layout.lengths)
                st.bind(index++, detail::lengthValue(insertedValue(a->slot)));
            for (const auto* a : layout.sortKeys)
                st.bind(index++, detail::sortKeyValue(insertedValue(a->slot), d->sortKeyGeneration));
            st.run();
            result.inserted << id;
            d->recordChange(transaction, HistoryChangeType::Insert, id, {}, {});
        }

        QList<ObjectID> conflicts;
        result.updates.resize(request.updates.size());
        for (size_t i = 0; i < request.updates.size(); ++i) {
            const auto& up = request.updates[i];
            const EntityDescription& e = *up.id.entity();
            auto& outcome = result.updates[i];
            // Stored versions start at 1 with the insert, so -1 can stand for a row that is not
            // there.
            qint64 storedVersion = -1;
            {
                Statement st = d->prepare(QStringLiteral("SELECT Z_OPT FROM %1 WHERE Z_PK = ?").arg(e.tableName()));
                st.bind(1, QVariant(up.id.primaryKey()));
                if (st.step())
                    storedVersion = st.int64(0);
            }
            if (storedVersion < 0) {
                if (request.mergePolicy == MergePolicy::Error)
                    conflicts << up.id;
                // The object is not inserted again. Under the Error policy this is a conflict as
                // well; under the others the caller learns of it through this flag alone.
                outcome.goneFromStore = true;
                continue;
            }
            // `write` says which slots go to the store, `outcome.values` what the object holds
            // afterwards. Merging may change the two independently: a value taken over from the
            // store needs no writing.
            QVector<bool> write = up.dirty;
            outcome.values = up.values;
            // Equal versions mean that the row has not been saved since the object read it, so the
            // changed slots can be written without a merge.
            if (storedVersion != up.version) {
                if (request.mergePolicy == MergePolicy::Error) {
                    conflicts << up.id;
                    continue;
                }
                // The row was found a moment ago in this same transaction, so the result is there
                // and can be dereferenced.
                const auto stored = d->loadRow(e, up.id.primaryKey());
                switch (request.mergePolicy) {
                case MergePolicy::MergeByPropertyObjectTrump:
                    // Changed slots win over the store, the others take the store's value. If the
                    // object changed slot 1 and another save changed slot 2, both changes survive.
                    for (int s = 0; s < e.slotCount(); ++s) {
                        if (!up.dirty.value(s))
                            outcome.values[s] = stored->values[s];
                    }
                    break;
                case MergePolicy::MergeByPropertyStoreTrump:
                    for (int s = 0; s < e.slotCount(); ++s) {
                        // The snapshot is what the object had read. A store value that differs
                        // from it was changed by another save and wins, even over a change of the
                        // object's own, which is then not written.
                        const bool storeChanged = stored->values[s] != up.snapshot.value(s);
                        if (!up.dirty.value(s) || storeChanged) {
                            outcome.values[s] = stored->values[s];
                            write[s] = false;
                        }
                    }
                    break;
                case MergePolicy::Overwrite:
                    // Also writes slots the object did not change when the store now differs from
                    // it, so that the row ends up as the object holds it.
                    for (int s = 0; s < e.slotCount(); ++s)
                        write[s] = write[s] || stored->values[s] != up.values.value(s);
                    break;
                case MergePolicy::Rollback:
                    // The store's row stays as it is.
                    outcome.values = stored->values;
                    outcome.version = storedVersion;
                    // Leaves the switch and the rest of the loop body: nothing is written, the
                    // version does not rise, and the history gets no entry for this object.
                    continue;
                case MergePolicy::Error: break;
                }
            }
            QStringList sets;
            QVariantList values;
            QStringList changed;
            for (int s = 0; s < e.slotCount(); ++s) {
                if (!write.value(s))
                    continue;
                const auto [column, attribute] = columnOfSlot(e, s);
                if (column.isEmpty())
                    continue;
                if (attribute && attribute->allowsExternalBinaryDataStorage) {
                    // The old file is only noted here. It is deleted after the commit, because
                    // after a rollback the row would still name it.
                    const QString old = Impl::externalIdentifier(d->rawColumn(e, column, up.id.primaryKey()));
                    if (!old.isEmpty())
                        oldFiles << old;
                }
                sets << column + QStringLiteral(" = ?");
                values << slotValue(e, s, outcome.values.value(s));
                // Folded text, length and sort key are set in the same UPDATE as the value they
                // come from, so they cannot fall behind it. Each adds one term and one value, in
                // step, as both lists are bound by position.
                if (attribute && attribute->foldedForSearch) {
                    sets << detail::foldedColumnName(*attribute) + QStringLiteral(" = ?");
                    values << detail::foldedValue(outcome.values.value(s));
                }
                if (attribute && detail::keepsLength(e, *attribute)) {
                    sets << detail::lengthColumnName(*attribute) + QStringLiteral(" = ?");
                    values << detail::lengthValue(outcome.values.value(s));
                }
                if (attribute && attribute->sortedByCollation) {
                    sets << detail::sortKeyColumnName(*attribute) + QStringLiteral(" = ?");
                    values << detail::sortKeyValue(outcome.values.value(s), d->sortKeyGeneration);
                }
            }
            for (const auto& k : up.changedKeys)
                changed << k;
            // Rises by one from the stored version, not from the object's: with 7 in the store and
            // 5 in the object it becomes 8. It is set each time, so the SET list is not empty when
            // just transient slots were changed.
            outcome.version = storedVersion + 1;
            sets << QStringLiteral("Z_OPT = ?");
            values << QVariant(outcome.version) << QVariant(up.id.primaryKey());
            Statement st = d->prepare(QStringLiteral("UPDATE %1 SET %2 WHERE Z_PK = ?").arg(e.tableName(), sets.join(QStringLiteral(", "))));
            st.bindAll(values);
            st.run();
            result.updated << up.id;
            d->recordChange(transaction, HistoryChangeType::Update, up.id, changed, {});
        }

        for (const auto& del : request.deletes) {
            const EntityDescription& e = *del.id.entity();
            qint64 storedVersion = -1;
            {
                Statement st = d->prepare(QStringLiteral("SELECT Z_OPT FROM %1 WHERE Z_PK = ?").arg(e.tableName()));
                st.bind(1, QVariant(del.id.primaryKey()));
                if (st.step())
                    storedVersion = st.int64(0);
            }
            if (storedVersion < 0)
                continue;  // already gone
            // Under the other policies the row is deleted whatever version it has reached.
            if (storedVersion != del.version && request.mergePolicy == MergePolicy::Error) {
                conflicts << del.id;
                continue;
            }
            QVariantMap tombstone;
            for (const auto& a : e.attributes()) {
                if (a.allowsExternalBinaryDataStorage && !a.isTransient) {
                    const QString old = Impl::externalIdentifier(d->rawColumn(e, a.columnName, del.id.primaryKey()));
                    if (!old.isEmpty())
                        oldFiles << old;
                }
                // The values come from the request and not from the row, so they are the ones the
                // deleting context held.
                if (a.preservesValueInHistoryOnDeletion && del.values.value(a.slot).isValid())
                    tombstone.insert(a.name, del.values.value(a.slot));
            }
            Statement st = d->prepare(QStringLiteral("DELETE FROM %1 WHERE Z_PK = ?").arg(e.tableName()));
            st.bind(1, QVariant(del.id.primaryKey()));
            st.run();
            result.deleted << del.id;
            d->recordChange(transaction, HistoryChangeType::Delete, del.id, {}, tombstone);
        }

        // Thrown inside the try block, so that the rollback also undoes the rows that were written
        // without a conflict.
        if (!conflicts.isEmpty()) {
            QStringList uris;
            for (const auto& id : conflicts)
                uris << id.uriString();
            Error e = objectStoreError(ObjectStoreError::MergeConflict,
                                       QStringLiteral("Could not merge changes: %1 object(s) changed in the store.").arg(conflicts.size()));
            e.setUserInfoValue(ConflictListKey, uris);
            throw e;
        }
        // Comes after the check for conflicts and before the commit, so rows and history become
        // visible together.
        d->writeChanges();
        d->exec(QStringLiteral("COMMIT"));
        result.token = HistoryToken(uuid, transaction);
        d->lastSave = std::chrono::steady_clock::now().time_since_epoch().count();
        if (!deferred.isEmpty()) {
            // Lowered after the commit only. A rollback would undo the lowered mark in
            // Z_SEARCHINDEX, and the flag has to agree with it.
            for (const EntityDescription* e : std::as_const(deferred))
                d->searchIndexes[e].built = false;
            d->startSearchIndexBuild();
        }
    } catch (...) {
        sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
        // After the rollback no row names the files this save wrote.
        d->removeFiles(newFiles);
        throw;
    }
    // The commit stands, and the replaced and deleted rows no longer name these files.
    d->removeFiles(oldFiles);
    return result;
}

// --- history ------------------------------------------------------------------

HistoryToken PersistentStoreCoordinator::currentHistoryToken() const
{
    std::lock_guard lock(d->mutex);
    if (!d->db)
        return {};
    Statement st = d->prepare(QStringLiteral("SELECT IFNULL(MAX(Z_PK), 0) FROM ATRANSACTION"));
    st.step();
    // When the history has been deleted, the table may be empty and give 0. With a floor of 120
    // the token is then 120 and not 0, which fetchHistory() would refuse as too old.
    return HistoryToken(d->uuid, std::max(st.int64(0), d->historyFloor()));
}

QList<HistoryTransaction> PersistentStoreCoordinator::fetchHistory(const HistoryToken& after) const
{
    std::lock_guard lock(d->mutex);
    if (!d->db)
        throw objectStoreError(ObjectStoreError::PersistentStoreOpen, QStringLiteral("The store is not loaded."));
    // A null token, or one of another store, reads all the history that is kept.
    qint64 from = 0;
    if (!after.isNull() && after.storeIdentifier() == d->uuid) {
        from = after.transactionNumber();
        // With transactions up to 120 deleted, a token of 119 has missed one that no longer exists
        // and is refused. A token of 120 is still good, since it asks only for what came later.
        if (from < d->historyFloor())
            throw objectStoreError(ObjectStoreError::HistoryTokenExpired, QStringLiteral("The history token is older than the kept history."));
    }
    QList<HistoryTransaction> out;
    // From the transaction number to its place in `out`, so that the changes of all transactions
    // can be read in one query and handed out as they come.
    QHash<qint64, int> index;
    {
        Statement st = d->prepare(QStringLiteral("SELECT Z_PK, ZTIMESTAMP, ZAUTHOR, ZCONTEXTNAME FROM ATRANSACTION WHERE Z_PK > ? ORDER BY Z_PK"));
        st.bind(1, QVariant(from));
        while (st.step()) {
            HistoryTransaction t;
            t.token = HistoryToken(d->uuid, st.int64(0));
            t.timestamp = detail::dateFromStored(st.scalar(1).toDouble());
            t.author = st.scalar(2).toString();
            t.contextName = st.scalar(3).toString();
            index.insert(st.int64(0), int(out.size()));
            out << t;
        }
    }
    if (out.isEmpty())
        return out;
    Statement st = d->prepare(QStringLiteral("SELECT ZTRANSACTIONID, ZCHANGETYPE, ZENTITY, ZENTITYPK, ZCOLUMNS, ZTOMBSTONE FROM ACHANGE WHERE ZTRANSACTIONID > ? ORDER BY Z_PK"));
    st.bind(1, QVariant(from));
    while (st.step()) {
        const auto it = index.constFind(st.int64(0));
        const EntityDescription* e = m_model->entityWithNumber(int(st.int64(2)));
        // A change of an entity the model no longer has, or of a transaction not listed above, is
        // passed over.
        if (it == index.cend() || !e)
            continue;
        HistoryChange c;
        c.changedObjectID = ObjectID::permanent(e, d->uuid, st.int64(3));
        c.changeType = static_cast<HistoryChangeType>(st.int64(1));
        const QString cols = st.scalar(4).toString();
        if (!cols.isEmpty())
            c.updatedProperties = cols.split(u',');
        c.tombstone = decodeTombstone(st.scalar(5).toByteArray());
        out[*it].changes << c;
    }
    return out;
}

// Deletes up to and including the transaction of the token. A null token stands for all history,
// and one of another store deletes nothing.
void PersistentStoreCoordinator::deleteHistory(const HistoryToken& before)
{
    std::lock_guard lock(d->mutex);
    if (!d->db)
        return;
    qint64 through = 0;
    if (before.isNull()) {
        Statement st = d->prepare(QStringLiteral("SELECT IFNULL(MAX(Z_PK), 0) FROM ATRANSACTION"));
        st.step();
        through = st.int64(0);
    } else if (before.storeIdentifier() == d->uuid) {
        through = before.transactionNumber();
    } else {
        return;
    }
    d->beginWrite();
    try {
        Statement a = d->prepare(QStringLiteral("DELETE FROM ACHANGE WHERE ZTRANSACTIONID <= ?"));
        a.bind(1, QVariant(through));
        a.run();
        Statement b = d->prepare(QStringLiteral("DELETE FROM ATRANSACTION WHERE Z_PK <= ?"));
        b.bind(1, QVariant(through));
        b.run();
        // The floor only rises. It is saved in the transaction that deletes, and it is what lets
        // fetchHistory() tell a token that has missed something from one that is merely old.
        if (through > d->historyFloor()) {
            d->metadata.insert(QStringLiteral("VelmoHistoryDeletedThrough"), through);
            d->writeMetadata();
        }
        d->exec(QStringLiteral("COMMIT"));
    } catch (...) {
        sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Sets the same values on each row that matches, without comparing versions. The version of each
// row rises, so a context that still holds the old one meets a conflict or a merge when it saves.
// Names and types are checked before the lock is taken. The transaction is recorded and announced
// even when no row matches.
QList<ObjectID> PersistentStoreCoordinator::executeBatchUpdate(const QString& entityName, const Predicate& predicate,
                                                               const QVariantMap& values, const QString& author,
                                                               ReplacedExternalFiles replaced)
{
    const EntityDescription* e = m_model->entityNamed(entityName);
    if (!e)
        throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("Unknown entity %1").arg(entityName));
    std::vector<const AttributeDescription*> attributes;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const auto* a = e->attributeNamed(it.key());
        if (!a || a->isTransient)
            throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("%1 is not a stored attribute of %2").arg(it.key(), entityName));
        if (it.value().isValid()) {
            // The same type check as a predicate value.
            Predicate::comparison(a->name, Predicate::Operator::Equal, it.value()).validate(*e);
        }
        attributes.push_back(a);
    }
    QList<ObjectID> changed;
    HistoryToken token;
    {
        std::lock_guard lock(d->mutex);
        if (!d->db)
            throw objectStoreError(ObjectStoreError::PersistentStoreOpen, QStringLiteral("The store is not loaded."));
        const detail::CompiledPredicate compiled = detail::compilePredicate(predicate, *e, d->uuid);
        QStringList newFiles, oldFiles;
        d->beginWrite();
        d->pendingChanges.clear();
        try {
            // The keys are collected before the first update, which may change whether a row
            // matches the predicate.
            std::vector<qint64> keys;
            {
                Statement st = d->prepare(QStringLiteral("SELECT t0.Z_PK FROM %1 t0%2 WHERE %3 ORDER BY t0.Z_PK").arg(e->tableName(), compiled.joins, compiled.where));
                st.bindAll(compiled.bindings);
                while (st.step())
                    keys.push_back(st.int64(0));
            }
            const qint64 transaction = d->recordTransaction(author, QString());
            QStringList sets;
            QStringList names;
            // The terms built here and the values bound for each row below have to run through the
            // same attributes and the same tests in the same order.
            for (const auto* a : attributes) {
                sets << a->columnName + QStringLiteral(" = ?");
                if (a->foldedForSearch)
                    sets << detail::foldedColumnName(*a) + QStringLiteral(" = ?");
                if (detail::keepsLength(*e, *a))
                    sets << detail::lengthColumnName(*a) + QStringLiteral(" = ?");
                if (a->sortedByCollation)
                    sets << detail::sortKeyColumnName(*a) + QStringLiteral(" = ?");
                names << a->name;
            }
            sets << QStringLiteral("Z_OPT = Z_OPT + 1");
            for (qint64 key : keys) {
                QVariantList binds;
                for (const auto* a : attributes) {
                    if (a->allowsExternalBinaryDataStorage) {
                        const QString old = Impl::externalIdentifier(d->rawColumn(*e, a->columnName, key));
                        if (!old.isEmpty())
                            oldFiles << old;
                    }
                    // Converted anew for each row, so a large value gets a file of its own per
                    // row. With a shared file, replacing the value of one row would delete the
                    // file the others still name.
                    binds << d->toStored(*a, values.value(a->name), &newFiles);
                    if (a->foldedForSearch)
                        binds << detail::foldedValue(values.value(a->name));
                    if (detail::keepsLength(*e, *a))
                        binds << detail::lengthValue(values.value(a->name));
                    if (a->sortedByCollation)
                        binds << detail::sortKeyValue(values.value(a->name), d->sortKeyGeneration);
                }
                binds << QVariant(key);
                Statement st = d->prepare(QStringLiteral("UPDATE %1 SET %2 WHERE Z_PK = ?").arg(e->tableName(), sets.join(QStringLiteral(", "))));
                st.bindAll(binds);
                st.run();
                const ObjectID id = ObjectID::permanent(e, d->uuid, key);
                d->recordChange(transaction, HistoryChangeType::Update, id, names, {});
                changed << id;
            }
            d->writeChanges();
            d->exec(QStringLiteral("COMMIT"));
            token = HistoryToken(d->uuid, transaction);
        } catch (...) {
            sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
            d->removeFiles(newFiles);
            throw;
        }
        // With any other choice the replaced files stay where they are, and no row names them
        // through this attribute any more.
        if (replaced == ReplacedExternalFiles::Remove)
            d->removeFiles(oldFiles);
    }
    // Outside the block, because distributeSave() takes the store's lock again to read the
    // identifier and the URL. Without ID changes no context is asked to merge; just the
    // notification goes out, with the token.
    distributeSave(nullptr, {}, token);
    return changed;
}

void PersistentStoreCoordinator::registerContext(const std::shared_ptr<ManagedObjectContext>& context)
{
    std::lock_guard lock(d->contextsMutex);
    d->contexts.erase(std::remove_if(d->contexts.begin(), d->contexts.end(), [](const auto& w) { return w.expired(); }),
                      d->contexts.end());
    d->contexts.push_back(context);
}

void PersistentStoreCoordinator::distributeSave(const ManagedObjectContext* source, const QVariantMap& idChanges,
                                                const HistoryToken& token)
{
    if (!idChanges.isEmpty()) {
        // The targets are gathered under the lock and posted to after it is released, so no
        // executor is called while it is held. The source is passed over, as the changes are its
        // own.
        std::vector<std::shared_ptr<ManagedObjectContext>> targets;
        {
            std::lock_guard lock(d->contextsMutex);
            for (const auto& w : d->contexts) {
                auto c = w.lock();
                if (c && c.get() != source && c->automaticallyMergesChangesFromParent())
                    targets.push_back(std::move(c));
            }
        }
        for (const auto& c : targets) {
            // The queued work holds the context weakly: one that is released before its turn is
            // not kept alive for the merge. Each merge runs on the context's own executor.
            std::weak_ptr<ManagedObjectContext> weak = c;
            c->executor()->post([weak, idChanges] {
                if (auto ctx = weak.lock())
                    ctx->mergeChanges(idChanges);
            });
        }
    }
    QVariantMap info{{ObjectStoreNotification::StoreUUIDKey, storeIdentifier()},
                     {ObjectStoreNotification::StoreURLKey, storeURL()}};
    // The token is left out when it is null, so observers have to allow for its absence.
    if (!token.isNull())
        info.insert(ObjectStoreNotification::HistoryTokenKey, QVariant::fromValue(token));
    NotificationCenter::defaultCenter().post(ObjectStoreNotification::RemoteChange, this, info);
}

} // namespace platform
