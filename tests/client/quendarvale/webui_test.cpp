// test-labels: unit tsan
#include "client/quendarvale/webui.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "base/net/tcp.h"
#include "client/common/backevent/backevent.h"
#include "client/quendarvale/frontevent/frontevent.h"
#include "client/quendarvale/view.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/embed_tree.h"
#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/recorder.h"
#include "fixtures/recording_opener.h"
#include "fixtures/temp_dir.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;
using fixtures::Reply;
using Calls = std::vector<std::vector<std::string>>;

constexpr char kHttpAddr[] = "127.0.0.1:19180";
constexpr char kShareUrl[] = "http://share.test/q";

struct Answer {
  int status = 0;
  std::string head, body;

  // A field of the head, by name in any case; empty when absent.
  std::string Field(std::string_view name) const {
    std::string lower_head = head, key = "\r\n" + std::string(name) + ": ";
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Sends raw request bytes and reads the answer to the connection's end.
Answer Exchange(uint16_t port, const std::string& request) {
  Answer a;
  auto c = net::DialTcp("127.0.0.1:" + std::to_string(port), 5s);
  if (!c) return a;
  (void)(*c)->SetDeadline(After(10s));
  if (net::WriteAll(**c, net::AsBytes(request))) return a;
  std::string all;
  uint8_t buf[16384];
  for (;;) {
    auto r = (*c)->Read(buf);
    all.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  (void)(*c)->Close();
  size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, end + 2);
  a.body = all.substr(end + 4);
  return a;
}

std::string Request(std::string_view method, std::string_view target, std::string_view host,
                    std::string_view extra = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) r += "Host: " + std::string(host) + "\r\n";
  return r + std::string(extra) + "Connection: close\r\n\r\n";
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.service().On("/director/latest_qrcode_url",
                      Reply::Envelope(0, "", std::string("{\"qr_code_url\":\"") + kShareUrl + "\"}"));
  }

  std::shared_ptr<webUI> Start(std::string qrcode_path = "") {
    auto ui = webUI::New({.now = [this] { return now_.load(); }, .tree = &tree_.tree(), .app_download_url = "http://download.test/"});
    ui->SetQrcodePath(qrcode_path.empty() ? tmp_.File("quendarvale_qrcode.png") : qrcode_path);
    EXPECT_FALSE(ui->start(kHttpAddr));
    port_ = static_cast<uint16_t>(std::stoi(ui->base().substr(17, ui->base().find('/', 17) - 17)));
    return ui;
  }

  std::string Host() const { return "localhost:" + std::to_string(port_); }
  Answer Get(const webUI& ui, std::string_view route, std::string_view extra = "", std::string_view method = "GET") {
    return Exchange(port_, Request(method, ui.getRelativeUrl(route), Host(), extra));
  }

  fixtures::CtrlEnv env_;
  fixtures::TempDir tmp_{"webui"};
  fixtures::MemoryTree tree_{{
      {"web/static/js/app.js", "var x = 1;"},
      {"web/static/css/site.css", "body{}"},
      {"web/static/img/flag.PNG", "png bytes"},
      {"web/static/fonts/icons.woff2", "woff2"},
      {"web/static/blob.xyz", "unknown"},
      {"data/domains.txt", "example.com\n"},
      {"web/base.html", "not static"},
  }};
  std::atomic<int64_t> now_{1000};
  uint16_t port_ = 0;
};

TEST_F(Dashboard, BaseUrlNamesLocalhostAndAFreshPrefixEveryStart) {
  const std::regex form("http://localhost:([0-9]+)/([a-z0-9]{32})/");
  std::set<std::string> prefixes;
  for (int i = 0; i < 20; ++i) {
    auto ui = Start();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ui->base(), m, form)) << ui->base();
    EXPECT_EQ(m[1].str(), std::to_string(port_));
    EXPECT_EQ(m[2].str(), ui->prefix());
    EXPECT_EQ(ui->pacUrl(), ui->base() + "zul.pac");
    EXPECT_EQ(ui->getRelativeUrl("/ping"), "/" + ui->prefix() + "/ping");
    EXPECT_EQ(Get(*ui, "/zul.pac").status, 200);
    prefixes.insert(ui->prefix());
  }
  EXPECT_EQ(prefixes.size(), 20u);
}

