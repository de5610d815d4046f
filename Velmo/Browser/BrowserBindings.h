#pragma once

// What the item browser follows beyond its own list: the sync status shown
// in its bottom bar, and the paste of the first item as plain text that the
// global shortcut asks for. Main thread only.

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "StratovaCore/CloudSyncStatus.h"
#include "Velmo/AppCore/CopyPasteAction.h"

#include <QByteArray>

#include <functional>

class WindowViewModel;
namespace platform { class ManagedObjectContext; }

// Where the browser reads the sync status: the status now, and a follower
// that gets every later status on the main thread until it is cancelled.
struct SyncStatusSource {
    std::function<CloudSyncStatus()> current;
    std::function<platform::Cancellable(std::function<void(const CloudSyncStatus&)>)> follow;

    explicit operator bool() const { return current && follow; }
};

namespace browserbindings {

// The sync status of a controller that mirrors its engine's status
// (`syncStatus()`) and announces each one (`syncStatusChanged`), e.g. the
// app's CloudKitManager. The controller outlives the source.
template<class Controller>
SyncStatusSource syncStatusSource(Controller& controller)
{
    Controller* c = &controller;
    return {[c] { return c->syncStatus(); },
            [c](std::function<void(const CloudSyncStatus&)> fn) {
                return platform::fromSignal(c, &Controller::syncStatusChanged).sink([c, fn](const auto&) {
                    fn(c->syncStatus());
                });
            }};
}

// The item the browser shows first for the window state now: in the
// selected list (the All list when none), narrowed by the search text, in
// the list's display order (newest first unless sorted by hand). None when
// nothing matches or the store cannot be read.
platform::ObjectPtr firstItemInDisplayOrder(const WindowViewModel& model, platform::ManagedObjectContext& context);

// A paste of one item (by object-ID URI) as raw plain text.
CopyPasteAction plainTextPasteRequest(const QByteArray& item);

// The reaction to "Paste the Most Recent Item as Plain Text": sends the
// paste request of the first item on the window state's
// pasteOrCopyPasteItems. Nothing before the store is ready or without an
// item. Answers whether a request went out.
bool pasteFirstItemAsPlainText(WindowViewModel& model, platform::ManagedObjectContext& context);

} // namespace browserbindings
