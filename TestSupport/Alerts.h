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

inline QAbstractButton* buttonNamed(QMessageBox& box, const char* name)
{
    return box.findChild<QAbstractButton*>(QString::fromLatin1(name));
}

} // namespace testsupport
