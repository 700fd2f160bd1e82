/*
 * Finds a working tunnel by racing login attempts against the servers of a list.
 * GetDataTunnelWithDirector wraps the passes of GetDataTunnelInfoWithDirector, and each pass hands
 * its ranked list to ConnectDataTunnelParallel. There a feeder task starts attempts as tokens
 * allow, the attempts queue their results in a shared `parallel`, and the calling thread takes
 * them out and grants further tokens. Where both locks are needed, stop_mu_ is taken before the
 * mutex of a `parallel`; the opposite order could deadlock with Stop.
 */
#include "client/common/connect/tunnel/connector.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "base/json/writer.h"
#include "base/log.h"
#include "client/common/backevent/backevent.h"
#include "client/common/conn/proxy.h"
#include "client/common/state/state.h"
#include "common/err/err.h"
#include "common/utils/client-db/client_db.h"

namespace qv::tunnel {

namespace {

// start must come from the same Env's clock. Fractions are cut off, so 1.9 ms gives 1.
int64_t MillisSince(Env& env, TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(env.Now() - start).count();
}

// The servers as a log field: address, name and type of each, never the
// arguments (they hold the keys).
log::Field ServersField(std::string_view key, const std::vector<std::shared_ptr<const path::ProxyInfo>>& servers) {
  json::Writer w;
  w.BeginArray();
  for (const auto& p : servers) {
    w.BeginObject();
    w.Key("addr");
    w.String(p->Addr);
    w.Key("name");
    w.String(p->Name);
    w.Key("type");
    w.String(p->Type);
    w.EndObject();
  }
  w.EndArray();
  return log::Field::Raw(key, std::move(w).Take());
}

}  // namespace

Error ErrConnectorStopped() {
  static const Error e = Error::New("tunnel connector stopped");
  return e;
}

// The shared state of one parallel connect: the tokens for its feeder, the
// results of its attempts, and whether it has stopped. Attempts and the
// feeder may outlive the call; once stopped, a result handed in is closed by
// its own attempt.
struct ClientTunnelConnector::parallel {
  std::mutex mu;
  std::condition_variable cv;
  // One token lets the feeder start one attempt.
  int tokens = 0;
  bool stopped = false;
  bool cancelled = false;  // the connector was stopped
  // An empty entry is a failed attempt; the connect loop needs it to count failures.
  std::deque<std::optional<DataTunnelInfo>> results;

  // Waits for a token; false once stopped.
  bool Take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopped || tokens > 0; });
    // Tested before the token is taken, because tokens may be left over when the connect ends.
    if (stopped) return false;
    --tokens;
    return true;
  }
  void Hand(std::optional<DataTunnelInfo> r) {
    {
      std::lock_guard lk(mu);
      if (!stopped) {
        results.push_back(std::move(r));
        cv.notify_all();
        return;
      }
    }
    // Reached only after the stop, with mu released, so no other task waits for the lock while the
    // connection closes.
    if (r) (void)r->C->Close();
  }
  // Only wakes the connect loop, which then calls Stop itself through finish. The feeder goes back
  // to waiting until that happens.
  void Cancel() {
    std::lock_guard lk(mu);
    cancelled = true;
    cv.notify_all();
  }
  // Stops everything; results nobody took are closed.
  void Stop() {
    std::deque<std::optional<DataTunnelInfo>> left;
    {
      std::lock_guard lk(mu);
      stopped = true;
      left.swap(results);
      cv.notify_all();
    }
    for (auto& r : left) {
      if (r) (void)r->C->Close();
    }
  }
};

std::optional<auth::Cookie> ClientTunnelConnector::GetDirectorConnectCookie() {
  auto user = clientdb::GetClientDB().GetUser();
  if (!user) return std::nullopt;
  return auth::Cookie{std::string(auth::kUserCookie), user->CtrlCookie};
}

