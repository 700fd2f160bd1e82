/*
 * Checks which texts ParseSemVer accepts as versions and how Compare ranks the ones it accepts.
 * Both tests walk a table, so a new rule needs only a new row. Only the sign of Compare counts,
 * and each pair is compared both ways round, so an order that holds in one direction only fails.
 */
#include "client/quendarvale/update/semver.h"

#include <gtest/gtest.h>

namespace qv::update {
namespace {

// The two long numbers are 2^64 - 1 and 2^64: the largest unsigned 64-bit value is accepted, and
// the next one is refused instead of wrapping to 0.
TEST(SemVer, ParsesOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2.1.0", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"2.1.1-beta", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+001", true},  // leading zeroes are fine in a build
      {"18446744073709551615.0.0", true},
      {"2.2", false},
      {"v2.2.0", false},
      {"2.2.0.1", false},
      {"02.1.0", false},
      {"2.01.0", false},
      {"2.1.00", false},
      {"", false},
      {"2.1.0-", false},
      {"2.1.0+", false},
      {"2.1.0-beta..1", false},
      {"2.1.0-01", false},  // numeric pre-release with a leading zero
      {"2.1.0-be_ta", false},
      {"2.1.0+a+b", false},
      {" 2.1.0", false},
      {"2.1.0 ", false},
      {"2.1.-1", false},
      {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSemVer(c.text).has_value(), c.ok) << c.text;
}

// Numeric parts compare as numbers: beta.2 is below beta.11, though as text "11" sorts before "2".
TEST(SemVer, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of Compare(a, b)
  } cases[] = {
      {"2.1.0", "2.1.0", 0},
      {"2.0.9", "2.1.0", -1},
      {"2.1.1", "2.1.0", 1},
      {"2.1.1-beta", "2.1.0", 1},
      {"2.1.0-beta", "2.1.0", -1},
      {"2.10.0", "2.9.0", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-Beta", "1.0.0-beta", -1},  // ASCII order
      {"1.0.0+build.1", "1.0.0+build.2", 0},
      {"1.0.0-1+x", "1.0.0-1", 0},
  };
  for (const auto& c : cases) {
    auto a = ParseSemVer(c.a), b = ParseSemVer(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = Compare(*a, *b);
    // Reduces any result to -1, 0 or 1: for -7 this is 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = Compare(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace qv::update
