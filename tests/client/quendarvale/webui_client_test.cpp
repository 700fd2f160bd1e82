// test-labels: unit tsan
// The dashboard's connection, server-switch, option, notice, plan, payment,
// version and problem-report routes, with an injected clock, a client
// object that records what it is asked, and the fake control service.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/quote.h"
#include "base/net/tcp.h"
#include "client/common/device/device.h"
#include "client/common/problem_report/problem_report.h"
#include "client/quendarvale/client.h"
#include "client/quendarvale/local_profile.h"
#include "client/quendarvale/resources.h"
#include "client/quendarvale/update/update.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_client.h"
#include "client/quendarvale/webui_notice.h"
#include "client/quendarvale/webui_payment.h"
#include "common/ctrl/user/session.h"
#include "common/http/response/response.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/fake_catalog.h"
#include "fixtures/fake_registry.h"
#include "fixtures/log_capture.h"
#include "fixtures/raw_http.h"
#include "fixtures/recorder.h"
#include "fixtures/temp_dir.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;
using fixtures::Answer;
using fixtures::Reply;
using Calls = std::vector<std::string>;

// The closing newline is part of the reply, and bodies are compared whole.
constexpr char kOk[] = "{\"code\":0,\"msg\":\"\",\"data\":null}\n";
// The options route and the problem report route answer a refused request with this text and
// status 400, whatever was wrong with the body.
constexpr char kMalformed[] = "http: request method or response status code does not allow body\n";
constexpr char kJson[] = "application/json; charset=utf-8";
constexpr char kText[] = "text/plain; charset=utf-8";

// The Chinese answer is expected even though SetUp selects en_US: these requests name no locale of
// their own. ShareAnswersSuccess sends a Locale header and gets the English one.
std::string Coded(int64_t code) { return response::ChinesePrepared().at(code); }
// Quote adds the quotation marks and escapes, so msg is passed as plain text.
std::string Failed(std::string_view msg) { return "{\"code\":-1,\"msg\":" + json::Quote(msg) + ",\"data\":null}\n"; }

// The client object as these routes see it: every call is recorded.
class RecordingClient : public DashboardClient {
 public:
  bool isUser() override { return true; }
  ctrl::UserFlows getExpiration() override { return {}; }
  clientSettings getSettings() override { return {}; }
  void ReloadTitle() override {}
  void trayConnect() override { calls.Add("connect"); }
  void trayDisconnect() override { calls.Add("disconnect"); }
  void setOptionProxyAll(int option) override { calls.Add("proxy-all " + std::to_string(option)); }
  void ClearPacTip() override { calls.Add("pac-tip"); }

  // Filled from the dashboard's own tasks as well as its requests, so a test uses WaitFor or
  // Settle before it relies on the contents.
  fixtures::Recorder<std::string> calls;
};

path::ProxyInfo Server(std::string name, std::string addr, std::string location, std::string icon) {
  path::ProxyInfo p;
  p.Name = std::move(name);
  p.Addr = std::move(addr);
  p.Location = std::move(location);
  p.Icon = std::move(icon);
  p.Type = "shadowsocks";
  return p;
}

// Runs a dashboard and sends it HTTP requests over loopback, with a signed-in device and a fake
// service behind it. Tests set now_ and state_ instead of waiting, and call Settle() to learn what
// the client object was asked.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    translate::SetMessagesFunc([](std::string_view name) { return GetRes("locale/" + std::string(name)); });
    // Some tests switch to zh_CN, so each one has to begin by selecting English again.
    ASSERT_FALSE(translate::SetLocale("en_US"));
    session_.env.service().On("/director/latest_qrcode_url",
                              Reply::Envelope(0, "", R"({"qr_code_url":"http://share.test/q"})"));
    ctrl::ClearCacheUserInfo();
  }
  void TearDown() override {
    // The dashboard ends first because it calls into client_, now_ and state_. The store is reset
    // last, as tests remove the user or the device from it.
    ui_.reset();
    ctrl::ClearCacheUserInfo();
    fixtures::CtrlEnv::ResetStore();
  }

  // May be called again within a test: the new dashboard starts with fresh flags and times, while
  // client_ keeps the calls recorded so far. The client is held by plain pointer and must outlive
  // the dashboard.
  webUI& Start(DashboardClient* client = nullptr) {
    ui_ = webUI::New({.now = [this] { return now_.load(); }, .partner = "partner-7"});
    ui_->SetClient(client ? client : &client_);
    // The state is read whenever the dashboard asks, so a change to state_ needs no further call
    // to take effect.
    ui_->SetBackendState([this] { return static_cast<state::State>(state_.load()); });
    ui_->SetQrcodePath(tmp_.File("qr.png"));
    EXPECT_FALSE(ui_->start("127.0.0.1:19180"));
    port_ = static_cast<uint16_t>(std::stoi(ui_->base().substr(17, ui_->base().find('/', 17) - 17)));
    return *ui_;
  }
  // Ends the dashboard, waiting for the starts and stops it left running:
  // what the client object was asked, in order.
  Calls Settle() {
    // No request can be made after this until Start() is called again, since ui_ is null. The
    // calls returned are those of every dashboard the test has run with client_.
    ui_.reset();
    return client_.calls.Values();
  }

  std::string Host() const { return "localhost:" + std::to_string(port_); }
  Answer Get(std::string_view route) {
    return fixtures::Exchange(port_, fixtures::Request("GET", ui_->getRelativeUrl(route), Host()));
  }
  Answer Post(std::string_view route, std::string_view body) {
    return fixtures::Exchange(port_, fixtures::RequestWithBody("POST", ui_->getRelativeUrl(route), Host(), body));
  }
  // The proxy of a new tunnel while the backend is connected.
  void Tunnel(const path::ProxyInfo& p) {
    // The state is set before the proxy is reported, so that both agree for the next request. The
    // time in now_ at this moment matters too, as a first tunnel can begin the connected time.
    state_ = state::StateConnected;
    ui_->onProxyConnResult(std::make_shared<path::ProxyInfo>(p), 10);
    ASSERT_NE(ui_->CurrProxy(), nullptr);
  }
  void SetPaid(bool paid) {
    // Paid means an expiry 30 days ahead, unpaid one a day ago. Both are measured on the real
    // clock, not on now_. The cache is cleared below so that the next request sees the change.
    auto expire = json::Rfc3339Time::FromUnix(Env::Default()->UnixNow() + (paid ? 30 * 86400 : -86400));
    session_.registry.SetUserState(session_.user.CtrlCookie, expire, 0, 0);
    ctrl::ClearCacheUserInfo();
  }

  fixtures::SignedInDevice session_;
  fixtures::FakeCatalog catalog_{session_.env.service()};
  fixtures::TempDir tmp_{"webui-client"};
  RecordingClient client_;
  // Seconds. Atomic, like state_, because the dashboard's threads read it while the test changes
  // it.
  std::atomic<int64_t> now_{1000};
  std::atomic<int> state_{state::StateStopped};
  std::shared_ptr<webUI> ui_;
  uint16_t port_ = 0;
};

