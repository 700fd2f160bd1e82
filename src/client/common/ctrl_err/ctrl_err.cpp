/*
 * Sorts an error by its type into carry on or give up, and first renews the device and user
 * session for the few codes that call for it.
 */
#include "client/common/ctrl_err/ctrl_err.h"

#include "base/log.h"
#include "common/ctrl/device/device.h"
#include "common/ctrl/user/session.h"
#include "common/err/err.h"

namespace qv::ctrl_err {

namespace {

void Recover(std::string_view version, std::string_view reauth_failed_message) {
  auto device = ctrl::DeviceReAuth();
  if (!device) {
    log::Error("DeviceReAuth Error", {{"err", device.error()}});
  } else if (*device) {
    ctrl::ReplaceStoredDevice(**device);
  }
  // Runs whatever the device step gave, so a failed renewal does not prevent the sign-in.
  if (auto e = ctrl::DirectorUserReAuth(version)) log::Error(reauth_failed_message, {{"err", e}});
}

}  // namespace

bool ErrorProcess(const Error& err, std::string_view version) {
  if (!err) return true;
  if (const auto* resp = err.As<err::ServerRespError>()) {
    if (resp->Code == 1000 || resp->Code == 2010 || resp->Code == 2011) {
      Recover(version, "DirectorUserReAuth Error");
      return true;
    }
    return false;
  }
  // Another status, such as 500, skips the recovery but still returns true.
  if (const auto* status = err.As<err::ErrorStatus>(); status && status->status() == 460) {
    Recover(version, "DirectorUserReAuth");
  }
  return true;
}

}  // namespace qv::ctrl_err
