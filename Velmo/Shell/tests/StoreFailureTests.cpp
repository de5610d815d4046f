/*
 * Damages a real database file on disk and launches the shell over it. The test fills a store,
 * overwrites one block in the middle, takes hashes of the folder, and only then launches. It then
 * checks that the failure is recorded and shown once, that a copy does not start the monitor, and
 * that the hashed files still match. The helpers find open message boxes, hash folders and insert
 * items.
 */
#include "ShellTestSupport.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "Velmo/Shell/TrayStub.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>

using namespace shelltest;
using namespace platform;

namespace {

QList<QMessageBox*> openAlerts()
{
    QList<QMessageBox*> boxes;
    // Only visible boxes count, so an alert that has been closed but not yet deleted no longer
    // appears.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes << box;
    return boxes;
}

// Name and SHA-1 of every file below `folder`.
QMap<QString, QByteArray> fingerprint(const QString& folder)
{
    QMap<QString, QByteArray> files;
    // Hidden files are included and subfolders are searched. The keys are paths that start with
    // `folder`, so two results can be compared only if they come from the same folder.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        files.insert(path, QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1));
    }
    return files;
}

// Every file that was there is still there, unchanged (SQLite may add its
// journal files beside them).
void expectKept(const QMap<QString, QByteArray>& before, const QMap<QString, QByteArray>& after)
{
    for (auto it = before.begin(); it != before.end(); ++it) {
        // Fatal, because value() on a missing key would return an empty hash and report a changed
        // file instead of a lost one.
        ASSERT_TRUE(after.contains(it.key())) << qPrintable(it.key());
        EXPECT_EQ(after.value(it.key()), it.value()) << qPrintable(it.key());
    }
}

// Each text is a numbered prefix plus `size` letters, which lets the caller choose how large the
// database grows. All items go into a single save.
void addItems(PersistenceController& store, int count, int size = 200)
{
    auto& context = *store.viewContext();
    for (int i = 0; i < count; ++i) {
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("text"), QStringLiteral("kept %1 ").arg(i) + QString(size, QChar(u'k')));
    }
    context.save();
}

} // namespace

TEST_F(ShellTest, ADamagedStoreIsToldOnceKeptAndCaptureStaysOff)
{
    {
        // The inner scope destroys the writer before its file is opened and overwritten below.
        // With 300 texts of over 1500 characters, the file spans many blocks of 4096 bytes.
        PersistenceController writer(QStringLiteral("Velmo"), storePath());
        QCoro::waitFor(writer.setupContainer(false));
        addItems(writer, 300, 1500);
    }
    QFile file(storePath());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Integer division rounds the middle down to a multiple of 4096, so exactly one aligned block
    // is replaced. A file of 1,000,000 bytes gives 500,000 / 4096 = 122, hence offset 499,712.
    file.seek(file.size() / 2 / 4096 * 4096);
    file.write(QByteArray(4096, '\x33'));
    file.close();
    // Taken after the damage: the damaged file itself must be kept, neither repaired nor replaced.
    const auto before = fingerprint(storeFolder);

    auto delegate = makeDelegate();
    launchAndWait(*delegate);
    ASSERT_TRUE(delegate->storeFailed());
    EXPECT_FALSE(delegate->isStoreReady());

    // One record with the error's domain and code.
    ASSERT_EQ(telemetry.count(QStringLiteral("persistence.store-fail")), 1);
    // The count above is checked fatally first, so this pointer is not null when it is used.
    const RecordedEvent* event = telemetry.find(QStringLiteral("persistence.store-fail"));
    EXPECT_EQ(event->level, DiagnosticLevel::error);
    EXPECT_EQ(event->outcome, DiagnosticOutcome::failure);
    EXPECT_TRUE(event->milliseconds.has_value());
    EXPECT_EQ(event->metadata.value(QStringLiteral("errorDomain")), DiagnosticValue(QStringLiteral("NSCocoaErrorDomain")));
    EXPECT_EQ(event->metadata.value(QStringLiteral("errorCode")), DiagnosticValue(qint64(ObjectStoreError::PersistentStoreOpen)));
    EXPECT_EQ(telemetry.count(QStringLiteral("persistence.store-ready")), 0);

    // One alert naming the folder, with "Show Folder" and "OK".
    ASSERT_TRUE(testsupport::waitUntil([&] { return openAlerts().size() == 1; }));
    QMessageBox* alert = openAlerts().front();
    EXPECT_EQ(alert, delegate->storeFailureAlert());
    EXPECT_TRUE(alert->text().contains(storeFolder)) << qPrintable(alert->text());
    EXPECT_TRUE(alert->text().contains(QStringLiteral("damaged")));
    QStringList buttons;
    for (QAbstractButton* b : alert->buttons())
        buttons << b->text();
    // Sorted because the order of message box buttons depends on the platform style.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("OK"), QStringLiteral("Show Folder")}));
    // Rendering the alert shows that it can really be laid out and painted; the minimum sizes rule
    // out an empty or collapsed box.
    const QImage shot = alert->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_GT(shot.width(), 200);
    EXPECT_GT(shot.height(), 80);
    shot.save(testsupport::homePath() + QStringLiteral("/store-failure-alert.png"));
    // An extra copy is saved only when this variable names a folder.
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        shot.save(dir + QStringLiteral("/store-failure-alert-offscreen.png"));

    // Still running, capture off: a copy now is not stored, and nothing was touched.
    EXPECT_FALSE(monitor->isTimerRunning());
    PasteboardItem copy;
    copy.setString(QStringLiteral("not stored"), QStringLiteral("public.utf8-plain-text"));
    pasteboard.simulateExternalChange({copy});
    // Several rounds of the event loop give a monitor that was wrongly left on the chance to react
    // before the checks.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(monitor->isTimerRunning());
    expectKept(before, fingerprint(storeFolder));
    EXPECT_FALSE(steps.contains(QStringLiteral("C4.1")));

    // Closing the alert here also keeps it from being counted by a later call to openAlerts().
    for (QAbstractButton* b : alert->buttons())
        if (b->text() == QLatin1String("OK"))
            b->click();
    EXPECT_TRUE(testsupport::waitUntil([&] { return openAlerts().isEmpty(); }));
}
