#include "client/quendarvale/webui_client.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <climits>

#include "base/log.h"
#include "client/common/device/device.h"
#include "client/common/problem_report/problem_report.h"
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/update/update.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_helper.h"
#include "common/ctrl/report/report.h"
#include "common/ctrl/user/session.h"
#include "common/socks/rate.h"
#include "common/utils/bytes/bytes.h"
#include "common/utils/client-db/client_db.h"
#include "support/translate/translate.h"

namespace qv::quendarvale {

using translate::T;

namespace {

// Seconds that must lie between two accepted connection changes, and
// between two accepted server switches.
constexpr int64_t kConnChangeGap = 2;
constexpr int64_t kServerSwitchGap = 7;

// Moves stamp to now when it is unset or at least gap seconds old. Of two
// requests at the same moment only one moves it.
bool TakeStamp(std::atomic<int64_t>& stamp, int64_t now, int64_t gap, int64_t unset) {
  int64_t last = stamp.load();
  do {
    if (last != unset && now - last < gap) return false;
  } while (!stamp.compare_exchange_weak(last, now));
  return true;
}

// The updater's record with a download address that the page may open; an
// address that is not http or https is left out.
std::string VersionRecord(const std::shared_ptr<update::Updater>& updater) {
  update::VersionInfo info{std::string(kClientVersion), "", "", update::UpdateNone};
  if (updater && json::Decode(updater->NewVerInfo(), info)) return "";
  if (!IsWebAddress(info.VerUrl)) info.VerUrl.clear();
  return json::Encode(info).value_or("");
}

}  // namespace

std::string CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  // Back to the first byte of the character the cut falls into.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

bool IsWebAddress(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  auto scheme = u->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) && !u->host().empty();
}

void webUI::SetUpdater(std::shared_ptr<update::Updater> updater) {
  std::lock_guard lk(updaterMu_);
  updater_ = std::move(updater);
}

state::State webUI::backendState() const {
  std::lock_guard lk(currProxyLock_);
  return backend_state_ ? backend_state_() : state::StateStopped;
}

void webUI::runInTask(std::string name, void (DashboardClient::*op)()) {
  tasks_.Spawn(std::move(name), [this, op] {
    if (client_) (client_->*op)();
  });
}

void webUI::changeConnState(http::ResponseWriter& w, http::ServerRequest& r, std::atomic<int64_t>& stamp,
                            void (DashboardClient::*op)()) {
  int64_t now = options_.now();
  if (!TakeStamp(lastChangeConnState_, now, kConnChangeGap, kNoTime)) {
    return replyEnvelope(r, w, -1, T("I_CONN_SWITCH_TOO_FREQ"));
  }
  stamp = now;
  runInTask("webui-conn", op);
  replyEnvelope(r, w, 0, "");
}

void webUI::connect(http::ResponseWriter& w, http::ServerRequest& r) {
  state::State s = backendState();
  if (s == state::StateConnecting || s == state::StateConnected) return replyEmpty(w);
  changeConnState(w, r, connectedTimeStamp_, &DashboardClient::trayConnect);
}

void webUI::disconnect(http::ResponseWriter& w, http::ServerRequest& r) {
  if (backendState() != state::StateConnected) return replyEmpty(w);
  changeConnState(w, r, disconnectedTimeStamp_, &DashboardClient::trayDisconnect);
}

void webUI::clientInfo(http::ResponseWriter& w, http::ServerRequest& r) {
  clientInfoReply info;
  info.clientStatus = state::Convert(backendState());
  {
    std::lock_guard lk(currProxyLock_);
    if (currProxy_) {
      info.icon = currProxy_->Icon;
      info.location = currProxy_->Location;
      info.speed = bytes::ByteCountToShow(socks::GetRate().second) + "/s";
      info.deviceLogged = device::GetDeviceStatus().IsLogged();
    }
  }
  int64_t connected = connectedTimeStamp_;
  if (connected != kNoTime) {
    int64_t end = options_.now();
    int64_t disconnected = disconnectedTimeStamp_;
    if (disconnected != kNoTime && disconnected > connected) end = disconnected;
    // A clock set back shows no time rather than a negative one.
    int64_t e = std::max<int64_t>(end - connected, 0);
    info.connected_time = T("I_TIMEFORMAT", e / 3600, e % 3600 / 60, e % 60);
  }
  replyEnvelope(r, w, 0, "", std::optional(std::move(info)));
}

