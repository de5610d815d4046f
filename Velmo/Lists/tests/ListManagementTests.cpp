// List management as a person does it: the "+" menu, name prompts typed into
// and confirmed, deletions confirmed, text files imported, tabs dragged and
// history items dropped on tabs; against a store on disk.

#include "Velmo/Lists/tests/ListBarTestSupport.h"

#include "HUDKit/HUD.h"
#include "HUDKit/HUDState.h"

#include "Platform/Pasteboard/Pasteboard.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/Lists/ListNamePrompt.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <algorithm>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using liststest::drain;
using liststest::ListBarFixture;
using platform::ObjectPtr;
using testsupport::waitUntil;

namespace {

// Answers the modal dialogs that open, one handler each, in turn.
class DialogAnswers : public QObject {
public:
    using Handler = std::function<void(QWidget*)>;
    // Handlers are used up in the order given, one for each new modal dialog. Create the object
    // before the action that opens a dialog: a modal dialog may block its caller, and only this
    // timer, running in the dialog's own event loop, can then answer it.
    explicit DialogAnswers(QList<Handler> handlers) : m_handlers(std::move(handlers))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // Each condition means "try again at the next tick": no dialog yet, one already
            // answered that is still closing, no handler left, or a dialog made but not yet shown,
            // which could not be clicked.
            if (!modal || modal == m_last || m_handlers.isEmpty() || !modal->isVisible())
                return;
            // Noted before the handler runs, so a dialog that takes a while to close does not use
            // up the handler meant for the next one.
            m_last = modal;
            // Text is recorded before the handler runs, since the handler usually closes the
            // dialog. A modal widget of another kind leaves no text but still takes a handler.
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                texts << box->text();
                formats << box->textFormat();
            }
            else if (auto* prompt = qobject_cast<ListNamePrompt*>(modal))
                texts << prompt->message();
            // The handler leaves the list before it is called, so the list is already right if the
            // call leads to further dialogs.
            m_handlers.takeFirst()(modal);
        });
        m_timer.start(5);
    }
    // True as soon as the last handler has been taken, which is before it has finished. A caller
    // that needs the dialog gone must also check that no modal widget is active.
    bool done() const { return m_handlers.isEmpty(); }
    // Message of each alert and name prompt, in the order they opened. For a refused name that is
    // the prompt at 0 and the alert at 1.
    QStringList texts;
    // Prompts add nothing here, so the indexes do not match those of texts: a prompt followed by
    // an alert gives two texts and one format.
    QList<Qt::TextFormat> formats;  // of the alerts

private:
    QList<Handler> m_handlers;
    QTimer m_timer;
    // A QPointer goes null when the dialog is destroyed, so a later dialog that happens to get the
    // same address is not taken for the answered one.
    QPointer<QWidget> m_last;
};

// Answers a name prompt through real key and mouse events, so the prompt's own input handling is
// part of what is tested.
DialogAnswers::Handler typeName(const QString& name)
{
    return [name](QWidget* w) {
        auto* prompt = qobject_cast<ListNamePrompt*>(w);
        // In a lambda a failed ASSERT leaves only the lambda; the test itself goes on and fails at
        // its later checks.
        ASSERT_TRUE(prompt);
        prompt->field()->selectAll();
        // The field may open with a name in it, as when renaming. Clearing it by key matters most
        // for an empty name, where the next line types nothing and the old text would otherwise be
        // saved.
        QTest::keyClick(prompt->field(), Qt::Key_Backspace);
        QTest::keyClicks(prompt->field(), name);
        QTest::mouseClick(prompt->saveButton(), Qt::LeftButton);
    };
}

// Fits both kinds of dialog: a prompt is left by its Cancel button, any other dialog is rejected,
// so it must be a QDialog.
DialogAnswers::Handler cancel()
{
    return [](QWidget* w) {
        if (auto* prompt = qobject_cast<ListNamePrompt*>(w))
            QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
        else
            qobject_cast<QDialog*>(w)->reject();
    };
}

// The alert's default (first) button.
DialogAnswers::Handler confirm()
{
    return [](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_TRUE(box);
        // Falls back to the first button for an alert that has set no default one.
        QTest::mouseClick(box->defaultButton() ? box->defaultButton() : box->buttons().front(), Qt::LeftButton);
    };
}

// Matches the visible text exactly and returns null when no entry has it.
QAction* menuEntry(const QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

} // namespace

