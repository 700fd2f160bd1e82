// test-labels: unit tsan
#include "client/common/device/device.h"

#include <gtest/gtest.h>

#include "common/ctrl/user/session.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_registry.h"

namespace qv::device {
namespace {

using namespace std::chrono_literals;
using fixtures::Reply;

constexpr char kInfo[] = "/director/user/info";

clientdb::ClientDB& Db() { return clientdb::GetClientDB(); }

class CountingClient : public ClientReconnect {
 public:
  void Reconnect() override { ++reconnects; }
  void ReconnectIfNeed() override { ++if_needed; }
  std::atomic<int> reconnects{0}, if_needed{0};
};

// A signed-in device whose user also has a stored proxy list, with the
// process's user-info cache empty.
struct Session : fixtures::SignedInDevice {
  std::shared_ptr<CountingClient> client = std::make_shared<CountingClient>();

  Session() {
    Db().SaveUserProxyInfo(path::ProxyList{});
    ctrl::ClearCacheUserInfo();
  }
};

TEST(UpdateStatus, FollowsTheServicesAnswer) {
  struct Case {
    const char* label;
    int8_t status;
    bool down;
    bool flag_before;
    bool flag_after;
    bool user_kept;
  };
  const Case cases[] = {
      {"signed out", 0, false, true, false, false},
      {"signed in", 1, false, false, true, true},
      {"service down keeps a set flag", 0, true, true, true, true},
      {"service down keeps a cleared flag", 0, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    s.registry.SetDeviceStatus(s.device.CtrlCookie, c.status);
    s.registry.SetDown(c.down);
    DeviceStatus status(1h);
    status.StartSync(s.client);
    status.SetLogged(c.flag_before);
    status.UpdateStatus();
    EXPECT_EQ(status.IsLogged(), c.flag_after);
    EXPECT_EQ(Db().GetUser().has_value(), c.user_kept);
    EXPECT_EQ(Db().GetUserProxyInfo().has_value(), c.user_kept);
    EXPECT_EQ(Db().GetDeivce().value().CtrlCookie, s.device.CtrlCookie);
    EXPECT_EQ(s.client->if_needed.load(), c.user_kept ? 0 : 1);
    EXPECT_EQ(s.client->reconnects.load(), 0);
  }
}

TEST(UpdateStatus, DroppingASignedOutUserClearsTheCacheAndRepeatsSafely) {
  Session s;
  s.registry.SetDeviceStatus(s.device.CtrlCookie, 0);
  DeviceStatus status(1h);
  status.StartSync(s.client);
  status.UpdateStatus();
  size_t asked = s.env.service().RequestsTo(kInfo).size();
  // The cache was cleared: the next check asks again, finds no user and
  // changes nothing more.
  status.UpdateStatus();
  EXPECT_EQ(s.env.service().RequestsTo(kInfo).size(), asked + 1);
  EXPECT_EQ(s.client->if_needed.load(), 1);
  EXPECT_FALSE(Db().GetUser());
}

// An account stored while the check is in flight is not the user the
// service reported: it stays.
TEST(UpdateStatus, AccountSignedInDuringTheCheckIsKept) {
  Session s;
  path::RegUser account;
  account.Username = "a@b.test";
  account.CtrlCookie = "uc-account";
  s.env.service().On(kInfo, [&](const fixtures::RecordedRequest&) {
    Db().SaveUser(account);
    path::GetUserInfoReply reply{s.user, s.device};
    reply.Device->Status = 0;
    return Reply::Envelope(0, "", json::Encode(reply).value());
  });
  DeviceStatus status(1h);
  status.StartSync(s.client);
  status.UpdateStatus();
  EXPECT_FALSE(status.IsLogged());
  EXPECT_EQ(Db().GetUser().value().CtrlCookie, "uc-account");
  EXPECT_EQ(s.client->if_needed.load(), 0);
}

TEST(UpdateStatus, WithoutATargetStillDropsTheUser) {
  Session s;
  s.registry.SetDeviceStatus(s.device.CtrlCookie, 0);
  DeviceStatus status(1h);
  status.UpdateStatus();
  EXPECT_FALSE(Db().GetUser());
}

TEST(StartSync, FlagFromTheStoredUserThenPeriodicChecks) {
  EXPECT_EQ(kSyncInterval, 180s);
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    Session s;
    if (!stored) Db().CleanUser();
    auto& svc = s.env.service();
    size_t before = svc.Requests().size();
    DeviceStatus status(150ms);
    status.SetLogged(!stored);
    auto start = Clock::now();
    status.StartSync(s.client);
    EXPECT_EQ(status.IsLogged(), stored);
    // The first check comes one interval later, not at once.
    ASSERT_TRUE(svc.WaitRequests(before + 1, 5s));
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_EQ(svc.Requests().back().path, kInfo);
    if (stored) continue;
    // Without a user the service answers no user info, nothing is cached,
    // and every check asks again.
    ASSERT_TRUE(svc.WaitRequests(before + 2, 5s));
    EXPECT_GE(Clock::now() - start, 300ms);
  }
}

TEST(SetDevLogged, SetsTheProcessWideFlag) {
  SetDevLogged(true);
  EXPECT_TRUE(GetDeviceStatus().IsLogged());
  SetDevLogged(false);
  EXPECT_FALSE(GetDeviceStatus().IsLogged());
}

}  // namespace
}  // namespace qv::device