// One accepted change per 2 seconds, shared by connect and disconnect; a
// connect is only for a backend that is neither listening nor connected, a
// disconnect only for a connected one.
TEST_F(Routes, ConnectAndDisconnectKeepTwoSecondsApart) {
  Start();
  const std::string too_freq = Failed(translate::T("I_CONN_SWITCH_TOO_FREQ"));
  // If the key had an empty text, the refusals below would be compared with a message that says
  // nothing.
  ASSERT_NE(too_freq, Failed(""));
  // The four requests with an empty answer leave the interval untouched: the next connect, also at
  // 1000, is accepted. Exactly 2 seconds is enough (1000 to 1002, 1002 to 1004), and the refusals
  // at 1001 do not push the limit back. At 1005 only one second has passed since the disconnect at
  // 1004.
  struct Step {
    int64_t now;
    int state;
    std::string route;
    std::string body;  // "" for the empty 200
  } steps[] = {
      {1000, state::StateStopped, "/client/disconnect", ""},
      {1000, state::StateConnecting, "/client/disconnect", ""},
      {1000, state::StateConnecting, "/client/connect", ""},
      {1000, state::StateConnected, "/client/connect", ""},
      {1000, state::StateStopped, "/client/connect", kOk},
      {1001, state::StateTunnelFailed, "/client/connect", too_freq},
      {1001, state::StateConnected, "/client/disconnect", too_freq},
      {1002, state::StateListenFailed, "/client/connect", kOk},
      {1003, state::StateConnected, "/client/disconnect", too_freq},
      {1004, state::StateConnected, "/client/disconnect", kOk},
      {1005, state::StateStopping, "/client/connect", too_freq},
      {1006, state::StateStopped, "/client/connect", kOk},
  };
  size_t accepted = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.route + " at " + std::to_string(s.now) + " in state " + std::to_string(s.state));
    now_ = s.now;
    state_ = s.state;
    Answer a = Post(s.route, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, s.body);
    // The empty 200 has no body, so no content type is asked of it.
    if (!s.body.empty()) EXPECT_EQ(a.Field("Content-Type"), kJson);
    // Each accepted change runs in a task of its own: wait for it, so the
    // order below is the order of the requests.
    if (s.body == kOk) ASSERT_TRUE(client_.calls.WaitFor(++accepted));
  }
  // Only the four accepted requests reached the client object; the refused and the ignored ones
  // left no call.
  EXPECT_EQ(Settle(), (Calls{"connect", "connect", "disconnect", "connect"}));
}

// Before the client object has made its backend there is no state to
// read: the routes take it as stopped.
TEST_F(Routes, BeforeTheBackendExistsItCountsAsStopped) {
  Start();
  // Takes away the state function that Start() installed. As in the stopped state, a disconnect
  // then has nothing to do and a connect is accepted.
  ui_->SetBackendState({});
  EXPECT_NE(Get("/client/info").body.find("\"clientStatus\":-1,"), std::string::npos);
  EXPECT_EQ(Post("/client/disconnect", "").body, "");
  EXPECT_EQ(Post("/client/connect", "").body, kOk);
  EXPECT_EQ(Settle(), Calls{"connect"});
}