// Adds to the list bar fixture the ways a user reaches a list command, and a reader of what was
// really stored. The tests rely on the fixture's four tabs in this order: All 0, Work 1, Today 2,
// Notes 3, where Today is a smart list.
class ListManagement : public ListBarFixture {
protected:
    // Right-clicks tab `tab` and chooses `text` (the tab may go with it).
    void chooseFromTabMenu(int tab, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Choosing an entry can destroy the menu together with its tab. The QPointer is then null
        // and the delete below does nothing, instead of deleting the menu twice.
        QPointer<QMenu> menu = bar->tabs().at(tab)->makeContextMenu(modifiers);
        ASSERT_TRUE(menu);
        QAction* action = menuEntry(menu, text);
        // ASSERT returns from this helper only, so a missing entry is reported here with its text
        // while the calling test continues.
        ASSERT_TRUE(action) << qPrintable(text);
        action->trigger();
        delete menu.data();
        // The entry's action runs once the menu is over.
        drain();
    }
    // Reads through a new background context instead of the view context, so the result shows what
    // was saved and not changes still pending in the window. The names keep the order of the
    // fetch, which tests compare directly with the order of the tabs.
    QStringList storedListNames()
    {
        QStringList names;
        const platform::ContextPtr context = store->newBackgroundContext();
        // The call blocks until the block has run, which is why it may fill a local by reference.
        context->performAndWait([&] {
            for (const ObjectPtr& list : context->fetch(pastelist::listFetchRequest()))
                names << list->value(QStringLiteral("name")).toString();
        });
        return names;
    }
    // Chooses "Create Normal List" from the "+" menu, answering its dialogs.
    QStringList createThroughMenu(QList<DialogAnswers::Handler> answers, QList<Qt::TextFormat>* formats = nullptr)
    {
        // Must exist before the menu entry is triggered, since its timer is what answers the
        // prompt that follows.
        DialogAnswers dialogs(std::move(answers));
        QTest::mouseClick(bar->addButton(), Qt::LeftButton);
        QMenu* menu = bar->findChild<QMenu*>(QStringLiteral("createListMenu"));
        EXPECT_TRUE(menu);
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded by
        // EXPECT and the null menu is handled by hand.
        if (!menu)
            return {};
        menuEntry(menu, QStringLiteral("Create Normal List"))->trigger();
        menu->close();
        // Both conditions are needed: done() turns true when the last handler starts, while its
        // dialog may still be open. Waiting for no active modal also catches a dialog nobody was
        // meant to answer.
        EXPECT_TRUE(waitUntil([&] { return dialogs.done() && !QApplication::activeModalWidget(); }));
        drain();
        if (formats)
            *formats = dialogs.formats;
        return dialogs.texts;
    }
};

TEST_F(ListManagement, CreatingAListChecksItsNameAgainstEveryList)
{
    showBar(800);
    // Starts from Today, so that the check at the end, with the newest list selected, proves that
    // creating a list moved the selection.
    windowViewModel->onSelectPasteList.send({2, refOf(today)});
    struct Row {
        QString typed;
        QString alert;  // none: created
    };
    // The lists made by earlier rows stay. The comparison is case-sensitive, so "work" is free
    // although "Work" exists, and spaces are not trimmed, so three blanks count as a name and not
    // as an empty one.
    const Row rows[] = {
        {"Work", "The list of Work already exists"},
        {"Today", "The list of Today already exists"},
        {"All", "The list of All already exists"},
        {"", "List name cannot be empty."},
        {"work", ""},
        {"   ", ""},
    };
    for (const Row& row : rows) {
        // A row that creates a list needs one answer; a refused name needs a second one for the
        // alert.
        QList<DialogAnswers::Handler> answers{typeName(row.typed)};
        if (!row.alert.isEmpty())
            answers << confirm();
        const QStringList texts = createThroughMenu(answers);
        ASSERT_GE(texts.size(), 1) << qPrintable(row.typed);
        EXPECT_EQ(texts.front(), QStringLiteral("Name of the new list"));
        if (!row.alert.isEmpty()) {
            ASSERT_EQ(texts.size(), 2);
            EXPECT_EQ(texts[1], row.alert);
        }
    }
    // Only two of the six attempts were accepted, so the four lists of the fixture are followed by
    // "work" and the blank name, in the order they were made.
    EXPECT_EQ(storedListNames(), (QStringList{"All", "Work", "Today", "Notes", "work", "   "}));
    EXPECT_EQ(tabNames(), (QStringList{"All", "Work", "Today", "Notes", "work", "   "}));
    const ObjectPtr created = pastelist::fetchListByName(QStringLiteral("work"), *store->viewContext());
    EXPECT_EQ(created->value(QStringLiteral("listType")).toInt(), 0);
    EXPECT_EQ(created->value(QStringLiteral("listStyle")).toInt(), 1);
    // All has -1 and the lists after it count from 0: Work 0, Today 1, Notes 2. The first list
    // created therefore gets 3.
    EXPECT_EQ(created->value(QStringLiteral("sortWeight")).toInt(), 3);
    // The newest list is chosen, its tab selected.
    const ObjectPtr newest = pastelist::fetchListByName(QStringLiteral("   "), *store->viewContext());
    ASSERT_TRUE(newest);
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(newest));
    EXPECT_EQ(bar->selectedIndex(), 5);

    // Cancel creates nothing.
    createThroughMenu({cancel()});
    EXPECT_EQ(storedListNames().size(), 6);
}

TEST_F(ListManagement, RenamingChecksTheNameAndLeavesAnUnchangedOneAlone)
{
    showBar(800);
    // Counts the saves that renaming causes; it is emptied for each row so that a count belongs to
    // that row alone.
    QSignalSpy applied(bar, &PasteListViewController::itemChangesApplied);
    struct Row {
        QString typed;
        QString alert;
        QString stored;
    };
    // The order of the rows matters: each one renames tab 1 and expects it still to be called
    // Work, so the row that really changes the name has to be last.
    const Row rows[] = {
        {"Notes", "The list of Notes already exists", "Work"},
        {"Today", "The list of Today already exists", "Work"},
        {"", "List name cannot be empty.", "Work"},
        {"Work", "", "Work"},
        {"Office", "", "Office"},
    };
    for (const Row& row : rows) {
        applied.clear();
        QList<DialogAnswers::Handler> answers{typeName(row.typed)};
        if (!row.alert.isEmpty())
            answers << confirm();
        DialogAnswers dialogs(answers);
        chooseFromTabMenu(1, QStringLiteral("Edit List"), Qt::NoModifier);
        // No waiting is needed here: the prompt, and the alert if one is due, have been answered
        // by the time the helper returns.
        ASSERT_TRUE(dialogs.done()) << qPrintable(row.typed);
        drain();
        EXPECT_EQ(dialogs.texts.front(), QStringLiteral("New name of the list"));
        // value(1) gives an empty string when no second dialog opened, so the same line checks
        // both the wording of an alert and that there was none.
        EXPECT_EQ(dialogs.texts.value(1), row.alert) << qPrintable(row.typed);
        EXPECT_EQ(storedListNames().at(1), row.stored);
        // A refused or unchanged name must not stay behind as a pending edit in the view context,
        // where the next save would store it.
        EXPECT_FALSE(store->viewContext()->hasChanges());
        if (row.typed == QStringLiteral("Work"))
            EXPECT_EQ(applied.count(), 0) << "the unchanged name is not saved";
    }
    EXPECT_EQ(tabNames().at(1), QStringLiteral("Office"));

    // A smart list is edited in its editor; no prompt.
    std::optional<WindowViewModel::WindowType> request;
    auto watch = windowViewModel->showWindow.publisher().sink([&](const WindowViewModel::WindowType& t) { request = t; });
    chooseFromTabMenu(2, QStringLiteral("Edit List"), Qt::NoModifier);
    ASSERT_TRUE(request);
    // No dialog handler is set up for this part, since the command is expected to ask for a window
    // and not to open a prompt.
    EXPECT_EQ(request->kind, WindowViewModel::WindowType::Kind::editSmartList);
    EXPECT_EQ(request->list, refOf(today));
}