TEST_F(Dashboard, RoutesStaticTreesAndContentTypes) {
  auto ui = Start();
  const std::string p = "/" + ui->prefix();
  struct Case {
    std::string target;
    int status;
    std::string type;  // checked when not empty
    std::string body;  // checked for 200
  } cases[] = {
      {p + "/zul.pac", 200, "application/x-ns-proxy-autoconfig", PacText(kHttpAddr)},
      {p + "/zul.pac?x=1", 200, "", PacText(kHttpAddr)},
      {p + "/static/js/app.js", 200, "text/javascript; charset=utf-8", "var x = 1;"},
      {p + "/static/css/site.css", 200, "text/css; charset=utf-8", "body{}"},
      {p + "/static/img/flag.PNG", 200, "image/png", "png bytes"},
      {p + "/static/fonts/icons.woff2", 200, "font/woff2", "woff2"},
      {p + "/static/blob.xyz", 200, "application/octet-stream", "unknown"},
      {p + "/data/domains.txt", 200, "text/plain; charset=utf-8", "example.com\n"},
      {p + "/ping", 200, "", ""},
      // The base URL, the un-prefixed PAC, climbing, folders, other trees.
      {p + "/", 404, "", ""},
      {p, 404, "", ""},
      {"/zul.pac", 404, "", ""},
      {"/", 404, "", ""},
      {p + "/static/../", 404, "", ""},
      {p + "/static/../zul.pac", 404, "", ""},
      {p + "/static/./js/app.js", 404, "", ""},
      {p + "/static//js/app.js", 404, "", ""},
      {p + "/static/js/../../base.html", 404, "", ""},
      {p + "/static/%2e%2e/base.html", 404, "", ""},
      {p + "/static/js%2Fapp.js", 404, "", ""},
      {p + "/static/js%5Capp.js", 404, "", ""},
      {p + "/static/..%2Fbase.html", 404, "", ""},
      {p + "/static/", 404, "", ""},
      {p + "/static", 404, "", ""},
      {p + "/static/js", 404, "", ""},
      {p + "/static/js/", 404, "", ""},
      {p + "/data/", 404, "", ""},
      {p + "/static/missing.js", 404, "", ""},
      {p + "/zul.pac/", 404, "", ""},
      {p + "/client%2Fqrcode", 404, "", ""},
      {"/" + std::string(32, 'a') + "/zul.pac", 404, "", ""},
      {"//" + ui->prefix() + "/zul.pac", 404, "", ""},
      // A target that does not parse.
      {p + "/%zz", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Exchange(port_, Request("GET", c.target, Host()));
    EXPECT_EQ(a.status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(a.Field("Content-Type"), c.type);
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.Field("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.Field("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.Field("X-Content-Type-Options"), "nosniff");
  }
  // Any method reaches a route.
  for (const char* m : {"POST", "PUT", "DELETE", "HEAD"}) {
    EXPECT_EQ(Get(*ui, "/zul.pac", "", m).status, 200) << m;
  }
}

TEST_F(Dashboard, NothingABrowserSendsStopsTheServer) {
  auto ui = Start();
  for (const std::string& junk : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
                                  std::string("\x16\x03\x01\x02\x00", 5), std::string(70000, 'A') + "\r\n\r\n"}) {
    Answer a = Exchange(port_, junk);
    EXPECT_TRUE(a.status == 400 || a.status == 431 || a.status == 0) << a.status;
  }
  Answer after = Get(*ui, "/zul.pac");
  EXPECT_EQ(after.status, 200);
}

TEST_F(Dashboard, HostAndOriginGuard) {
  fixtures::RecordingOpener opener;
  auto ui = Start();
  const std::string port = std::to_string(port_);
  const std::string own = "http://localhost:" + port, own_ip = "http://127.0.0.1:" + port;
  struct Case {
    std::string route, host, extra;
    int status;
  } cases[] = {
      // The Host check, on every route.
      {"/zul.pac", "localhost:" + port, "", 200},
      {"/zul.pac", "LocalHost:" + port, "", 200},
      {"/zul.pac", "127.0.0.1:" + port, "", 200},
      {"/zul.pac", "rebound.test:" + port, "", 403},
      {"/zul.pac", "localhost", "", 403},
      {"/zul.pac", "127.0.0.1", "", 403},
      {"/zul.pac", "localhost:" + std::to_string(port_ + 1), "", 403},
      {"/zul.pac", "127.0.0.2:" + port, "", 403},
      {"/zul.pac", "", "", 403},
      {"/ping", "rebound.test:" + port, "Origin: http://rebound.test:" + port + "\r\n", 403},
      {"/static/js/app.js", "rebound.test:" + port, "", 403},
      // Open routes take any same-host request.
      {"/zul.pac", "localhost:" + port, "Origin: http://other.test\r\nSec-Fetch-Site: cross-site\r\n", 200},
      {"/static/js/app.js", "localhost:" + port, "Sec-Fetch-Site: cross-site\r\n", 200},
      {"/client/qrcode", "localhost:" + port, "Sec-Fetch-Site: cross-site\r\n", 200},
      // Acting routes also check who is asking.
      {"/ping", "localhost:" + port, "", 200},
      {"/ping", "localhost:" + port, "Origin: " + own + "\r\n", 200},
      {"/ping", "localhost:" + port, "Origin: " + own_ip + "\r\n", 200},
      {"/ping", "localhost:" + port, "Origin: http://other.test\r\n", 403},
      {"/ping", "localhost:" + port, "Origin: null\r\n", 403},
      {"/ping", "localhost:" + port, "Origin: https://localhost:" + port + "\r\n", 403},
      {"/ping", "localhost:" + port, "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"/ping", "localhost:" + port, "Sec-Fetch-Site: none\r\n", 200},
      {"/ping", "localhost:" + port, "Sec-Fetch-Site: same-site\r\n", 403},
      {"/ping", "localhost:" + port, "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/client/showed/upgrade_tip", "localhost:" + port, "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/showview", "localhost:" + port, "Origin: http://other.test\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " host=" + c.host + " " + c.extra);
    Answer a = Exchange(port_, Request("GET", ui->getRelativeUrl(c.route), c.host, c.extra));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Field("X-Frame-Options"), "DENY");
  }
  // The refused hand-over opened nothing: the one call is the sentinel's.
  now_ = 2000;
  ui->show();
  ASSERT_TRUE(opener.WaitForCalls(1, 5s));
  EXPECT_EQ(opener.Calls().size(), 1u);
}

// The hand-over opens the connect page at most once per clock second, and
// not in the second of the pages' last "/ping".
TEST_F(Dashboard, ShowOpensTheConnectPageOncePerSecond) {
  fixtures::RecordingOpener opener;
  auto ui = Start();
  const std::string connect = ui->base() + "connect";
  ui->SetShowUpgradeProTips(false);
  now_ = 100;
  ui->show();
  EXPECT_TRUE(ui->showUpgradeProTips());
  ui->show();  // the same second: nothing
  now_ = 101;
  ui->show();
  EXPECT_EQ(Get(*ui, "/showview").status, 200);  // still 101: nothing
  now_ = 102;
  EXPECT_EQ(Get(*ui, "/ping").status, 200);
  ui->show();  // the second of the ping: nothing
  now_ = 103;
  EXPECT_EQ(Get(*ui, "/showview").status, 200);
  ASSERT_TRUE(opener.WaitForCalls(3, 5s));
  EXPECT_EQ(opener.Calls(), (Calls{{connect}, {connect}, {connect}}));

  EXPECT_EQ(Get(*ui, "/client/showed/upgrade_tip", "", "POST").status, 200);
  EXPECT_FALSE(ui->showUpgradeProTips());
}

TEST_F(Dashboard, AFailingOpenerIsLogged) {
  fixtures::LogCapture logs;
  fixtures::TempDir empty;
  auto ui = Start();
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  ui->show();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(logs.Contains("open view error"));
  EXPECT_TRUE(ui->showUpgradeProTips());
}

TEST_F(Dashboard, QrCodeImageWhileItExists) {
  fixtures::LogCapture logs;
  {
    // No image could be made: the route answers 404 with nothing.
    auto ui = Start(tmp_.File("missing/quendarvale_qrcode.png"));
    EXPECT_TRUE(logs.Contains("generate qr code error."));
    Answer a = Get(*ui, "/client/qrcode");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
    EXPECT_TRUE(logs.Contains("cannot read qrcode"));
  }
  auto ui = Start();
  EXPECT_EQ(ui->qrcodeUrl(), kShareUrl);
  std::string file = fixtures::ReadBytes(ui->qrcodePath());
  ASSERT_FALSE(file.empty());
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 100; ++i) {
    Answer a = Get(*ui, "/client/qrcode");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Field("Content-Type"), "image/png");
    EXPECT_EQ(a.body, file);
  }
  std::filesystem::remove(ui->qrcodePath());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Get(*ui, "/client/qrcode").status, 404);
  // Connections close just after their answer: give the last ones a moment.
  auto until = Clock::now() + 5s;
  while (OpenDescriptors() > before && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(OpenDescriptors(), before);
}