TEST_F(Routes, ClientInfoFollowsTunnelsConnectsAndDisconnects) {
  Start();
  auto info = [&] {
    Answer a = Get("/client/info");
    EXPECT_EQ(a.Field("Content-Type"), kJson);
    return a.body;
  };
  // Doubled braces are how fmt writes a literal brace. The record is compared as text, so the
  // order of its fields counts as well.
  auto record = [](std::string_view location, std::string_view icon, std::string_view speed, int status,
                   bool logged, std::string_view time) {
    return fmt::format(
        R"({{"code":0,"msg":"","data":{{"location":"{}","icon":"{}","speed":"{}","clientStatus":{},"deviceLogged":{},"connected_time":"{}"}}}})"
        "\n",
        location, icon, speed, status, logged ? "true" : "false", time);
  };
  EXPECT_EQ(info(), record("", "", "", -1, false, ""));
  // Both failure states are shown as -1, just like stopped; only connecting (0), connected (1) and
  // stopping (2) have numbers of their own.
  for (auto [s, status] : {std::pair{state::StateConnecting, 0}, {state::StateStopping, 2},
                           {state::StateListenFailed, -1}, {state::StateTunnelFailed, -1}}) {
    state_ = s;
    EXPECT_EQ(info(), record("", "", "", status, false, "")) << s;
  }

  // A dashboard connect at 1000, its tunnel, an hour and a bit later.
  state_ = state::StateStopped;
  ASSERT_EQ(Post("/client/connect", "").body, kOk);
  // The tunnel comes ten seconds after the connect, to tell the two apart. At 4725 the time shown
  // is 4725 - 1000 = 3725 seconds, or 01:02:05, so it counts from the connect and not from the
  // tunnel.
  now_ = 1010;
  Tunnel(Server("tokyo-1", "198.51.100.7:443", "Tokyo", "jp"));
  device::SetDevLogged(true);
  now_ = 1000 + 3600 + 120 + 5;
  std::string connected = info();
  // The speed is checked for its form only. The line break in the raw string stands for the
  // reply's closing newline.
  const std::regex form(
      R"(\{"code":0,"msg":"","data":\{"location":"Tokyo","icon":"jp","speed":"[0-9]+\.[0-9]{2}(B|KB|MB)/s","clientStatus":1,"deviceLogged":true,"connected_time":"01:02:05"\}\}
)");
  EXPECT_TRUE(std::regex_match(connected, form)) << connected;
  // This flag is not part of the dashboard, so it has to be put back for the later records, which
  // expect false.
  device::SetDevLogged(false);

  // The disconnect at 5000 freezes the time; the stop clears the proxy.
  now_ = 5000;
  // Sent while the state is still connected, since a disconnect is ignored otherwise. The time
  // stays at 5000 - 1000 = 4000 seconds, or 01:06:40, although the clock then moves on to 9000.
  ASSERT_EQ(Post("/client/disconnect", "").body, kOk);
  state_ = state::StateStopped;
  ui_->ClearCurrProxy();
  now_ = 9000;
  EXPECT_EQ(info(), record("", "", "", -1, false, "01:06:40"));

  // A tray start's tunnel keeps the time of the last dashboard connect.
  now_ = 9100;
  Tunnel(Server("osaka-2", "198.51.100.8:443", "Osaka", "jp"));
  EXPECT_EQ(ui_->ConnectedTimeStamp(), 1000);
}

// With no dashboard connect before it, the tunnel itself begins the time: 2061 - 2000 = 61
// seconds, shown as 00:01:01.
TEST_F(Routes, ConnectedTimeOfAFirstTunnelWithoutADashboardConnect) {
  Start();
  now_ = 2000;
  Tunnel(Server("tokyo-1", "198.51.100.7:443", "Tokyo", "jp"));
  now_ = 2061;
  Answer a = Get("/client/info");
  EXPECT_NE(a.body.find(R"("clientStatus":1,"deviceLogged":false,"connected_time":"00:01:01"})"), std::string::npos)
      << a.body;
  EXPECT_TRUE(Settle().empty()) << "nothing was started or stopped";
}

TEST_F(Routes, ServerSwitchForPayingAccountsOncePerSevenSeconds) {
  Start();
  // Must exist before the switch whose log line is looked for further down.
  fixtures::LogCapture logs;
  const std::string not_paying = "{\"code\":1,\"msg\":\"\",\"data\":null}\n";
  const std::string too_freq = Failed(translate::T("I_SERVER_SWITCH_TOO_FREQ"));
  Tunnel(Server("tokyo-1", "198.51.100.7:443", "Tokyo", "jp"));

  SetPaid(false);
  // This refusal happens at 1000 and does not use up the interval: the paying account's switch at
  // the same second is accepted.
  EXPECT_EQ(Post("/server/switch", "").body, not_paying);
  SetPaid(true);
  // Seven full seconds are enough and six are not: 1006 is refused after 1000, 1007 is accepted,
  // and 1013 is refused after 1007.
  struct Step {
    int64_t now;
    std::string body;
  } steps[] = {{1000, kOk}, {1006, too_freq}, {1007, kOk}, {1013, too_freq}};
  for (const auto& s : steps) {
    now_ = s.now;
    Answer a = Post("/server/switch", "");
    EXPECT_EQ(a.body, s.body) << s.now;
    EXPECT_EQ(a.Field("Content-Type"), kJson);
  }
  // Every accepted switch reported the proxy it left, with both cookies.
  auto switches = catalog_.Switches();
  // Two of the four requests were accepted, and the refused ones reported nothing.
  ASSERT_EQ(switches.size(), 2u);
  for (const auto& s : switches) {
    EXPECT_EQ(s.ServerName, "tokyo-1");
    EXPECT_EQ(s.ServerAddr, "198.51.100.7:443");
    EXPECT_EQ(s.UserCookie, session_.user.CtrlCookie);
    EXPECT_EQ(s.DevCookie, session_.device.CtrlCookie);
  }

  // Without a current proxy nothing is reported; without a stored device
  // the report would carry an empty device cookie.
  ui_->ClearCurrProxy();
  clientdb::GetClientDB().CleanDevice();
  // 1020 is 13 seconds after the last accepted switch at 1007, and 1027 below is exactly 7 after
  // this one, so neither meets the limit.
  now_ = 1020;
  EXPECT_EQ(Post("/server/switch", "").body, kOk);
  EXPECT_EQ(catalog_.Switches().size(), 2u);
  // The missing device is logged even though there was no proxy to report.
  EXPECT_TRUE(logs.Contains("get device error"));
  Tunnel(Server("osaka-2", "198.51.100.8:443", "Osaka", "jp"));
  now_ = 1027;
  EXPECT_EQ(Post("/server/switch", "").body, kOk);
  ASSERT_EQ(catalog_.Switches().size(), 3u);
  EXPECT_EQ(catalog_.Switches()[2].ServerName, "osaka-2");
  EXPECT_EQ(catalog_.Switches()[2].DevCookie, "");

  // The stop runs in the request, each start in a task of its own; the
  // free account's refusal changed nothing.
  Calls calls = Settle();
  // The tasks may run in any order, so the calls are sorted before they are compared. The accepted
  // switches at 1000, 1007, 1020 and 1027 each give one connect and one disconnect.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{"connect", "connect", "connect", "connect", "disconnect", "disconnect", "disconnect",
                          "disconnect"}));
}

