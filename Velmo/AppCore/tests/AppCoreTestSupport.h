#pragma once

#include "Platform/Defaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <QString>

#include <memory>

namespace appcoretest {

// A settings suite no other test has used.
inline std::shared_ptr<platform::UserDefaults> freshSuite()
{
    static int n = 0;
    auto suite = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.appcore.%1").arg(++n));
    EXPECT_TRUE(suite);
    return suite;
}

} // namespace appcoretest
