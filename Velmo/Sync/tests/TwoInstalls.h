#pragma once

// Two installs of Velmo, each with its own home, store and X display (so each
// has its own clipboard), syncing through one folder location. What an
// install holds is read from its store file, read-only, while it runs.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

namespace twoinstalls {

inline const QString kProgram = QStringLiteral(VELMO_PROGRAM);
inline const QString kAppGroup = QStringLiteral(VELMO_APP_GROUP);
inline const QString kWithX11 = QStringLiteral(VELMO_WITH_X11);
// Presses Return in Velmo's alert on $DISPLAY once it is shown.
inline const QString kAnswerAlert = QStringLiteral(VELMO_ANSWER_ALERT);

// Sync rounds cross two processes and a folder watch: generous, as the machine may be busy.
constexpr int kSyncTimeoutMs = 120000;

// Rows of a query on a store file opened read-only; none when it cannot be read now.
inline std::optional<QList<QStringList>> query(const QString& path, const QString& sql)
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

// Velmo has loaded its store (and handles the termination signal).
inline const QString kReady = QStringLiteral("Loaded persistent store");
// The engine has its zone and subscription: sync runs.
inline const QString kSyncing = QStringLiteral("Subscribe change succeed");

// One install: a home of its own and Velmo running in it.
class Install {
public:
    // On its own display, `answersPrompts` lets answer() press Return in
    // Velmo's alert there, as its user would. An empty `cloudFolder`: the
    // install syncs where its settings say (nowhere until a location is set).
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
        // Later starts: no welcome window.
        env.insert(QStringLiteral("firstLaunched"), QStringLiteral("true"));
        if (cloudFolder.isEmpty())
            env.remove(QStringLiteral("VELMO_CLOUD_FOLDER"));
        else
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

    // Sets a variable of Velmo's environment from the next start on.
    void setEnvironment(const QString& name, const QString& value)
    {
        QProcessEnvironment env = m_process.processEnvironment();
        env.insert(name, value);
        m_process.setProcessEnvironment(env);
    }

    void start()
    {
        if (!m_output.isEmpty())
            m_earlier += m_output + "---- started again ----\n";
        m_output.clear();
        m_pid = 0;
        if (m_ownDisplay && m_answersPrompts) {
            // Velmo in the background; each line read answers its alert once it is up.
            m_process.start(kWithX11, {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                       QStringLiteral("\"$0\" & velmo=$!; echo \"velmo-pid $velmo\"; "
                                                      "while read -r line; do \"$1\" && echo answered; done; "
                                                      "wait \"$velmo\""),
                                       kProgram, kAnswerAlert});
        } else if (m_ownDisplay) {
            // The shell tells Velmo's process id, then becomes Velmo.
            m_process.start(kWithX11, {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                       QStringLiteral("echo \"velmo-pid $$\"; exec \"$0\""), kProgram});
        } else {
            m_process.start(kProgram, {});
        }
    }

    // Ends Velmo as the session does, and waits for it: true when it exited
    // with 0 and (sanitised) reported nothing.
    bool stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        // Before then, Velmo may not have started on its display yet, or the
        // signal would end it as a crash.
        waitFor(kReady);
        const qint64 pid = velmoPid();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        if (m_answersPrompts)
            m_process.closeWriteChannel();
        const auto notRunning = [&] { return m_process.state() == QProcess::NotRunning; };
        const bool ended = testsupport::waitUntil(notRunning, 30000);
        if (!ended) {
            // Velmo first, so that the display's script ends and takes its server down.
            if (pid > 0)
                ::kill(pid_t(pid), SIGKILL);
            if (!testsupport::waitUntil(notRunning, 10000))
                m_process.kill();
            testsupport::waitUntil(notRunning, 10000);
        }
        m_output += m_process.readAll();
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0
            && !testsupport::hasSanitizerReport(m_output);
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

    // Runs `Velmo arguments` in this install's home without any X display, as
    // from a terminal of a text console, with `input` on its standard input;
    // its exit code (-1 when it did not end in time) and what it printed.
    std::pair<int, QString> command(const QStringList& arguments, const QByteArray& input = {})
    {
        QProcess process;
        QProcessEnvironment env = m_process.processEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("XAUTHORITY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(kProgram, arguments);
        process.write(input);
        process.closeWriteChannel();
        const bool ended = process.waitForFinished(kSyncTimeoutMs);
        const QString output = QString::fromUtf8(process.readAll());
        if (!ended) {
            process.kill();
            process.waitForFinished();
            return {-1, output};
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, output};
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
    QString home() const { return m_home.path(); }
    // Its items and the end of its output, for failure messages.
    std::string describe() const
    {
        QString items;
        if (const auto rows = query(storePath(), QStringLiteral("SELECT ZTEXT, ZCOPYCOUNT FROM ZPASTEITEM")))
            for (const QStringList& row : *rows)
                items += row.join(QLatin1String(" x")) + QLatin1Char('\n');
        return m_name.toStdString() + " holds:\n" + items.toStdString() + "and wrote:\n"
            + (m_earlier + m_output).right(12000).toStdString();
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
    QByteArray m_output;   // of this run
    QByteArray m_earlier;  // of the runs before
    qint64 m_pid = 0;
};

// The settings Velmo keeps in an install's home (shared with its helper),
// read again from the file.
inline std::shared_ptr<platform::UserDefaults> settingsOf(const Install& install)
{
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(install.home() + QStringLiteral("/.config")));
    auto settings = platform::UserDefaults::suite(kAppGroup);
    qputenv("XDG_CONFIG_HOME", saved);
    settings->synchronize();
    return settings;
}

// Changes a stopped install's store as an earlier session of it would have
// (saves are stamped for upload as Velmo's are).
inline void editStore(const QString& path, const std::function<void(platform::ManagedObjectContext&)>& edit)
{
    PersistenceController store(QStringLiteral("Velmo"), path);
    store.setupContainerAndWait();
    auto context = store.newBackgroundContext();
    context->performAndWait([&] {
        edit(*context);
        context->save();
    });
}

inline platform::ObjectPtr itemNamed(platform::ManagedObjectContext& context, const QString& text)
{
    platform::FetchRequest request = PasteItem::fetchRequest();
    request.predicate = platform::Predicate::parse(QStringLiteral("text == %@"), {text});
    return context.fetch(request).value(0);
}

inline platform::ObjectPtr newItem(platform::ManagedObjectContext& context, const QString& text,
                            const platform::ObjectPtr& list = nullptr)
{
    auto item = context.insertNewObject(PasteItem::entityName);
    item->setValue(QStringLiteral("text"), text);
    item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
    item->setToOne(QStringLiteral("list"), list);
    return item;
}

inline QString itemsWithText(const QString& text)
{
    return QStringLiteral("SELECT ZTEXT, ZCOPYCOUNT FROM ZPASTEITEM WHERE ZTEXT = '%1'").arg(text);
}

// The folder of the one container below the cloud root (the one that signals
// changes); empty before Velmo has made it.
inline QString containerFolder(const QString& cloudRoot)
{
    QDirIterator it(cloudRoot, {QStringLiteral("changes.signal")}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QFileInfo(it.next()).absolutePath() : QString();
}

} // namespace twoinstalls
