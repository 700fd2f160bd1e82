// The login token the control service issues, sent in control requests and
// in the tunnel login. Its value is a credential: never log it.
#pragma once

#include <string>

#include "base/json/codec.h"

namespace qv::auth {

// "user_c" (a user's control cookie) or "device_c" (the device's).
using CookieType = std::string;

struct Cookie {
  CookieType Type;
  std::string Value;

  // The JSON text {"Type":...,"Value":...}.
  std::string String() const;
};

}  // namespace qv::auth

namespace qv {
template <>
struct json::Fields<auth::Cookie> {
  static constexpr auto kFields = std::make_tuple(F("Type", &auth::Cookie::Type), F("Value", &auth::Cookie::Value));
};
}  // namespace qv
