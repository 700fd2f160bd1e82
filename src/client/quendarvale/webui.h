// The dashboard: the client's user interface, a small HTTP server on
// 127.0.0.1 at a port the system picks, every path under a random prefix of
// 32 characters.
//
// Routes are registered in the order of the dashboard's route table; the
// two static trees ("/static/" for the embedded "web/static", "/data/" for
// "data") serve whole subtrees, every other route one exact path. Any
// method is accepted; a path outside the table, the base URL and folders of
// the tree included, gets 404.
//
// Browsers reach the dashboard from any page they show, so every request
// is checked before it is routed:
// - its Host must be "localhost:PORT" or "127.0.0.1:PORT" of the
//   dashboard's own port (403 otherwise), so a name that another site
//   points at 127.0.0.1 (DNS rebinding) gets nothing;
// - a route that acts or answers JSON also refuses (403) a request whose
//   Origin is present and not the dashboard's own, or whose Sec-Fetch-Site
//   is present and neither "same-origin" nor "none", so no other site can
//   drive it; page loads, the PAC text and static files stay open to any
//   request that passed the Host check;
// - every reply carries Referrer-Policy: no-referrer, X-Frame-Options: DENY
//   and X-Content-Type-Options: nosniff: the prefix is the only secret and
//   must not leak through referrers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"
#include "base/json/codec.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task_scope.h"
#include "client/common/state/state.h"
#include "client/quendarvale/webui_basic.h"
#include "client/quendarvale/webui_settings.h"
#include "common/ctrl/path/config.h"
#include "common/ctrl/path/proxy.h"
#include "common/utils/embed/tree.h"
#include "template/template.h"

namespace qv::update {
class Updater;
}  // namespace qv::update

namespace qv::quendarvale {

// One entry of a dialling-code list.
struct CountryPhone {
  std::string Text;    // the label: a country name, "+" and the code ("China+86")
  std::string Prefix;  // the calling code, decimal digits without "+"
};

// The proxy auto-configuration text: DIRECT for plain names, "*.local" and
// IPv4 literals in 10/8, 172.16/12, 192.168/16 and 127.0.0.0/24; otherwise
// "PROXY <http_addr>; DIRECT". Names are never looked up.
std::string PacText(std::string_view http_addr);

// The sharing QR image's file name, and its place: the per-user temporary
// folder (where the client core points the dashboard before start).
inline constexpr std::string_view kQrcodeFileName = "quendarvale_qrcode.png";
Result<std::string> DefaultQrcodePath();

// The content type the dashboard sends for a file name, by its extension.
std::string ContentTypeOf(std::string_view name);

struct WebUIOptions {
  // The current time in whole Unix seconds.
  std::function<int64_t()> now = {};
  // The embedded files served and read (dialling-code lists); the
  // program's own tree when null.
  const embed::Tree* tree = nullptr;
  // What the sharing QR code carries when the control service names no
  // address (clientConfig's AppDownloadUrl); also the download page that
  // the referral text names.
  std::string app_download_url = {};
  // The support-chat widget's script and account key, and the browser
  // download page (clientConfig's SupportChatScript, SupportChatKey and
  // BrowserDownloadUrl).
  std::string support_chat_script = {};
  std::string support_chat_key = {};
  std::string browser_download_url = {};
  // The partner code that payment orders carry (clientConfig's Partner).
  std::string partner = {};
};

// A request handler as the pages' routes make them.
using webuiHandler = http::Handler;

class webUI {
 public:
  using Handler = void (webUI::*)(http::ResponseWriter& w, http::ServerRequest& r);
  // Who may call a route beyond the Host check.
  enum class Access {
    kOpen,        // page loads, the PAC text, images: any same-host request
    kSameOrigin,  // routes that act or answer JSON: the Origin checks too
  };

  static std::shared_ptr<webUI> New(WebUIOptions options = {});
  // Stops serving (as Close) first.
  ~webUI();
  webUI(const webUI&) = delete;
  webUI& operator=(const webUI&) = delete;

