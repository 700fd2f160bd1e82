// test-labels: unit tsan
#include "common/ctrl/device/device.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl {
namespace {

using namespace std::chrono_literals;
using fixtures::CtrlEnv;
using fixtures::DescribeError;
using fixtures::Reply;

constexpr char kAuth[] = "/director/device/auth";
constexpr char kReAuth[] = "/director/device/reauth";
constexpr char kList[] = "/director/device/list";
constexpr char kLogout[] = "/director/device/logout";
constexpr char kLogoutByName[] = "/director/device/logoutbyusername";

// The tests seed this store and the calls under test read it, so what a test saves here decides
// what they send.
clientdb::ClientDB& Db() { return clientdb::GetClientDB(); }

// The id is derived from the cookie, so Device("old") carries the id "id-old" and two devices with
// different cookies never share one.
path::RegDevice Device(std::string cookie, std::string name = "pc") {
  path::RegDevice d;
  d.DevId = "id-" + cookie;
  d.UserId = 7;
  d.CtrlCookie = std::move(cookie);
  d.DevName = std::move(name);
  d.Status = 1;
  return d;
}

// The record's own text form serves as the JSON of a fake reply, and also as the expected JSON of
// a request that carries a stored device.
std::string DeviceJson(const std::string& cookie, const std::string& name = "pc") {
  return path::RegDevice(Device(cookie, name)).String();
}

// Keeps three outcomes apart: an error text, "no device" for a successful reply that held none,
// and "device " with the cookie, such as "device old".
std::string Describe(const Result<std::optional<path::RegDevice>>& r) {
  if (!r) return DescribeError(r.error());
  return *r ? "device " + (*r)->CtrlCookie : "no device";
}

TEST(GetDeviceInfo, FreshUuidFixedPairAndStoredName) {
  CtrlEnv env;
  // Nothing has saved a name yet, which is an error. An empty name saved below is not: it counts
  // as stored and is returned as it is.
  auto missing = GetDeviceInfo();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cannot find devName");

  Db().SetDevName("");
  auto a = GetDeviceInfo();
  Db().SetDevName("desk");
  auto b = GetDeviceInfo();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->DevName, "");
  EXPECT_EQ(b->DevName, "desk");
  EXPECT_EQ(a->Os, "windows");
  EXPECT_NE(a->Uuid, b->Uuid);
  // Timestamp and Seed stay the same from call to call while the Uuid changes. The wire test below
  // relies on this to predict the text around the Uuid.
  EXPECT_EQ(a->Timestamp, b->Timestamp);
  EXPECT_EQ(a->Seed, b->Seed);
  EXPECT_GE(a->Seed, 0);
  // The fixed 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of
  // the fourth is the variant. Letters must be lower case.
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a->Uuid, v4)) << a->Uuid;
}

