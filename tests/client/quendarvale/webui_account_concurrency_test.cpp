// test-labels: unit tsan
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/common/device/device.h"
#include "common/ctrl/user/session.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/dashboard_env.h"

namespace qv::quendarvale {
namespace {

using fixtures::Answer;

// Sign-ins, switches, sign-outs, the device-status sync and the account
// polls all at once: every answer is one the routes give, and the store
// ends with one of the accounts (or none after a failed sign-out), whole.
TEST(AccountConcurrency, SignInsSwitchesSignOutsSyncAndPolls) {
  fixtures::SignedInDevice session;
  fixtures::DashboardEnv dash(session);
  const auto a = session.registry.AddAccount("a@x.test", "pw");
  const auto b = session.registry.AddAccount("b@x.test", "pw");
  const std::set<std::string> cookies = {session.user.CtrlCookie, a.CtrlCookie, b.CtrlCookie};
  constexpr int kRounds = 12;

  std::atomic<int> unexpected{0};
  auto expect = [&](const Answer& got, std::initializer_list<int> statuses) {
    for (int s : statuses) {
      if (got.status == s) return;
    }
    unexpected.fetch_add(1);
    ADD_FAILURE() << got.status << " " << got.body;
  };
  auto json_ok = [&](const Answer& got) {
    expect(got, {200});
    if (got.body.rfind("{\"code\":0,", 0) != 0) {
      unexpected.fetch_add(1);
      ADD_FAILURE() << got.body;
    }
  };

  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const char* name = i % 2 ? "a@x.test" : "b@x.test";
      // 400 when that account is stored already.
      expect(dash.Post("/account/signin", std::string(R"({"username":")") + name + R"(","password":"pw"})"), {200, 400});
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const char* name = i % 2 ? "b@x.test" : "a@x.test";
      expect(dash.Post("/account/switch", std::string(R"({"username":")") + name + R"(","password":"pw"})"), {200, 400});
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) expect(dash.Post("/account/signout"), {200});
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The service now and then reports this device signed out.
      if (i % 3 == 0) session.registry.SetDeviceStatus(session.device.CtrlCookie, 0);
      ctrl::ClearCacheUserInfo();
      device::GetDeviceStatus().UpdateStatus();
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      json_ok(dash.Post("/account/info"));
      json_ok(dash.Post("/account/isvip"));
      json_ok(dash.Post("/account/username"));
      expect(dash.Post("/device/list"), {200});
    }
  });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(unexpected, 0);

  auto stored = clientdb::GetClientDB().GetUser();
  if (stored) {
    EXPECT_TRUE(cookies.contains(stored->CtrlCookie)) << stored->CtrlCookie;
  } else {
    EXPECT_EQ(stored.error().Text(), "found no value");
  }
  // Quiet again: a sign-out settles on the device's own user.
  session.registry.SetDeviceStatus(session.device.CtrlCookie, 1);
  EXPECT_EQ(dash.Post("/account/signout").status, 200);
  EXPECT_EQ(clientdb::GetClientDB().GetUser()->CtrlCookie, session.user.CtrlCookie);
}

}  // namespace
}  // namespace qv::quendarvale
