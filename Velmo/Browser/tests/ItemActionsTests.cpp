#include "Velmo/Browser/tests/BrowserFixture.h"

#include "HUDKit/HUD.h"
#include "HUDKit/HUDState.h"
#include "Platform/Desktop/DefaultApplications.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Desktop/HotKeys.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/Browser/ItemActions.h"
#include "Velmo/Browser/PasteItemWindowPaginator.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QBuffer>
#include <QMessageBox>
#include <QProgressBar>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace browsertest;
using itemmenu::Command;
using platform::ApplicationSearchPaths;
using platform::DefaultApplications;
using platform::DesktopEntry;
using platform::ObjectPtr;

namespace {

QByteArray pngOf(const QColor& color, QSize size = {40, 30})
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ItemActionsBrowser : public BrowserFixture {
protected:
    void SetUp() override
    {
        BrowserFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
    }

    void TearDown() override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QFileDialog*>(w))
                w->close();
        BrowserFixture::TearDown();
    }

    // Shows the browser with a fake environment.
    void show()
    {
        showBrowser({360, 600});
        ItemActionsEnvironment environment;
        environment.pasteboard = &pasteboard;
        environment.beep = [this] { ++beeps; };
        environment.showStatus = [this](const QString& status) { statuses << status; };
        environment.openURL = [this](const QUrl& url) { opened << url; };
        environment.launchImageEditor = [this](const QString& path) {
            editedPaths << path;
            return launchImageEditor ? launchImageEditor(path) : ImageEditorLaunch{QStringLiteral("Fake Paint")};
        };
        environment.shareTargets = [this](const QString& mime) {
            askedMimeTypes << mime;
            return shareTargets;
        };
        environment.launchShareTarget = [this](const ShareTarget& target, const QStringList& paths) {
            shared.emplace_back(target, paths);
            return true;
        };
        environment.markPasteboardHandled = [this](qint64 count) {
            if (markHandled)
                markHandled(count);
        };
        actions().setEnvironment(environment);
        windowSubscription = windowViewModel->showWindow.publisher().sink(
            [this](const WindowViewModel::WindowType& type) { windows.push_back(type); });
    }

    ItemActions& actions() { return *browser->itemActions(); }

    void select(const QList<int>& rows)
    {
        browser->grid()->selectionModel()->clearSelection();
        for (int row : rows)
            browser->selectItemManually(row, false, false);
    }

    ObjectPtr itemAt(int row) const { return store->viewContext()->existingObject(browser->dataSource()->identifier(row)); }

    ObjectPtr insertImageItem(const QByteArray& png, const QString& title = {})
    {
        auto& context = *store->viewContext();
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.png"));
        item->setValue(QStringLiteral("secondaryUniformType"), QStringLiteral("public.png"));
        item->setValue(QStringLiteral("checksum"), Checksum::getSHA1Hash(png));
        item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().addSecs(++m_imageClock));
        if (!title.isEmpty())
            item->setValue(QStringLiteral("title"), title);
        auto data = context.insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*data, {{QStringLiteral("public.png"), png}});
        item->setToOne(QStringLiteral("itemData"), data);
        context.save();
        return item;
    }

    // The open save panel answered with a path in the test folder.
    QString answerSavePanel(const QString& name)
    {
        QFileDialog* panel = actions().savePanel();
        EXPECT_TRUE(panel);
        if (!panel)
            return {};
        const QString path = folder.filePath(name);
        panel->selectFile(path);
        static_cast<QDialog*>(panel)->accept();
        drain();
        return path;
    }

    platform::MemoryPasteboard pasteboard;
    QTemporaryDir folder;
    int beeps = 0;
    QStringList statuses;
    QList<QUrl> opened;
    QStringList editedPaths;
    // The image editor the fake environment starts; "Fake Paint", not watched, when unset.
    std::function<ImageEditorLaunch(const QString&)> launchImageEditor;
    QStringList askedMimeTypes;
    QList<ShareTarget> shareTargets;
    std::vector<std::pair<ShareTarget, QStringList>> shared;
    std::function<void(qint64)> markHandled;
    std::vector<WindowViewModel::WindowType> windows;
    platform::Cancellable windowSubscription;

private:
    int m_imageClock = 100;
};

TEST_F(ItemActionsBrowser, EditorAndSheetRequestsNameTheFirstSelectedItemOrBeep)
{
    insertItems(3);
    show();
    using Kind = WindowViewModel::WindowType::Kind;
    struct Case {
        const char* selector;
        QList<int> selection;
        std::optional<Kind> window;
        int row;
        int beeps;
    };
    const Case cases[] = {
        {"onEditText", {2, 1}, Kind::editText, 1, 0},
        {"onAddExclusionRule", {0}, Kind::addExclusionRule, 0, 0},
        {"onEditItem", {2}, Kind::editText, 2, 0}, // no base type: the text editor
        {"onEditText", {}, std::nullopt, -1, 1},
        {"onAddExclusionRule", {}, std::nullopt, -1, 1},
        {"onEditItem", {}, std::nullopt, -1, 0},
    };
    for (const Case& c : cases) {
        windows.clear();
        beeps = 0;
        select(c.selection);
        EXPECT_TRUE(browser->performCommand(QString::fromLatin1(c.selector))) << c.selector;
        EXPECT_EQ(beeps, c.beeps) << c.selector;
        if (!c.window) {
            EXPECT_TRUE(windows.empty()) << c.selector;
            continue;
        }
        ASSERT_EQ(windows.size(), 1u) << c.selector;
        EXPECT_EQ(windows[0].kind, *c.window) << c.selector;
        EXPECT_EQ(windows[0].item, browser->dataSource()->identifier(c.row).uriString().toUtf8()) << c.selector;
    }
}

