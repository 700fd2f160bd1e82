/*
 * Posts to the dashboard's device routes and compares the outcome with what a fixture service and
 * its device registry hold. SetUp signs this device in through the account route and then adds two
 * more devices to the same account, so a test starts with one stored user and three registered
 * devices. From there a test looks at the reply text, the requests that reached the service, a
 * device's status in the registry and the user in the client store. The account has to be in the
 * registry before the sign-in is posted, because the sign-in is checked against it.
 */
#include "client/quendarvale/webui_device.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"
#include "client/common/device/device.h"
#include "common/ctrl/user/session.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/dashboard_env.h"
#include "fixtures/log_capture.h"

namespace qv::quendarvale {
namespace {

using fixtures::DashboardEnv;

// The word "none" stands for an empty store, so a lost user shows up as a readable mismatch
// instead of a dereference of nothing.
std::string StoredCookie() {
  auto u = clientdb::GetClientDB().GetUser();
  return u ? u->CtrlCookie : "none";
}

class DeviceRoutes : public ::testing::Test {
 protected:
  // This device signed in with an account that two other devices use too.
  void SetUp() override {
    account_ = session_.registry.AddAccount("u@x.test", "pw");
    ASSERT_EQ(dash_.Post("/account/signin", R"({"username":"u@x.test","password":"pw"})").body, DashboardEnv::Coded(0));
    laptop_ = session_.registry.SignInDevice("laptop", account_.CtrlCookie);
    // The phone registers with an empty name, so the list is also checked for a device whose name
    // field is blank.
    phone_ = session_.registry.SignInDevice("", account_.CtrlCookie);
  }
  // The row is joined by hand without JSON escaping, so it matches the route's output only for
  // names and cookies that need none.
  std::string Row(const path::RegDevice& d, bool current) {
    return "{\"name\":\"" + d.DevName + "\",\"cookie\":\"" + d.CtrlCookie + "\",\"isCurrent\":" +
           (current ? "true" : "false") + "}";
  }
  std::string List() { return dash_.Post("/device/list").body; }

  fixtures::SignedInDevice session_;
  // Built from session_, so it must stay declared after it.
  DashboardEnv dash_{session_};
  path::RegUser account_;
  path::RegDevice laptop_, phone_;
};

TEST_F(DeviceRoutes, ListShowsThisDeviceFirst) {
  // The service lists the account's devices in the order they registered:
  // this one, which registered first, comes first anyway; so does it when
  // it is listed last.
  EXPECT_EQ(List(), "{\"code\":0,\"msg\":\"\",\"data\":[" + Row(session_.device, true) + "," + Row(laptop_, false) +
                        "," + Row(phone_, false) + "]}\n");
  // Here the service names this device last and leaves the phone out. The expected reply has two
  // rows with this device moved to the front, which shows that the route reorders the service's
  // list.
  session_.env.service().On("/director/device/list", fixtures::Reply::Envelope(0, "",
      "{\"devices\":[" + laptop_.String() + "," + session_.device.String() + "]}"));
  EXPECT_EQ(List(), "{\"code\":0,\"msg\":\"\",\"data\":[" + Row(session_.device, true) + "," + Row(laptop_, false) + "]}\n");

  session_.env.service().On("/director/device/list", fixtures::Reply::Status(503));
  EXPECT_EQ(List(), DashboardEnv::Envelope(-1, "request failed"));
}

TEST_F(DeviceRoutes, SigningAnotherDeviceOut) {
  fixtures::LogCapture logs;
  EXPECT_EQ(dash_.Post("/device/logout", R"({"name":"laptop","cookie":")" + laptop_.CtrlCookie + "\"}").body,
            DashboardEnv::Coded(0));
  auto sent = session_.env.service().RequestsTo("/director/device/logout");
  ASSERT_EQ(sent.size(), 1u);
  path::DeviceLogoutRequest req;
  // Decode returns an error, so false means that the body was read.
  ASSERT_FALSE(json::Decode(sent[0].body, req));
  ASSERT_TRUE(req.DevCookie);
  EXPECT_EQ(req.DevCookie->Value, laptop_.CtrlCookie);
  EXPECT_EQ(req.DevName, "laptop");
  EXPECT_EQ(session_.registry.Device(laptop_.CtrlCookie)->Status, 0);
  EXPECT_EQ(List().find(laptop_.CtrlCookie), std::string::npos);
  EXPECT_EQ(StoredCookie(), account_.CtrlCookie);  // this device stays signed in

  // A device the account does not have: the service's refusal.
  EXPECT_EQ(dash_.Post("/device/logout", R"({"name":"laptop","cookie":")" + laptop_.CtrlCookie + "\"}").body,
            DashboardEnv::Envelope(-1, "device not exist"));
  EXPECT_FALSE(logs.Contains(laptop_.CtrlCookie));
}

TEST_F(DeviceRoutes, SigningThisDeviceOutIsTheSignOut) {
  // The flag is cleared first so that the IsLogged check at the end shows that the request itself
  // set it again.
  device::SetDevLogged(false);
  EXPECT_EQ(dash_.Post("/device/logout", R"({"name":"","cookie":")" + session_.device.CtrlCookie + "\"}").body,
            DashboardEnv::Coded(0));
  // The cookie in the body is this device's own, so the route takes the account sign-out path and
  // sends no device logout to the service.
  EXPECT_TRUE(session_.env.service().RequestsTo("/director/device/logout").empty());
  // The device's own anonymous user is back.
  EXPECT_EQ(StoredCookie(), session_.user.CtrlCookie);
  EXPECT_TRUE(device::GetDeviceStatus().IsLogged());
}

TEST_F(DeviceRoutes, SigningAllDevicesOfAnAccountOut) {
  fixtures::LogCapture logs;
  EXPECT_EQ(dash_.Post("/device/all/logout", R"({"country":"","username":" u@x.test ","password":"wrong"})").body,
            DashboardEnv::Envelope(-1, "wrong password"));
  EXPECT_EQ(dash_.Post("/device/all/logout", R"({"country":"","username":" u@x.test ","password":"pw"})").body,
            DashboardEnv::Envelope(0, ""));
  auto sent = session_.env.service().RequestsTo("/director/device/logoutbyusername");
  // The refused attempt reached the service as well, so the accepted request is the second one,
  // sent[1]. Its username has lost the blanks that were typed around it.
  ASSERT_EQ(sent.size(), 2u);
  path::DeviceLogoutByUserNameRequest req;
  ASSERT_FALSE(json::Decode(sent[1].body, req));
  EXPECT_EQ(req.Username, "u@x.test");
  EXPECT_EQ(req.Password, "pw");
  for (const auto& d : {session_.device, laptop_, phone_}) EXPECT_EQ(session_.registry.Device(d.CtrlCookie)->Status, 0);
  EXPECT_FALSE(logs.Contains("\"pw\""));
  // The closing quote ties the search to the password as a JSON string; the refusal text "wrong
  // password" has a blank there and does not match.
  EXPECT_FALSE(logs.Contains("wrong\""));

  // The sync finds this device signed out and drops the account.
  ctrl::ClearCacheUserInfo();
  device::GetDeviceStatus().UpdateStatus();
  EXPECT_FALSE(clientdb::GetClientDB().GetUser());
  EXPECT_FALSE(device::GetDeviceStatus().IsLogged());
}

}  // namespace
}  // namespace qv::quendarvale
