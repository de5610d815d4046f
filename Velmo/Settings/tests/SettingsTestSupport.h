#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/Alerts.h"
#include "Velmo/AppCore/AppSettings.h"

#include <gtest/gtest.h>

#include <QString>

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

using testsupport::buttonNamed;
using testsupport::whileAlertShows;

} // namespace settingstest
