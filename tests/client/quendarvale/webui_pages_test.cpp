// test-labels: unit tsan
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/net/tcp.h"
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/resources.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_helper.h"
#include "common/ctrl/base/base.h"
#include "common/err/err.h"
#include "common/http/response/response.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/embed_tree.h"
#include "fixtures/log_capture.h"
#include "fixtures/raw_http.h"
#include "fixtures/temp_dir.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;
using fixtures::Answer;
using fixtures::Exchange;
using fixtures::Reply;
using Files = std::map<std::string, std::string>;

constexpr char kShareUrl[] = "http://share.test/q";
constexpr char kDownloadUrl[] = "http://download.test/";
constexpr char kConfigPath[] = "/director/global/config";

// Every field set, none at its default for no settings.
constexpr char kConfig[] =
    R"({"free_flow":500,"gift_flow":200,"gift_time":7,"renew_interval":5,"feedback_email":"help@service.test",)"
    R"("mobile_download_url":"http://m.test/app","common_problem_url":"http://faq.test/","proxy_rate_limit":10240,)"
    R"("proxy_rate_pro":2097152,"tutorial_link":"http://tutorial.test/","network_very_slow_link":"http://slow.test/",)"
    R"("device_limit":5,"bind_dialog_time":8})";

// The client object as the pages see it.
class FakeClient : public DashboardClient {
 public:
  // These overrides run on the server's threads while a page renders, whereas the test sets the
  // values from its own thread; that is why the plain fields are atomics and the settings are
  // copied out under a lock.
  bool isUser() override { return user; }
  ctrl::UserFlows getExpiration() override { return {flows, seconds}; }
  clientSettings getSettings() override {
    std::lock_guard lk(mu_);
    return settings_;
  }
  // Counted so that the language tests can tell a switch that was applied from one that was
  // ignored.
  void ReloadTitle() override { ++reloads; }
  void trayConnect() override {}
  void trayDisconnect() override {}
  void setOptionProxyAll(int) override {}
  void ClearPacTip() override {}
  void SetSettings(clientSettings s) {
    std::lock_guard lk(mu_);
    settings_ = std::move(s);
  }

  std::atomic<bool> user{false};
  std::atomic<uint64_t> flows{0};
  std::atomic<int64_t> seconds{0};
  std::atomic<int> reloads{0};

 private:
  // Guards settings_, whose strings cannot be held in an atomic.
  std::mutex mu_;
  clientSettings settings_;
};

// Minimal page templates: the base page with the sidebar, the body and the
// scripts, and one body per page.
Files PageFiles() {
  // The base defines an empty sidebar and an empty extra_js. The definitions in the other files
  // take their place, and a page without an extra_js of its own, such as the settings page, prints
  // nothing after the last bar.
  Files f = {
      {"web/base.html",
       "{{define \"base\"}}<html>{{template \"sidebar\" .}}|{{template \"content\" .}}|{{template \"extra_js\" .}}"
       "</html>{{end}}\n{{define \"sidebar\"}}{{end}}{{define \"extra_js\"}}{{end}}"},
      {"web/sidebar.html", "{{define \"sidebar\"}}<nav>{{h_i18n \"I_TRAY_QUIT\"}}</nav>{{end}}"},
      {"web/connect.html",
       "{{define \"content\"}}<p title=\"{{h_username}}\">{{h_status}}</p>{{end}}"
       "{{define \"extra_js\"}}<script>var base = {{h_base}};</script>{{end}}"},
      {"web/settings.html",
       "{{define \"content\"}}{{.HttpProxy}} {{.SocksProxy}} {{if .ProxyAll}}all{{else}}listed{{end}}{{end}}"},
      {"web/language.html", "{{define \"content\"}}{{h_langselector}}{{end}}"},
  };
  // The two country lists are the real resources, because initCountryPhones reads them from the
  // same tree as the pages.
  for (const char* list : {"country/en_US.json", "country/zh_CN.json"}) f[list] = *GetRes(list);
  return f;
}

