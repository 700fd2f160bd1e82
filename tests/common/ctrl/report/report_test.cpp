// test-labels: unit
#include "common/ctrl/report/report.h"

#include <gtest/gtest.h>

#include "fixtures/ctrl_env.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl {
namespace {

using fixtures::CtrlEnv;
using fixtures::DescribeError;
using fixtures::ParseScenario;

// Exercises the ping, proxy switch and problem reports against scripted replies, first for the
// outcome of each call and then for the bodies and cookies they send. The ping returns a value
// that Ping turns into text, while the other two return just an error, described directly. In the
// second test all three calls run before the requests are compared, so one captured log covers
// them.
constexpr char kPing[] = "/director/report/ping";
constexpr char kSwitch[] = "/director/report/proxy/switch";
constexpr char kProblem[] = "/director/report/problem";

// Server is optional inside a successful reply, so its absence is a separate outcome from an
// error.
std::string Ping(const Result<path::PingReportReply>& r) {
  if (!r) return DescribeError(r.error());
  return r->Server ? "server " + r->Server->Name : "no server";
}

// The ping report is pass-through; the two others take code 0 as success
// whatever the data.
TEST(ReportCalls, DecodingTable) {
  struct Case {
    std::string scenario;
    std::string ping;
    std::string other;
  };
  // The nulldata row separates the calls: the ping gives an error with code 0 and an empty
  // message, the others give none.
  const Case cases[] = {
      {"ok:{\"server\":{\"name\":\"s9\"}}", "server s9", "none"},
      {"nulldata", "server 0 ", "none"},
      {"nodata", "no server", "none"},
      {"code:1000", "server 1000 code 1000", "server 1000 code 1000"},
      {"status:404", "status 404", "status 404"},
      {"notjson", "json: invalid syntax", "json: invalid syntax"},
      {"twovalues", "no server", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    CtrlEnv env;
    for (const char* p : {kPing, kSwitch, kProblem}) env.service().On(p, *ParseScenario(c.scenario));
    EXPECT_EQ(Ping(DirectorPingReport({})), c.ping);
    EXPECT_EQ(DescribeError(DirectorUserSwitchProxy("u", "d", "n", "a")), c.other);
    EXPECT_EQ(DescribeError(DirectorReportProblem("u", "m", "f", "d", "t", "o", "v")), c.other);
  }
}

TEST(ReportCalls, RequestBodiesAndCookies) {
  CtrlEnv env;
  // The stored cookies uc and dc are expected in the ping's headers alone; the switch call puts
  // the ones it is passed into its body.
  CtrlEnv::StoreUserAndDevice();
  for (const char* p : {kPing, kSwitch, kProblem}) env.service().On(p, *ParseScenario("ok:{}"));
  fixtures::LogCapture logs;
  DirectorPingReport({"1.2.3.4:443", "s1", 87, "203.0.113.5"});
  (void)DirectorUserSwitchProxy("user-cookie", "device-cookie", "s1", "1.2.3.4:443");
  (void)DirectorReportProblem("alice", "a@b.test", "/up/x.tar.gz", "slow <at night>", "speed", "windows", "2.1.0");
  struct Want {
    const char* path;
    std::string body;
    const char* cookies;
  };
  const Want wants[] = {
      {kPing, "{\"server_addr\":\"1.2.3.4:443\",\"server_name\":\"s1\",\"ping\":87,\"client_ip\":\"203.0.113.5\"}",
       "Cookie_user_c=uc Cookie_device_c=dc"},
      {kSwitch,
       "{\"server_addr\":\"1.2.3.4:443\",\"server_name\":\"s1\",\"user_cookie\":\"user-cookie\",\"dev_cookie\":"
       "\"device-cookie\"}",
       ""},
      {kProblem,
       "{\"username\":\"alice\",\"usermail\":\"a@b.test\",\"type\":\"speed\",\"filepath\":\"/up/x.tar.gz\","
       "\"description\":\"slow \\u003cat night\\u003e\",\"os\":\"windows\",\"client_version\":\"2.1.0\"}",
       ""},
  };
  for (const auto& w : wants) {
    auto r = env.OnlyRequest(w.path);
    EXPECT_EQ(r.body, w.body) << w.path;
    EXPECT_EQ(fixtures::CookieHeaders(r), w.cookies) << w.path;
  }
  // Both values were sent in the switch body, so this shows that the body is not logged as it
  // stands.
  EXPECT_FALSE(logs.Contains("user-cookie"));
  EXPECT_FALSE(logs.Contains("device-cookie"));
}

}  // namespace
}  // namespace qv::ctrl
