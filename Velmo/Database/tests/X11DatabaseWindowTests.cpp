// The database window on a real X server with openbox: the main menu's
// Database View opens it in front with the focus; asked again while another
// window is active, the same window comes forward with the list it has.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Database/DatabaseWindow.h"
#include "Velmo/Windows/StatusMenu.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

using testsupport::waitUntil;

namespace {

// The window the window manager names active (_NET_ACTIVE_WINDOW).
xcb_window_t activeWindow()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    xcb_window_t window = XCB_WINDOW_NONE;
    if (atom) {
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        if (reply && xcb_get_property_value_length(reply) >= 4)
            window = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
        free(reply);
        free(atom);
    }
    return window;
}

QAction* databaseItem(QMenu& menu)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == QLatin1String("Database View"))
            return action;
    }
    return nullptr;
}

TEST(X11DatabaseWindow, TheMainMenuOpensItAndAskingAgainRaisesTheSameWindow)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QTemporaryDir dir;
    PersistenceController store(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
    store.setupContainerAndWait();
    auto work = store.viewContext()->insertNewObject(PasteList::entityName);
    work->setValue(QStringLiteral("name"), QStringLiteral("Work"));
    work->setValue(QStringLiteral("listType"), 0);
    store.viewContext()->save();

    auto settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.database.x11"));
    WindowViewModel model(settings);
    WindowRouter router(model, settings);
    MenuActions actions(model, settings);
    actions.canShow = menuWindowsShownBy(router, true);
    DatabaseWindowRequests requests({.store = &store});
    // As the application shell forwards it.
    const platform::Cancellable opening = model.onOpenDatabaseView.publisher().sink(
        [&](const std::optional<PasteListRef>& list) { requests.showDatabaseWindow(list); });

    // From the list bar, with a list.
    model.onOpenDatabaseView.send(PasteListRef{work->objectID().uriString().toUtf8(), PasteListType::normal});
    ASSERT_TRUE(waitUntil([&] { return requests.window() && requests.window()->isVisible(); }));
    QPointer<DatabaseWindow> first = requests.window();
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == first->winId(); }));
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Database View - Work"));

    // Another window takes the focus; the main menu asks again, without a list.
    QWidget other;
    other.setWindowTitle(QStringLiteral("Other"));
    other.resize(300, 200);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == other.winId(); }));
    QMenu menu;
    fillMainMenu(menu, actions, model, *settings, false);
    QAction* item = databaseItem(menu);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == first->winId(); }));
    EXPECT_EQ(requests.window(), first.data()) << "one window at a time";
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Database View - Work")) << "it keeps its list";

    // Closed, the menu opens a new one, for the whole history.
    first->close();
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
    item->trigger();
    ASSERT_TRUE(waitUntil([&] { return requests.window() && requests.window()->isVisible(); }));
    EXPECT_EQ(requests.window()->windowTitle(), QStringLiteral("Database View"));
}

} // namespace
