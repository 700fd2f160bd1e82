// The login token of the control service and of the tunnel login.
//
// A cookie's value is a credential: Cookie cannot be made into a log field,
// and nothing here logs.
#pragma once

#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "base/log.h"

namespace qv::auth {

// The kind of a cookie.
using CookieType = std::string;
// The control cookie of a user (the device's anonymous user or an account).
inline constexpr std::string_view kUserCookie = "user_c";
// The control cookie of the registered device.
inline constexpr std::string_view kDeviceCookie = "device_c";

struct Cookie {
  CookieType Type;
  std::string Value;

  // Exactly {"Type":"...","Value":"..."}: the field names as keys, in field
  // order, no white space, the system's JSON string escaping.
  std::string String() const;

  bool operator==(const Cookie&) const = default;
};

}  // namespace qv::auth

template <>
inline constexpr bool qv::log::kNeverLogged<qv::auth::Cookie> = true;

namespace qv {
template <>
struct json::Fields<auth::Cookie> {
  static constexpr auto kFields = std::make_tuple(F("Type", &auth::Cookie::Type), F("Value", &auth::Cookie::Value));
};
}  // namespace qv