TEST_F(Routes, TheSwitchOfAnAccountTheServiceCannotCheckIsRefused) {
  Start();
  Tunnel(Server("tokyo-1", "198.51.100.7:443", "Tokyo", "jp"));
  // With the service down, the account cannot be shown to be paying. The answer is the same code 1
  // that an unpaid account gets, and nothing is reported, stopped or started.
  session_.registry.SetDown(true);
  EXPECT_EQ(Post("/server/switch", "").body, "{\"code\":1,\"msg\":\"\",\"data\":null}\n");
  EXPECT_TRUE(catalog_.Switches().empty());
  EXPECT_TRUE(Settle().empty());
}

// The option goes to the real client object, which stores only 0 and 1.
TEST_F(Routes, ProxyAllOptionStoresOnlyZeroOrOne) {
  qvClient client(clientConfig{}, std::nullopt);
  Start(&client);
  auto& db = clientdb::GetClientDB();
  db.SetProxyAll(false);
  // The stored value after the request, carried from row to row. It begins as false, the first row
  // makes it true, and the rows up to the next accepted 0 must leave it so.
  struct Case {
    std::string body;
    int status;
    bool stored;
  } cases[] = {
      {R"({"id":"proxy-all","state":1})", 200, true},
      {R"({"id":"proxy-all","state":2})", 200, true},
      {R"({"id":"proxy-all","state":-1})", 200, true},
      {R"({"id":"proxy-all","state":4294967296})", 200, true},
      {R"({"Id":"other","State":0})", 200, true},
      {R"({"id":"PROXY-ALL","state":0})", 200, true},
      {R"({"state":0})", 200, true},
      {R"({"id":"proxy-all","state":"0"})", 400, true},
      {R"({"id":"proxy-all","state":0.5})", 400, true},
      {"{", 400, true},
      {"", 400, true},
      {R"({"ID":"proxy-all","STATE":0})", 200, false},
      {R"({"id":"proxy-all","state":4294967297})", 200, false},
      {R"({"id":"proxy-all","state":1,"pad":")" + std::string(70000, 'x') + "\"}", 400, false},
  };
  // Field names match in any letter case, but the id's value must be exactly "proxy-all".
  // 4294967296 and 4294967297 would become 0 and 1 if cut to 32 bits; neither changes the stored
  // value. The row padded with 70000 characters is well-formed JSON and still refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Answer a = Post("/settings/options", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.status == 200 ? "" : kMalformed);
    if (c.status == 400) EXPECT_EQ(a.Field("Content-Type"), kText);
    EXPECT_EQ(db.GetProxyAll(), c.stored);
  }
  // The real client is a local of this test and is destroyed before TearDown, so the dashboard
  // that points to it has to end here.
  ui_.reset();
}

// The Chinese and English texts differ, so a reply shows which language was chosen; the tag in the
// content shows the escaping. created_at must be a valid RFC 3339 time, as the parsed result is
// dereferenced without a test.
path::Bulletin Notice(std::string title, std::string link, std::string created_at) {
  path::Bulletin b;
  b.Title = title + " 中";
  b.TitleEn = title;
  b.Content = "内容 <b>";
  b.ContentEn = "content <b>";
  b.Link = std::move(link);
  b.CreatedAt = *json::Rfc3339Time::Parse(created_at);
  return b;
}

TEST_F(Routes, NoticesInTheCurrentLanguageWithWebLinksOnly) {
  Start();
  catalog_.SetBulletins(std::vector{
      Notice("Maintenance", "https://status.test/m", "2024-03-05T07:08:09.5+08:00"),
      Notice("Script", "javascript:alert(1)", "2023-12-31T23:59:59Z"),
      Notice("Plain", "", "2024-07-01T00:00:00-05:30"),
  });
  // Dates keep the clock time of their own offset and lose the fraction: 07:08:09.5+08:00 is shown
  // as 07:08:09. A script link becomes an empty string, but its notice is still listed.
  const std::string en =
      R"({"code":0,"msg":"","data":[)"
      R"({"title":"Maintenance","content":"content \u003cb\u003e","link":"https://status.test/m","date":"2024-03-05 07:08:09"},)"
      R"({"title":"Script","content":"content \u003cb\u003e","link":"","date":"2023-12-31 23:59:59"},)"
      R"({"title":"Plain","content":"content \u003cb\u003e","link":"","date":"2024-07-01 00:00:00"}]})"
      "\n";
  Answer a = Get("/notices");
  EXPECT_EQ(a.Field("Content-Type"), kJson);
  EXPECT_EQ(a.body, en);
  // The dashboard is not restarted, so the language must be looked up for each request.
  ASSERT_FALSE(translate::SetLocale("zh_CN"));
  EXPECT_NE(Get("/notices").body.find(R"({"title":"Maintenance 中","content":"内容 \u003cb\u003e",)"),
            std::string::npos);

  // A missing list and an empty one give the same reply, an empty array and not null.
  for (auto list : {std::optional<std::vector<path::Bulletin>>{}, std::optional(std::vector<path::Bulletin>{})}) {
    catalog_.SetBulletins(list);
    EXPECT_EQ(Get("/notices").body, "{\"code\":0,\"msg\":\"\",\"data\":[]}\n");
  }
  fixtures::LogCapture logs;
  catalog_.SetDown(true);
  EXPECT_EQ(Get("/notices").body, Coded(3000));
  EXPECT_TRUE(logs.Contains("cannot get notices"));
  // Without a user cookie the service refuses too.
  catalog_.SetDown(false);
  clientdb::GetClientDB().CleanUser();
  EXPECT_EQ(Get("/notices").body, Coded(3000));
}

