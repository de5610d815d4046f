/*
 * Connects paste-back to the running program. The constructor fills a PasteBackEnvironment with
 * callbacks onto the store, router, view model, monitor and HUD, wraps the two that type keys, and
 * moves the result into PasteBack, which then handles each copy or paste request. Signals from the
 * router tell the target tracker when the panel comes and goes, and switch the quick-paste keys on
 * and off. The callbacks keep raw pointers to the services, so these must outlive this object; the
 * router in turn holds a callback into it, which the destructor withdraws.
 */
#include "Velmo/Windows/PasteBackConnection.h"

#include "HUDKit/HUD.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Desktop/HotKeys.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "ShortcutKit/CarbonShortcutManager.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/MainWindowController.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QApplication>

#include <xcb/xcb.h>

VELMO_LOGGING_CATEGORY(lcPasteBackConnection, "app.velmo.Velmo.AppDelegate")

using platform::ObjectPtr;

QList<ObjectPtr> PasteBackConnection::resolveItems(PersistenceController& store, const QList<QByteArray>& uris)
{
    QList<ObjectPtr> items;
    platform::ManagedObjectContext& context = *store.viewContext();
    for (const QByteArray& uri : uris) {
        const std::optional<platform::ObjectID> id
            = context.persistentStoreCoordinator()->managedObjectID(QString::fromUtf8(uri));
        // No object ID could be made from this URI for the store, so it is passed over.
        if (!id)
            continue;
        // Caught inside the loop, so one vanished item does not cost the rest of the request.
        try {
            // An object can still be found in the context while it is marked deleted, hence the
            // second test.
            if (ObjectPtr item = context.existingObject(*id); item && !item->isDeleted())
                items << item;
        } catch (const platform::Error&) {
            // Deleted meanwhile: left out.
        }
    }
    // With five URIs and three items found, this logs "2 of 5".
    if (items.size() != uris.size())
        qCInfo(lcPasteBackConnection) << "Copy or paste request:" << uris.size() - items.size() << "of" << uris.size()
                                      << "items no longer exist";
    return items;
}