TEST_F(ListManagement, CreateTextClipNamesTheSelectedNormalListOnly)
{
    showBar(800);
    std::optional<WindowViewModel::WindowType> request;
    auto watch = windowViewModel->showWindow.publisher().sink([&](const WindowViewModel::WindowType& t) { request = t; });
    struct Row {
        ObjectPtr selected;
        std::optional<PasteListRef> sent;
    };
    // Clips can be put only into a normal list. With All or the smart list Today selected, the
    // request still goes out but names no list.
    const Row rows[] = {{work, refOf(work)}, {all, std::nullopt}, {today, std::nullopt}};
    for (const Row& row : rows) {
        windowViewModel->selectPasteList.send(refOf(row.selected));
        // Emptied for each row, so a request left from the row before cannot satisfy the checks.
        request.reset();
        QTest::mouseClick(bar->addButton(), Qt::LeftButton);
        QMenu* menu = bar->findChild<QMenu*>(QStringLiteral("createListMenu"));
        ASSERT_TRUE(menu);
        menuEntry(menu, QStringLiteral("Create Text Clip"))->trigger();
        menu->close();
        drain();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->kind, WindowViewModel::WindowType::Kind::createTextClip);
        EXPECT_EQ(request->list, row.sent);
    }
    // Without a window that shows them, the entries are disabled.
    windowViewModel->canShowWindow = [](WindowViewModel::WindowType::Kind) { return false; };
    // The menu is opened again after the change to canShowWindow, and its entries are checked in
    // that new state. Creating a normal list needs only a prompt and so stays enabled.
    QTest::mouseClick(bar->addButton(), Qt::LeftButton);
    QMenu* menu = bar->findChild<QMenu*>(QStringLiteral("createListMenu"));
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menuEntry(menu, QStringLiteral("Create Text Clip"))->isEnabled());
    EXPECT_FALSE(menuEntry(menu, QStringLiteral("Create Smart List"))->isEnabled());
    EXPECT_TRUE(menuEntry(menu, QStringLiteral("Create Normal List"))->isEnabled());
    menu->close();
}

TEST_F(ListManagement, DeletingAListRenumbersRepairsTheSelectionAndReturnsItsHiddenItems)
{
    // An item of Notes that Empty Items took out of All.
    auto hidden = store->viewContext()->insertNewObject(PasteItem::entityName);
    hidden->setValue(QStringLiteral("text"), QStringLiteral("kept in Notes only"));
    hidden->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
    // An item hidden from All can be reached only through its list. If deleting the list did not
    // clear this flag, the item would remain in the store and be shown nowhere.
    hidden->setValue(QStringLiteral("removedFromAll"), true);
    hidden->setToOne(QStringLiteral("list"), notes);
    store->viewContext()->save();
    showBar(800);
    // Today is selected while Notes is deleted first, so the two deletions below cover an
    // unselected list and then the selected one.
    windowViewModel->onSelectPasteList.send({2, refOf(today)});
    const QString todayURI = today->objectID().uriString();

    // Cancel keeps the list.
    {
        DialogAnswers dialogs({cancel()});
        chooseFromTabMenu(3, QStringLiteral("Delete List"), Qt::NoModifier);
        // The text also proves that the question was asked, since a deletion without a dialog
        // would leave this list empty.
        EXPECT_EQ(dialogs.texts, QStringList{"Would you like to delete the list of Notes?"});
    }
    EXPECT_EQ(tabNames().size(), 4);

    // An unselected list: selection and key stay.
    {
        DialogAnswers dialogs({confirm()});
        chooseFromTabMenu(3, QStringLiteral("Delete List"), Qt::NoModifier);
    }
    drain();
    EXPECT_EQ(tabNames(), (QStringList{"All", "Work", "Today"}));
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(today));
    EXPECT_EQ(storedURI(), todayURI);
    const platform::ContextPtr reader = store->newBackgroundContext();
    reader->performAndWait([&] {
        // Read through another context, so this checks the stored item. It has to survive the
        // deletion of its list, with only the link to that list gone.
        const ObjectPtr item = reader->existingObject(hidden->objectID());
        EXPECT_FALSE(item->value(QStringLiteral("removedFromAll")).toBool()) << "back in All";
        EXPECT_FALSE(item->toOne(QStringLiteral("list")));
    });

    // The selected list: the first list is selected, then stored.
    {
        DialogAnswers dialogs({confirm()});
        chooseFromTabMenu(2, QStringLiteral("Delete List"), Qt::NoModifier);
    }
    // The selection is repaired some time after the deletion, so the test waits for it before it
    // reads the selected list and the stored key.
    ASSERT_TRUE(waitUntil([&] { return bar->selectedIndex() == 0; }));
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(all));
    EXPECT_EQ(storedURI(), all->objectID().uriString());
    // With Today and Notes gone the numbering has no holes: All keeps -1 and Work, the first list
    // after it, has 0.
    EXPECT_EQ(all->value(QStringLiteral("sortWeight")).toInt(), -1);
    EXPECT_EQ(work->value(QStringLiteral("sortWeight")).toInt(), 0);

    // A store that refuses list changes: the error is shown, the list kept.
    makeListsReadOnly();
    {
        DialogAnswers dialogs({confirm()});
        chooseFromTabMenu(1, QStringLiteral("Delete List"), Qt::NoModifier);
    }
    QMessageBox* alert = nullptr;
    // The error alert is looked up by its object name under the host window; the DialogAnswers
    // above is already gone and had a handler for the confirmation only.
    ASSERT_TRUE(waitUntil([&] {
        alert = host->findChild<QMessageBox*>(QStringLiteral("listErrorAlert"));
        return alert && alert->isVisible();
    }));
    alert->close();
    drain();
    EXPECT_EQ(tabNames(), (QStringList{"All", "Work"}));
    // The failed deletion has to be undone in the view context as well, or a later save would try
    // it again.
    EXPECT_FALSE(store->viewContext()->hasChanges());
    EXPECT_EQ(storedListNames(), (QStringList{"All", "Work"}));
}