TEST_F(ItemActionsBrowser, DeepLinkIsCopiedAsLinkAndTextAnnouncedAndNotCaptured)
{
    insertItems(2);
    settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 3600);
    PasteboardCapture capture(*store, settings);
    capture.setSoundPlayer([] {});
    PasteboardMonitor monitor(pasteboard, capture, settings);
    monitor.setFrontmostApplicationProvider(
        [] { return std::optional<platform::RunningApplication>(platform::RunningApplication{QStringLiteral("org.example.Editor"), QStringLiteral("Editor"), 42}); });
    monitor.setCheckPasteboardTimerRunning(true);
    show();
    markHandled = [&](qint64 count) { monitor.markPasteboardHandled(count); };
    itemAt(1)->setValue(QStringLiteral("checksum"), QStringLiteral("0badc0de"));
    store->viewContext()->save();
    auto settle = [&] {
        return testsupport::waitUntil([&] {
            drain();
            return !monitor.isReading() && capture.pendingJobs() == 0;
        });
    };
    ASSERT_TRUE(settle());
    const int before = countMatchingPasteItems(*store->viewContext(), platform::Predicate()).value_or(-1);

    // Copy As > Velmo Link of the context menu.
    select({1});
    std::unique_ptr<QMenu> menu(browser->contextMenu(1, Qt::NoModifier));
    ASSERT_TRUE(menu);
    QAction* link = nullptr;
    for (QMenu* sub : menu->findChildren<QMenu*>())
        for (QAction* a : sub->actions())
            if (a->objectName() == QLatin1String("onCopyDeepLink"))
                link = a;
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->isEnabled());
    link->trigger();

    const QList<platform::PasteboardItem> items = pasteboard.items();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].string(QStringLiteral("public.url")), pasteitem::deepLinkURL(*itemAt(1), AppInfo::urlScheme())->toString(QUrl::FullyEncoded));
    EXPECT_EQ(items[1].string(QStringLiteral("public.utf8-plain-text")), items[0].string(QStringLiteral("public.url")));
    EXPECT_TRUE(items[0].string(QStringLiteral("public.url"))->startsWith(AppInfo::urlScheme() + QStringLiteral(":")));
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Velmo Link Copied")});

    ASSERT_TRUE(settle());
    monitor.onAutoCheckPasteboard();
    ASSERT_TRUE(settle());
    EXPECT_EQ(monitor.pasteboardMonitor().handledChangeCount, pasteboard.changeCount());
    EXPECT_EQ(countMatchingPasteItems(*store->viewContext(), platform::Predicate()).value_or(-1), before)
        << "the link was not stored as a new item";
}

TEST_F(ItemActionsBrowser, SaveWritesTextOrImageAndBeepsWithoutSomethingToSave)
{
    insertItems(1);
    const QByteArray png = pngOf(Qt::darkGreen);
    insertImageItem(png, QStringLiteral("Leaf"));
    auto& context = *store->viewContext();
    auto empty = context.insertNewObject(PasteItem::entityName);
    empty->setValue(QStringLiteral("timestamp"), QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC));
    context.save();
    show();
    ASSERT_EQ(browser->dataSource()->rowCount(), 3);

    // Row 0: the image (newest), row 1: the text, row 2: nothing textual.
    select({0});
    browser->performCommand(QStringLiteral("save"));
    ASSERT_TRUE(actions().savePanel());
    EXPECT_EQ(actions().savePanel()->selectedFiles().value(0).section(QLatin1Char('/'), -1), QStringLiteral("Leaf.png"));
    EXPECT_EQ(readAll(answerSavePanel(QStringLiteral("leaf.png"))), png);

    select({1});
    browser->performCommand(QStringLiteral("save"));
    EXPECT_EQ(readAll(answerSavePanel(QStringLiteral("item.txt"))), QByteArray("item 0"));

    beeps = 0;
    select({2});
    browser->performCommand(QStringLiteral("save"));
    EXPECT_EQ(beeps, 1) << "nothing textual to save";
    EXPECT_FALSE(actions().savePanel());

    select({});
    browser->performCommand(QStringLiteral("save"));
    EXPECT_EQ(beeps, 2);

    // A write that fails beeps.
    select({1});
    browser->performCommand(QStringLiteral("save"));
    QFileDialog* panel = actions().savePanel();
    ASSERT_TRUE(panel);
    panel->selectFile(folder.filePath(QStringLiteral("missing/folder/item.txt")));
    emit panel->fileSelected(folder.filePath(QStringLiteral("missing/folder/item.txt")));
    EXPECT_EQ(beeps, 3);
}

TEST_F(ItemActionsBrowser, RawExportIsSortedKeyJsonWithBase64DataNamedAfterTheTitle)
{
    insertItems(1);
    show();
    auto target = itemAt(0);
    target->setValue(QStringLiteral("title"), QStringLiteral("notes.txt draft"));
    auto data = store->viewContext()->insertNewObject(PasteItemData::entityName);
    pasteitemdata::savePasteboardData(*data, {{QStringLiteral("public.utf8-plain-text"), QByteArray("hello")},
                                              {QStringLiteral("public.html"), QByteArray("<b>hello</b>")}});
    target->setToOne(QStringLiteral("itemData"), data);
    store->viewContext()->save();

    // Export Original Data shows in the menu while Alt is held.
    select({0});
    std::unique_ptr<QMenu> menu(browser->contextMenu(0, Qt::AltModifier));
    QAction* exportAction = nullptr;
    for (QAction* a : menu->actions())
        if (a->objectName() == QLatin1String("onCopyItemsAsOriginalData"))
            exportAction = a;
    ASSERT_TRUE(exportAction);
    ASSERT_TRUE(exportAction->isEnabled());
    exportAction->trigger();
    ASSERT_TRUE(actions().savePanel());
    EXPECT_EQ(actions().savePanel()->selectedFiles().value(0).section(QLatin1Char('/'), -1),
              QStringLiteral("Velmo-notes.json draft.json"));
    const QByteArray json = readAll(answerSavePanel(QStringLiteral("export.json")));

    const QJsonArray array = QJsonDocument::fromJson(json).array();
    ASSERT_EQ(array.size(), 2);
    EXPECT_EQ(array[0].toObject().value(QStringLiteral("type")).toString(), QStringLiteral("public.utf8-plain-text"));
    EXPECT_EQ(QByteArray::fromBase64(array[0].toObject().value(QStringLiteral("data")).toString().toLatin1()), "hello");
    EXPECT_EQ(QByteArray::fromBase64(array[1].toObject().value(QStringLiteral("data")).toString().toLatin1()), "<b>hello</b>");
    // Pretty-printed, "data" before "type".
    EXPECT_TRUE(json.contains("\n"));
    EXPECT_LT(json.indexOf("\"data\""), json.indexOf("\"type\""));

    beeps = 0;
    select({});
    browser->performCommand(QStringLiteral("onCopyItemsAsOriginalData"));
    EXPECT_EQ(beeps, 1);
}

