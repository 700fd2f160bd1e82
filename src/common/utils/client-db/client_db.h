// ClientDB: the client's state that outlasts the process (device
// registration, account, partner code, language, device name, analytics id,
// proxy-all option), as typed accessors over one AppData.
//
// One process-wide instance: memory-only from process start, moved onto the
// local store file by InitClientDBByFile during start-up, before other tasks
// use it. Each setter and deletion rewrites the whole file before it returns;
// write failures are only logged. A sequence of accessors is not atomic:
// callers that read, change and store a record hold a lock of their own.
//
// Record getters: a missing key gives "found no value"; a text that is not
// the record's JSON gives the JSON error; a stored null gives an all-empty
// record and no error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "base/result.h"
#include "common/auth/cookie.h"
#include "common/ctrl/path/device.h"
#include "common/ctrl/path/proxy.h"
#include "common/ctrl/path/user.h"
#include "common/utils/appdata/appdata.h"

namespace qv::clientdb {

// Record layouts of stores of version "1.0.3", read only by the migration.
// Keys are the field names.
struct V103RegDevice {
  std::string DeviceId;
  int64_t RegTime = 0;
  auth::Cookie CtrlCookie;
  auth::Cookie ProxyCookie;
  std::string Region;
  int64_t ExpTime = 0;
  std::string DevName;
  int64_t Status = 0;
};

struct V103RegUser {
  std::string Username;
  std::string DeviceId;
  std::string RefCode;
  auth::Cookie CtrlCookie;
  auth::Cookie ProxyCookie;
  std::string Region;
  int8_t Category = 0;
  int8_t Confirm = 0;
  json::Rfc3339Time ExpireAt;
  json::Rfc3339Time RegisterAt;
};

class ClientDB {
 public:
  // Fills a buffer from a cryptographic random source; false on failure.
  using RandomSource = std::function<bool(uint8_t* out, size_t n)>;

  // random defaults to the system's cryptographic source.
  explicit ClientDB(std::unique_ptr<appdata::AppData> engine, RandomSource random = {});

  // An absent record is stored as null.
  void SaveDevice(const std::optional<path::RegDevice>& device);
  Result<path::RegDevice> GetDeivce();
  void CleanDevice();
  void SaveUser(const std::optional<path::RegUser>& user);
  Result<path::RegUser> GetUser();
  void CleanUser();

  void SaveParnter(std::string_view partner);
  std::string GetPartner();  // "" when missing
  void SetLocale(std::string_view locale);
  std::optional<std::string> GetLocale();
  void SetDevName(std::string_view name);
  std::optional<std::string> GetDevName();
  void SetProxyAll(bool on);
  bool GetProxyAll();  // true only for the stored text "1"
  void SaveSystemVersion(std::string_view version);
  std::string GetSystemVersion();  // "" when missing

  // A list that cannot be encoded is not stored.
  void SaveDeviceProxyInfo(const path::ProxyList& list);
  void SaveUserProxyInfo(const path::ProxyList& list);
  Result<path::ProxyList> GetDeviceProxyInfo();
  Result<path::ProxyList> GetUserProxyInfo();
  void CleanDeviceProxyInfo();
  void CleanUserProxyInfo();

  // The analytics client id: 36 characters of upper-case hex in groups of
  // 8-4-4-4-12, drawn once and stored; all zeros (not stored) when the random
  // source fails.
  std::string ClientID();

  void Clean();
  Error Reload();
  // Migrates a "1.0.3" store (device and user in their old layouts).
  void VersionPatch();
  Result<V103RegDevice> GetV103Device();
  Result<V103RegUser> GetV103User();

 private:
  template <class T>
  Result<T> GetRecord(std::string_view key);
  template <class T>
  void SaveRecord(std::string_view key, const T& record);
  void Version103Patch();

  std::unique_ptr<appdata::AppData> engine_;
  RandomSource random_;
  std::mutex id_mu_;  // one id even when the first calls race
};

// The process-wide ClientDB (memory-only until InitClientDBByFile).
ClientDB& GetClientDB();

// Once per process: the file-backed store in folder becomes the process-wide
// ClientDB, its file is loaded (a load error leaves it empty) and migrated.
// Later calls change nothing. Returns the process-wide ClientDB.
ClientDB& InitClientDBByFile(const std::string& folder, const appdata::Keys& keys);

}  // namespace qv::clientdb

namespace qv {
template <>
struct json::Fields<clientdb::V103RegDevice> {
  using T = clientdb::V103RegDevice;
  static constexpr auto kFields = std::make_tuple(
      F("DeviceId", &T::DeviceId), F("RegTime", &T::RegTime), F("CtrlCookie", &T::CtrlCookie),
      F("ProxyCookie", &T::ProxyCookie), F("Region", &T::Region), F("ExpTime", &T::ExpTime),
      F("DevName", &T::DevName), F("Status", &T::Status));
};
template <>
struct json::Fields<clientdb::V103RegUser> {
  using T = clientdb::V103RegUser;
  static constexpr auto kFields = std::make_tuple(
      F("Username", &T::Username), F("DeviceId", &T::DeviceId), F("RefCode", &T::RefCode),
      F("CtrlCookie", &T::CtrlCookie), F("ProxyCookie", &T::ProxyCookie), F("Region", &T::Region),
      F("Category", &T::Category), F("Confirm", &T::Confirm), F("ExpireAt", &T::ExpireAt),
      F("RegisterAt", &T::RegisterAt));
};
}  // namespace qv
