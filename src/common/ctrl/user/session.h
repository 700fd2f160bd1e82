// The user session with the control service: the device's anonymous user,
// the check of a stored user's cookies, the one login record per process,
// and the account state from a short-lived cache of the service's user info.
//
// Locks, always taken in this order: the session lock (sign-ins never
// overlap), then the login-record mutex or the user-info cache's mutex; the
// cache's mutex alone in the user-info calls. Nothing takes the session lock
// while holding another of them. Cookies are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/result.h"
#include "common/auth/cookie.h"
#include "common/ctrl/path/user.h"

namespace qv::ctrl {

struct UserFlows {
  uint64_t flows = 0;    // free traffic left, bytes
  int64_t seconds = 0;   // until the paid time ends; negative once it has
};

// What the service's user info says about this device: known is false when
// the request failed or the reply holds no device record.
struct DeviceLogged {
  bool known = false;
  bool logged = false;
};

class UserSession {
 public:
  struct Options {
    // Its clock (whole Unix seconds); Env::Default() when empty.
    std::shared_ptr<Env> env;
  };

  UserSession() : UserSession(Options{}) {}
  explicit UserSession(Options options);
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  // Keeps a session for this device, under the session lock. A stored user
  // is checked first (DirectorUserCookieRight): an error is returned and the
  // user kept; a valid one stays (and files the process's login record once,
  // retried by later calls until it succeeds); an invalid one is replaced by
  // the device's anonymous user ("/director/user/device/auth", standard
  // decoding), which also counts as the login record and clears the cache.
  // Device errors: "cannot find device." followed by the look-up's error,
  // or "device auth failed." when no device could be had. A failed request:
  // "DirectorRequest failed. " followed by its error. A reply without a user
  // stores nothing and gives "I_ERR_REP_FAILED".
  Error DirectorAnonymousUserAuth(std::string_view dev_name, std::string_view version);

  // Whether the service accepts the stored user and device
  // ("/director/user/verify", both records whole). The stored records' read
  // errors, request and decoding errors are returned; the code is not looked
  // at; null data gives "user verify reply error.".
  Result<bool> DirectorUserCookieRight();

  // Files a login record ("/director/user/login_record"). A failed request,
  // an undecodable reply or a code other than 0 is an error.
  Error DirectorLoginRecord(const auth::Cookie& user_cookie, const auth::Cookie& dev_cookie,
                            std::string_view version);

  // DirectorAnonymousUserAuth with the stored device name, or
  // "default_dev_user" when none is stored.
  Error DirectorUserReAuth(std::string_view version);

  // The service's user info ("/director/user/info", cookie headers), from
  // the cache while fresh: a reply stays fresh for 20 seconds (19 to 20 in
  // whole seconds). Concurrent callers wait for one request and share its
  // reply. A failed request gives its error unchanged, an undecodable reply
  // or null data "I_ERR_REP_FAILED", a code other than 0 a ServerRespError;
  // failures are not cached.
  Result<path::GetUserInfoReply> DirectorUserInfo();
  // Drops the cached reply (waiting for a request in flight).
  void ClearCacheUserInfo();

  // Free traffic left and seconds of paid time left; (0, 0) without a user.
  Result<UserFlows> ExpirationUserFlows();
  // Whether the paid time lies after now; false without a user.
  Result<bool> IsVip();
  DeviceLogged IsDeviceLogged();

  // Held exclusively by every sign-in and by whoever replaces or removes the
  // stored user because of the service's answer.
  std::shared_mutex& session_mutex() { return session_mu_; }

 private:
  int64_t Now() const;
  void SetLoginRecorded();

  Options options_;
  std::shared_mutex session_mu_;
  std::mutex login_mu_;
  bool login_recorded_ = false;  // under login_mu_; never cleared
  std::mutex cache_mu_;
  int64_t last_request_time_ = 0;  // freshness stamp: storing time + 10
  std::optional<path::GetUserInfoReply> user_info_reply_;
};

// The process-wide session, which the functions below use.
UserSession& ProcessUserSession();

Error DirectorAnonymousUserAuth(std::string_view dev_name, std::string_view version);
Result<bool> DirectorUserCookieRight();
Error DirectorLoginRecord(const auth::Cookie& user_cookie, const auth::Cookie& dev_cookie, std::string_view version);
Error DirectorUserReAuth(std::string_view version);
Result<path::GetUserInfoReply> DirectorUserInfo();
void ClearCacheUserInfo();
Result<UserFlows> ExpirationUserFlows();
Result<bool> IsVip();
DeviceLogged IsDeviceLogged();

}  // namespace qv::ctrl
