/*
 * Gives the background tests an in-memory login item service, matching errors and a reader for
 * message box buttons. A test sets the fake's state and errors, runs the code under test, then
 * reads calls for the order of requests.
 */
#pragma once

#include "AutoStartKit/LoginItemService.h"
#include "TestSupport/Alerts.h"
#include "Velmo/Background/HelperLoginItem.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

// A login-item service that records what it is asked.
class FakeLoginItemService : public LoginItemService {
public:
    Status state = Status::notRegistered;
    std::optional<platform::Error> registerError;
    std::optional<platform::Error> unregisterError;
    std::function<void()> duringUnregister; // runs while the unregister is in flight
    QStringList calls;

    Status status() const override { return state; }
    void registerItem() override
    {
        // Recorded before the throw, so calls also holds failed attempts, while state stays
        // unchanged.
        calls << QStringLiteral("register");
        if (registerError)
            throw *registerError;
        state = Status::enabled;
    }
    void unregisterItemNow() override
    {
        calls << QStringLiteral("unregister");
        if (unregisterError)
            throw *unregisterError;
        state = Status::notRegistered;
    }
    QCoro::Task<void> unregisterItem() override
    {
        // Runs before the unregister is recorded or can fail, letting a test change its setting
        // midway.
        if (duringUnregister)
            duringUnregister();
        unregisterItemNow();
        co_return;
    }
};

inline platform::Error loginItemError(qint64 code)
{
    return platform::Error(platform::LoginItemErrorDomain, code, QStringLiteral("login item error %1").arg(code));
}

using testsupport::answerShownAlert;
using testsupport::buttonNamed;
using testsupport::whileAlertShows;

inline QStringList buttonTexts(QMessageBox& box)
{
    QStringList texts;
    for (auto* b : box.buttons())
        texts << b->text();
    // Sorting removes any dependence on the box's button order; expected lists must be sorted too.
    texts.sort();
    return texts;
}
