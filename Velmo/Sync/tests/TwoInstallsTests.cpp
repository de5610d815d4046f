// Two installs of Velmo, each with its own home, store and X display (so each
// has its own clipboard), syncing through one folder location. Install A runs
// on this test's display, where the test owns the clipboard; install B runs
// on a private display of its own. What B holds is read from its store file,
// read-only, while it runs.

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "TestSupport/X11TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <unistd.h>
#include <optional>

namespace {

const QString kProgram = QStringLiteral(VELMO_PROGRAM);
const QString kAppGroup = QStringLiteral(VELMO_APP_GROUP);
const QString kWithX11 = QStringLiteral(VELMO_WITH_X11);
// Presses Return in Velmo's alert on $DISPLAY once it is shown.
const QString kAnswerAlert = QStringLiteral(VELMO_ANSWER_ALERT);

// Sync rounds cross two processes and a folder watch: generous, as the machine may be busy.
constexpr int kSyncTimeoutMs = 120000;

// Rows of a query on a store file opened read-only; none when it cannot be read now.
std::optional<QList<QStringList>> query(const QString& path, const QString& sql)
{
    if (!QFile::exists(path))
        return std::nullopt;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    std::optional<QList<QStringList>> rows;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK) {
        rows.emplace();
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            QStringList row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                row.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))));
            rows->append(row);
        }
        if (rc != SQLITE_DONE)
            rows.reset();
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// One install: a home of its own and Velmo running in it.
class Install {
public:
    // On its own display, `answersPrompts` lets answer() press Return in
    // Velmo's alert there, as its user would.
    Install(const QString& name, const QString& cloudFolder, bool ownDisplay, bool answersPrompts = false)
        : m_name(name)
        , m_answersPrompts(answersPrompts)
        , m_ownDisplay(ownDisplay)
    {
        const QString home = m_home.path();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("VELMO_CLOUD_FOLDER"), cloudFolder);
        env.insert(QStringLiteral("VELMO_UPDATE_FEED_URL"), QString());
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("app.velmo.Velmo.*.info=true;app.velmo.Velmo.Stratova.info=true"));
        env.remove(QStringLiteral("VELMO_TEST_APP"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
    }
    ~Install() { stop(); }

    void start()
    {
        m_output.clear();
        m_pid = 0;
        if (m_ownDisplay && m_answersPrompts) {
            // Velmo in the background; each line read answers its alert once it is up.
            m_process.start(kWithX11, {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                       QStringLiteral("\"$0\" & echo \"velmo-pid $!\"; "
                                                      "while read -r line; do \"$1\" && echo answered; done; wait"),
                                       kProgram, kAnswerAlert});
        } else if (m_ownDisplay) {
            // The shell tells Velmo's process id, then becomes Velmo.
            m_process.start(kWithX11, {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                       QStringLiteral("echo \"velmo-pid $$\"; exec \"$0\""), kProgram});
        } else {
            m_process.start(kProgram, {});
        }
    }

    // Ends Velmo as the session does, and waits for it.
    bool stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        const qint64 pid = velmoPid();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        if (m_answersPrompts)
            m_process.closeWriteChannel();
        const bool ended = testsupport::waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 30000);
        if (!ended) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    // Presses Return in Velmo's alert (its default button) once it shows.
    bool answer()
    {
        if (m_ownDisplay) {
            const qsizetype before = m_output.count("answered");
            m_process.write("answer\n");
            return testsupport::waitUntil([&] { return m_output.count("answered") > before; }, kSyncTimeoutMs);
        }
        QProcess answering;
        answering.start(kAnswerAlert, {});
        return testsupport::waitUntil([&] { return answering.state() == QProcess::NotRunning; }, kSyncTimeoutMs)
            && answering.exitStatus() == QProcess::NormalExit && answering.exitCode() == 0;
    }

    bool waitFor(const QString& text, int timeoutMs = kSyncTimeoutMs)
    {
        return testsupport::waitUntil([&] { return m_output.contains(text.toUtf8()) || m_process.state() == QProcess::NotRunning; },
                                      timeoutMs)
            && m_output.contains(text.toUtf8());
    }

    // Waits until `sql` on the store gives `expected`.
    bool waitForStore(const QString& sql, const QList<QStringList>& expected, int timeoutMs = kSyncTimeoutMs)
    {
        return testsupport::waitUntil([&] { return query(storePath(), sql) == expected; }, timeoutMs);
    }
    std::optional<QList<QStringList>> read(const QString& sql) const { return query(storePath(), sql); }

    QString storePath() const
    {
        return m_home.path() + QStringLiteral("/.local/share/") + kAppGroup + QStringLiteral("/Documents/Velmo.sqlite");
    }
    const QByteArray& output() const { return m_output; }
    // Its items and the end of its output, for failure messages.
    std::string describe() const
    {
        QString items;
        if (const auto rows = query(storePath(), QStringLiteral("SELECT ZTEXT, ZCOPYCOUNT FROM ZPASTEITEM")))
            for (const QStringList& row : *rows)
                items += row.join(QLatin1String(" x")) + QLatin1Char('\n');
        return m_name.toStdString() + " holds:\n" + items.toStdString() + "and wrote:\n"
            + m_output.right(6000).toStdString();
    }

