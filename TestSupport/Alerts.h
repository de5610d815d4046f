#pragma once

// Answering the modal alerts a widget under test opens.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace testsupport {

// Runs `body` while the next modal alert is up; hands it to `answer`, which
// checks it and clicks a button. Exactly one alert is expected.
inline void whileAlertShows(const std::function<void(QMessageBox&)>& answer, const std::function<void()>& body)
{
    int seen = 0;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->property("answered").toBool())
            return;
        box->setProperty("answered", true);
        ++seen;
        answer(*box);
    });
    poll.start();
    body();
    EXPECT_EQ(seen, 1) << "one alert";
}

// Hands the alert shown without a loop of its own (the caller went on) to
// `answer` once it is up; false when none showed within `timeoutMs`.
inline bool answerShownAlert(const std::function<void(QMessageBox&)>& answer, int timeoutMs = 10000)
{
    QMessageBox* box = nullptr;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    while (!box && deadline.isActive()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* b = qobject_cast<QMessageBox*>(w);
            if (b && b->isVisible() && !b->property("answered").toBool())
                box = b;
        }
    }
    if (!box)
        return false;
    box->setProperty("answered", true);
    answer(*box);
    QApplication::processEvents();
    return true;
}

inline QAbstractButton* buttonNamed(QMessageBox& box, const char* name)
{
    return box.findChild<QAbstractButton*>(QString::fromLatin1(name));
}

} // namespace testsupport
