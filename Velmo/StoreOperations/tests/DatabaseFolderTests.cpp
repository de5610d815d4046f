// Choosing another database folder: the choice waits for the next start,
// where the store is copied, checked and only then used; every failure
// leaves the store in use untouched and says so.

#include "Velmo/StoreOperations/DatabaseFolder.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using databasefolder::Choice;
using databasefolder::Outcome;
using platform::UserDefaults;

namespace {

// The file manager's show-items method, as a desktop's file manager offers it.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry per call, holding all the URIs of that call, so tests can check the number of
    // calls as well as their content.
    QList<QStringList> shown;
public slots:
    // Name and parameter types form the D-Bus signature that callers address; changing either
    // makes the call miss this slot.
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        Q_UNUSED(startupId)
        shown << uris;
    }
};

// Creates missing parent folders and replaces an existing file. True means that the file opened
// and write() took every byte.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Every file under `folder` with a digest of its bytes.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    // Keys are paths relative to `folder`, so the store and its copy can be compared although they
    // lie in different places. The Hidden filter matters because the external data sits below a
    // folder whose name starts with a dot.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        files.insert(QDir(folder).relativeFilePath(path), QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1));
    }
    return files;
}

// Gives each test a closed store with three items and two side files, plus a digest of every file
// in `before`. The tests work on the real standard defaults, so both folder keys are removed
// before and after each one.
class DatabaseFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Has to precede the next line: a custom folder left in the defaults would change what
        // defaultDirectoryURL returns, and the store would be set up there.
        clearKeys();
        current = AppGroupPersistentContainer::defaultDirectoryURL();
        // A fresh store in the folder in use, closed as at start-up.
        QDir(current).removeRecursively();
        QDir().mkpath(current);
        {
            // The inner scope destroys the controller before the snapshot is taken, so an open
            // store cannot change the files afterwards.
            PersistenceController store;
            store.setupContainerAndWait();
            for (const char* text : {"one", "two", "three"}) {
                platform::ObjectPtr item = store.viewContext()->insertNewObject(PasteItem::entityName);
                item->setValue("text", QString::fromLatin1(text));
            }
            store.save();
        }
        // Adds a nested file in a hidden folder, so that a copy which skips hidden entries or
        // subfolders is noticed.
        ASSERT_TRUE(writeFile(current + "/.Velmo_SUPPORT/_EXTERNAL_DATA/0F1E2D", QByteArray(5000, 'x')));
        ASSERT_TRUE(writeFile(current + "/KeyboardSnapshot.json", "{}"));
        before = snapshot(current);
        ASSERT_TRUE(before.contains("Velmo.sqlite"));
    }
    void TearDown() override { clearKeys(); }
    // The pending key and the key in use are both cleared, since either one would carry a choice
    // over into the next test.
    static void clearKeys()
    {
        UserDefaults::standard().remove(AppGroupPersistentContainer::customDocumentsURLKey);
        UserDefaults::standard().remove(databasefolder::pendingKey);
    }
    // Creates the folder below the temporary directory, so calling it with the name of an existing
    // folder simply returns its path.
    QString folder(const QString& name)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }
    std::optional<QString> key(const QString& name) const { return UserDefaults::standard().string(name); }
    // Opens the store through a default-constructed controller, and so reads whichever folder the
    // defaults name at that moment. The fetch asks for no order, hence the sort: the fixture's
    // items come back as one, three, two.
    QStringList itemTexts()
    {
        PersistenceController store;
        store.setupContainerAndWait();
        QStringList texts;
        for (const platform::ObjectPtr& item : store.viewContext()->fetch(platform::FetchRequest(PasteItem::entityName)))
            texts << item->value("text").toString();
        texts.sort();
        return texts;
    }
    // Chooses `chosen` and applies it as the next start does.
    Outcome chooseAndRestart(const QString& chosen, const databasefolder::Hooks& hooks = {})
    {
        // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function
        // that returns a value. A refusal is reported here and the steps still run.
        const Choice choice = databasefolder::examine(chosen);
        EXPECT_NE(choice.kind, Choice::Kind::refused) << choice.reason.toStdString();
        databasefolder::record(choice, UserDefaults::standard());
        return databasefolder::applyPendingChange(UserDefaults::standard(), hooks);
    }
    // States what every failed start must leave behind: no key set, the same folder in use and
    // unchanged bytes. The comparison is with `before`, so a test that alters the store itself has
    // to take that snapshot again first.
    void expectCurrentStoreKept(const Outcome& outcome)
    {
        EXPECT_EQ(outcome.kind, Outcome::Kind::failed);
        EXPECT_FALSE(key(AppGroupPersistentContainer::customDocumentsURLKey).has_value());
        // The pending key goes even on failure; otherwise each later start would repeat the same
        // failing attempt.
        EXPECT_FALSE(key(databasefolder::pendingKey).has_value()) << "tried once";
        EXPECT_EQ(AppGroupPersistentContainer::defaultDirectoryURL(), current);
        EXPECT_EQ(snapshot(current), before) << "the store in use is untouched";
        std::unique_ptr<QMessageBox> alert(databasefolder::makeOutcomeAlert(outcome));
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->text(), QStringLiteral("The database folder was not changed"));
        EXPECT_TRUE(alert->informativeText().contains(outcome.error));
        EXPECT_TRUE(alert->informativeText().contains(current));
    }

    QTemporaryDir dir;
    QString current;
    QMap<QString, QByteArray> before;
};

} // namespace

