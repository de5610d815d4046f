#include "Platform/Core/NetworkReachability.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

TEST(NetworkReachability, UpWithoutBackendAndOverrideSignalsChanges)
{
    auto& reach = platform::NetworkReachability::shared();
    if (!reach.hasBackend()) {
        EXPECT_TRUE(reach.isReachable());
    }

    reach.setOverride(true);
    QSignalSpy spy(&reach, &platform::NetworkReachability::reachabilityChanged);
    reach.setOverride(false);
    EXPECT_FALSE(reach.isReachable());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toBool(), false);
    reach.setOverride(false);  // no change, no signal
    EXPECT_EQ(spy.count(), 1);
    reach.setOverride(true);
    EXPECT_EQ(spy.count(), 2);
    reach.setOverride(std::nullopt);
}