// Puts the kind in front of the value, so that markup and plain text with the same characters
// compare as different. An empty text shows as "text " with the trailing blank, which the expected
// strings below have to carry.
std::string Show(const Result<tmpl::Value>& v) {
  if (!v) return "error " + v.error().Text();
  switch (v->kind()) {
    case tmpl::Value::Kind::kHtml: return "html " + v->text();
    case tmpl::Value::Kind::kText: return "text " + v->text();
    case tmpl::Value::Kind::kInt: return "int " + std::to_string(v->integer());
    case tmpl::Value::Kind::kBool: return v->boolean() ? "true" : "false";
    default: return std::string("other ") + v->KindName();
  }
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  // The search resumes behind each hit, so overlapping hits count once. The text looked for must
  // not be empty, since the position moves on by its length.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The message source is installed first so that the locale is set against it. Both belong to the
// process and not to a test, so a test that changes them relies on the next one to call this
// again.
void UseTranslations(std::string_view locale) {
  translate::SetMessagesFunc([](std::string_view name) { return GetRes("locale/" + std::string(name)); });
  ASSERT_FALSE(translate::SetLocale(locale));
}

// Runs a real web UI on a loopback port over templates held in memory, with a fake client object,
// a clock that the test moves and a fixture service behind it. Tests either fetch whole pages
// through Get and Post or call single template functions through Call.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTranslations("en_US");
    // The web UI asks for this address while it starts, so the answer has to be in place before
    // Start runs.
    env_.service().On("/director/latest_qrcode_url",
                      Reply::Envelope(0, "", std::string("{\"qr_code_url\":\"") + kShareUrl + "\"}"));
  }

  webUI& Start(Files files = PageFiles()) {
    // The old UI reads its pages from the old tree, so it is let go before the tree is replaced. A
    // reference returned by an earlier Start ends here too.
    ui_.reset();
    tree_ = std::make_unique<fixtures::MemoryTree>(std::move(files));
    // The clock hands out now_ in whole seconds, so a test lets the cached settings run out by
    // adding 10 instead of waiting.
    ui_ = webUI::New({.now = [this] { return now_.load(); }, .tree = &tree_->tree(), .app_download_url = kDownloadUrl});
    ui_->SetClient(&client_);
    ui_->SetQrcodePath(tmp_.File("qr.png"));
    ui_->initCountryPhones();
    EXPECT_FALSE(ui_->start("127.0.0.1:19180"));
    // The port is read back from the base address instead of being taken as the one asked for. The
    // scheme, a nine-character host and the colon fill 17 characters, so the digits begin at index
    // 17; for 19180 the next slash is at 22 and five digits are cut out.
    port_ = static_cast<uint16_t>(std::stoi(ui_->base().substr(17, ui_->base().find('/', 17) - 17)));
    return *ui_;
  }

  std::string Host() const { return "localhost:" + std::to_string(port_); }
  // Routes are given without the UI's own prefix, which getRelativeUrl puts in front of them. The
  // Host header names the port actually in use.
  Answer Get(std::string_view route) { return Exchange(port_, fixtures::Request("GET", ui_->getRelativeUrl(route), Host())); }
  Answer Post(std::string_view route, std::string_view body) {
    return Exchange(port_, fixtures::RequestWithBody("POST", ui_->getRelativeUrl(route), Host(), body));
  }
  // A template function called as one render would call it.
  Result<tmpl::Value> Call(std::string_view name, std::vector<tmpl::Value> args = {}) {
    // Each call takes a fresh set of functions, and a set stands for one render with its own
    // single attempt at the settings. Two Calls therefore count as two renders, which the request
    // counts below depend on.
    auto funcs = ui_->helpers();
    auto it = funcs.find(name);
    // A misspelt name turns into an error text and fails the comparison for that row instead of
    // dereferencing the end iterator.
    if (it == funcs.end()) return Fail(Error::New("no function"));
    return it->second(args);
  }
  size_t ConfigRequests() { return env_.service().RequestsTo(kConfigPath).size(); }

  // Members go away in reverse order: the UI is released first, then the tree, clock and client
  // object it uses, and the service last. A member that the UI reads must stay above ui_.
  fixtures::CtrlEnv env_;
  fixtures::TempDir tmp_{"pages"};
  FakeClient client_;
  std::atomic<int64_t> now_{1000};
  std::unique_ptr<fixtures::MemoryTree> tree_;
  std::shared_ptr<webUI> ui_;
  uint16_t port_ = 0;
};

