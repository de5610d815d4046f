/*
 * Checks how sync state is stored and read back: its JSON form, the archived change tokens, the
 * older separate defaults keys, and what an engine reports from them. The engine tests write to
 * the fixture's defaults, directly or through a CloudSyncStateStore, and then ask the engine. A
 * stored envelope that loads takes precedence over the older keys, even when it holds no date.
 */
#include "Cumulet/CoreDataSyncState.h"

#include "EngineTestSupport.h"
#include "RecordTestValues.h"

#include <gtest/gtest.h>

namespace pj = platform::json;
using platform::cloud::ChangeToken;
using synctest::EngineFixture;
using synctest::kDate;

namespace {

CoreDataSyncState decode(const char* json) { return CoreDataSyncState::fromJson(pj::parse<pj::Ordered>(QByteArray(json))); }

} // namespace

TEST(CoreDataSyncState, NewStateEncodesToTheThreeFlagsOnly)
{
    // Unset optional members are left out instead of being written as null, while the flags are
    // written even when false.
    EXPECT_EQ(pj::write(CoreDataSyncState().toJson()),
              QByteArray(R"({"createdCustomZone":false,"subscribedToPrivateChanges":false,"keepsDataWhileSignedOut":false})"));
}

TEST(CoreDataSyncState, FullStateRoundTripsInDeclaredOrder)
{
    CoreDataSyncState s;
    s.databaseChangeToken = QByteArray("db");
    s.zoneChangeToken = QByteArray("zone");
    s.createdCustomZone = true;
    s.lastSyncDate = kDate;
    s.pendingAccountChange = PendingAccountChange::signedOut(QStringLiteral("_u1"));
    s.keepsDataWhileSignedOut = true;
    const QByteArray json = pj::write(s.toJson());
    // Compared byte for byte, so member order matters here. Tokens are written as Base64: "db"
    // becomes "ZGI=" and "zone" becomes "em9uZQ==".
    EXPECT_EQ(json, QByteArray(R"({"databaseChangeToken":"ZGI=","zoneChangeToken":"em9uZQ==","createdCustomZone":true,)"
                               R"("subscribedToPrivateChanges":false,"lastSyncDate":721692800.0,)"
                               R"("pendingAccountChange":{"signedOut":{"previous":"_u1"}},"keepsDataWhileSignedOut":true})"));
    EXPECT_EQ(CoreDataSyncState::fromJson(pj::parse<pj::Ordered>(json)), s);
}

TEST(CoreDataSyncState, FlagsAreRequiredOtherMembersReadAsAbsentWhenUnreadable)
{
    // A missing flag, a number where a Boolean belongs, and an array in place of the object each
    // make the whole decode throw.
    for (const char* bad : {R"({"createdCustomZone":false,"subscribedToPrivateChanges":false})",
                            R"({"createdCustomZone":false,"subscribedToPrivateChanges":0,"keepsDataWhileSignedOut":false})",
                            R"([])"})
        EXPECT_THROW(decode(bad), platform::Error) << bad;

    // Each optional member is unreadable in its own way: invalid Base64, a number for a token,
    // text for a date, an unknown case name. None of them costs the state its readable flags.
    const CoreDataSyncState s = decode(R"({"databaseChangeToken":"%%%","zoneChangeToken":7,"createdCustomZone":true,)"
                                       R"("subscribedToPrivateChanges":true,"lastSyncDate":"yesterday",)"
                                       R"("pendingAccountChange":{"what":{}},"keepsDataWhileSignedOut":false})");
    EXPECT_FALSE(s.databaseChangeToken);
    EXPECT_FALSE(s.zoneChangeToken);
    EXPECT_FALSE(s.lastSyncDate);
    EXPECT_FALSE(s.pendingAccountChange);
    EXPECT_TRUE(s.createdCustomZone && s.subscribedToPrivateChanges);
}

TEST(CoreDataSyncState, TokensAreTheirBytes)
{
    const ChangeToken token = ChangeToken::make({QByteArray("store"), QString(), 1, 42});
    const QByteArray bytes = CoreDataSyncState::archiveToken(token);
    EXPECT_EQ(CoreDataSyncState::restoreToken(bytes), token);
    // Bytes that are no token, empty bytes and no bytes give no token instead of throwing, so a
    // caller has to handle the empty result.
    EXPECT_FALSE(CoreDataSyncState::restoreToken(QByteArray("not a token")));
    EXPECT_FALSE(CoreDataSyncState::restoreToken(QByteArray()));
    EXPECT_FALSE(CoreDataSyncState::restoreToken(std::nullopt));
}

