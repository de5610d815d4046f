#pragma once

// Two installs of Velmo, each with its own home, store and X display (so each
// has its own clipboard), syncing through one location: a folder, or a local
// Apache WebDAV server whose password each install keeps in the keyring of
// its own desktop session. What an install holds is read from its store
// file, read-only, while it runs.

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/FolderKeyValueStore.h"
#include "Platform/CloudDatabase/WebDavKeyValueStore.h"
#include "Platform/CloudDatabase/tests/DavServers.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "TestSupport/StoreQuery.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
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

using testsupport::query;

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
        // On a display of its own, the shell first tells its session (display,
        // authority, bus), where commands of this install run.
        const QString session = QStringLiteral("echo \"velmo-session $DISPLAY $XAUTHORITY $DBUS_SESSION_BUS_ADDRESS\"; ");
        if (m_ownDisplay && m_answersPrompts) {
            // Velmo in the background; each line read answers its alert once it is up.
            m_process.start(kWithX11, {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                       session + QStringLiteral("\"$0\" & velmo=$!; echo \"velmo-pid $velmo\"; "
                                                      "while read -r line; do \"$1\" && echo answered; done; "
                                                      "wait \"$velmo\""),
                                       kProgram, kAnswerAlert});
        } else if (m_ownDisplay) {
            // The shell tells Velmo's process id, then becomes Velmo.
            m_process.start(kWithX11, {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                       session + QStringLiteral("echo \"velmo-pid $$\"; exec \"$0\""), kProgram});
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

    // Ends Velmo at once, as kill -9 does, and waits until it has gone.
    bool crash()
    {
        waitFor(kReady);
        const qint64 pid = velmoPid();
        if (pid <= 0)
            return false;
        ::kill(pid_t(pid), SIGKILL);
        return testsupport::waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 30000);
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

    // Runs `Velmo arguments` in this install's home and desktop session (its
    // bus, so its keyring) without any X display, as from a terminal of a
    // text console, or on its display when `onDisplay`; with `input` on its
    // standard input. Its exit code (-1 when it did not end in time) and what
    // it printed.
    std::pair<int, QString> command(const QStringList& arguments, const QByteArray& input = {}, bool onDisplay = false)
    {
        return finish(*startCommand(arguments, input, onDisplay));
    }
    // The same in two halves, so that several run at once.
    std::unique_ptr<QProcess> startCommand(const QStringList& arguments, const QByteArray& input = {}, bool onDisplay = false)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(sessionEnvironment(onDisplay));
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(kProgram, arguments);
        process->write(input);
        process->closeWriteChannel();
        return process;
    }
    static std::pair<int, QString> finish(QProcess& process)
    {
        // The test's own event loop runs meanwhile: a proxy of the test's
        // may stand between the command's check and the server.
        const bool ended = testsupport::waitUntil([&] { return process.state() == QProcess::NotRunning; }, kSyncTimeoutMs);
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
        std::string state = "running";
        if (m_process.state() == QProcess::NotRunning)
            state = m_process.exitStatus() == QProcess::CrashExit
                ? "ended by a signal"
                : "ended with exit code " + std::to_string(m_process.exitCode());
        return m_name.toStdString() + " (" + state + ") holds:\n" + items.toStdString() + "and wrote:\n"
            + (m_earlier + m_output).right(12000).toStdString();
    }

    // Whether a window named `title` shows on this install's display, waiting
    // up to `timeoutMs` for it.
    bool windowShows(const QString& title, int timeoutMs = kSyncTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            QProcess search;
            search.setProcessEnvironment(sessionEnvironment(true));
            search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                                     QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')});
            const bool ended = testsupport::waitUntil([&] { return search.state() == QProcess::NotRunning; },
                                                      int(std::max<qint64>(deadline.remainingTime(), 0)));
            if (!ended) {
                search.kill();
                search.waitForFinished();
                return false;
            }
            if (search.exitStatus() == QProcess::NormalExit && search.exitCode() == 0)
                return true;
            // xdotool ends at the X error of a window that went while it
            // looked at it (an alert just answered): it looks again.
            if (!search.readAllStandardError().contains("BadWindow") || deadline.hasExpired())
                return false;
        }
    }

private:
    // Velmo's environment in its desktop session: its bus (so its keyring),
    // and its display when `onDisplay`. On a display of its own, the session
    // its shell told (the test's own before it has started).
    QProcessEnvironment sessionEnvironment(bool onDisplay) const
    {
        QProcessEnvironment env = m_process.processEnvironment();
        const qsizetype at = m_output.indexOf("velmo-session ");
        if (m_ownDisplay && m_process.state() != QProcess::NotRunning && at >= 0) {
            const QList<QByteArray> session = m_output.mid(at + 14, m_output.indexOf('\n', at) - at - 14).trimmed().split(' ');
            if (session.size() == 3) {
                env.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(session[0]));
                env.insert(QStringLiteral("XAUTHORITY"), QString::fromLocal8Bit(session[1]));
                env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLocal8Bit(session[2]));
            }
        }
        if (!onDisplay) {
            env.remove(QStringLiteral("DISPLAY"));
            env.remove(QStringLiteral("XAUTHORITY"));
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        }
        return env;
    }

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

// How many items end in `tag`, how many texts they hold, and their highest copy count.
inline QString itemsTagged(const QString& tag)
{
    return QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT ZTEXT), MAX(ZCOPYCOUNT) FROM ZPASTEITEM WHERE ZTEXT LIKE '%' || '%1'")
        .arg(tag);
}

