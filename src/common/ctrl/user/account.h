// The account operations the dashboard offers: sign-up by mail or by phone,
// sign-in, moving this device to another account, phone verification codes,
// password resets and the password change. None stores an account record:
// the dashboard stores what they return. Passwords, verification codes and
// cookies are never logged.
//
// Record calls (those returning a RegUser) decode the reply in the standard
// way: a failed request gives "I_ERR_REQ_FAILED", an undecodable reply or
// null data "I_ERR_REP_FAILED", a code other than 0 a ServerRespError. On
// success they give the reply's account record (none when it holds none)
// and, all but DirectorChangePassword, clear the user-info cache. The four
// that send this device's identity first obtain the device record
// (GetDevice, which may register and store one); without one they send
// nothing and give "I_ERR_INVAILD_DEV_COOKIE".
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "common/ctrl/path/user.h"

namespace qv::ctrl {

// Flag replies: ok is the code being 0; err is the service's code and
// message as a ServerRespError whatever the code (present on success too),
// or a LocalError when the request failed or the reply was undecodable.
// Callers test ok first.
struct FlagResult {
  bool ok = false;
  Error err;
};

struct PhoneResetResult {
  bool ok = false;
  std::optional<path::RegUser> user;
  Error err;
};

// Mail sign-up ("/director/user/register", no cookie headers; the device's
// control cookie travels in the body as text).
Result<std::optional<path::RegUser>> DirectorUserRegister(std::string_view user_name, std::string_view password,
                                                          std::string_view referee, std::string_view dev_name);
// Phone sign-up ("/director/user/bind/phone", cookie headers).
Result<std::optional<path::RegUser>> DirectorBindPhoneUser(std::string_view country, std::string_view phone_number,
                                                           std::string_view password, std::string_view verify_code,
                                                           std::string_view referee, std::string_view dev_name);
// Sign-in ("/director/user/auth", no cookie headers) with this device's
// cookie, the partner code, the public IP and version.
Result<std::optional<path::RegUser>> DirectorAuth(std::string_view user_name, std::string_view password,
                                                  std::string_view dev_name, std::string_view version);
// This device to another account ("/director/user/switch", cookie headers),
// sent as DirectorAuth.
Result<std::optional<path::RegUser>> DirectorAccountSwitch(std::string_view user_name, std::string_view password,
                                                           std::string_view dev_name, std::string_view version);
// A verification code by text message ("/director/user/verify_code",
// cookie headers).
FlagResult DirectorGetVerifyCode(std::string_view country, std::string_view phone_number);
// A password reset mail ("/director/user/forget_password", no cookie
// headers).
FlagResult DirectorForgetPassword(std::string_view user_name);
// A password reset by phone ("/director/user/forget_password/phone", cookie
// headers). Errors as the flag calls; whenever the reply's data is not null
// (whatever the code) the user-info cache is cleared and its account record
// returned.
PhoneResetResult DirectorForgetPasswordPhone(std::string_view country, std::string_view phone_number,
                                             std::string_view verify_code, std::string_view new_password);
// The password change ("/director/change/password", no cookie headers).
Result<std::optional<path::RegUser>> DirectorChangePassword(const path::UserResetPwdInfo& info);

}  // namespace qv::ctrl
