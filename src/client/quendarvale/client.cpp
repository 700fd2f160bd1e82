#include "client/quendarvale/client.h"

#include <boost/url/parse.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "client/common/backevent/backevent.h"
#include "client/common/ctrl_err/ctrl_err.h"
#include "client/common/filter_network/filter_network.h"
#include "client/common/white_list/white_list.h"
#include "client/quendarvale/frontevent/frontevent.h"
#include "client/quendarvale/pac/pac.h"
#include "client/quendarvale/report.h"
#include "client/quendarvale/resources.h"
#include "client/quendarvale/view.h"
#include "common/ctrl/user/session.h"
#include "common/meek/round_tripper.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"
#include "common/utils/log/log_setup.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/tempdir.h"
#include "support/trayhost/trayhost.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {

namespace {

std::string Join(std::string_view a, std::string_view b) {
  std::string r(a);
  if (!r.empty() && r.back() != '/') r += '/';
  r += b;
  return r;
}

// Signal names as the log shows them.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    case SIGHUP: return "hangup";
  }
  return "signal";
}

}  // namespace

const Error& ErrExitFromSystray() {
  static const Error* e = new Error(Error::New("exit from systray"));
  return *e;
}

std::vector<http::RoundTripperPtr> parseMeekRoundTripperList(const std::vector<std::string>& entries,
                                                             std::shared_ptr<const net::CertPool> roots) {
  std::vector<http::RoundTripperPtr> rts;
  for (const auto& entry : entries) {
    auto comma = entry.find(',');
    if (comma == std::string::npos || entry.find(',', comma + 1) != std::string::npos) continue;
    auto front = boost::urls::parse_uri(std::string_view(entry).substr(0, comma));
    if (!front) continue;
    rts.push_back(meek::NewMeekRoundTripper(http::Url(*front), entry.substr(comma + 1), roots));
  }
  return rts;
}

std::string usageText(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n"
         "  -cmd\n"
         "    \tcommand line without launching gui\n";
}

int parseOptions(int argc, char** argv, clientOptions& options) {
  std::string program = argc > 0 ? argv[0] : "quendarvale";
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (!a.starts_with("-")) break;  // the first argument that is no flag ends the flags
    std::string_view name = a.substr(a.starts_with("--") ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      std::fputs(usageText(program).c_str(), stderr);
      return 0;  // asking for help is no failure
    }
    if (name == "cmd") {
      if (!has_value || value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" ||
          value == "True") {
        options.cmd = true;
        continue;
      }
      if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
          value == "False") {
        options.cmd = false;
        continue;
      }
      std::fprintf(stderr, "invalid boolean value \"%.*s\" for -cmd: parse error\n", static_cast<int>(value.size()),
                   value.data());
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
    }
    std::fputs(usageText(program).c_str(), stderr);
    return 2;
  }
  return -1;
}

qvClient::qvClient(clientConfig config, std::optional<SingleApp> a)
    : app(std::move(a)), config_(std::move(config)),
      reactions_(std::make_shared<event::OrderedWorker>("reactions")) {
  if (!config_.ServiceCaCert.empty()) {
    auto pool = net::CertPool::FromPem(config_.ServiceCaCert);
    if (pool) serviceRoots_ = *pool;
  }
}

qvClient::~qvClient() = default;

std::shared_ptr<Backend> qvClient::Backend_() const {
  std::lock_guard lk(mu_);
  return backend;
}

std::shared_ptr<tray::TrayGUI> qvClient::Tray_() const {
  std::lock_guard lk(mu_);
  return tray_;
}

void qvClient::ReloadTitle() {
  if (auto t = Tray_()) t->ReloadTitle();
}

void qvClient::ClearCurrProxy() {
  if (web) web->ClearCurrProxy();
}

Error qvClient::init() {
  for (auto step : {&qvClient::initCDB, &qvClient::initI18N, &qvClient::initCtrlArgs, &qvClient::initBackendArgs,
                    &qvClient::initWebUI, &qvClient::initUpdater, &qvClient::initReporter, &qvClient::initTrayGUI}) {
    if (Error err = (this->*step)()) return err;
  }
  return {};
}

Error qvClient::initCDB() {
  auto home = platform::HomeDir();
  if (!home) return home.error();
  auto& db = clientdb::InitClientDBByFile(*home, {config_.StoreDigestKey, config_.StoreDataKey});
  db.SaveParnter(config_.Partner);
  host::SetClientIPServer(config_.UdpServerAddr);
  return {};
}

