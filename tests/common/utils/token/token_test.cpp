#include "common/utils/token/token.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qv::token {
namespace {

TEST(RandomToken, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 32u, 65u, 1000u}) {
    auto t = RandomToken(n);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), n);
    EXPECT_EQ(t->find_first_not_of(kTokenAlphabet), std::string::npos) << *t;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(*RandomToken(32));
  EXPECT_EQ(seen.size(), 100u);
}

// A byte taken modulo 36 favours the first four characters by a seventh;
// the counts of many draws show it.
TEST(RandomToken, CharactersAreUniform) {
  constexpr size_t kPer = 10000;
  auto t = RandomToken(kPer * kTokenAlphabet.size());
  ASSERT_TRUE(t);
  std::map<char, size_t> counts;
  for (char c : *t) ++counts[c];
  ASSERT_EQ(counts.size(), kTokenAlphabet.size());
  double chi2 = 0;
  for (auto [c, n] : counts) {
    double d = static_cast<double>(n) - kPer;
    chi2 += d * d / kPer;
  }
  // 35 degrees of freedom: above 80 happens by chance less than once in
  // 40000 runs; the modulo bias gives about 600.
  EXPECT_LT(chi2, 80.0);
}

}  // namespace
}  // namespace qv::token