TEST_F(ItemActionsBrowser, AddToListPutsNewcomersOnTopAndLeavesMembersInPlace)
{
    // A hand-sorted list: the lowest order is on top.
    const ObjectPtr work = makeList(PasteListType::normal, QStringLiteral("Work"));
    work->setValue(QStringLiteral("sortType"), qint64(1));
    const QList<platform::ObjectID> members = insertItems(2, QStringLiteral("member"), work);
    insertItems(3, QStringLiteral("loose"));
    auto& context = *store->viewContext();
    auto order = [&](const platform::ObjectID& id) { return context.existingObject(id)->value(QStringLiteral("sortOrder")).toLongLong(); };
    context.existingObject(members[0])->setValue(QStringLiteral("sortOrder"), qint64(10));
    context.existingObject(members[1])->setValue(QStringLiteral("sortOrder"), qint64(20));
    context.save();
    show();

    // One member and one loose item, chosen through the menu's Add To List.
    QList<int> rows;
    for (int row = 0; row < browser->dataSource()->rowCount(); ++row) {
        const auto id = browser->dataSource()->identifier(row);
        if (id == members[1] || context.existingObject(id)->value(QStringLiteral("text")).toString() == QLatin1String("loose 1"))
            rows << row;
    }
    ASSERT_EQ(rows.size(), 2);
    select(rows);
    ASSERT_EQ(browser->normalListObjects().size(), 1);
    std::unique_ptr<QMenu> menu(browser->contextMenu(rows[0], Qt::NoModifier));
    QAction* add = nullptr;
    for (QMenu* sub : menu->findChildren<QMenu*>())
        for (QAction* a : sub->actions())
            if (a->objectName() == QLatin1String("onAddToList"))
                add = a;
    ASSERT_TRUE(add);
    add->trigger();

    EXPECT_EQ(work->toMany(QStringLiteral("items")).size(), 3);
    EXPECT_EQ(order(members[0]), 10);
    EXPECT_EQ(order(members[1]), 20) << "a member keeps its place";
    ObjectPtr newcomer;
    for (const ObjectPtr& item : work->toMany(QStringLiteral("items")))
        if (item->value(QStringLiteral("text")).toString() == QLatin1String("loose 1"))
            newcomer = item;
    ASSERT_TRUE(newcomer);
    EXPECT_LT(newcomer->value(QStringLiteral("sortOrder")).toLongLong(), 10) << "the newcomer is on top";
    EXPECT_FALSE(context.hasChanges()) << "saved";
}

TEST_F(ItemActionsBrowser, RemovingFromAListReturnsAHiddenItemToAll)
{
    const ObjectPtr work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const QList<platform::ObjectID> ids = insertItems(1, QStringLiteral("hidden"), work);
    auto& context = *store->viewContext();
    context.existingObject(ids[0])->setValue(QStringLiteral("removedFromAll"), true);
    context.save();
    windowViewModel->selectedList = refOf(work);
    show();
    ASSERT_EQ(browser->dataSource()->rowCount(), 1);
    select({0});
    browser->performMenuCommand(Command::removeFromList, -1);
    const ObjectPtr item = context.existingObject(ids[0]);
    EXPECT_FALSE(item->toOne(QStringLiteral("list")));
    EXPECT_FALSE(item->value(QStringLiteral("removedFromAll")).toBool());
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(ItemActionsBrowser, EditImageAppliesCompleteWritesToTheItemItStartedOn)
{
    insertItems(1);
    const ObjectPtr edited = insertImageItem(pngOf(Qt::red), QStringLiteral("Sketch"));
    show();
    ASSERT_EQ(itemAt(0), edited);
    actions().setImageEditLimits({1024 * 1024, 10});
    select({0});
    browser->performMenuCommand(Command::editImage, -1);
    ASSERT_EQ(editedPaths.size(), 1);
    const QString path = editedPaths[0];
    EXPECT_EQ(readAll(path), pngOf(Qt::red)) << "a private copy of the image";
    EXPECT_EQ(QFile::permissions(QFileInfo(path).absolutePath()) & (QFile::ReadOther | QFile::ReadGroup), 0);
    ImageEditSession* session = actions().imageEditSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->progressWindow());
    EXPECT_EQ(session->progressWindow()->findChild<QLabel*>(QStringLiteral("editingLabel"))->text(),
              QStringLiteral("Editing in Fake Paint"));
    EXPECT_FALSE(session->progressWindow()->grab().isNull());

    // The user moves on to another item while the editor works.
    select({1});
    const QString textBefore = itemAt(1)->value(QStringLiteral("text")).toString();

    // A half-written file does not decode and is not taken.
    const QByteArray blue = pngOf(Qt::blue, {50, 20});
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(blue.left(blue.size() / 2));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return session->readCount() == 1; }));
    EXPECT_EQ(session->appliedCount(), 0);
    // Then the complete write.
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(blue);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return session->appliedCount() == 1; }));
    const std::optional<QImage> image = pasteitem::getImage(*edited);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(50, 20));
    EXPECT_EQ(image->pixelColor(5, 5), QColor(Qt::blue));
    EXPECT_EQ(edited->value(QStringLiteral("checksum")).toString(), Checksum::getSHA1Hash(blue));
    EXPECT_FALSE(edited->value(QStringLiteral("thumbnailImage")).isNull());
    EXPECT_EQ(itemAt(1)->value(QStringLiteral("text")).toString(), textBefore);
    EXPECT_FALSE(store->viewContext()->hasChanges());

    // Done ends the edit: the window closes and the private copy goes.
    QTest::mouseClick(session->progressWindow()->findChild<QPushButton*>(QStringLiteral("doneButton")), Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !actions().imageEditSession(); }));
    EXPECT_FALSE(QFileInfo::exists(path));
}

// The image edit windows on screen.
QList<EditImageViewController*> shownEditImageWindows()
{
    QList<EditImageViewController*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<EditImageViewController*>(w); window && window->isVisible())
            windows << window;
    return windows;
}

