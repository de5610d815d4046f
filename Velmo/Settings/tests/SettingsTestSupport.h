#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <functional>

#include <memory>

namespace settingstest {

// A settings suite no other test has used, with the registered defaults.
inline std::shared_ptr<platform::UserDefaults> freshSuite()
{
    static int n = 0;
    auto suite = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.settings.%1").arg(++n));
    EXPECT_TRUE(suite);
    AppSettings::registerDefaults(*suite);
    return suite;
}

inline QString key(AppSettingsKey k)
{
    return rawValue(k);
}

// Runs `body`; the one modal alert it opens is handed to `answer`.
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

} // namespace settingstest
