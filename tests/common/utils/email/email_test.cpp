#include "common/utils/email/email.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::email {
namespace {

TEST(CheckEmail, BeginsLikeAnAddress) {
  struct Case {
    std::string text;
    bool pass;
  } cases[] = {
      {"user@example.com", true},
      {"a@bcd", true},          // three characters after "@": the dot is not required
      {"a@bc", false},          // two are too few
      {"a@b.c", true},          // any character, then a name character
      {"a@b.", false},          // nothing after the pair's first character
      {"a@b\nc", false},        // a line end is not "any character"
      {"a@b\rc", true},         // a carriage return is
      {"a@b\xC3\xA9x", true},   // one character of two bytes, then a name character
      {"a@b\xC3\xA9", false},   // the two bytes are one character: nothing follows it
      {"a.b@cde", false},       // a dot before "@"
      {"ab@cde more text", true},
      {"ab@cd more text", true},  // "d" and " m" would not do, but "d " then "m" does
      {" ab@cde", false},
      {"@cde", false},
      {"ab@", false},
      {"ab", false},
      {"", false},
      {"a_b-c@d_e-f", true},
      {"a+b@cde", false},
      {"a@@cde", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckEmail(c.text), c.pass) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace qv::email
