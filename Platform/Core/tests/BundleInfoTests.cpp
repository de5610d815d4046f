#include "Platform/Core/BundleInfo.h"

#include <gtest/gtest.h>

namespace bundle = platform::bundle;

// This test program compiles in its own bundle information (see CMakeLists.txt).
TEST(BundleInfo, ReadsTheCompiledInResource)
{
    EXPECT_EQ(bundle::string(bundle::NameKey), QStringLiteral("VelmoTest"));
    EXPECT_EQ(bundle::string(bundle::DisplayNameKey), QStringLiteral("VelmoTest"));
    EXPECT_EQ(bundle::string(bundle::ShortVersionKey), QStringLiteral("9.8.7"));
    EXPECT_EQ(bundle::string(bundle::VersionKey), QStringLiteral("42"));
    EXPECT_EQ(bundle::string(bundle::IdSuffixKey), QStringLiteral(".test"));
    EXPECT_EQ(bundle::identifier(), QStringLiteral("app.velmo.Velmo.test"));
    EXPECT_EQ(bundle::urlSchemes(), QStringList{QStringLiteral("velmo.test")});
    EXPECT_TRUE(bundle::string(bundle::CloudSyncEnvironmentKey).has_value());
    // Members of the extra file, with their JSON types.
    EXPECT_EQ(bundle::string(QStringLiteral("SentryDSN")), QStringLiteral("https://k@o1.example/2"));
    EXPECT_FALSE(bundle::string(QStringLiteral("VLNumber")).has_value());
    EXPECT_EQ(bundle::value(QStringLiteral("VLNumber")).toInt(), 3);
    // Empty telemetry settings are left out rather than written empty.
    EXPECT_FALSE(bundle::value(QStringLiteral("PostHogProjectToken")).isValid());
}

TEST(BundleInfo, OverrideReplacesAndResetRestores)
{
    bundle::setInfoDictionaryOverride(QVariantMap{{bundle::IdSuffixKey, 7}});
    EXPECT_FALSE(bundle::string(bundle::IdSuffixKey).has_value());  // not a string: no suffix
    EXPECT_EQ(bundle::identifier(), QStringLiteral("app.velmo.Velmo"));
    bundle::setInfoDictionaryOverride(QVariantMap{{bundle::IdSuffixKey, QStringLiteral(".debug")}});
    EXPECT_EQ(bundle::identifier(), QStringLiteral("app.velmo.Velmo.debug"));
    bundle::setInfoDictionaryOverride(std::nullopt);
    EXPECT_EQ(bundle::identifier(), QStringLiteral("app.velmo.Velmo.test"));
}
