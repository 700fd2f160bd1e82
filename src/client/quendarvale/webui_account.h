// The records of the dashboard's account routes (/account/*, /expiration,
// /expiration/date): the bodies the pages send and the data the routes
// answer with. Passwords and verification codes in the request records never
// reach the log. Request keys are matched without regard to letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "base/log.h"

namespace qv::quendarvale {

// /account/signup
struct signUpRequest {
  std::string Username;
  std::string Password;
  std::string Password2;
  std::string Referee;
};

// /account/signup/bindphone
struct bindPhoneRequest {
  std::string Country;  // the calling code without "+"
  std::string PhoneNumber;
  std::string Password;
  std::string Referee;
  std::string VerifyCode;
};

// /account/signup/verifycode
struct verifyCodeRequest {
  std::string Country;
  std::string PhoneNumber;
};

// /account/switch: Country is empty for a mail account.
struct userSwitchRequest {
  std::string Country;
  std::string Username;
  std::string Password;
};

// /account/password/reset; Newpwd2 is accepted but not consulted.
struct changePwdRequest {
  std::string Oldpwd;
  std::string Newpwd;
  std::string Newpwd2;
};

// /account/password/forget
struct pwdForgetRequest {
  std::string Email;
};

// /account/password/forget/phone
struct pwdForgetRequestPhone {
  std::string Country;
  std::string PhoneNumber;
  std::string VerifyCode;
  std::string Password;
};

// The data of /account/isvip.
struct accountIsVipReply {
  bool IsVip = false;
  bool SpeedLimit = false;
  uint64_t UserFreeFlow = 0;  // bytes
  int64_t ExpTime = 0;        // seconds
  bool NeedShowTips = false;
  std::string EndDate;
  bool IsEnabled = false;
  bool NeedRefresh = false;
};

// The data of /account/info: the keys of accountIsVipReply in their order,
// then the pop-up hints and the paid time split into parts.
struct accountInfoReply {
  bool IsVip = false;
  bool SpeedLimit = false;
  uint64_t UserFreeFlow = 0;
  int64_t ExpTime = 0;
  bool NeedShowTips = false;
  std::string EndDate;
  bool IsEnabled = false;
  bool NeedRefresh = false;
  bool HasPopupRenewBox = false;
  bool ShowPac = false;
  bool IsPaid = false;
  bool ShowPaidTip = false;
  int64_t AccountDay = 0;
  int64_t AccountHour = 0;
  int64_t AccountMin = 0;
  int64_t AccountSec = 0;
};

// The data of /expiration.
struct expirationReply {
  int64_t AccountDay = 0;
  int64_t AccountHour = 0;
  int64_t AccountMin = 0;
  int64_t AccountSec = 0;
  uint64_t UserFreeFlow = 0;
  bool IsVip = false;
};

// The data of /expiration/date.
struct expirationDateReply {
  std::string EndDate;
};

// The data of /account/username.
struct accountNameReply {
  std::string Username;
};

// /account/code answers this record raw, without the envelope.
struct accountCodeReply {
  std::string AccountCode;
};

// The account a form names: country followed directly by the phone number
// normalised for it, or for a mail account (country empty) the trimmed
// address.
std::string AccountName(std::string_view country, std::string_view username);

// Paid seconds split into days, hours, minutes and seconds.
struct PaidTimeParts {
  int64_t day = 0, hour = 0, min = 0, sec = 0;
};
// The parts of seconds ≥ 1; all 0 below.
PaidTimeParts SplitPaidTime(int64_t seconds);

// The end of the paid time for seconds left at the Unix second now, as local
// time "YYYY-MM-DD hh:mm:ss"; T("I_END_DATE_OVER") when seconds < 1.
std::string EndDate(int64_t now, int64_t seconds);

}  // namespace qv::quendarvale

