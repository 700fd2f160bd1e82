#include "client/common/filter/filter.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::filter {
namespace {

TEST(FilterPhoneNumberCountryNum, DropsTheCountryCodeOnce) {
  struct Case {
    std::string country, phone, want;
  } cases[] = {
      {"86", " \t+8613912345678 \n", "13912345678"},
      {"86", "8613912345678", "13912345678"},
      {"86", "13912345678", "13912345678"},
      {"86", "8", "8"},             // too short to hold the code
      {"86", "+8", "+8"},
      {"86", "+86", ""},
      {"86", "868613912345678", "8613912345678"},  // only one code goes
      {"86", "+1 555", "+1 555"},
      {"1", "+1 555", " 555"},      // what follows the code stays as sent
      {"", "  user@example.com ", "user@example.com"},
      {"", "+8613912345678", "+8613912345678"},
      {"86", "   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterPhoneNumberCountryNum(c.country, c.phone), c.want) << c.country << " \"" << c.phone << '"';
  }
}

}  // namespace
}  // namespace qv::filter