TEST_F(EngineFixture, LegacyStateReading)
{
    // The subscription ID is itself the defaults key of the subscribed flag, so it appears as the
    // last legacy key.
    const QString sub = QStringLiteral("PrivateSubscriptionID-Zone-Created");
    EXPECT_EQ(CoreDataSyncState::legacyKeys(sub),
              (QStringList{"kCreatedCustomZoneDefaultsKey", "kDatabaseChangeTokenDefaultsKey", "kZoneChangeTokenDefaultsKey",
                           "kLastSyncDateDefaultsKey", sub}));
    EXPECT_FALSE(CoreDataSyncState::legacyState(*defaults, sub)) << "no key, no legacy state";

    // Only the date: that date, no tokens, both flags false.
    defaults->setDate(QStringLiteral("kLastSyncDateDefaultsKey"), kDate);
    // One key present is enough for a legacy state to exist; the other members keep the values of
    // a new state.
    auto legacy = CoreDataSyncState::legacyState(*defaults, sub);
    ASSERT_TRUE(legacy);
    CoreDataSyncState expected;
    expected.lastSyncDate = kDate;
    EXPECT_EQ(*legacy, expected);

    // Wrong kinds: tokens and date absent, flags by the Boolean reading; bytes pass unchanged.
    defaults->setString(QStringLiteral("kLastSyncDateDefaultsKey"), QStringLiteral("today"));
    // The Boolean reading accepts the text "YES" here and the integer 1 below, so both flags come
    // out true though neither was stored as a Boolean.
    defaults->setString(QStringLiteral("kCreatedCustomZoneDefaultsKey"), QStringLiteral("YES"));
    defaults->setData(QStringLiteral("kZoneChangeTokenDefaultsKey"), QByteArray("junk"));
    defaults->setString(QStringLiteral("kDatabaseChangeTokenDefaultsKey"), QStringLiteral("text"));
    defaults->setInteger(sub, 1);
    legacy = CoreDataSyncState::legacyState(*defaults, sub);
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->lastSyncDate);
    EXPECT_FALSE(legacy->databaseChangeToken);
    // Legacy bytes are not checked when they are read. Junk shows up only when restoreToken()
    // yields nothing, so a zone token being present does not mean it can be used.
    EXPECT_EQ(legacy->zoneChangeToken, QByteArray("junk"));
    EXPECT_FALSE(CoreDataSyncState::restoreToken(legacy->zoneChangeToken));
    EXPECT_TRUE(legacy->createdCustomZone);
    EXPECT_TRUE(legacy->subscribedToPrivateChanges);
}

TEST_F(EngineFixture, LastSyncDateReadsTheLegacyDateOnlyWhileNoEnvelopeLoads)
{
    defaults->setDate(QStringLiteral("kLastSyncDateDefaultsKey"), kDate);
    // No new engine is made between the steps below, so lastSyncDate() has to follow what is
    // stored at the time of each call.
    EXPECT_EQ(e().lastSyncDate(), kDate);

    defaults->setData(QStringLiteral("Stratova.CoreDataSyncState.Zone"), QByteArray("{broken"));
    EXPECT_EQ(e().lastSyncDate(), kDate) << "an envelope that does not load counts as none";

    CloudSyncStateStore<CoreDataSyncState> store(
        CloudSyncStateStorage::userDefaults(defaults, QStringLiteral("Stratova.CoreDataSyncState.Zone")));
    // The legacy date is still in the defaults at this point, so falling back to it would return
    // kDate and fail the next check.
    store.save(CoreDataSyncState(), e().configuredScope());
    EXPECT_EQ(e().lastSyncDate(), std::nullopt) << "an envelope without a date wins over the legacy key";

    CoreDataSyncState dated;
    // One day later than the legacy date, so the result shows which source was read.
    dated.lastSyncDate = kDate.addDays(1);
    store.save(dated, e().configuredScope());
    EXPECT_EQ(e().lastSyncDate(), kDate.addDays(1));
}

TEST_F(EngineFixture, CreationTakesTheStoredStateOfAnyScope)
{
    CoreDataSyncState stored;
    stored.createdCustomZone = true;
    stored.zoneChangeToken = QByteArray("t");
    CloudSyncStateStore<CoreDataSyncState> store(
        CloudSyncStateStorage::userDefaults(defaults, QStringLiteral("Stratova.CoreDataSyncState.Zone")));
    // Saved under a scope with a different name and zone before the engine is asked for its state.
    // The state still comes back whole, so a scope mismatch does not discard it at this stage.
    store.save(stored, CloudSyncScope{QStringLiteral("elsewhere"), CloudSyncEnvironment::production, QStringLiteral("Other"), {}});
    EXPECT_EQ(synctest::await(e().state()), stored);

    // Undecodable stored state: a new engine starts from a new state.
    defaults->setData(QStringLiteral("Stratova.CoreDataSyncState.Zone"), QByteArray("[1]"));
    // "[1]" is valid JSON but not an object. The check uses a fresh engine because e() has already
    // taken up the earlier state.
    EXPECT_EQ(synctest::await(makeEngine()->state()), CoreDataSyncState());
}
