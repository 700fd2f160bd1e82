#include "common/auth/cookie.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace qv::auth {
namespace {

// A cookie is a credential: it must not become a log field.
static_assert(!std::is_constructible_v<log::Field, std::string_view, const Cookie&>);

TEST(Cookie, StringIsCompactJsonInFieldOrder) {
  struct Case {
    Cookie cookie;
    const char* json;
  } cases[] = {
      {{std::string(kUserCookie), "abc"}, R"({"Type":"user_c","Value":"abc"})"},
      {{std::string(kDeviceCookie), ""}, R"({"Type":"device_c","Value":""})"},
      {{"user_c", "a\"b\\c<&>"}, R"({"Type":"user_c","Value":"a\"b\\c\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cookie.String(), c.json);
}

}  // namespace
}  // namespace qv::auth
