#pragma once

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <functional>

class PersistenceController;
class URLSchemeHandler;
class WindowRouter;
class WindowViewModel;

// The app's URL routes: "item" reveals one history item (the deep link),
// "show-sync-status" explains the current sync failure; any other URL is
// logged without its query. Main thread only.
class URLRoutes : public QObject {
    Q_OBJECT
public:
    struct Services {
        PersistenceController* store = nullptr;
        WindowViewModel* windowViewModel = nullptr;
        WindowRouter* router = nullptr;
        QString scheme;                                       // AppInfo::urlScheme()
        std::function<void()> showSyncStatus = [] {};
        std::function<void(const QString&)> showStatus;       // HUD (warning, card, 2 s) when empty
        // The item browser selects and shows the item; it also follows
        // WindowViewModel::pendingDeepLinkItemObjectID, set before this runs.
        std::function<void(const QByteArray& itemObjectID)> revealItemInBrowser = [](const QByteArray&) {};
    };

    explicit URLRoutes(Services services, QObject* parent = nullptr);

    // Registers the scheme's two routes and the fallback on `handler`.
    void install(URLSchemeHandler& handler);

    // Reveals the item a link names; before the store is ready the link waits
    // in WindowViewModel::pendingDeepLinkURL (a later one replaces it).
    void openPasteItemDeepLink(const QUrl& url);
    // Brings the panel (or the standalone window) forward for a deep link.
    void revealPanelForDeepLink();
    static void unhandledURL(const QUrl& url);

private:
    Services m_services;
};