TEST_F(Routes, NoticePopUpUntilTheUserClosesIt) {
  Start();
  // Unlike the notices route, the pop-up record has null here and not an empty array.
  const std::string none = "{\"code\":0,\"msg\":\"\",\"data\":{\"need_popup\":false,\"notices\":null}}\n";
  // Counts the list requests that reached the service, to show below that a closed pop-up causes
  // none.
  auto requests = [&] { return session_.env.service().RequestsTo("/director/bulletin/list").size(); };

  catalog_.SetBulletins(std::vector<path::Bulletin>{});
  EXPECT_EQ(Get("/notices/need_popup").body, none);
  catalog_.SetDown(true);
  // A failed lookup is reported as an error, not as "no pop-up", and it does not end the pop-up:
  // the next request with a notice shows it.
  EXPECT_EQ(Get("/notices/need_popup").body, Coded(3000));
  catalog_.SetDown(false);
  catalog_.SetBulletins(std::vector{Notice("Hello", "http://a.test/", "2024-01-02T03:04:05Z")});
  EXPECT_EQ(Get("/notices/need_popup").body,
            R"({"code":0,"msg":"","data":{"need_popup":true,"notices":[{"title":"Hello","content":"content \u003cb\u003e","link":"http://a.test/","date":"2024-01-02 03:04:05"}]}})"
            "\n");

  // Another box closed leaves the pop-up due; the notice box ends it.
  EXPECT_EQ(Post("/ui_notify/box_close", R"({"ui_box_class":"x notice-pane-cls"})").body, Coded(0));
  EXPECT_NE(Get("/notices/need_popup").body, none);
  EXPECT_EQ(Post("/ui_notify/box_close", R"({"ui_box_class":"notice-pane-cls","ui_box_id":"n1"})").body, Coded(0));
  size_t before = requests();
  EXPECT_EQ(Get("/notices/need_popup").body, none);
  // With the service down, a lookup would give code 3000 as above. The unchanged answer shows that
  // the closed flag is tested first.
  catalog_.SetDown(true);
  EXPECT_EQ(Get("/notices/need_popup").body, none);
  EXPECT_EQ(requests(), before) << "no service call once closed";
}

// Which flag each class text touches: the notice and PAC classes must
// match exactly, the renewal and payment ones may be part of a longer text.
TEST_F(Routes, BoxCloseClasses) {
  // What closing a box of this class should do: set the notices or the renewal flag, pass one call
  // to the client object (pac_tip), or clear both the paid tip and the paid mark (paid_tip).
  struct Case {
    std::string cls;
    bool notices, renew, pac_tip, paid_tip;
  } cases[] = {
      {"notice-pane-cls", true, false, false, false},
      {"notice-pane-cls extra", false, false, false, false},
      {"pro-package renew-pane-cls", false, true, false, false},
      {"renew-pane-cls", false, true, false, false},
      {"pac-pane-cls", false, false, true, false},
      {" pac-pane-cls", false, false, false, false},
      {"modal paid_notification_cls", false, false, false, true},
      {"", false, false, false, false},
      {"Notice-Pane-Cls", false, false, false, false},
  };
  path::Plan plan;
  plan.Id = 3;
  catalog_.SetPlans(std::vector{plan});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    // client_ outlives the dashboards of this loop, so only the calls added in this round are
    // counted. The flags need no such care, as each Start() gives a new dashboard.
    size_t before = client_.calls.Size();
    Start();
    ui_->SetShowPaidTip(true);
    // An order is placed first because paid() has to be true for its clearing to be seen. The
    // first 10 characters, up to the comma after the code, are enough to show success.
    ASSERT_EQ(Post("/payment/stripe/alipay", R"({"plan_id":3})").body.substr(0, 10), R"({"code":0,)");
    ASSERT_TRUE(ui_->paid());
    Answer a = Post("/ui_notify/box_close", "{\"ui_box_class\":" + json::Quote(c.cls) + "}");
    EXPECT_EQ(a.body, Coded(0));
    EXPECT_EQ(a.Field("Content-Type"), kJson);
    EXPECT_EQ(ui_->hasPopupNoticesUi(), c.notices);
    EXPECT_EQ(ui_->hasPopupRenewUi(), c.renew);
    EXPECT_EQ(ui_->showPaidTip(), !c.paid_tip);
    EXPECT_EQ(ui_->paid(), !c.paid_tip);
    // Settle() ends the dashboard before the count is taken, so a call still under way is not
    // missed.
    EXPECT_EQ(Settle().size() - before, c.pac_tip ? 1u : 0u);
  }
  Start();
  // Broken JSON, an array in place of the object, and a class that is not a string.
  for (std::string body : {"{", "[1]", R"({"ui_box_class":7})"}) {
    EXPECT_EQ(Post("/ui_notify/box_close", body).status, 400) << body;
  }
}

