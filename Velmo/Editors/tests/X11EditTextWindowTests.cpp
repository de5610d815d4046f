// The text-clip editor on a real X server with openbox: "Create Text Clip",
// asked while another program's window is active, brings the editor forward
// with the focus; typed text goes in, the window manager's close asks about
// it, and Ctrl+S stores it and closes the window.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Editors/EditTextWindowController.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>


using testsupport::runProgram;
using testsupport::waitUntil;
using WindowType = WindowViewModel::WindowType;

namespace {

// A store on disk and the editor registered with the router, as Velmo has them.
class X11EditTextWindow : public ::testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, so a run on another Qt platform
    // stops at once instead of failing later in the X calls. The store is set up before the editor
    // is registered, so a routed request finds it ready.
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        store.setupContainerAndWait();
        editor.install(router);
    }

    // The order of these members matters: the store takes its path from the directory, and the
    // router and the editor are built from the model declared above them. Destruction runs in
    // reverse, so the directory is removed only after the store on it is gone.
    QTemporaryDir dir;
    PersistenceController store{QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite"))};
    std::shared_ptr<platform::UserDefaults> settings = AppSettings::sharedDefaultsPointer();
    WindowViewModel model{settings};
    WindowRouter router{model, settings};
    // Passes what is sent through model.showWindow on to the router, so the tests can open windows
    // with a plain send. Declared after the router, it is destroyed before the router it refers
    // to.
    const platform::Cancellable routing =
        model.showWindow.publisher().sink([this](const WindowType& request) { router.handleWindowRequest(request); });
    EditTextWindowRequests editor{model, store.viewContext()};
};

TEST_F(X11EditTextWindow, CreateTextClipComesForwardAsksOnCloseAndSavesWithCtrlS)
{

    // The foreign window has to be active first; otherwise the editor could get the focus merely
    // because nothing else held it.
    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(foreign.activate());
    model.showWindow.send(WindowType::createTextClip(std::nullopt));
    // Read straight after the send, without waiting: the request has to be routed and the
    // controller created before send() returns.
    EditTextWindowController* controller = editor.editTextWindowController();
    ASSERT_TRUE(controller);
    // QPointer turns null when the window is destroyed, which is how the end of the test
    // recognizes a finished close.
    QPointer<EditTextWindow> window(controller->window());
    // Asks for the active window through the X connection instead of trusting Qt's own view of it.
    // The text view's focus is a separate wait, because an active window alone does not say which
    // widget gets the keys.
    ASSERT_TRUE(waitUntil([&] { return foreign.activeWindow() == xcb_window_t(window->winId()); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return controller->textView()->hasFocus(); }));

    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"type", "--delay", "20", "Hello"}));
    ASSERT_TRUE(waitUntil([&] { return controller->textView()->toPlainText() == QStringLiteral("Hello"); }));

    // The window manager's close asks; Escape is the sheet's Cancel.
    foreign.requestClose(xcb_window_t(window->winId()));
    // Visible is not enough: until the box is the active window, Escape would go to the editor and
    // the question would stay open. Hence the second wait before the key is sent.
    ASSERT_TRUE(waitUntil([&] { return controller->unsavedChangesBox() && controller->unsavedChangesBox()->isVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == controller->unsavedChangesBox(); }));
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !controller->unsavedChangesBox(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller->textView()->toPlainText(), QStringLiteral("Hello"));

    // The focus has to be back in the editor before Ctrl+S is sent, since xdotool delivers keys to
    // whatever window has the focus.
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"key", "ctrl+s"}));
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 30000));
    EXPECT_EQ(editor.editTextWindowController(), nullptr);
    // The store began empty in a fresh directory, so exactly one item shows that the cancelled
    // close stored nothing and that Ctrl+S stored the text once.
    platform::FetchRequest request(PasteItem::entityName);
    const auto items = store.viewContext()->fetch(request);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]->value(QStringLiteral("text")).toString(), QStringLiteral("Hello"));
}

