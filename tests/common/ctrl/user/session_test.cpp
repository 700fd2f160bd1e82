// test-labels: unit tsan
#include "common/ctrl/user/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/utils/client-db/client_db.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_env.h"
#include "fixtures/fake_registry.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl {
namespace {

using namespace std::chrono_literals;
using fixtures::CtrlEnv;
using fixtures::DescribeError;
using fixtures::FakeRegistry;
using fixtures::Reply;

constexpr char kAnonymous[] = "/director/user/device/auth";
constexpr char kVerify[] = "/director/user/verify";
constexpr char kRecord[] = "/director/user/login_record";
constexpr char kInfo[] = "/director/user/info";
constexpr char kDeviceAuth[] = "/director/device/auth";

// Tests seed and read records through the accessor itself, so what a session is expected to find
// must be saved here before the call under test.
clientdb::ClientDB& Db() { return clientdb::GetClientDB(); }

// Moves the session's clock by whole seconds.
struct FakeClock {
  // One env object is shared between this clock and the options it hands out, so advancing the
  // clock also moves time for a session that is already built.
  std::shared_ptr<fixtures::FakeEnv> env = std::make_shared<fixtures::FakeEnv>();
  UserSession::Options Options() { return {env}; }
  int64_t Now() { return env->UnixNow(); }
  void operator+=(int64_t seconds) { env->clock.Advance(std::chrono::seconds(seconds)); }
};

using fixtures::SignedInDevice;

TEST(UserInfoCache, FreshForTwentySecondsAndCleared) {
  SignedInDevice s;
  FakeClock clock;
  UserSession session(clock.Options());
  // Counting from here keeps requests made while the fixture signed in out of the totals below.
  size_t base = s.Sent(kInfo);
  // Within a step the clock moves first, then the cache is cleared, then the call is made.
  // `requests` is the running total since `base`, not the number this step adds: the last step
  // moves from 19 s to 21 s after the second store and so brings the total from 2 to 3.
  struct Step {
    int64_t advance;
    bool clear;
    size_t requests;
  };
  // Stored at t=0: 5 s later from the cache; a clear makes the next call
  // ask (t=5 stored again); 19 s after that still cached; at 21 s asked.
  for (Step st : {Step{0, false, 1}, Step{5, false, 1}, Step{0, true, 2}, Step{19, false, 2}, Step{2, false, 3}}) {
    clock += st.advance;
    if (st.clear) session.ClearCacheUserInfo();
    auto info = session.DirectorUserInfo();
    ASSERT_TRUE(info) << info.error().Text();
    ASSERT_TRUE(info->User);
    EXPECT_EQ(info->User->CtrlCookie, s.user.CtrlCookie);
    EXPECT_EQ(s.Sent(kInfo) - base, st.requests);
  }
  // The request has no payload of its own, so its body is the JSON literal null; who is asking
  // travels in the two cookies checked next.
  auto sent = s.env.service().RequestsTo(kInfo).back();
  EXPECT_EQ(sent.body, "null");
  EXPECT_EQ(fixtures::CookieHeaders(sent),
            "Cookie_user_c=" + s.user.CtrlCookie + " Cookie_device_c=" + s.device.CtrlCookie);
}

TEST(UserInfoCache, FailuresAreNotCachedAndDecodedByKind) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // The last row answers code 0 with null data and must fail, while a reply that lacks the data
  // key altogether succeeds with no user, as the end of this test shows. The two look alike but
  // take different paths.
  const Case cases[] = {
      {Reply::Status(404), "status 404"},
      {Reply::Raw("x"), "local I_ERR_REP_FAILED"},
      {Reply::Envelope(1000, "not auth"), "server 1000 not auth"},
      {Reply::Envelope(0, ""), "local I_ERR_REP_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // A new environment for each case lets the request count below be compared with 2 directly,
    // without a baseline.
    CtrlEnv env;
    env.service().On(kInfo, c.reply);
    UserSession session;
    EXPECT_EQ(DescribeError(session.DirectorUserInfo().error()), c.want);
    // The same call again: had the first failure been cached, the server would have seen one
    // request instead of two.
    EXPECT_EQ(DescribeError(session.DirectorUserInfo().error()), c.want);
    EXPECT_EQ(env.service().RequestsTo(kInfo).size(), 2u);
  }
  // No "data" key: an empty reply, cached like any other.
  CtrlEnv env;
  env.service().On(kInfo, Reply::NoData(0, ""));
  UserSession session;
  EXPECT_FALSE(session.DirectorUserInfo().value().User);
  EXPECT_TRUE(session.DirectorUserInfo());
  EXPECT_EQ(env.service().RequestsTo(kInfo).size(), 1u);
}

TEST(AnonymousUserAuth, ValidStoredUserFilesOneLoginRecordPerProcess) {
  SignedInDevice s;
  UserSession process;  // a fresh process
  // Taken after the fixture's own sign-in, so that the later comparison shows only whether these
  // calls signed in anew.
  size_t anonymous = s.Sent(kAnonymous);
  // Verification is repeated on each call, giving three requests, while the login record is filed
  // once and then remembered by the session object.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "none");
  EXPECT_EQ(s.Sent(kVerify), 3u);
  EXPECT_EQ(s.Sent(kAnonymous), anonymous);
  auto records = s.env.service().RequestsTo(kRecord);
  ASSERT_EQ(records.size(), 1u);
  // The body is compared as exact text, so key order and the empty partner and login_ip count too.
  // The device name passed to the call does not appear in it.
  EXPECT_EQ(records[0].body, "{\"dev_cookie\":{\"Type\":\"device_c\",\"Value\":\"" + s.device.CtrlCookie +
                                 "\"},\"user_cookie\":{\"Type\":\"user_c\",\"Value\":\"" + s.user.CtrlCookie +
                                 "\"},\"partner\":\"\",\"login_ip\":\"\",\"login_version\":\"2.1.0\"}");
  // Both identities are already in the body, so no cookie headers go out, unlike the user info
  // request.
  EXPECT_EQ(fixtures::CookieHeaders(records[0]), "");
  auto verify = s.env.service().RequestsTo(kVerify)[0];
  EXPECT_EQ(verify.body, "{\"user\":" + s.user.String() + ",\"device\":" + s.device.String() + "}");
  EXPECT_EQ(Db().GetUser().value().CtrlCookie, s.user.CtrlCookie);
}

TEST(AnonymousUserAuth, FailedLoginRecordIsRetriedByTheNextCall) {
  SignedInDevice s;
  s.env.service().On(kRecord, Reply::Close());
  UserSession process;
  fixtures::LogCapture logs;
  // A login record that can't be filed is only logged; the sign-in itself still reports no error,
  // because the stored user was verified.
  EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "none");
  EXPECT_TRUE(logs.Contains("set login record failed."));
  EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "none");
  s.env.service().On(kRecord, Reply::Envelope(1000, "not auth"));
  EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "none");
  s.env.service().On(kRecord, Reply::Envelope(0, ""));
  EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "none");
  EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "none");
  // Calls one and two meet a closed connection, call three a server error and call four a success,
  // which makes four record requests. Call five finds the record filed and sends none.
  EXPECT_EQ(s.Sent(kRecord), 4u);
}