  // Set before start.
  void SetQrcodePath(std::string path) { qrcode_path_ = std::move(path); }
  void SetShowUpgradeProTips(bool on);
  void SetShowPaidTip(bool on) { showPaidTip_ = on; }
  // The client object; it outlives the dashboard. Until it is set the pages
  // see no user, no traffic or time left and empty settings.
  void SetClient(DashboardClient* client) { client_ = client; }
  // The backend's connection state, read without the backend's lock (an
  // atomic value) and without currProxyLock's holder waiting for anything:
  // the backend provides it once it exists; until then the backend counts
  // as stopped.
  void SetBackendState(std::function<state::State()> fn);
  // The self-updater whose version record "/client/ver" serves; until one
  // is set, the running version with no news.
  void SetUpdater(std::shared_ptr<update::Updater> updater);

  // Fills the dialling-code lists from "country/en_US.json" and
  // "country/zh_CN.json"; a list that cannot be read or decoded is logged
  // and left out. Call once, before start.
  void initCountryPhones();
  const std::map<std::string, std::vector<CountryPhone>>& countryPhones() const { return countryPhones_; }

  // Listens on 127.0.0.1:0 and starts the dashboard with http_addr (the
  // local HTTP proxy) in its PAC text. Fails only when it cannot listen
  // (or draw its prefix); a QR image that cannot be made is logged.
  Error start(std::string_view http_addr);
  // The same on a listener the caller opened.
  Error startOn(net::ListenerPtr ln, std::string_view http_addr);
  // Stops serving: the listener and open connections close and the
  // serving task is awaited. The client never calls it (the dashboard
  // lives as long as the process); a deliberate stop sends no WEBUI_ERROR.
  void Close();

  // "/" + prefix + path.
  std::string getRelativeUrl(std::string_view path) const;
  // Registers handler for exactly getRelativeUrl(path). The route table
  // itself is registerRoutes, which keeps the table's order.
  void handle(std::string_view path, Handler handler, Access access);

  // The browser hand-over: opens base + "connect" unless this second
  // already saw one (or a "/ping"), and lets the pages show the upgrade tip.
  void show();

  // PROXY_CHANGED: the new tunnel's proxy becomes current, unless the
  // backend has stopped or is stopping meanwhile (checked under
  // currProxyLock, under which the backend clears it), so a late event
  // never shows a server of a stopped backend. The first tunnel also
  // starts the connected time.
  void onProxyConnResult(std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency);
  // The backend's stop: called with the backend's lock held (the lock
  // order: the backend's lock before currProxyLock).
  void ClearCurrProxy();
  std::shared_ptr<const path::ProxyInfo> CurrProxy() const;
  std::optional<int64_t> ConnectedTimeStamp() const;

  // A handler that renders page with data: the page's template set built
  // from its parts, then its "base" template executed straight into the
  // reply. Parts that cannot be read or parsed get 500 and nothing else; an
  // error while executing keeps what was written (and is logged).
  webuiHandler commonHandler(webPage page, tmpl::Value data);
  // The page's parts read and joined with "\n", parsed as one source of a
  // set named name with the functions of helpers.
  Result<tmpl::Set> getPageTemplate(const std::string& name, const std::vector<std::string>& parts);
  // The template functions, made anew for each page render: within one
  // render the global settings are asked for at most once.
  tmpl::FuncMap helpers();
  // The service's global client settings (cached for 10 seconds); none
  // when they cannot be had.
  std::optional<path::RemoteConfigReply> GetServerGlobalConfig();

  const std::string& prefix() const { return prefix_; }
  const std::string& base() const { return base_; }
  const std::string& pacUrl() const { return pacUrl_; }
  const std::string& pacFile() const { return pacFile_; }
  const std::string& qrcodeUrl() const { return qrcode_url_; }
  const std::string& qrcodePath() const { return qrcode_path_; }
  bool showUpgradeProTips() const;
  bool showPaidTip() const { return showPaidTip_; }
  bool hasPopupNoticesUi() const { return has_popup_notices_ui_; }

