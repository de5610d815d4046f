/*
 * Adapts the platform's login item to the service interface by translating its status and
 * forwarding registration and removal, whose exceptions pass through.
 */
#include "AutoStartKit/LoginItemService.h"

using platform::LoginItem;

AutostartEntryService::AutostartEntryService(const QString& identifier, const QString& name, const QString& executable)
    : m_item(identifier, name, executable)
{
}

LoginItemService::Status AutostartEntryService::status() const
{
    switch (m_item.status()) {
    case LoginItem::Status::NotRegistered:
        return Status::notRegistered;
    case LoginItem::Status::Enabled:
        return Status::enabled;
    case LoginItem::Status::Disabled:
        return Status::requiresApproval;
    }
    return Status::notRegistered;
}

void AutostartEntryService::registerItem() { m_item.registerItem(); }

void AutostartEntryService::unregisterItemNow() { m_item.unregisterItem(); }

QCoro::Task<void> LoginItemService::unregisterItem()
{
    // The removal runs synchronously; an exception is held by the task and reaches whoever awaits
    // it.
    unregisterItemNow();
    co_return;
}
