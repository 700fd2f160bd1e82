/*
 * Checks the JSON and text forms of the records exchanged with the director, with no service or
 * network involved. Default-built records are encoded and compared with literal JSON, which pins
 * the names and order of the keys, and further tests decode hand-written replies to pin how keys,
 * ranges, nulls and times are read. Compile-time assertions state which records can become log
 * fields. The two list orderings are checked by property over random lists instead of against
 * fixed results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/ctrl/path/bulletin.h"
#include "common/ctrl/path/config.h"
#include "common/ctrl/path/device.h"
#include "common/ctrl/path/payment.h"
#include "common/ctrl/path/plan.h"
#include "common/ctrl/path/proxy.h"
#include "common/ctrl/path/report.h"
#include "common/ctrl/path/update.h"
#include "common/ctrl/path/user.h"

namespace qv::path {
namespace {

// The quotes belong to the constant, so the marker stands bare in the expected texts where a whole
// JSON value goes.
constexpr const char* kZeroTime = "\"0001-01-01T00:00:00Z\"";

// Replaces each @T by the quoted zero time, so {"auth_at":@T} becomes
// {"auth_at":"0001-01-01T00:00:00Z"}. The search starts over after each replacement and ends
// because the inserted text holds no @T itself.
std::string Z(std::string s) {
  for (size_t p; (p = s.find("@T")) != std::string::npos;) s.replace(p, 2, kZeroTime);
  return s;
}

// The braces give each field its default, so a value that appears in the output comes from the
// record's own definition and not from the test.
template <class T>
std::string Fresh() {
  return json::Encode(T{}).value();
}

// Every record written fresh: all keys, in order, with their zero values
// (@T stands for the zero time).
TEST(Records, FreshRecordsCarryEveryKeyInOrder) {
  // Absent records, lists and cookies are written as null, never left out, and key spelling varies
  // by record: "User" in one reply, "user" in another. The comparison is exact, so adding,
  // renaming or moving a field needs a change here as well.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Fresh<DevInfo>(), R"({"Timestamp":0,"Uuid":"","Seed":0,"Os":"","DevName":""})"},
      {Fresh<RegDevice>(),
       Z(R"({"dev_id":"","user_id":0,"ctrl_cookie":"","proxy_cookie":"","dev_name":"","status":0,)"
         R"("register_at":@T,"auth_at":@T})")},
      {Fresh<DeviceAuthRequest>(), R"({"info":{"Timestamp":0,"Uuid":"","Seed":0,"Os":"","DevName":""}})"},
      {Fresh<DeviceAuthReply>(), R"({"device":null})"},
      {Fresh<DeviceListRequest>(), "{}"},
      {Fresh<DeviceListReply>(), R"({"devices":null})"},
      {Fresh<DeviceLogoutRequest>(), R"({"dev_id":null,"dev_name":""})"},
      {Fresh<DeviceLogoutByUserNameRequest>(), R"({"username":"","password":""})"},
      {Fresh<DeviceInfo>(), R"({"name":"","cookie":"","isCurrent":false})"},
      {Fresh<RegUser>(),
       Z(R"({"username":"","dev_id":"","ctrl_cookie":"","proxy_cookie":"","free_flow":0,"bind_status":0,)"
         R"("used_free_flow":0,"bind_at":@T,"expire_at":@T,"register_at":@T,"refcode":"","referee":"",)"
         R"("is_enable":0})")},
      {Fresh<AuthRequest>(),
       R"({"user_name":"","password":"","dev_id":null,"dev_name":"","partner":"","login_ip":"","login_version":""})"},
      {Fresh<AuthReply>(), R"({"User":null})"},
      {Fresh<RegReply>(), R"({"User":null})"},
      {Fresh<ChangePasswordReply>(), R"({"User":null})"},
      {Fresh<RegRequest>(), R"({"user_name":"","password":"","dev_cookie":"","referee":"","dev_name":""})"},
      {Fresh<RegPhoneUserRequest>(),
       R"({"country":"","phone_number":"","password":"","verify_code":"","referee":"","dev_name":""})"},
      {Fresh<VerifyCodeRequest>(), R"({"country":"","phone_number":""})"},
      {Fresh<ForgetPasswordRequest>(), R"({"user_name":""})"},
      {Fresh<ForgetPasswordPhoneRequest>(), R"({"country":"","phone_number":"","verify_code":"","new_password":""})"},
      {Fresh<ChangePasswordRequest>(), R"({"user_name":"","old_password":"","new_password":""})"},
      {Fresh<LoginRecordRequest>(),
       R"({"dev_cookie":null,"user_cookie":null,"partner":"","login_ip":"","login_version":""})"},
      {Fresh<UserVerifyReply>(), R"({"valid":false})"},
      {Fresh<GetUserInfoReply>(), R"({"user":null,"device":null})"},
      {Fresh<UserAuthInfo>(), R"({"Username":"","Password":""})"},
      {Fresh<UserResetPwdInfo>(), R"({"Username":"","Oldpwd":"","Newpwd":""})"},
      {Fresh<ProxyInfo>(), R"({"addr":"","args":"","type":"","status":0,"name":"","location":"","icon":""})"},
      {Fresh<ProxyShadowsocksArg>(), R"({"Key":"","Cipher":""})"},
      {Fresh<ProxyMeekArg>(), R"({"Front":""})"},
      {Fresh<ProxyList>(), R"({"Proxies":null,"At":0})"},
      {Fresh<ServerListRequest>(), R"({"Servers":null})"},
      {Fresh<ServerListReply>(), R"({"Servers":null})"},
      {Fresh<WhiteListReq>(), R"({"version":0})"},
      {Fresh<WhiteListReply>(), R"({"need_update":false,"version":0,"hosts":null})"},
      {Fresh<PingReportRequest>(), R"({"server_addr":"","server_name":"","ping":0,"client_ip":""})"},
      {Fresh<PingReportReply>(), R"({"server":null})"},
      {Fresh<ReportUserSwitchProxyRequest>(),
       R"({"server_addr":"","server_name":"","user_cookie":"","dev_cookie":""})"},
      {Fresh<ReportProblemRequest>(),
       R"({"username":"","usermail":"","type":"","filepath":"","description":"","os":"","client_version":""})"},
      {Fresh<LatestVersionRequest>(), R"({"os":"","arch":""})"},
      {Fresh<LatestVersionReply>(),
       R"({"force":false,"os":"","arch":"","version":"","hash":"","url":"","info":""})"},
      {Fresh<LatestDomainRequest>(), R"({"domain_version":0})"},
      {Fresh<LatestDomainReply>(), R"({"domain_version_update":false,"domain_file_url":""})"},
      {Fresh<LatestQrCodeUrlReply>(), R"({"qr_code_url":""})"},
      {Fresh<BulletinListRequest>(), "{}"},
      {Fresh<BulletinListsReply>(), R"({"bulletins":null})"},
      {Fresh<Bulletin>(),
       Z(R"({"id":0,"title":"","title_en":"","content":"","content_en":"","link":"","bulletin_type":0,"sort":0,)"
         R"("status":0,"expire_at":@T,"created_at":@T})")},
      {Fresh<RemoteConfigReply>(),
       R"({"free_flow":0,"gift_flow":0,"gift_time":0,"renew_interval":0,"questionnaire_link":"",)"
       R"("feedback_email":"","mobile_download_url":"","common_problem_url":"","proxy_rate_limit":0,)"
       R"("proxy_rate_pro":0,"tutorial_link":"","log_sftp_user_config":"","network_very_slow_link":"",)"
       R"("device_limit":0,"bind_dialog_time":0})"},
      {Fresh<LogSftpUserConfig>(), R"({"user":"","password":"","addr":"","dir":""})"},
      {Fresh<PlanListRequest>(), "{}"},
      {Fresh<PlanListReply>(), R"({"plans":null})"},
      {Fresh<Plan>(),
       R"({"id":0,"no_name":"","no_name_en":"","name":"","name_en":"","cur_price":0,"ori_price":0,"plan_type":0,)"
       R"("plan_flow":0,"plan_day":0,"note":"","note_en":"","hot":0,"status":0})"},
      {Fresh<PaymentHistoryRequest>(), "{}"},
      {Fresh<PaymentHistoryReply>(), R"({"history":null})"},
      {Fresh<OrderRecord>(),
       Z(R"({"user_id":0,"provider_order_id":"","plan_id":0,"plan_type":0,"plan_flow":0,"plan_day":0,)"
         R"("pay_type":"","provider":"","price":0,"currency":"","status":0,"partner":"","created_at":@T})")},
      {Fresh<PaymentAlipayRequest>(), R"({"plan_id":0,"return_url":"","parnter":""})"},
      {Fresh<PaymentAlipayReply>(), R"({"url":"","order_info":"","provider":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, ReadingRules) {
  AuthReply reply;
  // Decode returns an error that is false on success, hence ASSERT_FALSE for a good input. Keys
  // match without regard to case, so "user" fills User and "USERNAME" fills Username, and unknown
  // keys are skipped.
  ASSERT_FALSE(json::Decode(R"({"user":{"USERNAME":"u","refcode":"r","unknown":1}})", reply));
  ASSERT_TRUE(reply.User.has_value());
  EXPECT_EQ(reply.User->Username, "u");
  EXPECT_EQ(reply.User->Refcode, "r");

  DeviceAuthReply dev;
  Error e = json::Decode(R"({"device":{"dev_id":"d","status":300}})", dev);
  EXPECT_TRUE(e.Is<json::DecodeError>());
  // Status is an int8, which ends at 127, so 300 is refused and the error gives the path to the
  // field through the nested record. The negative value below fits and is kept.
  EXPECT_EQ(e.Text(), "json: number out of range for int8 (field device.status)");
  DeviceAuthReply dev2;
  ASSERT_FALSE(json::Decode(R"({"device":{"status":-1}})", dev2));
  EXPECT_EQ(dev2.Device->Status, -1);

  ServerListReply list;
  ASSERT_FALSE(json::Decode(R"({"Servers":[{"addr":"a"}]})", list));
  // Decoded on purpose into the list filled by the line before: a null has to clear the earlier
  // value, not leave it standing. The lower-case key reaches the same field.
  ASSERT_FALSE(json::Decode(R"({"servers":null})", list));
  EXPECT_FALSE(list.Servers.has_value());
}

// The time is written back as it was read, with its half second and its +08:00 offset, not
// converted to UTC. Fields that the input does not name keep the zero time.
TEST(Records, TimesRoundTripWithFractionAndOffset) {
  RegUser u;
  ASSERT_FALSE(json::Decode(R"({"expire_at":"2030-01-02T03:04:05.5+08:00"})", u));
  std::string text = json::Encode(u).value();
  EXPECT_NE(text.find(R"("expire_at":"2030-01-02T03:04:05.5+08:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("register_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  // String() gives the same text as the encoder, which other code may use for building JSON.
  EXPECT_EQ(u.String(), text);
  EXPECT_TRUE(u.ExpireAt.After(json::Rfc3339Time::Now()));
}

// Records that hold credentials never become log fields; the others may.
template <class T>
constexpr bool kLoggable = std::is_constructible_v<log::Field, std::string_view, const T&>;
// Tested while compiling, so giving one of these records a conversion to a log field breaks the
// build instead of a test run. ProxyInfo belongs here because its args can hold a key, as in
// TextForms below.
static_assert(!kLoggable<RegDevice> && !kLoggable<RegUser> && !kLoggable<UserAuthInfo> &&
              !kLoggable<UserResetPwdInfo> && !kLoggable<ProxyInfo>);
// The counterpart shows that the trait can be true at all. Without it, a trait that is false for
// every type would satisfy the assertion above.
static_assert(kLoggable<DevInfo> && kLoggable<OrderRecord>);

TEST(Records, TextForms) {
  DevInfo info{1, "<u>", 2, "windows", "a&b"};
  EXPECT_EQ(info.String(), R"({"Timestamp":1,"Uuid":"\u003cu\u003e","Seed":2,"Os":"windows","DevName":"a\u0026b"})");
  // Unlike the other records, this one has a text form that is not JSON. Empty fields still show
  // their labels, and the status is left out: the record below has status 1 and its text does not
  // mention it.
  EXPECT_EQ(ProxyInfo{}.String(), "ProxyInfo{addr: arg: type: name: loc: icon:}");
  ProxyInfo p{"1.2.3.4:443", R"({"Key":"k"})", "shadowsocks", 1, "n", "l", "i"};
  EXPECT_EQ(p.String(), R"(ProxyInfo{addr:1.2.3.4:443 arg:{"Key":"k"} type:shadowsocks name:n loc:l icon:i})");

  // Here the device id is an object with Type and Value, while in the registration request below
  // the device cookie is a plain string.
  DeviceLogoutRequest logout{auth::Cookie{"device_c", "c1"}, "pc"};
  EXPECT_EQ(json::Encode(logout).value(), R"({"dev_id":{"Type":"device_c","Value":"c1"},"dev_name":"pc"})");
  RegRequest reg;
  reg.DevCookie = "c1";
  EXPECT_NE(json::Encode(reg).value().find(R"("dev_cookie":"c1")"), std::string::npos);

  ServerListRequest req;
  // An engaged but empty map is written as {}, whereas a fresh request without one is written as
  // null.
  req.Servers.emplace();
  EXPECT_EQ(json::Encode(req).value(), R"({"Servers":{}})");
  // Entered as b before a but written as a before b: the output follows the key order, not the
  // order of insertion.
  req.Servers->emplace("b", "2.2.2.2:1");
  req.Servers->emplace("a", "1.1.1.1:1");
  EXPECT_EQ(json::Encode(req).value(), R"({"Servers":{"a":"1.1.1.1:1","b":"2.2.2.2:1"}})");
}

TEST(Records, OrderingsOverRandomLists) {
  // The fixed seed gives the same 200 rounds of lists on each run with the same library, so a
  // failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 0 to 39, so empty lists and lists of one are covered too.
    size_t n = rng() % 40;
    std::vector<ProxyInfo> servers(n);
    DeviceInfoList rows(n);
    for (size_t i = 0; i < n; ++i) {
      // About half the servers are meek, and the rest split evenly between the two other types.
      servers[i].Type = rng() % 2 ? "meek" : (rng() % 2 ? "shadowsocks" : "other");
      // The index makes each name unique, so a name identifies its element when the lists are
      // compared after sorting.
      servers[i].Name = std::to_string(i);
      // About one row in five is current, so a list may have several current rows or none, and the
      // ordering has to cope with both.
      rows[i].IsCurrent = rng() % 5 == 0;
      rows[i].Name = std::to_string(i);
    }
    auto servers_before = servers;
    auto rows_before = rows;
    SortDirectorServer(servers);
    SortDeviceInfoList(rows);
    auto meek = [](const ProxyInfo& p) { return p.Type == "meek"; };
    // is_partitioned wants the elements that satisfy the predicate first. The predicate is
    // negated, so this asks for the meek servers to come last.
    EXPECT_TRUE(std::is_partitioned(servers.begin(), servers.end(), [&](const auto& p) { return !meek(p); }));
    // A partition alone would also hold for a list that lost or doubled elements. Matching the
    // names against the copy taken before sorting rules that out. The order inside each group is
    // not checked.
    EXPECT_TRUE(std::is_permutation(servers.begin(), servers.end(), servers_before.begin(), servers_before.end(),
                                    [](const auto& a, const auto& b) { return a.Name == b.Name; }));
    // Here the predicate is not negated: current rows come first.
    EXPECT_TRUE(std::is_partitioned(rows.begin(), rows.end(), [](const auto& d) { return d.IsCurrent; }));
    EXPECT_TRUE(std::is_permutation(rows.begin(), rows.end(), rows_before.begin(), rows_before.end(),
                                    [](const auto& a, const auto& b) { return a.Name == b.Name; }));
  }
}

}  // namespace
}  // namespace qv::path
