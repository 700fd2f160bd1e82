/*
 * Registers this device with the control service, keeps the stored device record in step and runs
 * the account's device list and sign-out calls. GetDevice is the usual way in: it answers from the
 * local store and falls back to DeviceAuth, which sends what GetDeviceInfo builds. Replies that
 * carry a device go through DeviceDecoding, sign-outs through StatusDecoding. GetDevice and
 * ReplaceStoredDevice share one mutex, while DeviceAuth and DeviceReAuth take no lock and leave
 * storing to their callers.
 */
#include "common/ctrl/device/device.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "base/log.h"
#include "common/ctrl/director/director.h"
#include "common/err/err.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"

namespace qv::ctrl {

namespace {

constexpr std::string_view kAuthPath = "/director/device/auth";
constexpr std::string_view kReAuthPath = "/director/device/reauth";
constexpr std::string_view kListPath = "/director/device/list";
constexpr std::string_view kLogoutPath = "/director/device/logout";
constexpr std::string_view kLogoutByUserNamePath = "/director/device/logoutbyusername";

// The pair the service expects in every registration: a fixed stamp and the
// first 31-bit number of a generator seeded with it.
constexpr int64_t kDevInfoTimestamp = 1546300800;

int32_t DevInfoSeed() {
  static const int32_t seed = [] {
    std::mt19937 gen(static_cast<std::mt19937::result_type>(kDevInfoTimestamp));
    // The generator yields 32 bits; dropping the lowest leaves 0 to 2147483647, so the cast to
    // int32_t cannot turn negative.
    return static_cast<int32_t>(gen() >> 1);
  }();
  return seed;
}

Result<std::string> NewUuid() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Error::New("cannot draw a device uuid"));
  // Sets the UUID's version and variant bits and keeps the rest random: 0xff in byte 6 becomes
  // 0x4f (version 4), and 0xff in byte 8 becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 hex digits, 4 hyphens and the terminating NUL that snprintf writes.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

// The device list as read: a null entry stays visible so it can be left out.
struct DeviceRows {
  std::optional<std::vector<std::optional<path::RegDevice>>> Devices;
};

// Has three outcomes to tell apart: an error, a device, or success with no device. Callers must
// test the inner optional before they use the record.
Result<std::optional<path::RegDevice>> DeviceDecoding(Result<http::Response> resp) {
  if (!resp) return Fail(resp.error());
  auto env = ReadReply<path::DeviceAuthReply>(*resp, Reading::kStreaming);
  if (!env) return Fail(env.error());
  if (!env->Data) return Fail(err::LocalError("I_ERR_REP_FAILED"));
  return std::move(env->Data->Device);
}

Error StatusDecoding(Result<http::Response> resp) {
  if (!resp) return err::LocalError("I_ERR_REQ_FAILED");
  // The data is kept as raw JSON because just the code and message matter here, so its shape is
  // not checked against a record.
  auto env = ReadReply<json::RawValue>(*resp, Reading::kStreaming);
  if (!env) return err::LocalError("I_ERR_REP_FAILED");
  if (env->Code != 0) return err::NewServerRespError(env->Code, env->Msg);
  return {};
}

// Guards the check-then-store sequences on the device record. The mutex is not recursive, so code
// that holds it must not call GetDevice or ReplaceStoredDevice.
std::mutex& RegistrationMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace
}  // namespace qv::ctrl

namespace qv {
// The specialization has to stand in namespace qv, outside qv::ctrl, and before DeviceList, whose
// decoding of DeviceRows would otherwise instantiate the primary template first.
template <>
struct json::Fields<ctrl::DeviceRows> {
  static constexpr auto kFields = std::make_tuple(F("devices", &ctrl::DeviceRows::Devices));
};
}  // namespace qv

