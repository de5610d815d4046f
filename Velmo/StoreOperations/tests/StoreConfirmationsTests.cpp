/*
 * Runs the reset and remove-all confirmations against a real store and real message boxes. A test
 * fills the store and passes the confirm call to answer(), whose timer finds the modal box, checks
 * it and clicks a button while the confirm call is still waiting. The deletion may end after the
 * confirm call has returned, so tests wait for finishedWith, which the callback from
 * recordFinish() sets, before they read the store. Window requests from the view model collect in
 * requests during the whole test.
 */
#include "Velmo/StoreOperations/StoreConfirmations.h"

#include "StoreTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

using namespace platform;
using storeconfirmations::Kind;

namespace {

class StoreConfirmationsTest : public StoreOperationsTest {
protected:
    WindowViewModel windowViewModel;
    QList<WindowViewModel::WindowType> requests;
    std::optional<Cancellable> subscription;

    // The base class opens the store first; the sink then stays connected for as long as
    // subscription holds it.
    void SetUp() override
    {
        StoreOperationsTest::SetUp();
        subscription.emplace(windowViewModel.showWindow.publisher().sink([this](const WindowViewModel::WindowType& t) { requests << t; }));
    }

    // Answers the next confirmation with the named button; its texts are checked.
    void answer(Kind kind, const char* button, const std::function<bool()>& confirm)
    {
        int seen = 0;
        // The confirm call returns only once its box is answered, so the click has to come from a
        // timer that fires inside the box's own event loop.
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The box can stay active for another tick after the click. The property marks it as
            // handled, so seen counts boxes and not ticks.
            if (!box || !box->isVisible() || box->property("answered").toBool())
                return;
            box->setProperty("answered", true);
            ++seen;
            const QString warn = QString::fromUtf8("\u26A0\uFE0F");
            EXPECT_EQ(box->text(), kind == Kind::resetDatabase ? warn + " The database will be reset " + warn
                                                               : warn + " All items will be removed " + warn);
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            EXPECT_EQ(box->buttons().size(), 2);
            if (const QByteArray dir = qgetenv("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
                box->grab().save(QString::fromLocal8Bit(dir) + (kind == Kind::resetDatabase ? "/reset.png" : "/remove-all.png"));
            box->findChild<QAbstractButton*>(QString::fromLatin1(button))->click();
        });
        poll.start();
        // Only the OK button may make the confirm call return true; cancelButton must give false.
        EXPECT_EQ(confirm(), QByteArray(button) == "okButton");
        // Zero would mean that no box appeared, two that the user was asked twice.
        EXPECT_EQ(seen, 1);
    }
    // The outer optional tells whether the callback ran, the inner one whether it brought an
    // error. Empty means not finished, and a value holding nullopt means finished with success.
    std::optional<std::optional<Error>> finishedWith;
    storeconfirmations::Finished recordFinish()
    {
        return [this](const std::optional<Error>& error) { finishedWith = error; };
    }
    // Looks through all top-level widgets instead of asking for the active modal one, so the alert
    // is found whether or not it is modal.
    QMessageBox* openFailureAlert()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                return box;
        return nullptr;
    }
};

TEST_F(StoreConfirmationsTest, CancelChangesNothing)
{
    fillStore();
    const auto before = itemStates();
    answer(Kind::resetDatabase, "cancelButton",
           [&] { return storeconfirmations::confirmResetDatabase(*store, windowViewModel, nullptr, recordFinish()); });
    answer(Kind::removeAllItems, "cancelButton",
           [&] { return storeconfirmations::confirmRemoveAllItems(*store, nullptr, recordFinish()); });
    // Lets events that are already queued run, so that work started despite the cancel has a
    // chance to show up in the checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(itemStates(), before);
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_FALSE(finishedWith.has_value());
}

TEST_F(StoreConfirmationsTest, ResetOpensTheSyncSettingsThenDeletesEveryItem)
{
    fillStore();
    answer(Kind::resetDatabase, "okButton", [&] {
        return storeconfirmations::confirmResetDatabase(*store, windowViewModel, nullptr, recordFinish());
    });
    // Checked without waiting: the settings request has to be there by the time the confirm call
    // returns, while the deletion is waited for below.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].kind, WindowViewModel::WindowType::Kind::preferences);
    EXPECT_EQ(requests[0].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::sync);
    ASSERT_TRUE(testsupport::waitUntil([&] { return finishedWith.has_value(); }));
    EXPECT_FALSE(finishedWith->has_value());
    EXPECT_EQ(count(PasteItem::entityName), 0);
    // Both lists from fillStore(), the All list and "Work", outlive the reset.
    EXPECT_EQ(count(PasteList::entityName), 2);
}

TEST_F(StoreConfirmationsTest, RemoveAllKeepsListMembers)
{
    fillStore();
    answer(Kind::removeAllItems, "okButton",
           [&] { return storeconfirmations::confirmRemoveAllItems(*store, nullptr, recordFinish()); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return finishedWith.has_value(); }));
    EXPECT_FALSE(finishedWith->has_value());
    // "loose" belongs to no list and is deleted. "listed" is a member of "Work", so it stays and
    // is only flagged as removed from All.
    EXPECT_EQ(itemStates(), (QMap<QString, QString>{{QStringLiteral("listed"), QStringLiteral("removed")}}));
    EXPECT_TRUE(requests.isEmpty());
}

TEST_F(StoreConfirmationsTest, AFailureIsShownInAnAlert)
{
    fillStore();
    failEvery("DELETE", PasteItem::entityName);
    const auto before = itemStates();
    answer(Kind::removeAllItems, "okButton",
           [&] { return storeconfirmations::confirmRemoveAllItems(*store, nullptr, recordFinish()); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return finishedWith.has_value(); }));
    // Stops the test here if there is no error, because the alert's text is compared with it
    // below.
    ASSERT_TRUE(finishedWith->has_value());
    EXPECT_EQ(itemStates(), before);
    QMessageBox* alert = nullptr;
    // The alert may open after the callback has run, so it is polled for as well.
    ASSERT_TRUE(testsupport::waitUntil([&] { return (alert = openFailureAlert()) != nullptr; }));
    EXPECT_EQ(alert->text(), QStringLiteral("The items could not be removed."));
    EXPECT_EQ(alert->informativeText(), (*finishedWith)->localizedDescription());
    if (const QByteArray dir = qgetenv("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        alert->grab().save(QString::fromLocal8Bit(dir) + "/remove-failed.png");
    // A box left open would be found by the next openFailureAlert() call in the same process.
    alert->close();
}

} // namespace
