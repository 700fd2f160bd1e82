/*
 * Serves the dashboard over HTTP under a random path prefix drawn at start. New builds the object;
 * startOn draws the prefix, fills the route table, subscribes to proxy changes and spawns the
 * serving task; Close ends that task and waits for it. A request has its target, Host and prefix
 * checked in serveHTTP, then goes to a static tree or, through exact_, to a handler. lock_ guards
 * the ping time and the upgrade tip flag, currProxyLock_ the current proxy and the backend's state
 * function.
 */
#include "client/quendarvale/webui.h"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "base/log.h"
#include "base/net/tcp.h"
#include "client/common/backevent/backevent.h"
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/frontevent/frontevent.h"
#include "client/quendarvale/resources.h"
#include "client/quendarvale/view.h"
#include "client/quendarvale/webui_helper.h"
#include "common/ctrl/config/config.h"
#include "common/ctrl/update/update.h"
#include "common/utils/qrcode/qrcode.h"
#include "common/utils/token/token.h"
#include "platform/fs.h"
#include "platform/tempdir.h"

namespace qv::quendarvale {

namespace {

constexpr int kQrSize = 200;

// Wall-clock time in whole seconds, the unit in which show compares pings and onProxyConnResult
// stamps the connection.
int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void NotFound(http::ResponseWriter& w) { replyText(w, 404, "404 page not found\n"); }
void Forbidden(http::ResponseWriter& w) { replyText(w, 403, "Forbidden\n"); }

// A segment that may name a file of a static tree: never one that climbs,
// stays, is empty, or holds a separator (an encoded "/" arrives decoded,
// and the tree reads "\" as "/").
bool PlainSegment(std::string_view s) {
  // The length 3 is given because the set contains a NUL, at which a plain literal would end.
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The backend's listeners are open (or opening): a proxy announced now
// belongs to this run of the backend.
bool BackendRuns(state::State s) {
  return s == state::StateStarting || s == state::StateConnecting || s == state::StateConnected;
}

}  // namespace

std::string PacText(std::string_view http_addr) {
  // Doubled braces come out as single ones; the lone pair takes http_addr. The script tests for
  // digits and dots before it calls isInNet, which would otherwise look a host name up in DNS.
  return fmt::format(
      "function FindProxyForURL(url, host) {{\n"
      "  if (isPlainHostName(host) || shExpMatch(host, \"*.local\")) {{\n"
      "    return \"DIRECT\";\n"
      "  }}\n"
      "  if (/^[0-9.]+$/.test(host)) {{\n"
      "    if (isInNet(host, \"10.0.0.0\", \"255.0.0.0\") ||\n"
      "        isInNet(host, \"172.16.0.0\", \"255.240.0.0\") ||\n"
      "        isInNet(host, \"192.168.0.0\", \"255.255.0.0\") ||\n"
      "        isInNet(host, \"127.0.0.0\", \"255.255.255.0\")) {{\n"
      "      return \"DIRECT\";\n"
      "    }}\n"
      "  }}\n"
      "  return \"PROXY {}; DIRECT\";\n"
      "}}\n",
      http_addr);
}

Result<std::string> DefaultQrcodePath() {
  auto dir = platform::UserTempDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/" + std::string(kQrcodeFileName);
}

std::string ContentTypeOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".otf", "font/otf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The extension is sought only after the last slash, so a dot in a folder name does not count:
  // "v1.2/readme" has none, while "js/app.min.JS" yields ".js" once lowered.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  }
  // With nosniff on every reply, an unknown file is never run as a script
  // or shown as a page.
  return "application/octet-stream";
}

// self_ can be set only once a shared_ptr owns the object, so construction goes through here. The
// callbacks made in startOn lock self_ on each call, which lets them outlive the object without
// keeping it alive.
std::shared_ptr<webUI> webUI::New(WebUIOptions options) {
  std::shared_ptr<webUI> ui(new webUI(std::move(options)));
  ui->self_ = ui;
  return ui;
}

webUI::webUI(WebUIOptions options)
    : options_(std::move(options)),
      tree_(options_.tree ? *options_.tree : EmbeddedTree()),
      globalConfig_([this] { return options_.now(); }, [] { return ctrl::GetServerGlobalConfig(); }) {
  if (!options_.now) options_.now = SystemUnixSeconds;
  clientConfig defaults;
  // A default replaces only an empty setting; whatever the caller filled in stays.
  if (options_.app_download_url.empty()) options_.app_download_url = defaults.AppDownloadUrl;
  if (options_.support_chat_script.empty()) options_.support_chat_script = defaults.SupportChatScript;
  if (options_.support_chat_key.empty()) options_.support_chat_key = defaults.SupportChatKey;
  if (options_.browser_download_url.empty()) options_.browser_download_url = defaults.BrowserDownloadUrl;
  if (options_.partner.empty()) options_.partner = defaults.Partner;
}

// The serving task uses the bare this pointer, so the object must not go before that task has
// ended.
webUI::~webUI() { Close(); }

void webUI::SetShowUpgradeProTips(bool on) {
  std::lock_guard lk(lock_);
  show_upgrade_pro_tips_ = on;
}

bool webUI::showUpgradeProTips() const {
  std::lock_guard lk(lock_);
  return show_upgrade_pro_tips_;
}

void webUI::SetBackendState(std::function<state::State()> fn) {
  std::lock_guard lk(currProxyLock_);
  backend_state_ = std::move(fn);
}

// Loads the phone lists from the resource tree, keyed by language. A file that cannot be read or
// decoded is logged and skipped, so the other language still loads and the failed one has no
// entry.
void webUI::initCountryPhones() {
  countryPhones_.clear();
  for (std::string_view file : {"country/en_US.json", "country/zh_CN.json"}) {
    auto bytes = tree_.Read(file);
    if (!bytes) {
      log::Error("读取错误", {{"val", file}, {"err", bytes.error()}});
      continue;
    }
    std::vector<CountryPhone> list;
    if (Error err = json::Decode(*bytes, list)) {
      log::Error("解析json出错", {{"val", file}, {"err", err}});
      continue;
    }
    std::string_view name = file.substr(file.rfind('/') + 1);
    // Dropping the 5 characters of ".json" turns "en_US.json" into the key "en_US".
    countryPhones_[std::string(name.substr(0, name.size() - 5))] = std::move(list);
  }
}

// The path must bring its own leading slash: "/ping" becomes "/" + prefix_ + "/ping".
std::string webUI::getRelativeUrl(std::string_view path) const { return "/" + prefix_ + std::string(path); }

void webUI::handle(std::string_view path, Handler handler, Access access) {
  routes_.push_back({std::string(path), handler, access});
  // exact_ holds an index, which stays valid when routes_ grows and moves its elements. The key
  // contains prefix_, so the prefix must be set before any route is added.
  exact_.emplace(getRelativeUrl(path), routes_.size() - 1);
}

// The dashboard's route table, in its order. The static trees ("/static/"
// and "/data/") are served by serveHTTP itself, ahead of these.
void webUI::registerRoutes() {
  routes_.clear();
  exact_.clear();
  // Routes marked kSameOrigin must also pass sameOrigin in serveHTTP. Those marked kOpen need only
  // the right Host and prefix, so a new route that changes something belongs to the first kind.
  handle("/client/connect", &webUI::connect, Access::kSameOrigin);
  handle("/client/disconnect", &webUI::disconnect, Access::kSameOrigin);
  handle("/client/info", &webUI::clientInfo, Access::kSameOrigin);
  handle("/client/ver", &webUI::clientVer, Access::kSameOrigin);
  handle("/client/showed/upgrade_tip", &webUI::clientShowedUpgradeTip, Access::kSameOrigin);
  handle("/ping", &webUI::ping, Access::kSameOrigin);
  handle("/expiration", &webUI::expiration, Access::kSameOrigin);
  handle("/expiration/date", &webUI::expirationDate, Access::kSameOrigin);
  handle("/setlang", &webUI::setlang, Access::kSameOrigin);
  handle("/showview", &webUI::showView, Access::kSameOrigin);
  handle("/language", &webUI::language, Access::kOpen);
  handle("/connect", &webUI::connectStatus, Access::kOpen);
  handle("/settings", &webUI::settings, Access::kOpen);
  handle("/settings/options", &webUI::settingsOptions, Access::kSameOrigin);
  handle("/payment/stripe/alipay", &webUI::stripeAlipay, Access::kSameOrigin);
  handle("/payment/plan", &webUI::purchasePlan, Access::kSameOrigin);
  handle("/server/switch", &webUI::serverSwitch, Access::kSameOrigin);
  handle("/device/list", &webUI::deviceList, Access::kSameOrigin);
  handle("/device/logout", &webUI::deviceLogout, Access::kSameOrigin);
  handle("/device/all/logout", &webUI::deviceLogoutAll, Access::kSameOrigin);
  handle("/account/signout", &webUI::accountSignOut, Access::kSameOrigin);
  handle("/account/signin", &webUI::accountSignIn, Access::kSameOrigin);
  handle("/account/signup", &webUI::accountSignUp, Access::kSameOrigin);
  handle("/account/switch", &webUI::accountSwitch, Access::kSameOrigin);
  handle("/account/signup/verifycode", &webUI::accountVerifyCode, Access::kSameOrigin);
  handle("/account/signup/bindphone", &webUI::accountBindPhone, Access::kSameOrigin);
  handle("/account/code", &webUI::accountCode, Access::kSameOrigin);
  handle("/account/isvip", &webUI::accountIsVip, Access::kSameOrigin);
  handle("/account/info", &webUI::getInfos, Access::kSameOrigin);
  handle("/account/username", &webUI::accountName, Access::kSameOrigin);
  handle("/account/password/reset", &webUI::accountChangePassword, Access::kSameOrigin);
  handle("/account/password/forget", &webUI::accountForgetPwd, Access::kSameOrigin);
  handle("/account/password/forget/phone", &webUI::accountForgetPwdPhone, Access::kSameOrigin);
  handle("/client/qrcode", &webUI::qrcode, Access::kOpen);
  handle("/client/action/share", &webUI::clickShareBtn, Access::kSameOrigin);
  handle("/notices", &webUI::notices, Access::kSameOrigin);
  handle("/ui_notify/box_close", &webUI::box_close, Access::kSameOrigin);
  handle("/notices/need_popup", &webUI::need_popup_notices, Access::kSameOrigin);
  handle("/problem_report", &webUI::reportProblem, Access::kSameOrigin);
  handle("/zul.pac", &webUI::pac, Access::kOpen);
}

// Port 0 lets the system choose a free port, which startOn then reads back from the listener.
Error webUI::start(std::string_view http_addr) {
  auto ln = net::ListenTcp("127.0.0.1:0");
  if (!ln) return ln.error();
  return startOn(*ln, http_addr);
}

// Takes over the listener, and closes it when it returns early with an error. What the handlers
// read, such as the prefix, the port, the routes and the PAC text, is set before the task is
// spawned, since requests can arrive from then on.
Error webUI::startOn(net::ListenerPtr ln, std::string_view http_addr) {
  // Close leaves serving_ set, so one object serves only once; another run needs a new one.
  if (serving_) {
    (void)ln->Close();
    return Error::New("webui: already started");
  }
  auto token = token::RandomToken(32);
  if (!token) {
    (void)ln->Close();
    return token.error();
  }
  prefix_ = *token;
  net::Addr addr = ln->LocalAddr();
  port_ = addr.port;
  // The base address then has the form that CallAppView accepts, which insists on "localhost".
  // ownHost takes both spellings.
  if (addr.host == "127.0.0.1") addr.host = "localhost";
  base_ = fmt::format("http://{}/{}/", addr.String(), prefix_);
  registerRoutes();
  pacUrl_ = base_ + "zul.pac";
  pacFile_ = PacText(http_addr);

  if (auto url = ctrl::GetLatestQrcodeUrl()) {
    qrcode_url_ = *url;
  } else {
    log::Error("get remote qrcode url error", {{"err", url.error()}});
    // Without the remote address the QR code leads to the configured download page, and the start
    // goes on.
    qrcode_url_ = options_.app_download_url;
  }

  // The callback holds only a weak reference, so an event that comes after the object is gone does
  // nothing.
  backevent::ListenOn_ROXY_CHANGED([weak = self_](std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency) {
    if (auto ui = weak.lock()) ui->onProxyConnResult(std::move(pxy), latency);
  });

  server_ = std::make_unique<http::Server>([weak = self_](http::ResponseWriter& w, http::ServerRequest& r) {
    if (auto ui = weak.lock()) {
      ui->serveHTTP(w, r);
    } else {
      replyText(w, 503, "Service Unavailable\n");
    }
  });
  serving_ = true;
  // Capturing ln keeps the listener alive for the task. served_ is closed last, after the task's
  // final use of this, because Close may let the destructor go on from that moment.
  Spawn("webui", [this, ln] {
    Error err = server_->Serve(ln);
    log::Error("UI stopped", {{"err", err}});
    // Serve also returns after an ordinary Close, so the front end is told of an error only when
    // no Close was under way.
    if (!closing_) frontevent::Event_WEBUI_ERROR(err);
    served_.Close();
  });

  // A failure here is only logged: the dashboard works without the image, and the qrcode handler
  // answers 404 when there is no file to read.
  if (Error err = qrcode::GenQrCode(qrcode_url_, qrcode_path_, kQrSize, kQrSize)) {
    log::Error("generate qr code error.", {{"err", err}});
  }
  return {};
}

// Does nothing when the server was never started, as there would be no task to wait for. Otherwise
// it blocks until that task has left Serve.
void webUI::Close() {
  if (!serving_) return;
  // Set before the server is closed, so that the serving task already sees it when Serve returns.
  closing_ = true;
  server_->Close();
  served_.Wait();
}

bool webUI::ownHost(std::string_view host) const {
  std::string port = ":" + std::to_string(port_);
  return boost::beast::iequals(host, "localhost" + port) || host == "127.0.0.1" + port;
}

// Checks each of the two headers only if it is present, since not every request carries them.
// Either one can refuse the request.
bool webUI::sameOrigin(const http::ServerRequest& r) const {
  if (r.header.find("Origin") != r.header.end()) {
    std::string origin = http::Get(r.header, "Origin");
    std::string port = ":" + std::to_string(port_);
    if (origin != "http://localhost" + port && origin != "http://127.0.0.1" + port) return false;
  }
  if (r.header.find("Sec-Fetch-Site") != r.header.end()) {
    std::string site = http::Get(r.header, "Sec-Fetch-Site");
    // "none" stands for a request the user began, such as an address typed in. "same-site" is not
    // enough: a page on another localhost port is same-site but has a different origin.
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

void webUI::serveHTTP(http::ResponseWriter& w, http::ServerRequest& r) {
  auto& h = w.Header();
  // These are set before any reply is written, so the refusals below carry them too. no-referrer
  // keeps the address, with its random prefix, from being sent to other sites.
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  h.set("X-Content-Type-Options", "nosniff");

  auto url = boost::urls::parse_uri_reference(r.target);
  if (!url) {
    h.set("Connection", "close");
    replyText(w, 400, "400 Bad Request");
    return;
  }
  if (!ownHost(r.host)) return Forbidden(w);

  std::vector<std::string> segs;
  if (url->is_path_absolute()) {
    // The segments come out percent-decoded, so the checks below see the characters that are
    // finally used. A target without an absolute path leaves the list empty and ends as 404.
    for (auto s : url->segments()) segs.push_back(std::string(s));
  }
  if (segs.size() < 2 || segs[0] != prefix_) return NotFound(w);
  // At least one segment must follow the tree's name. "/<prefix>/static/js/app.js" reads
  // "web/static/js/app.js", while "/<prefix>/static" falls through to the route lookup and finds
  // nothing.
  if (segs.size() >= 3 && (segs[1] == "static" || segs[1] == "data")) {
    std::vector<std::string> rest(segs.begin() + 2, segs.end());
    return serveTree(w, segs[1] == "static" ? "web/static" : "data", rest);
  }
  std::string path;
  for (const auto& s : segs) {
    // A decoded "/" would join two segments into a route of its own.
    if (s.find('/') != std::string::npos) return NotFound(w);
    path += "/" + s;
  }
  // The match is exact: a trailing slash adds an empty segment, so "/<prefix>/ping/" is not
  // "/<prefix>/ping". The query is not part of the path and does not affect the match.
  auto it = exact_.find(path);
  if (it == exact_.end()) return NotFound(w);
  const Route& route = routes_[it->second];
  if (route.access == Access::kSameOrigin && !sameOrigin(r)) return Forbidden(w);
  (this->*route.handler)(w, r);
}

// Checks every segment before anything is read, so the name cannot leave root. A refused segment
// and an absent file get the same 404.
void webUI::serveTree(http::ResponseWriter& w, std::string_view root, const std::vector<std::string>& segments) {
  std::string file(root);
  for (const auto& s : segments) {
    if (!PlainSegment(s)) return NotFound(w);
    file += "/" + s;
  }
  auto bytes = tree_.Read(file);
  if (!bytes) return NotFound(w);
  w.Header().set("Content-Type", ContentTypeOf(file));
  w.WriteHeader(200);
  w.Write(*bytes);
}

// Sends the text that startOn built, so the proxy address stays the one given at the start.
void webUI::pac(http::ResponseWriter& w, http::ServerRequest& r) {
  w.Header().set("Content-Type", "application/x-ns-proxy-autoconfig");
  w.WriteHeader(200);
  if (auto res = w.Write(pacFile_); res.err) log::Error("Error writing response", {{"err", res.err}});
  log::Info("write PAC file : ", {{"file:", pacFile_}});
}

void webUI::qrcode(http::ResponseWriter& w, http::ServerRequest& r) {
  // The image is read anew for each request, so a file replaced on disk is served at once.
  auto bytes = platform::ReadFile(qrcode_path_);
  if (!bytes) {
    log::Error("cannot read qrcode", {{"qrcode", qrcode_path_}, {"err", bytes.error()}});
    w.WriteHeader(404);
    return;
  }
  w.Header().set("Content-Type", "image/png");
  w.WriteHeader(200);
  w.Write(*bytes);
}

void webUI::ping(http::ResponseWriter& w, http::ServerRequest& r) {
  {
    std::lock_guard lk(lock_);
    // Marks the dashboard as open in a browser at this second, which show uses to decide whether
    // to open another page.
    lastPing_ = options_.now();
  }
  w.WriteHeader(200);
}

void webUI::clientShowedUpgradeTip(http::ResponseWriter& w, http::ServerRequest& r) {
  // The tip stays off until the next show, which turns it on again.
  SetShowUpgradeProTips(false);
  w.WriteHeader(200);
}

void webUI::showView(http::ResponseWriter& w, http::ServerRequest& r) {
  show();
  w.WriteHeader(200);
}

void webUI::show() {
  std::lock_guard lk(lock_);
  int64_t now = options_.now();
  // A ping or an earlier show in the same second suppresses a new page. With lastPing_ at 1000, a
  // call at 1000 opens nothing and one at 1001 opens the connect page. lock_ is held throughout,
  // so two calls at once cannot both open one.
  if (now != lastPing_) {
    if (Error err = OpenView(base_ + "connect")) log::Error("open view error", {{"err", err}});
    // Recorded even when opening failed, so further calls in that second do not try again.
    lastPing_ = now;
  }
  show_upgrade_pro_tips_ = true;
}

void webUI::onProxyConnResult(std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency) {
  if (!pxy) return;
  std::lock_guard lk(currProxyLock_);
  // The state is read under the same lock that ClearCurrProxy takes, so no clearing can fall
  // between this check and the store below. Without a state function the backend counts as stopped
  // and the event is dropped.
  state::State s = backend_state_ ? backend_state_() : state::StateStopped;
  if (!BackendRuns(s)) {
    log::Debug("proxy changed after the backend stopped", {{"addr", pxy->Addr}, {"proxy_name", pxy->Name}});
    return;
  }
  currProxy_ = std::move(pxy);
  int64_t unset = kNoTime;
  // Only the first proxy sets the time, because the exchange succeeds only while the value is
  // kNoTime. Proxies at 100 and 160 leave it at 100, so a change of proxy does not restart the
  // count.
  connectedTimeStamp_.compare_exchange_strong(unset, options_.now());
}

// Leaves connectedTimeStamp_ as it is; only the proxy is forgotten.
void webUI::ClearCurrProxy() {
  std::lock_guard lk(currProxyLock_);
  currProxy_.reset();
}

// The caller gets its own reference, so the record stays valid after a later change or clearing.
// Null means no proxy is current.
std::shared_ptr<const path::ProxyInfo> webUI::CurrProxy() const {
  std::lock_guard lk(currProxyLock_);
  return currProxy_;
}

std::optional<int64_t> webUI::ConnectedTimeStamp() const {
  // One read into a local, so the value tested is also the value returned even if another task
  // sets it meanwhile.
  int64_t t = connectedTimeStamp_;
  if (t == kNoTime) return std::nullopt;
  return t;
}

}  // namespace qv::quendarvale
