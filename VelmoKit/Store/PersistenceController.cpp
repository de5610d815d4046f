#include "VelmoKit/Store/PersistenceController.h"

#include "Cumulet/SyncableChangeStamper.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/Url.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "VelmoKit/Store/AppGroup.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

VELMO_LOGGING_CATEGORY(lcPersistence, "app.velmo.Velmo.Persistence")

using namespace platform;

namespace {

const QString kDocuments = QStringLiteral("Documents");

void configure(ManagedObjectContext& context)
{
    context.setAutomaticallyMergesChangesFromParent(true);
    context.setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
    setAutomaticallySetsNeedsSyncOnSave(context, true);
}

// Makes an empty store file readable by its owner only; SQLite gives its
// journal files the store file's mode.
void makePrivateFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
    ::chmod(name.constData(), 0600);
}

// A damaged store opens, then fails every save: check it before loading.
// Read-only, so a damaged file stays exactly as it was.
void checkStoreIntegrity(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st{};
    if (::stat(name.constData(), &st) != 0 || st.st_size == 0)
        return;
    // Without a write-ahead log beside it the file is all there is: opened as
    // immutable, SQLite creates no -wal and -shm files for the check. A log
    // that holds pages is read, as the store needs it.
    struct stat logInfo{};
    const bool hasLog = ::stat(QFile::encodeName(path + QStringLiteral("-wal")).constData(), &logInfo) == 0 && logInfo.st_size > 0;
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded() + (hasLog ? QByteArray() : QByteArrayLiteral("?immutable=1"));
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    QString problem;
    if (rc == SQLITE_OK)
        rc = platform::addStoreCollations(db);
    if (rc == SQLITE_OK) {
        // One pass over the file: a small cache, not 2 MB of fresh pages.
        sqlite3_exec(db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                const QString text = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
                // The first finding, without SQLite's "*** in database main ***" header.
                for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
                    if (line != QLatin1String("ok") && !line.startsWith(QLatin1String("***")) && problem.isEmpty())
                        problem = line.trimmed();
                }
            }
            if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
        sqlite3_finalize(statement);
    }
    // Only damage stops here; a store that is locked or cannot be opened is
    // left to the load, which reports it.
    const int primary = rc & 0xff;
    if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && problem.isEmpty())
        problem = QString::fromUtf8(sqlite3_errmsg(db));
    const int extended = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    if (problem.isEmpty())
        return;
    qCCritical(lcPersistence, "The store failed its integrity check: %s: %s", qUtf8Printable(path), qUtf8Printable(problem));
    Error e = objectStoreError(ObjectStoreError::PersistentStoreOpen,
                               QStringLiteral("The history store %1 is damaged (%2).").arg(path, problem));
    e.setUserInfoValue(Error::FilePathKey, path);
    e.setUserInfoValue(SQLiteErrorCodeKey, rc != SQLITE_OK ? extended : SQLITE_CORRUPT);
    throw e;
}

// The store file as the last clean close left it, kept beside the store:
// ".<name>_SUPPORT/CleanClose".
QString cleanCloseMarkerPath(const QString& storePath)
{
    const QFileInfo info(storePath);
    return QDir(info.absolutePath()).filePath(QStringLiteral(".%1_SUPPORT/CleanClose").arg(info.completeBaseName()));
}

// Device, inode, size, modification and change times of the store file;
// empty when it cannot be examined or when a write-ahead log is left.
QByteArray storeFileIdentity(const QString& storePath)
{
    struct stat wal{};
    if (::stat(QFile::encodeName(storePath + QStringLiteral("-wal")).constData(), &wal) == 0 && wal.st_size > 0)
        return {};
    struct stat st{};
    if (::stat(QFile::encodeName(storePath).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return QByteArray::number(qulonglong(st.st_dev)) + ' ' + QByteArray::number(qulonglong(st.st_ino)) + ' '
        + QByteArray::number(qlonglong(st.st_size)) + ' ' + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qlonglong(st.st_mtim.tv_nsec)) + ' ' + QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.'
        + QByteArray::number(qlonglong(st.st_ctim.tv_nsec));
}

// True when the store file is exactly as the last clean close left it.
bool isAsCleanlyClosed(const QString& storePath)
{
    QFile file(cleanCloseMarkerPath(storePath));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray identity = storeFileIdentity(storePath);
    return !identity.isEmpty() && file.read(256) == identity;
}

// Runs from the destructor, possibly at exit, when logging may be gone: a
// marker that cannot be written only means the next load checks the store.
void writeCleanCloseMarker(const QString& storePath)
{
    const QByteArray identity = storeFileIdentity(storePath);
    if (identity.isEmpty())
        return;
    QFile file(cleanCloseMarkerPath(storePath));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(identity) != identity.size()) {
        file.close();
        file.remove();
    }
}

} // namespace

