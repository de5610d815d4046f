#pragma once

#include "Platform/Defaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <memory>

namespace paneltests {

// A settings suite of its own for each test.
inline std::shared_ptr<platform::UserDefaults> freshSuite()
{
    static int n = 0;
    auto suite = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.panel.%1").arg(++n));
    EXPECT_TRUE(suite);
    return suite;
}

} // namespace paneltests