TEST(AnonymousUserAuth, InvalidUserIsReplacedAndTheCacheCleared) {
  SignedInDevice s;
  UserSession process;
  // Fills the user info cache, so that the request count at the end can show that replacing the
  // user emptied it.
  ASSERT_TRUE(process.DirectorUserInfo());
  // From here the verification request says "not valid", which is what sends the call on to an
  // anonymous sign-in.
  s.registry.SetCookieValid(s.user.CtrlCookie, false);
  // The partner is read back from the store and must turn up in the sign-in body below; the call
  // itself doesn't take it as an argument.
  Db().SaveParnter("partner-7");
  EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "none");
  auto now = Db().GetUser();
  ASSERT_TRUE(now);
  // The registry gives the device's anonymous user again, valid once more.
  EXPECT_EQ(now->CtrlCookie, s.user.CtrlCookie);
  auto sent = s.env.service().RequestsTo(kAnonymous).back();
  EXPECT_EQ(sent.body, "{\"user_name\":\"\",\"password\":\"\",\"dev_id\":{\"Type\":\"device_c\",\"Value\":\"" +
                           s.device.CtrlCookie +
                           "\"},\"dev_name\":\"desk\",\"partner\":\"partner-7\",\"login_ip\":\"\","
                           "\"login_version\":\"2.1.0\"}");
  EXPECT_EQ(fixtures::CookieHeaders(sent), "");
  // The clock is not moved, so one more info request can only mean that the cached answer from
  // before the sign-in was dropped. Keeping it would show the old account's data under the new
  // one.
  size_t info = s.Sent(kInfo);
  ASSERT_TRUE(process.DirectorUserInfo());
  EXPECT_EQ(s.Sent(kInfo), info + 1);
  // The anonymous sign-in counted as the login record.
  (void)process.DirectorAnonymousUserAuth("desk", "2.1.0");
  EXPECT_EQ(s.Sent(kRecord), 0u);
}