namespace qv {
template <>
inline constexpr bool log::kNeverLogged<quendarvale::signUpRequest> = true;
template <>
inline constexpr bool log::kNeverLogged<quendarvale::bindPhoneRequest> = true;
template <>
inline constexpr bool log::kNeverLogged<quendarvale::userSwitchRequest> = true;
template <>
inline constexpr bool log::kNeverLogged<quendarvale::changePwdRequest> = true;
template <>
inline constexpr bool log::kNeverLogged<quendarvale::pwdForgetRequestPhone> = true;

template <>
struct json::Fields<quendarvale::signUpRequest> {
  using T = quendarvale::signUpRequest;
  static constexpr auto kFields = std::make_tuple(F("Username", &T::Username), F("Password", &T::Password),
                                                  F("Password2", &T::Password2), F("Referee", &T::Referee));
};
template <>
struct json::Fields<quendarvale::bindPhoneRequest> {
  using T = quendarvale::bindPhoneRequest;
  static constexpr auto kFields =
      std::make_tuple(F("country", &T::Country), F("phone_number", &T::PhoneNumber), F("password", &T::Password),
                      F("referee", &T::Referee), F("verify_code", &T::VerifyCode));
};
template <>
struct json::Fields<quendarvale::verifyCodeRequest> {
  using T = quendarvale::verifyCodeRequest;
  static constexpr auto kFields = std::make_tuple(F("country", &T::Country), F("phone_number", &T::PhoneNumber));
};
template <>
struct json::Fields<quendarvale::userSwitchRequest> {
  using T = quendarvale::userSwitchRequest;
  static constexpr auto kFields =
      std::make_tuple(F("Country", &T::Country), F("Username", &T::Username), F("Password", &T::Password));
};
template <>
struct json::Fields<quendarvale::changePwdRequest> {
  using T = quendarvale::changePwdRequest;
  static constexpr auto kFields =
      std::make_tuple(F("oldpasswd", &T::Oldpwd), F("newpasswd", &T::Newpwd), F("newpasswd2", &T::Newpwd2));
};
template <>
struct json::Fields<quendarvale::pwdForgetRequest> {
  static constexpr auto kFields = std::make_tuple(F("Email", &quendarvale::pwdForgetRequest::Email));
};
template <>
struct json::Fields<quendarvale::pwdForgetRequestPhone> {
  using T = quendarvale::pwdForgetRequestPhone;
  static constexpr auto kFields = std::make_tuple(F("country", &T::Country), F("phone_number", &T::PhoneNumber),
                                                  F("verify_code", &T::VerifyCode), F("password", &T::Password));
};
template <>
struct json::Fields<quendarvale::accountIsVipReply> {
  using T = quendarvale::accountIsVipReply;
  static constexpr auto kFields =
      std::make_tuple(F("is_vip", &T::IsVip), F("speed_limit", &T::SpeedLimit), F("user_free_flow", &T::UserFreeFlow),
                      F("exp_time", &T::ExpTime), F("need_show_tips", &T::NeedShowTips), F("end_date", &T::EndDate),
                      F("is_enabled", &T::IsEnabled), F("need_refresh", &T::NeedRefresh));
};
template <>
struct json::Fields<quendarvale::accountInfoReply> {
  using T = quendarvale::accountInfoReply;
  static constexpr auto kFields = std::make_tuple(
      F("is_vip", &T::IsVip), F("speed_limit", &T::SpeedLimit), F("user_free_flow", &T::UserFreeFlow),
      F("exp_time", &T::ExpTime), F("need_show_tips", &T::NeedShowTips), F("end_date", &T::EndDate),
      F("is_enabled", &T::IsEnabled), F("need_refresh", &T::NeedRefresh),
      F("has_popup_renew_box", &T::HasPopupRenewBox), F("show_pac", &T::ShowPac), F("is_paid", &T::IsPaid),
      F("show_paid_tip", &T::ShowPaidTip), F("account_day", &T::AccountDay), F("account_hour", &T::AccountHour),
      F("account_min", &T::AccountMin), F("account_sec", &T::AccountSec));
};
template <>
struct json::Fields<quendarvale::expirationReply> {
  using T = quendarvale::expirationReply;
  static constexpr auto kFields = std::make_tuple(F("account_day", &T::AccountDay), F("account_hour", &T::AccountHour),
                                                  F("account_min", &T::AccountMin), F("account_sec", &T::AccountSec),
                                                  F("user_free_flow", &T::UserFreeFlow), F("is_vip", &T::IsVip));
};
template <>
struct json::Fields<quendarvale::expirationDateReply> {
  static constexpr auto kFields = std::make_tuple(F("end_date", &quendarvale::expirationDateReply::EndDate));
};
template <>
struct json::Fields<quendarvale::accountNameReply> {
  static constexpr auto kFields = std::make_tuple(F("username", &quendarvale::accountNameReply::Username));
};
template <>
struct json::Fields<quendarvale::accountCodeReply> {
  static constexpr auto kFields = std::make_tuple(F("account_code", &quendarvale::accountCodeReply::AccountCode));
};
}  // namespace qv
