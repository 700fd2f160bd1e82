/*
 * Checks the text form of byte counts, with two decimals and a unit that steps up only past 1024.
 * So 1024 stays "1024.00B", 1025 becomes "1.00KB", and 5 GiB stays in MB as 5 * 1024 = 5120.
 */
#include "common/utils/bytes/bytes.h"

#include <gtest/gtest.h>

namespace qv::bytes {
namespace {

TEST(ByteCountToShow, UnitsStepAtMoreThan1024AndStopAtMB) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * kKiB, kGiB = kMiB * kKiB;
  struct Case {
    int64_t in;
    const char* out;
  } cases[] = {
      {0, "0.00B"},
      {1, "1.00B"},
      {1023, "1023.00B"},
      {1024, "1024.00B"},
      {1025, "1.00KB"},
      {1536, "1.50KB"},
      {kMiB, "1024.00KB"},
      {kMiB + 1, "1.00MB"},
      {kGiB, "1024.00MB"},
      {5 * kGiB, "5120.00MB"},
      {-5, "-5.00B"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountToShow(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::bytes