// Saving the edit of an item deleted meanwhile asks what to do with the
// text instead of showing the store's error; each answer by real input.
TEST_F(X11EditTextWindow, SavingAnEditOfADeletedItemOffersANewItem)
{
    auto& context = *store.viewContext();
    // Sorted, so the comparison with a row's expected list does not depend on the order in which
    // the fetch returns the items.
    const auto storedTexts = [&] {
        QStringList texts;
        for (const auto& item : context.fetch(platform::FetchRequest(PasteItem::entityName)))
            texts << item->value(QStringLiteral("text")).toString();
        texts.sort();
        return texts;
    };

    // One row for each answer: the keys that give it, the texts the store must hold afterwards and
    // whether the editor stays open. Empty keys mean that the button is clicked with the mouse
    // instead.
    const struct {
        const char* answer;
        QStringList keys; // xdotool's, at the question
        QStringList stored;
        bool windowStays;
    } rows[] = {
        {"Save as New Item, the default", {QStringLiteral("Return")}, {QStringLiteral("edited")}, true},
        {"Cancel, the Escape key", {QStringLiteral("Escape")}, {}, true},
        {"Don't Save", {}, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        // Each row starts without items. The first one leaves "edited" in the store, which the
        // second, expecting an empty list, would otherwise find.
        for (const auto& item : context.fetch(platform::FetchRequest(PasteItem::entityName)))
            context.deleteObject(item);
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
        item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.text"));
        item->setToOne(QStringLiteral("itemData"), context.insertNewObject(PasteItemData::entityName));
        pasteitem::saveTextContent(*item, QStringLiteral("original"));
        // Saved before the request is sent, because the request carries only the item's object ID
        // as URI data and the editor has to find the item by it.
        context.save();

        model.showWindow.send(WindowType::editText(uriData(item->objectID())));
        EditTextWindowController* controller = editor.editTextWindowController();
        ASSERT_TRUE(controller);
        QPointer<EditTextWindow> window(controller->window());
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window && controller->textView()->hasFocus(); }, 30000));
        // Selects "original" first, so that the typed text replaces it and the wait below can
        // compare with exactly "edited".
        ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"key", "ctrl+a"}));
        ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"type", "--delay", "20", "edited"}));
        ASSERT_TRUE(waitUntil([&] { return controller->textView()->toPlainText() == QStringLiteral("edited"); }));
        // Another window deletes the item meanwhile.
        context.deleteObject(item);
        // The deletion has to be saved before Ctrl+S, so that the editor's save meets an item that
        // is already gone.
        context.save();

        ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"key", "ctrl+s"}));
        ASSERT_TRUE(waitUntil([&] { return controller->deletedItemBox() && controller->deletedItemBox()->isVisible(); }));
        QMessageBox* box = controller->deletedItemBox();
        EXPECT_EQ(box->text(), QStringLiteral("This item was deleted"));
        // The message is meant for the user and must not show an object's internal URI.
        EXPECT_FALSE(box->informativeText().contains(QStringLiteral("x-coredata"))) << qPrintable(box->informativeText());
        QStringList labels;
        for (QAbstractButton* button : box->buttons())
            labels << button->text();
        // QMessageBox orders its buttons by platform conventions, so the labels are sorted before
        // they are compared.
        labels.sort();
        EXPECT_EQ(labels, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Don't Save"), QStringLiteral("Save as New Item")}));
        EXPECT_EQ(controller->errorBox(), nullptr) << "no store error on top";
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == box; }));
        if (row.keys.isEmpty()) {
            auto* button = box->findChild<QAbstractButton*>(QStringLiteral("dontSave"));
            ASSERT_TRUE(button);
            // xdotool works in screen coordinates, so the button's center is mapped from the
            // widget to the screen. With --sync the click waits until the pointer has moved.
            const QPoint at = button->mapToGlobal(button->rect().center());
            ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"mousemove", "--sync", QString::number(at.x()),
                                                               QString::number(at.y()), "click", "1"}));
        } else {
            ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + row.keys));
        }
        ASSERT_TRUE(waitUntil([&] { return !controller || !window || !controller->deletedItemBox(); }));
        if (row.windowStays) {
            ASSERT_TRUE(window);
            EXPECT_TRUE(window->isVisible());
            EXPECT_EQ(controller->textView()->toPlainText(), QStringLiteral("edited"));
            // With "edited" stored as a new item nothing is left unsaved, so false is expected;
            // after Cancel the stored list is empty and the text must still count as unsaved, so
            // true is expected.
            EXPECT_EQ(controller->hasUnsavedChanges(), !row.stored.isEmpty() ? false : true);
        } else {
            EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 30000));
        }
        EXPECT_EQ(storedTexts(), row.stored);
        // A window that stayed open is closed and waited for, so that the next row's request
        // starts with a new editor instead of this one.
        if (window) {
            controller->keepUnsavedTextAsDraft(); // nothing left to ask about at the close
            window->close();
            ASSERT_TRUE(waitUntil([&] { return window.isNull(); }, 30000));
        }
    }
}

} // namespace