  // The pop-up and payment flags of the account routes. Any handler may set
  // or read them at any time: a lost update only delays a hint by one poll.
  void SetHasPopupRenewUi(bool on) { has_popup_renew_ui_ = on; }
  bool hasPopupRenewUi() const { return has_popup_renew_ui_; }
  void SetPaid(bool on) { paid_ = on; }
  bool paid() const { return paid_; }
  int64_t lastExpirationTime() const { return lastExpirationTime_; }

  // The sign-out of the account routes: unless the stored user is the
  // device's own anonymous one, the user and its proxy list are deleted,
  // the device counts as signed out and its anonymous user is signed in
  // again. Under the sign-out lock; nothing is written to any reply.
  void signOut();

 private:
  explicit webUI(WebUIOptions options);

  struct Route {
    std::string path;  // under the prefix
    Handler handler;
    Access access;
  };

  void registerRoutes();
  void serveHTTP(http::ResponseWriter& w, http::ServerRequest& r);
  void serveTree(http::ResponseWriter& w, std::string_view root, const std::vector<std::string>& segments);
  bool ownHost(std::string_view host) const;
  bool sameOrigin(const http::ServerRequest& r) const;

  void pac(http::ResponseWriter& w, http::ServerRequest& r);
  void qrcode(http::ResponseWriter& w, http::ServerRequest& r);
  void ping(http::ResponseWriter& w, http::ServerRequest& r);
  void clientShowedUpgradeTip(http::ResponseWriter& w, http::ServerRequest& r);
  void showView(http::ResponseWriter& w, http::ServerRequest& r);
  void language(http::ResponseWriter& w, http::ServerRequest& r);
  void connectStatus(http::ResponseWriter& w, http::ServerRequest& r);
  void settings(http::ResponseWriter& w, http::ServerRequest& r);
  void setlang(http::ResponseWriter& w, http::ServerRequest& r);

  // Account and device routes (webui_account.cpp, webui_device.cpp).
  void expiration(http::ResponseWriter& w, http::ServerRequest& r);
  void expirationDate(http::ResponseWriter& w, http::ServerRequest& r);
  void deviceList(http::ResponseWriter& w, http::ServerRequest& r);
  void deviceLogout(http::ResponseWriter& w, http::ServerRequest& r);
  void deviceLogoutAll(http::ResponseWriter& w, http::ServerRequest& r);
  void accountSignOut(http::ResponseWriter& w, http::ServerRequest& r);
  void accountSignIn(http::ResponseWriter& w, http::ServerRequest& r);
  void accountSignUp(http::ResponseWriter& w, http::ServerRequest& r);
  void accountSwitch(http::ResponseWriter& w, http::ServerRequest& r);
  void accountVerifyCode(http::ResponseWriter& w, http::ServerRequest& r);
  void accountBindPhone(http::ResponseWriter& w, http::ServerRequest& r);
  void accountCode(http::ResponseWriter& w, http::ServerRequest& r);
  void accountIsVip(http::ResponseWriter& w, http::ServerRequest& r);
  void getInfos(http::ResponseWriter& w, http::ServerRequest& r);
  void accountName(http::ResponseWriter& w, http::ServerRequest& r);
  void accountChangePassword(http::ResponseWriter& w, http::ServerRequest& r);
  void accountForgetPwd(http::ResponseWriter& w, http::ServerRequest& r);
  void accountForgetPwdPhone(http::ResponseWriter& w, http::ServerRequest& r);
  // Connection, server switch, notices, plans, payment and problem reports
  // (webui_client.cpp, webui_notice.cpp, webui_payment.cpp).
  void connect(http::ResponseWriter& w, http::ServerRequest& r);
  void disconnect(http::ResponseWriter& w, http::ServerRequest& r);
  void clientInfo(http::ResponseWriter& w, http::ServerRequest& r);
  void clientVer(http::ResponseWriter& w, http::ServerRequest& r);
  void serverSwitch(http::ResponseWriter& w, http::ServerRequest& r);
  void settingsOptions(http::ResponseWriter& w, http::ServerRequest& r);
  void clickShareBtn(http::ResponseWriter& w, http::ServerRequest& r);
  void reportProblem(http::ResponseWriter& w, http::ServerRequest& r);
  void notices(http::ResponseWriter& w, http::ServerRequest& r);
  void need_popup_notices(http::ResponseWriter& w, http::ServerRequest& r);
  void box_close(http::ResponseWriter& w, http::ServerRequest& r);
  void purchasePlan(http::ResponseWriter& w, http::ServerRequest& r);
  void stripeAlipay(http::ResponseWriter& w, http::ServerRequest& r);
  state::State backendState() const;
  // A connect or disconnect that the 2-second rule accepts: stamp is set
  // to now and op runs in a task of its own.
  void changeConnState(http::ResponseWriter& w, http::ServerRequest& r, std::atomic<int64_t>& stamp,
                       void (DashboardClient::*op)());
  // op of the client object in a task that the dashboard's end waits for.
  void runInTask(std::string name, void (DashboardClient::*op)());