TEST(DeviceAuth, RequestsOnTheWire) {
  CtrlEnv env;
  auto& svc = env.service();
  svc.On(kAuth, Reply::Envelope(0, "", "{\"device\":" + DeviceJson("new") + "}"));
  svc.On(kReAuth, Reply::Envelope(0, "", "{\"device\":" + DeviceJson("renewed") + "}"));
  Db().SetDevName("desk");
  Db().SaveUser(path::RegUser{});

  EXPECT_EQ(Describe(DeviceAuth()), "device new");
  // Without a stored device, renewal registers anew.
  fixtures::LogCapture logs;
  EXPECT_EQ(Describe(DeviceReAuth()), "device new");
  // The capture began after the first registration, so this entry comes from the renewal that
  // found no stored device.
  EXPECT_TRUE(logs.Contains("当前json反序列化出错"));
  // From here a device is stored, so the same call goes to the reauth path instead of registering.
  Db().SaveDevice(Device("old"));
  EXPECT_EQ(Describe(DeviceReAuth()), "device renewed");

  auto auths = svc.RequestsTo(kAuth);
  auto reauths = svc.RequestsTo(kReAuth);
  // One registration came from DeviceAuth and one from the renewal without a device. Only the last
  // call reached the reauth path.
  ASSERT_EQ(auths.size(), 2u);
  ASSERT_EQ(reauths.size(), 1u);
  // The Uuid is new in every call, so whole bodies cannot be compared. A further call supplies the
  // stable Timestamp and Seed, and the text before and after the Uuid is matched as prefix and
  // suffix.
  auto info = GetDeviceInfo().value();
  std::string info_prefix = "{\"Timestamp\":" + std::to_string(info.Timestamp) + ",\"Uuid\":\"";
  std::string info_suffix = "\",\"Seed\":" + std::to_string(info.Seed) + ",\"Os\":\"windows\",\"DevName\":\"desk\"}";
  std::string auth_prefix = "{\"info\":" + info_prefix;
  // A renewal puts the stored device in front of the info, and key order matters here because the
  // body is compared as text.
  std::string reauth_prefix = "{\"device\":" + DeviceJson("old") + ",\"info\":" + info_prefix;
  for (const auto& r : auths) {
    EXPECT_TRUE(r.body.starts_with(auth_prefix)) << r.body;
    EXPECT_TRUE(r.body.ends_with(info_suffix + "}")) << r.body;
  }
  EXPECT_TRUE(reauths[0].body.starts_with(reauth_prefix)) << reauths[0].body;
  EXPECT_TRUE(reauths[0].body.ends_with(info_suffix + "}")) << reauths[0].body;
  // Neither call sends cookie headers, not even the renewal, which carries the old device in its
  // body instead.
  for (const auto& r : svc.Requests()) {
    EXPECT_FALSE(fixtures::HasHeader(r, "Cookie_user_c")) << r.path;
    EXPECT_FALSE(fixtures::HasHeader(r, "Cookie_device_c")) << r.path;
  }
}

// The name is needed by both calls, and by a renewal with or without a stored device. The failure
// comes before any request, so the service must have seen none.
TEST(DeviceAuth, WithoutADeviceNameNothingIsSent) {
  CtrlEnv env;
  EXPECT_EQ(Describe(DeviceAuth()), "cannot find devName");
  EXPECT_EQ(Describe(DeviceReAuth()), "cannot find devName");
  Db().SaveDevice(Device("old"));
  EXPECT_EQ(Describe(DeviceReAuth()), "cannot find devName");
  EXPECT_TRUE(env.service().Requests().empty());
}

// The code is not examined; request and decoding errors pass unchanged.
TEST(DeviceAuth, DeviceDecodingTable) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // The first case has code 2001 and still yields its device. In the last one 300 is above 127,
  // the largest int8, so decoding fails instead of cutting the number down.
  const Case cases[] = {
      {Reply::Envelope(2001, "bad", "{\"device\":" + DeviceJson("c1") + "}"), "device c1"},
      {Reply::Envelope(0, "", "{}"), "no device"},
      {Reply::Envelope(0, "", "{\"device\":null}"), "no device"},
      {Reply::NoData(0, ""), "no device"},
      {Reply::Envelope(0, ""), "local I_ERR_REP_FAILED"},
      {Reply::Envelope(1000, "no"), "local I_ERR_REP_FAILED"},
      {Reply::Status(404), "status 404"},
      {Reply::Raw("<html>"), "json: invalid syntax"},
      {Reply::Envelope(0, "", "{\"device\":{\"status\":300}}"), "json: number out of range for int8"},
  };
  CtrlEnv env;
  Db().SetDevName("desk");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    env.service().On(kAuth, c.reply);
    // Both paths give the same reply, so one expected text serves registration and renewal alike.
    env.service().On(kReAuth, c.reply);
    for (bool renew : {false, true}) {
      // Without a stored device the renewal would fall back to registering, and the reauth path
      // would go untested.
      if (renew) Db().SaveDevice(Device("old"));
      auto got = Describe(renew ? DeviceReAuth() : DeviceAuth());
      // Only the start is compared, since a decoding error may go on to name the field after the
      // text given in the table.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
      // Removes the device saved for the renewal, so the next case starts without one again.
      Db().CleanDevice();
    }
  }
}

