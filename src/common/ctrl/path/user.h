// User records of the control service: sign-up, sign-in, account checks and
// password changes. Passwords and cookies are credentials: the records that
// hold them cannot be made into log fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/codec.h"
#include "base/log.h"
#include "common/auth/cookie.h"
#include "common/ctrl/path/device.h"

namespace qv::path {

// The account (the device's anonymous user or a signed-in one); the local
// store keeps exactly this JSON text.
struct RegUser {
  std::string Username;
  std::string DevId;
  std::string CtrlCookie;
  std::string ProxyCookie;
  // Unsigned, as is UsedFreeFlow, so compare the two before subtracting: with 100 free and 120
  // used the difference wraps to 2^64 - 20 and would look like a huge remainder.
  uint64_t FreeFlow = 0;
  int8_t BindStatus = 0;  // 0: nothing bound (the anonymous user)
  uint64_t UsedFreeFlow = 0;
  json::Rfc3339Time BindAt;
  json::Rfc3339Time ExpireAt;  // paid while this lies in the future
  json::Rfc3339Time RegisterAt;
  std::string Refcode;
  std::string Referee;
  int8_t IsEnable = 0;

  // The JSON text; empty should encoding fail.
  std::string String() const;
};

struct AuthRequest {
  std::string UserName;
  std::string Password;
  // The whole cookie object, sent under the key "dev_id" as in DeviceLogoutRequest. RegRequest has
  // a member of the same name that is a plain string under "dev_cookie".
  std::optional<auth::Cookie> DevCookie;
  std::string DevName;
  std::string Partner;
  std::string LoginIP;
  std::string LoginVersion;
};

// Replies of sign-in, sign-up and password change. Keys are the field names.
struct AuthReply {
  // Test before use: reading through an empty optional is undefined behaviour. The same holds for
  // the two replies below.
  std::optional<RegUser> User;
};
// Has the shape of AuthReply but is a type of its own, with its own key table, so either can
// change without the other.
struct RegReply {
  std::optional<RegUser> User;
};
struct ChangePasswordReply {
  std::optional<RegUser> User;
};

// Mail sign-up; DevCookie is the device's control cookie as a plain text.
struct RegRequest {
  std::string UserName;
  std::string Password;
  std::string DevCookie;
  std::string Referee;
  std::string DevName;
};

// Phone sign-up. It includes a verification code, which mail sign-up does not, and it has no
// device cookie, which RegRequest does.
struct RegPhoneUserRequest {
  std::string Country;
  std::string PhoneNumber;
  std::string Password;
  std::string VerifyCode;
  std::string Referee;
  std::string DevName;
};

// Country and number form the pair that RegPhoneUserRequest and ForgetPasswordPhoneRequest repeat
// beside their VerifyCode, so write both parts the same way in each request.
struct VerifyCodeRequest {
  std::string Country;
  std::string PhoneNumber;
};

// Holds the account name alone; unlike the phone form below, it brings neither a code nor a new
// password.
struct ForgetPasswordRequest {
  std::string UserName;
};

// Resets a password by phone in one request: VerifyCode stands where ChangePasswordRequest has the
// old password.
struct ForgetPasswordPhoneRequest {
  std::string Country;
  std::string PhoneNumber;
  std::string VerifyCode;
  std::string NewPassword;
};

// For a user who still knows the old password; ChangePasswordReply holds the account that comes
// back.
struct ChangePasswordRequest {
  std::string UserName;
  std::string OldPassword;
  std::string NewPassword;
};

// Has room for a device and a user cookie, and each optional can be empty without the other.
struct LoginRecordRequest {
  std::optional<auth::Cookie> DevCookie;
  std::optional<auth::Cookie> UserCookie;
  std::string Partner;
  std::string LoginIP;
  std::string LoginVersion;
};

// Sends both records whole, so the body holds the control and proxy cookies of the account and of
// the device.
struct UserVerifyRequest {
  RegUser User;
  RegDevice Device;
};

// Valid starts false, so a reply object that was never filled counts as a refusal.
struct UserVerifyReply {
  bool Valid = false;
};

// The two optionals are independent; finding a user says nothing about the device, so test each.
struct GetUserInfoReply {
  std::optional<RegUser> User;
  std::optional<RegDevice> Device;
};

// The dashboard's sign-in form. Keys are the field names.
struct UserAuthInfo {
  std::string Username;
  std::string Password;

  // The JSON text; empty should encoding fail.
  std::string String() const;
};

// The dashboard's password change. Keys are the field names.
struct UserResetPwdInfo {
  std::string Username;
  std::string Oldpwd;
  std::string Newpwd;

  // The JSON text; empty should encoding fail.
  std::string String() const;
};

}  // namespace qv::path

// Keeps the account out of log fields because it holds two cookies. The mark belongs to the type:
// the result of String() is an ordinary std::string with those cookies in it, and callers must
// keep that out of logs themselves. A specialization also has to be declared before its first use,
// so it stays in the header with the type.
template <>
inline constexpr bool qv::log::kNeverLogged<qv::path::RegUser> = true;
// The password is an ordinary string here, and String() writes it out in full.
template <>
inline constexpr bool qv::log::kNeverLogged<qv::path::UserAuthInfo> = true;
// Covers the old and the new password alike.
template <>
inline constexpr bool qv::log::kNeverLogged<qv::path::UserResetPwdInfo> = true;