// Runs whole imports through the tab menu and compares the store before and after. Work is set to
// manual sorting here, so placement is tested on Work and plain adding on Notes.
class ListImport : public ListManagement {
protected:
    // Imports a file of these bytes into `list` and waits for the end.
    bool importBytes(const QByteArray& bytes, const ObjectPtr& list)
    {
        // Each import gets a file name of its own, so a test can import several times without one
        // file overwriting another.
        const QString path = QDir(folder.path()).filePath(QStringLiteral("import-%1.txt").arg(++m_files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        chosenFile = path;
        // Connected before the command is chosen, so that even an import that ends at once is
        // counted.
        QSignalSpy finished(bar, &PasteListViewController::importFinished);
        chooseFromTabMenu(int(bar->displayedLists().indexOf(list)), QStringLiteral("Import Content"), Qt::AltModifier);
        // The generous limit is for the imports of many batches; small files end long before it.
        EXPECT_TRUE(waitUntil([&] { return finished.count() == 1; }, 20000));
        drain();
        // value() yields an invalid entry when the signal never came, so an import that timed out
        // returns false here instead of reading out of range.
        return finished.value(0).value(0).toBool();
    }
    // The texts of a list's items, newest or highest placed first.
    // "older", a day old, in the manually sorted Work list.
    void addOlderItemToWork()
    {
        auto older = store->viewContext()->insertNewObject(PasteItem::entityName);
        older->setValue(QStringLiteral("text"), QStringLiteral("older"));
        older->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().addDays(-1));
        // Imported items are compared with this value: in ascending order a smaller sortOrder
        // stands higher, so new items belong below 5.
        older->setValue(QStringLiteral("sortOrder"), 5.0);
        older->setToOne(QStringLiteral("list"), work);
        store->viewContext()->save();
    }

    QStringList itemsOf(const ObjectPtr& list)
    {
        // The texts come in the order of the relationship and not sorted by sortOrder. Tests about
        // placement read sortOrder themselves.
        QStringList texts;
        const platform::ContextPtr context = store->newBackgroundContext();
        context->performAndWait([&] {
            const ObjectPtr target = context->existingObject(list->objectID());
            for (const ObjectPtr& item : target->toMany(QStringLiteral("items")))
                texts << item->value(QStringLiteral("text")).toString();
        });
        return texts;
    }
    int itemCount()
    {
        int count = 0;
        const platform::ContextPtr context = store->newBackgroundContext();
        // Counts the items of the whole store whatever their list, so it also shows an item that
        // was added to the wrong place.
        context->performAndWait([&] { count = int(context->fetch(platform::FetchRequest(PasteItem::entityName)).size()); });
        return count;
    }
    void TearDown() override
    {
        // The import's HUD and toast end as Velmo ends them at exit: no HUD
        // timer outlives the test.
        HUD::shutdown();
        ListManagement::TearDown();
    }
    void SetUp() override
    {
        ListManagement::SetUp();
        // Imported items are linked to the application record with this bundle identifier, and the
        // tests follow that link.
        velmo = store->viewContext()->insertNewObject(Application::entityName);
        velmo->setValue(QStringLiteral("bundleID"), AppInfo::bundleIdentifier());
        velmo->setValue(QStringLiteral("name"), QStringLiteral("Velmo"));
        // 1 is manual sorting, where sortOrder decides an item's place.
        work->setValue(QStringLiteral("sortType"), qint16(1));
        store->viewContext()->save();
    }

    QTemporaryDir folder;
    ObjectPtr velmo;

private:
    int m_files = 0;
};

TEST_F(ListImport, LinesBecomeItemsOfTheListWithVelmoAsTheirSource)
{
    showBar(800);

    // One item already in Work, to be placed under the imported ones.
    addOlderItemToWork();

    // The empty line between the two texts makes no item, so with "older" the list holds three.
    ASSERT_TRUE(importBytes("alpha\n\nbeta\n", work));
    QStringList texts = itemsOf(work);
    EXPECT_EQ(texts.size(), 3);
    EXPECT_TRUE(texts.contains("alpha") && texts.contains("beta"));
    const platform::ContextPtr reader = store->newBackgroundContext();
    reader->performAndWait([&] {
        const ObjectPtr list = reader->existingObject(work->objectID());
        double olderOrder = 0;
        QList<double> importedOrders;
        for (const ObjectPtr& item : list->toMany(QStringLiteral("items"))) {
            const QString text = item->value(QStringLiteral("text")).toString();
            if (text == QStringLiteral("older")) {
                olderOrder = item->value(QStringLiteral("sortOrder")).toDouble();
                // "older" was made by the test without a source application, so it must skip the
                // check of that link.
                continue;
            }
            importedOrders << item->value(QStringLiteral("sortOrder")).toDouble();
            const ObjectPtr app = item->toOne(QStringLiteral("app"));
            ASSERT_TRUE(app) << qPrintable(text);
            EXPECT_EQ(app->value(QStringLiteral("bundleID")).toString(), AppInfo::bundleIdentifier());
        }
        for (double order : importedOrders)
            EXPECT_LT(order, olderOrder) << "placed on top (ascending order)";
    });

    // A line equal to a stored item refreshes it; nothing is added.
    const int before = itemCount();
    // "alpha" is already in Work. The import finds that item by its text and refreshes it in
    // place, so Notes stays empty although the import succeeds.
    ASSERT_TRUE(importBytes("alpha\n", notes));
    EXPECT_EQ(itemCount(), before);
    EXPECT_TRUE(itemsOf(notes).isEmpty());

    // Line feeds only: nothing.
    ASSERT_TRUE(importBytes("\n\n", notes));
    EXPECT_EQ(itemCount(), before);

    // CRLF line ends hold together: one item.
    ASSERT_TRUE(importBytes("one\r\ntwo\r\n", notes));
    // A line feed after a carriage return does not split, so both lines and their line ends are
    // stored as one text.
    EXPECT_EQ(itemsOf(notes), QStringList{"one\r\ntwo\r\n"});

    // Latin-1: told in an alert, nothing stored.
    const int afterCrlf = itemCount();
    // The byte E9 opens a sequence of three bytes in UTF-8, but a line feed follows where a
    // continuation byte is due, so the file cannot be decoded.
    EXPECT_FALSE(importBytes("caf\xe9\n", notes));
    EXPECT_EQ(itemCount(), afterCrlf);
    QMessageBox* alert = host->findChild<QMessageBox*>(QStringLiteral("listErrorAlert"));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->informativeText(), QStringLiteral("The file is not UTF-8 text."));
    alert->close();