AppGroupPersistentContainer::AppGroupPersistentContainer(const QString& name,
                                                         std::shared_ptr<const ManagedObjectModel> model)
    : PersistentContainer(name, std::move(model), QDir(defaultDirectoryURL()).filePath(name + QStringLiteral(".sqlite")))
{
}

QString AppGroupPersistentContainer::defaultDirectoryURL()
{
    if (auto custom = UserDefaults::standard().string(customDocumentsURLKey)) {
        const auto url = Url::parse(*custom);
        if (url && url->isFileUrl()) {
            const QString base = url->standardizedPath();
            const QString folder = QDir(base).filePath(kDocuments);
            if (QFileInfo(base).isDir() && !QFileInfo::exists(folder))
                paths::makePrivateDirectory(folder);
            return QDir::cleanPath(folder);
        }
        qCWarning(lcPersistence, "Ignoring \"%s\": not a file URL: %s", qUtf8Printable(customDocumentsURLKey),
                  qUtf8Printable(*custom));
    }
    const QString folder = QDir(paths::appGroupContainer(appGroupIdentifier())).filePath(kDocuments);
    if (!QFileInfo::exists(folder))
        paths::makePrivateDirectory(folder);
    return folder;
}

PersistenceController& PersistenceController::shared()
{
    static PersistenceController controller;
    return controller;
}

PersistenceController::PersistenceController(const QString& name)
    : m_container(std::make_unique<AppGroupPersistentContainer>(name, velmoModel()))
{
}

PersistenceController::PersistenceController(const QString& name, const QString& storePath)
    : PersistenceController(name)
{
    m_container->setStorePath(storePath);
}

PersistenceController::~PersistenceController()
{
    m_closing = true;
    waitForBackgroundWork();
    const QString path = m_container->storePath();
    const bool loaded = m_container->isLoaded();
    m_container.reset();
    // Only when SQLite has closed the file (no write-ahead log is left):
    // a context still holding the store keeps it open.
    if (loaded && path != QLatin1String("/dev/null"))
        writeCleanCloseMarker(path);
}

PersistenceController& PersistenceController::preview()
{
    static PersistenceController* controller = [] {
        auto* c = new PersistenceController(QStringLiteral("Velmo"), QStringLiteral("/dev/null"));
        try {
            c->m_container->loadPersistentStores();
        } catch (const Error& e) {
            qFatal("Unable to load in-memory store: %s", qUtf8Printable(e.localizedDescription()));
        }
        auto& ctx = *c->viewContext();
        ctx.setAutomaticallyMergesChangesFromParent(true);
        auto list = [&](const QString& name, int type, int style, std::optional<int> weight) {
            auto l = ctx.insertNewObject(PasteList::entityName);
            l->setValue(QStringLiteral("name"), name);
            l->setValue(QStringLiteral("listType"), type);
            l->setValue(QStringLiteral("listStyle"), style);
            if (weight)
                l->setValue(QStringLiteral("sortWeight"), *weight);
            return l;
        };
        list(QStringLiteral("All"), -1, 1, -1);
        list(QStringLiteral("📌"), 0, 1, 0);
        list(QStringLiteral("Company"), 0, 1, 1);
        auto grid = list(QStringLiteral("Grid List"), 0, 2, std::nullopt);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 100; ++i) {
            auto item = ctx.insertNewObject(PasteItem::entityName);
            item->setValue(QStringLiteral("text"), QStringLiteral("Hello world %1").arg(i));
            item->setValue(QStringLiteral("timestamp"), now);
            item->setToOne(QStringLiteral("list"), grid);
        }
        try {
            ctx.save();
        } catch (const Error& e) {
            qFatal("Unable to create preview store: %s", qUtf8Printable(e.localizedDescription()));
        }
        return c;
    }();
    return *controller;
}

