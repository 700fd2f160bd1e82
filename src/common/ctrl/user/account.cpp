/*
 * Sends the account requests to the control service and hands back either an account record or a
 * success flag. Calls that return just a record go through RecordCall, which applies the standard
 * decoding and, save for the password change, drops the cached user info. The verification-code
 * and reset calls go through ReadFlagReply and keep the service's code and message. Sign-up,
 * sign-in and account switch look up the device first.
 */
#include "common/ctrl/user/account.h"

#include "base/log.h"
#include "common/ctrl/device/device.h"
#include "common/ctrl/director/director.h"
#include "common/ctrl/user/session.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"

namespace qv::ctrl {

namespace {

// With kClear the next DirectorUserInfo asks the service again instead of answering from a reply
// cached before the call.
enum class Cache { kClear, kKeep };

// Posts a record call's request and decodes its reply.
template <class Reply, class Request>
Result<std::optional<path::RegUser>> RecordCall(std::string_view path, const Request& req, bool need_cookie,
                                                Cache cache) {
  // StandardDecoding takes the request's result as it is, so a failed request, a bad reply and a
  // code other than 0 all leave through the one check below, before the cache is touched.
  auto reply = StandardDecoding<Reply>(DirectorRequest(path, req, need_cookie));
  if (!reply) return Fail(reply.error());
  if (cache == Cache::kClear) ClearCacheUserInfo();
  return std::move(reply->User);
}

// The device record the identity-carrying calls need.
std::optional<path::RegDevice> ThisDevice() {
  // GetDevice can give an error or an empty record. Both become none here, so callers report the
  // one NoDevice error and the look-up's own error is dropped.
  auto device = GetDevice();
  if (!device) return std::nullopt;
  return std::move(*device);
}

Error NoDevice() { return err::LocalError("I_ERR_INVAILD_DEV_COOKIE"); }

// Shared by sign-in and account switch. The device cookie goes in as a named auth::Cookie, while
// DirectorUserRegister sends its bare text; the two DevCookie fields differ in type.
path::AuthRequest SignInRequest(std::string_view user_name, std::string_view password, const path::RegDevice& device,
                                std::string_view dev_name, std::string_view version) {
  path::AuthRequest req;
  req.UserName = std::string(user_name);
  req.Password = std::string(password);
  req.DevCookie = auth::Cookie{std::string(auth::kDeviceCookie), device.CtrlCookie};
  req.DevName = std::string(dev_name);
  req.Partner = clientdb::GetClientDB().GetPartner();
  req.LoginIP = host::ClientIP();
  req.LoginVersion = std::string(version);
  return req;
}

// Reduces request and decoding failures to two fixed keys but does not judge the reply's code: a
// code of 5 still comes back as a value for the caller to test.
template <class T>
Result<response::JsonResponse<T>> ReadFlagReply(Result<http::Response> resp) {
  if (!resp) return Fail(err::LocalError("I_ERR_REQ_FAILED"));
  auto env = ReadReply<T>(*resp, Reading::kStreaming);
  if (!env) return Fail(err::LocalError("I_ERR_REP_FAILED"));
  return env;
}

// Success rests on the code alone; the data is not looked at. The error is filled in for code 0 as
// well, so err cannot stand in for ok.
FlagResult FlagCall(Result<http::Response> resp) {
  auto env = ReadFlagReply<json::RawValue>(std::move(resp));
  if (!env) return {false, env.error()};
  return {env->Code == 0, err::NewServerRespError(env->Code, env->Msg)};
}

}  // namespace

Result<std::optional<path::RegUser>> DirectorUserRegister(std::string_view user_name, std::string_view password,
                                                          std::string_view referee, std::string_view dev_name) {
  log::Debug("ctrl::DirectorUserRegister");
  auto device = ThisDevice();
  if (!device) return Fail(NoDevice());
  path::RegRequest req;
  req.UserName = std::string(user_name);
  req.Password = std::string(password);
  req.DevCookie = device->CtrlCookie;
  req.Referee = std::string(referee);
  req.DevName = std::string(dev_name);
  return RecordCall<path::RegReply>("/director/user/register", req, false, Cache::kClear);
}

Result<std::optional<path::RegUser>> DirectorBindPhoneUser(std::string_view country, std::string_view phone_number,
                                                           std::string_view password, std::string_view verify_code,
                                                           std::string_view referee, std::string_view dev_name) {
  log::Debug("ctrl::DirectorBindPhoneUser");
  // The device travels in the cookie headers; it must exist first.
  if (!ThisDevice()) return Fail(NoDevice());
  path::RegPhoneUserRequest req;
  req.Country = std::string(country);
  req.PhoneNumber = std::string(phone_number);
  req.Password = std::string(password);
  req.VerifyCode = std::string(verify_code);
  req.Referee = std::string(referee);
  req.DevName = std::string(dev_name);
  return RecordCall<path::RegReply>("/director/user/bind/phone", req, true, Cache::kClear);
}

Result<std::optional<path::RegUser>> DirectorAuth(std::string_view user_name, std::string_view password,
                                                  std::string_view dev_name, std::string_view version) {
  log::Debug("ctrl::DirectorAuth");
  auto device = ThisDevice();
  if (!device) return Fail(NoDevice());
  return RecordCall<path::AuthReply>("/director/user/auth",
                                     SignInRequest(user_name, password, *device, dev_name, version), false,
                                     Cache::kClear);
}

// Differs from DirectorAuth in the path and the cookie headers; the body carries the device cookie
// all the same.
Result<std::optional<path::RegUser>> DirectorAccountSwitch(std::string_view user_name, std::string_view password,
                                                           std::string_view dev_name, std::string_view version) {
  log::Debug("ctrl::DirectorAccountSwitch");
  auto device = ThisDevice();
  if (!device) return Fail(NoDevice());
  return RecordCall<path::AuthReply>("/director/user/switch",
                                     SignInRequest(user_name, password, *device, dev_name, version), true,
                                     Cache::kClear);
}

FlagResult DirectorGetVerifyCode(std::string_view country, std::string_view phone_number) {
  log::Debug("ctrl::DirectorGetVerifyCode");
  return FlagCall(DirectorRequest("/director/user/verify_code",
                                  path::VerifyCodeRequest{std::string(country), std::string(phone_number)}, true));
}

FlagResult DirectorForgetPassword(std::string_view user_name) {
  log::Debug("ctrl::DirectorForgetPassword");
  return FlagCall(
      DirectorRequest("/director/user/forget_password", path::ForgetPasswordRequest{std::string(user_name)}, false));
}

// Does not use RecordCall, because the caller may get an account record even beside a refusing
// code: code 5 with a user in the data gives ok false and user set.
PhoneResetResult DirectorForgetPasswordPhone(std::string_view country, std::string_view phone_number,
                                             std::string_view verify_code, std::string_view new_password) {
  log::Debug("ctrl::DirectorForgetPasswordPhone");
  path::ForgetPasswordPhoneRequest req;
  req.Country = std::string(country);
  req.PhoneNumber = std::string(phone_number);
  req.VerifyCode = std::string(verify_code);
  req.NewPassword = std::string(new_password);
  auto env = ReadFlagReply<path::RegReply>(DirectorRequest("/director/user/forget_password/phone", req, true));
  if (!env) return {false, std::nullopt, env.error()};
  PhoneResetResult out{env->Code == 0, std::nullopt, err::NewServerRespError(env->Code, env->Msg)};
  // Tests the data and not ok. Data without a User still clears the cache and leaves user empty.
  if (env->Data) {
    ClearCacheUserInfo();
    out.user = std::move(env->Data->User);
  }
  return out;
}

// Needs no device look-up, as the body holds just the name and the two passwords. User info cached
// before the change stays in use until it goes stale.
Result<std::optional<path::RegUser>> DirectorChangePassword(const path::UserResetPwdInfo& info) {
  log::Debug("ctrl::DirectorPasswordReset");
  return RecordCall<path::ChangePasswordReply>(
      "/director/change/password", path::ChangePasswordRequest{info.Username, info.Oldpwd, info.Newpwd}, false,
      Cache::kKeep);
}

}  // namespace qv::ctrl