void webUI::clientVer(http::ResponseWriter& w, http::ServerRequest& r) {
  std::shared_ptr<update::Updater> updater;
  {
    std::lock_guard lk(updaterMu_);
    updater = updater_;
  }
  replyRaw(w, VersionRecord(updater));
}

void webUI::serverSwitch(http::ResponseWriter& w, http::ServerRequest& r) {
  auto vip = ctrl::IsVip();
  if (!vip || !*vip) return replyEnvelope(r, w, 1, "");
  if (!TakeStamp(lastServerSwitch_, options_.now(), kServerSwitchGap, kNoTime)) {
    return replyEnvelope(r, w, -1, T("I_SERVER_SWITCH_TOO_FREQ"));
  }
  auto& db = clientdb::GetClientDB();
  std::string user_cookie, dev_cookie;
  if (auto user = db.GetUser()) {
    user_cookie = user->CtrlCookie;
  } else {
    log::Error("get user error", {{"err", user.error()}});
  }
  if (auto dev = db.GetDeivce()) {
    dev_cookie = dev->CtrlCookie;
  } else {
    log::Error("get device error", {{"err", dev.error()}});
  }
  std::string name, addr;
  {
    std::lock_guard lk(currProxyLock_);
    if (currProxy_) {
      name = currProxy_->Name;
      addr = currProxy_->Addr;
    }
  }
  // The stop takes currProxyLock itself (under the backend's lock).
  if (client_) client_->trayDisconnect();
  runInTask("webui-switch", &DashboardClient::trayConnect);
  // The answer goes out whole now, framed by its length, so the page does
  // not wait for the report; the report's outcome is nobody's concern.
  std::string text = json::Encode(response::JsonResponse<json::RawValue>{0, "", std::nullopt}).value_or("") + "\n";
  w.Header().set("Content-Type", "application/json; charset=utf-8");
  w.Header().set("Content-Length", std::to_string(text.size()));
  w.Write(text);
  w.Flush();
  if (!name.empty()) (void)ctrl::DirectorUserSwitchProxy(user_cookie, dev_cookie, name, addr);
}

void webUI::settingsOptions(http::ResponseWriter& w, http::ServerRequest& r) {
  auto body = ReadRequestBody(r);
  if (!body) return replyMalformed(w);
  settingsOption option;
  if (json::Decode(*body, option)) return replyMalformed(w);
  // A state outside int is no 0 or 1 either: it must not wrap into one.
  if (option.Id == "proxy-all" && client_ && option.State >= INT_MIN && option.State <= INT_MAX) {
    client_->setOptionProxyAll(static_cast<int>(option.State));
  }
  replyEmpty(w);
}

void webUI::clickShareBtn(http::ResponseWriter& w, http::ServerRequest& r) {
  (void)response::WriteJsonResponseWithCode(r, w, 0);
}

void webUI::reportProblem(http::ResponseWriter& w, http::ServerRequest& r) {
  std::lock_guard lk(locks_.problemReport);
  auto reporter = problem_report::GetProblemReporter();
  if (!reporter || reporter->GetStatus() < problem_report::ReportCompressed) return replyMalformed(w);
  auto body = ReadRequestBody(r);
  if (!body) return replyMalformed(w);
  ReportProblemRequest req;
  if (json::Decode(*body, req)) return replyMalformed(w);
  std::string proxy_name;
  {
    std::lock_guard plk(currProxyLock_);
    if (currProxy_) proxy_name = currProxy_->Name;
  }
  auto digest = problem_report::NewDigestInfo("windows", kClientVersion, req.BrowserInfo, req.UserMail, proxy_name,
                                              CutUtf8(req.ProblemDescription, kMaxProblemDescription),
                                              req.ProblemType);
  auto settings = GetServerGlobalConfig();
  // Refused while a report runs, or without an upload account (logged by
  // the reporter): nothing will be sent, so the page must not say it was.
  if (!reporter->Report(std::move(digest), settings ? settings->LogSftpUserConfig : "")) return replyMalformed(w);
  (void)response::WriteJsonResponseWithCode(r, w, 0);
}

}  // namespace qv::quendarvale