    // A line twice in one file is one item; a stored line among new ones is
    // refreshed, counted as copied again, and stays where it was.
    auto copiesOf = [&](const QString& text) {
        // Stays -1 when no item matches, so a missing item cannot be mistaken for one with a count
        // of zero. Items are found by the SHA-1 of their UTF-8 text.
        qint64 copies = -1;
        const platform::ContextPtr context = store->newBackgroundContext();
        context->performAndWait([&] {
            for (const ObjectPtr& item : pasteitem::fetchPasteItemsByChecksum(Checksum::getSHA1Hash(text.toUtf8()), *context))
                copies = item->value(QStringLiteral("copyCount")).toLongLong();
        });
        return copies;
    };
    const qint64 alphaCopies = copiesOf(QStringLiteral("alpha"));
    const int beforeRepeats = itemCount();
    ASSERT_TRUE(importBytes("gamma\nalpha\ngamma\n", notes));
    // Three lines hold two different texts: "gamma" is new and is added once, "alpha" exists and
    // only has its count raised, so the total grows by one.
    EXPECT_EQ(itemCount(), beforeRepeats + 1);
    EXPECT_EQ(itemsOf(notes), (QStringList{"one\r\ntwo\r\n", "gamma"}));
    EXPECT_EQ(copiesOf(QStringLiteral("alpha")), alphaCopies + 1);
    EXPECT_EQ(itemsOf(work).count(QStringLiteral("alpha")), 1);
}

// A large file was split, read and stored all at once on the main thread:
// the panel froze, and every line's item was held in memory together.
TEST_F(ListImport, ALargeFileIsStoredABatchAtATimeWithItsProgressShown)
{
    showBar(800);
    QList<double> shown;
    // The connection has no receiver object that would end it, and its lambda writes to a local
    // list. It must therefore be cut by hand before the test returns.
    const QMetaObject::Connection watching = QObject::connect(&HUDState::shared(), &HUDState::changed, [&] {
        const HUDState& hud = HUDState::shared();
        // The signal also comes for changes other than progress. Only the import's own HUD is
        // noted, and a value equal to the last one is dropped, which leaves one entry per step.
        if (hud.isPresented() && hud.title() == QStringLiteral("Importing…")
            && (shown.isEmpty() || shown.back() != hud.indicator().progressValue()))
            shown << hud.indicator().progressValue();
    });
    // Two and a half batches: two full ones and a last half one. Progress after them is 1/2.5 =
    // 0.4, 2/2.5 = 0.8 and 1.0.
    const qsizetype lines = listimport::kBatchSize * 2 + listimport::kBatchSize / 2;
    QByteArray file;
    for (qsizetype i = 0; i < lines; ++i)
        file += "line " + QByteArray::number(i) + "\n";
    ASSERT_TRUE(importBytes(file, notes));
    QObject::disconnect(watching);
    EXPECT_EQ(itemsOf(notes).size(), lines);
    // The first and the last line are looked up by text, because the count alone would not show a
    // line lost at one end and another stored twice.
    EXPECT_TRUE(itemsOf(notes).contains(QStringLiteral("line 0")));
    EXPECT_TRUE(itemsOf(notes).contains(QStringLiteral("line %1").arg(lines - 1)));
    // 0, after each of the three batches, and gone at the end.
    EXPECT_EQ(shown, (QList<double>{0.0, 0.4, 0.8, 1.0})) << shown.size();
    EXPECT_FALSE(HUDState::shared().isPresented() && HUDState::shared().title() == QStringLiteral("Importing…"));
}

