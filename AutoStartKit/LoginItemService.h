#pragma once

#include "Platform/Desktop/LoginItems.h"

#include <QCoroTask>
#include <QString>

#include <memory>

// A program registered to start at login, as the system keeps it.
// Main thread. Errors are platform::Error in LoginItemErrorDomain.
class LoginItemService {
public:
    enum class Status { notRegistered, enabled, requiresApproval };

    virtual ~LoginItemService() = default;
    // requiresApproval: an entry the user switched off in the desktop's
    // start-up settings; it is never forced back on by a refresh.
    virtual Status status() const = 0;
    // Throws AlreadyRegistered (12) when registered and enabled, WriteFailed otherwise.
    virtual void registerItem() = 0;
    // Throws JobNotFound (6) when nothing is registered.
    virtual void unregisterItemNow() = 0;
    // The same, awaited; by default unregisterItemNow.
    virtual QCoro::Task<void> unregisterItem();
};

// An XDG autostart entry "<identifier>.desktop" whose Exec is `executable`
// (an absolute path, no arguments).
class AutostartEntryService : public LoginItemService {
public:
    AutostartEntryService(const QString& identifier, const QString& name, const QString& executable);
    Status status() const override;
    void registerItem() override;
    void unregisterItemNow() override;
    const platform::LoginItem& item() const { return m_item; }

private:
    platform::LoginItem m_item;
};