Error qvClient::initI18N() {
  translate::SetMessagesFunc([](std::string_view name) { return GetRes("locale/" + std::string(name)); });
  if (auto locale = clientdb::GetClientDB().GetLocale()) (void)translate::SetLocale(*locale);
  return {};
}

Error qvClient::initCtrlArgs() {
  auto url = boost::urls::parse_uri(config_.DirectorCtrlUrl);
  if (!url) return Error::New("parse " + config_.DirectorCtrlUrl + ": " + url.error().message());
  auto rts = parseMeekRoundTripperList(config_.DirectorCtrlMeek, serviceRoots_);
  bool empty = rts.empty();
  ctrlArgs = ctrl::InitCtrlArgs(http::Url(*url), std::move(rts), config_.CtrlResponseTimeout);
  if (empty) return Error::New("no vaild meek configuration for director ctrl");
  return {};
}

Error qvClient::initBackendArgs() {
  auto args = NewBackendArgs(config_);
  if (!args) return args.error();
  backendArgs = std::move(*args);
  log::Debug("backend config", {{"http_addr", backendArgs.HttpAddr}, {"socks_addr", backendArgs.SocksAddr}});
  (void)initDomains();
  return {};
}

Error qvClient::initDomains() {
  auto home = platform::HomeDir();
  if (!home) return home.error();
  std::string folder = Join(*home, "quendarvale");
  filter_network::DomainFilterOptions fo;
  fo.Key = config_.DomainListKey;
  fo.Download.Roots = serviceRoots_;
  filter_network::NewDomainFilter(Join(folder, "domain"), [] { return GetRes("data/domains.txt"); }, fo);
  white_list::NewWhiteList(config_.DirectHosts, Join(folder, "white_list"), config_.WhiteListKey);
  return {};
}

Error qvClient::initWebUI() {
  std::weak_ptr<qvClient> weak = weak_from_this();
  frontevent::ListenOn_WEBUI_ERROR([weak](Error err) {
    if (auto c = weak.lock()) c->exit(std::move(err));
  });
  WebUIOptions wo;
  wo.app_download_url = config_.AppDownloadUrl;
  wo.support_chat_script = config_.SupportChatScript;
  wo.support_chat_key = config_.SupportChatKey;
  wo.browser_download_url = config_.BrowserDownloadUrl;
  wo.partner = config_.Partner;
  web = webUI::New(wo);
  web->SetClient(this);
  web->SetBackendState([weak] {
    auto c = weak.lock();
    auto b = c ? c->Backend_() : nullptr;
    return b ? b->GetState() : state::StateStopped;
  });
  web->initCountryPhones();
  if (auto qr = DefaultQrcodePath()) web->SetQrcodePath(*qr);
  web->SetShowUpgradeProTips(true);
  web->SetShowPaidTip(true);
  if (Error err = web->start(backendArgs.HttpAddr)) return err;
  if (Error err = OpenView(web->base() + "connect")) log::Error("open view error", {{"err", err}});
  return {};
}

Error qvClient::initUpdater() {
  auto roots = ServiceRoots(config_);
  if (!roots) return roots.error();
  updater = update::NewUpdater(*roots);
  web->SetUpdater(updater);
  return {};
}

Error qvClient::initReporter() {
  auto roots = ServiceRoots(config_);
  if (!roots) return roots.error();
  reporter = ganalytics::NewReporter(clientdb::GetClientDB().ClientID(), config_.TrackingID, std::string(kAppName),
                                     std::string(kClientVersion), {.url = config_.AnalyticsUrl, .roots = *roots});
  auto home = platform::HomeDir();
  if (!home) {
    log::Error("cannot get user home dir", {{"err", home.error()}});
    return home.error();
  }
  std::string folder = Join(*home, "quendarvale");
  problem_report::ReporterOptions o;
  o.sftp.host_key = config_.SftpHostKey;
  problemReporter = problem_report::NewProblemReporter({Join(folder, "quendarvale.log")}, folder, o);
  problem_report::SetProblemReporter(problemReporter);
  return {};
}