void PersistenceController::checkStoreFolder() const
{
    const QString path = m_container->storePath();
    if (path == QLatin1String("/dev/null"))
        return;
    const QString folder = QFileInfo(path).absolutePath();
    if (const QFileInfo info(folder); !info.isDir()) {
        // A file (or a link to one) where the folder should be is not a missing folder.
        const QString problem = info.exists() || info.isSymLink()
            ? QStringLiteral("The store folder %1 is not a folder but a file.").arg(folder)
            : QStringLiteral("The store folder %1 does not exist.").arg(folder);
        Error e = objectStoreError(ObjectStoreError::PersistentStoreOpen, problem);
        e.setUserInfoValue(Error::FilePathKey, path);
        throw e;
    }
}

void PersistenceController::prepareLoad()
{
    checkStoreFolder();
    const QString path = m_container->storePath();
    if (path == QLatin1String("/dev/null"))
        return;
    // The check reads the whole file. A store exactly as this program left
    // it at a clean close was checked when that session began and written
    // only through SQLite since; any other store is checked.
    m_lastCloseWasClean = isAsCleanlyClosed(path);
    if (!m_lastCloseWasClean)
        checkStoreIntegrity(path);
    makePrivateFile(path);
    const QFileInfo info(path);
    paths::makePrivateDirectory(QDir(info.absolutePath()).filePath(QStringLiteral(".%1_SUPPORT").arg(info.completeBaseName())));
}

void PersistenceController::finishLoad()
{
    // Loaded: only a clean close of this session marks the store again.
    if (m_container->storePath() != QLatin1String("/dev/null"))
        QFile::remove(cleanCloseMarkerPath(m_container->storePath()));
    qCInfo(lcPersistence, "Loaded persistent store: %s", qUtf8Printable(m_container->storePath()));
    auto& view = *m_container->viewContext();
    configure(view);
    if (m_afterFirstLoad)
        m_afterFirstLoad(*m_container);
}

QCoro::Task<void> PersistenceController::setupContainer(bool loadAsynchronously)
{
    if (m_container->isLoaded())
        co_return;
    prepareLoad();
    if (loadAsynchronously)
        co_await m_container->loadPersistentStoresAsync();
    else
        m_container->loadPersistentStores();
    finishLoad();
}

void PersistenceController::setupContainerAndWait()
{
    if (m_container->isLoaded())
        return;
    prepareLoad();
    m_container->loadPersistentStores();
    finishLoad();
}

void PersistenceController::runInBackground(std::function<void(const std::atomic<bool>& closing)> job)
{
    std::lock_guard lock(m_backgroundMutex);
    m_background.emplace_back([this, job = std::move(job)] { job(m_closing); });
}

void PersistenceController::waitForBackgroundWork()
{
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_backgroundMutex);
            threads.swap(m_background);
        }
        if (threads.empty())
            return;
        for (std::thread& thread : threads)
            thread.join();
    }
}

ContextPtr PersistenceController::newBackgroundContext()
{
    ContextPtr context = m_container->newBackgroundContext();
    configure(*context);
    return context;
}

void PersistenceController::performBackgroundContext(std::function<void(ManagedObjectContext&)> block)
{
    ContextPtr context = newBackgroundContext();
    context->executor()->post([context, block = std::move(block)] {
        block(*context);
        context->processPendingChanges();
    });
}

void PersistenceController::save()
{
    auto& view = *m_container->viewContext();
    if (view.hasChanges())
        view.save();
}

void PersistenceController::emptyObjects(const QString& entityName, ManagedObjectContext& context)
{
    QList<ObjectPtr> objects;
    try {
        objects = context.fetch(FetchRequest(entityName));
    } catch (const Error&) {
        return;
    }
    for (const auto& o : objects)
        context.deleteObject(o);
}