private:
    qint64 velmoPid()
    {
        if (!m_ownDisplay)
            return m_process.processId();
        const qsizetype at = m_output.indexOf("velmo-pid ");
        if (at < 0)
            return 0;
        return m_output.mid(at + 10, m_output.indexOf('\n', at) - at - 10).trimmed().toLongLong();
    }

    QString m_name;
    bool m_answersPrompts;
    bool m_ownDisplay;
    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_output;
    qint64 m_pid = 0;
};

const QString kReady = QStringLiteral("Loaded persistent store");
// The engine has its zone and subscription: sync runs.
const QString kSyncing = QStringLiteral("Subscribe change succeed");

// Changes a stopped install's store as an earlier session of it would have
// (saves are stamped for upload as Velmo's are).
void editStore(const QString& path, const std::function<void(platform::ManagedObjectContext&)>& edit)
{
    PersistenceController store(QStringLiteral("Velmo"), path);
    store.setupContainerAndWait();
    auto context = store.newBackgroundContext();
    context->performAndWait([&] {
        edit(*context);
        context->save();
    });
}

platform::ObjectPtr itemNamed(platform::ManagedObjectContext& context, const QString& text)
{
    platform::FetchRequest request = PasteItem::fetchRequest();
    request.predicate = platform::Predicate::parse(QStringLiteral("text == %@"), {text});
    return context.fetch(request).value(0);
}

platform::ObjectPtr newItem(platform::ManagedObjectContext& context, const QString& text,
                            const platform::ObjectPtr& list = nullptr)
{
    auto item = context.insertNewObject(PasteItem::entityName);
    item->setValue(QStringLiteral("text"), text);
    item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
    item->setToOne(QStringLiteral("list"), list);
    return item;
}

QString itemsWithText(const QString& text)
{
    return QStringLiteral("SELECT ZTEXT, ZCOPYCOUNT FROM ZPASTEITEM WHERE ZTEXT = '%1'").arg(text);
}

} // namespace

