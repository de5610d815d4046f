/*
 * Checks the sync scope and the store that keeps an engine's state together with the scope it
 * belongs to. A store is given a small sample state and run over both kinds of storage, user
 * defaults and a file, with the same expectations. Loading gives a snapshot, nothing, or an error,
 * while resolving turns these into fresh, restored or changed scope for the scope now in use. The
 * remaining tests cover environment names, scope comparison and the scope's JSON form, on which
 * the store's answers rest.
 */
#include "StratovaCore/CloudSyncScope.h"
#include "StratovaCore/CloudSyncStateStore.h"

#include "TestSupport/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace pj = platform::json;

namespace {

// The defaults equal the scope that BadEnvelopes writes as raw JSON, so changing them here means
// changing that text too.
CloudSyncScope scope(const char* zone = "Z", std::optional<QString> user = std::nullopt,
                     CloudSyncEnvironment env = CloudSyncEnvironment::development, const char* container = "iCloud.c")
{
    return CloudSyncScope{QString::fromLatin1(container), env, QString::fromLatin1(zone), user};
}

// A small state with a date and data, as engine states have.
struct State {
    qint64 counter = 0;
    QDateTime when;
    QByteArray token;

    pj::Ordered toJson() const
    {
        pj::Ordered o = pj::Ordered::object();
        o["counter"] = counter;
        o["when"] = pj::date<pj::Ordered>(when, pj::DateStyle::SecondsSinceReferenceDate);
        o["token"] = pj::base64(token);
        return o;
    }
    static State fromJson(const pj::Ordered& o)
    {
        // A missing or non-integer counter is an error, while a date or token that cannot be
        // converted falls back to an empty value.
        if (!o.is_object() || !o.contains("counter") || !o.at("counter").is_number_integer())
            throw pj::missingValueError(QStringLiteral("counter"));
        State s;
        s.counter = o.at("counter").get<qint64>();
        s.when = pj::toDate(o.at("when"), pj::DateStyle::SecondsSinceReferenceDate).value_or(QDateTime());
        s.token = pj::toData(o.at("token")).value_or(QByteArray());
        return s;
    }
    bool operator==(const State&) const = default;
};

using Store = CloudSyncStateStore<State>;
using Resolution = Store::Resolution;

} // namespace

TEST(CloudSyncEnvironment, RawValuesAreExact)
{
    EXPECT_EQ(CloudSyncEnvironments::fromRawValue(QStringLiteral("Production")), CloudSyncEnvironment::production);
    // Matching is exact: letter case and a leading space both count.
    for (const char* bad : {"production", " Production", "DEVELOPMENT", ""})
        EXPECT_FALSE(CloudSyncEnvironments::fromRawValue(QString::fromLatin1(bad))) << bad;
    // A value that is not a string gives nothing, even a list that holds a valid name.
    EXPECT_FALSE(CloudSyncEnvironments::fromInfoDictionary(QStringLiteral("k"), {{QStringLiteral("k"), 3}}));
    EXPECT_FALSE(CloudSyncEnvironments::fromInfoDictionary(QStringLiteral("k"), {{QStringLiteral("k"), QStringList{QStringLiteral("Production")}}}));
    EXPECT_EQ(CloudSyncEnvironments::fromInfoDictionary(QStringLiteral("k"), {{QStringLiteral("k"), QStringLiteral("Development")}}),
              CloudSyncEnvironment::development);
    EXPECT_FALSE(CloudSyncEnvironments::entitlementValue());
    // The configured environment comes first and the signed one second, the order in which the
    // message names them.
    const CloudSyncConfigurationError mismatch{CloudSyncEnvironment::development, CloudSyncEnvironment::production};
    EXPECT_EQ(mismatch.toError().localizedDescription(),
              QStringLiteral("Sync environment mismatch: configured Development, but the app is signed for Production"));
    EXPECT_EQ(CloudSyncConfigurationError::from(mismatch.toError()), mismatch);
}