TEST(DeviceReAuth, FailedRequestIsLoggedAndReturned) {
  CtrlEnv env;
  Db().SetDevName("desk");
  Db().SaveDevice(Device("old"));
  env.service().On(kReAuth, Reply::Status(460));
  fixtures::LogCapture logs;
  // The status comes back as it was, not turned into a local error as in DeviceList, and the log
  // entry names the path that failed.
  EXPECT_EQ(Describe(DeviceReAuth()), "status 460");
  EXPECT_TRUE(logs.Contains("request error"));
  EXPECT_TRUE(logs.Contains(kReAuth));
}

TEST(GetDevice, StoredRegisteredOrNothing) {
  struct Case {
    const char* label;
    bool stored;
    Reply reply;
    std::string want;
    size_t registrations;
    bool stored_after;
  };
  // The stored case sets the registration to answer 500, so "device old" with no registrations
  // shows that the store alone was used. In the others one request is made, and the store changes
  // only if the reply held a device.
  const Case cases[] = {
      {"stored", true, Reply::Status(500), "device old", 0, true},
      {"registers and stores", false, Reply::Envelope(0, "", "{\"device\":" + DeviceJson("new") + "}"),
       "device new", 1, true},
      {"reply without device stores nothing", false, Reply::Envelope(0, "", "{}"), "no device", 1, false},
      {"failed registration stores nothing", false, Reply::Status(404), "status 404", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CtrlEnv env;
    Db().SetDevName("desk");
    if (c.stored) Db().SaveDevice(Device("old"));
    env.service().On(kAuth, c.reply);
    EXPECT_EQ(Describe(GetDevice()), c.want);
    EXPECT_EQ(env.service().RequestsTo(kAuth).size(), c.registrations);
    auto after = Db().GetDeivce();
    EXPECT_EQ(after.has_value(), c.stored_after);
    // A device that was stored beforehand keeps the cookie "old", so the new cookie is expected
    // only after a registration.
    if (after && !c.stored) {
      EXPECT_EQ(after->CtrlCookie, "new");
    }
  }
}

TEST(GetDevice, NoDeviceThisTimeRegistersAgainNextTime) {
  CtrlEnv env;
  Db().SetDevName("desk");
  // Counts the registrations: the first reply holds no device, each later one holds c2.
  int n = 0;
  env.service().On(kAuth, [&](const fixtures::RecordedRequest&) {
    return ++n == 1 ? Reply::Envelope(0, "", "{}") : Reply::Envelope(0, "", "{\"device\":" + DeviceJson("c2") + "}");
  });
  EXPECT_EQ(Describe(GetDevice()), "no device");
  EXPECT_EQ(Describe(GetDevice()), "device c2");
  // The second call stored c2, so this third one is answered from the store. That is why two
  // registrations are counted for three calls.
  EXPECT_EQ(Describe(GetDevice()), "device c2");
  EXPECT_EQ(env.service().RequestsTo(kAuth).size(), 2u);
}

TEST(GetDevice, ConcurrentCallsRegisterOnce) {
  CtrlEnv env;
  Db().SetDevName("desk");
  // Atomic because the handler could run for several requests at once if callers did register in
  // parallel. Each registration gets its own cookie, so a second one would show up as c2.
  std::atomic<int> n{0};
  env.service().On(kAuth, [&](const fixtures::RecordedRequest&) {
    std::string cookie = "c" + std::to_string(++n);
    // The delay keeps the first registration under way while the other threads call GetDevice,
    // which makes their calls overlap with it.
    return Reply::Envelope(0, "", "{\"device\":" + DeviceJson(cookie) + "}").After(50ms);
  });
  std::vector<std::string> got(4);
  std::vector<std::thread> callers;
  // Each thread writes only its own element, the vector is not resized, and the results are read
  // after every thread is joined, so the strings need no lock.
  for (size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = Describe(GetDevice()); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "device c1");
  EXPECT_EQ(env.service().RequestsTo(kAuth).size(), 1u);
  EXPECT_EQ(Db().GetDeivce().value().CtrlCookie, "c1");
}

// First start of a fresh installation: the backend renews the registration
// before it saves the device name, so the renewal fails and the device is
// registered by the first GetDevice after the name is saved.
TEST(GetDevice, FirstStartOrder) {
  CtrlEnv env;
  env.service().On(kAuth, Reply::Envelope(0, "", "{\"device\":" + DeviceJson("first") + "}"));
  EXPECT_EQ(Describe(DeviceReAuth()), "cannot find devName");
  EXPECT_TRUE(env.service().Requests().empty());
  // The renewal above failed for want of this name and sent nothing. Once it is saved, GetDevice
  // can register.
  Db().SetDevName(host::Hostname());
  EXPECT_EQ(Describe(GetDevice()), "device first");
  ASSERT_EQ(env.service().RequestsTo(kAuth).size(), 1u);
  // The registration must carry the name saved just before.
  EXPECT_NE(env.service().RequestsTo(kAuth)[0].body.find("\"DevName\":\"" + host::Hostname() + "\""),
            std::string::npos);
}

// Writes each row as name=cookie and marks the current one with a star, so "*Me=me;A=a;" checks
// order, names and the current flag in one comparison.
std::string Rows(const Result<path::DeviceInfoList>& r) {
  if (!r) return DescribeError(r.error());
  std::string out;
  for (const auto& row : *r) out += (row.IsCurrent ? "*" : "") + row.Name + "=" + row.Cookie + ";";
  return out;
}

TEST(DeviceList, CurrentRowFirstThenTheReplysOrder) {
  struct Case {
    const char* label;
    std::string devices;  // the reply's "devices"
    std::string want;
  };
  std::string host = host::Hostname();
  // The row whose cookie equals the stored "me" moves to the front and the rest keep their order,
  // so A, Me, B becomes Me, A, B. Only the current row has an empty name replaced by the host
  // name. The case of seven rows checks that order over a longer list.
  const Case cases[] = {
      {"second is current", "[" + DeviceJson("a", "A") + "," + DeviceJson("me", "Me") + "," + DeviceJson("b", "B") + "]",
       "*Me=me;A=a;B=b;"},
      {"current without a name", "[" + DeviceJson("a", "A") + "," + DeviceJson("me", "") + "]",
       "*" + host + "=me;A=a;"},
      {"others keep empty names", "[" + DeviceJson("a", "") + "]", "=a;"},
      {"null entries are no devices", "[null," + DeviceJson("a", "A") + ",null]", "A=a;"},
      {"empty", "[]", ""},
      {"null list", "null", ""},
      {"seven rows", "[" + DeviceJson("1", "1") + "," + DeviceJson("2", "2") + "," + DeviceJson("3", "3") + "," +
                          DeviceJson("4", "4") + "," + DeviceJson("5", "5") + "," + DeviceJson("6", "6") + "," +
                          DeviceJson("me", "Me") + "]",
       "*Me=me;1=1;2=2;3=3;4=4;5=5;6=6;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CtrlEnv env;
    // This cookie does two jobs: it marks the current row in the reply and it is sent as the
    // device header.
    Db().SaveDevice(Device("me"));
    Db().SaveUser(fixtures::UserWith("uc"));
    env.service().On(kList, Reply::Envelope(0, "", "{\"devices\":" + c.devices + "}"));
    EXPECT_EQ(Rows(DeviceList()), c.want);
    auto sent = env.service().RequestsTo(kList);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].HeaderExact("Cookie_device_c"), "me");
    EXPECT_EQ(sent[0].HeaderExact("Cookie_user_c"), "uc");
  }
}