// Does nothing unless both monitor functions are set, the delay is too high and there is a server.
// An entry of the same name is overwritten.
void ClientTunnelConnector::ignoredDataTunnel(IgnoreMap& m) {
  if (!Monitor.DelayTooHigh || !Monitor.Proxy || !Monitor.DelayTooHigh()) return;
  if (auto p = Monitor.Proxy()) m[p->Name] = p->Addr;
}

std::vector<path::ProxyInfo>& ClientTunnelConnector::rankProxy(std::vector<path::ProxyInfo>& servers) {
  path::SortDirectorServer(servers);
  return servers;
}

void ClientTunnelConnector::Stop() {
  std::lock_guard lk(stop_mu_);
  quit_.Close();
  for (const auto& p : running_) p->Cancel();
}

Result<std::shared_ptr<DataTunnel>> ClientTunnelConnector::GetDataTunnelWithDirector(Duration t) {
  log::Debug("ClientTunnelConnection::GetDataTunnelWithDirector");
  const auto world = qv::Env::Or(Environment);
  const TimePoint start = world->Now();
  auto info = GetDataTunnelInfoWithDirector(t);
  if (!info) return Fail(info.error());
  {
    // The check and the announcement share one hold of the lock: Stop either comes first and is
    // seen here, or waits until the event is out.
    std::lock_guard lk(stop_mu_);
    if (stopped()) {
      (void)info->C->Close();
      return Fail(ErrConnectorStopped());
    }
    backevent::Event_PROXY_CHANGED(std::make_shared<const path::ProxyInfo>(info->P), MillisSince(*world, start));
  }
  log::Debug("Finished get data tunnel director.");
  return NewDataTunnel(info->C, info->P, Options.TunnelIdle);
}

Result<DataTunnelInfo> ClientTunnelConnector::GetDataTunnelInfoWithDirector(Duration t) {
  log::Debug("ClientTunnelConnector::GetDataTunnelInfoWithDirector");
  auto cookie = GetDirectorConnectCookie();
  if (!cookie) return Fail(err::ErrorStatus(460));
  IgnoreMap ignore;
  ignoredDataTunnel(ignore);
  bool seen_empty = false;
  // The number of passes has no limit: the loop ends with a tunnel, a failed list request, a
  // second empty list or Stop.
  for (;;) {
    if (stopped()) return Fail(ErrConnectorStopped());
    path::ServerListRequest req;
    req.Servers = ignore;
    auto reply = ServerList(req);
    if (!reply) return Fail(reply.error());
    std::vector<path::ProxyInfo> list = reply->Servers.value_or(std::vector<path::ProxyInfo>{});
    if (list.empty()) {
      // seen_empty is never reset, so the two empty lists need not follow each other directly.
      if (seen_empty) return Fail(Error::New("director server list is empty"));
      seen_empty = true;
      // The monitor's server is tried even when it was left out as too slow.
      if (auto p = Monitor.Proxy ? Monitor.Proxy() : nullptr) list = {*p};
    }
    rankProxy(list);
    // Recorded before any dial, so IsProxyServer already knows the addresses when the attempts
    // begin.
    for (const auto& p : list) AddProxyServer(p.Addr);
    auto r = ConnectDataTunnelParallel(*cookie, list, t, 2 * t);
    if (r) return r;
    log::Error("connect data tunnel error", {{"err", r.error()}});
    // Only the pass just ended is left out. If A and B fail and then C fails, the third request
    // excludes C, and A and B may be offered again.
    ignore.clear();
    for (const auto& p : list) ignore[p.Name] = p.Addr;
    ignoredDataTunnel(ignore);
    // Stop cuts this pause short instead of letting it run out.
    if (quit_.WaitFor(Options.PassPause)) return Fail(ErrConnectorStopped());
  }
}

std::optional<ConnectDataTunnelRet> ClientTunnelConnector::ConnectDataTunnel(const auth::Cookie& cookie,
                                                                             const path::ProxyInfo& p, Duration t) {
  return connectDataTunnel(env(), cookie, p, t);
}

