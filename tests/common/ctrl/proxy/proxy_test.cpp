// test-labels: unit
#include "common/ctrl/proxy/proxy.h"

#include <gtest/gtest.h>

#include "fixtures/ctrl_env.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl {
namespace {

using fixtures::CtrlEnv;
using fixtures::DescribeError;
using fixtures::ParseScenario;

// Gives the server list and whitelist calls the same scripted reply and compares how each decodes
// it, then checks the recorded requests and that a server key stays out of the log. Servers and
// White turn the results into text for the table. A second test fills the optional map of servers
// in the request, which the first leaves unset.
constexpr char kServers[] = "/director/server/list";
constexpr char kWhite[] = "/director/whitelist";
// The args value is itself JSON held in a string, hence the doubled escapes; its Key is the text
// the log check searches for.
constexpr char kServer[] =
    "{\"addr\":\"1.2.3.4:443\",\"args\":\"{\\\"Key\\\":\\\"c2VjcmV0LWtleQ==\\\",\\\"Cipher\\\":\\\"AES-256-GCM\\\"}\","
    "\"type\":\"shadowsocks\",\"status\":1,\"name\":\"s1\",\"location\":\"JP\",\"icon\":\"jp\"}";

std::string Servers(const Result<path::ServerListReply>& r) {
  if (!r) return DescribeError(r.error());
  if (!r->Servers) return "none";
  std::string out;
  for (const auto& s : *r->Servers) out += s.Name + "@" + s.Addr + ";";
  return out;
}

std::string White(const Result<path::WhiteListReply>& r) {
  if (!r) return DescribeError(r.error());
  std::string out = (r->NeedUpdate ? "update v" : "same v") + std::to_string(r->Version);
  for (const auto& h : r->Hosts.value_or(std::vector<std::string>{})) out += " " + h;
  return out;
}

// Both calls decode pass-through over the streaming reading.
TEST(ProxyCalls, RequestsAndDecoding) {
  struct Case {
    std::string scenario;
    std::string servers;
    std::string white;
  };
  // The nulldata row is an error with code 0 and an empty message, which leaves the trailing space
  // in "server 0 ". The nodata row is a success with default values, so the version prints as 0.
  const Case cases[] = {
      {"ok:{\"Servers\":[" + std::string(kServer) + "],\"need_update\":true,\"version\":9,\"hosts\":[\"a.test\"]}",
       "s1@1.2.3.4:443;", "update v9 a.test"},
      {"nodata", "none", "same v0"},
      {"twovalues", "none", "same v0"},
      {"nulldata", "server 0 ", "server 0 "},
      {"code:2004", "server 2004 code 2004", "server 2004 code 2004"},
      {"status:460", "status 460", "status 460"},
      {"notjson", "json: invalid syntax", "json: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    CtrlEnv env;
    CtrlEnv::StoreUserAndDevice();
    env.service().On(kServers, *ParseScenario(c.scenario));
    env.service().On(kWhite, *ParseScenario(c.scenario));
    fixtures::LogCapture logs;
    path::ServerListRequest req;
    EXPECT_EQ(Servers(DirectorServerList(req)), c.servers);
    EXPECT_EQ(White(DirectorWhiteList(5)), c.white);
    // The servers' keys never reach the log.
    EXPECT_FALSE(logs.Contains("c2VjcmV0LWtleQ"));

    auto servers = env.OnlyRequest(kServers);
    // An unset map goes out as null, not as an empty object.
    EXPECT_EQ(servers.body, "{\"Servers\":null}");
    EXPECT_EQ(fixtures::CookieHeaders(servers), "Cookie_user_c=uc Cookie_device_c=dc");
    auto white = env.OnlyRequest(kWhite);
    EXPECT_EQ(white.body, "{\"version\":5}");
    EXPECT_EQ(fixtures::CookieHeaders(white), "Cookie_user_c=uc Cookie_device_c=dc");
  }
}

TEST(ProxyCalls, ServersToLeaveOut) {
  CtrlEnv env;
  env.service().On(kServers, *ParseScenario("ok:{\"Servers\":[]}"));
  path::ServerListRequest req;
  // The optional must hold a map before entries can be added. s2 goes in first, yet the body lists
  // s1 first: entries are sent in key order.
  req.Servers.emplace();
  (*req.Servers)["s2"] = "5.6.7.8:443";
  (*req.Servers)["s1"] = "1.2.3.4:443";
  EXPECT_EQ(Servers(DirectorServerList(req)), "");
  EXPECT_EQ(env.OnlyRequest(kServers).body, "{\"Servers\":{\"s1\":\"1.2.3.4:443\",\"s2\":\"5.6.7.8:443\"}}");
}

}  // namespace
}  // namespace qv::ctrl