// Each batch went on top of the one before: a long file came out in blocks
// of a batch, the last block first.
TEST_F(ListImport, AManuallySortedListGetsALongFileInItsOrderAboveItsItems)
{
    showBar(800);
    addOlderItemToWork();

    const qsizetype lines = listimport::kBatchSize * 2 + listimport::kBatchSize / 2;
    QByteArray file;
    QStringList expected;
    for (qsizetype i = 0; i < lines; ++i) {
        file += "ordered " + QByteArray::number(i) + "\n";
        expected << QStringLiteral("ordered %1").arg(i);
    }
    // Rows are listed from the top down, and the item that was there before the import belongs
    // under the whole file.
    expected << QStringLiteral("older");
    ASSERT_TRUE(importBytes(file, work));

    QList<std::pair<double, QString>> shown;
    const platform::ContextPtr reader = store->newBackgroundContext();
    reader->performAndWait([&] {
        for (const ObjectPtr& item : reader->existingObject(work->objectID())->toMany(QStringLiteral("items")))
            shown.append({item->value(QStringLiteral("sortOrder")).toDouble(), item->value(QStringLiteral("text")).toString()});
    });
    // Pairs are ordered by sortOrder, with the text deciding only between equal values, so the
    // result is the list as read from the top.
    std::sort(shown.begin(), shown.end());
    QStringList texts;
    for (const auto& [order, text] : shown)
        texts << text;
    ASSERT_EQ(texts.size(), expected.size());
    // ASSERT stops at the first wrong place; otherwise one shifted block would report thousands of
    // lines or as many as the file has.
    for (qsizetype i = 0; i < texts.size(); ++i)
        ASSERT_EQ(texts[i].toStdString(), expected[i].toStdString()) << "at " << i;
}

TEST_F(ListImport, CancelStopsAnImportAfterTheBatchInHand)
{
    showBar(800);
    // Ten batches leave plenty still to do when the click arrives, so a Cancel that had no effect
    // would show as a full count.
    const qsizetype lines = listimport::kBatchSize * 10;
    QByteArray file;
    for (qsizetype i = 0; i < lines; ++i)
        file += "kept or not " + QByteArray::number(i) + "\n";
    // Cancel as soon as the import shows it.
    QTimer clicker;
    // The timer fires while importBytes waits for the end of the import, so the click lands in the
    // middle of the work as a user's would.
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        auto* toast = bar->importToast();
        auto* cancel = toast ? toast->findChild<QPushButton*>(QStringLiteral("cancelImportButton")) : nullptr;
        if (cancel && cancel->isVisible()) {
            QTest::mouseClick(cancel, Qt::LeftButton);
            // Stopping the timer is also the record that the click happened; the test checks
            // isActive() afterwards.
            clicker.stop();
        }
    });
    clicker.start(1);
    // Being cancelled is not a failure: the import still reports its end, and reports it as
    // successful.
    ASSERT_TRUE(importBytes(file, notes));
    EXPECT_FALSE(clicker.isActive()) << "Cancel was there to click";
    // The batches stored before Cancel came stay; no more follow.
    const qsizetype stored = itemsOf(notes).size();
    EXPECT_LT(stored, lines);
    // The file is a whole number of batches long, so any remainder would mean a batch stored in
    // part. Zero stored batches would pass as well.
    EXPECT_EQ(stored % listimport::kBatchSize, 0) << stored;
    EXPECT_TRUE(waitUntil([&] { return !bar->importToast(); }));
}