// A desktop whose image/png application is `exec` (its Exec line).
struct ImageEditorDesktop {
    explicit ImageEditorDesktop(const QByteArray& exec)
    {
        const QString folder = xdg.filePath(QStringLiteral("data/applications"));
        EXPECT_TRUE(QDir().mkpath(folder) && QDir().mkpath(xdg.filePath(QStringLiteral("config"))));
        QFile file(QDir(folder).filePath(QStringLiteral("paint.desktop")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Desktop Entry]\nType=Application\nName=Test Paint\nMimeType=image/png;\nExec=" + exec + "\n");
        file.close();
        ApplicationSearchPaths paths;
        paths.configFolders = {xdg.filePath(QStringLiteral("config"))};
        paths.applicationFolders = {folder};
        applications = std::make_unique<DefaultApplications>(paths);
    }
    QTemporaryDir xdg;
    std::unique_ptr<DefaultApplications> applications;
};

TEST_F(ItemActionsBrowser, EditImageWindowRunsItsIndicatorUntilTheEditorExitsThenTakesItsLastWrite)
{
    // The desktop's image application, started and watched as in the app:
    // it waits for a line on a FIFO, saves a blue image and exits.
    const QByteArray blue = pngOf(Qt::blue, {50, 20});
    const QString bluePath = folder.filePath(QStringLiteral("blue.png"));
    {
        QFile file(bluePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(blue);
    }
    const QString fifo = folder.filePath(QStringLiteral("go"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString script = QStringLiteral(VELMO_BROWSER_TEST_DATA "/fake-image-editor.sh");
    ASSERT_TRUE(QFileInfo::exists(script));
    ImageEditorDesktop desktop("sh " + DesktopEntry::quoteExecArgument(script).toUtf8() + " "
                               + DesktopEntry::quoteExecArgument(bluePath).toUtf8() + " "
                               + DesktopEntry::quoteExecArgument(fifo).toUtf8() + " %f");

    const ObjectPtr edited = insertImageItem(pngOf(Qt::red), QStringLiteral("Sketch"));
    show();
    ItemActionsEnvironment environment;
    environment.applications = desktop.applications.get();
    actions().setEnvironment(environment);
    // Writes settle for longer than the test runs: only the exit takes them.
    actions().setImageEditLimits({1024 * 1024, 600000});
    select({0});
    browser->performMenuCommand(Command::editImage, -1);

    ImageEditSession* session = actions().imageEditSession();
    ASSERT_TRUE(session);
    const QPointer<EditImageViewController> window = session->progressWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(shownEditImageWindows(), QList<EditImageViewController*>{window.data()});
    EXPECT_EQ(window->editingLabel()->text(), QStringLiteral("Editing in Test Paint"));
    EXPECT_TRUE(window->doneButton()->isVisible());
    // The indicator is busy and moves: its picture changes from frame to frame.
    QProgressBar* indicator = window->progressIndicator();
    EXPECT_TRUE(window->isAnimating());
    EXPECT_EQ(std::pair(indicator->minimum(), indicator->maximum()), std::pair(0, 0));
    const QImage first = indicator->grab().toImage();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(testsupport::waitUntil([&] { return indicator->grab().toImage() != first; }))
        << "the busy indicator does not move";
    EXPECT_EQ(session->appliedCount(), 0);

    // The editor saves and exits: the write is taken and the window closes.
    int go = -1;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        go = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        return go >= 0;
    })) << "the image editor did not start";
    EXPECT_EQ(::write(go, "go\n", 3), 3);
    ::close(go);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !actions().imageEditSession(); }, 10000))
        << "the window stayed after the editor exited";
    EXPECT_FALSE(window);
    EXPECT_TRUE(shownEditImageWindows().isEmpty());
    const std::optional<QImage> image = pasteitem::getImage(*edited);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(50, 20));
    EXPECT_EQ(edited->value(QStringLiteral("checksum")).toString(), Checksum::getSHA1Hash(blue));
    EXPECT_FALSE(store->viewContext()->hasChanges());
}

TEST_F(ItemActionsBrowser, EditImageGoesOnUntilDoneWhenTheEditorHandedTheFileOn)
{
    // An editor that exits at once without saving, as one does that passes
    // the file to an instance already running; after the hand-off time the
    // same exit is the user closing the editor.
    ImageEditorDesktop desktop("true %f");
    struct Case {
        const char* name;
        int handOffMs;
        bool windowStays;
    };
    const Case cases[] = {{"handed on", 600000, true}, {"closed unsaved", 0, false}};
    insertImageItem(pngOf(Qt::red));
    show();
    ItemActionsEnvironment environment;
    environment.applications = desktop.applications.get();
    actions().setEnvironment(environment);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        actions().setImageEditLimits({1024 * 1024, 10, c.handOffMs});
        select({0});
        browser->performMenuCommand(Command::editImage, -1);
        ImageEditSession* session = actions().imageEditSession();
        ASSERT_TRUE(session);
        std::optional<bool> handedOff;
        QObject::connect(session, &ImageEditSession::editorExited, [&](bool h) { handedOff = h; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return handedOff.has_value(); }, 10000)) << "the exit was not seen";
        EXPECT_EQ(*handedOff, c.windowStays);
        drain();
        EXPECT_EQ(actions().imageEditSession() != nullptr, c.windowStays);
        EXPECT_EQ(shownEditImageWindows().size(), c.windowStays ? 1 : 0);
        if (!c.windowStays)
            continue;
        QTest::mouseClick(session->progressWindow()->doneButton(), Qt::LeftButton);
        ASSERT_TRUE(testsupport::waitUntil([&] { return !actions().imageEditSession(); }));
        EXPECT_TRUE(shownEditImageWindows().isEmpty());
    }
}

