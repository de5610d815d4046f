/*
 * Turns URLs of the app's scheme into changes of the running interface. install binds the routes
 * to callbacks; an item link then goes through openPasteItemDeepLink, which looks the item up in
 * the store, sets the view model (search off, list selected, item pending), tells the browser and
 * only then brings a window forward through revealPanelForDeepLink. That order means a panel first
 * made by the reveal finds the item already named in the view model.
 */
#include "Velmo/Windows/URLRoutes.h"

#include "HUDKit/HUD.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "URLSchemeKit/URLSchemeHandler.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PasteItemDeepLink.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QPointer>
#include <QTimer>

VELMO_LOGGING_CATEGORY(lcURLRoutes, "app.velmo.Velmo.URLScheme")

namespace {

// URLs are logged without query, fragment or user information: queries
// carry checksums and record names.
QString loggable(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

} // namespace

URLRoutes::URLRoutes(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    // The three pointers are borrowed and used later without further checks, so what they point to
    // has to outlive this object.
    Q_ASSERT(m_services.store && m_services.windowViewModel && m_services.router);
}

void URLRoutes::install(URLSchemeHandler& handler)
{
    // The callbacks are handed to the handler and may outlive this object; the QPointer turns null
    // then, where a captured `this` would dangle.
    QPointer<URLRoutes> self(this);
    handler.registerScheme(m_services.scheme, [self](URLSchemeHandler::Builder& builder) {
        builder.action(PasteItemDeepLink::itemHost, [self](const platform::Url& components) {
            if (!self)
                return;
            const QUrl url(components.absoluteString());
            if (url.isValid())
                self->openPasteItemDeepLink(url);
        });
        builder.action(QStringLiteral("show-sync-status"), [self](const platform::Url&) {
            if (self)
                self->m_services.showSyncStatus();
        });
    });
    handler.setDefaultHandler(&URLRoutes::unhandledURL);
}

void URLRoutes::unhandledURL(const QUrl& url)
{
    qCCritical(lcURLRoutes).noquote() << "Unhandled URL scheme:" << loggable(url);
}

void URLRoutes::openPasteItemDeepLink(const QUrl& url)
{
    WindowViewModel& model = *m_services.windowViewModel;
    // The link is stored unparsed, so an invalid one is logged only when it is passed in again
    // with the store ready.
    if (!model.coreDataIsReady()) {
        model.pendingDeepLinkURL = url;
        return;
    }
    const std::optional<PasteItemDeepLink> link = PasteItemDeepLink::parse(url, m_services.scheme);
    if (!link) {
        qCCritical(lcURLRoutes).noquote() << "Invalid paste item deep link:" << loggable(url);
        return;
    }
    platform::ManagedObjectContext& context = *m_services.store->viewContext();
    const platform::ObjectPtr item = pasteitem::fetchPasteItemMatching(*link, context);
    if (!item) {
        qCInfo(lcURLRoutes).noquote() << "PasteItem not found for deep link:" << loggable(url);
        revealPanelForDeepLink();
        const QString title = platform::localized(QStringLiteral("deep-link.item-not-found"), QStringLiteral("Item Not Found"));
        // A set showStatus runs at once, the HUD after 100 ms; with `this` as its context, the
        // timer's call is dropped if the routes are destroyed first.
        if (m_services.showStatus)
            m_services.showStatus(title);
        else
            // After the panel is up, so the message is drawn above it.
            QTimer::singleShot(100, this, [title] {
                HUD::showStatus(title, HUDStyle::Warning, HUDPlacement::Card, HUDDuration(2000));
            });
        return;
    }
    // The linked item is shown among all of its list's items: the search is
    // cleared now, so the browser's refetch for it comes before the item is
    // selected, never after.
    if (model.inSearchMode()) {
        model.quitSearchMode.send(platform::Unit{});
        model.queryText = QString();
    }
    platform::ObjectPtr list = item->toOne(QStringLiteral("list"));
    // An item without a list is shown in the default All list, which may have just been created
    // and so need saving. A failed save is only logged: the reveal goes on with the unsaved list.
    if (!list) {
        list = pastelist::getOrCreateDefaultAllList(context);
        if (context.hasChanges()) {
            try {
                context.save();
            } catch (const platform::Error& error) {
                qCWarning(lcURLRoutes).noquote() << "Could not save the default All list:" << error.localizedDescription();
            }
        }
    }
    const PasteListRef ref{list->objectID().uriString().toUtf8(), pastelist::getPasteListType(*list)};
    const std::optional<PasteListRef>& selected = model.selectedList();
    // Only the ID is compared. When the list is already selected the block is skipped and
    // followsDefaultList keeps its value; otherwise the state is set before the signal goes out,
    // so receivers see the new list.
    if (!selected || selected->objectIDURI != ref.objectIDURI) {
        model.followsDefaultList = false;
        model.shouldPersistSelectedList = true;
        model.selectedList = ref;
        model.selectPasteList.send(ref);
    }
    const QByteArray itemID = item->objectID().uriString().toUtf8();
    model.pendingDeepLinkItemObjectID = itemID;
    m_services.revealItemInBrowser(itemID);
    revealPanelForDeepLink();
}

void URLRoutes::revealPanelForDeepLink()
{
    WindowRouter& router = *m_services.router;
    if (router.mainWindowController()) {
        router.bringStandaloneWindowToFront(QStringLiteral("deep-link"), false);
        return;
    }
    if (!router.isFloatPanelVisible()) {
        // The false rules out a state reset, which could undo the list and item just selected.
        router.showFloatPanel(PasteFloatPanel::appearPosition(), QStringLiteral("deep-link"), false);
    }
    // Also reached when the panel was already visible, perhaps behind other windows, and nothing
    // above has raised it. The pointer is null if no panel could be made.
    if (PasteFloatPanel* panel = router.floatPanel()) {
        panel->raise();
        panel->activateWindow();
    }
}
