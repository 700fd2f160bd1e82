/*
 * Posts to the dashboard's account and device routes, with a fake control service behind them, and
 * looks at three things: the answer, the request the service recorded, and the state left on the
 * device. That state is the stored user, the logged flag and the hint flags behind dash_.ui(), so
 * tests often preset a flag to the opposite of what a post should leave. User info is cached, so a
 * test that changes a user at the service after an earlier poll calls ClearCacheUserInfo() first.
 * Recorded requests add up during a test, which is why counts are compared with earlier ones.
 */
#include "client/quendarvale/webui_account.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/codec.h"
#include "client/common/device/device.h"
#include "base/net/tcp.h"
#include "common/ctrl/user/session.h"
#include "common/http/response/response.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"
#include "fixtures/backend_env.h"
#include "fixtures/dashboard_env.h"
#include "fixtures/log_capture.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;
using fixtures::Answer;
using fixtures::DashboardEnv;
using fixtures::Reply;

// The body that comes with the 400 answers. The newline at its end is part of the text, and the
// tests compare the whole body.
constexpr char kMalformed[] = "http: request method or response status code does not allow body\n";

clientdb::ClientDB& Db() { return clientdb::GetClientDB(); }

// Gives "none" when no user is stored, so a comparison with a cookie fails with a readable text
// instead of dereferencing an empty result.
std::string StoredCookie() {
  auto u = Db().GetUser();
  return u ? u->CtrlCookie : "none";
}

bool IsLogged() { return device::GetDeviceStatus().IsLogged(); }

// Decodes the recorded body into the record type the caller names. Decode returns an error, so
// false means success. A failure is not fatal: the test is marked failed and goes on with whatever
// was decoded.
template <class T>
T Sent(const fixtures::RecordedRequest& r) {
  T v;
  EXPECT_FALSE(json::Decode(r.body, v)) << r.path;
  return v;
}

// The "data" of a JSON answer.
boost::json::object Data(const Answer& a) {
  // Each step of the check guards the next, since as_object() and at() throw on a wrong type or a
  // missing key. On a bad answer the caller gets an empty object, so its own at() calls then throw
  // and end the test.
  auto v = json::Parse(a.body);
  if (!v || !v->is_object() || !v->as_object().contains("data") || !v->as_object().at("data").is_object()) {
    ADD_FAILURE() << "no data in " << a.body;
    return {};
  }
  return v->as_object().at("data").as_object();
}

// A negative count gives a time in the past, which is how tests make an expired user. The clock is
// read in whole seconds and keeps running until the route answers, so checks on the seconds left
// need some tolerance.
json::Rfc3339Time FromNow(int64_t seconds) {
  return json::Rfc3339Time::FromUnix(Env::Default()->UnixNow() + seconds);
}

// Gives each test a fresh signed-in device, whose stored user is the anonymous one, and a
// dashboard built on it.
class AccountRoutes : public ::testing::Test {
 protected:
  // Runs after the members below are built, so it overrides what they did to the flag. A later
  // IsLogged() that is true is then the work of a route.
  void SetUp() override { device::SetDevLogged(false); }

  fixtures::FakeControl& service() { return session_.env.service(); }
  size_t SentTo(std::string_view path) { return session_.Sent(path); }
  // Returns a copy of the newest request to the path. When nothing was sent the test fails here by
  // name, and the empty record returned keeps back() from being called on an empty list.
  fixtures::RecordedRequest Last(std::string_view path) {
    auto sent = service().RequestsTo(path);
    if (sent.empty()) {
      ADD_FAILURE() << "nothing sent to " << path;
      return {};
    }
    return sent.back();
  }
  // Signs this device in with a new mail account through the dashboard.
  path::RegUser SignedInAccount(const std::string& name = "u@x.test") {
    // The account has to exist at the service before the sign-in is posted, or the sign-in would
    // be refused.
    auto account = session_.registry.AddAccount(name, "pw");
    EXPECT_EQ(dash_.Post("/account/signin", R"({"username":")" + name + R"(","password":"pw"})").body,
              DashboardEnv::Coded(0));
    EXPECT_EQ(StoredCookie(), account.CtrlCookie);
    // Without this, a later poll could still be answered with the info cached for the user stored
    // before.
    ctrl::ClearCacheUserInfo();
    return account;
  }

  // Must stay above dash_, which is built from it: members are built in the order they are
  // declared and destroyed in reverse.
  fixtures::SignedInDevice session_;
  DashboardEnv dash_{session_};
};

