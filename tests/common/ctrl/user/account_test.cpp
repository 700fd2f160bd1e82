// test-labels: unit
#include "common/ctrl/user/account.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/ctrl/user/session.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_registry.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl {
namespace {

using fixtures::CtrlEnv;
using fixtures::DescribeError;
using fixtures::Reply;

// Checks the account calls against canned replies and, at the end, against a registry that keeps
// accounts. RecordCalls lists the five calls that return a user record, so that tests can run them
// through the same replies. PrimeCache loads the user info cache first; counting requests to kInfo
// afterwards tells whether a call cleared it, since a cleared cache forces a second request. Calls
// that need a device try to register one if none is stored. Record, Flag and Reset turn the three
// kinds of result into text.
constexpr char kInfo[] = "/director/user/info";

clientdb::ClientDB& Db() { return clientdb::GetClientDB(); }

std::string Record(const Result<std::optional<path::RegUser>>& r) {
  if (!r) return DescribeError(r.error());
  return *r ? "user " + (*r)->Username : "no user";
}

// The error is printed even when ok is true, because these calls hand back the service's code and
// message on success too. Callers must therefore go by ok, not by the presence of an error.
std::string Flag(const FlagResult& f) { return (f.ok ? "ok " : "not ok ") + DescribeError(f.err); }

std::string Reset(const PhoneResetResult& r) {
  return (r.ok ? "ok " : "not ok ") + (r.user ? "user " + r.user->Username : "no user") + " " + DescribeError(r.err);
}

// One user record call with the traits the tests branch on: clears_cache says whether its success
// drops the cached user info, needs_device whether it stops when no device can be had.
struct RecordCallCase {
  const char* name;
  const char* path;
  bool clears_cache;
  bool needs_device;
  std::function<Result<std::optional<path::RegUser>>()> call;
};

// The expected request bodies further down repeat these arguments, so a change to one needs the
// other. Change password is the exception in both traits: it neither clears the cache nor needs a
// device.
std::vector<RecordCallCase> RecordCalls() {
  return {
      {"register", "/director/user/register", true, true,
       [] { return DirectorUserRegister("a@b.test", "pw-1", "ref", "desk"); }},
      {"bind phone", "/director/user/bind/phone", true, true,
       [] { return DirectorBindPhoneUser("86", "13800000000", "pw-1", "code-9", "ref", "desk"); }},
      {"auth", "/director/user/auth", true, true, [] { return DirectorAuth("a@b.test", "pw-1", "desk", "2.1.0"); }},
      {"switch", "/director/user/switch", true, true,
       [] { return DirectorAccountSwitch("a@b.test", "pw-1", "desk", "2.1.0"); }},
      {"change password", "/director/change/password", false, false,
       [] { return DirectorChangePassword({"a@b.test", "pw-1", "pw-2"}); }},
  };
}

// A stored device and user, and the process's user info cached.
void PrimeCache(CtrlEnv& env) {
  CtrlEnv::StoreUserAndDevice();
  env.service().On(kInfo, Reply::Envelope(0, "", "{}"));
  // The cache belongs to the process, so whatever an earlier environment left in it must go before
  // the next call is sure to send a request.
  ClearCacheUserInfo();
  // A failure here returns from this helper alone; the calling test goes on.
  ASSERT_TRUE(DirectorUserInfo());
}

TEST(AccountCalls, RequestBodiesAndCookies) {
  CtrlEnv env;
  CtrlEnv::StoreUserAndDevice();
  // Ends up as partner in the auth and switch bodies, though neither call takes it as an argument.
  Db().SaveParnter("partner-7");
  const std::string user = "{\"User\":{\"username\":\"a@b.test\"}}";
  for (const char* p : {"/director/user/register", "/director/user/bind/phone", "/director/user/auth",
                        "/director/user/switch", "/director/user/verify_code", "/director/user/forget_password",
                        "/director/user/forget_password/phone", "/director/change/password"}) {
    env.service().On(p, Reply::Envelope(0, "", user));
  }
  fixtures::LogCapture logs;
  for (const auto& c : RecordCalls()) EXPECT_EQ(Record(c.call()), "user a@b.test") << c.name;
  EXPECT_EQ(Flag(DirectorGetVerifyCode("86", "13800000000")), "ok server 0 ");
  EXPECT_EQ(Flag(DirectorForgetPassword("a@b.test")), "ok server 0 ");
  EXPECT_EQ(Reset(DirectorForgetPasswordPhone("86", "13800000000", "code-9", "pw-3")), "ok user a@b.test server 0 ");

  // Auth and switch send the same body; they differ in path and in that the switch adds cookies.
  const std::string sign_in = "{\"user_name\":\"a@b.test\",\"password\":\"pw-1\",\"dev_id\":{\"Type\":\"device_c\","
                              "\"Value\":\"dc\"},\"dev_name\":\"desk\",\"partner\":\"partner-7\",\"login_ip\":\"\","
                              "\"login_version\":\"2.1.0\"}";
  struct Want {
    const char* path;
    std::string body;
    bool cookies;
  };
  // Registration names the device in its body as dev_cookie and sends no cookie headers; binding a
  // phone does the reverse.
  const Want wants[] = {
      {"/director/user/register",
       "{\"user_name\":\"a@b.test\",\"password\":\"pw-1\",\"dev_cookie\":\"dc\",\"referee\":\"ref\",\"dev_name\":\"desk\"}",
       false},
      {"/director/user/bind/phone",
       "{\"country\":\"86\",\"phone_number\":\"13800000000\",\"password\":\"pw-1\",\"verify_code\":\"code-9\","
       "\"referee\":\"ref\",\"dev_name\":\"desk\"}",
       true},
      {"/director/user/auth", sign_in, false},
      {"/director/user/switch", sign_in, true},
      {"/director/user/verify_code", "{\"country\":\"86\",\"phone_number\":\"13800000000\"}", true},
      {"/director/user/forget_password", "{\"user_name\":\"a@b.test\"}", false},
      {"/director/user/forget_password/phone",
       "{\"country\":\"86\",\"phone_number\":\"13800000000\",\"verify_code\":\"code-9\",\"new_password\":\"pw-3\"}",
       true},
      {"/director/change/password",
       "{\"user_name\":\"a@b.test\",\"old_password\":\"pw-1\",\"new_password\":\"pw-2\"}", false},
  };
  for (const auto& w : wants) {
    auto r = env.OnlyRequest(w.path);
    EXPECT_EQ(r.body, w.body) << w.path;
    EXPECT_EQ(fixtures::CookieHeaders(r), w.cookies ? "Cookie_user_c=uc Cookie_device_c=dc" : "") << w.path;
  }
  // The last name is not one of the functions called here: names in the log need not match them.
  for (const char* name : {"ctrl::DirectorUserRegister", "ctrl::DirectorBindPhoneUser", "ctrl::DirectorAuth",
                           "ctrl::DirectorAccountSwitch", "ctrl::DirectorGetVerifyCode", "ctrl::DirectorForgetPassword",
                           "ctrl::DirectorForgetPasswordPhone", "ctrl::DirectorPasswordReset"}) {
    EXPECT_TRUE(logs.Contains(name)) << name;
  }
  // The two cookie values are searched with their quotes, since the bare letters could turn up
  // inside other words.
  for (const char* secret : {"pw-1", "pw-2", "pw-3", "code-9", "\"dc\"", "\"uc\""}) {
    EXPECT_FALSE(logs.Contains(secret)) << secret;
  }
}

TEST(AccountCalls, RecordDecodingAndCache) {
  struct Case {
    Reply reply;
    std::string want;
    bool success;  // clears the cache when the call does
  };
  // Success is about the reply, not about a record: a null User, or NoData with code 0, gives "no
  // user" and still clears the cache. The key is accepted as User or user. An envelope without a
  // data argument fails even with code 0.
  const Case cases[] = {
      {Reply::Envelope(0, "", "{\"User\":{\"username\":\"n\"}}"), "user n", true},
      {Reply::Envelope(0, "", "{\"user\":{\"username\":\"lower\"}}"), "user lower", true},
      {Reply::NoData(0, ""), "no user", true},
      {Reply::Envelope(0, "", "{\"User\":null}"), "no user", true},
      {Reply::Envelope(0, ""), "local I_ERR_REP_FAILED", false},
      {Reply::Envelope(2001, "invalid request params"), "server 2001 invalid request params", false},
      {Reply::Raw("<html>"), "local I_ERR_REP_FAILED", false},
      {Reply::Status(404), "local I_ERR_REQ_FAILED", false},
  };
  for (const auto& call : RecordCalls()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(call.name) + " " + c.reply.body);
      CtrlEnv env;
      PrimeCache(env);
      env.service().On(call.path, c.reply);
      EXPECT_EQ(Record(call.call()), c.want);
      // The stored user must not be replaced by the returned record. Just the first row returns
      // the name n, so that row is the one that tests this.
      EXPECT_FALSE(Db().GetUser().value().Username == "n");
      // Priming made the first request, and this call makes a second if the cache was cleared.
      // Register with code 0 therefore gives 2, while register with code 2001, or a successful
      // password change, leaves 1.
      ASSERT_TRUE(DirectorUserInfo());
      EXPECT_EQ(env.service().RequestsTo(kInfo).size(), c.success && call.clears_cache ? 2u : 1u);
    }
  }
}

