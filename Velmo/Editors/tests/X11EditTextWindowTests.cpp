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
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>


using testsupport::runProgram;
using testsupport::waitUntil;
using WindowType = WindowViewModel::WindowType;

namespace {

TEST(X11EditTextWindow, CreateTextClipComesForwardAsksOnCloseAndSavesWithCtrlS)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QTemporaryDir dir;
    PersistenceController store(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
    store.setupContainerAndWait();
    auto settings = AppSettings::sharedDefaultsPointer();
    WindowViewModel model(settings);
    WindowRouter router(model, settings);
    const platform::Cancellable routing =
        model.showWindow.publisher().sink([&](const WindowType& request) { router.handleWindowRequest(request); });
    EditTextWindowRequests editor(model, store.viewContext());
    editor.install(router);

    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(foreign.activate());
    model.showWindow.send(WindowType::createTextClip(std::nullopt));
    EditTextWindowController* controller = editor.editTextWindowController();
    ASSERT_TRUE(controller);
    QPointer<EditTextWindow> window(controller->window());
    ASSERT_TRUE(waitUntil([&] { return foreign.activeWindow() == xcb_window_t(window->winId()); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return controller->textView()->hasFocus(); }));

    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"type", "--delay", "20", "Hello"}));
    ASSERT_TRUE(waitUntil([&] { return controller->textView()->toPlainText() == QStringLiteral("Hello"); }));

    // The window manager's close asks; Escape is the sheet's Cancel.
    foreign.requestClose(xcb_window_t(window->winId()));
    ASSERT_TRUE(waitUntil([&] { return controller->unsavedChangesBox() && controller->unsavedChangesBox()->isVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == controller->unsavedChangesBox(); }));
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !controller->unsavedChangesBox(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller->textView()->toPlainText(), QStringLiteral("Hello"));

    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"key", "ctrl+s"}));
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 30000));
    EXPECT_EQ(editor.editTextWindowController(), nullptr);
    platform::FetchRequest request(PasteItem::entityName);
    const auto items = store.viewContext()->fetch(request);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]->value(QStringLiteral("text")).toString(), QStringLiteral("Hello"));
}

} // namespace
