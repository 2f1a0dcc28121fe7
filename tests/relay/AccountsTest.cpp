// SPDX-License-Identifier: Apache-2.0
// Password hashes and the limit on failed logins.
#include <gtest/gtest.h>

#include "RelayTestSupport.h"
#include "relay/Accounts.h"

using namespace Kavra::Relay;

TEST(RelayAccounts, HashesAreSaltedAndCheckOnlyTheirPassword)
{
    const std::string strA = HashPassword("correct horse", kHashMinimal);
    const std::string strB = HashPassword("correct horse", kHashMinimal);
    ASSERT_FALSE(strA.empty());
    EXPECT_NE(strA, strB) << "salted";
    EXPECT_EQ(strA.find("correct"), std::string::npos);
    EXPECT_TRUE(VerifyPassword(strA, "correct horse"));
    EXPECT_FALSE(VerifyPassword(strA, "correct horsE"));
    EXPECT_FALSE(VerifyPassword(strA, ""));
    EXPECT_FALSE(VerifyPassword("", "correct horse"));
    EXPECT_FALSE(VerifyPassword("$argon2id$garbage", "correct horse"));
    // The stand-in for unknown users costs what the accounts cost.
    const std::string strDummy = MakeDummyHash(strA);
    EXPECT_NE(strDummy.find("$m=8,t=1,"), std::string::npos) << strDummy;
    EXPECT_FALSE(VerifyPassword(strDummy, "correct horse"));
}

TEST(RelayAccounts, DigestsTellCredentialsApart)
{
    EXPECT_TRUE(DigestsEqual(CredentialDigest("u", "p"), CredentialDigest("u", "p")));
    EXPECT_FALSE(DigestsEqual(CredentialDigest("u", "p"), CredentialDigest("u", "q")));
    EXPECT_FALSE(DigestsEqual(CredentialDigest("ab", "c"), CredentialDigest("a", "bc")));
    EXPECT_FALSE(DigestsEqual("", ""));
}

TEST(RelayAccounts, LimiterBlocksAnAddressAfterItsFailuresForAWhile)
{
    CLoginLimiter tLimiter(5, 60, 300);
    const auto t0 = CLoginLimiter::TClock::now();
    using std::chrono::seconds;
    // Failures that fall out of the window do not add up.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(tLimiter.RecordFailure("10.0.0.1", t0 + seconds(i)));
    }
    EXPECT_FALSE(tLimiter.RecordFailure("10.0.0.1", t0 + seconds(70)));
    EXPECT_FALSE(tLimiter.IsBlocked("10.0.0.1", t0 + seconds(70)));
    for (int i = 0; i < 3; ++i) {
        tLimiter.RecordFailure("10.0.0.1", t0 + seconds(71 + i));
    }
    EXPECT_TRUE(tLimiter.RecordFailure("10.0.0.1", t0 + seconds(75))) << "five within a minute";
    EXPECT_TRUE(tLimiter.IsBlocked("10.0.0.1", t0 + seconds(76)));
    EXPECT_FALSE(tLimiter.IsBlocked("10.0.0.2", t0 + seconds(76))) << "per address";
    EXPECT_TRUE(tLimiter.IsBlocked("10.0.0.1", t0 + seconds(374)));
    EXPECT_FALSE(tLimiter.IsBlocked("10.0.0.1", t0 + seconds(376))) << "for the block time only";
}

TEST(RelayAccounts, LimiterRemembersABoundedNumberOfAddresses)
{
    CLoginLimiter tLimiter(1, 60, 300);
    const auto t0 = CLoginLimiter::TClock::now();
    for (size_t i = 0; i < kMaxTrackedAddresses + 10; ++i) {
        tLimiter.RecordFailure("a" + std::to_string(i), t0);
    }
    EXPECT_EQ(tLimiter.TrackedAddresses(), kMaxTrackedAddresses);
    EXPECT_FALSE(tLimiter.IsBlocked("a0", t0)) << "the oldest went";
    EXPECT_TRUE(tLimiter.IsBlocked("a" + std::to_string(kMaxTrackedAddresses + 9), t0));
}
