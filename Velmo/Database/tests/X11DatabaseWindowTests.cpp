// The database window on a real X server with openbox: the list bar's
// request opens it in front with the focus; the main menu's Database View,
// chosen while another program's window is active, brings the same window
// forward with the list it has.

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


using testsupport::waitUntil;

namespace {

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

    // Another program's window is active when the list bar asks, with a list.
    testsupport::ForeignWindow other("VelmoOther", uint32_t(QCoreApplication::applicationPid()) + 1);
    ASSERT_TRUE(other.activate());
    model.onOpenDatabaseView.send(PasteListRef{work->objectID().uriString().toUtf8(), PasteListType::normal});
    ASSERT_TRUE(waitUntil([&] { return requests.window() && requests.window()->isVisible(); }));
    QPointer<DatabaseWindow> first = requests.window();
    ASSERT_TRUE(waitUntil([&] { return other.activeWindow() == first->winId(); }));
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Database View - Work"));

    // Another program's window takes the focus; the main menu asks again, without a list.
    ASSERT_TRUE(other.activate());
    QMenu menu;
    fillMainMenu(menu, actions, model, *settings, false);
    QAction* item = databaseItem(menu);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    ASSERT_TRUE(waitUntil([&] { return other.activeWindow() == first->winId(); }));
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