TEST_F(Pages, EachPageRendersItsPartsWithItsData) {
  // Whole days are counted and the remainder is dropped: 259205 seconds divided by 86400 gives the
  // 3 days expected on the connect page.
  client_.seconds = 3 * 86400 + 5;
  client_.SetSettings({"127.0.0.1:19180", "127.0.0.1:19181", true});
  Start();
  // The template writes h_base into the script without quotes. The escaper adds them because the
  // value lands where JavaScript expects an expression, hence the quoted address in the expected
  // page.
  const std::string base = ui_->base();
  struct Case {
    std::string route, body;
  } cases[] = {
      {"/connect", "<html><nav>Quit</nav>|<p title=\"Unregistered user\"><span class=\"label label-warning\">Expires in "
                   "3 days</span></p>|<script>var base = \"" + base + "\";</script></html>"},
      {"/settings", "<html><nav>Quit</nav>|127.0.0.1:19180 127.0.0.1:19181 all|</html>"},
      {"/language", "<html><nav>Quit</nav>|en_US|</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Answer a = Get(c.route);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.body, c.body);
  }
  // Every request sees the current language and data.
  client_.SetSettings({"127.0.0.1:1", "127.0.0.1:2", false});
  // The language changes while the server runs and without another Start, so the sidebar's text
  // must be looked up per request and not when the templates are loaded.
  ASSERT_FALSE(translate::SetLocale("zh_CN"));
  EXPECT_EQ(Get("/settings").body, "<html><nav>退出</nav>|127.0.0.1:1 127.0.0.1:2 listed|</html>");
  EXPECT_EQ(Get("/language").body, "<html><nav>退出</nav>|zh_CN|</html>");
}

TEST_F(Pages, PartsThatCannotBeReadParsedOrRun) {
  struct Case {
    std::string name;
    Files files;
    int status;
    std::string body;
    std::vector<std::string> logged;
  };
  Files unreadable = PageFiles(), unparsable = PageFiles(), twice = PageFiles(), failing = PageFiles();
  unreadable.erase("web/sidebar.html");
  // An if without a condition cannot be parsed, so this page fails before a byte of it is written.
  unparsable["web/connect.html"] = "{{define \"content\"}}{{if}}{{end}}";
  twice["web/connect.html"] = "{{define \"content\"}}a{{end}}{{define \"content\"}}b{{end}}";
  // h_unescaped needs one argument, so this page parses but stops when it runs. By then the status
  // and the text up to "before" have gone out, which is why the row expects 200 and a cut-off body
  // where the others expect 500.
  failing["web/connect.html"] = "{{define \"content\"}}before{{h_unescaped}}after{{end}}";
  const std::string internal_error = "Internal Server Error\n";
  const Case cases[] = {
      {"unreadable", unreadable, 500, internal_error, {"error to get page", "error to get template"}},
      {"unparsable", unparsable, 500, internal_error, {"error to get template"}},
      {"defined twice", twice, 500, internal_error, {"error to get template"}},
      {"fails while running", failing, 200, "<html><nav>Quit</nav>|before", {"error executing template"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.files);
    // Capturing begins after Start, so the messages found belong to the request and not to the
    // start of the UI.
    fixtures::LogCapture logs;
    Answer a = Get("/connect");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 500) {
      EXPECT_EQ(a.Field("Content-Type"), "text/plain; charset=utf-8");
    }
    for (const auto& text : c.logged) EXPECT_TRUE(logs.Contains(text)) << text;
  }
}

TEST_F(Pages, FunctionsOfTheGlobalSettings) {
  // The column "with" holds for the settings in kConfig, "without" for a service that fails. The
  // speeds are divided by 1024: 10240 gives 10 and 2097152 gives 2048. The tip keeps its bare %d
  // when there is no limit to fill in.
  struct Case {
    std::string name, with, without;
  };
  const Case cases[] = {
      {"h_get_free_flow", "int 500", "int 0"},
      {"h_get_gift_flow", "int 200", "int 0"},
      {"h_get_gift_time", "int 7", "int 0"},
      {"h_get_renew_interval", "int 5", "int 0"},
      {"h_feedback_email", "text help@service.test", "text "},
      {"h_mobile_version_url", "text http://m.test/app", "text "},
      {"h_common_problem_link", "text http://faq.test/", "text "},
      {"h_show_aq", "true", "false"},
      {"h_free_speed", "text 10", "text 10"},
      {"h_pro_speed", "text 2048", "text 1024"},
      {"h_tutorial_link", "text http://tutorial.test/", "text "},
      {"h_network_slow", "text http://slow.test/", "text "},
      {"h_device_limit_tips",
       "text This account is already signed in on 5 devices, the most it allows. Sign out all devices, then sign in "
       "again.",
       "text This account is already signed in on %d devices, the most it allows. Sign out all devices, then sign "
       "in again."},
      {"h_helper_close_seconds", "int 8", "int 10"},
      {"h_helper_device_limit", "int 5", "int 3"},
  };
  Start();
  env_.service().On(kConfigPath, Reply::Envelope(0, "", kConfig));
  for (const auto& c : cases) EXPECT_EQ(Show(Call(c.name)), c.with) << c.name;
  EXPECT_EQ(ConfigRequests(), 1u) << "served from the cache";

  // The settings were fetched at second 1000 and are served through 1009. At 1010 they have run
  // out, so the failing service is asked.
  now_ += 10;
  env_.service().On(kConfigPath, Reply::Status(503));
  for (const auto& c : cases) EXPECT_EQ(Show(Call(c.name)), c.without) << c.name;
  // A failure is not cached, so each of the 15 calls, being a render of its own, tries again: 1 +
  // 15 = 16 requests.
  EXPECT_EQ(ConfigRequests(), 1u + std::size(cases)) << "one attempt per render";

  // Settings that exist but leave a field empty or small.
  now_ += 10;
  env_.service().On(kConfigPath, Reply::Envelope(0, "", R"({"proxy_rate_limit":20479,"proxy_rate_pro":1023})"));
  EXPECT_EQ(Show(Call("h_show_aq")), "false");
  // The division drops the fraction: 20479 / 1024 is 19, and 1023 / 1024 is 0. The defaults stand
  // in only when the settings could not be fetched, so a pro speed of 0 stays 0 and the absent
  // device limit reads 0, not 3.
  EXPECT_EQ(Show(Call("h_free_speed")), "text 19");
  EXPECT_EQ(Show(Call("h_pro_speed")), "text 0");
  EXPECT_EQ(Show(Call("h_helper_device_limit")), "int 0");
}

TEST_F(Pages, FunctionsOfTheStoredUser) {
  struct Case {
    std::optional<int> bind;  // none: no stored user
    std::string username, code, needbind, resetpasswd, zendesk;
  };
  // The bind status drives two separate questions: 0 alone asks for binding, 1 and 3 ask for a new
  // password, and 2 asks for neither. With no stored user both are false. The referral code comes
  // back unescaped because its kind is text, and escaping is left to the template that prints it.
  const Case cases[] = {
      {std::nullopt, "text Unregistered user", "text ,,", "false", "false", "text Unregistered user_windows_amd64"},
      {0, "text alice@mail.test", "text R<1>&", "true", "false", "text alice@mail.test_windows_amd64"},
      {1, "text alice@mail.test", "text R<1>&", "false", "true", "text alice@mail.test_windows_amd64"},
      {2, "text alice@mail.test", "text R<1>&", "false", "false", "text alice@mail.test_windows_amd64"},
      {3, "text alice@mail.test", "text R<1>&", "false", "true", "text alice@mail.test_windows_amd64"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind ? *c.bind : -1);
    // Without the reset, the user saved by the row before would still be there. The first row
    // needs an empty store.
    fixtures::CtrlEnv::ResetStore();
    if (c.bind) {
      path::RegUser u;
      u.Username = "alice@mail.test";
      u.Refcode = "R<1>&";
      u.BindStatus = static_cast<int8_t>(*c.bind);
      clientdb::GetClientDB().SaveUser(u);
    }
    EXPECT_EQ(Show(Call("h_username")), c.username);
    EXPECT_EQ(Show(Call("h_accountcode")), c.code);
    EXPECT_EQ(Show(Call("h_needbind")), c.needbind);
    EXPECT_EQ(Show(Call("h_need_resetpasswd")), c.resetpasswd);
    EXPECT_EQ(Show(Call("h_zendesk_username")), c.zendesk);
  }
}

TEST_F(Pages, FunctionsOfTheClientObject) {
  struct Case {
    bool user;
    uint64_t flows;
    int64_t seconds;
    std::string isuser, status, accountday;
  };
  // Remaining time takes precedence over traffic. One second left with 3 MB in hand still shows "0
  // days", and the megabytes appear only once the seconds are 0. The extra 5 bytes are dropped
  // when 3145733 is divided by 1048576. With neither left the status is Expired and the day text
  // falls back to "0 MB".
  const Case cases[] = {
      {true, 0, 2 * 86400 + 1, "true", "html <span class=\"label label-warning\">Expires in 2 days</span>",
       "text 2 days"},
      {false, 3 * 1048576 + 5, 0,
       "false", "html <span class=\"label label-warning\">3 MB of free traffic left</span>", "text 3 MB"},
      {false, 3 * 1048576, 1, "false", "html <span class=\"label label-warning\">Expires in 0 days</span>",
       "text 0 days"},
      {true, 0, -5, "true", "html <span class=\"label label-danger\">Expired</span>", "text 0 MB"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    client_.user = c.user;
    client_.flows = c.flows;
    client_.seconds = c.seconds;
    EXPECT_EQ(Show(Call("h_isuser")), c.isuser);
    EXPECT_EQ(Show(Call("h_status")), c.status);
    EXPECT_EQ(Show(Call("h_accountday")), c.accountday);
  }
  // With no client object the functions must still answer: not a user, and expired.
  ui_->SetClient(nullptr);
  EXPECT_EQ(Show(Call("h_isuser")), "false");
  EXPECT_EQ(Show(Call("h_status")), "html <span class=\"label label-danger\">Expired</span>");
}

// The markup functions escape what is not theirs: the referral code (the
// service's) and the download address (a setting) go through the escaper.
TEST_F(Pages, AccountProfileEscapesTheReferralCode) {
  client_.seconds = 5 * 86400;
  Start();
  const std::string credit =
      "<div class=\"row\"><div class=\"col-lg-2\"><p class=\"lead\">Time left</p></div>"
      "<div class=\"col-lg-2\"><p class=\"lead\">5 days</p></div></div>";
  const std::string referral_label =
      "<div class=\"row\"><div class=\"col-lg-2\"><p class=\"lead\">Referral code</p></div>";
  // No user is stored yet, so the referral row holds its label and closes without a code or the
  // sharing text.
  EXPECT_EQ(Show(Call("h_accountprofile")), "html " + credit + referral_label + "</div>");

  path::RegUser u;
  u.Refcode = "<img src=x onerror=alert(1)>";
  clientdb::GetClientDB().SaveUser(u);
  // With no seconds left the first row changes from time to traffic, 7 * 1048576 bytes being 7 MB.
  client_.seconds = 0;
  client_.flows = 7 * 1048576;
  // The profile is returned as markup, which a template prints as it stands, so the function has
  // to escape the code itself. The code occurs twice, in its own cell and inside the sharing text,
  // and both must be escaped.
  const std::string code = "&lt;img src=x onerror=alert(1)&gt;";
  EXPECT_EQ(Show(Call("h_accountprofile")),
            "html <div class=\"row\"><div class=\"col-lg-2\"><p class=\"lead\">Traffic left</p></div>"
            "<div class=\"col-lg-2\"><p class=\"lead\">7 MB</p></div></div>" +
                referral_label + "<div class=\"col-lg-2\"><p class=\"lead\">" + code +
                "</p></div><div class=\"col-lg-8\"><p class=\"text-muted\">Share your referral code " + code +
                " with your friends. When they download the app from http://download.test/ and sign up with your "
                "code, you both get bonus time.</p></div></div>");
}

TEST_F(Pages, DiallingCodeAndProblemOptions) {
  Start();
  auto phones = Call("h_countryphones");
  ASSERT_TRUE(phones);
  EXPECT_EQ(phones->kind(), tmpl::Value::Kind::kHtml);
  EXPECT_EQ(Count(phones->text(), "<option "), 196u);
  // Exactly one entry is preselected, the one for 86, which also comes first in both lists.
  EXPECT_EQ(Count(phones->text(), "selected"), 1u);
  EXPECT_TRUE(phones->text().starts_with(
      "<option value=\"86\" selected> China+86 </option><option value=\"93\" > Afghanistan+93 </option>"));
  EXPECT_TRUE(phones->text().ends_with("<option value=\"39\" > Italy+39 </option>"));

  auto problems = Call("h_problems");
  ASSERT_TRUE(problems);
  EXPECT_EQ(problems->kind(), tmpl::Value::Kind::kHtml);
  EXPECT_EQ(Count(problems->text(), "<option "), 9u);
  // The option's value stays Chinese in each language and only the label is translated, so what
  // the form submits does not depend on the language of the page.
  EXPECT_TRUE(problems->text().starts_with("<option value=\"无法连接\">Cannot connect</option>")) << problems->text();
  EXPECT_TRUE(problems->text().ends_with("<option value=\"其他\">Other</option>"));

  // Any locale other than exactly en_US takes the Chinese list.
  for (const char* locale : {"zh_CN", "en", "fr_FR"}) {
    SCOPED_TRACE(locale);
    ASSERT_FALSE(translate::SetLocale(locale));
    phones = Call("h_countryphones");
    EXPECT_EQ(Count(phones->text(), "<option "), 195u);
  }
  EXPECT_TRUE(phones->text().starts_with("<option value=\"86\" selected> 中国+86 </option>"));
  ASSERT_FALSE(translate::SetLocale("zh_CN"));
  problems = Call("h_problems");
  EXPECT_EQ(Count(problems->text(), "<option "), 9u);
  EXPECT_TRUE(problems->text().starts_with("<option value=\"无法连接\">无法连接</option>"));

  // Without lists, and with label and value lists of different lengths.
  Files files = PageFiles();
  // The locale is zh_CN at this point, so taking that list away leaves nothing to show. The
  // function answers with empty markup and no error.
  files.erase("country/zh_CN.json");
  Start(files);
  EXPECT_EQ(Show(Call("h_countryphones")), "html ");
  translate::SetMessagesFunc([](std::string_view name) -> Result<std::string> {
    if (name != "en_US.json") return Fail(Error::New("none"));
    // Labels and values are split at the bars, trimmed and paired by position. Three labels meet
    // two values here, so A goes with a, B goes with b, and C is left out.
    return std::string(R"({"I_PROBLEM_TYPES":" A | B |C","I_PROBLEM_CH":"a| b "})");
  });
  ASSERT_FALSE(translate::SetLocale("en_US"));
  EXPECT_EQ(Show(Call("h_problems")), "html <option value=\"a\">A</option><option value=\"b\">B</option>");
}

TEST_F(Pages, PlainFunctions) {
  Start();
  struct Case {
    std::string name;
    std::vector<tmpl::Value> args;
    std::string want;
  };
  // A wrong number of arguments is an error that names the function and both counts, whereas an
  // unknown message key is no error and gives empty text.
  const Case cases[] = {
      {"h_unescaped", {"<b>bold</b>"}, "html <b>bold</b>"},
      {"h_unescaped", {}, "error wrong number of args for h_unescaped: want 1 got 0"},
      {"h_i18n", {"I_TRAY_QUIT"}, "text Quit"},
      {"h_i18n", {"I_CREDIT_FORMAT", 3}, "text 3 days"},
      {"h_i18n", {"I_DESC_REFERRAL_CODE", "c", "u"}, "text Share your referral code c with your friends. When "
                                                      "they download the app from u and sign up with your code, you "
                                                      "both get bonus time."},
      {"h_i18n", {"I_NO_SUCH_KEY"}, "text "},
      {"h_i18n", {}, "error wrong number of args for h_i18n: want at least 1 got 0"},
      {"h_base", {}, "text " + ui_->base()},
      {"h_version", {}, "text 2.1.0"},
      {"h_version", {"x"}, "error wrong number of args for h_version: want 0 got 1"},
      {"h_langselector", {}, "text en_US"},
      {"h_get_qrcode", {}, "text " + ui_->base() + "client/qrcode"},
      {"h_qrcode_url", {}, std::string("text ") + kShareUrl},
      {"h_get_free_user_tip_noflow", {}, "text " + translate::T("I_FREE_USER_TIP_NOFLOW")},
      {"h_get_free_user_tip_hasflow", {}, "text " + translate::T("I_FREE_USER_TIP_HASFLOW")},
      {"h_support_chat_src", {}, "text " + clientConfig{}.SupportChatScript + "?key=" + clientConfig{}.SupportChatKey},
      {"h_browser_download_url", {}, "text " + clientConfig{}.BrowserDownloadUrl},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Call(c.name, c.args)), c.want) << c.name;
  // The 37 of the pages and the two settings of the page head.
  EXPECT_EQ(ui_->helpers().size(), 39u);
}

TEST_F(Pages, FunctionsThatAskTheService) {
  Start();
  // A user and a device are put in the store first, since these functions ask the service about
  // the signed-in account.
  fixtures::CtrlEnv::StoreUserAndDevice();
  const std::string order = R"({"provider_order_id":"<o1>","price":100,"currency":"USD"})";
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  const std::string table =
      "html <thead><tr><th>Date</th><th>" + translate::T("I_TABLE_PURCHASE_HISTORY_H_AMOUNT") + "</th><th>" +
      translate::T("I_TABLE_PURCHASE_HISTORY_H_TIME") + "</th><th>" + translate::T("I_TABLE_PURCHASE_HISTORY_H_STATUS") +
      "</th><th>" + translate::T("I_TABLE_PURCHASE_HISTORY_H_NOTE") + "</th></tr></thead><tbody></tbody>";
  const Case cases[] = {
      {"h_is_vip", Reply::Envelope(0, "", R"({"user":{"expire_at":"2100-01-01T00:00:00Z"}})"), "true"},
      {"h_is_vip", Reply::Envelope(0, "", R"({"user":{"expire_at":"2000-01-01T00:00:00Z"}})"), "false"},
      {"h_is_vip", Reply::Status(404), "false"},
      {"h_purchasehistorytable", Reply::Envelope(0, "", "{\"history\":[" + order + "]}"), table},
      {"h_purchasehistorytable", Reply::Envelope(0, "", R"({"history":[]})"), "html "},
      {"h_purchasehistorytable", Reply::Envelope(0, "", R"({"history":null})"), "html "},
      {"h_purchasehistorytable", Reply::Status(404), "html "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // User info is cached. Without this, the second row could be answered with the expiry date of
    // the first and never see its own reply.
    ctrl::ClearCacheUserInfo();
    env_.service().On("/director/user/info", c.reply);
    // Both routes get the same reply, and the function under test reads the one that it needs. For
    // the purchase history an empty list, a null list and a failed request all give empty markup.
    env_.service().On("/director/payment/history", c.reply);
    EXPECT_EQ(Show(Call(c.name)), c.want) << c.name;
  }
}

// The whole page against the service's settings: each text in the escaper
// of its place, and one request for the fifteen settings of a render.
TEST_F(Pages, SettingsOfOneRenderComeFromOneRequest) {
  Files files = PageFiles();
  files["web/connect.html"] =
      "{{define \"content\"}}{{h_get_free_flow}} {{h_get_gift_flow}} {{h_get_gift_time}} {{h_get_renew_interval}} "
      "{{h_mobile_version_url}} {{h_common_problem_link}} {{h_show_aq}} {{h_free_speed}} {{h_pro_speed}} "
      "{{h_tutorial_link}} {{h_network_slow}} {{h_helper_close_seconds}} {{h_helper_device_limit}} "
      "<a href=\"mailto:{{h_feedback_email}}\">{{h_feedback_email}}</a>{{end}}"
      "{{define \"extra_js\"}}<script>var m = {{h_feedback_email}}, n = {{h_helper_device_limit}};</script>{{end}}";
  Start(files);
  // The mail address, 17 characters long, is swapped for one that holds a quote and a script tag.
  // The backslash belongs to the JSON, so the page receives a"><script>x()</script>. It is printed
  // in three places and must come out percent-encoded in the link, as HTML entities in the text
  // and as a JavaScript string in the script.
  env_.service().On(kConfigPath,
                    Reply::Envelope(0, "", std::string(kConfig).replace(std::string(kConfig).find("help@service.test"),
                                                                         17, "a\\\"><script>x()</script>")));
  Answer a = Get("/connect");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "<html><nav>Quit</nav>|500 200 7 5 http://m.test/app http://faq.test/ true 10 2048 http://tutorial.test/ "
            "http://slow.test/ 8 5 <a href=\"mailto:a%22%3e%3cscript%3ex%28%29%3c/script%3e\">a&#34;&gt;&lt;script&gt;"
            "x()&lt;/script&gt;</a>|<script>var m = \"a\\\"\\u003e\\u003cscript\\u003ex()\\u003c/script\\u003e\", "
            "n =  5 ;</script></html>");
  EXPECT_EQ(ConfigRequests(), 1u);

  // Unreachable settings: the defaults, one attempt per render.
  env_.service().On(kConfigPath, Reply::Status(404));
  // Past the ten seconds the cached settings no longer count. The two renders that follow each try
  // once and fail, which brings the total from 1 to 3.
  now_ += 10;
  for (int i = 0; i < 2; ++i) {
    a = Get("/connect");
    EXPECT_EQ(a.body, "<html><nav>Quit</nav>|0 0 0 0   false 10 1024   10 3 <a href=\"mailto:\"></a>|<script>var m = "
                      "\"\", n =  3 ;</script></html>");
  }
  EXPECT_EQ(ConfigRequests(), 3u);
}

TEST_F(Pages, ConcurrentRendersShareOneFetch) {
  Files files = PageFiles();
  files["web/connect.html"] = "{{define \"content\"}}{{h_get_free_flow}}{{end}}";
  Start(files);
  // The delay keeps the first fetch open while the other renders arrive. A render that comes later
  // is served from the cache, since the clock stands still, so one request is expected in either
  // case.
  env_.service().On(kConfigPath, Reply::Envelope(0, "", kConfig).After(300ms));
  std::vector<std::thread> renders;
  std::atomic<int> right{0};
  for (int i = 0; i < 6; ++i) {
    renders.emplace_back([&] {
      if (Get("/connect").body == "<html><nav>Quit</nav>|500|</html>") ++right;
    });
  }
  for (auto& t : renders) t.join();
  EXPECT_EQ(right, 6);
  EXPECT_EQ(ConfigRequests(), 1u);
}

// A service that never answers costs each render one time-out, not one per
// settings function.
TEST_F(Pages, ABlackHoledServiceCostsOneTimeOutPerRender) {
  Files files = PageFiles();
  std::string all;
  for (const char* f : {"h_get_free_flow", "h_get_gift_flow", "h_get_gift_time", "h_get_renew_interval",
                        "h_feedback_email", "h_mobile_version_url", "h_common_problem_link", "h_show_aq",
                        "h_free_speed", "h_pro_speed", "h_tutorial_link", "h_network_slow", "h_device_limit_tips",
                        "h_helper_close_seconds", "h_helper_device_limit"}) {
    all += std::string("{{") + f + "}}";
  }
  files["web/connect.html"] = "{{define \"content\"}}" + all + "{{end}}";
  Start(files);
  constexpr auto kTimeout = 300ms;
  // The timeout is shortened after Start, so that the request made while starting still runs with
  // the fixture's own arguments. The one server in the list is the fixture service, so there is no
  // second address to try.
  ctrl::InitCtrlArgs(http::NewRequest("GET", "http://service.test/")->url,
                     {std::make_shared<fixtures::ToServer>(env_.service().Addr())}, kTimeout);
  env_.service().On(kConfigPath, Reply::Envelope(0, "", kConfig).After(30s));
  // Two renders are made because a failure is not kept: the second has to pay for its own timeout
  // and send its own request.
  for (int i = 1; i <= 2; ++i) {
    auto start = Clock::now();
    Answer a = Get("/connect");
    auto took = Clock::now() - start;
    EXPECT_EQ(a.status, 200);
    // The values print without separators: four zeros for the flows and times, nothing for the
    // three empty texts, then false, 10 and 1024.
    EXPECT_NE(a.body.find("0000false101024"), std::string::npos) << a.body;
    EXPECT_GE(took, kTimeout);
    // Fifteen functions waiting one after another would take 4.5 seconds. Staying under 900 ms
    // shows that they share one attempt, with some room for a slow machine.
    EXPECT_LT(took, 3 * kTimeout);
    EXPECT_TRUE(env_.service().WaitRequests(static_cast<size_t>(i + 1), 2s));  // the QR address, then the settings
    EXPECT_EQ(ConfigRequests(), static_cast<size_t>(i));
  }
}

TEST_F(Pages, LanguageSwitch) {
  Start();
  // Starts in Chinese with nothing stored, so the first step has a change to make and an empty
  // store to fill.
  ASSERT_FALSE(translate::SetLocale("zh_CN"));
  auto& db = clientdb::GetClientDB();
  struct Step {
    std::string body;
    int status;
    std::string current;
    std::optional<std::string> stored;
    int reloads;
  };
  // The steps run against one server and build on each other, so their order matters. A hyphen in
  // the locale is accepted and stored as an underscore, a missing init counts as a deliberate
  // choice, and unknown keys are ignored. The last body is a valid record that the padding pushes
  // over the size limit, so it is refused for its length alone.
  const Step steps[] = {
      // A first visit stores the browser's language.
      {R"({"locale":"en-US","init":true})", 200, "en_US", "en_US", 1},
      // Later first visits change nothing.
      {R"({"locale":"zh-CN","init":true})", 200, "en_US", "en_US", 1},
      // The user's choice always applies.
      {R"({"locale":"zh_CN","init":false})", 200, "zh_CN", "zh_CN", 2},
      // Key names in any case; a locale the table refuses keeps the current one, stored again.
      {R"({"LOCALE":"EN_US","Init":false})", 200, "zh_CN", "zh_CN", 3},
      {R"({"locale":"english"})", 200, "zh_CN", "zh_CN", 4},
      {R"({"locale":"en_US","init":false,"extra":[1]})", 200, "en_US", "en_US", 5},
      // Bodies that are not the record.
      {"{", 400, "en_US", "en_US", 5},
      {R"({"locale":5})", 400, "en_US", "en_US", 5},
      {"[]", 400, "en_US", "en_US", 5},
      {"{\"locale\":\"zh_CN\",\"pad\":\"" + std::string(kMaxRequestBody, 'x') + "\"}", 400, "en_US", "en_US", 5},
  };
  for (const auto& s : steps) {
    // Cut to 60 characters so that the padded body does not flood a failure message.
    SCOPED_TRACE(s.body.substr(0, 60));
    Answer a = Post("/setlang", s.body);
    EXPECT_EQ(a.status, s.status);
    if (s.status == 200) {
      EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(translate::CurrentLocale(), s.current);
    EXPECT_EQ(db.GetLocale(), s.stored);
    // The count rises with each accepted choice, even one that leaves the language as it was, but
    // not for a repeated first visit or a refused body.
    EXPECT_EQ(client_.reloads, s.reloads);
  }
}

TEST_F(Pages, LanguageSwitchRefusesAMalformedBodyByteForByte) {
  Start();
  fixtures::LogCapture logs;
  Answer a = Post("/setlang", "{");
  // Referrer-Policy and X-Frame-Options come from the dashboard's own server: the bare
  // replyMalformed in ReplyConventions below sends neither. Content-Length is the message with its
  // line feed, 65 bytes.
  EXPECT_EQ(a.head,
            "HTTP/1.1 400 Bad Request\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "X-Frame-Options: DENY\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 65\r\n");
  EXPECT_EQ(a.body, "http: request method or response status code does not allow body\n");
  EXPECT_TRUE(logs.Contains("Unmarshal error"));
  EXPECT_FALSE(clientdb::GetClientDB().GetLocale());

  // One byte over the limit fails while the body is being read, before any parsing, and so leaves
  // a different log message than the broken JSON above.
  a = Post("/setlang", std::string(kMaxRequestBody + 1, ' '));
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(logs.Contains("req.Body error"));
}

TEST(ErrorMessage, EachKindInEachStoredLocale) {
  fixtures::CtrlEnv env;
  struct Locale {
    std::optional<std::string> stored;
    std::string need_login, wrong_pwd, user_exist, unknown;
  };
  const Locale locales[] = {
      {std::nullopt, "need login", "Wrong username or password", "", "Something wrong :("},
      {"en_US", "need login", "Wrong username or password", "", "Something wrong :("},
      {"zh_CN", "请登录后操作", "用户名或密码错误", "", "出错了:("},
  };
  for (const auto& l : locales) {
    SCOPED_TRACE(l.stored.value_or("none"));
    fixtures::CtrlEnv::ResetStore();
    UseTranslations(l.stored.value_or("en_US"));
    if (l.stored) clientdb::GetClientDB().SetLocale(*l.stored);
    // Taken from the message table instead of being written out. The check that it is not empty
    // keeps a missing key from matching an empty error message.
    const std::string user_exist = translate::T("I_ERR_USER_EXIST");
    EXPECT_FALSE(user_exist.empty());
    // A local error is found through a wrapper too, and a message sent by the service is passed on
    // as it is in each language. Of the bare statuses, 481 and 480 have texts of their own while
    // 460 and 500 give an empty string. Errors of other kinds, the default one included, get the
    // general text.
    struct Case {
      Error err;
      std::string want;
    } cases[] = {
        {err::LocalError("I_ERR_NEED_LOGIN"), l.need_login},
        {Wrap("DirectorRequest failed. ", err::LocalError("I_ERR_NEED_LOGIN")), l.need_login},
        {err::ServerRespError(1003, "密码错误"), "密码错误"},
        {err::ErrorStatus(481), l.wrong_pwd},
        {err::ErrorStatus(480), user_exist},
        {err::ErrorStatus(460), ""},
        {err::ErrorStatus(500), ""},
        {Error::New("dial tcp 127.0.0.1:1: connect: connection refused"), l.unknown},
        {Error(), l.unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(errorMessage(c.err), c.want) << c.err.Text();
  }
}

// A fetch the test counts, answers and may hold.
struct FakeFetch {
  // Guards the fields below, which the test changes while callers may be inside the fetch. The
  // condition variable serves both ways: it reports a new call to the test and releases a held
  // call.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool fail = false;
  bool hold = false;
  int32_t value = 1;

  Result<path::RemoteConfigReply> operator()() {
    std::unique_lock lk(mu);
    // Counted and announced before the wait, so the test can see that a fetch is under way while
    // it is still held.
    ++calls;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test clear hold. The ten-second cap ends the wait
    // even if hold is never cleared.
    cv.wait_for(lk, 10s, [&] { return !hold; });
    if (fail) return Fail(Error::New("service down"));
    path::RemoteConfigReply r;
    r.LimitDevices = value;
    return r;
  }
};

TEST(GlobalConfigCache, ServedForTenSecondsFailuresNotKept) {
  std::atomic<int64_t> now{100};
  FakeFetch fetch;
  // The fetch is wrapped in a lambda that refers to it: FakeFetch holds a mutex and cannot be
  // copied, and the test needs to read the counter of the very object that the cache calls.
  GlobalConfigCache cache([&] { return now.load(); }, [&] { return fetch(); });
  fixtures::LogCapture logs;
  struct Step {
    int64_t at;
    bool fail;
    int32_t value;  // what the service would answer
    std::optional<int32_t> want;
    int calls;  // fetches made so far
  };
  // The age counts from the latest good fetch. The one at 110 still serves 2 at 115 although the
  // service is failing by then, and has run out at 120. The one at 121 lasts through 130.
  const Step steps[] = {
      {100, false, 1, 1, 1},
      {109, false, 2, 1, 1},  // up to the fetch's second plus 9
      {110, false, 2, 2, 2},  // from its second plus 10
      {115, true, 3, 2, 2},
      {120, true, 3, std::nullopt, 3},
      {120, true, 3, std::nullopt, 4},  // a failure leaves nothing to serve
      {121, false, 4, 4, 5},
      {130, false, 5, 4, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    now = s.at;
    {
      std::lock_guard lk(fetch.mu);
      fetch.fail = s.fail;
      fetch.value = s.value;
    }
    auto got = cache.Get();
    EXPECT_EQ(got ? std::optional(got->LimitDevices) : std::nullopt, s.want);
    EXPECT_EQ(fetch.calls, s.calls);
  }
  // Only the two attempts at second 120 reached a failing service; the step at 115 was answered
  // from the cache and logged nothing.
  EXPECT_EQ(logs.Count("获取服务端配置信息出错"), 2);
}

// Callers that queue behind a fetch take its outcome, a failure too: a
// burst of renders against an unreachable service waits for one fetch, not
// one per render. A call after that fetches again.
TEST(GlobalConfigCache, CallersDuringAFetchTakeItsOutcome) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing fetch" : "good fetch");
    FakeFetch fetch;
    // Set before the first caller starts, so that the first fetch is certain to block and the
    // others have something to wait for.
    fetch.hold = true;
    fetch.fail = fail;
    GlobalConfigCache cache([] { return int64_t{100}; }, [&] { return fetch(); });
    std::atomic<int> served{0}, none{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        auto got = cache.Get();
        ++(got && got->LimitDevices == 1 ? served : none);
      });
    }
    {
      std::unique_lock lk(fetch.mu);
      // Waits until one caller is inside the fetch; releasing it earlier would leave nothing to
      // queue behind.
      ASSERT_TRUE(fetch.cv.wait_for(lk, 10s, [&] { return fetch.calls == 1; }));
    }
    std::this_thread::sleep_for(50ms);  // the other callers queue up behind the fetch
    {
      std::lock_guard lk(fetch.mu);
      fetch.hold = false;
    }
    fetch.cv.notify_all();
    for (auto& t : callers) t.join();
    EXPECT_EQ(served, fail ? 0 : 4);
    EXPECT_EQ(none, fail ? 4 : 0);
    EXPECT_EQ(fetch.calls, 1);
    (void)cache.Get();
    // After a good fetch the fixed clock keeps the value fresh and the count stays at 1. After a
    // failure the extra call fetches again, which makes 2; hold is already false, so it does not
    // block.
    EXPECT_EQ(fetch.calls, fail ? 2 : 1) << "a failure is not kept for later calls";
  }
}

// The reply forms of the JSON routes, as they go on the wire.
TEST(ReplyConventions, ByteForByte) {
  http::Server server([](http::ResponseWriter& w, http::ServerRequest& r) {
    if (r.url.path() == "/malformed") return replyMalformed(w);
    if (r.url.path() == "/empty") return replyEmpty(w);
    if (r.url.path() == "/raw") return replyRaw(w, R"({"a":1})");
    if (r.url.path() == "/coded") {
      // Only the code is passed. The message is chosen from the request's Locale header, and comes
      // out in Chinese when the header is absent.
      response::WriteJsonResponseWithCode(r, w, 2009);
      return;
    }
    response::JsonResponse<json::RawValue> env;
    env.Code = -1;
    env.Msg = "<&>";
    (void)response::WriteJsonResponse(r, w, env);
  });
  // Port 0 lets the system pick a free port, which is then read back for the requests.
  auto ln = net::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  uint16_t port = (*ln)->LocalAddr().port;
  // Serve blocks until the server is closed, so it needs a thread of its own.
  std::thread serving([&] { (void)server.Serve(*ln); });
  struct Case {
    std::string path, extra, reply;
  } cases[] = {
      {"/malformed", "",
       "HTTP/1.1 400 Bad Request\r\nX-Content-Type-Options: nosniff\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 65\r\n\r\n"
       "http: request method or response status code does not allow body\n"},
      {"/empty", "", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"/raw", "",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 7\r\n\r\n"
       "{\"a\":1}"},
      {"/coded", "",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 49\r\n\r\n{\"code\":2009,\"msg\":\"验证码无效\",\"data\":null}"},
      {"/coded", "Locale: en_US\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 53\r\n\r\n{\"code\":2009,\"msg\":\"invalid verify code\",\"data\":null}"},
      {"/built", "",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 51\r\n\r\n{\"code\":-1,\"msg\":\"\\u003c\\u0026\\u003e\",\"data\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.extra);
    Answer a = Exchange(port, fixtures::Request("GET", c.path, "127.0.0.1", c.extra));
    // The captured head ends after its last header line, so the blank line is put back before
    // comparing. The lengths count bytes and not characters: the five Chinese characters take 15
    // of the 49 bytes.
    EXPECT_EQ(a.head + "\r\n" + a.body, c.reply);
  }
  // Closing has to come before the join, because it is what makes Serve return.
  server.Close();
  serving.join();
}

}  // namespace
}  // namespace qv::quendarvale
