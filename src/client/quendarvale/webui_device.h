// The records of the dashboard's device routes (/device/*). The device list
// hands the page the control cookies of the account's devices; the page
// sends one back only to sign that device out, and the cookies and the
// account's password never reach the log.
#pragma once

#include <string>

#include "base/json/codec.h"
#include "base/log.h"

namespace qv::quendarvale {

// /device/logout: the device's name and control cookie as the device list
// gave them.
struct deviceLogoutRequest {
  std::string Name;
  std::string Cookie;
};

// /device/all/logout: the account (Country empty for a mail account).
struct deviceLogoutAllReq {
  std::string Country;
  std::string Username;
  std::string Password;
};

}  // namespace qv::quendarvale

namespace qv {
template <>
inline constexpr bool log::kNeverLogged<quendarvale::deviceLogoutRequest> = true;
template <>
inline constexpr bool log::kNeverLogged<quendarvale::deviceLogoutAllReq> = true;

template <>
struct json::Fields<quendarvale::deviceLogoutRequest> {
  using T = quendarvale::deviceLogoutRequest;
  static constexpr auto kFields = std::make_tuple(F("Name", &T::Name), F("Cookie", &T::Cookie));
};
template <>
struct json::Fields<quendarvale::deviceLogoutAllReq> {
  using T = quendarvale::deviceLogoutAllReq;
  static constexpr auto kFields =
      std::make_tuple(F("Country", &T::Country), F("Username", &T::Username), F("Password", &T::Password));
};
}  // namespace qv