// Static, and fed from a copied attemptEnv, because an attempt may still run when the connector is
// gone. The cause of a failure goes to the log; the caller just gets an empty result.
std::optional<ConnectDataTunnelRet> ClientTunnelConnector::connectDataTunnel(const attemptEnv& env,
                                                                             const auth::Cookie& cookie,
                                                                             const path::ProxyInfo& p, Duration t) {
  log::Debug("connecting", {{"addr", p.Addr}});
  const TimePoint start = env.env->Now();
  auto pxy = std::make_shared<const path::ProxyInfo>(p);
  // The connections keep deadlines of the steady clock.
  auto c = conn::ConnectProxy(std::make_shared<conn::StandardDialer>(t, env.env), p,
                              conn::ProxyExtraArg{env.ca, env.ca_bytes, After(t), env.meek});
  if (!c) {
    log::Error("connection failed.", {{"addr", p.Addr}, {"err", c.error()}});
    backevent::Event_PROXY_CONNRESULT(pxy, std::string(state::kConnFail), 0);
    return std::nullopt;
  }
  log::Debug("connected", {{"addr", p.Addr}});
  auto logged = conn::CreateDataTunnel(*c, cookie);
  if (!logged) {
    log::Error("tunnel failed", {{"addr", p.Addr}, {"err", logged.error()}});
    backevent::Event_PROXY_CONNRESULT(pxy, std::string(state::kTunFail), 0);
    (void)(*c)->Close();
    return std::nullopt;
  }
  (void)(*c)->SetDeadline(std::nullopt);
  log::Debug("tunnel connected", {{"addr", p.Addr}});
  // The time covers dial, handshakes and login; the failure events carry 0 instead.
  backevent::Event_PROXY_CONNRESULT(pxy, std::string(state::kTunSucc), MillisSince(*env.env, start));
  return ConnectDataTunnelRet{*c, p};
}