TEST(AnonymousUserAuth, FailedVerificationLeavesUserAndCacheAlone) {
  SignedInDevice s;
  UserSession process;
  ASSERT_TRUE(process.DirectorUserInfo());
  // A failed request gives no verdict on the cookie. It must not be treated like "not valid", or a
  // passing server error would cost the user the stored account.
  s.env.service().On(kVerify, Reply::Status(500));
  fixtures::LogCapture logs;
  EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "status 500");
  EXPECT_TRUE(logs.Contains("校验用户cookie发生错误%s"));
  EXPECT_EQ(Db().GetUser().value().CtrlCookie, s.user.CtrlCookie);
  size_t info = s.Sent(kInfo);
  ASSERT_TRUE(process.DirectorUserInfo());
  // An unchanged count means the info came from the cache, so the failed call didn't clear it.
  EXPECT_EQ(s.Sent(kInfo), info);
}

TEST(AnonymousUserAuth, ErrorsStoreNothing) {
  // `named` tells whether a device name is stored before the call. The two replies answer the
  // device registration and the anonymous sign-in that follows it.
  struct Case {
    const char* label;
    bool named;
    Reply device_auth;
    Reply anonymous;
    std::string want;  // a prefix of the error's text
  };
  const std::string device = "{\"device\":" + fixtures::DeviceWith("dc-x").String() + "}";
  // The rows follow the call's path: registration fails first, then the sign-in request, then the
  // contents of its reply. Where registration fails, the anonymous reply is only a filler. A
  // sign-in reply counts as an account only if it holds a non-null user, so {}, a null User and
  // null data all end in the same error.
  const Case cases[] = {
      {"registration fails", true, Reply::Status(404), Reply::Status(404), "cannot find device."},
      {"no device name", false, Reply::Status(404), Reply::Status(404), "cannot find device.cannot find devName"},
      {"registration without device", true, Reply::Envelope(0, "", "{}"), Reply::Status(404), "device auth failed."},
      {"sign-in request fails", true, Reply::Envelope(0, "", device), Reply::Status(404),
       "DirectorRequest failed. status: 404"},
      {"sign-in refused", true, Reply::Envelope(0, "", device), Reply::Envelope(2010, "invalid device"),
       "invalid device"},
      {"reply without user", true, Reply::Envelope(0, "", device), Reply::Envelope(0, "", "{}"), "I_ERR_REP_FAILED"},
      {"reply with null user", true, Reply::Envelope(0, "", device), Reply::Envelope(0, "", "{\"User\":null}"),
       "I_ERR_REP_FAILED"},
      {"null data", true, Reply::Envelope(0, "", device), Reply::Envelope(0, ""), "I_ERR_REP_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CtrlEnv env;
    if (c.named) Db().SetDevName("desk");
    env.service().On(kDeviceAuth, c.device_auth);
    env.service().On(kAnonymous, c.anonymous);
    UserSession process;
    auto e = process.DirectorAnonymousUserAuth("desk", "2.1.0");
    // Only the start is compared, because the text may go on with details of the failed request.
    EXPECT_TRUE(e.Text().starts_with(c.want)) << e.Text();
    EXPECT_FALSE(Db().GetUser());
  }
}

// A reply without a user must not overwrite the account stored before.
TEST(AnonymousUserAuth, ReplyWithoutUserKeepsThePreviousRecord) {
  SignedInDevice s;
  // Without this the stored user would pass verification, no anonymous sign-in would be sent, and
  // the reply set up below would never be used.
  s.registry.SetCookieValid(s.user.CtrlCookie, false);
  s.env.service().On(kAnonymous, Reply::Envelope(0, "", "{}"));
  UserSession process;
  EXPECT_EQ(DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")), "local I_ERR_REP_FAILED");
  EXPECT_EQ(Db().GetUser().value().CtrlCookie, s.user.CtrlCookie);
}

TEST(AnonymousUserAuth, ConcurrentSignInsDoNotOverlap) {
  CtrlEnv env;
  FakeRegistry registry(env.service());
  // Registration needs a stored device name; without one it fails as in the "no device name" case
  // above.
  Db().SetDevName("desk");
  UserSession process;
  std::vector<std::thread> tasks;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates. The results are read only after the joins, which is why no lock is needed.
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    // `i` is captured by value, since the loop changes it while the threads run.
    tasks.emplace_back([&, i] { got[i] = DescribeError(process.DirectorAnonymousUserAuth("desk", "2.1.0")); });
  }
  for (auto& t : tasks) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "none");
  // The first caller registers the device and signs in; the other three must wait for it and then
  // find the stored user. Overlapping calls would show up here as extra registrations or sign-ins.
  EXPECT_EQ(env.service().RequestsTo(kDeviceAuth).size(), 1u);
  EXPECT_EQ(env.service().RequestsTo(kAnonymous).size(), 1u);
  // No login record is filed, because the anonymous sign-in already counted as one for this
  // session.
  EXPECT_EQ(env.service().RequestsTo(kRecord).size(), 0u);
}