TEST_F(Routes, ShareAnswersSuccess) {
  Start();
  Answer a = Post("/client/action/share", "");
  EXPECT_EQ(a.body, Coded(0));
  EXPECT_EQ(a.Field("Content-Type"), kJson);
  // The same request with a Locale header is answered in that language, and GET works as well as
  // POST.
  EXPECT_EQ(fixtures::Exchange(port_, fixtures::Request("GET", ui_->getRelativeUrl("/client/action/share"), Host(),
                                                        "Locale: en_US\r\n"))
                .body,
            response::EnglishPrepared().at(0));
}

// Amounts are in hundredths. A zero fraction is dropped whole, so 2000 gives "20", but 3990 keeps
// its last zero as "39.90". Small amounts are padded: 5 gives "0.05".
TEST(PlanAmounts, TwoDecimalsLessAnEmptyFraction) {
  struct Case {
    uint32_t hundredths;
    const char* text;
  } cases[] = {{2000, "20"}, {3990, "39.90"}, {1999, "19.99"}, {1990, "19.90"}, {0, "0"},
               {5, "0.05"},  {10, "0.10"},   {100, "1"},      {12345, "123.45"}};
  for (const auto& c : cases) EXPECT_EQ(getAmountStr(c.hundredths), c.text) << c.hundredths;
}

TEST_F(Routes, PlansWithTheirPriceTexts) {
  Start();
  // Prices appear twice in the reply: as the number in hundredths, 2000, and as a text with the
  // currency sign, "¥20". A Hot of 1 is shown as true.
  const path::Plan month{.Id = 1, .NoName = "一个月", .NoNameEn = "one month", .Name = "月付", .NameEn = "Monthly",
                         .CurPrice = 2000, .OriPrice = 3990, .PlanDay = 30, .Note = "推荐", .NoteEn = "best <value>",
                         .Hot = 1};
  // The fields left out here still appear, as empty strings, and a Hot of 2 is shown as false. The
  // original price lies below the current one and is passed on unchanged.
  const path::Plan year{.Id = 2, .Name = "年付", .NameEn = "Yearly", .CurPrice = 1999, .OriPrice = 1990,
                        .PlanDay = 365, .Hot = 2};
  catalog_.SetPlans(std::vector{month, year});
  Answer a = Get("/payment/plan");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Field("Content-Type"), kText);
  // The reply is the bare array, with no code and msg around it and no closing newline, and it is
  // sent as plain text.
  EXPECT_EQ(a.body,
            R"([{"plan_id":1,"name":"Monthly","no_name":"one month","ori_price":3990,"price":2000,"day":30,)"
            R"("currency":"rmb","currencylabel":"¥","note":"best \u003cvalue\u003e","hot":true,)"
            R"("ori_price_str":"¥39.90","price_str":"¥20"},)"
            R"({"plan_id":2,"name":"Yearly","no_name":"","ori_price":1990,"price":1999,"day":365,)"
            R"("currency":"rmb","currencylabel":"¥","note":"","hot":false,"ori_price_str":"¥19.90","price_str":"¥19.99"}])");
  ASSERT_FALSE(translate::SetLocale("zh_CN"));
  EXPECT_NE(Get("/payment/plan").body.find(R"("name":"月付","no_name":"一个月",)"), std::string::npos);

  for (auto list : {std::optional<std::vector<path::Plan>>{}, std::optional(std::vector<path::Plan>{})}) {
    catalog_.SetPlans(list);
    // No plans give the text null, whether the list is missing or empty.
    EXPECT_EQ(Get("/payment/plan").body, "null");
  }
  fixtures::LogCapture logs;
  catalog_.SetDown(true);
  a = Get("/payment/plan");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Internal Server Error\n");
  EXPECT_TRUE(logs.Contains("error to get payment plan"));
}

TEST_F(Routes, PaymentOrders) {
  Start();
  path::Plan plan;
  plan.Id = 1;
  catalog_.SetPlans(std::vector{plan});
  // The return address and the partner given in the request must not reach the order. It carries
  // an empty address and "partner-7", the value that Start() gave the dashboard.
  const std::string body = R"({"plan_id":1,"plan_name":"Monthly","return_url":"http://elsewhere.test/","parnter":"x"})";

  Answer a = Post("/payment/stripe/alipay", body);
  EXPECT_EQ(a.body, R"({"code":0,"msg":"","data":{"redirect":"https://pay.test/order"}})"
                    "\n");
  EXPECT_EQ(a.Field("Content-Type"), kJson);
  EXPECT_TRUE(ui_->paid());
  auto orders = catalog_.Orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].request.PlanId, 1u);
  EXPECT_EQ(orders[0].request.ReturnUrl, "");
  EXPECT_EQ(orders[0].request.Parnter, "partner-7");
  EXPECT_EQ(orders[0].user_cookie, session_.user.CtrlCookie);

  // Failures of the service, and a payment page that is no web page.
  struct Case {
    std::string body, page, reply;
  } cases[] = {
      {R"({"plan_id":9})", "https://pay.test/order", Failed("payment fail: I_ERR_REP_FAILED")},
      {R"({"plan_id":1})", "javascript:alert(1)", Failed("payment fail: I_ERR_REP_FAILED")},
      {R"({"plan_id":1})", "file:///etc/passwd", Failed("payment fail: I_ERR_REP_FAILED")},
  };
  // A new dashboard for each case, because paid() would otherwise still be true from the order
  // before and prove nothing.
  for (const auto& c : cases) {
    Start();
    catalog_.SetPaymentPage(c.page);
    EXPECT_EQ(Post("/payment/stripe/alipay", c.body).body, c.reply) << c.page;
    EXPECT_TRUE(ui_->paid()) << "an order was attempted";
  }
  Start();
  catalog_.SetDown(true);
  // Only the first 32 characters are compared, up to the space after "payment fail:"; the rest
  // depends on how the call failed.
  EXPECT_EQ(Post("/payment/stripe/alipay", body).body.substr(0, 32), R"({"code":-1,"msg":"payment fail: )");
  // The bodies are refused with 400 and not with a payment failure, although the service is still
  // down: they are parsed before an order is tried.
  for (std::string bad : {"{", R"({"plan_id":-1})", R"({"plan_id":"1"})"}) {
    EXPECT_EQ(Post("/payment/stripe/alipay", bad).status, 400) << bad;
  }

  // Without a stored user: the sign-in text, no order, no payment started.
  catalog_.SetDown(false);
  clientdb::GetClientDB().CleanUser();
  // Started after the user is removed, so paid() begins as false and must stay so.
  Start();
  size_t orders_before = catalog_.Orders().size();
  EXPECT_EQ(Post("/payment/stripe/alipay", body).body, Failed("need login"));
  EXPECT_FALSE(ui_->paid());
  EXPECT_EQ(catalog_.Orders().size(), orders_before);
}

