/*
 * Answers the dashboard's account requests by checking them against the stored user, passing them
 * to the control service and keeping the account record it returns. Handlers that change the
 * account decode the request, refuse what can be judged locally, call the service, store the
 * result under the session lock and then reply. The two account-state polls share one path: read
 * the state, fill the common keys, add hints, reply, and stop the backend of a disabled account.
 * Handler locks are taken before the session lock. The upgrade, renewal and paid hints live in the
 * dashboard object and carry over between requests.
 */
#include "client/quendarvale/webui_account.h"

#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "client/common/ctrl_err/ctrl_err.h"
#include "client/common/device/device.h"
#include "client/common/filter/filter.h"
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_helper.h"
#include "common/ctrl/user/account.h"
#include "common/ctrl/user/session.h"
#include "common/err/err.h"
#include "common/http/response/response.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/email/email.h"
#include "common/utils/host/host.h"
#include "common/utils/listfile/listfile.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {

namespace {

constexpr int64_t kCodeDeviceLimit = 1009;      // the service: the account is on too many devices
constexpr int64_t kCodeAccountDisabled = 1010;  // the service: the account is disabled
// Sent from here without asking the service when a reset code has the wrong length.
constexpr int64_t kCodeInvalidVerifyCode = 2009;
// Replaces the usual -1 when the service answers 1009, so the page can tell this refusal from
// others.
constexpr int64_t kReplyDeviceLimit = -2;
constexpr size_t kPhoneVerifyCodeSize = 4;

// A user that cannot be read counts as no user: the "already this account" checks then pass, and a
// password change is answered with I_ERR_NEED_LOGIN.
std::optional<path::RegUser> StoredUser() {
  auto user = clientdb::GetClientDB().GetUser();
  if (!user) return std::nullopt;
  return std::move(*user);
}

// Stores the account a sign-in, sign-up, binding, switch or password change
// returned, and counts the device as signed in. Under the session lock: the
// device-status sync deletes a signed-out user only under that lock and only
// while the stored user is still the one it checked, so it never deletes an
// account stored here meanwhile. A success without an account record stores
// nothing: a null record would read back as an anonymous user without a
// cookie.
void StoreAccount(const std::optional<path::RegUser>& user) {
  std::unique_lock session(ctrl::ProcessUserSession().session_mutex());
  // Set even when no record came with the success. Callers must not hold the session mutex
  // already, as it is taken exclusively above.
  device::SetDevLogged(true);
  if (user) clientdb::GetClientDB().SaveUser(*user);
}

// The account state as the service reports it.
struct AccountState {
  // The default matters: an empty AccountState is a normal account with zero traffic and zero
  // seconds, which ReadAccountState returns for other refusals.
  enum Kind { kNormal, kRefresh, kDisabled } kind = kNormal;
  ctrl::UserFlows flows;  // zeros unless normal
};

// A failure that session recovery can mend asks the page to reload; a
// disabled account is told apart; any other refusal reads as an account
// without paid time or free traffic.
AccountState ReadAccountState() {
  auto flows = ctrl::ExpirationUserFlows();
  if (flows) return {AccountState::kNormal, *flows};
  const Error& err = flows.error();
  // Recovery is tried first, so the disabled code is looked at only for errors that it did not
  // take.
  if (ctrl_err::ErrorProcess(err, kClientVersion)) return {AccountState::kRefresh, {}};
  if (auto* resp = err.As<err::ServerRespError>(); resp && resp->Code == kCodeAccountDisabled) {
    return {AccountState::kDisabled, {}};
  }
  return {};
}

// Fills the keys that /account/isvip and /account/info share; true for an
// account in its normal state, whose hints the caller adds.
template <class Reply>
bool FillAccountState(const AccountState& state, int64_t now, Reply& reply) {
  if (state.kind == AccountState::kRefresh) reply.NeedRefresh = true;
  // A disabled account leaves here with the reply untouched, so the page sees the reply type's
  // defaults.
  if (state.kind != AccountState::kNormal) return false;
  auto [flows, seconds] = state.flows;
  // Exactly one of IsVip and SpeedLimit is true: 1 second left gives a paying account, 0 a limited
  // one.
  reply.IsVip = seconds >= 1;
  reply.SpeedLimit = seconds < 1;
  reply.UserFreeFlow = flows;
  reply.ExpTime = seconds;
  reply.EndDate = EndDate(now, seconds);
  reply.IsEnabled = true;
  return true;
}

// A disabled account's backend stops once the page has its answer.
template <class Reply>
void ReplyAccountState(const http::ServerRequest& r, http::ResponseWriter& w, const AccountState& state,
                       const Reply& reply, DashboardClient* client) {
  replyData(r, w, reply);
  if (state.kind != AccountState::kDisabled) return;
  // Pushes the answer out before the stop, which runs in this same request and could otherwise
  // delay it. For /account/info the handler's lock is still held meanwhile, so other polls wait
  // for the stop.
  w.Flush();
  if (client) client->stopBackend();
}

}  // namespace