TEST(TwoInstalls, ACopyOnOneReachesTheOther)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    Install a(QStringLiteral("A"), cloud.path(), false);
    Install b(QStringLiteral("B"), cloud.path(), true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();

    // Text copied by another program on A's display, from its active window.
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    const QString text = QStringLiteral("copied on A ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(text);
    ASSERT_TRUE(a.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << a.describe();
    EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << b.describe();

    // Copied again: one item, copied twice, on both.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    ASSERT_TRUE(a.waitForStore(itemsWithText(QStringLiteral("something else")),
                               {{QStringLiteral("something else"), QStringLiteral("1")}}))
        << a.describe();
    QGuiApplication::clipboard()->setText(text);
    ASSERT_TRUE(a.waitForStore(itemsWithText(text), {{text, QStringLiteral("2")}})) << a.describe();
    EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("2")}})) << b.describe();

    // Each store keeps one All list of its own.
    const QString allLists = QStringLiteral("SELECT COUNT(*) FROM ZPASTELIST WHERE ZLISTTYPE = -1");
    EXPECT_EQ(a.read(allLists), (QList<QStringList>{{QStringLiteral("1")}}));
    EXPECT_EQ(b.read(allLists), (QList<QStringList>{{QStringLiteral("1")}}));

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// Changes made while an install was stopped reach the other once it runs;
// an item edited in both stopped stores ends as the later edit everywhere.
TEST(TwoInstalls, ChangesOfAnEarlierSessionReachTheOther)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    Install a(QStringLiteral("A"), cloud.path(), false);
    Install b(QStringLiteral("B"), cloud.path(), true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();
    ASSERT_TRUE(a.stop()) << a.describe();

    // First session: a list with its items, an item to edit and one to delete.
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        auto trip = c.insertNewObject(PasteList::entityName);
        trip->setValue(QStringLiteral("name"), QStringLiteral("Trip"));
        newItem(c, QStringLiteral("ticket"), trip);
        newItem(c, QStringLiteral("hotel"), trip);
        newItem(c, QStringLiteral("note"));
        newItem(c, QStringLiteral("scratch"));
    });
    a.start();
    const QString tripItems = QStringLiteral(
        "SELECT i.ZTEXT, IFNULL(l.ZNAME, '-') FROM ZPASTEITEM i LEFT JOIN ZPASTELIST l ON i.ZLIST = l.Z_PK "
        "WHERE i.ZTEXT IN ('ticket', 'hotel', 'note', 'scratch') ORDER BY i.ZTEXT");
    EXPECT_TRUE(b.waitForStore(tripItems, {{QStringLiteral("hotel"), QStringLiteral("Trip")},
                                           {QStringLiteral("note"), QStringLiteral("-")},
                                           {QStringLiteral("scratch"), QStringLiteral("-")},
                                           {QStringLiteral("ticket"), QStringLiteral("Trip")}}))
        << b.describe();

    // Second session: a title edited, an item taken out of its list, one deleted.
    ASSERT_TRUE(a.stop()) << a.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        itemNamed(c, QStringLiteral("note"))->setValue(QStringLiteral("title"), QStringLiteral("Renamed"));
        itemNamed(c, QStringLiteral("hotel"))->setToOne(QStringLiteral("list"), nullptr);
        c.deleteObject(itemNamed(c, QStringLiteral("scratch")));
    });
    a.start();
    EXPECT_TRUE(b.waitForStore(tripItems, {{QStringLiteral("hotel"), QStringLiteral("-")},
                                           {QStringLiteral("note"), QStringLiteral("-")},
                                           {QStringLiteral("ticket"), QStringLiteral("Trip")}}))
        << b.describe();
    EXPECT_TRUE(b.waitForStore(QStringLiteral("SELECT ZTITLE FROM ZPASTEITEM WHERE ZTEXT = 'note'"),
                               {{QStringLiteral("Renamed")}}))
        << b.describe();

    // Both stopped, the same item edited in each, B's edit later.
    ASSERT_TRUE(a.stop()) << a.describe();
    ASSERT_TRUE(b.stop()) << b.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        itemNamed(c, QStringLiteral("note"))->setValue(QStringLiteral("title"), QStringLiteral("from A"));
    });
    editStore(b.storePath(), [](platform::ManagedObjectContext& c) {
        itemNamed(c, QStringLiteral("note"))->setValue(QStringLiteral("title"), QStringLiteral("from B"));
    });
    a.start();
    b.start();
    const QString noteTitle = QStringLiteral("SELECT ZTITLE FROM ZPASTEITEM WHERE ZTEXT = 'note'");
    EXPECT_TRUE(a.waitForStore(noteTitle, {{QStringLiteral("from B")}})) << a.describe();
    EXPECT_TRUE(b.waitForStore(noteTitle, {{QStringLiteral("from B")}})) << b.describe();

    // Nothing doubled, and one All list each.
    const QString counts = QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM ZPASTEITEM), (SELECT COUNT(*) FROM ZPASTELIST WHERE ZNAME = 'Trip'), "
        "(SELECT COUNT(*) FROM ZPASTELIST WHERE ZLISTTYPE = -1)");
    const QList<QStringList> expected = {{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("1")}};
    EXPECT_TRUE(a.waitForStore(counts, expected)) << a.describe();
    EXPECT_TRUE(b.waitForStore(counts, expected)) << b.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// The location is given to another account while both run; each install asks,
// and "Merge into Current Account" (the alert's default) keeps everything:
// the new account ends with every item once, and so does each store.
TEST(TwoInstalls, AnAccountSwitchAnsweredWithMergeKeepsEverything)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    Install a(QStringLiteral("A"), cloud.path(), false);
    Install b(QStringLiteral("B"), cloud.path(), true, true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();
    ASSERT_TRUE(a.stop()) << a.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        newItem(c, QStringLiteral("first"));
        newItem(c, QStringLiteral("second"));
    });
    a.start();
    const QString items = QStringLiteral("SELECT ZTEXT FROM ZPASTEITEM ORDER BY ZTEXT");
    const QList<QStringList> both = {{QStringLiteral("first")}, {QStringLiteral("second")}};
    ASSERT_TRUE(b.waitForStore(items, both)) << b.describe();

    // The container's folder is the one that signals changes.
    QString folder;
    QDirIterator it(cloud.path(), {QStringLiteral("changes.signal")}, QDir::Files, QDirIterator::Subdirectories);
    if (it.hasNext())
        folder = QFileInfo(it.next()).absolutePath();
    ASSERT_FALSE(folder.isEmpty());
    platform::cloud::FolderCloud::switchAccount(folder);

    ASSERT_TRUE(a.answer()) << a.describe();
    ASSERT_TRUE(b.answer()) << b.describe();
    EXPECT_TRUE(a.waitForStore(items, both)) << a.describe();
    EXPECT_TRUE(b.waitForStore(items, both)) << b.describe();
    // The new account's database holds each item once: a third install sees two.
    Install c(QStringLiteral("C"), cloud.path(), true);
    c.start();
    EXPECT_TRUE(c.waitForStore(items, both)) << c.describe();

    EXPECT_TRUE(c.stop()) << c.describe();
    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}