// Checks once at once, then waits until woken.
class OneCheckClock : public update::CheckClock {
 public:
  TimePoint Now() override { return TimePoint{}; }
  // The first call returns at once and lets the updater check. A second call means that this check
  // is over: it reports so through checked_, then blocks until Wake() and returns false.
  bool SleepUntil(TimePoint) override {
    if (sleeps_++ == 0) return true;
    checked_.Close();
    return !woken_.Wait();
  }
  void Wake() override { woken_.Close(); }
  // The time limit turns an updater that never checks into a failed assertion instead of an
  // endless wait.
  bool WaitChecked() { return checked_.Wait(Clock::now() + 10s); }

 private:
  std::atomic<int> sleeps_{0};
  Latch checked_, woken_;
};

TEST_F(Routes, VersionRecordOfTheUpdater) {
  Start();
  Answer a = Get("/client/ver");
  // The running client's own version, with status 0; the cases below show status 1 for a newer
  // one.
  EXPECT_EQ(a.body, R"({"ver":"2.1.0","verLog":"","verUrl":"","status":0})") << "no updater: no news";
  EXPECT_EQ(a.Field("Content-Type"), kText);

  // An address that is not a full web address is blanked, including one without a scheme. The
  // version, the notes and status 1 are still shown.
  struct Case {
    std::string url, shown;
  } cases[] = {{"https://download.test/v2.2.0", "https://download.test/v2.2.0"},
               {"javascript:alert(1)", ""},
               {"//download.test/v", ""}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<OneCheckClock>();
    update::UpdaterOptions o;
    o.os = "windows";
    o.clock = clock;
    o.check = [url = c.url](std::string_view) {
      path::LatestVersionReply r;
      r.Version = "2.2.0";
      r.Url = url;
      r.Info = "notes <b>";
      return std::optional(r);
    };
    auto updater = std::make_shared<update::Updater>(std::move(o));
    std::thread loop([&] { updater->Run(); });
    // The updater is handed over only after its first check has finished, so the request below
    // cannot arrive before there is news.
    ASSERT_TRUE(clock->WaitChecked());
    ui_->SetUpdater(updater);
    EXPECT_EQ(Get("/client/ver").body,
              R"({"ver":"2.2.0","verLog":"notes \u003cb\u003e","verUrl":")" + c.shown + R"(","status":1})")
        << c.url;
    // Run() is held in the clock's second sleep until it is woken, so Stop has to come before the
    // join.
    updater->Stop();
    loop.join();
  }
}

// The first bytes of a problem report's archive entry.
std::string ArchiveEntry(const std::string& file, const std::string& name) {
  // The deleter frees the reader on each of the return paths below.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // An archive that cannot be opened gives an empty string, the same as one without the entry.
  if (archive_read_open_filename(a.get(), file.c_str(), 10240) != ARCHIVE_OK) return "";
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    if (name != archive_entry_pathname(entry)) continue;
    std::string out;
    char buf[4096];
    // Reads block by block until archive_read_data returns 0 at the end or a negative value on an
    // error; in that case the part already read is returned.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  return "";
}