Error qvClient::initTrayGUI() {
  if (options.cmd) return {};
  auto connected = GetRes("icons/connected/24.ico");
  if (!connected) return connected.error();
  auto stopped = GetRes("icons/stopped/24.ico");
  if (!stopped) return stopped.error();
  std::weak_ptr<qvClient> weak = weak_from_this();
  auto on = [weak](void (qvClient::*handler)()) {
    return [weak, handler] {
      if (auto c = weak.lock()) (c.get()->*handler)();
    };
  };
  frontevent::ListenOn_GUI_CLICK_SETTINGS(on(&qvClient::traySettings));
  frontevent::ListenOn_GUI_CLICK_QUIT(on(&qvClient::trayQuit));
  frontevent::ListenOn_GUI_CLICK_CONNECT(on(&qvClient::trayConnect));
  frontevent::ListenOn_GUI_CLICK_DISCONNECT(on(&qvClient::trayDisconnect));
  auto t = std::make_shared<tray::TrayGUI>(std::move(*connected), std::move(*stopped));
  t->InitMenu();
  std::lock_guard lk(mu_);
  tray_ = std::move(t);
  return {};
}

void qvClient::doMain() {
  if (Error err = init()) log::Fatal("client init error", {{"err", err}});
  if (app) {
    if (Error err = app->Write(web->base())) log::Warn("写入当前APP的调用路径出错", {{"err", err}});
  }
  if (auto t = Tray_()) {
    addExitFunc(trayhost::Quit);
    t->Start();
  }
  {
    std::lock_guard lk(mu_);
    backend = Backend::New(shared_from_this());
  }
  std::weak_ptr<qvClient> weak = weak_from_this();
  backevent::ListenInOrder_STATE_CHANGE(reactions_, [weak](state::State o, state::State n) {
    if (auto c = weak.lock()) c->backendStateChange(o, n);
  });
  backevent::ListenOn_ROXY_CHANGED([weak](std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency) {
    if (auto c = weak.lock()) c->backendProxyConnReport(std::move(pxy), latency);
  });
  reportLaunch(*reporter, clientdb::GetClientDB());
  auto self = shared_from_this();
  device::GetDeviceStatus().StartSync(self);
  Spawn("device-status", [] { device::GetDeviceStatus().UpdateStatus(); });
  // The exit functions and the signal watcher come before the backend's
  // start: from the first tunnel on the system proxy may point at us, and a
  // stop signal must switch it off again, however early it comes.
  // A start-up still obtaining its first tunnel must not hold the exit up.
  addExitFunc([b = Backend_()] { b->Exit(); });
  addExitFunc([u = updater] { u->Stop(); });
  addExitFunc([url = web->pacUrl()] { pac::UnsetPACAtExit(url); });
  handleSignals();
  (void)Backend_()->Start(backendArgs);
  Spawn("updater", [u = updater] { u->Run(); });

  Error err = waitForExit();
  int status = err && !err.SameAs(ErrExitFromSystray()) ? 1 : 0;
  log::Flush();
  std::fflush(nullptr);
  std::quick_exit(status);
}

void qvClient::addExitFunc(std::function<void()> fn) { chExitFuncs.Send(std::move(fn)); }

void qvClient::exit(Error err) {
  {
    std::lock_guard lk(exit_mu_);
    exits_running_++;
  }
  while (auto fn = chExitFuncs.Recv(Clock::now())) {
    log::Debug("calling exit func");
    (*fn)();
  }
  log::Debug("no exit func remaining, exit now");
  log::Debug("exit with error", {{"err", err}});
  (void)exitCh.Send(err, Clock::now());  // a later exit's error is dropped
  {
    std::lock_guard lk(exit_mu_);
    exits_running_--;
  }
  exit_cv_.notify_all();
}

Error qvClient::waitForExit() {
  Error err = exitCh.Recv().value_or(Error());
  std::unique_lock lk(exit_mu_);
  exit_cv_.wait(lk, [&] { return exits_running_ == 0; });
  // Exits that begin from now on find the queue empty (the first one
  // emptied it before handing its error over), so none is cut short.
  return err;
}

void qvClient::onTrayExit() {
  if (app) app->Close();
  exit(ErrExitFromSystray());
}

void qvClient::handleSignals() {
  // A hang-up (the terminal went away) is no reason to stop, and must not
  // stop the watcher either: the stop signals have to keep working.
  std::signal(SIGHUP, SIG_IGN);
  platform::CatchSignals({SIGINT, SIGTERM, SIGQUIT});
  std::weak_ptr<qvClient> weak = weak_from_this();
  Spawn("signals", [weak] {
    for (;;) {
      int sig = platform::NextSignal();
      if (sig != SIGINT && sig != SIGTERM && sig != SIGQUIT) continue;
      log::Debug("got signal exiting...", {{"signal", SignalName(sig)}});
      if (auto c = weak.lock()) c->exit({});
    }
  });
}