TEST_F(AccountRoutes, SignInSendsTheTrimmedNameAndStoresTheAccount) {
  auto account = session_.registry.AddAccount("u@x.test", "pw");
  // Set so that finding it false below proves that the sign-in cleared it.
  dash_.ui().SetHasPopupRenewUi(true);
  Answer a = dash_.Post("/account/signin", R"({"username":"  u@x.test ","password":"pw"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Field("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.body, DashboardEnv::Coded(0));
  auto sent = Sent<path::AuthRequest>(Last("/director/user/auth"));
  EXPECT_EQ(sent.UserName, "u@x.test");
  EXPECT_EQ(sent.Password, "pw");
  EXPECT_EQ(sent.DevName, host::Hostname());
  EXPECT_EQ(sent.LoginVersion, "2.1.0");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(sent.DevCookie);
  EXPECT_EQ(sent.DevCookie->Value, session_.device.CtrlCookie);
  EXPECT_EQ(StoredCookie(), account.CtrlCookie);
  EXPECT_TRUE(IsLogged());
  EXPECT_FALSE(dash_.ui().hasPopupRenewUi());

  // The stored account again, however it is padded: refused, nothing sent.
  a = dash_.Post("/account/signin", R"({"Username":"u@x.test  ","Password":"pw"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, kMalformed);
  // Still the one request of the first sign-in, so the repeated name was recognised after trimming
  // and before any call to the service.
  EXPECT_EQ(SentTo("/director/user/auth"), 1u);

  // A refusal: the service's message, and the upgrade hint comes back.
  session_.registry.AddAccount("v@x.test", "pw");
  // Turned off first, so that true afterwards can be put down to the refused sign-in.
  dash_.ui().SetShowUpgradeProTips(false);
  a = dash_.Post("/account/signin", R"({"username":"v@x.test","password":"wrong"})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "wrong password"));
  EXPECT_TRUE(dash_.ui().showUpgradeProTips());
  // A refused sign-in leaves the account stored earlier in place.
  EXPECT_EQ(StoredCookie(), account.CtrlCookie);
}

TEST_F(AccountRoutes, SignUpChecksThePasswordsFirst) {
  dash_.ui().SetHasPopupRenewUi(true);
  dash_.ui().SetShowUpgradeProTips(false);
  // The two passwords differ, so this answer is made without the service; the count of zero below
  // covers both mismatches.
  Answer a = dash_.Post("/account/signup", R"({"username":"n@x.test","password":"a","password2":"b"})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "password mismatch"));
  EXPECT_TRUE(dash_.ui().showUpgradeProTips());
  // The stored locale picks the language of the dashboard's own message: the same mismatch is
  // answered in English before this line and in Chinese after it.
  Db().SetLocale("zh_CN");
  // "a" against "A" shows that the comparison respects case.
  a = dash_.Post("/account/signup", R"({"username":"n@x.test","password":"a","password2":"A"})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "密码不匹配"));
  EXPECT_EQ(SentTo("/director/user/register"), 0u);

  a = dash_.Post("/account/signup", R"({"username":" n@x.test","password":"a","password2":"a","referee":"ref-9"})");
  EXPECT_EQ(a.body, DashboardEnv::Coded(0));
  auto sent = Sent<path::RegRequest>(Last("/director/user/register"));
  EXPECT_EQ(sent.UserName, " n@x.test");  // as sent
  EXPECT_EQ(sent.Password, "a");
  EXPECT_EQ(sent.DevCookie, session_.device.CtrlCookie);
  EXPECT_EQ(sent.Referee, "ref-9");
  EXPECT_EQ(sent.DevName, host::Hostname());
  EXPECT_EQ(Db().GetUser()->Username, " n@x.test");
  EXPECT_TRUE(IsLogged());
  EXPECT_FALSE(dash_.ui().hasPopupRenewUi());

  a = dash_.Post("/account/signup", R"({"username":" n@x.test","password":"a","password2":"a"})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "user exist"));
}

TEST_F(AccountRoutes, BindPhoneOnlyForTheAnonymousUser) {
  // Left open after the last comma: each post below appends its own verify_code and the closing
  // brace. The number is padded, has a plus sign and repeats the country code, so one input covers
  // all three clean-ups.
  const std::string bind = R"({"country":"86","phone_number":" +8613912345678 ","password":"pw","referee":"r",)";
  Answer a = dash_.Post("/account/signup/bindphone", bind + R"("verify_code":"1357"})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "invalid verify code"));
  // A wrong code leaves the anonymous user stored, which is what allows the second attempt.
  EXPECT_EQ(StoredCookie(), session_.user.CtrlCookie);

  dash_.ui().SetShowUpgradeProTips(false);
  a = dash_.Post("/account/signup/bindphone", bind + R"("verify_code":")" + fixtures::FakeRegistry::kVerifyCode + "\"}");
  EXPECT_EQ(a.body, DashboardEnv::Coded(0));
  auto sent = Sent<path::RegPhoneUserRequest>(Last("/director/user/bind/phone"));
  EXPECT_EQ(sent.Country, "86");
  // " +8613912345678 " loses its blanks, the plus and the leading 86, since the country travels in
  // its own field.
  EXPECT_EQ(sent.PhoneNumber, "13912345678");
  EXPECT_EQ(sent.Password, "pw");
  EXPECT_EQ(sent.VerifyCode, fixtures::FakeRegistry::kVerifyCode);
  EXPECT_EQ(sent.Referee, "r");
  EXPECT_EQ(sent.DevName, host::Hostname());
  // The stored name is the country and the national number joined, 86 and 13912345678, unlike the
  // split form that was sent.
  EXPECT_EQ(Db().GetUser()->Username, "8613912345678");
  EXPECT_EQ(Db().GetUser()->BindStatus, 2);
  EXPECT_TRUE(IsLogged());
  EXPECT_TRUE(dash_.ui().showUpgradeProTips());

  // Now a bound account is stored.
  a = dash_.Post("/account/signup/bindphone", bind + R"("verify_code":"2468"})");
  EXPECT_EQ(a.status, 400);
  // The wrong code and the right one make two. The third post was refused before it reached the
  // service, because the stored user is no longer anonymous.
  EXPECT_EQ(SentTo("/director/user/bind/phone"), 2u);
}

TEST_F(AccountRoutes, VerifyCodeSendsTheNationalNumber) {
  Answer a = dash_.Post("/account/signup/verifycode", R"({"country":"86","phone_number":"8613912345678"})");
  EXPECT_EQ(a.body, DashboardEnv::Coded(0));
  auto sent = Last("/director/user/verify_code");
  // Country 86 is cut from the front of 8613912345678, the same rule as for binding a phone.
  EXPECT_EQ(Sent<path::VerifyCodeRequest>(sent).PhoneNumber, "13912345678");
  // The request has to carry both cookies, the user's first and then the device's, for the service
  // to know who asks.
  EXPECT_EQ(fixtures::CookieHeaders(sent),
            "Cookie_user_c=" + session_.user.CtrlCookie + " Cookie_device_c=" + session_.device.CtrlCookie);
  a = dash_.Post("/account/signup/verifycode", R"({"country":"86","phone_number":" "})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "Invalid Phone Number"));
}

TEST_F(AccountRoutes, SwitchNamesTheAccountByCountryAndNumber) {
  // Maps what a user may type to the one name the service knows. With a country, blanks and a plus
  // go and the country is put in front unless the text starts with it: 13912345678 becomes
  // 8613912345678. "8" does not start with "86", so it becomes "868". Without a country the name
  // is just trimmed.
  struct Case {
    std::string country, username, name;
  } cases[] = {
      {"86", " \\t+8613912345678 ", "8613912345678"},  // a JSON-escaped tab
      {"86", "8613912345678", "8613912345678"},
      {"86", "13912345678", "8613912345678"},
      {"", "  u@x.test ", "u@x.test"},
      {"86", "8", "868"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    // The keys are capitalised here and lower case in the next test; both spellings are accepted.
    Answer a = dash_.Post("/account/switch", R"({"Country":")" + c.country + R"(","Username":")" + c.username +
                                                 R"(","Password":"pw"})");
    // None of these names is registered, so each switch is refused and no account gets stored. The
    // name is therefore read from the recorded request.
    EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "user not exist"));
    auto sent = Sent<path::AuthRequest>(Last("/director/user/switch"));
    EXPECT_EQ(sent.UserName, c.name);
    EXPECT_EQ(sent.LoginVersion, "2.1.0");
  }
}

TEST_F(AccountRoutes, SwitchPastTheDeviceLimitOffersToSignTheDevicesOut) {
  auto account = session_.registry.AddAccount("8613912345678", "pw");
  // The laptop takes the single place that the limit of 1 allows, so this device is one too many.
  session_.registry.SignInDevice("laptop", account.CtrlCookie);
  session_.registry.SetDeviceLimit(1);
  const std::string body = R"({"country":"86","username":"13912345678","password":"pw"})";
  // This refusal has its own code, -2 instead of the usual -1, so a caller can tell it from other
  // failures and offer the sign-out below.
  EXPECT_EQ(dash_.Post("/account/switch", body).body, DashboardEnv::Envelope(-2, "too many devices"));
  EXPECT_EQ(StoredCookie(), session_.user.CtrlCookie);

  // The number is written with a plus and the country here and without them in the switch, yet
  // both must lead to the same account name, or the wrong devices would be signed out.
  Answer a = dash_.Post("/device/all/logout", R"({"country":"86","username":"+8613912345678","password":"pw"})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(0, ""));
  EXPECT_EQ(Sent<path::DeviceLogoutByUserNameRequest>(Last("/director/device/logoutbyusername")).Username,
            "8613912345678");

  dash_.ui().SetShowUpgradeProTips(false);
  dash_.ui().SetHasPopupRenewUi(true);
  // The same body as before now succeeds, because the laptop's place is free.
  EXPECT_EQ(dash_.Post("/account/switch", body).body, DashboardEnv::Coded(0));
  EXPECT_EQ(StoredCookie(), account.CtrlCookie);
  EXPECT_TRUE(IsLogged());
  EXPECT_TRUE(dash_.ui().showUpgradeProTips());
  EXPECT_FALSE(dash_.ui().hasPopupRenewUi());

  // The account now stored.
  EXPECT_EQ(dash_.Post("/account/switch", body).status, 400);
  // One switch refused for the limit and one that worked. The last post was stopped before the
  // service, as its account is the stored one.
  EXPECT_EQ(SentTo("/director/user/switch"), 2u);
}

TEST_F(AccountRoutes, PasswordChangeNeedsAStoredUser) {
  // Even the anonymous user has to go, since the route asks for a stored user of some kind.
  Db().CleanUser();
  Answer a = dash_.Post("/account/password/reset", R"({"oldpasswd":"pw","newpasswd":"pw2"})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "need login"));
  EXPECT_EQ(SentTo("/director/change/password"), 0u);

  auto account = SignedInAccount();
  // The sign-in has just set the flag. Clearing it makes the check below show that the password
  // change sets it again.
  device::SetDevLogged(false);
  // The extra newpasswd2 differs from newpasswd and still does no harm: the route does not compare
  // them.
  a = dash_.Post("/account/password/reset", R"({"oldpasswd":"pw","newpasswd":"pw2","newpasswd2":"ignored"})");
  EXPECT_EQ(a.body, DashboardEnv::Coded(0));
  auto sent = Sent<path::ChangePasswordRequest>(Last("/director/change/password"));
  EXPECT_EQ(sent.UserName, "u@x.test");
  EXPECT_EQ(sent.OldPassword, "pw");
  EXPECT_EQ(sent.NewPassword, "pw2");
  EXPECT_EQ(session_.registry.Password("u@x.test"), "pw2");
  EXPECT_TRUE(IsLogged());
  EXPECT_EQ(StoredCookie(), account.CtrlCookie);

  // "pw" stopped being the password with the change above, so it is now a wrong old password.
  a = dash_.Post("/account/password/reset", R"({"oldpasswd":"pw","newpasswd":"pw3"})");
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "旧密码错误"));
}

TEST_F(AccountRoutes, PasswordResetByMailChecksTheAddressFirst) {
  session_.registry.AddAccount("a@bcd", "pw");
  // The address is checked as typed, without trimming. Two characters after the @ are too few and
  // three are enough, a dot before the @ is refused, and "ab@cd more" passes although it holds a
  // blank. What passes goes to the service, which may still not know the name.
  struct Case {
    std::string email, reply;
    bool sent;
  } cases[] = {
      {"a@bc", DashboardEnv::Envelope(-1, "invaild email"), false},
      {" a@bcd", DashboardEnv::Envelope(-1, "invaild email"), false},
      {"a.b@cde", DashboardEnv::Envelope(-1, "invaild email"), false},
      {"a@bcd", DashboardEnv::Coded(0), true},
      {"ab@cd more", DashboardEnv::Envelope(-1, "user not exist"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    const size_t before = SentTo("/director/user/forget_password");
    EXPECT_EQ(dash_.Post("/account/password/forget", R"({"email":")" + c.email + "\"}").body, c.reply);
    // Fatal, because Last() would otherwise return the request of an earlier case and the name
    // check would mislead.
    ASSERT_EQ(SentTo("/director/user/forget_password"), before + (c.sent ? 1 : 0));
    if (c.sent) EXPECT_EQ(Sent<path::ForgetPasswordRequest>(Last("/director/user/forget_password")).UserName, c.email);
  }
}

TEST_F(AccountRoutes, PasswordResetByPhone) {
  auto account = session_.registry.AddAccount("8613912345678", "pw");
  Answer a = dash_.Post("/account/password/forget/phone", R"({"country":"86","phone_number":"  ","verify_code":"2468"})");
  EXPECT_EQ(a.status, 200);
  // A blank number is answered with 200 and no body at all, not with an error envelope.
  EXPECT_EQ(a.body, "");
  a = dash_.Post("/account/password/forget/phone", R"({"country":"86","phone_number":"139","verify_code":"12345"})");
  EXPECT_EQ(a.body, DashboardEnv::Coded(2009));
  a = dash_.Post("/account/password/forget/phone", R"({"country":"86","phone_number":"13912345678","verify_code":"2468"})",
                 "Locale: en_US\r\n");
  // The Locale header of this one request selects the prepared English answer for code 0.
  EXPECT_EQ(a.body, response::EnglishPrepared().at(0));
  // Three posts but one request: the blank number and the five-digit code were both answered
  // without the service.
  EXPECT_EQ(SentTo("/director/user/forget_password/phone"), 1u);

  a = dash_.Post("/account/password/forget/phone",
                 R"({"country":"86","phone_number":" 13912345678 ","verify_code":"1357","password":"new"})");
  // A code of the right length goes to the service, and its refusal comes back as the message
  // under -1.
  EXPECT_EQ(a.body, DashboardEnv::Envelope(-1, "invalid verify code"));
  a = dash_.Post("/account/password/forget/phone",
                 R"({"country":"86","phone_number":" 13912345678 ","verify_code":"2468","password":"new"})");
  EXPECT_EQ(a.body, DashboardEnv::Coded(0));
  auto sent = Sent<path::ForgetPasswordPhoneRequest>(Last("/director/user/forget_password/phone"));
  EXPECT_EQ(sent.Country, "86");
  EXPECT_EQ(sent.PhoneNumber, "13912345678");
  EXPECT_EQ(sent.VerifyCode, "2468");
  EXPECT_EQ(sent.NewPassword, "new");
  EXPECT_EQ(session_.registry.Password("8613912345678"), "new");
  // The account whose password was reset ends up as the stored one, although this test never posts
  // a sign-in.
  EXPECT_EQ(StoredCookie(), account.CtrlCookie);
}

TEST_F(AccountRoutes, MalformedBodiesReachNoService) {
  struct Route {
    std::string route, key;  // a key of its record that takes a text
  } routes[] = {
      {"/account/signin", "Username"},       {"/account/signup", "Username"},
      {"/account/signup/bindphone", "country"}, {"/account/signup/verifycode", "country"},
      {"/account/switch", "Country"},        {"/account/password/reset", "oldpasswd"},
      {"/account/password/forget", "Email"}, {"/account/password/forget/phone", "country"},
      {"/device/logout", "Cookie"},          {"/device/all/logout", "Country"},
  };
  // Taken once for the whole test; the check at the end shows that none of the posts in between
  // caused a request of any kind.
  const size_t before = service().Requests().size();
  for (const auto& r : routes) {
    // In turn: no text, broken JSON, JSON that is not an object, a second value after the first, a
    // number and an array where a text belongs, and a valid object whose text of 70 * 1024 = 71680
    // characters makes the body too long.
    const std::string bodies[] = {
        "",
        "{",
        "[]",
        "null",
        "\"text\"",
        "{} {}",
        R"({")" + r.key + R"(":1})",
        R"({")" + r.key + R"(":["a"]})",
        R"({")" + r.key + R"(":")" + std::string(70 * 1024, 'a') + "\"}",
    };
    for (const auto& body : bodies) {
      // Cut to 20 characters so that a failure with the longest body does not flood the log.
      SCOPED_TRACE(r.route + " " + body.substr(0, 20));
      Answer a = dash_.Post(r.route, body);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.Field("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.body, kMalformed);
    }
  }
  // Valid JSON this time, but an empty cookie names no device and is refused in the same way.
  EXPECT_EQ(dash_.Post("/device/logout", R"({"name":"laptop","cookie":""})").status, 400);
  EXPECT_EQ(service().Requests().size(), before);
}

TEST_F(AccountRoutes, SignOut) {
  // The device's own anonymous user: nothing to do.
  const size_t before = service().Requests().size();
  // The body is broken JSON and the answer is still 200, so the route does not depend on what it
  // is sent.
  Answer a = dash_.Post("/account/signout", "{");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(service().Requests().size(), before);
  EXPECT_EQ(StoredCookie(), session_.user.CtrlCookie);

  // An account: dropped with its proxy list, the anonymous user back.
  SignedInAccount();
  // Stored so that its absence after the sign-out means it was removed, not that it never existed.
  Db().SaveUserProxyInfo({});
  dash_.ui().SetShowUpgradeProTips(false);
  dash_.ui().SetHasPopupRenewUi(true);
  a = dash_.Post("/account/signout");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(StoredCookie(), session_.user.CtrlCookie);
  EXPECT_FALSE(Db().GetUserProxyInfo());
  EXPECT_TRUE(IsLogged());
  EXPECT_TRUE(dash_.ui().showUpgradeProTips());
  EXPECT_FALSE(dash_.ui().hasPopupRenewUi());
  // The anonymous user comes back through a sign-in of the device at the service, which is why a
  // sign-out needs the service to finish.
  auto anonymous = Sent<path::AuthRequest>(Last("/director/user/device/auth"));
  EXPECT_EQ(anonymous.DevName, host::Hostname());
  EXPECT_EQ(anonymous.LoginVersion, "2.1.0");
}

TEST_F(AccountRoutes, SignOutWhoseAnonymousSignInFailsLeavesNoUser) {
  SignedInAccount();
  dash_.ui().SetShowUpgradeProTips(false);
  dash_.ui().SetHasPopupRenewUi(true);
  // Has to come after SignedInAccount(), which itself needs a working service.
  session_.registry.SetDown(true);
  fixtures::LogCapture logs;
  Answer a = dash_.Post("/account/signout");
  EXPECT_EQ(a.status, 200);
  // The page gets the same empty 200 as after a good sign-out; the failure shows in the log and in
  // the missing user.
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(Db().GetUser());
  EXPECT_FALSE(IsLogged());
  // Both hint flags keep the values set above. They change when the anonymous sign-in succeeds,
  // not when the account is dropped.
  EXPECT_FALSE(dash_.ui().showUpgradeProTips());
  EXPECT_TRUE(dash_.ui().hasPopupRenewUi());
  EXPECT_TRUE(logs.Contains("accountSignOut - DirectorAnonymousUserAuth - error"));
}

TEST_F(AccountRoutes, NameReferralCodeAndRemainingTime) {
  const std::string anonymous = session_.user.CtrlCookie;
  // The anonymous user is stored but has no name, hence the empty text. "Unregistered user"
  // further down is for when no user is stored.
  EXPECT_EQ(dash_.Post("/account/username").body, "{\"code\":0,\"msg\":\"\",\"data\":{\"username\":\"\"}}\n");
  Answer code = dash_.Post("/account/code");
  EXPECT_EQ(code.Field("Content-Type"), "text/plain; charset=utf-8");
  // This route answers with a bare object: no code, msg or data around it and no newline at the
  // end.
  EXPECT_EQ(code.body, "{\"account_code\":\"" + session_.user.Refcode + "\"}");
  Db().CleanUser();
  EXPECT_EQ(dash_.Post("/account/username").body,
            "{\"code\":0,\"msg\":\"\",\"data\":{\"username\":\"Unregistered user\"}}\n");
  EXPECT_EQ(dash_.Post("/account/code").body, "{\"account_code\":\"\"}");

  // Puts back the user removed above, as the paid time asked for next belongs to that user.
  Db().SaveUser(session_.user);
  // 2 days, 3 hours, 4 minutes and 30 seconds from now. The spare 30 seconds keep a slow run from
  // changing the minutes. The traffic left is 5000 - 1000 = 4000.
  session_.registry.SetUserState(anonymous, FromNow(2 * 86400 + 3 * 3600 + 4 * 60 + 30), 5000, 1000);
  auto e = Data(dash_.Post("/expiration"));
  EXPECT_EQ(e.at("account_day").as_int64(), 2);
  EXPECT_EQ(e.at("account_hour").as_int64(), 3);
  EXPECT_EQ(e.at("account_min").as_int64(), 4);
  // Accepts 28 to 30, as a second or two may pass before the answer is made.
  EXPECT_NEAR(e.at("account_sec").as_int64(), 29, 1);
  EXPECT_EQ(e.at("user_free_flow").as_int64(), 4000);
  EXPECT_TRUE(e.at("is_vip").as_bool());
  // The date depends on the clock and the time zone of the machine, so its form is checked and not
  // its value.
  EXPECT_TRUE(std::regex_match(std::string(Data(dash_.Post("/expiration/date")).at("end_date").as_string()),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));

  // The polls above filled the cache; without this the expired state set next would not be seen.
  ctrl::ClearCacheUserInfo();
  session_.registry.SetUserState(anonymous, FromNow(-60), 0, 0);
  EXPECT_EQ(dash_.Post("/expiration").body,
            "{\"code\":0,\"msg\":\"\",\"data\":{\"account_day\":0,\"account_hour\":0,\"account_min\":0,"
            "\"account_sec\":0,\"user_free_flow\":0,\"is_vip\":false}}\n");
  EXPECT_EQ(Data(dash_.Post("/expiration/date")).at("end_date").as_string(), "Expired");
}

TEST(PaidTime, SplitsAndEndDates) {
  // 90061 is 86400 + 3600 + 60 + 1, so each part is 1, and 86399 is the last second before a full
  // day. Zero and negative times give four zeros, never negative parts.
  struct Case {
    int64_t seconds;
    PaidTimeParts parts;
  } cases[] = {
      {0, {}}, {-5, {}}, {1, {0, 0, 0, 1}}, {86400, {1, 0, 0, 0}}, {90061, {1, 1, 1, 1}}, {86399, {0, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    auto p = SplitPaidTime(c.seconds);
    EXPECT_EQ(std::vector<int64_t>({p.day, p.hour, p.min, p.sec}),
              std::vector<int64_t>({c.parts.day, c.parts.hour, c.parts.min, c.parts.sec}))
        << c.seconds;
  }
  // The expected text is built with the machine's own time zone, as EndDate gives local time, so
  // the test holds in any zone.
  std::time_t end = 1'700'000'000 + 3600;
  std::tm tm{};
  ASSERT_TRUE(localtime_r(&end, &tm));
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(EndDate(1'700'000'000, 3600), want);
}

// The account-state routes, as the pages poll them.
class AccountState : public AccountRoutes {
 protected:
  // The stored user's paid time and traffic at the service, and no cached
  // answer.
  void SetState(int64_t seconds, uint64_t free_flow) {
    session_.registry.SetUserState(session_.user.CtrlCookie, FromNow(seconds), free_flow, 0);
    // Dropped after the new state is set, so the next poll has to fetch it.
    ctrl::ClearCacheUserInfo();
  }
  boost::json::object Info() { return Data(dash_.Post("/account/info")); }
  boost::json::object IsVip() { return Data(dash_.Post("/account/isvip")); }
};

TEST_F(AccountState, InfoKeysAndPaidTimeParts) {
  SetState(30 * 86400 + 2 * 3600 + 3 * 60 + 30, 0);
  dash_.client.pac_tip = true;
  dash_.ui().SetHasPopupRenewUi(true);
  auto info = Info();
  std::vector<std::string> keys;
  // A Boost.JSON object keeps its keys in the order they were parsed, so this comparison fixes the
  // order of the keys as well as their names.
  for (const auto& kv : info) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"is_vip", "speed_limit", "user_free_flow", "exp_time", "need_show_tips",
                                            "end_date", "is_enabled", "need_refresh", "has_popup_renew_box",
                                            "show_pac", "is_paid", "show_paid_tip", "account_day", "account_hour",
                                            "account_min", "account_sec"}));
  EXPECT_TRUE(info.at("is_vip").as_bool());
  EXPECT_FALSE(info.at("speed_limit").as_bool());
  EXPECT_TRUE(info.at("is_enabled").as_bool());
  EXPECT_FALSE(info.at("need_show_tips").as_bool());
  EXPECT_TRUE(info.at("has_popup_renew_box").as_bool());
  EXPECT_TRUE(info.at("show_pac").as_bool());
  EXPECT_FALSE(info.at("is_paid").as_bool());
  EXPECT_EQ(info.at("account_day").as_int64(), 30);
  EXPECT_EQ(info.at("account_hour").as_int64(), 2);
  EXPECT_EQ(info.at("account_min").as_int64(), 3);
  EXPECT_NEAR(info.at("account_sec").as_int64(), 29, 1);
  // Reading the info also records the paid time as the reference that the next test's tip is
  // measured against.
  EXPECT_EQ(info.at("exp_time").as_int64(), dash_.ui().lastExpirationTime());
  dash_.ui().SetPaid(true);
  EXPECT_TRUE(Info().at("is_paid").as_bool());
}

TEST_F(AccountState, PaidTipOnARiseOnly) {
  dash_.ui().SetShowPaidTip(false);  // the page closed the notice
  SetState(86400, 0);
  // The first answer with paid time raises no tip by itself.
  EXPECT_FALSE(Info().at("show_paid_tip").as_bool());
  SetState(30 * 86400, 0);  // a payment arrived
  EXPECT_TRUE(Info().at("show_paid_tip").as_bool());
  const int64_t reference = dash_.ui().lastExpirationTime();
  // The rise moved the reference to the new value, about 30 * 86400 = 2592000 seconds.
  EXPECT_NEAR(reference, 30 * 86400, 2);

  dash_.ui().SetShowPaidTip(false);
  SetState(10 * 86400, 0);  // falls: nothing new
  EXPECT_FALSE(Info().at("show_paid_tip").as_bool());
  // A fall to 10 days leaves the reference at 30.
  EXPECT_EQ(dash_.ui().lastExpirationTime(), reference);
  // With the flag on, the tip is shown although the paid time did not rise: the rise turns the
  // flag on, and the flag decides.
  dash_.ui().SetShowPaidTip(true);
  EXPECT_TRUE(Info().at("show_paid_tip").as_bool());

  // Without paid time the tip is not shown, whatever the flag.
  SetState(-60, 100);
  EXPECT_FALSE(Info().at("show_paid_tip").as_bool());
}

TEST_F(AccountState, UpgradeTipForAFreeUserWithoutTraffic) {
  SetState(-60, 0);
  auto info = Info();
  EXPECT_TRUE(info.at("need_show_tips").as_bool());
  EXPECT_TRUE(info.at("speed_limit").as_bool());
  EXPECT_FALSE(info.at("is_vip").as_bool());
  // exp_time stays negative for an expired user, while the day, hour, minute and second parts stop
  // at zero.
  EXPECT_LT(info.at("exp_time").as_int64(), 0);
  EXPECT_EQ(info.at("end_date").as_string(), "Expired");
  EXPECT_EQ(info.at("account_day").as_int64(), 0);
  // Both routes read the same flag, so the hint is due in both until the page reports it shown,
  // and then in neither.
  EXPECT_TRUE(IsVip().at("need_show_tips").as_bool());

  // The page reports the hint shown.
  EXPECT_EQ(dash_.Post("/client/showed/upgrade_tip").status, 200);
  EXPECT_FALSE(Info().at("need_show_tips").as_bool());
  EXPECT_FALSE(IsVip().at("need_show_tips").as_bool());

  // Free traffic left re-arms it for when the traffic is used up.
  SetState(-60, 1000);
  EXPECT_FALSE(IsVip().at("need_show_tips").as_bool());
  // The isvip poll alone does not re-arm the hint. The info poll below does, and its own answer
  // still says false because there is traffic left.
  EXPECT_FALSE(dash_.ui().showUpgradeProTips());
  info = Info();
  EXPECT_FALSE(info.at("need_show_tips").as_bool());
  EXPECT_EQ(info.at("user_free_flow").as_int64(), 1000);
  EXPECT_TRUE(dash_.ui().showUpgradeProTips());
}

TEST_F(AccountState, FailuresNeverAnswerAnErrorCode) {
  // The answer for a state that could not be learned: every value is neutral and need_refresh asks
  // the page to try again. It says is_enabled false as well, so the page must look at need_refresh
  // first.
  const std::string refresh =
      R"({"is_vip":false,"speed_limit":false,"user_free_flow":0,"exp_time":0,"need_show_tips":false,"end_date":"",)"
      R"("is_enabled":false,"need_refresh":true})";
  // A service out of reach or a refused cookie asks for a refresh. Any other refusal is taken as
  // an answer, namely a free user without traffic, so the upgrade hint is due.
  struct Case {
    const char* label;
    Reply info;
    std::string isvip;  // the data of /account/isvip
    bool recovers;      // session recovery re-registers the device
  } cases[] = {
      {"unreachable", Reply::Status(503), refresh, false},
      {"cookie refused", Reply::Envelope(1000, "not auth"), refresh, true},
      {"other refusal", Reply::Envelope(1005, "user not exist"),
       R"({"is_vip":false,"speed_limit":true,"user_free_flow":0,"exp_time":0,"need_show_tips":true,)"
       R"("end_date":"Expired","is_enabled":true,"need_refresh":false})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().On("/director/user/info", c.info);
    ctrl::ClearCacheUserInfo();
    // Earlier cases may have re-registered the device already, so recovery is judged by growth and
    // not by the total.
    const size_t reauths = SentTo("/director/device/reauth");
    Answer a = dash_.Post("/account/isvip");
    EXPECT_EQ(a.body, "{\"code\":0,\"msg\":\"\",\"data\":" + c.isvip + "}\n");
    EXPECT_EQ(SentTo("/director/device/reauth") > reauths, c.recovers);
    auto info = Info();
    EXPECT_EQ(info.at("need_refresh").as_bool(), c.isvip == refresh);
    // The keys that info adds to isvip are all false as well when a refresh is asked for.
    if (c.isvip == refresh) {
      for (const char* key : {"has_popup_renew_box", "show_pac", "is_paid", "show_paid_tip"}) {
        EXPECT_FALSE(info.at(key).as_bool()) << key;
      }
    }
  }
  // None of the failures may stop the client, even though the refresh answer says is_enabled
  // false; that is kept for an account the service reports as disabled.
  EXPECT_EQ(dash_.client.stops, 0);
}

// The backend's stop, reached from a disabled account's state query, waits
// until the page has its answer.
TEST(AccountDisabled, StopsAConnectedBackendAfterTheReply) {
  fixtures::BackendEnv env;
  auto backend = Backend::New(env.client);
  // Start returns an error, so false means that it started.
  ASSERT_FALSE(backend->Start(env.Args()));
  ASSERT_TRUE(env.WaitState(state::StateConnected));
  DashboardEnv dash(env.session);
  Latch answered;
  std::atomic<bool> stopped_after_answer{false};
  // Holds the stop until the test has read the answer. If the reply waited for the stop, the two
  // would block each other, the wait would time out and the flag would stay false. The flag is set
  // before Stop(), so it is ready once StateStopped is seen.
  dash.client.OnStop([&] {
    stopped_after_answer = answered.WaitFor(10s);
    backend->Stop();
  });
  env.session.registry.SetEnabled(env.session.user.CtrlCookie, false);
  const std::string disabled =
      R"({"is_vip":false,"speed_limit":false,"user_free_flow":0,"exp_time":0,"need_show_tips":false,"end_date":"",)"
      R"("is_enabled":false,"need_refresh":false})";

  for (const char* route : {"/account/isvip", "/account/info"}) {
    SCOPED_TRACE(route);
    // The poll for each route has to ask the service again to find the account disabled.
    ctrl::ClearCacheUserInfo();
    // A plain connection lets the test read the reply as it arrives, while the stop is still held
    // back.
    auto conn = net::DialTcp("127.0.0.1:" + std::to_string(dash.port()), 5s);
    ASSERT_TRUE(conn);
    (void)(*conn)->SetDeadline(After(10s));
    ASSERT_FALSE(net::WriteAll(**conn, net::AsBytes(dash.PostRequest(route, ""))));
    std::string got;
    uint8_t buf[4096];
    // Needs both marks: /account/info has more keys after need_refresh, so the end of the object
    // must be seen too. Bytes that come with an error are kept before the loop ends.
    while (got.find("\"need_refresh\":false") == std::string::npos || got.find("}}\n") == std::string::npos) {
      auto r = (*conn)->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    answered.Close();
    EXPECT_NE(got.find("\"is_enabled\":false"), std::string::npos) << got;
    // The full text includes the closing brace, so it fits isvip alone; info goes on with its own
    // keys.
    if (std::string(route) == "/account/isvip") {
      EXPECT_NE(got.find(disabled), std::string::npos) << got;
    }
    (void)(*conn)->Close();
    ASSERT_TRUE(env.WaitState(state::StateStopped));
    EXPECT_TRUE(stopped_after_answer);
    // Connected again for the next route.
    ASSERT_FALSE(backend->Start(env.Args()));
    ASSERT_TRUE(env.WaitState(state::StateConnected));
  }
  // One stop for each route, so a single poll does not stop the backend twice.
  EXPECT_EQ(dash.client.stops, 2);
  backend.reset();
}

// Each locked route reaches the service one request at a time; the sign-up,
// which has no lock, does not wait for another.
TEST_F(AccountRoutes, LockedRoutesCallTheServiceOneAtATime) {
  // Two callers post the same body at once, and the highest number of requests seen together at
  // the service tells whether the route has a lock.
  struct Case {
    std::string route, path, body;
    int most;  // requests at the service at once
  } cases[] = {
      {"/account/signin", "/director/user/auth", R"({"username":"x@y.test","password":"pw"})", 1},
      {"/account/switch", "/director/user/switch", R"({"username":"x@y.test","password":"pw"})", 1},
      {"/account/signup/bindphone", "/director/user/bind/phone", R"({"country":"86","phone_number":"139"})", 1},
      {"/account/signup", "/director/user/register", R"({"username":"x@y.test","password":"a","password2":"a"})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    struct Gauge {
      std::mutex mu;
      std::condition_variable cv;
      int now = 0, most = 0;
    };
    // Shared with the handler, which the service may keep beyond this turn of the loop.
    auto gauge = std::make_shared<Gauge>();
    // Each request stays until a second one arrives, or 300 ms.
    service().On(c.path, [gauge](const fixtures::RecordedRequest&) {
      // wait_for releases the mutex while it waits, so a second request can get in and be counted.
      std::unique_lock lk(gauge->mu);
      // Recorded before waiting, so the peak stays right even if the second request leaves before
      // the first one wakes; the first then just waits out its 300 ms.
      gauge->most = std::max(gauge->most, ++gauge->now);
      gauge->cv.notify_all();
      gauge->cv.wait_for(lk, 300ms, [&] { return gauge->now >= 2; });
      --gauge->now;
      // A refusal on purpose: after a success the account would be stored, and the second sign-in
      // or switch would get a 400 without reaching the service.
      return Reply::Envelope(1005, "user not exist");
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&] { EXPECT_EQ(dash_.Post(c.route, c.body).body, DashboardEnv::Envelope(-1, "user not exist")); });
    }
    // Joined before the peak is read, and before c and the gauge go out of scope.
    for (auto& t : callers) t.join();
    EXPECT_EQ(gauge->most, c.most);
  }
}

}  // namespace
}  // namespace qv::quendarvale