TEST(ListImportLines, SplitAtLoneLineFeedsOnly)
{
    struct Row {
        QString text;
        QStringList lines;
    };
    // For "a\r\n\nb" the first line feed belongs to the CRLF and stays in the text; the second
    // follows a line feed and splits, giving "a\r\n" and "b". Empty pieces are dropped, and a
    // carriage return alone never splits.
    const Row rows[] = {
        {"a\n\nb\n", {"a", "b"}},
        {"\n\n", {}},
        {"a\r\nb\r\n", {"a\r\nb\r\n"}},
        {"a\r\n\nb", {"a\r\n", "b"}},
        {"last line", {"last line"}},
        {"x\ry\n", {"x\ry"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(listimport::splitLines(row.text), row.lines) << qPrintable(row.text);
}

class ListReorder : public ListManagement {
protected:
    // The middle of the gap before tab `gap` (after the last for the count).
    QPoint gapPoint(int gap) const
    {
        const QList<PasteListCell*> tabs = bar->tabs();
        // Points are taken from the tabs as they lie now. During a drag the tabs have already
        // moved, so the same gap number can mean another place than before the drag. From the tab
        // count upward the point lies just right of the last tab.
        if (gap >= tabs.size())
            return {tabs.back()->geometry().right() + 2, tabs.back()->geometry().center().y()};
        return {tabs[gap]->geometry().left() + 2, tabs[gap]->geometry().center().y()};
    }
    QMimeData* listDrag(int index)
    {
        auto* data = new QMimeData;
        // The drag carries the tab's index as decimal text. The caller owns the returned data.
        data->setData(PasteListViewController::listType, QByteArray::number(index));
        return data;
    }
    QList<int> storedWeights()
    {
        QList<int> weights;
        const platform::ContextPtr context = store->newBackgroundContext();
        context->performAndWait([&] {
            for (const ObjectPtr& list : context->fetch(pastelist::listFetchRequest()))
                weights << list->value(QStringLiteral("sortWeight")).toInt();
        });
        return weights;
    }
};

TEST_F(ListReorder, ATabDroppedInAGapTakesThatPlace)
{
    showBar(800);
    struct Row {
        int tab;
        int gap;
        QStringList order;
    };
    // Rows build on each other: each starts from the order the row above left. In the second,
    // Notes at 3 goes to gap 1 and lands behind Work.
    const Row rows[] = {
        {0, 3, {"Work", "Today", "All", "Notes"}},
        {3, 1, {"Work", "Notes", "Today", "All"}},
        {1, 4, {"Work", "Today", "All", "Notes"}},  // the gap after the last tab
    };
    for (const Row& row : rows) {
        std::unique_ptr<QMimeData> data(listDrag(row.tab));
        // A drag runs as begin, validate, accept, ended. Validating already shows the new order in
        // the bar, and accepting is what saves it.
        bar->beginListReorder(row.tab);
        EXPECT_EQ(bar->validateDrop(data.get(), gapPoint(row.gap), true), Qt::MoveAction);
        EXPECT_TRUE(bar->acceptDrop(data.get(), gapPoint(row.gap), true));
        bar->listDragEnded();
        drain();
        EXPECT_EQ(tabNames(), row.order) << row.tab << " to " << row.gap;
        EXPECT_EQ(storedListNames(), row.order);
    }
    // All is -1, those before it count from -16000, those after from 0.
    EXPECT_EQ(storedWeights(), (QList<int>{-16000, -15999, -1, 0}));
}

TEST_F(ListReorder, OneGapReLaysOnceAndItsOwnGapSavesNothing)
{
    showBar(800);
    QSignalSpy animated(bar, &PasteListViewController::listReorderAnimated);
    QSignalSpy applied(bar, &PasteListViewController::itemChangesApplied);
    QSignalSpy reloaded(bar, &PasteListViewController::reloaded);
    std::unique_ptr<QMimeData> data(listDrag(1));
    bar->beginListReorder(1);
    // Gap 3 lies before Notes. Taking Work out of place 1 moves Today up, so Work ends at index 2,
    // and the bar shows this before any drop.
    EXPECT_EQ(bar->validateDrop(data.get(), gapPoint(3), true), Qt::MoveAction);
    EXPECT_EQ(tabNames(), (QStringList{"All", "Today", "Work", "Notes"}));
    // Hovering in the same gap (now before Notes) does not move again.
    bar->validateDrop(data.get(), gapPoint(3), true);
    bar->validateDrop(data.get(), gapPoint(3) + QPoint(1, 0), true);
    EXPECT_EQ(animated.count(), 1);
    // The gap after the last tab is one; past it, none.
    EXPECT_EQ(bar->validateListDrop(5), Qt::IgnoreAction);
    EXPECT_FALSE(bar->acceptListDrop(5));
    EXPECT_EQ(animated.count(), 1);
    // Back into its own gap: nothing to save, no reload.
    EXPECT_EQ(bar->validateDrop(data.get(), gapPoint(1), true), Qt::MoveAction);
    // After the hover, Today stands at index 1, so the gap before it is where Work came from. The
    // drop is accepted, yet the order equals the stored one.
    EXPECT_TRUE(bar->acceptDrop(data.get(), gapPoint(1), true));
    bar->listDragEnded();
    drain();
    EXPECT_EQ(tabNames(), (QStringList{"All", "Work", "Today", "Notes"}));
    EXPECT_EQ(applied.count(), 0);
    EXPECT_EQ(reloaded.count(), 0);
    EXPECT_FALSE(store->viewContext()->hasChanges());
}

TEST_F(ListReorder, AStoreChangeMidDragCancelsAndAFailedSaveRestoresTheOrder)
{
    showBar(800);
    std::unique_ptr<QMimeData> data(listDrag(0));
    bar->beginListReorder(0);
    // Moves All in the bar without saving, so there is a shown order that the change from the
    // store has to throw away.
    bar->validateDrop(data.get(), gapPoint(3), true);
    inBackground([&](platform::ManagedObjectContext& context) {
        context.existingObject(notes->objectID())->setValue(QStringLiteral("name"), QStringLiteral("Synced"));
    });
    EXPECT_EQ(tabNames(), (QStringList{"All", "Work", "Today", "Synced"})) << "the drag was abandoned";
    // The same point was valid a moment ago. It is refused now because the drag it belonged to no
    // longer exists.
    EXPECT_FALSE(bar->acceptDrop(data.get(), gapPoint(3), true));
    bar->listDragEnded();

    makeListsReadOnly();
    bar->beginListReorder(0);
    bar->validateDrop(data.get(), gapPoint(3), true);
    // This time the drag itself is fine and the save fails, so the order, the weights and the view
    // context all have to return to what the store holds.
    EXPECT_FALSE(bar->acceptDrop(data.get(), gapPoint(3), true));
    bar->listDragEnded();
    drain();
    EXPECT_EQ(tabNames(), (QStringList{"All", "Work", "Today", "Synced"}));
    EXPECT_EQ(all->value(QStringLiteral("sortWeight")).toInt(), -1);
    EXPECT_FALSE(store->viewContext()->hasChanges());
    QMessageBox* alert = host->findChild<QMessageBox*>(QStringLiteral("listErrorAlert"));
    ASSERT_TRUE(alert);
    alert->close();
}

class ItemDrops : public ListManagement {
protected:
    QList<ObjectPtr> makeItems(int count)
    {
        QList<ObjectPtr> items;
        for (int i = 0; i < count; ++i) {
            auto item = store->viewContext()->insertNewObject(PasteItem::entityName);
            item->setValue(QStringLiteral("text"), QStringLiteral("item %1").arg(i));
            item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
            items << item;
        }
        // Saved before use, since drags refer to these items by the URI of their object ID.
        store->viewContext()->save();
        return items;
    }
    // History items as the browser's drag writes them.
    static QMimeData* itemDrag(const QList<ObjectPtr>& items)
    {
        // One pasteboard item per history item, in the order given, which is the order the
        // receiver has to keep.
        QList<platform::PasteboardItem> written;
        for (const ObjectPtr& item : items) {
            platform::PasteboardItem one;
            one.setData(item->objectID().uriString().toUtf8(), PasteListViewController::itemType);
            written << one;
        }
        return platform::Pasteboard::mimeDataForItems(written);
    }
    QPoint middleOf(int tab) const { return bar->tabs().at(tab)->geometry().center(); }
};

TEST_F(ItemDrops, ItemsDroppedOnANormalListAreSentOnceInOrder)
{
    showBar(800);
    const QList<ObjectPtr> items = makeItems(2);
    QList<WindowViewModel::AddItemsToList> sent;
    auto watch = windowViewModel->addItemsToList.publisher().sink([&](const WindowViewModel::AddItemsToList& a) { sent << a; });
    // The items are dragged in the reverse of the order they were made, so the last check can tell
    // the order of the drag from that of the store.
    std::unique_ptr<QMimeData> data(itemDrag({items[1], items[0]}));

    struct Row {
        const char* name;
        int tab;
        bool local;
        Qt::DropAction action;
    };
    // Each row breaks one condition of a valid drop: the target is not a normal list, or the drag
    // does not come from this process. Work itself is used for the latter, so only the origin can
    // be the reason.
    const Row refused[] = {
        {"All", 0, true, Qt::IgnoreAction},
        {"smart", 2, true, Qt::IgnoreAction},
        {"another process", 1, false, Qt::IgnoreAction},
    };
    for (const Row& row : refused) {
        EXPECT_EQ(bar->validateDrop(data.get(), middleOf(row.tab), row.local), row.action) << row.name;
        for (PasteListCell* cell : bar->tabs())
            EXPECT_FALSE(cell->isDropHighlighted()) << row.name;
        EXPECT_FALSE(bar->acceptDrop(data.get(), middleOf(row.tab), row.local)) << row.name;
    }
    // Plain text from elsewhere: refused.
    QMimeData text;
    text.setText(QStringLiteral("plain"));
    // Dropped on a normal list and marked as local, so the data's type is all that is left to
    // refuse it for.
    EXPECT_EQ(bar->validateDrop(&text, middleOf(1), true), Qt::IgnoreAction);
    EXPECT_FALSE(bar->acceptDrop(&text, middleOf(1), true));
    EXPECT_TRUE(sent.isEmpty());

    // Over Work: highlighted; moving away clears it.
    EXPECT_EQ(bar->validateDrop(data.get(), middleOf(1), true), Qt::CopyAction);
    EXPECT_TRUE(bar->tabs().at(1)->isDropHighlighted());
    bar->dragLeft();
    EXPECT_FALSE(bar->tabs().at(1)->isDropHighlighted());

    EXPECT_EQ(bar->validateDrop(data.get(), middleOf(1), true), Qt::CopyAction);
    EXPECT_TRUE(bar->acceptDrop(data.get(), middleOf(1), true));
    EXPECT_FALSE(bar->tabs().at(1)->isDropHighlighted());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].list, refOf(work));
    // Both items arrive in a single request, not one each, as the UTF-8 bytes of their URIs.
    EXPECT_EQ(sent[0].itemIDs, (QList<QByteArray>{items[1]->objectID().uriString().toUtf8(),
                                                   items[0]->objectID().uriString().toUtf8()}));
}

TEST_F(ListReorder, ANewOrderIsThereAfterARestart)
{
    showBar(800);
    std::unique_ptr<QMimeData> data(listDrag(3));
    bar->beginListReorder(3);
    ASSERT_EQ(bar->validateDrop(data.get(), gapPoint(0), true), Qt::MoveAction);
    ASSERT_TRUE(bar->acceptDrop(data.get(), gapPoint(0), true));
    bar->listDragEnded();
    drain();
    EXPECT_EQ(tabNames(), (QStringList{"Notes", "All", "Work", "Today"}));

    // Velmo starts again on the same store.
    host.reset();
    store.reset();
    store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), storePath());
    store->setupContainerAndWait();
    showBar(800);
    // Compared by name only: the list objects the fixture holds belong to the store that was
    // closed.
    EXPECT_EQ(tabNames(), (QStringList{"Notes", "All", "Work", "Today"}));
}