TEST_F(ItemActionsBrowser, EditImageWithAnEditorThatDoesNotStartLeavesNoWindowAndSaysWhy)
{
    // The desktop's image application names a program that is not there,
    // and a launcher that reports a failed start.
    ImageEditorDesktop desktop("velmo-no-such-paint %f");
    struct Case {
        const char* name;
        std::function<void(ItemActionsEnvironment&)> configure;
        const char* reason;
    };
    const Case cases[] = {
        {"missing program", [&](ItemActionsEnvironment& e) { e.applications = desktop.applications.get(); },
         "velmo-no-such-paint"},
        {"launch failed",
         [](ItemActionsEnvironment& e) {
             e.launchImageEditor = [](const QString&) -> ImageEditorLaunch {
                 throw platform::Error(platform::DesktopErrorDomain, platform::DesktopError::LaunchFailed,
                                       QStringLiteral("\"Fake Paint\" could not be started"));
             };
         },
         "could not be started"},
    };
    insertImageItem(pngOf(Qt::red));
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ItemActionsEnvironment environment;
        c.configure(environment);
        actions().setEnvironment(environment);
        select({0});
        browser->performMenuCommand(Command::editImage, -1);
        drain();
        EXPECT_FALSE(actions().imageEditSession());
        EXPECT_TRUE(shownEditImageWindows().isEmpty());
        auto* alert = qobject_cast<QMessageBox*>(actions().imageEditorAlert());
        ASSERT_TRUE(alert);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->text(), QStringLiteral("The image could not be opened in an image editor."));
        EXPECT_TRUE(alert->informativeText().contains(QString::fromLatin1(c.reason))) << alert->informativeText().toStdString();
        alert->close();
        drain();
        EXPECT_FALSE(actions().imageEditorAlert());
    }
}

TEST_F(ItemActionsBrowser, EditImageKeepsOneWindowWhenAnotherEditStarts)
{
    insertImageItem(pngOf(Qt::red), QStringLiteral("First"));
    insertImageItem(pngOf(Qt::green), QStringLiteral("Second"));
    show();
    select({0});
    browser->performMenuCommand(Command::editImage, -1);
    ASSERT_TRUE(actions().imageEditSession());
    const QPointer<EditImageViewController> first = actions().imageEditSession()->progressWindow();
    ASSERT_TRUE(first);
    select({1});
    browser->performMenuCommand(Command::editImage, -1);
    ASSERT_EQ(editedPaths.size(), 2);
    ASSERT_TRUE(actions().imageEditSession());
    EXPECT_FALSE(first);
    EXPECT_EQ(shownEditImageWindows(), QList<EditImageViewController*>{actions().imageEditSession()->progressWindow()});
    EXPECT_FALSE(QFileInfo::exists(editedPaths[0]));
    EXPECT_TRUE(QFileInfo::exists(editedPaths[1]));
}

TEST_F(ItemActionsBrowser, EditImageOfADeletedItemChangesNothing)
{
    const ObjectPtr edited = insertImageItem(pngOf(Qt::red));
    show();
    actions().setImageEditLimits({1024 * 1024, 10});
    select({0});
    browser->performMenuCommand(Command::editImage, -1);
    ASSERT_EQ(editedPaths.size(), 1);
    store->viewContext()->deleteObject(edited);
    store->viewContext()->save();
    {
        QFile file(editedPaths[0]);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(pngOf(Qt::blue));
    }
    // The write is read back and dropped: nothing applied, nothing to save.
    ASSERT_TRUE(testsupport::waitUntil([&] { return actions().imageEditSession()->readCount() == 1; }));
    EXPECT_EQ(actions().imageEditSession()->appliedCount(), 0);
    EXPECT_FALSE(store->viewContext()->hasChanges());
}

TEST_F(ItemActionsBrowser, ShareOffersApplicationsForTheFileTypeAndStartsTheChosenOne)
{
    insertItems(2);
    show();
    shareTargets = {ShareTarget{QStringLiteral("org.example.Mail.desktop"), QStringLiteral("Mail"), {}},
                    ShareTarget{QStringLiteral("org.example.Chat.desktop"), QStringLiteral("Chat"), {}}};
    select({0});
    browser->performMenuCommand(Command::share, -1);
    EXPECT_EQ(askedMimeTypes, QStringList{QStringLiteral("text/plain")});
    QMenu* menu = actions().shareMenu();
    ASSERT_TRUE(menu);
    QStringList names;
    for (QAction* a : menu->actions())
        names << a->text();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Mail"), QStringLiteral("Chat")}));
    menu->actions()[1]->trigger();
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].first.name, QStringLiteral("Chat"));
    ASSERT_EQ(shared[0].second.size(), 1);
    EXPECT_EQ(readAll(shared[0].second[0]), QByteArray("item 0"));
    menu->close();

    // An item with nothing to share: Share is off in the menu.
    auto& context = *store->viewContext();
    itemAt(1)->setValue(QStringLiteral("text"), QVariant());
    context.save();
    std::unique_ptr<QMenu> itemMenu(browser->contextMenu(1, Qt::NoModifier));
    for (QAction* a : itemMenu->actions())
        if (a->objectName() == QLatin1String("onShareItem"))
            EXPECT_FALSE(a->isEnabled());
}

TEST_F(ItemActionsBrowser, ShareMenuListsTheDesktopsApplicationsAndStartsTheChosenOneWithTheFile)
{
    // The desktop's own lookup and launch, on entries in a private data folder.
    QTemporaryDir xdg;
    ASSERT_TRUE(QDir(xdg.path()).mkpath(QStringLiteral("data/applications")));
    ASSERT_TRUE(QDir(xdg.path()).mkpath(QStringLiteral("config")));
    const QString applicationsFolder = xdg.filePath(QStringLiteral("data/applications"));
    auto write = [&](const char* name, const QByteArray& body) {
        QFile file(QDir(applicationsFolder).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("[Desktop Entry]\nType=Application\n") + body);
    };
    const QString copied = folder.filePath(QStringLiteral("copied.txt"));
    write("copier.desktop", "Name=Copier\nExec=cp %f " + DesktopEntry::quoteExecArgument(copied).toUtf8() + "\nMimeType=text/plain;\n");
    write("unsafe.desktop", "Name=Unsafe\nExec=sh -c \"cat %f\"\nMimeType=text/plain;\n");
    write("images.desktop", "Name=Images\nExec=images %F\nMimeType=image/png;\n");
    write("hidden.desktop", "Name=Hidden\nExec=cp %f /tmp\nMimeType=text/plain;\nNoDisplay=true\n");
    write("noexec.desktop", "Name=NoExec\nMimeType=text/plain;\n");
    ApplicationSearchPaths paths;
    paths.configFolders = {xdg.filePath(QStringLiteral("config"))};
    paths.applicationFolders = {applicationsFolder};
    DefaultApplications applications(paths);

    insertItems(1);
    show();
    ItemActionsEnvironment environment;
    environment.beep = [this] { ++beeps; };
    environment.applications = &applications;
    actions().setEnvironment(environment);
    select({0});
    browser->performMenuCommand(Command::share, -1);
    QMenu* menu = actions().shareMenu();
    ASSERT_TRUE(menu);
    QStringList names;
    for (QAction* a : menu->actions())
        names << a->text();
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Copier"), QStringLiteral("Unsafe")}));

    // A file code in a shell's command string is refused: nothing starts.
    for (QAction* a : menu->actions())
        if (a->text() == QLatin1String("Unsafe"))
            a->trigger();
    EXPECT_EQ(beeps, 1);

    for (QAction* a : menu->actions())
        if (a->text() == QLatin1String("Copier"))
            a->trigger();
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return readAll(copied) == QByteArray("item 0"); }, 10000));
    menu->close();
}