namespace qv {
template <>
struct json::Fields<path::RegUser> {
  using T = path::RegUser;
  // The local store keeps text made with these keys, so renaming one affects accounts already
  // saved as well as the exchange with the service.
  static constexpr auto kFields = std::make_tuple(
      F("username", &T::Username), F("dev_id", &T::DevId), F("ctrl_cookie", &T::CtrlCookie),
      F("proxy_cookie", &T::ProxyCookie), F("free_flow", &T::FreeFlow), F("bind_status", &T::BindStatus),
      F("used_free_flow", &T::UsedFreeFlow), F("bind_at", &T::BindAt), F("expire_at", &T::ExpireAt),
      F("register_at", &T::RegisterAt), F("refcode", &T::Refcode), F("referee", &T::Referee),
      F("is_enable", &T::IsEnable));
};
template <>
struct json::Fields<path::AuthRequest> {
  using T = path::AuthRequest;
  static constexpr auto kFields = std::make_tuple(
      F("user_name", &T::UserName), F("password", &T::Password), F("dev_id", &T::DevCookie),
      F("dev_name", &T::DevName), F("partner", &T::Partner), F("login_ip", &T::LoginIP),
      F("login_version", &T::LoginVersion));
};
template <>
struct json::Fields<path::AuthReply> {
  // The key has a capital, "User", here and in the tables of RegReply and ChangePasswordReply;
  // GetUserInfoReply uses "user".
  static constexpr auto kFields = std::make_tuple(F("User", &path::AuthReply::User));
};
template <>
struct json::Fields<path::RegReply> {
  static constexpr auto kFields = std::make_tuple(F("User", &path::RegReply::User));
};
template <>
struct json::Fields<path::ChangePasswordReply> {
  static constexpr auto kFields = std::make_tuple(F("User", &path::ChangePasswordReply::User));
};
template <>
struct json::Fields<path::RegRequest> {
  using T = path::RegRequest;
  static constexpr auto kFields =
      std::make_tuple(F("user_name", &T::UserName), F("password", &T::Password), F("dev_cookie", &T::DevCookie),
                      F("referee", &T::Referee), F("dev_name", &T::DevName));
};
template <>
struct json::Fields<path::RegPhoneUserRequest> {
  using T = path::RegPhoneUserRequest;
  static constexpr auto kFields =
      std::make_tuple(F("country", &T::Country), F("phone_number", &T::PhoneNumber), F("password", &T::Password),
                      F("verify_code", &T::VerifyCode), F("referee", &T::Referee), F("dev_name", &T::DevName));
};
template <>
struct json::Fields<path::VerifyCodeRequest> {
  using T = path::VerifyCodeRequest;
  static constexpr auto kFields = std::make_tuple(F("country", &T::Country), F("phone_number", &T::PhoneNumber));
};
template <>
struct json::Fields<path::ForgetPasswordRequest> {
  static constexpr auto kFields = std::make_tuple(F("user_name", &path::ForgetPasswordRequest::UserName));
};
template <>
struct json::Fields<path::ForgetPasswordPhoneRequest> {
  using T = path::ForgetPasswordPhoneRequest;
  static constexpr auto kFields = std::make_tuple(F("country", &T::Country), F("phone_number", &T::PhoneNumber),
                                                  F("verify_code", &T::VerifyCode),
                                                  F("new_password", &T::NewPassword));
};
template <>
struct json::Fields<path::ChangePasswordRequest> {
  using T = path::ChangePasswordRequest;
  // The account name is "user_name" in this request but "username" in RegUser, so a key cannot be
  // copied from one table to the other.
  static constexpr auto kFields = std::make_tuple(F("user_name", &T::UserName), F("old_password", &T::OldPassword),
                                                  F("new_password", &T::NewPassword));
};
template <>
struct json::Fields<path::LoginRecordRequest> {
  using T = path::LoginRecordRequest;
  // The device cookie goes under "dev_cookie" here, though AuthRequest sends the same kind of
  // object as "dev_id".
  static constexpr auto kFields =
      std::make_tuple(F("dev_cookie", &T::DevCookie), F("user_cookie", &T::UserCookie), F("partner", &T::Partner),
                      F("login_ip", &T::LoginIP), F("login_version", &T::LoginVersion));
};
template <>
struct json::Fields<path::UserVerifyRequest> {
  using T = path::UserVerifyRequest;
  // The values are nested records with tables of their own, so a key changed for RegUser or
  // RegDevice changes this body too.
  static constexpr auto kFields = std::make_tuple(F("user", &T::User), F("device", &T::Device));
};
template <>
struct json::Fields<path::UserVerifyReply> {
  static constexpr auto kFields = std::make_tuple(F("valid", &path::UserVerifyReply::Valid));
};
template <>
struct json::Fields<path::GetUserInfoReply> {
  using T = path::GetUserInfoReply;
  static constexpr auto kFields = std::make_tuple(F("user", &T::User), F("device", &T::Device));
};
template <>
struct json::Fields<path::UserAuthInfo> {
  using T = path::UserAuthInfo;
  // Capitalised keys for the dashboard; AuthRequest, which goes to the service, has "user_name"
  // and "password".
  static constexpr auto kFields = std::make_tuple(F("Username", &T::Username), F("Password", &T::Password));
};
template <>
struct json::Fields<path::UserResetPwdInfo> {
  using T = path::UserResetPwdInfo;
  // These keys differ from the "old_password" and "new_password" of ChangePasswordRequest, so the
  // dashboard's JSON cannot serve as that request's body.
  static constexpr auto kFields =
      std::make_tuple(F("Username", &T::Username), F("Oldpwd", &T::Oldpwd), F("Newpwd", &T::Newpwd));
};
}  // namespace qv