TEST(AccountCalls, WithoutADeviceNothingIsSent) {
  for (const auto& call : RecordCalls()) {
    if (!call.needs_device) continue;
    // Two ways to end without a device: the registration request fails, or it succeeds with a
    // reply that holds none.
    for (bool registration_answers : {false, true}) {
      SCOPED_TRACE(std::string(call.name) + (registration_answers ? " no device in reply" : " registration fails"));
      CtrlEnv env;
      Db().SetDevName("desk");
      env.service().On("/director/device/auth",
                       registration_answers ? Reply::Envelope(0, "", "{}") : Reply::Status(404));
      // A usable answer is ready, so a request that did go out would give a user and not the
      // expected error.
      env.service().On(call.path, Reply::Envelope(0, "", "{\"User\":{}}"));
      EXPECT_EQ(Record(call.call()), "local I_ERR_INVAILD_DEV_COOKIE");
      EXPECT_TRUE(env.service().RequestsTo(call.path).empty());
      EXPECT_FALSE(Db().GetDeivce());
    }
  }
}

TEST(AccountCalls, FlagCallsCarryTheServicesAnswerEvenOnSuccess) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // Once the envelope is read, ok follows the code: 0 passes with or without data, and 2005 fails
  // even though data came.
  const Case cases[] = {
      {Reply::Envelope(0, "success"), "ok server 0 success"},
      {Reply::NoData(0, "success"), "ok server 0 success"},
      {Reply::Envelope(2005, "invalid email", "{\"x\":1}"), "not ok server 2005 invalid email"},
      {Reply::Raw("x"), "not ok local I_ERR_REP_FAILED"},
      {Reply::Status(500), "not ok local I_ERR_REQ_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    CtrlEnv env;
    env.service().On("/director/user/verify_code", c.reply);
    env.service().On("/director/user/forget_password", c.reply);
    EXPECT_EQ(Flag(DirectorGetVerifyCode("86", "1")), c.want);
    EXPECT_EQ(Flag(DirectorForgetPassword("a@b.test")), c.want);
  }
}