TEST_F(ItemActionsBrowser, EditingATitleInPlaceSavesItAndGivesFocusBack)
{
    insertItems(2);
    show();
    browser->activateWindow();
    select({1});
    browser->performCommand(QStringLiteral("onEditItemTitle"));
    ASSERT_TRUE(browser->grid()->isEditingItem());
    EXPECT_TRUE(windowViewModel->titleTextFieldFocused());
    EXPECT_EQ(actions().editingTitleRow(), 1);
    auto* editor = browser->grid()->viewport()->findChild<QLineEdit*>(QStringLiteral("editableTitleLabel"));
    if (!editor)
        editor = browser->grid()->findChild<QLineEdit*>(QStringLiteral("editableTitleLabel"));
    ASSERT_TRUE(editor);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Renamed"));
    QTest::keyClick(editor, Qt::Key_Return);
    drain();
    EXPECT_FALSE(browser->grid()->isEditingItem());
    EXPECT_FALSE(windowViewModel->titleTextFieldFocused());
    EXPECT_EQ(actions().editingTitleRow(), -1);
    EXPECT_EQ(pasteitem::getTitle(*itemAt(1)), QStringLiteral("Renamed"));
}

// Return in the editor once pasted the item as well: the line edit passes
// the key on to the grid.
TEST_F(ItemActionsBrowser, ReturnEnterAndEscapeInTheTitleEditorEndOnlyTheEditor)
{
    insertItems(2);
    show();
    browser->activateWindow();
    QList<CopyPasteAction> requests;
    auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
        [&](const CopyPasteAction& action) { requests << action; });
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString typed;
        std::optional<QString> title; // stored afterwards
    };
    const Case cases[] = {
        {"Return commits", Qt::Key_Return, Qt::NoModifier, QStringLiteral("Renamed"), QStringLiteral("Renamed")},
        {"keypad Enter commits", Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("Again"), QStringLiteral("Again")},
        {"Escape cancels", Qt::Key_Escape, Qt::NoModifier, QStringLiteral("Discarded"), QStringLiteral("Again")},
        {"Alt+Return commits too", Qt::Key_Return, Qt::AltModifier, QStringLiteral("Last"), QStringLiteral("Last")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select({1});
        browser->performCommand(QStringLiteral("onEditItemTitle"));
        ASSERT_TRUE(browser->grid()->isEditingItem());
        auto* editor = qobject_cast<QLineEdit*>(browser->grid()->indexWidget(browser->dataSource()->index(1)));
        ASSERT_TRUE(editor);
        ASSERT_TRUE(testsupport::waitUntil([&] { return editor->hasFocus(); }));
        editor->selectAll();
        QTest::keyClicks(editor, c.typed);
        QTest::keyClick(editor, c.key, c.modifiers);
        ASSERT_TRUE(testsupport::waitUntil([&] { return !browser->grid()->isEditingItem(); }));
        drain();
        EXPECT_TRUE(requests.isEmpty()) << "nothing is pasted";
        EXPECT_EQ(pasteitem::getTitle(*itemAt(1)), c.title);
        EXPECT_FALSE(windowViewModel->titleTextFieldFocused());
        EXPECT_TRUE(browser->grid()->hasFocus());
        EXPECT_EQ(browser->selectedRows(), QList<int>{1});
    }
    // The grid's own Return still pastes.
    QTest::keyClick(browser->grid(), Qt::Key_Return);
    drain();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].action, CopyPasteAction::Action::paste);
}

TEST_F(ItemActionsBrowser, TheSyncErrorButtonOpensTheSyncPane)
{
    show();
    auto* button = browser->findChild<QToolButton*>(QStringLiteral("syncStatusButton"));
    ASSERT_TRUE(button);
    button->show();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].kind, WindowViewModel::WindowType::Kind::preferences);
    EXPECT_EQ(windows[0].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::sync);
}

} // namespace

namespace {

TEST_F(ItemActionsBrowser, AListChangeThatCannotBeSavedIsRolledBack)
{
    const ObjectPtr work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const QList<platform::ObjectID> ids = insertItems(2, QStringLiteral("member"), work);
    windowViewModel->selectedList = refOf(work);
    show();
    ASSERT_EQ(browser->dataSource()->rowCount(), 2);
    auto& context = *store->viewContext();
    // Another change waiting in the view context that fails validation.
    context.existingObject(ids[1])->setValue(QStringLiteral("removedFromAll"), QVariant());
    select({0});
    browser->performMenuCommand(Command::removeFromList, -1);
    EXPECT_FALSE(context.hasChanges()) << "nothing half-done is left behind";
    const ObjectPtr item = context.existingObject(browser->dataSource()->identifier(0));
    ASSERT_TRUE(item->toOne(QStringLiteral("list")));
    EXPECT_EQ(item->toOne(QStringLiteral("list"))->objectID(), work->objectID()) << "still in its list";
}

} // namespace

namespace {

TEST_F(ItemActionsBrowser, AnotherCellsResetWithoutAFocusedTitleChangesNothing)
{
    insertItems(3);
    show();
    select({1});
    browser->performCommand(QStringLiteral("onEditItemTitle"));
    ASSERT_EQ(actions().editingTitleRow(), 1);
    windowViewModel->titleTextFieldFocused = false;
    actions().titleEditingDidChange(2, true);
    EXPECT_EQ(actions().editingTitleRow(), 1);
    EXPECT_TRUE(browser->grid()->isEditingItem());
    // The edited cell's own end clears the record.
    actions().titleEditingDidChange(1, false);
    EXPECT_EQ(actions().editingTitleRow(), -1);
}

} // namespace