Result<DataTunnelInfo> ClientTunnelConnector::ConnectDataTunnelParallel(const auth::Cookie& cookie,
                                                                        const std::vector<path::ProxyInfo>& servers,
                                                                        Duration t, Duration limit) {
  std::vector<std::shared_ptr<const path::ProxyInfo>> list;
  // Shared copies, since the feeder and the attempts may outlive the caller's vector.
  for (const auto& p : servers) list.push_back(std::make_shared<const path::ProxyInfo>(p));
  const int n = static_cast<int>(list.size());
  log::Debug("ClientTunnelConnector::ConnectDataTunnelParallel",
             {{"total proxies", n}, ServersField("proxies", list)});
  if (n == 0) return Fail(Error::New("all attemps to connect proxy have failed"));

  auto st = std::make_shared<parallel>();
  {
    // Checking and registering under one lock leaves no gap in which Stop could miss this connect
    // and leave it uncancelled.
    std::lock_guard lk(stop_mu_);
    if (stopped()) return Fail(ErrConnectorStopped());
    running_.insert(st);
  }
  // Between 1 and n: 25 servers with a setting of 10 give first 10 and to_give 15. A setting of 0
  // still starts one attempt.
  const int first = std::min(n, std::max(1, Options.ParallelAttempts));
  int to_give = n - first;
  st->tokens = first;

  auto ae = env();
  // Both tasks capture by value and never `this`, so they touch nothing of the connector.
  ae.env->Spawn("tunnel-feeder", [st, list, cookie, t, env = ae] {
    for (const auto& p : list) {
      if (!st->Take()) return;
      env.env->Spawn("tunnel-attempt", [st, p, cookie, t, env] { st->Hand(connectDataTunnel(env, cookie, *p, t)); });
    }
  });

  // Call it with lk released: st->Stop locks the same mutex again, and stop_mu_ must not be
  // requested while that one is held.
  auto finish = [&](Result<DataTunnelInfo> r) {
    st->Stop();
    std::lock_guard lk(stop_mu_);
    running_.erase(st);
    return r;
  };
  const TimePoint end = Clock::now() + limit;
  int failed = 0;
  std::unique_lock lk(st->mu);
  // Under lk: the feeder starts one more attempt.
  auto give = [&] {
    // Tokens handed out sum to n at most, one for each server.
    --to_give;
    ++st->tokens;
    st->cv.notify_all();
  };
  for (;;) {
    // The wait never passes the end: with 300 ms left and a pause of 500 ms it lasts 300 ms.
    const TimePoint wake = std::min(end, Clock::now() + Options.ExtraTokenPause);
    st->cv.wait_until(lk, wake, [&] { return !st->results.empty() || st->cancelled; });
    // Looked at before cancellation and the time limit, so a login already queued still wins.
    // GetDataTunnelWithDirector checks for a stop once more.
    if (!st->results.empty()) {
      auto r = std::move(st->results.front());
      st->results.pop_front();
      if (r) {
        lk.unlock();
        log::Debug("tunnel established", {{"addr", r->P.Addr}});
        backevent::Event_PROXY_CONNRESULT(std::make_shared<const path::ProxyInfo>(r->P), std::string(state::kTunEstd),
                                          0);
        return finish(std::move(*r));
      }
      if (to_give > 0) give();
      // Each attempt hands in one result, so n failures mean that every server was tried. With 12
      // servers and 10 first tokens, the first two failures release the last two attempts at the
      // latest.
      if (++failed == n) {
        lk.unlock();
        return finish(Fail(Error::New("all attemps to connect proxy have failed")));
      }
      // Further queued results are taken without waiting, and no second token is granted for the
      // same failure.
      continue;
    }
    if (st->cancelled) {
      lk.unlock();
      return finish(Fail(ErrConnectorStopped()));
    }
    if (Clock::now() >= end) {
      lk.unlock();
      return finish(Fail(Error::New("all attemps to connect proxy timeout")));
    }
    // Slow attempts keep running while the next server joins the race.
    if (to_give > 0) {
      log::Debug("[backend] one more token to connect proxy");
      give();
    }
  }
}

void ClientTunnelConnector::AddProxyServer(std::string_view addr) {
  std::lock_guard lk(ProxyServerLock);
  // The set holds the full "host:port" text and the vector only the IP, so one IP with two ports
  // is stored twice. Addresses that do not parse are not remembered and are parsed again next
  // time.
  if (ProxyServersMap.contains(std::string(addr))) return;
  auto hp = net::SplitHostPort(addr);
  if (!hp) {
    log::Error("parse proxy server ip/port error", {{"err", hp.error()}});
    return;
  }
  auto ip = net::IP::Parse(hp->host);
  if (!ip) return;
  ProxyServers.push_back(*ip);
  ProxyServersMap.insert(std::string(addr));
}

bool ClientTunnelConnector::IsProxyServer(std::string_view host) {
  auto ip = net::IP::Parse(host);
  // A host name gives false; it is not resolved.
  if (!ip) return false;
  std::lock_guard lk(ProxyServerLock);
  return std::find(ProxyServers.begin(), ProxyServers.end(), *ip) != ProxyServers.end();
}

void ClientTunnelConnector::CleanProxyServers() {
  std::lock_guard lk(ProxyServerLock);
  // Both must be emptied together: an address left in the set would make AddProxyServer skip it
  // although its IP is gone.
  ProxyServers.clear();
  ProxyServersMap.clear();
}

// Touches only the database; the addresses recorded in memory stay until CleanProxyServers.
void ClientTunnelConnector::CleanProxyInfo() {
  auto& db = clientdb::GetClientDB();
  db.CleanUserProxyInfo();
  db.CleanDeviceProxyInfo();
}

}  // namespace qv::tunnel