TEST(AccountCalls, PhoneResetTakesTheRecordWhateverTheCode) {
  struct Case {
    Reply reply;
    std::string want;
    bool clears;
  };
  // ok follows the code, while clearing follows whether the record could be read. Code 2009 with a
  // record is not ok, yet it returns the user and clears the cache; Envelope(0, "x") is ok, yet it
  // keeps the cache. NoData reads as no record and clears.
  const Case cases[] = {
      {Reply::Envelope(0, "", "{\"User\":{\"username\":\"p\"}}"), "ok user p server 0 ", true},
      {Reply::Envelope(2009, "invalid verify code", "{\"User\":{\"username\":\"p\"}}"),
       "not ok user p server 2009 invalid verify code", true},
      {Reply::NoData(1005, "user not exist"), "not ok no user server 1005 user not exist", true},
      {Reply::Envelope(0, "x"), "ok no user server 0 x", false},
      {Reply::Raw("x"), "not ok no user local I_ERR_REP_FAILED", false},
      {Reply::Status(404), "not ok no user local I_ERR_REQ_FAILED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    CtrlEnv env;
    PrimeCache(env);
    env.service().On("/director/user/forget_password/phone", c.reply);
    EXPECT_EQ(Reset(DirectorForgetPasswordPhone("86", "1", "c", "pw")), c.want);
    ASSERT_TRUE(DirectorUserInfo());
    EXPECT_EQ(env.service().RequestsTo(kInfo).size(), c.clears ? 2u : 1u);
  }
}

// Against the stateful registry: the calls' answers follow the accounts.
TEST(AccountCalls, AccountLifecycle) {
  CtrlEnv env;
  fixtures::FakeRegistry registry(env.service());
  Db().SetDevName("desk");
  // The order of the steps matters. No device is stored yet, so this call registers one, and the
  // account it creates with the password "first" is what the next steps use; the refused second
  // registration must leave that password in place.
  EXPECT_EQ(Record(DirectorUserRegister("a@b.test", "first", "", "desk")), "user a@b.test");
  EXPECT_EQ(Record(DirectorUserRegister("a@b.test", "again", "", "desk")), "server 1006 user exist");
  EXPECT_EQ(Record(DirectorAuth("a@b.test", "wrong", "desk", "2.1.0")), "server 1003 wrong password");
  EXPECT_EQ(Record(DirectorAuth("nobody@b.test", "x", "desk", "2.1.0")), "server 1005 user not exist");
  EXPECT_EQ(Record(DirectorAuth("a@b.test", "first", "desk", "2.1.0")), "user a@b.test");
  EXPECT_EQ(Record(DirectorChangePassword({"a@b.test", "wrong", "second"})), "server 1011 旧密码错误");
  // From here the password is "second", which the account switch below relies on.
  EXPECT_EQ(Record(DirectorChangePassword({"a@b.test", "first", "second"})), "user a@b.test");
  EXPECT_EQ(Record(DirectorAccountSwitch("a@b.test", "second", "desk", "2.1.0")), "user a@b.test");
  EXPECT_EQ(Flag(DirectorForgetPassword("a@b.test")), "ok server 0 success");
  EXPECT_EQ(Flag(DirectorForgetPassword("nobody@b.test")), "not ok server 1005 user not exist");

  EXPECT_EQ(Record(DirectorBindPhoneUser("86", "139", "pw", "bad", "", "desk")), "server 2009 invalid verify code");
  // The account's name is the country code and the number joined: 86 and 139 give 86139.
  EXPECT_EQ(Record(DirectorBindPhoneUser("86", "139", "pw", fixtures::FakeRegistry::kVerifyCode, "", "desk")),
            "user 86139");
  EXPECT_EQ(Reset(DirectorForgetPasswordPhone("86", "139", fixtures::FakeRegistry::kVerifyCode, "pw-new")),
            "ok user 86139 server 0 ");
  EXPECT_EQ(registry.Password("86139"), "pw-new");
  // Only the registration stored anything.
  EXPECT_FALSE(Db().GetUser());
  EXPECT_TRUE(Db().GetDeivce());
  // The later calls that need a device found the stored one, so a single registration served the
  // whole sequence.
  EXPECT_EQ(env.service().RequestsTo("/director/device/auth").size(), 1u);
}

}  // namespace
}  // namespace qv::ctrl