TEST(UserReAuth, StoredNameOrDefault) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    SignedInDevice s;
    // Only the user goes. In the named run the device and its name "desk" stay in the store, hence
    // the name expected in the request.
    Db().CleanUser();
    if (!named) {
      // The device stays stored, so signing in needs no registration.
      CtrlEnv::ResetStore();
      Db().SaveDevice(s.device);
    }
    UserSession process;
    fixtures::LogCapture logs;
    EXPECT_EQ(DescribeError(process.DirectorUserReAuth("2.1.0")), "none");
    // The fallback to the default name must leave a trace in the log, and a stored name must not.
    EXPECT_EQ(logs.Contains("DevName is null."), !named);
    auto body = s.env.service().RequestsTo(kAnonymous).back().body;
    EXPECT_NE(body.find(named ? "\"dev_name\":\"desk\"" : "\"dev_name\":\"default_dev_user\""), std::string::npos)
        << body;
  }
}

TEST(UserCookieRight, ReadsAndReplies) {
  struct Case {
    const char* label;
    // Which of the two records the store holds before the call.
    bool user, device;
    Reply reply;
    std::string want;
  };
  // The verdict comes from data.valid alone; the envelope's code is ignored. A missing data key
  // reads as "not valid", but null data is an error. With either record missing the call fails
  // even though the server would have answered "valid".
  const Case cases[] = {
      {"valid", true, true, Reply::Envelope(0, "", "{\"valid\":true}"), "valid"},
      {"code not looked at", true, true, Reply::Envelope(1000, "x", "{\"valid\":true}"), "valid"},
      {"not valid", true, true, Reply::Envelope(0, "", "{\"valid\":false}"), "not valid"},
      {"no data key", true, true, Reply::NoData(0, ""), "not valid"},
      {"null data", true, true, Reply::Envelope(0, ""), "user verify reply error."},
      {"not json", true, true, Reply::Raw("x"), "json: invalid syntax"},
      {"request fails", true, true, Reply::Status(404), "status 404"},
      {"no user", false, true, Reply::Envelope(0, "", "{\"valid\":true}"), "found no value"},
      {"no device", true, false, Reply::Envelope(0, "", "{\"valid\":true}"), "found no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CtrlEnv env;
    if (c.user) Db().SaveUser(fixtures::UserWith("uc"));
    if (c.device) Db().SaveDevice(fixtures::DeviceWith("dc"));
    env.service().On(kVerify, c.reply);
    UserSession session;
    auto r = session.DirectorUserCookieRight();
    // Two levels: `r` says whether a verdict was reached at all and `*r` what it was. A caller
    // that tests only `r` would take "not valid" for valid.
    EXPECT_EQ(r ? (*r ? "valid" : "not valid") : DescribeError(r.error()), c.want);
  }
}

TEST(AccountState, FlowsPaidTimeAndDeviceStatus) {
  struct Case {
    const char* label;
    Reply reply;
    // Holds "flows/seconds", or the error's description when the call fails.
    std::string flows;
    std::string vip;
    std::string logged;
  };
  FakeClock clock;
  // Formats the time `d` seconds from the fake clock's now. That clock stands still during the
  // test, so an expiry written as +3600 comes back as exactly 3600 seconds left.
  auto at = [&](int64_t d) { return json::Rfc3339Time::FromUnix(clock.Now() + d, 0, 8 * 3600).Format(); };
  auto info = [](std::string user, std::string device) {
    return Reply::Envelope(0, "", "{\"user\":" + user + ",\"device\":" + device + "}");
  };
  // Remaining flows are free_flow minus used_free_flow, not below zero: 100 - 40 gives 60, while
  // 100 - 140 gives 0 rather than -40. The seconds do go negative once the paid time is over. A
  // null user yields 0/0 and is not vip, without an error.
  const Case cases[] = {
      {"flows left and paid", info("{\"free_flow\":100,\"used_free_flow\":40,\"expire_at\":\"" + at(3600) + "\"}",
                                   "{\"status\":1}"),
       "60/3600", "vip", "known/logged"},
      {"flows used up, paid time over",
       info("{\"free_flow\":100,\"used_free_flow\":140,\"expire_at\":\"" + at(-60) + "\"}", "{\"status\":0}"),
       "0/-60", "not vip", "known/out"},
      {"no user, no device", info("null", "null"), "0/0", "not vip", "unknown"},
      {"request fails", Reply::Status(404), "status 404", "status 404", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CtrlEnv env;
    env.service().On(kInfo, c.reply);
    // The session must share the clock the expiry times were built from, or the seconds left would
    // depend on the real time.
    UserSession session(clock.Options());
    auto f = session.ExpirationUserFlows();
    EXPECT_EQ(f ? std::to_string(f->flows) + "/" + std::to_string(f->seconds) : DescribeError(f.error()), c.flows);
    auto v = session.IsVip();
    EXPECT_EQ(v ? (*v ? "vip" : "not vip") : DescribeError(v.error()), c.vip);
    auto l = session.IsDeviceLogged();
    // This call has no error to return: a failed request and a null device both come out as
    // `known` false, and `logged` means something only when `known` is true.
    EXPECT_EQ(l.known ? (l.logged ? "known/logged" : "known/out") : "unknown", c.logged);
  }
}

}  // namespace
}  // namespace qv::ctrl