  std::weak_ptr<webUI> self_;
  WebUIOptions options_;
  const embed::Tree& tree_;

  // Set by start before serving begins, only read afterwards.
  std::string prefix_, base_, pacUrl_, pacFile_, qrcode_url_, qrcode_path_;
  uint16_t port_ = 0;
  std::vector<Route> routes_;
  std::map<std::string, size_t, std::less<>> exact_;
  std::map<std::string, std::vector<CountryPhone>> countryPhones_;
  std::unique_ptr<http::Server> server_;

  std::atomic<bool> showPaidTip_{false};
  std::atomic<bool> paid_{false};                // a payment order was attempted
  std::atomic<bool> has_popup_renew_ui_{false};  // the renewal pop-up was closed
  // The paid seconds left that /account/info last took as its reference.
  std::atomic<int64_t> lastExpirationTime_{0};
  DashboardClient* client_ = nullptr;
  GlobalConfigCache globalConfig_;

  // Each serialises the calls of one handler only; the problem report's is
  // the only one held while another (the settings cache's) is taken.
  struct PackageLocks {
    std::mutex accountSwitch;  // /account/switch
    std::mutex bindPhone;      // /account/signup/bindphone
    std::mutex accountInfo;    // /account/info
    std::mutex signIn;         // /account/signin
    std::mutex signOut;        // /account/signout, and /device/logout of this device
    std::mutex problemReport;  // /problem_report
  } locks_;

  mutable std::mutex lock_;  // lastPing_, show_upgrade_pro_tips_
  int64_t lastPing_ = 0;
  bool show_upgrade_pro_tips_ = false;

  mutable std::mutex currProxyLock_;  // currProxy_, backend_state_
  std::shared_ptr<const path::ProxyInfo> currProxy_;
  std::function<state::State()> backend_state_;

  // Times in whole Unix seconds, kNoTime while unset. Handlers write them
  // without a lock; an update may be lost to a concurrent one, never torn.
  static constexpr int64_t kNoTime = INT64_MIN;
  std::atomic<int64_t> lastChangeConnState_{kNoTime};  // the last accepted connect or disconnect
  std::atomic<int64_t> lastServerSwitch_{kNoTime};
  std::atomic<int64_t> connectedTimeStamp_{kNoTime};
  std::atomic<int64_t> disconnectedTimeStamp_{kNoTime};
  std::atomic<bool> has_popup_notices_ui_{false};  // the notice pop-up was closed

  mutable std::mutex updaterMu_;
  std::shared_ptr<update::Updater> updater_;  // under updaterMu_

  std::atomic<bool> closing_{false};
  Latch served_;
  bool serving_ = false;

  // The backend starts and stops that requests leave running; destroyed
  // (so awaited) first.
  TaskScope tasks_;
};

}  // namespace qv::quendarvale

template <>
struct qv::json::Fields<qv::quendarvale::CountryPhone> {
  using T = qv::quendarvale::CountryPhone;
  static constexpr auto kFields = std::make_tuple(F("text", &T::Text), F("prefix", &T::Prefix));
};