// The folder of the one container below the cloud root (the one that signals
// changes); empty before Velmo has made it.
inline QString containerFolder(const QString& cloudRoot)
{
    QDirIterator it(cloudRoot, {QStringLiteral("changes.signal")}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QFileInfo(it.next()).absolutePath() : QString();
}

// Where installs sync.
enum class Place { Folder, WebDav };
inline std::string placeName(const ::testing::TestParamInfo<Place>& info)
{
    return info.param == Place::Folder ? "Folder" : "WebDav";
}

// A sync location of `Place`: a folder, or a WebDAV folder on Apache httpd
// (mod_dav_fs, Basic authentication) started on 127.0.0.1 for the test.
class SyncPlace {
public:
    explicit SyncPlace(Place kind)
        : m_kind(kind)
    {
        if (kind == Place::WebDav)
            m_server = clouddbtest::DavServer::start(clouddbtest::DavServer::Kind::Apache);
    }
    bool isValid() const { return m_kind == Place::Folder ? m_folder.isValid() : m_server != nullptr; }
    bool isWebDav() const { return m_kind == Place::WebDav; }

    // $VELMO_CLOUD_FOLDER for installs that sync from their start (a folder
    // location); empty for a WebDAV one, which a running install is given.
    QString environmentFolder() const { return isWebDav() ? QString() : m_folder.path(); }
    // The location as `Velmo --sync-location` takes it, and its user.
    QString url() const { return isWebDav() ? m_server->folderUrl().toString() : QUrl::fromLocalFile(m_folder.path()).toString(); }
    QString password() const { return isWebDav() ? m_server->password() : QString(); }
    QString user() const { return isWebDav() ? m_server->user() : QString(); }
    // The WebDAV server's port (0 for a folder).
    quint16 port() const { return isWebDav() ? m_server->port() : 0; }
    // Gives the WebDAV user a new password on the server, as its owner would
    // there; give() goes on with the new one.
    bool changePassword() const { return isWebDav() && m_server->changePassword(); }

    // Sets the location of `install` as its user would, in its session (so a
    // WebDAV password goes to its keyring); `password` stands for the right one.
    // `through` stands for the location's URL (a proxy in front of the server).
    void give(Install& install, const char* expected, const std::optional<QString>& password = std::nullopt,
              const std::optional<QUrl>& through = std::nullopt) const
    {
        QStringList arguments = {QStringLiteral("--sync-location"), through ? through->toString() : url()};
        QByteArray input;
        if (isWebDav()) {
            arguments << QStringLiteral("--sync-user") << m_server->user();
            input = password.value_or(m_server->password()).toUtf8() + '\n';
        }
        const auto [code, output] = install.command(arguments, input);
        EXPECT_EQ(code, 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String(expected))) << output.toStdString();
    }

    // Starts both installs and waits until they sync here (a WebDAV location
    // reached through `throughA` and `throughB` when given).
    void startSyncing(Install& a, Install& b, const std::optional<QUrl>& throughA = std::nullopt,
                      const std::optional<QUrl>& throughB = std::nullopt) const
    {
        a.start();
        b.start();
        if (isWebDav()) {
            ASSERT_TRUE(a.waitFor(kReady)) << a.describe();
            ASSERT_TRUE(b.waitFor(kReady)) << b.describe();
            give(a, "The running Velmo has taken the change.", std::nullopt, throughA);
            give(b, "The running Velmo has taken the change.", std::nullopt, throughB);
        }
        ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
        ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();
    }

    // The folder holding the location's container (of the folder or on the
    // server's disk); empty before Velmo has made it.
    QString containerFolder() const
    {
        if (!isWebDav())
            return twoinstalls::containerFolder(m_folder.path());
        QDirIterator it(m_server->dataFolder(), {QStringLiteral("state.json")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString folder = QFileInfo(it.next()).absolutePath();
            if (QFileInfo(folder + QStringLiteral("/feed")).isDir())
                return folder;
        }
        return {};
    }
    // How many subscriptions the container holds; -1 while it cannot be read.
    int subscriptions() const
    {
        const QString folder = containerFolder();
        if (folder.isEmpty())
            return -1;
        if (!isWebDav()) {
            const auto rows = query(folder + QStringLiteral("/cloud.sqlite"), QStringLiteral("SELECT COUNT(*) FROM subscriptions"));
            return rows && rows->size() == 1 ? rows->at(0).at(0).toInt() : -1;
        }
        QFile state(folder + QStringLiteral("/state.json"));
        if (!state.open(QIODevice::ReadOnly))
            return -1;
        const QJsonDocument document = QJsonDocument::fromJson(state.readAll());
        return document.isObject() ? int(document.object().value(QStringLiteral("subscriptions")).toArray().size()) : -1;
    }

    // The value of a synced setting at the location, read as another device
    // reads it; none when it cannot be read.
    std::optional<qint64> syncedSetting(const QString& key) const
    {
        const QString store = QStringLiteral("app.velmo.Velmo-Settings");
        if (!isWebDav())
            return platform::cloud::FolderUbiquitousKeyValueStore(platform::cloud::FolderCloud::folderFor(store, m_folder.path()))
                .longLong(key);
        platform::cloud::WebDavUbiquitousKeyValueStore settings({m_server->folderUrl(), m_server->user(), m_server->password()},
                                                               store);
        bool answered = false;
        QObject::connect(&settings, &platform::cloud::WebDavUbiquitousKeyValueStore::exchanged, [&](bool ok) { answered |= ok; });
        settings.synchronize();
        if (!testsupport::waitUntil([&] { return answered; }, kSyncTimeoutMs))
            return std::nullopt;
        return settings.object(key).toLongLong();
    }

private:
    Place m_kind;
    QTemporaryDir m_folder;
    std::unique_ptr<clouddbtest::DavServer> m_server;
};

// The files below `folder` (none when it does not exist).
inline QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

} // namespace twoinstalls
