// Device records of the control service: registration, re-registration,
// the account's device list and device sign-out.
//
// Cookies in these records are credentials: the records that hold them
// cannot be made into log fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "base/log.h"
#include "common/auth/cookie.h"

namespace qv::path {

// What registration says about this device. Keys are the field names.
struct DevInfo {
  int64_t Timestamp = 0;
  std::string Uuid;
  int32_t Seed = 0;
  std::string Os;
  std::string DevName;

  // The JSON text; empty should encoding fail.
  std::string String() const;
};

// This device's registration as the service returns it; the local store
// keeps exactly this JSON text.
struct RegDevice {
  std::string DevId;
  uint32_t UserId = 0;
  std::string CtrlCookie;
  std::string ProxyCookie;
  std::string DevName;
  int8_t Status = 0;  // 1: signed in
  json::Rfc3339Time RegisterAt;
  json::Rfc3339Time AuthAt;

  // The JSON text; empty should encoding fail.
  std::string String() const;
};

struct DeviceAuthRequest {
  DevInfo Info;
};

struct DeviceAuthReply {
  std::optional<RegDevice> Device;
};

struct DeviceReAuthRequest {
  RegDevice Dev;
  DevInfo Info;
};

struct DeviceListRequest {};

struct DeviceListReply {
  std::optional<std::vector<RegDevice>> Devices;
};

// "dev_id" holds the device's cookie object, not an identifier.
struct DeviceLogoutRequest {
  std::optional<auth::Cookie> DevCookie;
  std::string DevName;
};

struct DeviceLogoutByUserNameRequest {
  std::string Username;
  std::string Password;
};

// One row of the device list as the dashboard shows it.
struct DeviceInfo {
  std::string Name;
  std::string Cookie;
  bool IsCurrent = false;
};

using DeviceInfoList = std::vector<DeviceInfo>;

// Puts the current device's rows first; the other rows keep their order.
void SortDeviceInfoList(DeviceInfoList& rows);

}  // namespace qv::path

template <>
inline constexpr bool qv::log::kNeverLogged<qv::path::RegDevice> = true;

namespace qv {
template <>
struct json::Fields<path::DevInfo> {
  using T = path::DevInfo;
  static constexpr auto kFields = std::make_tuple(F("Timestamp", &T::Timestamp), F("Uuid", &T::Uuid),
                                                  F("Seed", &T::Seed), F("Os", &T::Os), F("DevName", &T::DevName));
};
template <>
struct json::Fields<path::RegDevice> {
  using T = path::RegDevice;
  static constexpr auto kFields = std::make_tuple(
      F("dev_id", &T::DevId), F("user_id", &T::UserId), F("ctrl_cookie", &T::CtrlCookie),
      F("proxy_cookie", &T::ProxyCookie), F("dev_name", &T::DevName), F("status", &T::Status),
      F("register_at", &T::RegisterAt), F("auth_at", &T::AuthAt));
};
template <>
struct json::Fields<path::DeviceAuthRequest> {
  static constexpr auto kFields = std::make_tuple(F("info", &path::DeviceAuthRequest::Info));
};
template <>
struct json::Fields<path::DeviceAuthReply> {
  static constexpr auto kFields = std::make_tuple(F("device", &path::DeviceAuthReply::Device));
};
template <>
struct json::Fields<path::DeviceReAuthRequest> {
  using T = path::DeviceReAuthRequest;
  static constexpr auto kFields = std::make_tuple(F("device", &T::Dev), F("info", &T::Info));
};
template <>
struct json::Fields<path::DeviceListRequest> {
  static constexpr auto kFields = std::make_tuple();
};
template <>
struct json::Fields<path::DeviceListReply> {
  static constexpr auto kFields = std::make_tuple(F("devices", &path::DeviceListReply::Devices));
};
template <>
struct json::Fields<path::DeviceLogoutRequest> {
  using T = path::DeviceLogoutRequest;
  static constexpr auto kFields = std::make_tuple(F("dev_id", &T::DevCookie), F("dev_name", &T::DevName));
};
template <>
struct json::Fields<path::DeviceLogoutByUserNameRequest> {
  using T = path::DeviceLogoutByUserNameRequest;
  static constexpr auto kFields = std::make_tuple(F("username", &T::Username), F("password", &T::Password));
};
template <>
struct json::Fields<path::DeviceInfo> {
  using T = path::DeviceInfo;
  static constexpr auto kFields =
      std::make_tuple(F("name", &T::Name), F("cookie", &T::Cookie), F("isCurrent", &T::IsCurrent));
};
}  // namespace qv
