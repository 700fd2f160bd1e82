// test-labels: unit
#include "common/ctrl/plan/plan.h"

#include <gtest/gtest.h>

#include "fixtures/ctrl_env.h"

namespace qv::ctrl {
namespace {

using fixtures::CtrlEnv;
using fixtures::ParseScenario;

// Feeds scripted replies to the plan list call and reduces its result to text: an error
// description, "none" for absent data, or the name and price of the plans in order. The request
// recorded afterwards must have an empty object as its body and carry no cookies.
constexpr char kPath[] = "/director/plan/list";

TEST(DirectorPlan, StandardDecodingWithoutCookies) {
  struct Case {
    std::string scenario;
    std::string want;
  };
  // A plan without cur_price reads as 0, as in "year/0;", while a single price of -1 fails the
  // whole reply.
  const Case cases[] = {
      {"ok:{\"plans\":[{\"id\":1,\"name\":\"month\",\"cur_price\":999,\"hot\":1},{\"id\":2,\"name\":\"year\"}]}",
       "month/999;year/0;"},
      {"ok:{\"plans\":[]}", ""},
      {"nodata", "none"},
      {"nulldata", "local I_ERR_REP_FAILED"},
      {"code:1000", "server 1000 code 1000"},
      {"notjson", "local I_ERR_REP_FAILED"},
      {"status:404", "local I_ERR_REQ_FAILED"},
      {"ok:{\"plans\":[{\"cur_price\":-1}]}", "local I_ERR_REP_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    CtrlEnv env;
    // Stored so that the empty cookie check below means the call leaves them out, not that there
    // were none to send.
    CtrlEnv::StoreUserAndDevice();
    env.service().On(kPath, *ParseScenario(c.scenario));
    auto got = DirectorPlan();
    std::string text;
    if (!got) {
      text = fixtures::DescribeError(got.error());
    } else if (!*got) {
      text = "none";
    } else {
      for (const auto& p : **got) text += p.Name + "/" + std::to_string(p.CurPrice) + ";";
    }
    EXPECT_EQ(text, c.want);
    auto r = env.OnlyRequest(kPath);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(fixtures::CookieHeaders(r), "");
  }
}

}  // namespace
}  // namespace qv::ctrl