TEST_F(DatabaseFolderTest, AChosenFolderIsUsedAfterTheStoreWasCopiedAndChecked)
{
    const QString chosen = folder("Store");
    const Choice choice = databasefolder::examine(chosen);
    ASSERT_EQ(choice.kind, Choice::Kind::move);
    databasefolder::record(choice, UserDefaults::standard());
    // fromLocalFile on a path without a final slash gives a URL without one, so the slash that the
    // stored form carries is added here.
    EXPECT_EQ(key(databasefolder::pendingKey), QUrl::fromLocalFile(chosen).toString() + "/");
    EXPECT_FALSE(key(AppGroupPersistentContainer::customDocumentsURLKey).has_value()) << "not before the copy";
    EXPECT_EQ(AppGroupPersistentContainer::defaultDirectoryURL(), current);

    const Outcome outcome = databasefolder::applyPendingChange(UserDefaults::standard());
    ASSERT_EQ(outcome.kind, Outcome::Kind::moved) << outcome.error.toStdString();
    EXPECT_EQ(outcome.from, current);
    // The user picks the outer folder, and the store goes into its "Documents" subfolder. The key
    // holds the outer one, while `to` and defaultDirectoryURL name the inner one.
    EXPECT_EQ(outcome.to, chosen + "/Documents");
    EXPECT_EQ(key(AppGroupPersistentContainer::customDocumentsURLKey), QUrl::fromLocalFile(chosen).toString() + "/");
    EXPECT_FALSE(key(databasefolder::pendingKey).has_value());
    EXPECT_EQ(AppGroupPersistentContainer::defaultDirectoryURL(), chosen + "/Documents");
    EXPECT_EQ(itemTexts(), (QStringList{"one", "three", "two"}));
    // Taken after itemTexts has opened the copied database, so the comparison is limited to the
    // two files beside it; the items themselves were checked through the store.
    const auto copied = snapshot(chosen + "/Documents");
    EXPECT_EQ(copied.value(".Velmo_SUPPORT/_EXTERNAL_DATA/0F1E2D"), before.value(".Velmo_SUPPORT/_EXTERNAL_DATA/0F1E2D"));
    EXPECT_EQ(copied.value("KeyboardSnapshot.json"), before.value("KeyboardSnapshot.json"));
    // The staging folder lies next to the final one and must be gone once the move has succeeded.
    EXPECT_FALSE(QFileInfo::exists(chosen + "/Documents.velmo-copy"));
    EXPECT_EQ(snapshot(current), before) << "the old copy is kept";
    // The mask picks out the read bits of group and others, so 0 means that neither may read the
    // folder.
    EXPECT_EQ(QFileInfo(chosen + "/Documents").permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

    std::unique_ptr<QMessageBox> alert(databasefolder::makeOutcomeAlert(outcome));
    EXPECT_TRUE(alert->informativeText().contains(chosen + "/Documents"));
    EXPECT_TRUE(alert->informativeText().contains(current));
    // Applied once: the next start changes nothing.
    EXPECT_EQ(databasefolder::applyPendingChange(UserDefaults::standard()).kind, Outcome::Kind::none);
}

TEST_F(DatabaseFolderTest, AFailedMoveKeepsTheStoreInUse)
{
    // `beforeStart` changes the chosen folder after the choice was recorded, and `afterCopy`
    // changes the staging copy during the start-up step. An empty function leaves that stage
    // alone.
    struct Row {
        const char* what;
        std::function<void(const QString& chosen)> beforeStart;
        std::function<void(const QString& staging)> afterCopy;
        const char* error;
    };
    for (const Row& row : std::vector<Row>{
             {"the copy does not match",
              {},
              [](const QString& staging) {
                  // Changes one byte at offset 100 and keeps the length at 5000, so comparing file
                  // sizes would not reveal the difference.
                  QFile file(staging + "/.Velmo_SUPPORT/_EXTERNAL_DATA/0F1E2D");
                  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                  file.seek(100);
                  file.write("y");
              },
              "does not match"},
             {"a file went missing from the copy",
              {},
              [](const QString& staging) { QFile::remove(staging + "/KeyboardSnapshot.json"); },
              "does not match"},
             {"the chosen folder is gone", [](const QString& chosen) { QDir(chosen).removeRecursively(); }, {},
              "is not a folder"},
             {"another program's Documents folder appeared",
              [](const QString& chosen) { ASSERT_TRUE(writeFile(chosen + "/Documents/letter.txt", "mine")); }, {},
              "not a Velmo database"},
         }) {
        SCOPED_TRACE(row.what);
        // Each row gets a folder of its own, named after its description: "the copy does not
        // match" becomes "the-copy-does-not-match". What one row leaves behind cannot affect the
        // next.
        const QString chosen = folder(QString::fromLatin1(row.what).replace(' ', '-'));
        const Choice choice = databasefolder::examine(chosen);
        // At this point every row is still an acceptable move; the obstacle appears later, so the
        // failure has to come from applyPendingChange.
        ASSERT_EQ(choice.kind, Choice::Kind::move);
        databasefolder::record(choice, UserDefaults::standard());
        if (row.beforeStart)
            row.beforeStart(chosen);
        const Outcome outcome = databasefolder::applyPendingChange(UserDefaults::standard(), {row.afterCopy});
        EXPECT_TRUE(outcome.error.contains(QString::fromLatin1(row.error))) << outcome.error.toStdString();
        expectCurrentStoreKept(outcome);
        EXPECT_FALSE(QFileInfo::exists(chosen + "/Documents.velmo-copy")) << "the partial copy is removed";
        // Applies to the row that wrote letter.txt. The other program's file must still be the
        // sole file in that folder.
        if (QFileInfo::exists(chosen + "/Documents/letter.txt"))
            EXPECT_EQ(QDir(chosen + "/Documents").entryList(QDir::Files), QStringList{"letter.txt"});
    }
    // Left until after the loop because opening the store may change its files, which the rows
    // compare with `before`.
    EXPECT_EQ(itemTexts(), (QStringList{"one", "three", "two"}));
}

TEST_F(DatabaseFolderTest, ADamagedStoreIsNotMoved)
{
    // Bytes of the second page overwritten: the copy matches, SQLite's check fails.
    {
        QFile file(current + "/Velmo.sqlite");
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The damage covers bytes 4096 to 8191, so the file must be larger than 8192 for the write
        // to hit existing content instead of extending it.
        ASSERT_GT(file.size(), 8192);
        file.seek(4096);
        file.write(QByteArray(4096, '\xA5'));
    }
    // Taken again because the damaged file is now the state that the failed move has to preserve.
    before = snapshot(current);
    const QString chosen = folder("Store");
    const Outcome outcome = chooseAndRestart(chosen);
    EXPECT_TRUE(outcome.error.contains("failed its check")) << outcome.error.toStdString();
    expectCurrentStoreKept(outcome);
    // Neither a "Documents" folder nor a staging copy may remain after the failed check.
    EXPECT_TRUE(QDir(chosen).isEmpty());
}

TEST_F(DatabaseFolderTest, AFolderHoldingADatabaseIsOpenedAfterItsCheck)
{
    // Another store, made where the chosen folder keeps it.
    const QString chosen = folder("Other");
    {
        // The path is given explicitly so that this store is created in the chosen folder and not
        // in the one in use. The scope closes it before the folder is examined.
        PersistenceController other(QStringLiteral("Velmo"), chosen + "/Documents/Velmo.sqlite");
        QDir().mkpath(chosen + "/Documents");
        other.setupContainerAndWait();
        other.viewContext()->insertNewObject(PasteItem::entityName)->setValue("text", QStringLiteral("elsewhere"));
        other.save();
    }
    const auto otherBefore = snapshot(chosen + "/Documents");
    ASSERT_EQ(databasefolder::examine(chosen).kind, Choice::Kind::openExisting);

    const Outcome outcome = chooseAndRestart(chosen);
    ASSERT_EQ(outcome.kind, Outcome::Kind::opened) << outcome.error.toStdString();
    EXPECT_EQ(key(AppGroupPersistentContainer::customDocumentsURLKey), QUrl::fromLocalFile(chosen).toString() + "/");
    EXPECT_EQ(snapshot(current), before) << "nothing is copied over either store";
    EXPECT_EQ(itemTexts(), QStringList{"elsewhere"});

    // A damaged one is not used.
    clearKeys();
    {
        // The earlier pass switched to this folder, so the keys were cleared to make the fixture's
        // store current again. The same 4096 bytes from offset 4096 are then overwritten as in the
        // test of a damaged store in use.
        QFile file(chosen + "/Documents/Velmo.sqlite");
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(4096);
        file.write(QByteArray(4096, '\xA5'));
    }
    // The choice itself is still accepted, since chooseAndRestart expects no refusal; the damage
    // comes to light when the change is applied.
    const Outcome damaged = chooseAndRestart(chosen);
    EXPECT_TRUE(damaged.error.contains("failed its check")) << damaged.error.toStdString();
    expectCurrentStoreKept(damaged);
}

TEST_F(DatabaseFolderTest, ChoicesThatCannotHoldTheStoreAreRefused)
{
    ASSERT_TRUE(writeFile(dir.filePath("a-file"), "x"));
    // A "Documents" folder with foreign content, which leads to a refusal, in contrast to the
    // empty one made next.
    ASSERT_TRUE(writeFile(dir.filePath("Taken/Documents/notes.txt"), "mine"));
    QDir().mkpath(dir.filePath("EmptyDocuments/Documents"));
    struct Row {
        QString chosen;
        Choice::Kind kind;
        const char* reason;
    };
    // `current` ends in "Documents", so its parent is the folder a user would have chosen to get
    // the present location; that row is "already in", while `current` itself and anything below it
    // are "inside".
    for (const Row& row : std::vector<Row>{
             {dir.filePath("a-file"), Choice::Kind::refused, "is not a folder"},
             {dir.filePath("missing"), Choice::Kind::refused, "is not a folder"},
             {QFileInfo(current).absolutePath(), Choice::Kind::refused, "already in"},
             {current, Choice::Kind::refused, "inside the database folder"},
             {current + "/.Velmo_SUPPORT", Choice::Kind::refused, "inside the database folder"},
             {dir.filePath("Taken"), Choice::Kind::refused, "not a Velmo database"},
             {dir.filePath("EmptyDocuments"), Choice::Kind::move, ""},
             {folder("Fresh"), Choice::Kind::move, ""},
         }) {
        SCOPED_TRACE(row.chosen.toStdString());
        const Choice choice = databasefolder::examine(row.chosen);
        EXPECT_EQ(choice.kind, row.kind);
        EXPECT_TRUE(choice.reason.contains(QString::fromLatin1(row.reason))) << choice.reason.toStdString();
        if (choice.kind == Choice::Kind::refused) {
            // record() is called with a refused choice on purpose, to show that it writes no
            // pending key even when the caller did not check the kind.
            databasefolder::record(choice, UserDefaults::standard());
            EXPECT_FALSE(key(databasefolder::pendingKey).has_value());
        }
    }
    // An empty "Documents" folder is replaced by the copy.
    const Outcome outcome = chooseAndRestart(dir.filePath("EmptyDocuments"));
    EXPECT_EQ(outcome.kind, Outcome::Kind::moved) << outcome.error.toStdString();
    EXPECT_EQ(itemTexts(), (QStringList{"one", "three", "two"}));
}

// Adds a private D-Bus session with a fake file manager on it, so the menu tests neither need nor
// disturb the desktop's own. The service and the code under test use separate named connections to
// that bus.
class DatabaseFolderMenu : public DatabaseFolderTest {
protected:
    void SetUp() override
    {
        DatabaseFolderTest::SetUp();
        // --print-address=1 sends the bus address to standard output, where it is read below.
        // --nofork keeps the daemon as the direct child process, which lets TearDown kill it.
        daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        // Being started does not mean that the address has been printed, so the line is awaited
        // before it is read.
        ASSERT_TRUE(testsupport::waitUntil([&] { return daemon.canReadLine(); }, 10000));
        const QString address = QString::fromUtf8(daemon.readLine().trimmed());
        QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("file-manager"));
        // The object is registered before the service name, so a caller that finds the name also
        // finds the object.
        ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                          QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        // Held in an optional because QDBusConnection has no default constructor and the address
        // is known only now.
        bus.emplace(QDBusConnection::connectToBus(address, QStringLiteral("velmo")));
        ASSERT_TRUE(bus->isConnected());
    }
    void TearDown() override
    {
        // Both connections are dropped before the daemon is killed. They are registered under
        // their names, so letting go of the handles alone would not close them and the next test
        // could not connect afresh under the same names.
        bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("velmo"));
        QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
        daemon.kill();
        daemon.waitForFinished(5000);
        DatabaseFolderTest::TearDown();
    }

    QProcess daemon;
    FakeFileManager fileManager;
    std::optional<QDBusConnection> bus;
};