namespace {

TEST_F(ItemActionsBrowser, SharingSeveralItemsOffersOnlyApplicationsThatTakeEveryFile)
{
    insertItems(1);
    insertImageItem(pngOf(Qt::yellow), QStringLiteral("Sun"));
    show();
    ASSERT_EQ(browser->dataSource()->rowCount(), 2);
    const ShareTarget mail{QStringLiteral("mail.desktop"), QStringLiteral("Mail"), {}};
    const ShareTarget editor{QStringLiteral("editor.desktop"), QStringLiteral("Editor"), {}};
    const ShareTarget viewer{QStringLiteral("viewer.desktop"), QStringLiteral("Viewer"), {}};
    ItemActionsEnvironment environment;
    environment.shareTargets = [&](const QString& mime) {
        askedMimeTypes << mime;
        return mime == QLatin1String("text/plain") ? QList<ShareTarget>{mail, editor} : QList<ShareTarget>{viewer, mail};
    };
    environment.launchShareTarget = [&](const ShareTarget& target, const QStringList& paths) {
        shared.emplace_back(target, paths);
        return true;
    };
    actions().setEnvironment(environment);
    select({0, 1});
    browser->performMenuCommand(Command::share, -1);
    EXPECT_EQ(askedMimeTypes, (QStringList{QStringLiteral("image/png"), QStringLiteral("text/plain")}));
    QMenu* menu = actions().shareMenu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Mail"));
    menu->actions()[0]->trigger();
    ASSERT_EQ(shared.size(), 1u);
    ASSERT_EQ(shared[0].second.size(), 2);
    EXPECT_EQ(readAll(shared[0].second[0]), pngOf(Qt::yellow));
    EXPECT_EQ(readAll(shared[0].second[1]), QByteArray("item 0"));
    menu->close();
}

} // namespace

namespace {

// What commands did to the browser and its window state, one effect a line;
// lasting ones are undone when looked at, so the next command starts from
// the same place.
class CommandEffects {
public:
    CommandEffects(PasteItemViewController& browser, WindowViewModel& model, const QStringList& editedPaths)
        : m_browser(browser), m_model(model), m_editedPaths(editedPaths)
    {
        m_requests = model.pasteOrCopyPasteItems.publisher().sink([this](const CopyPasteAction& action) {
            QStringList rows;
            for (const QByteArray& uri : action.pasteItems)
                rows << QString::number(m_browser.dataSource()->row(objectID(uri)));
            const bool settings = action.preferTextType == CopyPasteAction::PreferTextType::userDefaults();
            m_log << QStringLiteral("%1 %2 [%3]")
                         .arg(action.action == CopyPasteAction::Action::copy ? "copy" : "paste",
                              settings ? "as the settings say" : "other form", rows.join(u','));
        });
        m_windows = model.showWindow.publisher().sink(
            [this](const WindowViewModel::WindowType& type) { m_log << QStringLiteral("window %1").arg(int(type.kind)); });
    }

    // Call before a command.
    void begin()
    {
        drain();
        m_log.clear();
        m_edits = int(m_editedPaths.size());
        const QList<int> rows = m_browser.selectedRows();
        m_selected = rows.size() == 1 ? m_browser.dataSource()->identifier(rows.first()) : platform::ObjectID();
        m_rows = m_browser.dataSource()->rowCount();
    }

    // What happened since begin().
    QStringList take()
    {
        drain();
        QStringList log = std::exchange(m_log, {});
        if (QFileDialog* panel = m_browser.itemActions()->savePanel()) {
            log << QStringLiteral("save panel");
            panel->close();
        }
        if (m_browser.isEditingTitle()) {
            log << QStringLiteral("title editor on %1").arg(m_browser.itemActions()->editingTitleRow());
            m_browser.endTitleEditing();
        }
        if (m_model.isDisplayingQuickPreview) {
            log << QStringLiteral("preview");
            m_browser.closeQuickPreview();
        }
        if (m_editedPaths.size() > m_edits)
            log << QStringLiteral("image editor");
        if (m_browser.dataSource()->rowCount() < m_rows)
            log << (m_browser.dataSource()->row(m_selected) < 0 ? QStringLiteral("deleted the selected item")
                                                                 : QStringLiteral("deleted another item"));
        drain();
        return log;
    }

private:
    platform::ObjectID objectID(const QByteArray& uri) const
    {
        for (int row = 0; row < m_browser.dataSource()->rowCount(); ++row)
            if (m_browser.dataSource()->identifier(row).uriString().toUtf8() == uri)
                return m_browser.dataSource()->identifier(row);
        return {};
    }

    PasteItemViewController& m_browser;
    WindowViewModel& m_model;
    const QStringList& m_editedPaths;
    QStringList m_log;
    int m_edits = 0;
    int m_rows = 0;
    platform::ObjectID m_selected;
    platform::Cancellable m_requests;
    platform::Cancellable m_windows;
};

// The key equivalents a menu shows, by the selector of the item showing it.
QList<std::pair<QString, QKeySequence>> shownKeys(const QMenu& menu)
{
    QList<std::pair<QString, QKeySequence>> keys;
    for (QAction* action : menu.actions()) {
        if (!action->isVisible())
            continue;
        if (const QMenu* sub = action->menu()) {
            keys << shownKeys(*sub);
            continue;
        }
        const QKeySequence key = itemmenu::keyEquivalent(action);
        const QString column = action->text().section(QLatin1Char('\t'), 1);
        // What is shown is what is kept, and a disabled item shows none.
        EXPECT_EQ(column, key.toString(QKeySequence::NativeText)) << action->objectName().toStdString();
        if (!key.isEmpty()) {
            EXPECT_TRUE(action->isEnabled()) << action->objectName().toStdString();
            keys << std::pair{action->objectName(), key};
        }
    }
    return keys;
}

} // namespace