void qvClient::backendStateChange(state::State, state::State n) {
  auto t = Tray_();
  switch (n) {
    case state::StateStopped:
      pac::StopPacCheck();
      pac::UnsetPAC(web->pacUrl());
      if (t) t->Stopped();
      break;
    case state::StateConnecting:
      if (t) t->Connecting();
      break;
    case state::StateTunnelFailed:
      if (t) t->Stopped();
      break;
    case state::StateConnected: {
      if (Error err = pac::PrivilegeEscalation()) {
        log::Error("Unable to escalate priviledge for setting PAC", {{"err", err}});
      }
      pac::SetPAC(web->pacUrl());
      if (t) t->Connected();
      std::weak_ptr<qvClient> weak = weak_from_this();
      pac::StartPacCheck(web->pacUrl(), [weak] {
        if (auto c = weak.lock()) c->isShowPacTip.store(true);
      });
      break;
    }
    default:
      break;
  }
}

void qvClient::backendProxyConnReport(std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency) {
  if (!pxy || !reporter) return;
  reportProxyConnection(*reporter, clientdb::GetClientDB(), pxy->Addr + "_" + pxy->Type, latency);
}

void qvClient::traySettings() { web->show(); }
void qvClient::trayQuit() { exit({}); }

void qvClient::trayConnect() {
  if (auto b = Backend_()) (void)b->Start(backendArgs);
}

void qvClient::trayDisconnect() {
  log::Debug("[ui] disconnect");
  if (auto b = Backend_()) b->Stop();
}

bool qvClient::isUser() {
  auto& db = clientdb::GetClientDB();
  if (db.GetUser()) return true;
  std::string name = host::Hostname();
  db.SetDevName(name);
  if (Error err = ctrl::DirectorAnonymousUserAuth(name, kClientVersion)) {
    (void)ctrl_err::ErrorProcess(err, kClientVersion);
    log::Error("backend error", {{"err", err}});
  } else {
    device::SetDevLogged(true);
  }
  return false;
}

void qvClient::stopBackend() {
  if (auto b = Backend_()) b->Stop();
}

ctrl::UserFlows qvClient::getExpiration() {
  auto f = ctrl::ExpirationUserFlows();
  if (!f) return {};
  return *f;
}

clientSettings qvClient::getSettings() {
  return clientSettings{backendArgs.HttpAddr, backendArgs.SocksAddr, clientdb::GetClientDB().GetProxyAll()};
}

void qvClient::setOptionProxyAll(int option) {
  if (option != 0 && option != 1) return;
  bool flag = option == 1;
  clientdb::GetClientDB().SetProxyAll(flag);
  if (auto b = Backend_()) b->SetProxyAll(flag);
}

int clientMain(int argc, char** argv, clientConfig config) {
  // The tray library goes on disk in every mode, before anything else.
  trayhost::Init();
  std::signal(SIGPIPE, SIG_IGN);
  // The log: standard output and the file under the home folder.
  auto home = platform::HomeDir();
  if (!home) {
    std::fprintf(stderr, "user.Current error %s\n", home.error().Text().c_str());
  } else {
    log::SetLevel(logsetup::LevelFor(true));
    if (Error err = logsetup::InitLog(true, Join(Join(*home, "quendarvale"), "quendarvale.log"))) {
      log::Error("log file error", {{"err", err}});
    }
  }

  auto tmp = platform::UserTempDir();
  Result<SingleApp> guard = tmp ? SingleApp::NewSingleApp(Join(*tmp, kAppName)) : Fail(tmp.error());
  if (!guard) {
    log::Error("新建实例发生错误", {{"err", guard.error()}});
    log::Flush();
    return 0;
  }
  auto client = std::make_shared<qvClient>(std::move(config), std::move(*guard));
  if (!preStart(*client->app)) {
    log::Flush();
    return 0;
  }
  if (int status = parseOptions(argc, argv, client->options); status >= 0) return status;
  if (client->options.cmd) client->doMain();

  Error err = trayhost::Run([client] { client->doMain(); }, [client] { client->onTrayExit(); });
  if (err) {
    log::Error("cannot run the tray", {{"err", err}});
    log::Flush();
    std::fflush(nullptr);
    std::quick_exit(1);
  }
  // The loop ended through the exit callback, whose exit handed its error to
  // the main routine: that task ends the process once the exit functions
  // already taken (the system proxy switched off among them) have returned.
  // Returning from here would end it at once.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace qv::quendarvale