TEST_F(DatabaseFolderMenu, ChoosingAFolderShowsBothFoldersAndSaysWhatTheNextStartDoes)
{
    const QString chosen = folder("Store");
    // No `ask` is passed, because moving to a folder without a database raises no question. The
    // unique_ptr deletes the alert, which is never closed here and so would not delete itself.
    std::unique_ptr<QMessageBox> alert(databasefolder::handleChosenFolder(chosen, UserDefaults::standard(), nullptr, *bus));
    ASSERT_TRUE(alert);
    // Saves a picture of the alert when the variable names a folder; otherwise the test does
    // without.
    if (const QByteArray shots = qgetenv("VELMO_SCREENSHOT_DIR"); !shots.isEmpty())
        alert->grab().save(QString::fromLocal8Bit(shots) + "/database-folder.png");
    EXPECT_EQ(alert->text(), QStringLiteral("Database folder has been changed"));
    EXPECT_TRUE(alert->informativeText().contains("\"" + current + "\"")) << alert->informativeText().toStdString();
    EXPECT_TRUE(alert->informativeText().contains("\"" + chosen + "\"")) << alert->informativeText().toStdString();
    EXPECT_EQ(key(databasefolder::pendingKey), QUrl::fromLocalFile(chosen).toString() + "/");
    // The call arrives over the bus after handleChosenFolder may already have returned, so the
    // test waits for it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !fileManager.shown.isEmpty(); }, 10000));
    // Both folders come in one call, the one in use first and then the chosen one, each with a
    // trailing slash.
    EXPECT_EQ(fileManager.shown.value(0),
              (QStringList{QUrl::fromLocalFile(current).toString() + "/", QUrl::fromLocalFile(chosen).toString() + "/"}));
    EXPECT_EQ(snapshot(current), before) << "nothing moves before the restart";
}