// Every key shown in the context menu does, with the grid focused, what
// choosing its item does; items whose window is missing are off and show no key.
TEST_F(ItemActionsBrowser, EveryKeyShownInTheContextMenuDoesWhatItsItemDoes)
{
    for (const platform::ObjectID& id : insertItems(4))
        store->viewContext()->existingObject(id)->setValue(QStringLiteral("baseUniformType"),
                                                          QStringLiteral("public.utf8-plain-text"));
    store->viewContext()->save();
    for (const QColor& color : {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)})
        insertImageItem(pngOf(color), color.name());
    // Alt with Return pastes the other text form (the default of "plainTextMode").
    settings->setInteger(QStringLiteral("plainTextMode"), 0x80000);
    show();
    ASSERT_EQ(browser->dataSource()->rowCount(), 7);
    // As the window router answers while no editor or rule window exists.
    using Kind = WindowViewModel::WindowType::Kind;
    windowViewModel->canShowWindow = [](Kind kind) { return kind != Kind::editText && kind != Kind::addExclusionRule; };
    PasteItemViewController::setDefaultPasteTarget([]() -> std::optional<PasteItemViewController::PasteTargetApplication> {
        return PasteItemViewController::PasteTargetApplication{4242, QStringLiteral("Editor")};
    });
    CommandEffects effects(*browser, *windowViewModel, editedPaths);
    // The first row of a kind, found again after each delete.
    const auto rowOf = [&](const QString& kind) {
        for (int row = 0; row < browser->dataSource()->rowCount(); ++row)
            if (pasteitem::getImage(*itemAt(row)).has_value() == (kind == QLatin1String("image")))
                return row;
        return -1;
    };

    struct Row {
        const char* kind;
        const char* key;
        // What the key does, then what the item does when they differ ("|").
        const char* expected;
    };
    const Row rows[] = {
        {"text", "Return", "paste as the settings say [R]"},
        // The paste-back takes the text form from the keys held with Return.
        {"text", "Alt+Return", "paste as the settings say [R]|paste other form [R]"},
        {"text", "Ctrl+C", "copy as the settings say [R]"},
        {"text", "Ctrl+T", "title editor on R"},
        {"text", "Ctrl+S", "save panel"},
        {"text", "Space", "preview"},
        {"text", "Del", "deleted the selected item"},
        {"image", "Return", "paste as the settings say [R]"},
        {"image", "Alt+Return", "paste as the settings say [R]|paste other form [R]"},
        {"image", "Ctrl+C", "copy as the settings say [R]"},
        {"image", "Ctrl+T", "title editor on R"},
        {"image", "Ctrl+S", "save panel"},
        {"image", "Ctrl+E", "image editor"},
        {"image", "Space", "preview"},
        {"image", "Del", "deleted the selected item"},
    };

    // Whatever the menu shows has a row here, and nothing more.
    for (const QString kind : {QStringLiteral("text"), QStringLiteral("image")}) {
        SCOPED_TRACE(kind.toStdString());
        select({rowOf(kind)});
        const std::unique_ptr<QMenu> menu(browser->contextMenu(rowOf(kind), Qt::NoModifier));
        ASSERT_TRUE(menu);
        QStringList shown;
        for (const auto& [selector, key] : shownKeys(*menu))
            shown << key.toString(QKeySequence::PortableText);
        QStringList tabled;
        for (const Row& row : rows)
            if (kind == QLatin1String(row.kind))
                tabled << QString::fromLatin1(row.key);
        shown.sort();
        tabled.sort();
        EXPECT_EQ(shown.join(u' ').toStdString(), tabled.join(u' ').toStdString());
        if (kind == QLatin1String("text")) {
            for (const char* off : {"onEditText", "onAddExclusionRule"}) {
                const QAction* action = menu->findChild<QAction*>(QString::fromLatin1(off));
                ASSERT_TRUE(action) << off;
                EXPECT_FALSE(action->isEnabled()) << off;
            }
        }
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + row.key);
        const QString kind = QString::fromLatin1(row.kind);
        const QKeySequence key = QKeySequence::fromString(QString::fromLatin1(row.key), QKeySequence::PortableText);
        const QStringList expected = QString::fromLatin1(row.expected).split(u'|');
        const auto filled = [&](const QString& text) {
            return QStringList{QString(text).replace(QLatin1Char('R'), QString::number(rowOf(kind)))};
        };

        // The key, with the grid focused.
        select({rowOf(kind)});
        browser->activateWindow();
        browser->grid()->setFocus();
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->isActiveWindow() && browser->grid()->hasFocus(); }));
        QStringList want = filled(expected.first());
        effects.begin();
        QTest::keyClick(browser->grid(), key[0].key(), key[0].keyboardModifiers());
        EXPECT_EQ(effects.take().join(u'|').toStdString(), want.join(u'|').toStdString()) << "by key";

        // Its item, chosen from the menu.
        select({rowOf(kind)});
        browser->activateWindow();
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->isActiveWindow(); }));
        want = filled(expected.last());
        const std::unique_ptr<QMenu> menu(browser->contextMenu(rowOf(kind), Qt::NoModifier));
        QAction* action = itemmenu::actionForKeyEquivalent(*menu, key);
        ASSERT_TRUE(action);
        effects.begin();
        action->trigger();
        EXPECT_EQ(effects.take().join(u'|').toStdString(), want.join(u'|').toStdString()) << "by menu";
    }
    PasteItemViewController::setDefaultPasteTarget({});

    // A key no enabled item shows does nothing: Edit Text has no window.
    select({rowOf(QStringLiteral("text"))});
    effects.begin();
    QTest::keyClick(browser->grid(), Qt::Key_E, Qt::ControlModifier);
    EXPECT_TRUE(effects.take().isEmpty());
    EXPECT_TRUE(windows.empty());
    EXPECT_EQ(beeps, 0);
}

// Items dropped on a list tab reach the browser through the window state.
TEST_F(ItemActionsBrowser, ItemsSentToAListJoinItAndUnknownOnesAreSkipped)
{
    const ObjectPtr work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const QList<platform::ObjectID> loose = insertItems(2, QStringLiteral("loose"));
    show();
    auto uri = [](const platform::ObjectID& id) { return id.uriString().toUtf8(); };
    windowViewModel->addItemsToList.send(
        {{uri(loose[1]), QByteArrayLiteral("x-coredata://nowhere/PasteItem/p999"), uri(loose[0])}, refOf(work)});
    QCoreApplication::processEvents();
    QStringList texts;
    for (const ObjectPtr& item : work->toMany(QStringLiteral("items")))
        texts << item->value(QStringLiteral("text")).toString();
    texts.sort();
    EXPECT_EQ(texts, (QStringList{"loose 0", "loose 1"}));
    EXPECT_FALSE(store->viewContext()->hasChanges()) << "saved";
}