PasteBackConnection::PasteBackConnection(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_tracker(platform::x11::Connection::shared())
{
    // Only the monitor may be null. The others are used below without a further check, and
    // Q_ASSERT does nothing in a release build.
    Q_ASSERT(m_services.store && m_services.router && m_services.windowViewModel && m_services.settings);
    PasteBackEnvironment environment;
    // Must come before the wrapping further down, which takes the postPaste and postReturn already
    // in the environment and builds on them.
    useDesktop(environment, m_tracker);
    PersistenceController* store = m_services.store;
    WindowRouter* router = m_services.router;
    WindowViewModel* model = m_services.windowViewModel;
    environment.resolveItems = [store](const QList<QByteArray>& uris) { return resolveItems(*store, uris); };
    if (PasteboardMonitor* monitor = m_services.monitor)
        environment.markPasteboardHandled = [monitor](qint64 count) { monitor->markPasteboardHandled(count); };
    environment.showStatus = m_services.showStatus ? m_services.showStatus : [](const QString& text) {
        HUD::showStatus(text);
    };
    // Failures go to the HUD for four seconds even when Services::showStatus sends ordinary
    // messages elsewhere.
    environment.showFailure = [](const QString& text) {
        HUD::showStatus(text, HUDStyle::Error, HUDPlacement::Card, HUDDuration(4000));
    };
    // The controller is asked for at each call, since the window may be opened or closed between
    // pastes.
    environment.isStandaloneWindowOpen = [router] { return router->mainWindowController() != nullptr; };
    environment.isPinned = [model] { return model->isPinned(); };
    environment.hidePanelBeforePaste = [router] { router->orderOutFloatPanel(); };
    // A hide that takes the focus from the panel gives it back to the window
    // active before it; asked for, not waited for (a paste waits itself).
    router->setFocusReturn([this] {
        if (const std::optional<PasteTarget> target = m_tracker.target())
            platform::activateWindow(platform::x11::Connection::shared(), target->window, 0);
    });
    // A failed save is logged and goes no further, so a platform::Error from it does not reach the
    // paste code.
    environment.saveStore = [store] {
        try {
            store->save();
        } catch (const platform::Error& error) {
            qCWarning(lcPasteBackConnection) << "Saving paste counters failed:" << error.localizedDescription();
        }
    };
    environment.pasteStats = [store] { return pastestats::getOrCreatePasteStats(*store->viewContext()); };
    // A paste asked for by a global hot key runs while that key's grab is
    // active, which would bring the keystrokes back to Velmo: the grab ends first.
    auto releasingGrab = [](auto post) {
        // The wrapper holds a copy of the function it was given, so the original survives when the
        // environment's member is overwritten with the wrapper.
        return [post](auto... arguments) {
            if (platform::x11::Connection* connection = platform::x11::Connection::shared(); connection && connection->isOpen()) {
                xcb_ungrab_keyboard(connection->xcb(), XCB_CURRENT_TIME);
                // xcb only queues the request; the flush sends it to the server before any key is
                // posted.
                xcb_flush(connection->xcb());
            }
            post(arguments...);
        };
    };
    // Velmo's own hot keys are let go while it types: the Ctrl+Shift+V a
    // terminal gets is the panel's default shortcut, and would open it again.
    auto withoutHotKeys = [](auto post) {
        return [post](auto... arguments) {
            CarbonShortcutManager& registry = CarbonShortcutManager::shared();
            // The order matters: the hot keys come back only after post() has returned.
            registry.suspend();
            post(arguments...);
            registry.resume();
        };
    };
    // The outer wrapper runs first, so a call ends the grab, suspends the hot keys, posts the keys
    // and resumes the hot keys, in that order.
    environment.postPaste = releasingGrab(withoutHotKeys(environment.postPaste));
    environment.postReturn = releasingGrab(withoutHotKeys(environment.postReturn));
    // The environment is moved from here, so every callback has to be set above this line.
    m_pasteBack = std::make_unique<PasteBack>(std::move(environment), *m_services.settings);

    QuickPasteKeys::Hooks keys;
    keys.isPanelOrWindowActive = [router] {
        QWidget* active = QApplication::activeWindow();
        if (!active)
            return false;
        if (active == router->floatPanel())
            return true;
        MainWindowController* window = router->mainWindowController();
        return window && active == window->window();
    };
    keys.isTrusted = [] { return platform::SyntheticKeyboard::isTrusted(); };
    keys.presentPermissionAlert = [] { presentPermissionAlert(); };
    // Called without a check, so Services::record must not be set to an empty function; the
    // default does nothing.
    keys.recordDenied = [record = m_services.record] { record(QStringLiteral("accessibility.denied")); };
    m_quickPasteKeys = std::make_unique<QuickPasteKeys>(*model, *m_services.settings, std::move(keys));
    // The chord listens while the panel is up.
    connect(router, &WindowRouter::floatPanelShown, this, [this] { m_quickPasteKeys->setMonitoring(true); });
    connect(router, &WindowRouter::floatPanelHidden, this, [this] { m_quickPasteKeys->setMonitoring(false); });
    // The target is the window active when the panel was asked for.
    connect(router, &WindowRouter::floatPanelWillShow, this, [this] { m_tracker.panelWillShow(); });
    // Qt runs slots in the order they were connected: on a hide, the quick-paste keys stop before
    // the tracker is told.
    connect(router, &WindowRouter::floatPanelHidden, this, [this] { m_tracker.panelHidden(); });
}

PasteBackConnection::~PasteBackConnection()
{
    // The callback set in the constructor captures this object and reads m_tracker, so the router
    // must drop it before the tracker is destroyed.
    if (m_services.router)
        m_services.router->setFocusReturn({});
}

void PasteBackConnection::handleCopyPasteAction(const CopyPasteAction& action)
{
    m_pasteBack->handleCopyPasteAction(action);
}