TEST(DeviceList, ErrorsAndRegistration) {
  struct Case {
    const char* label;
    Reply list;
    bool stored;
    Reply auth;
    std::string want;
  };
  // The second entry has the cookie that a successful registration hands out below, so it becomes
  // the current row once the device is registered.
  const std::string two = "{\"devices\":[" + DeviceJson("a", "A") + "," + DeviceJson("new", "N") + "]}";
  // Where a device is stored, the registration is set to fail with 404, so the expected error can
  // come only from the list reply. Where none is stored, a failed registration and one without a
  // device both end as I_ERR_INVAILD_DEV_COOKIE, not as the status itself.
  const Case cases[] = {
      {"status", Reply::Status(460), true, Reply::Status(404), "local I_ERR_REQ_FAILED"},
      {"not json", Reply::Raw("x"), true, Reply::Status(404), "local I_ERR_REP_FAILED"},
      {"code", Reply::Envelope(1000, "not auth"), true, Reply::Status(404), "server 1000 not auth"},
      {"null data", Reply::Envelope(0, ""), true, Reply::Status(404), "local I_ERR_REP_FAILED"},
      {"registration fails", Reply::Envelope(0, "", two), false, Reply::Status(404), "local I_ERR_INVAILD_DEV_COOKIE"},
      {"registration without device", Reply::Envelope(0, "", two), false, Reply::Envelope(0, "", "{}"),
       "local I_ERR_INVAILD_DEV_COOKIE"},
      {"registers first and the new device is listed", Reply::Envelope(0, "", two), false,
       Reply::Envelope(0, "", "{\"device\":" + DeviceJson("new") + "}"), "*N=new;A=a;"},
      {"registers first and is not listed", Reply::Envelope(0, "", "{\"devices\":[" + DeviceJson("a", "A") + "]}"),
       false, Reply::Envelope(0, "", "{\"device\":" + DeviceJson("new") + "}"), "A=a;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CtrlEnv env;
    Db().SetDevName("desk");
    // With no stored device, DeviceList has to register before it can ask for the list, which
    // needs the name saved above.
    if (c.stored) Db().SaveDevice(Device("me"));
    env.service().On(kList, c.list);
    env.service().On(kAuth, c.auth);
    EXPECT_EQ(Rows(DeviceList()), c.want);
  }
}

TEST(DeviceLogout, RequestsAndStatusDecoding) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // Null data and no data both count as success here, since a logout has nothing to return. A code
  // other than 0 is reported with its message even when data is present.
  const Case cases[] = {
      {Reply::Envelope(0, "", "null"), "none"},
      {Reply::NoData(0, ""), "none"},
      {Reply::Envelope(1000, "not auth", "{}"), "server 1000 not auth"},
      {Reply::Raw("not json"), "local I_ERR_REP_FAILED"},
      {Reply::Status(500), "local I_ERR_REQ_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    CtrlEnv env;
    Db().SaveDevice(Device("me"));
    Db().SaveUser(fixtures::UserWith("uc"));
    env.service().On(kLogout, c.reply);
    env.service().On(kLogoutByName, c.reply);
    fixtures::LogCapture logs;
    EXPECT_EQ(DescribeError(DeviceLogout("Other <pc>", "other-cookie")), c.want);
    EXPECT_EQ(DescribeError(DeviceLogoutByUserName("a@b.test", "pa55word")), c.want);

    auto out = env.service().RequestsTo(kLogout);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body,
              "{\"dev_id\":{\"Type\":\"device_c\",\"Value\":\"other-cookie\"},\"dev_name\":\"Other \\u003cpc\\u003e\"}");
    // The header names the device that asks, "me", while the body names the one to log out,
    // "other-cookie". Mixing them up would log out the caller.
    EXPECT_EQ(out[0].HeaderExact("Cookie_device_c"), "me");
    EXPECT_EQ(out[0].HeaderExact("Cookie_user_c"), "uc");
    auto by_name = env.service().RequestsTo(kLogoutByName);
    ASSERT_EQ(by_name.size(), 1u);
    EXPECT_EQ(by_name[0].body, "{\"username\":\"a@b.test\",\"password\":\"pa55word\"}");
    // This call identifies itself by username and password alone, so no cookies are sent although
    // both are stored.
    EXPECT_FALSE(fixtures::HasHeader(by_name[0], "Cookie_device_c"));
    EXPECT_FALSE(fixtures::HasHeader(by_name[0], "Cookie_user_c"));
    EXPECT_TRUE(logs.Contains("ctrl::DeviceLogoutByUserName start"));
    // Neither the password nor the other device's cookie may reach the log, whichever way the
    // calls end.
    EXPECT_FALSE(logs.Contains("pa55word"));
    EXPECT_FALSE(logs.Contains("other-cookie"));
  }
}

}  // namespace
}  // namespace qv::ctrl
