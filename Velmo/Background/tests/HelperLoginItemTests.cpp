/*
 * Checks when the helper's login item is registered, refreshed or left alone. Each case seeds the
 * records with build strings, sets the fake service's status, runs refreshIfNeeded to its end and
 * compares the outcome, the order of service calls and the records left behind. Those records
 * carry state from one launch to the next, so what remains in them decides whether a later launch
 * tries again.
 */
#include "BackgroundTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"

#include <QCoroTask>

using namespace platform;
using Outcome = HelperLoginItemController::Outcome;

namespace {

// Two comparisons ask for a refresh: the registered build against the app's, as 2.3(600) against
// 2.4(611), and the running helper's build against the embedded one, as 6 against 7. A running or
// embedded build that is not known does not count as a difference.
TEST(HelperLoginItem, RefreshOutcomes)
{
    using Status = LoginItemService::Status;
    const struct {
        const char* name;
        Status status;
        std::optional<QString> registeredBuild, runningBuild, embeddedBuild;
        // The code the fake throws on unregister, or nullopt for success. JobNotFound must end
        // like success, because the item is already gone.
        std::optional<qint64> unregisterError;
        bool switchedOffDuringUnregister;
        Outcome outcome;
        QStringList calls;
        // The records expected afterwards, nullopt meaning no value. A refresh clears the running
        // build, which described the old helper. After a failed unregister both old values stay,
        // so 2.3(600) still differs from 2.4(611) at the next launch.
        std::optional<QString> registeredAfter, runningAfter;
    } rows[] = {
        {"first launch: registered", Status::notRegistered, std::nullopt, std::nullopt, QStringLiteral("7"), std::nullopt,
         false, Outcome::registered, {QStringLiteral("register")}, QStringLiteral("2.4(611)"), std::nullopt},
        {"same build, helper build not reported yet: up to date", Status::enabled, QStringLiteral("2.4(611)"), std::nullopt,
         QStringLiteral("7"), std::nullopt, false, Outcome::upToDate, {}, QStringLiteral("2.4(611)"), std::nullopt},
        {"same build, same helper build: up to date", Status::enabled, QStringLiteral("2.4(611)"), QStringLiteral("7"),
         QStringLiteral("7"), std::nullopt, false, Outcome::upToDate, {}, QStringLiteral("2.4(611)"), QStringLiteral("7")},
        {"no embedded build known: up to date", Status::enabled, QStringLiteral("2.4(611)"), QStringLiteral("6"),
         std::nullopt, std::nullopt, false, Outcome::upToDate, {}, QStringLiteral("2.4(611)"), QStringLiteral("6")},
        {"an older helper runs: refreshed", Status::enabled, QStringLiteral("2.4(611)"), QStringLiteral("6"),
         QStringLiteral("7"), std::nullopt, false, Outcome::refreshed,
         {QStringLiteral("unregister"), QStringLiteral("register")}, QStringLiteral("2.4(611)"), std::nullopt},
        {"the app was updated: refreshed", Status::enabled, QStringLiteral("2.3(600)"), QStringLiteral("7"),
         QStringLiteral("7"), std::nullopt, false, Outcome::refreshed,
         {QStringLiteral("unregister"), QStringLiteral("register")}, QStringLiteral("2.4(611)"), std::nullopt},
        {"unregister finds no job (6): counts as success", Status::enabled, QStringLiteral("2.3(600)"), QStringLiteral("7"),
         QStringLiteral("7"), LoginItemError::JobNotFound, false, Outcome::refreshed,
         {QStringLiteral("unregister"), QStringLiteral("register")}, QStringLiteral("2.4(611)"), std::nullopt},
        {"other unregister error: registered again, retried next launch", Status::enabled, QStringLiteral("2.3(600)"),
         QStringLiteral("7"), QStringLiteral("7"), LoginItemError::WriteFailed, false,
         Outcome::reregisteredAfterUnregisterFailure, {QStringLiteral("unregister"), QStringLiteral("register")},
         QStringLiteral("2.3(600)"), QStringLiteral("7")},
        {"switched off during the unregister: cancelled, nothing registered", Status::enabled, QStringLiteral("2.3(600)"),
         QStringLiteral("7"), QStringLiteral("7"), std::nullopt, true, Outcome::cancelled, {QStringLiteral("unregister")},
         QStringLiteral("2.3(600)"), std::nullopt},
        {"switched off by the user in the desktop's settings: nothing forced", Status::requiresApproval, std::nullopt,
         std::nullopt, QStringLiteral("7"), std::nullopt, false, Outcome::requiresApproval, {}, std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh suite for each row, so builds recorded by one case cannot decide the next.
        auto records = UserDefaults::suite(QStringLiteral("refresh-%1").arg(++n));
        ASSERT_TRUE(records);
        if (row.registeredBuild)
            records->setString(HelperRecordKeys::registeredBuild, *row.registeredBuild);
        if (row.runningBuild)
            records->setString(HelperRecordKeys::runningBuild, *row.runningBuild);
        auto service = std::make_shared<FakeLoginItemService>();
        service->state = row.status;
        if (row.unregisterError)
            service->unregisterError = loginItemError(*row.unregisterError);
        bool settingOn = true;
        // Flips the setting while the unregister is in flight. The cancel check passed below reads
        // the same variable by reference, so it sees the change before the register step, and
        // calls ends with "unregister".
        if (row.switchedOffDuringUnregister)
            service->duringUnregister = [&] { settingOn = false; };

        HelperLoginItemController controller(service);
        // Waits until the coroutine has finished, so the locals captured by reference outlive
        // their use.
        const auto result = QCoro::waitFor(
            controller.refreshIfNeeded(QStringLiteral("2.4(611)"), row.embeddedBuild, records, [&] { return !settingOn; }));
        EXPECT_EQ(outcomeText(result.outcome), outcomeText(row.outcome));
        EXPECT_EQ(service->calls, row.calls);
        EXPECT_EQ(records->string(HelperRecordKeys::registeredBuild), row.registeredAfter);
        EXPECT_EQ(records->string(HelperRecordKeys::runningBuild), row.runningAfter);
        if (row.outcome == Outcome::reregisteredAfterUnregisterFailure) {
            // loginItemError puts the code into its text, so this also shows that the unregister
            // error itself reaches the result.
            EXPECT_EQ(result.unregisterError, QStringLiteral("login item error 1"));
        }
    }
}

// An AlreadyRegistered error counts as registered and the build is recorded; a different error
// reaches the caller and leaves no build behind.
TEST(HelperLoginItem, RegisteringIgnoresAlreadyRegisteredAndPassesOtherErrors)
{
    auto records = UserDefaults::suite(QStringLiteral("refresh-errors"));
    auto service = std::make_shared<FakeLoginItemService>();
    service->registerError = loginItemError(LoginItemError::AlreadyRegistered);
    HelperLoginItemController controller(service);
    // No embedded build and an empty cancel function are both accepted here.
    auto first = QCoro::waitFor(controller.refreshIfNeeded(QStringLiteral("1(1)"), std::nullopt, records, {}));
    EXPECT_EQ(first.outcome, Outcome::registered);
    EXPECT_EQ(records->string(HelperRecordKeys::registeredBuild), QStringLiteral("1(1)"));

    // Drops what the first call recorded; otherwise the last check would find 1(1) whatever the
    // second call did.
    records->remove(HelperRecordKeys::registeredBuild);
    service->registerError = loginItemError(LoginItemError::WriteFailed);
    bool thrown = false;
    // The lambda is a temporary that lives until waitFor returns, so its reference captures stay
    // valid across the co_await.
    QCoro::waitFor([&]() -> QCoro::Task<void> {
        try {
            co_await controller.refreshIfNeeded(QStringLiteral("1(1)"), std::nullopt, records, {});
        } catch (const Error& e) {
            // Stays false if a different code arrives, so the test checks which error was passed
            // on, not just that one was.
            thrown = e.code() == LoginItemError::WriteFailed;
        }
    }());
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(records->string(HelperRecordKeys::registeredBuild).has_value()) << "the next launch tries again";
}

TEST(HelperLoginItem, BuildStrings)
{
    EXPECT_EQ(HelperLoginItemController::mainAppBuild({{"CFBundleShortVersionString", "2.4"}, {"CFBundleVersion", "611"}}),
              QStringLiteral("2.4(611)"));
    // Each part falls back to 0 by itself: the version is missing, and 611 is a number where a
    // string is needed.
    EXPECT_EQ(HelperLoginItemController::mainAppBuild({{"CFBundleVersion", 611}}), QStringLiteral("0(0)"));
    EXPECT_EQ(HelperLoginItemController::embeddedHelperBuild({{"VLHelperBundleVersion", "12"}}), QStringLiteral("12"));
    EXPECT_EQ(HelperLoginItemController::embeddedHelperBuild({}), std::nullopt);
}

} // namespace
