/*
 * Keeps the device signed in to the control service and answers questions about the account from a
 * cached user-info reply. A sign-in checks the stored user first and asks for an anonymous one
 * when the service calls it invalid or none can be read; the new record goes to the client
 * database. Traffic, paid time and device state come through DirectorUserInfo and so share its
 * cache. The free functions at the end forward to one process-wide UserSession.
 */
#include "common/ctrl/user/session.h"

#include "base/log.h"
#include "common/ctrl/device/device.h"
#include "common/ctrl/director/director.h"
#include "common/err/err.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"

namespace qv::ctrl {

namespace {
// A stored reply stays fresh while now < stamp + kFreshSeconds, the stamp
// itself being the storing time + kFreshSeconds.
constexpr int64_t kFreshSeconds = 10;

auth::Cookie UserCookie(const path::RegUser& u) { return {std::string(auth::kUserCookie), u.CtrlCookie}; }
auth::Cookie DeviceCookie(const path::RegDevice& d) { return {std::string(auth::kDeviceCookie), d.CtrlCookie}; }
}  // namespace

UserSession::UserSession(Options options) : options_(std::move(options)) {
  options_.env = Env::Or(std::move(options_.env));
}

int64_t UserSession::Now() const { return options_.env->UnixNow(); }

void UserSession::SetLoginRecorded() {
  std::lock_guard lk(login_mu_);
  login_recorded_ = true;
}

Error UserSession::DirectorAnonymousUserAuth(std::string_view dev_name, std::string_view version) {
  // Held through all the requests below. A second caller waits, then finds the user the first one
  // stored and verifies it instead of signing in again.
  std::unique_lock session(session_mu_);
  log::Debug("ctrl::DirectorAnonymousUserAuth");
  auto& db = clientdb::GetClientDB();
  if (auto user = db.GetUser()) {
    auto valid = DirectorUserCookieRight();
    // An error means the check gave no verdict, so the stored user stays; a verdict of false leads
    // on to the anonymous sign-in.
    if (!valid) {
      log::Error("校验用户cookie发生错误%s", {{"err", valid.error()}});
      return valid.error();
    }
    if (*valid) {
      {
        std::lock_guard lk(login_mu_);
        // A failed device look-up or login record is passed over: this call still succeeds, the
        // flag stays false and a later call tries again. The flag is set directly because
        // SetLoginRecorded would lock login_mu_ a second time, and std::mutex is not recursive.
        if (!login_recorded_) {
          auto device = GetDevice();
          if (device && *device &&
              !DirectorLoginRecord(UserCookie(*user), DeviceCookie(**device), version)) {
            login_recorded_ = true;
          }
        }
      }
      log::Debug("当前仍然有账号，不需要进行匿名用户操作。");
      return {};
    }
  }

  auto device = GetDevice();
  if (!device) return Error::New("cannot find device." + device.error().Text());
  if (!*device) return Error::New("device auth failed.");
  path::AuthRequest req;
  req.DevCookie = DeviceCookie(**device);
  req.DevName = std::string(dev_name);
  req.Partner = db.GetPartner();
  req.LoginIP = host::ClientIP();
  req.LoginVersion = std::string(version);
  auto resp = DirectorRequest("/director/user/device/auth", req, false);
  // Tested before StandardDecoding, which would replace the request's own error with a fixed key.
  if (!resp) return Error::New("DirectorRequest failed. " + resp.error().Text());
  auto reply = StandardDecoding<path::AuthReply>(std::move(resp));
  if (!reply) return reply.error();
  // Storing nothing keeps the previous record rather than a null that would
  // read back as a user with an empty cookie.
  if (!reply->User) return err::LocalError("I_ERR_REP_FAILED");
  // Reached with a user in hand, so a failed sign-in neither counts as the login record nor drops
  // the cache.
  SetLoginRecorded();
  ClearCacheUserInfo();
  db.SaveUser(*reply->User);
  return {};
}

// Takes no session lock, since DirectorAnonymousUserAuth calls it with that lock held. A failed
// read of either stored record returns before a request is sent.
Result<bool> UserSession::DirectorUserCookieRight() {
  log::Debug("ctrl::DirectorUserCookieRight");
  auto& db = clientdb::GetClientDB();
  auto user = db.GetUser();
  if (!user) return Fail(user.error());
  auto device = db.GetDeivce();
  if (!device) return Fail(device.error());
  auto resp = DirectorRequest("/director/user/verify", path::UserVerifyRequest{std::move(*user), std::move(*device)},
                              false);
  if (!resp) {
    log::Error("ctrl::director.DirectorRequest", {{"err", resp.error()}});
    return Fail(resp.error());
  }
  auto env = ReadReply<path::UserVerifyReply>(*resp, Reading::kStreaming);
  if (!env) return Fail(env.error());
  if (!env->Data) return Fail(Error::New("user verify reply error."));
  return env->Data->Valid;
}

Error UserSession::DirectorLoginRecord(const auth::Cookie& user_cookie, const auth::Cookie& dev_cookie,
                                       std::string_view version) {
  log::Debug("ctrl::DirectorLoginRecord");
  path::LoginRecordRequest req;
  req.DevCookie = dev_cookie;
  req.UserCookie = user_cookie;
  req.Partner = clientdb::GetClientDB().GetPartner();
  req.LoginIP = host::ClientIP();
  req.LoginVersion = std::string(version);
  auto resp = DirectorRequest("/director/user/login_record", req, false);
  if (!resp) {
    log::Error("set login record failed.", {{"err", resp.error()}});
    return resp.error();
  }
  auto env = ReadReply<json::RawValue>(*resp, Reading::kStreaming);
  if (!env) return env.error();
  if (env->Code != 0) return err::NewServerRespError(env->Code, env->Msg);
  return {};
}

Error UserSession::DirectorUserReAuth(std::string_view version) {
  log::Debug("ctrl::DirectorUserReAuth");
  auto name = clientdb::GetClientDB().GetDevName();
  if (!name) {
    log::Error("DevName is null.");
    return DirectorAnonymousUserAuth("default_dev_user", version);
  }
  return DirectorAnonymousUserAuth(*name, version);
}

Result<path::GetUserInfoReply> UserSession::DirectorUserInfo() {
  log::Debug("ctrl::DirectorUserInfo");
  // Held across the request, so ClearCacheUserInfo waits and then drops the reply; one asked for
  // before a clear cannot be stored after it.
  std::lock_guard lk(cache_mu_);
  // A reply stored at 1000 gets the stamp 1010 and is served while now is below 1020: 1019 still
  // hits the cache, 1020 asks again.
  if (user_info_reply_ && Now() < last_request_time_ + kFreshSeconds) return *user_info_reply_;
  auto resp = DirectorRequest("/director/user/info", nullptr, true);
  if (!resp) return Fail(resp.error());
  auto reply = StandardDecoding<path::GetUserInfoReply>(std::move(resp));
  if (!reply) return Fail(reply.error());
  user_info_reply_ = *reply;
  // Stamped once the reply has arrived, so a slow request does not shorten its life.
  last_request_time_ = Now() + kFreshSeconds;
  return reply;
}

void UserSession::ClearCacheUserInfo() {
  std::lock_guard lk(cache_mu_);
  user_info_reply_.reset();
}

Result<UserFlows> UserSession::ExpirationUserFlows() {
  log::Debug("ctrl::NewExpiration 返回用户 剩余 时间 和 流量");
  auto info = DirectorUserInfo();
  if (!info) {
    log::Error("Expiration", {{"err", info.error()}});
    return Fail(info.error());
  }
  if (!info->User) {
    log::Error("get user info error, user is nil");
    return UserFlows{};
  }
  const auto& u = *info->User;
  UserFlows out;
  // flows is unsigned, so a difference below zero would wrap to a huge number; 100 free with 130
  // used gives 0.
  out.flows = u.FreeFlow > u.UsedFreeFlow ? u.FreeFlow - u.UsedFreeFlow : 0;
  // Counted from the present clock even when the reply is cached; an expiry at 1000 read at 1060
  // gives -60.
  out.seconds = u.ExpireAt.Unix() - Now();
  log::Debug("ctrl::NewExpiration 返回用户 剩余 时间和 流量", {{"expiration", out.seconds}, {"user_flows", out.flows}});
  return out;
}

Result<bool> UserSession::IsVip() {
  auto info = DirectorUserInfo();
  if (!info) {
    log::Error("IsVip", {{"err", info.error()}});
    return Fail(info.error());
  }
  return info->User && info->User->ExpireAt.Unix() > Now();
}

DeviceLogged UserSession::IsDeviceLogged() {
  auto info = DirectorUserInfo();
  // A failed request and a missing device record both give known false, so logged false means
  // signed out only beside known true.
  if (!info || !info->Device) return {};
  return {true, info->Device->Status == 1};
}

UserSession& ProcessUserSession() {
  // Never destroyed: tasks may still use it while the process ends.
  static auto* session = new UserSession();
  return *session;
}

// Within UserSession's methods these names mean the members, so a session built with its own clock
// uses its own cache and not the process-wide one.
Error DirectorAnonymousUserAuth(std::string_view dev_name, std::string_view version) {
  return ProcessUserSession().DirectorAnonymousUserAuth(dev_name, version);
}
Result<bool> DirectorUserCookieRight() { return ProcessUserSession().DirectorUserCookieRight(); }
Error DirectorLoginRecord(const auth::Cookie& user_cookie, const auth::Cookie& dev_cookie, std::string_view version) {
  return ProcessUserSession().DirectorLoginRecord(user_cookie, dev_cookie, version);
}
Error DirectorUserReAuth(std::string_view version) { return ProcessUserSession().DirectorUserReAuth(version); }
Result<path::GetUserInfoReply> DirectorUserInfo() { return ProcessUserSession().DirectorUserInfo(); }
void ClearCacheUserInfo() { ProcessUserSession().ClearCacheUserInfo(); }
Result<UserFlows> ExpirationUserFlows() { return ProcessUserSession().ExpirationUserFlows(); }
Result<bool> IsVip() { return ProcessUserSession().IsVip(); }
DeviceLogged IsDeviceLogged() { return ProcessUserSession().IsDeviceLogged(); }

}  // namespace qv::ctrl