TEST(CloudSyncScope, ChangeOrderAndUserIgnored)
{
    // Two scopes that differ only by user are unequal, yet this is no scope change. Code that must
    // notice another user cannot rely on change() for it.
    EXPECT_NE(scope("Z", QStringLiteral("u1")), scope("Z", QStringLiteral("u2")));
    EXPECT_FALSE(scope("Z", QStringLiteral("u1")).change(scope("Z", QStringLiteral("u2"))));
    // The object is the new scope and the argument the old one, so the result reads from c1 to c2.
    // Only one difference is reported: container goes ahead of zone here, and environment goes
    // ahead of zone below.
    const auto both = scope("Z2", {}, CloudSyncEnvironment::development, "c2").change(scope("Z1", {}, CloudSyncEnvironment::development, "c1"));
    EXPECT_EQ(both, CloudSyncScopeChange::container(QStringLiteral("c1"), QStringLiteral("c2")));
    const auto envZone = scope("Z2", {}, CloudSyncEnvironment::production).change(scope("Z1"));
    EXPECT_EQ(envZone, CloudSyncScopeChange::environment(CloudSyncEnvironment::development, CloudSyncEnvironment::production));
    EXPECT_EQ(envZone->description(), QStringLiteral("environment changed from Development to Production"));
    EXPECT_EQ(CloudSyncScopeChange::unknown().description(), QStringLiteral("sync state has no known scope"));
}

TEST(CloudSyncScope, JsonForm)
{
    const auto s = scope("Z");
    const QByteArray json = pj::write(s.toJson());
    // An unknown user is left out of the JSON, not written as null, though reading accepts null as
    // well.
    EXPECT_FALSE(json.contains("userRecordName"));
    EXPECT_EQ(CloudSyncScope::fromJson(pj::parse<pj::Ordered>(json)), s);
    EXPECT_TRUE(s.description().endsWith(QStringLiteral(" user=unknown")));
    EXPECT_EQ(CloudSyncScope::fromJson(pj::parse<pj::Ordered>(
                  R"({"containerIdentifier":"c","environment":"Production","zoneName":"z","userRecordName":null,"extra":1})")),
              (CloudSyncScope{QStringLiteral("c"), CloudSyncEnvironment::production, QStringLiteral("z"), std::nullopt}));
    // An unknown environment name is an error and does not fall back to a default.
    EXPECT_THROW(CloudSyncScope::fromJson(pj::parse<pj::Ordered>(R"({"containerIdentifier":"c","environment":"Staging","zoneName":"z"})")),
                 platform::Error);
}

// Runs each test once per storage kind: true means a file, false means user defaults.
class StateStoreTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The counter outlives the fixture object, so each test gets its own suite and folder and
        // finds no state saved by another.
        static int n = 0;
        ++n;
        defaults = platform::UserDefaults::suite(QStringLiteral("state-store-%1").arg(n));
        // Nothing in the set-up creates these nested folders, so in the file run saving has to
        // make them itself.
        path = testsupport::homePath() + QStringLiteral("/state-%1/a/b/state.json").arg(n);
    }
    Store store() const
    {
        return GetParam() ? Store(CloudSyncStateStorage::file(path))
                          : Store(CloudSyncStateStorage::userDefaults(defaults, QStringLiteral("Stratova.CoreDataSyncState.Z")));
    }
    // Puts bytes in storage without going through the store, to plant content that save() would
    // not write. The path and key must be the same as in store().
    void writeRaw(const QByteArray& bytes)
    {
        if (GetParam()) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            // A failed assertion leaves this helper only, and the calling test goes on.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        } else {
            defaults->setData(QStringLiteral("Stratova.CoreDataSyncState.Z"), bytes);
        }
    }
    std::shared_ptr<platform::UserDefaults> defaults;
    QString path;
};

TEST_P(StateStoreTest, RoundTripAndResolution)
{
    const Store s = store();
    // Empty storage is not an error: loading returns nothing and resolving says fresh.
    EXPECT_FALSE(s.load());
    EXPECT_EQ(s.resolve(scope()).kind, Resolution::Case::fresh);

    // The time has a fraction of 123 milliseconds, which must survive being written as seconds.
    // The token is raw bytes, hence the base64 form.
    const State state{7, QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC), QByteArray("\x01\x02", 2)};
    s.save(state, scope("Z", QStringLiteral("u1")));
    const QByteArray raw = *s.readData();
    EXPECT_TRUE(raw.startsWith("{\"version\":1,"));
    const auto loaded = s.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, state);

    // The user is ignored when scopes are matched, so the state is restored for u2. The snapshot
    // still names u1, the user it was saved for, which lets a caller see the difference.
    const auto restored = s.resolve(scope("Z", QStringLiteral("u2")));
    ASSERT_EQ(restored.kind, Resolution::Case::restored);
    EXPECT_EQ(restored.snapshot->scope.userRecordName, QStringLiteral("u1"));

    // A changed zone still hands back the old snapshot along with the change, so the caller can
    // decide what to do with it.
    const auto zone = s.resolve(scope("Other"));
    ASSERT_EQ(zone.kind, Resolution::Case::scopeChanged);
    EXPECT_EQ(zone.change, CloudSyncScopeChange::zone(QStringLiteral("Z"), QStringLiteral("Other")));
    ASSERT_TRUE(zone.snapshot);
    EXPECT_EQ(zone.snapshot->state, state);

    s.save(State{8, state.when, {}}, scope());
    EXPECT_EQ(s.load()->state.counter, 8);
    // The second call finds nothing to remove and must not fail.
    s.remove();
    s.remove();
    EXPECT_EQ(s.resolve(scope()).kind, Resolution::Case::fresh);
}