// Adds a reporter whose upload server is a listener that never answers. An accepted report
// therefore stays in its uploading state, and its archive can be read from home_ meanwhile.
class ProblemReports : public Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    ASSERT_TRUE(silent_);
    // The account is a JSON text inside another JSON text, which is why it passes through Quote
    // again in the service's reply. Its address is that of the silent listener.
    std::string account = R"({"user":"up","password":"pw","addr":")" + (*silent_)->LocalAddr().String() +
                          R"(","dir":"/upload"})";
    session_.env.service().On("/director/global/config",
                              Reply::Envelope(0, "", "{\"log_sftp_user_config\":" + json::Quote(account) + "}"));
    problem_report::ReporterOptions o;
    o.sftp.host_key = kLocalSftpHostKey;
    // The upload stays in its handshake until the reporter goes.
    o.sftp.dial_timeout = o.sftp.handshake_timeout = o.sftp.login_timeout = o.sftp.op_timeout = 60s;
    // The reporter gets one small log file and home_ as its directory, which is where Archive()
    // looks.
    reporter_ = std::make_shared<problem_report::ProblemReporter>(
        std::vector<std::string>{home_.Write("quendarvale.log", "log line\n")}, home_.path().string(), o);
    problem_report::SetProblemReporter(reporter_);
  }
  void TearDown() override {
    // The shared pointer is withdrawn before the fixture's own is released, and both go before the
    // base fixture ends the dashboard and home_ is deleted.
    problem_report::SetProblemReporter(nullptr);
    reporter_.reset();
    Routes::TearDown();
  }
  // Returns the first match in a directory order that is not defined, so it expects one archive at
  // most. Without any it returns an empty string.
  std::string Archive() {
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) {
      if (e.path().filename().string().starts_with("vorn-problem-report")) return e.path().string();
    }
    return "";
  }
  // Polls every 5 ms for up to 10 seconds, and reads the status once more at the end, so that a
  // change during the last sleep still counts.
  bool WaitUploading() {
    auto until = Clock::now() + 10s;
    while (reporter_->GetStatus() != problem_report::ReportUploading && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return reporter_->GetStatus() == problem_report::ReportUploading;
  }

  fixtures::TempDir home_{"report-home"};
  Result<std::shared_ptr<net::TcpListener>> silent_ = net::ListenTcp("127.0.0.1:0");
  std::shared_ptr<problem_report::ProblemReporter> reporter_;
};

TEST_F(ProblemReports, AcceptedWithItsDescriptionCutOnACharacterBoundary) {
  Start();
  Tunnel(Server("tokyo-1", "198.51.100.7:443", "Tokyo", "jp"));
  // 601 bytes: the 500th byte is the first half of an "é".
  std::string description = "a";
  for (int i = 0; i < 300; ++i) description += "é";
  const std::string body = "{\"problem_type\":\"无法连接\",\"problem_description\":" + json::Quote(description) +
                           ",\"user_mail\":\"m@example.com\",\"browser_info\":\"Firefox\"}";
  Answer a = Post("/problem_report", body);
  EXPECT_EQ(a.body, Coded(0));
  EXPECT_EQ(a.Field("Content-Type"), kJson);
  // The reply comes before the report is done. The archive is looked for only once the upload has
  // begun, when it must already be written.
  ASSERT_TRUE(WaitUploading());

  std::string summary = ArchiveEntry(Archive(), "user.info");
  // 499 bytes are the "a" and 249 characters of two bytes each: 1 + 2 * 249. Cutting at 500 would
  // leave half a character before the line break.
  EXPECT_NE(summary.find("\n问题描述：" + description.substr(0, 499) + "\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\n问题类型：无法连接\n"), std::string::npos);
  EXPECT_NE(summary.find("\n用户邮箱：m@example.com\n"), std::string::npos);
  // Both lines come from the tunnel set up at the start of the test.
  EXPECT_NE(summary.find("\n当前是否连接代理：true\n当前连接的代理：tokyo-1\n"), std::string::npos);
  EXPECT_NE(summary.find("\n客户端版本：2.1.0\n"), std::string::npos);

  // While it runs another report is refused before its body is read.
  for (std::string second : {body, std::string("{")}) {
    a = Post("/problem_report", second);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, kMalformed);
  }
}

TEST_F(ProblemReports, RefusedWithoutAReporterSettingsOrAValidBody) {
  Start();
  fixtures::LogCapture logs;
  EXPECT_EQ(Post("/problem_report", "{").status, 400);
  EXPECT_EQ(Post("/problem_report", R"({"problem_type":1})").status, 400);
  // A body that cannot be parsed starts nothing, so the reporter does not count as busy for the
  // next request.
  EXPECT_EQ(reporter_->GetStatus(), problem_report::ReportDone);

  // The service names no upload account: nothing can be sent.
  session_.env.service().On("/director/global/config", Reply::Status(500));
  // This body is valid, so the refusal comes from the failed lookup of the upload account, as the
  // log line confirms.
  EXPECT_EQ(Post("/problem_report", R"({"problem_type":"x"})").status, 400);
  EXPECT_TRUE(logs.Contains("获取服务端配置信息出错"));
  EXPECT_EQ(reporter_->GetStatus(), problem_report::ReportDone);

  problem_report::SetProblemReporter(nullptr);
  EXPECT_EQ(Post("/problem_report", R"({"problem_type":"x"})").status, 400);
}

// The limit counts bytes, not characters: "é" takes 2, "中" 3 and "😀" 4. "中文" cut at 5 keeps only
// its first 3 bytes, and "😀x" cut at 3 becomes empty, because its first character does not fit.
TEST(ProblemDescription, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 3, ""},
      {"aé", 2, "a"},
      {"aé", 3, "aé"},
      {"ab中", 4, "ab"},
      {"a中", 4, "a中"},
      {"中文", 5, "中"},
      {"😀x", 3, ""},
      {"😀x", 4, "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.in, c.max), c.out) << c.in << " " << c.max;
}

// The scheme may be in any letter case, and an IP address with a port is accepted. Refused are
// other schemes, addresses without a scheme or a host, the empty string, and one with a space in
// it.
TEST(ServiceAddresses, OnlyWebPagesArePassedOn) {
  for (std::string url : {"http://a.test/", "https://a.test/pay?x=1", "HTTPS://A.TEST", "http://127.0.0.1:8080/"}) {
    EXPECT_TRUE(IsWebAddress(url)) << url;
  }
  for (std::string url : {"", "javascript:alert(1)", "file:///etc/passwd", "ftp://a.test/", "//a.test/",
                          "a.test/pay", "http:///x", "data:text/html,x", "http://a.test/ x"}) {
    EXPECT_FALSE(IsWebAddress(url)) << url;
  }
}

}  // namespace
}  // namespace qv::quendarvale