namespace qv::ctrl {

Result<path::DevInfo> GetDeviceInfo() {
  path::DevInfo info;
  auto uuid = NewUuid();
  if (!uuid) return Fail(uuid.error());
  info.Uuid = std::move(*uuid);
  info.Timestamp = kDevInfoTimestamp;
  info.Seed = DevInfoSeed();
  info.Os = "windows";
  auto name = clientdb::GetClientDB().GetDevName();
  if (!name) return Fail(Error::New("cannot find devName"));
  info.DevName = std::move(*name);
  return info;
}

Result<std::optional<path::RegDevice>> DeviceAuth() {
  auto info = GetDeviceInfo();
  if (!info) return Fail(info.error());
  return DeviceDecoding(DirectorRequest(kAuthPath, path::DeviceAuthRequest{std::move(*info)}, false));
}

Result<std::optional<path::RegDevice>> DeviceReAuth() {
  auto stored = clientdb::GetClientDB().GetDeivce();
  if (!stored) {
    log::Error("当前json反序列化出错", {{"err", stored.error()}});
    // Without a readable record there is nothing to renew, so the result is a new registration,
    // which the caller still has to store.
    return DeviceAuth();
  }
  auto info = GetDeviceInfo();
  if (!info) return Fail(info.error());
  auto resp = DirectorRequest(kReAuthPath, path::DeviceReAuthRequest{std::move(*stored), std::move(*info)}, false);
  if (!resp) {
    log::Error("request error", {{"path", kReAuthPath}, {"err", resp.error()}});
    return Fail(resp.error());
  }
  return DeviceDecoding(std::move(resp));
}

Result<std::optional<path::RegDevice>> GetDevice() {
  // Held across the network request too: other callers wait until the registration ends, then find
  // the stored record and send nothing.
  std::lock_guard lk(RegistrationMutex());
  auto& db = clientdb::GetClientDB();
  if (auto stored = db.GetDeivce()) return std::optional<path::RegDevice>(std::move(*stored));
  auto device = DeviceAuth();
  if (!device) return Fail(device.error());
  // An empty result is passed on as success, but storing it would dereference an empty optional.
  if (*device) db.SaveDevice(**device);
  return device;
}

void ReplaceStoredDevice(const path::RegDevice& device) {
  std::lock_guard lk(RegistrationMutex());
  auto& db = clientdb::GetClientDB();
  db.CleanDevice();
  db.SaveDevice(device);
}

Result<path::DeviceInfoList> DeviceList() {
  // The list is fetched before GetDevice runs, so a failed request returns without registering
  // this device as a side effect.
  auto reply = StandardDecoding<DeviceRows>(DirectorRequest(kListPath, path::DeviceListRequest{}, true));
  if (!reply) return Fail(reply.error());
  auto self = GetDevice();
  if (!self || !*self) return Fail(err::LocalError("I_ERR_INVAILD_DEV_COOKIE"));
  // A reference into self, which therefore has to outlive the loop.
  const std::string& own_cookie = (*self)->CtrlCookie;
  path::DeviceInfoList rows;
  for (auto& d : reply->Devices.value_or(std::vector<std::optional<path::RegDevice>>{})) {
    if (!d) continue;
    path::DeviceInfo row{std::move(d->DevName), std::move(d->CtrlCookie), false};
    // Compares the row's cookie because the one in d has just been moved from.
    row.IsCurrent = row.Cookie == own_cookie;
    if (row.IsCurrent && row.Name.empty()) row.Name = host::Hostname();
    rows.push_back(std::move(row));
  }
  path::SortDeviceInfoList(rows);
  return rows;
}

Error DeviceLogout(std::string_view name, std::string_view cookie) {
  path::DeviceLogoutRequest req;
  req.DevCookie = auth::Cookie{std::string(auth::kDeviceCookie), std::string(cookie)};
  req.DevName = std::string(name);
  return StatusDecoding(DirectorRequest(kLogoutPath, req, true));
}

Error DeviceLogoutByUserName(std::string_view username, std::string_view password) {
  log::Debug("ctrl::DeviceLogoutByUserName start", {{"username", username}});
  auto resp = DirectorRequest(kLogoutByUserNamePath,
                              path::DeviceLogoutByUserNameRequest{std::string(username), std::string(password)}, false);
  // The cause is logged here because StatusDecoding replaces it with I_ERR_REQ_FAILED.
  if (!resp) log::Debug("ctrl::DeviceLogoutByUserName end", {{"e", resp.error()}});
  return StatusDecoding(std::move(resp));
}

}  // namespace qv::ctrl