TEST(QrcodePath, InTheUsersTemporaryFolder) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/tmp/qv-user", 1);
  EXPECT_EQ(DefaultQrcodePath(), "/tmp/qv-user/quendarvale_qrcode.png");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(Dashboard, WithoutTheServiceTheQrCodeCarriesTheDownloadPage) {
  env_.service().On("/director/latest_qrcode_url", Reply::Status(404));
  fixtures::LogCapture logs;
  auto ui = Start();
  EXPECT_EQ(ui->qrcodeUrl(), "http://download.test/");
  EXPECT_TRUE(logs.Contains("get remote qrcode url error"));
}

TEST_F(Dashboard, PacTextIsServedAndLogged) {
  fixtures::LogCapture logs;
  auto ui = Start();
  Answer a = Get(*ui, "/zul.pac");
  EXPECT_EQ(a.body, ui->pacFile());
  EXPECT_EQ(ui->pacFile(), PacText(kHttpAddr));
  EXPECT_NE(a.body.find("return \"PROXY 127.0.0.1:19180; DIRECT\";"), std::string::npos) << a.body;
  EXPECT_TRUE(logs.Contains("write PAC file : "));
}

// A PROXY_CHANGED whose task runs after the backend stopped must not make
// its server current again: only a running backend's proxy is kept.
TEST_F(Dashboard, CurrentProxyOnlyWhileTheBackendRuns) {
  auto ui = Start();
  auto pxy = std::make_shared<path::ProxyInfo>();
  pxy->Addr = "127.0.0.1:28201";
  pxy->Name = "one";
  ui->onProxyConnResult(pxy, 5);
  EXPECT_EQ(ui->CurrProxy(), nullptr) << "no backend yet counts as stopped";

  std::atomic<int> st{state::StateStopped};
  ui->SetBackendState([&st] { return static_cast<state::State>(st.load()); });
  for (int s = 0; s <= 6; ++s) {
    SCOPED_TRACE(s);
    ui->ClearCurrProxy();
    st = s;
    ui->onProxyConnResult(pxy, 5);
    bool runs = s == state::StateStarting || s == state::StateConnecting || s == state::StateConnected;
    EXPECT_EQ(ui->CurrProxy() != nullptr, runs);
  }
  EXPECT_EQ(ui->ConnectedTimeStamp(), 1000);

  // Through the backend loop, as the tunnel connector announces it.
  ui->ClearCurrProxy();
  now_ = 1500;
  st = state::StateConnected;
  auto second = std::make_shared<path::ProxyInfo>(*pxy);
  second->Name = "two";
  backevent::Event_PROXY_CHANGED(second, 9);
  auto until = Clock::now() + 5s;
  while (ui->CurrProxy() == nullptr && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_NE(ui->CurrProxy(), nullptr);
  EXPECT_EQ(ui->CurrProxy()->Name, "two");
  EXPECT_EQ(ui->ConnectedTimeStamp(), 1000) << "the connected time starts with the first tunnel only";
}

TEST_F(Dashboard, ServingThatEndsSendsWebUiError) {
  // A listener that fails for good on its first accept.
  struct BrokenListener : net::Listener {
    Result<net::ConnPtr> Accept() override { return Fail(Error::New("accept: broken")); }
    Error Close() override { return {}; }
    net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1", 1}; }
  };
  auto errors = std::make_shared<fixtures::Recorder<std::string>>();
  frontevent::ListenOn_WEBUI_ERROR([errors](Error e) { errors->Add(e.Text()); });
  fixtures::LogCapture logs;
  auto ui = webUI::New({.tree = &tree_.tree()});
  ui->SetQrcodePath(tmp_.File("qr.png"));
  ASSERT_FALSE(ui->startOn(std::make_shared<BrokenListener>(), kHttpAddr));
  ASSERT_TRUE(errors->WaitFor(1));
  EXPECT_EQ(errors->Values()[0], "accept: broken");
  EXPECT_TRUE(logs.Contains("UI stopped"));
  EXPECT_TRUE(ui->startOn(std::make_shared<BrokenListener>(), kHttpAddr)) << "a second start is refused";
}

TEST(CountryPhones, EmbeddedListsAsShipped) {
  auto ui = webUI::New();
  ui->initCountryPhones();
  const auto& lists = ui->countryPhones();
  ASSERT_EQ(lists.size(), 2u);
  const auto& en = lists.at("en_US");
  const auto& zh = lists.at("zh_CN");
  ASSERT_EQ(en.size(), 196u);
  ASSERT_EQ(zh.size(), 195u);
  EXPECT_EQ(en.front().Text, "China+86");
  EXPECT_EQ(en.front().Prefix, "86");
  EXPECT_EQ(zh.front().Text, "中国+86");
  EXPECT_EQ(en.back().Text, "Italy+39");
  EXPECT_EQ(zh.back().Text, "意大利+39");
  // The oddities are kept: Armenia twice in English, Guinea under Papua New
  // Guinea's name in Chinese.
  EXPECT_EQ(en[6].Text, "Armenia+374");
  EXPECT_EQ(en[8].Text, "Armenia+374");
  EXPECT_EQ(en[2].Text, "Dominica Rep+1890");
  std::vector<std::string> en_codes, zh_codes;
  for (size_t i = 0; i < en.size(); ++i) {
    if (i != 8) en_codes.push_back(en[i].Prefix);
  }
  for (const auto& c : zh) zh_codes.push_back(c.Prefix);
  EXPECT_EQ(en_codes, zh_codes);
  const std::regex code("[0-9]{1,4}");
  for (const auto* list : {&en, &zh}) {
    for (const auto& c : *list) {
      EXPECT_TRUE(std::regex_match(c.Prefix, code)) << c.Text;
      EXPECT_TRUE(c.Text.ends_with("+" + c.Prefix)) << c.Text;
    }
  }
  auto guinea = std::find_if(zh.begin(), zh.end(), [](const CountryPhone& c) { return c.Prefix == "224"; });
  ASSERT_NE(guinea, zh.end());
  EXPECT_EQ(guinea->Text, "巴布亚新几内亚+224");
}

TEST(CountryPhones, AListThatCannotBeReadOrDecodedIsLeftOut) {
  fixtures::MemoryTree tree(std::map<std::string, std::string>{{"country/zh_CN.json", "[{\"text\": 1}]"}});
  fixtures::LogCapture logs;
  auto ui = webUI::New({.tree = &tree.tree()});
  ui->initCountryPhones();
  EXPECT_TRUE(ui->countryPhones().empty());
  EXPECT_TRUE(logs.Contains("读取错误"));
  EXPECT_TRUE(logs.Contains("解析json出错"));
}

// A second instance opens what the instance file says only when it is a
// dashboard's base URL, and then exactly its connect page.
TEST(CallAppView, OpensOnlyADashboardBaseUrl) {
  fixtures::RecordingOpener opener;
  const std::string prefix = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string refused[] = {
      "",
      "http://localhost:8080/abc/",
      "http://localhost:8080/" + prefix,
      "http://localhost:8080/" + prefix + "/connect",
      "http://localhost:8080/ABCDEFGHIJKLMNOPQRSTUVWXYZ012345/",
      "http://localhost:8080/" + prefix + "//",
      "http://localhost:8080/" + prefix + "/\n",
      "http://127.0.0.1:8080/" + prefix + "/",
      "http://other.test:8080/" + prefix + "/",
      "https://localhost:8080/" + prefix + "/",
      "http://localhost:0/" + prefix + "/",
      "http://localhost:08080/" + prefix + "/",
      "http://localhost:65536/" + prefix + "/",
      "http://localhost:/" + prefix + "/",
      "http://localhost:8080@other.test/" + prefix + "/",
      "--help",
      "file:///etc/passwd",
  };
  for (const auto& u : refused) EXPECT_EQ(CallAppView(u).Text(), "not a dashboard address") << u;
  const std::string base = "http://localhost:65535/" + prefix + "/";
  EXPECT_FALSE(CallAppView(base));
  ASSERT_TRUE(opener.WaitForCalls(1, 5s));
  EXPECT_EQ(opener.Calls(), (Calls{{base + "connect"}}));
}

}  // namespace
}  // namespace qv::quendarvale