TEST_F(DatabaseFolderMenu, AFolderWithADatabaseIsUsedOnlyWhenConfirmed)
{
    const QString chosen = folder("Other");
    // An empty file of this name is enough to be treated as a database at this stage; its content
    // matters only to the check at the next start, which this test does not reach.
    ASSERT_TRUE(writeFile(chosen + "/Documents/Velmo.sqlite", ""));
    // The refusal comes first: a confirmed pass leaves the pending key set, and the refused pass
    // expects to find none.
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm);
        QString asked;
        // The callback stands in for the modal dialog. It stores the question's text, which is
        // examined after the call, and answers with `confirm`.
        std::unique_ptr<QMessageBox> alert(databasefolder::handleChosenFolder(
            chosen, UserDefaults::standard(), nullptr, *bus, [&](QMessageBox& question) {
                asked = question.informativeText();
                EXPECT_TRUE(question.findChild<QAbstractButton*>(QStringLiteral("okButton")));
                return confirm;
            }));
        EXPECT_TRUE(asked.contains(chosen + "/Documents")) << asked.toStdString();
        EXPECT_TRUE(asked.contains(current)) << asked.toStdString();
        // A cancelled question gives a null pointer, so there is no alert to show and no key
        // recorded.
        EXPECT_EQ(bool(alert), confirm);
        EXPECT_EQ(key(databasefolder::pendingKey).has_value(), confirm);
    }
    // Counts over both passes: one call in total means that the file manager was addressed for the
    // confirmed choice alone.
    EXPECT_TRUE(testsupport::waitUntil([&] { return fileManager.shown.size() == 1; }, 10000));
}

TEST_F(DatabaseFolderMenu, ARefusedFolderRecordsNothingAndSaysWhy)
{
    // The parent of the store folder in use is the location the store already has, which examine()
    // refuses; the refusal comes back as a warning alert rather than a null pointer.
    std::unique_ptr<QMessageBox> alert(
        databasefolder::handleChosenFolder(QFileInfo(current).absolutePath(), UserDefaults::standard(), nullptr, *bus));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    EXPECT_TRUE(alert->informativeText().contains("already in")) << alert->informativeText().toStdString();
    EXPECT_FALSE(key(databasefolder::pendingKey).has_value());
    EXPECT_TRUE(fileManager.shown.isEmpty());
}

#include "DatabaseFolderTests.moc"
