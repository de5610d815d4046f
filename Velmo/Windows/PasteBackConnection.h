#pragma once

#include "Velmo/PasteBack/PasteBack.h"
#include "Velmo/PasteBack/PasteBackDesktop.h"
#include "Velmo/PasteBack/QuickPasteKeys.h"

#include <QObject>

#include <functional>
#include <memory>

class PasteboardMonitor;
class PersistenceController;
class WindowRouter;
class WindowViewModel;
namespace platform { class UserDefaults; }

// Paste-back as the running app uses it: requests name items by object-ID
// URI in the store's view context, our own writes are marked handled on the
// monitor, the panel hides before a paste, messages go to the HUD, the
// quick-paste chord listens while the panel is up, and a hide of the focused
// panel gives the focus back to the paste target. Main thread only.
class PasteBackConnection : public QObject {
    Q_OBJECT
public:
    struct Services {
        PersistenceController* store = nullptr;
        PasteboardMonitor* monitor = nullptr;   // none: writes are not marked
        WindowRouter* router = nullptr;
        WindowViewModel* windowViewModel = nullptr;
        std::shared_ptr<platform::UserDefaults> settings;  // the app-group suite
        // Where messages go (the HUD when empty).
        std::function<void(const QString&)> showStatus;
        // Records a journal event ("accessibility.denied").
        std::function<void(const QString&)> record = [](const QString&) {};
    };

    explicit PasteBackConnection(Services services, QObject* parent = nullptr);
    ~PasteBackConnection() override;

    // The AppDelegate's handleCopyPasteAction hook.
    void handleCopyPasteAction(const CopyPasteAction& action);

    PasteBack& pasteBack() { return *m_pasteBack; }
    QuickPasteKeys& quickPasteKeys() { return *m_quickPasteKeys; }
    PasteTargetTracker& targetTracker() { return m_tracker; }

    // The items named by object-ID URIs that exist in `store`'s view context,
    // in order; unknown and foreign URIs are left out.
    static QList<platform::ObjectPtr> resolveItems(PersistenceController& store, const QList<QByteArray>& uris);

private:
    Services m_services;
    PasteTargetTracker m_tracker;
    std::unique_ptr<PasteBack> m_pasteBack;
    std::unique_ptr<QuickPasteKeys> m_quickPasteKeys;
};
