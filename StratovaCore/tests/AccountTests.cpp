/*
 * Checks the JSON form and the texts of pending account changes, then the two decisions the
 * account policy makes about them. The first policy table maps the stored user, the current user
 * and a pending change to either proceeding or waiting for the user. The second maps a pending
 * change and the user's keep or delete choice to the outcome. Each row compares the whole result,
 * so a changed field in a result fails its row.
 */
#include "StratovaCore/AccountPolicy.h"

#include <gtest/gtest.h>

namespace pj = platform::json;
using P = PendingAccountChange;

TEST(PendingAccountChange, JsonForms)
{
    struct Case { P change; const char* json; };
    const Case cases[] = {
        {P::switched(QStringLiteral("A"), QStringLiteral("B")), R"({"switched":{"from":"A","to":"B"}})"},
        {P::signedOut(std::nullopt), R"({"signedOut":{}})"},
        {P::signedOut(QStringLiteral("A")), R"({"signedOut":{"previous":"A"}})"},
        {P::encryptedDataReset(), R"({"encryptedDataReset":{}})"},
    };
    // The same literal is checked in both directions, so writing must match it byte for byte, with
    // "from" ahead of "to" and an absent previous user left out.
    for (const auto& c : cases) {
        EXPECT_EQ(pj::write(c.change.toJson()), QByteArray(c.json));
        EXPECT_EQ(P::fromJson(pj::parse<pj::Ordered>(c.json)), c.change);
    }
    // An explicit null reads the same as a missing key.
    EXPECT_EQ(P::fromJson(pj::parse<pj::Ordered>(R"({"signedOut":{"previous":null}})")), P::signedOut(std::nullopt));
    // Unknown keys are ignored at both levels and order does not matter. The key count covers
    // known cases only: "x" beside "switched" still makes one.
    EXPECT_EQ(P::fromJson(pj::parse<pj::Ordered>(R"({"x":1,"switched":{"to":"B","from":"A","y":2}})")),
              P::switched(QStringLiteral("A"), QStringLiteral("B")));

    // No known case and two known cases fail with the same message.
    for (const char* bad : {R"({})", R"({"switched":{"from":"A","to":"B"},"signedOut":{}})"}) {
        try {
            P::fromJson(pj::parse<pj::Ordered>(bad));
            FAIL() << bad;
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.userInfoValue(platform::Error::DebugDescriptionKey).toString(),
                      QStringLiteral("Invalid number of keys found, expected one."));
        }
    }
    // A switch needs both users, unlike a sign-out, whose previous user may be missing.
    EXPECT_THROW(P::fromJson(pj::parse<pj::Ordered>(R"({"switched":{"from":"A"}})")), platform::Error);
    // The value must be an object even for a case that has no fields.
    EXPECT_THROW(P::fromJson(pj::parse<pj::Ordered>(R"({"encryptedDataReset":true})")), platform::Error);
}

TEST(PendingAccountChange, Texts)
{
    EXPECT_EQ(P::switched(QStringLiteral("A"), QStringLiteral("B")).description(),
              QStringLiteral("sync account switched from A to B"));
    EXPECT_EQ(P::signedOut(std::nullopt).description(), QStringLiteral("signed out of sync account unknown"));
    EXPECT_EQ(CloudSyncAccountChange::switched(QStringLiteral("A"), QStringLiteral("B")).description(),
              QStringLiteral("switched from A to B"));
    EXPECT_EQ(CloudSyncAccountChange::signedOut(std::nullopt).description(), QStringLiteral("signed out of unknown account"));
    // The previous user counts for equality but does not show in the user-facing text.
    const CloudSyncAccountError a{P::signedOut(QStringLiteral("A"))}, b{P::signedOut(std::nullopt)};
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.toError().localizedDescription(), QStringLiteral("This computer is signed out of the sync location."));
    EXPECT_EQ(a.toError().localizedDescription(), b.toError().localizedDescription());
    EXPECT_EQ(CloudSyncAccountError::from(a.toError()), a);
    EXPECT_EQ(description(LocalDataDeletionReason::zonePurged), QStringLiteral("zone purged"));
}

TEST(AccountPolicy, CheckTable)
{
    using AccountPolicy::Check;
    const QString A = QStringLiteral("A"), B = QStringLiteral("B"), C = QStringLiteral("C");
    struct Case { std::optional<QString> stored; QString current; std::optional<P> pending; Check expected; };
    // A pending change outranks the stored user: with C stored and a sign-out of A pending, A
    // proceeds and B is reported as a switch from A. A switch from A to B that now meets C becomes
    // A to C, keeping its origin, and is dropped when A returns. A reset waits even for the same
    // user, but gives way to a switch.
    const Case cases[] = {
        {std::nullopt, A, std::nullopt, Check::proceed()},
        {A, A, std::nullopt, Check::proceed()},
        {A, B, std::nullopt, Check::awaitDecision(P::switched(A, B))},
        {std::nullopt, A, P::switched(A, B), Check::proceed()},
        {std::nullopt, B, P::switched(A, B), Check::awaitDecision(P::switched(A, B))},
        {std::nullopt, C, P::switched(A, B), Check::awaitDecision(P::switched(A, C))},
        {C, A, P::signedOut(A), Check::proceed()},
        {C, B, P::signedOut(A), Check::awaitDecision(P::switched(A, B))},
        {C, B, P::signedOut(std::nullopt), Check::proceed()},
        {std::nullopt, A, P::encryptedDataReset(), Check::awaitDecision(P::encryptedDataReset())},
        {A, A, P::encryptedDataReset(), Check::awaitDecision(P::encryptedDataReset())},
        {A, B, P::encryptedDataReset(), Check::awaitDecision(P::switched(A, B))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AccountPolicy::check(c.stored, c.current, c.pending), c.expected)
            << c.current.toStdString() << " " << (c.pending ? c.pending->description().toStdString() : "none");
}

TEST(AccountPolicy, ResolutionTable)
{
    using AccountPolicy::Resolution;
    using D = LocalDataDecision;
    using R = LocalDataDeletionReason;
    const CloudSyncScope configured{QStringLiteral("iCloud.c"), CloudSyncEnvironment::production, QStringLiteral("Z"),
                                    QStringLiteral("someone")};
    // Only the user differs, so the switch rows also prove that container, environment and zone
    // are carried over.
    CloudSyncScope withB = configured;
    withB.userRecordName = QStringLiteral("B");
    const P sw = P::switched(QStringLiteral("A"), QStringLiteral("B"));
    struct Case { P pending; D decision; Resolution expected; };
    // Keeping data after a sign-out is the one row with a false flag, and it has neither reason
    // nor scope. Deleting always adds the reason that matches the change. Deletion after a
    // sign-out uses the configured scope unchanged, while both reset rows leave the scope empty.
    const Case cases[] = {
        {sw, D::keep, {true, std::nullopt, withB}},
        {sw, D::delete_, {true, R::accountSwitched, withB}},
        {P::signedOut(QStringLiteral("A")), D::keep, {false, std::nullopt, std::nullopt}},
        {P::signedOut(QStringLiteral("A")), D::delete_, {true, R::signedOut, configured}},
        {P::encryptedDataReset(), D::keep, {true, std::nullopt, std::nullopt}},
        {P::encryptedDataReset(), D::delete_, {true, R::encryptedDataReset, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AccountPolicy::resolution(c.pending, c.decision, configured), c.expected) << c.pending.description().toStdString();
}
