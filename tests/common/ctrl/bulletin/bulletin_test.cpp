// test-labels: unit
#include "common/ctrl/bulletin/bulletin.h"

#include <gtest/gtest.h>

#include "fixtures/ctrl_env.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl {
namespace {

using fixtures::CtrlEnv;
using fixtures::ParseScenario;

constexpr char kPath[] = "/director/bulletin/list";

// Folds the three outcomes into one string for the table: an error as its text, an absent list as
// "none", a present one as its titles, each closed by a semicolon. An empty list gives "[]", so it
// stays distinct from a null one.
std::string Bulletins(const Result<std::optional<std::vector<path::Bulletin>>>& r) {
  if (!r) return fixtures::DescribeError(r.error());
  if (!*r) return "none";
  std::string out = "[";
  for (const auto& b : **r) out += b.Title + ";";
  return out + "]";
}

TEST(DirectorBulletinLists, StandardDecodingWithItsLogEntries) {
  struct Case {
    std::string scenario;
    std::string want;
    const char* logged;
  };
  const Case cases[] = {
      {"ok:{\"bulletins\":[{\"id\":1,\"title\":\"t1\"},{\"id\":2,\"title\":\"t2\"}]}", "[t1;t2;]",
       "reply.Bulletins="},
      {"ok:{\"bulletins\":[]}", "[]", "reply.Bulletins="},
      {"ok:{\"bulletins\":null}", "none", "reply.Bulletins="},
      {"nodata", "none", "reply.Bulletins="},
      {"status:460", "local I_ERR_REQ_FAILED", "ctrl::DirectorBulletinLists error"},
      {"notjson", "local I_ERR_REP_FAILED", "解析失败"},
      {"code:1000", "server 1000 code 1000", "jsonReply.Code="},
      {"nulldata", "local I_ERR_REP_FAILED", "reply cannot transform into BulletinListsReply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    CtrlEnv env;
    CtrlEnv::StoreUserAndDevice();
    // The reply has to be in place before the call below sends its request.
    env.service().On(kPath, *ParseScenario(c.scenario));
    // Made anew for each case and before the call, so the start entry is caught too.
    fixtures::LogCapture logs;
    EXPECT_EQ(Bulletins(DirectorBulletinLists()), c.want);
    EXPECT_TRUE(logs.Contains("开始 === ctrl::DirectorBulletinLists"));
    EXPECT_TRUE(logs.Contains(c.logged));
    auto r = env.OnlyRequest(kPath);
    EXPECT_EQ(r.body, "{}");
    // The body is empty but the call is not anonymous: both stored cookies go out as headers.
    EXPECT_EQ(fixtures::CookieHeaders(r), "Cookie_user_c=uc Cookie_device_c=dc");
  }
}

}  // namespace
}  // namespace qv::ctrl