// A list named like markup showed bold in the duplicate-name alert and the
// delete confirmation.
TEST_F(ListManagement, ListNamesInAlertsAreShownAsTyped)
{
    showBar(800);
    const QString name = QStringLiteral("<b>x</b>");
    createThroughMenu({typeName(name)});
    ASSERT_TRUE(storedListNames().contains(name));
    QList<Qt::TextFormat> formats;
    const QStringList duplicate = createThroughMenu({typeName(name), confirm()}, &formats);
    ASSERT_EQ(duplicate.size(), 2);
    EXPECT_EQ(duplicate[1], QStringLiteral("The list of <b>x</b> already exists"));
    // A message box returns the same text whether it draws it as markup or not, so only the format
    // tells the difference. The prompt is not counted, which leaves one entry.
    EXPECT_EQ(formats, QList<Qt::TextFormat>{Qt::PlainText});
    const int tab = int(tabNames().indexOf(name));
    ASSERT_GE(tab, 0);
    DialogAnswers dialogs({cancel()});
    chooseFromTabMenu(tab, QStringLiteral("Delete List"), Qt::NoModifier);
    EXPECT_EQ(dialogs.texts, QStringList{"Would you like to delete the list of <b>x</b>?"});
    EXPECT_EQ(dialogs.formats, QList<Qt::TextFormat>{Qt::PlainText});
    EXPECT_EQ(bar->tabs().at(tab)->nameLabel()->textFormat(), Qt::PlainText);
}