// Builds the form that accountSwitch both sends to the service and compares with the stored
// username; changing it here would make that comparison miss.
std::string AccountName(std::string_view country, std::string_view username) {
  return std::string(country) + filter::FilterPhoneNumberCountryNum(country, username);
}

// Each unit is taken from the remainder of the larger one. 93784 seconds give 1 day and a rest of
// 7384, which is 2 hours and 184 seconds, so 3 minutes and 4 seconds. Zero or negative time gives
// the default parts.
PaidTimeParts SplitPaidTime(int64_t seconds) {
  if (seconds < 1) return {};
  int64_t rest = seconds % 86400;
  return {seconds / 86400, rest / 3600, rest % 3600 / 60, rest % 3600 % 60};
}

// The end is shown in the machine's local time zone; without time left the translated "over" text
// takes its place.
std::string EndDate(int64_t now, int64_t seconds) {
  if (seconds < 1) return translate::T("I_END_DATE_OVER");
  std::time_t end = static_cast<std::time_t>(now + seconds);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so requests running at once do not share a buffer. A
  // time it cannot convert gives an empty string.
  if (!localtime_r(&end, &tm)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void webUI::signOut() {
  std::lock_guard lk(locks_.signOut);
  {
    // This inner block ends before the service call below, so a slow sign-in does not keep the
    // session lock from others. Record, proxy list, cached user information and signed-in flag
    // change together under it.
    std::unique_lock session(ctrl::ProcessUserSession().session_mutex());
    auto& db = clientdb::GetClientDB();
    // A missing user does not stop the sign-out: the cleaning and the anonymous sign-in still run.
    if (auto user = db.GetUser(); user && user->BindStatus == 0) return;
    db.CleanUser();
    db.CleanUserProxyInfo();
    ctrl::ClearCacheUserInfo();
    device::SetDevLogged(false);
  }
  if (Error err = ctrl::DirectorAnonymousUserAuth(host::Hostname(), kClientVersion)) {
    log::Error("accountSignOut - DirectorAnonymousUserAuth - error", {{"err", err}});
    // The device stays signed out and the hints keep their values when the anonymous sign-in
    // fails.
    return;
  }
  device::SetDevLogged(true);
  SetShowUpgradeProTips(true);
  has_popup_renew_ui_ = false;
}

void webUI::accountSignOut(http::ResponseWriter& w, http::ServerRequest& r) {
  // The page gets the same empty reply whether the sign-out worked, failed or had nothing to do; a
  // failure shows only in the log.
  signOut();
  replyEmpty(w);
}

void webUI::accountSignIn(http::ResponseWriter& w, http::ServerRequest& r) {
  // Held across the check, the service call and the storing, so a second sign-in with the same
  // name finds the first one's user stored and is refused.
  std::lock_guard lk(locks_.signIn);
  auto req = DecodeRequest<path::UserAuthInfo>(r);
  if (!req) return replyMalformed(w);
  std::string name(listfile::TrimSpace(req->Username));
  // Both names are trimmed, so " ann " matches a stored "ann" and never reaches the service.
  if (auto stored = StoredUser(); stored && name == listfile::TrimSpace(stored->Username)) return replyMalformed(w);
  auto user = ctrl::DirectorAuth(name, req->Password, host::Hostname(), kClientVersion);
  if (!user) {
    log::Error("user auth error", {{"err", user.error()}});
    replyEnvelope(r, w, -1, errorMessage(user.error()));
    SetShowUpgradeProTips(true);
    return;
  }
  StoreAccount(*user);
  has_popup_renew_ui_ = false;
  replyCoded(r, w, 0);
}

void webUI::accountSignUp(http::ResponseWriter& w, http::ServerRequest& r) {
  auto req = DecodeRequest<signUpRequest>(r);
  if (!req) return replyMalformed(w);
  std::string msg;
  // Mismatched passwords are refused without a service call. They share the reply at the end with
  // service refusals, while a success returns before it.
  if (req->Password != req->Password2) {
    msg = errorMessage(err::LocalError("I_ERR_PASSWORD_MISMATCH"));
  } else {
    auto user = ctrl::DirectorUserRegister(req->Username, req->Password, req->Referee, host::Hostname());
    if (user) {
      StoreAccount(*user);
      has_popup_renew_ui_ = false;
      return replyCoded(r, w, 0);
    }
    log::Error("user reg error", {{"err", user.error()}});
    msg = errorMessage(user.error());
  }
  replyEnvelope(r, w, -1, std::move(msg));
  SetShowUpgradeProTips(true);
}

void webUI::accountBindPhone(http::ResponseWriter& w, http::ServerRequest& r) {
  std::lock_guard lk(locks_.bindPhone);
  auto req = DecodeRequest<bindPhoneRequest>(r);
  if (!req) return replyMalformed(w);
  // Only the anonymous user, with BindStatus 0, or a device without a stored user may bind a
  // phone.
  if (auto stored = StoredUser(); stored && stored->BindStatus != 0) return replyMalformed(w);
  auto user =
      ctrl::DirectorBindPhoneUser(req->Country, filter::FilterPhoneNumberCountryNum(req->Country, req->PhoneNumber),
                                  req->Password, req->VerifyCode, req->Referee, host::Hostname());
  if (!user) {
    log::Error("DirectorBindPhoneUser error", {{"err", user.error()}});
    return replyEnvelope(r, w, -1, errorMessage(user.error()));
  }
  StoreAccount(*user);
  replyCoded(r, w, 0);
  SetShowUpgradeProTips(true);
}

void webUI::accountVerifyCode(http::ResponseWriter& w, http::ServerRequest& r) {
  auto req = DecodeRequest<verifyCodeRequest>(r);
  if (!req) return replyMalformed(w);
  // The number goes through the same filter as in accountBindPhone, so the code is requested for
  // the number that is later bound.
  auto sent =
      ctrl::DirectorGetVerifyCode(req->Country, filter::FilterPhoneNumberCountryNum(req->Country, req->PhoneNumber));
  if (sent.ok) return replyCoded(r, w, 0);
  replyEnvelope(r, w, -1, errorMessage(sent.err));
}

void webUI::accountSwitch(http::ResponseWriter& w, http::ServerRequest& r) {
  std::lock_guard lk(locks_.accountSwitch);
  auto req = DecodeRequest<userSwitchRequest>(r);
  if (!req) return replyMalformed(w);
  std::string name = AccountName(req->Country, req->Username);
  if (auto stored = StoredUser(); stored && stored->Username == name) return replyMalformed(w);
  auto user = ctrl::DirectorAccountSwitch(name, req->Password, host::Hostname(), kClientVersion);
  if (!user) {
    log::Error("DirectorAccountSwitch error", {{"err", user.error()}});
    auto* resp = user.error().As<err::ServerRespError>();
    // Code 1009 from the service becomes -2; any other code, or an error that is no service reply,
    // becomes -1.
    return replyEnvelope(r, w, resp && resp->Code == kCodeDeviceLimit ? kReplyDeviceLimit : -1,
                         errorMessage(user.error()));
  }
  StoreAccount(*user);
  replyCoded(r, w, 0);
  SetShowUpgradeProTips(true);
  has_popup_renew_ui_ = false;
}

void webUI::accountChangePassword(http::ResponseWriter& w, http::ServerRequest& r) {
  auto req = DecodeRequest<changePwdRequest>(r);
  if (!req) return replyMalformed(w);
  auto stored = StoredUser();
  if (!stored) return replyEnvelope(r, w, -1, errorMessage(err::LocalError("I_ERR_NEED_LOGIN")));
  // The account name comes from the stored user, not from the request, so a page can change only
  // the password of the current account.
  auto user = ctrl::DirectorChangePassword({stored->Username, req->Oldpwd, req->Newpwd});
  if (!user) {
    log::Error("reset password error", {{"err", user.error()}});
    return replyEnvelope(r, w, -1, errorMessage(user.error()));
  }
  StoreAccount(*user);
  replyCoded(r, w, 0);
}

void webUI::accountForgetPwd(http::ResponseWriter& w, http::ServerRequest& r) {
  auto req = DecodeRequest<pwdForgetRequest>(r);
  if (!req) return replyMalformed(w);
  if (!email::CheckEmail(req->Email)) {
    return replyEnvelope(r, w, -1, errorMessage(err::LocalError("I_ERR_INVAILD_EMAIL")));
  }
  auto sent = ctrl::DirectorForgetPassword(req->Email);
  if (sent.ok) return replyCoded(r, w, 0);
  replyEnvelope(r, w, -1, errorMessage(sent.err));
}

void webUI::accountForgetPwdPhone(http::ResponseWriter& w, http::ServerRequest& r) {
  auto req = DecodeRequest<pwdForgetRequestPhone>(r);
  if (!req) return replyMalformed(w);
  std::string phone(listfile::TrimSpace(req->PhoneNumber));
  if (phone.empty()) return replyEmpty(w);
  // The length is counted in bytes and only the length is checked here: "123" gets 2009 at once,
  // "1234" goes to the service.
  if (req->VerifyCode.size() != kPhoneVerifyCodeSize) return replyCoded(r, w, kCodeInvalidVerifyCode);
  auto reset = ctrl::DirectorForgetPasswordPhone(req->Country, phone, req->VerifyCode, req->Password);
  if (!reset.ok) return replyEnvelope(r, w, -1, errorMessage(reset.err));
  // A reset can succeed without a user record; the stored user then stays as it is.
  if (reset.user) {
    std::unique_lock session(ctrl::ProcessUserSession().session_mutex());
    clientdb::GetClientDB().SaveUser(*reset.user);
  }
  replyCoded(r, w, 0);
}

void webUI::accountCode(http::ResponseWriter& w, http::ServerRequest& r) {
  auto stored = StoredUser();
  auto text = json::Encode(accountCodeReply{stored ? stored->Refcode : ""});
  // Sent without the envelope other replies use. No stored user gives an empty code, and a failed
  // encoding gives an empty object.
  replyRaw(w, text.value_or("{}"));
}

void webUI::accountIsVip(http::ResponseWriter& w, http::ServerRequest& r) {
  AccountState state = ReadAccountState();
  accountIsVipReply reply;
  if (FillAccountState(state, options_.now(), reply)) {
    reply.NeedShowTips = !reply.IsVip && state.flows.flows == 0 && showUpgradeProTips();
  }
  ReplyAccountState(r, w, state, reply, client_);
}

void webUI::getInfos(http::ResponseWriter& w, http::ServerRequest& r) {
  // Taken before the state is read, so two polls cannot compare and update the paid-time reference
  // with readings in the wrong order.
  std::lock_guard lk(locks_.accountInfo);
  AccountState state = ReadAccountState();
  accountInfoReply reply;
  if (FillAccountState(state, options_.now(), reply)) {
    auto [flows, seconds] = state.flows;
    const bool paying = reply.IsVip;
    reply.HasPopupRenewBox = has_popup_renew_ui_;
    reply.ShowPac = client_ && client_->showPacTip();
    // The paid time grows only when a payment arrived; the reference never
    // follows the time running out.
    if (int64_t last = lastExpirationTime_; last < 1) {
      // The first positive reading only sets the reference, so paid time that was already there
      // raises no paid tip.
      lastExpirationTime_ = seconds;
    } else if (last < seconds) {
      // With a reference of 1000, a poll of 900 changes nothing, while 5000 turns the tip on and
      // becomes the new reference.
      showPaidTip_ = true;
      lastExpirationTime_ = seconds;
    }
    reply.ShowPaidTip = paying && showPaidTip_;
    reply.IsPaid = paid_;
    bool upgrade_tips;
    {
      std::lock_guard tips(lock_);
      // Free traffic left re-arms the upgrade hint.
      if (!paying && flows > 0) show_upgrade_pro_tips_ = true;
      // Copied while lock_ is held, so the hint below uses the value this poll left.
      upgrade_tips = show_upgrade_pro_tips_;
    }
    // A poll with free traffic left arms the hint but does not show it; a later poll with none
    // left does.
    reply.NeedShowTips = !paying && flows == 0 && upgrade_tips;
    PaidTimeParts parts = SplitPaidTime(seconds);
    reply.AccountDay = parts.day;
    reply.AccountHour = parts.hour;
    reply.AccountMin = parts.min;
    reply.AccountSec = parts.sec;
  }
  ReplyAccountState(r, w, state, reply, client_);
}

void webUI::accountName(http::ResponseWriter& w, http::ServerRequest& r) {
  auto stored = StoredUser();
  replyData(r, w, accountNameReply{stored ? stored->Username : translate::T("I_UNREGISTERED_USER")});
}

void webUI::expiration(http::ResponseWriter& w, http::ServerRequest& r) {
  // Reads the client object's figures instead of calling ReadAccountState, so this reply has no
  // refresh or disabled case. Without a client both values are zero.
  auto [flows, seconds] = client_ ? client_->getExpiration() : ctrl::UserFlows{};
  expirationReply reply;
  reply.UserFreeFlow = flows;
  reply.IsVip = seconds > 0;
  PaidTimeParts parts = SplitPaidTime(seconds);
  reply.AccountDay = parts.day;
  reply.AccountHour = parts.hour;
  reply.AccountMin = parts.min;
  reply.AccountSec = parts.sec;
  replyData(r, w, reply);
}

void webUI::expirationDate(http::ResponseWriter& w, http::ServerRequest& r) {
  auto [flows, seconds] = client_ ? client_->getExpiration() : ctrl::UserFlows{};
  // Without a client the seconds are zero, so the page gets the "over" text.
  replyData(r, w, expirationDateReply{EndDate(options_.now(), seconds)});
}

}  // namespace qv::quendarvale
