// The smart-list editor on a real X server with openbox: a request to create
// a smart list, sent while another program's window is active, brings the
// editor to the front with the focus, and typing goes into its name.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/SmartLists/EditSmartListView.h"
#include "Velmo/SmartLists/EditSmartListWindowController.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QApplication>
#include <QScreen>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

using testsupport::runProgram;
using testsupport::waitUntil;
using WindowType = WindowViewModel::WindowType;

namespace {

TEST(X11EditSmartListWindow, ACreateRequestBringsTheEditorForwardWithTheFocus)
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
    EditSmartListWindowRequests editor(model, store.viewContext());
    editor.install(router);

    // Another program's window has the focus when the request comes.
    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(foreign.activate());

    model.showWindow.send(WindowType::editSmartList(std::nullopt));
    EditSmartListWindowController* controller = editor.editSmartListWindowController();
    ASSERT_TRUE(controller);
    EditSmartListWindow* window = controller->window();
    ASSERT_TRUE(waitUntil([&] { return foreign.activeWindow() == xcb_window_t(window->winId()); }, 30000))
        << "active: " << foreign.activeWindow() << " editor: " << window->winId();
    ASSERT_TRUE(waitUntil([&] { return controller->view()->nameField()->hasFocus(); }));

    // Typed by the X server's keyboard, as a person types.
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"type", "--delay", "20", "Recent"}));
    EXPECT_TRUE(waitUntil([&] { return controller->view()->nameField()->text() == QStringLiteral("Recent"); }))
        << controller->view()->nameField()->text().toStdString();
    EXPECT_EQ(controller->view()->viewModel().ruleName(), QStringLiteral("Recent"));

    // A look at the screen: VELMO_SCREENSHOT_DIR keeps it.
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty()) {
        for (int i = 0; i < 4; ++i)
            controller->view()->viewModel().addRow();
        QCoreApplication::processEvents();
        QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QStringLiteral("/edit-smart-list-x11.png"));
    }

    // Closed by the window manager: the close request lets the editor go.
    QList<WindowType> closes;
    const platform::Cancellable watching = model.showWindow.publisher().sink([&](const WindowType& request) {
        if (request.kind == WindowType::Kind::close)
            closes << request;
    });
    QPointer<EditSmartListWindow> watched(window);
    foreign.requestClose(xcb_window_t(window->winId()));
    EXPECT_TRUE(waitUntil([&] { return watched.isNull(); }, 30000));
    ASSERT_EQ(closes.size(), 1);
    EXPECT_EQ(editor.editSmartListWindowController(), nullptr);
}

} // namespace