TEST_P(StateStoreTest, BadEnvelopes)
{
    const Store s = store();
    const QByteArray scopeJson = R"({"containerIdentifier":"iCloud.c","environment":"Development","zoneName":"Z"})";
    // The stored version against what load() says: a newer version is
    // refused with its number (capped at the largest Int), an older one is read.
    struct VersionCase {
        const char* version;
        // Empty when the version is expected to load.
        std::optional<int> unsupported;
    };
    const VersionCase versions[] = {
        {"2", 2},
        {"9223372036854775807", std::numeric_limits<int>::max()},
        {"9223372036854775808", std::numeric_limits<int>::max()},  // past 64 bits signed
        {"18446744073709551615", std::numeric_limits<int>::max()}, // 2^64 - 1
        {"1", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const VersionCase& c : versions) {
        // The version is pasted in as text, so numbers beyond the signed 64-bit range reach the
        // parser unaltered.
        writeRaw(QByteArray("{\"version\":") + c.version + ",\"scope\":" + scopeJson
                 + ",\"state\":{\"counter\":1,\"when\":0,\"token\":\"\"}}");
        // Resolving does not throw where loading does: an unsupported version becomes an unknown
        // scope change without a snapshot. This keeps it apart from fresh, which means that
        // nothing was stored.
        const auto r = s.resolve(scope());
        if (!c.unsupported) {
            EXPECT_EQ(r.kind, Resolution::Case::restored) << c.version;
            EXPECT_EQ(s.load()->state.counter, 1) << c.version;
            continue;
        }
        try {
            s.load();
            ADD_FAILURE() << "version " << c.version << " must not load";
        } catch (const platform::Error& e) {
            // Must stop the test here on failure, because the next line dereferences the result.
            ASSERT_TRUE(CloudSyncStateStoreError::from(e)) << c.version;
            EXPECT_EQ(CloudSyncStateStoreError::from(e)->unsupportedVersion, *c.unsupported) << c.version;
        }
        EXPECT_EQ(r.kind, Resolution::Case::scopeChanged) << c.version;
        EXPECT_EQ(r.change, CloudSyncScopeChange::unknown()) << c.version;
        EXPECT_FALSE(r.snapshot) << c.version;
    }

    // One text has a supported version but no state, the other is not JSON at all. Both make
    // load() throw and resolve() report an unknown change.
    for (const QByteArray& bad : {QByteArray("{\"version\":1,\"scope\":" + scopeJson + "}"), QByteArray("not json")}) {
        writeRaw(bad);
        EXPECT_THROW(s.load(), platform::Error);
        EXPECT_EQ(s.resolve(scope()).change, CloudSyncScopeChange::unknown());
    }
}

// The name function replaces the numeric suffix, so a failing run shows which storage it used.
INSTANTIATE_TEST_SUITE_P(Storage, StateStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "UserDefaults"; });

TEST(CloudSyncStateStoreDefaults, TextValueCountsAsNothingStored)
{
    auto d = platform::UserDefaults::suite(QStringLiteral("state-store-text"));
    // Only a data value counts as stored. This text would be an incomplete envelope if it were
    // read, yet loading neither throws nor returns a state.
    d->setString(QStringLiteral("k"), QStringLiteral("{\"version\":1}"));
    Store s(CloudSyncStateStorage::userDefaults(d, QStringLiteral("k")));
    EXPECT_FALSE(s.load());
    EXPECT_EQ(s.resolve(scope()).kind, Resolution::Case::fresh);
}
