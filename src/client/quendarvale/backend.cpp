#include "client/quendarvale/backend.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/net/ip.h"
#include "base/net/tcp.h"
#include "client/common/backevent/backevent.h"
#include "client/common/ctrl_err/ctrl_err.h"
#include "client/common/device/device.h"
#include "client/common/report/report_ping.h"
#include "common/chain/chain.h"
#include "common/ctrl/device/device.h"
#include "common/ctrl/user/session.h"
#include "common/socks/auth.h"
#include "common/socks/dialer.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"

namespace qv::quendarvale {

using state::State;

namespace {

// A local proxy on any other interface would be an open proxy for the
// whole network.
Error CheckLoopback(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return hp.error();
  auto ip = net::IP::Parse(hp->host);
  if (!ip || !ip->IsLoopback()) {
    return Error::New(fmt::format("[backend] listen address {} is not a loopback address", addr));
  }
  return {};
}

Result<net::ListenerPtr> ListenLoopback(const std::string& addr) {
  if (auto e = CheckLoopback(addr)) return Fail(e);
  auto ln = net::ListenTcp(addr);
  if (!ln) return Fail(ln.error());
  return net::ListenerPtr(*ln);
}

}  // namespace

Result<BackendArgs> NewBackendArgs(const clientConfig& config) {
  auto pool = net::CertPool::FromPem(config.ProxyCaCert);
  if (!pool) return Fail(pool.error());
  BackendArgs args;
  args.HttpAddr = config.HttpAddr;
  args.SocksAddr = config.SocksAddr;
  args.ProxyCaCerts = *pool;
  args.ProxyCaCertsBytes = config.ProxyCaCert;
  args.PingCheckCount = config.PingCheckCount;
  args.PingHighest = config.PingHighest;
  args.Routing.DirectHosts = config.DirectHosts;
  args.Connector.PassPause = config.ConnectorPassPause;
  return args;
}

std::shared_ptr<Backend> Backend::New(std::shared_ptr<BackendClient> client) {
  return std::shared_ptr<Backend>(new Backend(std::move(client)));
}

Backend::Backend(std::shared_ptr<BackendClient> client) : Client(std::move(client)) {}

Backend::~Backend() {
  std::lock_guard lk(lock);
  if (httpListener) (void)httpListener->Close();
  if (socksListener) (void)socksListener->Close();
  wg.Wait();
}

void Backend::changeState(State n) {
  const State o = state_.exchange(n);
  backevent::Event_STATE_CHANGE(o, n);
}

Error Backend::Start(const BackendArgs& args) {
  std::lock_guard lk(lock);
  if (const State s = state_.load(); s == state::StateConnecting || s == state::StateConnected) {
    return Error::New("[backend] already started");
  }
  Client->ClearPacTip();
  report::ReportPing().InitReportPing(args.PingCheckCount, args.PingHighest);
  changeState(state::StateStarting);

  // A connector is one-shot once stopped, and the previous one was stopped
  // with its handler: every start makes its own.
  auto connector = std::make_shared<tunnel::ClientTunnelConnector>();
  connector->ProxyCaCerts = args.ProxyCaCerts;
  connector->ProxyCaCertsBytes = args.ProxyCaCertsBytes;
  connector->Monitor = {[] { return report::ReportPing().DelayTooHigh(); },
                        [] { return report::ReportPing().Proxy(); }};
  connector->Options = args.Connector;
  {
    std::lock_guard tl(tun_mu_);
    tun = connector;
    if (exiting_) connector->Stop();
  }

  const bool proxy_all = clientdb::GetClientDB().GetProxyAll();
  if (auto e = startSocksProxy(args.SocksAddr, proxy_all, args)) {
    _stop();
    changeState(state::StateListenFailed);
    return e;
  }
  // The SOCKS5 listener's own address: the configured one may leave the
  // port to the system.
  if (auto e = startHttpProxy(args.HttpAddr, socksListener->LocalAddr().String(), args)) {
    _stop();
    changeState(state::StateListenFailed);
    return e;
  }
  changeState(state::StateConnecting);

  device::GetDeviceStatus().UpdateStatus();
  if (auto renewed = ctrl::DeviceReAuth(); !renewed) {
    log::Error("DeviceReAuth Error", {{"err", renewed.error()}});
  } else if (*renewed) {
    ctrl::ReplaceStoredDevice(**renewed);
  }
  const std::string name = host::Hostname();
  clientdb::GetClientDB().SetDevName(name);
  if (auto e = ctrl::DirectorAnonymousUserAuth(name, kClientVersion)) {
    log::Error("DirectorAnonymousUserAuth error", {{"err", e}});
  } else {
    device::SetDevLogged(true);
  }

  Spawn("backend-tunnel",
        [self = shared_from_this(), connector, handler = socksHandler, timeout = args.TunnelTimeout] {
          self->tunnelTask(connector, handler, timeout);
        });
  return {};
}

void Backend::tunnelTask(std::shared_ptr<tunnel::ClientTunnelConnector> tun,
                         std::shared_ptr<clientSocksHandler> handler, Duration timeout) {
  Result<std::shared_ptr<tunnel::DataTunnel>> got = Fail(Error::New("no attempt"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    got = tun->GetDataTunnelWithDirector(timeout);
    if (got) break;
    log::Error("Start fail to get data tunnel", {{"err", got.error()}});
    if (!ctrl_err::ErrorProcess(got.error(), kClientVersion)) break;
  }
  std::lock_guard lk(lock);
  if (got) {
    changeState(state::StateConnected);
    Spawn("socks-broker", [handler, first = *got] { handler->run(first); });
  } else {
    _stop();
    changeState(state::StateTunnelFailed);
  }
}

Error Backend::startSocksProxy(const std::string& addr, bool proxy_all, const BackendArgs& args) {
  auto ln = ListenLoopback(addr);
  if (!ln) return ln.error();
  socksListener = *ln;
  socksHandler = std::make_shared<clientSocksHandler>(Connector(), proxy_all, args.Routing, args.TunnelTimeout);
  if (socksProxy) retired_socks_.push_back(std::move(socksProxy));
  socksProxy = socks::NewServer(addr, args.SocksTimeout, socksHandler, nullptr);
  wg.Add();
  Spawn("socks-serve", [this, server = socksProxy, ln = socksListener] {
    if (auto e = server->Serve(ln)) log::Error("error to serve SOCKS rpoxy", {{"err", e}});
    wg.Done();
  });
  return {};
}

Error Backend::startHttpProxy(const std::string& http_addr, const std::string& socks_addr, const BackendArgs& args) {
  auto ln = ListenLoopback(http_addr);
  if (!ln) return ln.error();
  httpListener = *ln;
  const chain::ProxyHookSocksChain hook{
      {socks::SocksDialer{args.HttpSocksTimeout, std::make_shared<socks::AnonymousClientAuthenticator>()},
       socks_addr}};
  if (httpProxy) retired_http_.push_back(std::move(httpProxy));
  httpProxy = std::make_shared<http::ProxyServer>(
      [hook](http::ServerRequest& r) { return hook.HTTP(r); },
      [hook](std::string_view host, http::ServerRequest& r) { return hook.HTTPS(host, r); });
  wg.Add();
  Spawn("http-proxy-serve", [this, proxy = httpProxy, ln = httpListener] {
    if (auto e = proxy->Serve(ln)) log::Error("error to serve HTTP/S proxy", {{"err", e}});
    wg.Done();
  });
  return {};
}

void Backend::_stop() {
  Client->ClearCurrProxy();
  if (httpListener) {
    (void)httpListener->Close();
    httpListener.reset();
  }
  if (socksListener) {
    (void)socksListener->Close();
    socksListener.reset();
  }
  wg.Wait();
  log::Debug("backend stopped");
}

void Backend::Stop() {
  std::lock_guard lk(lock);
  if (state_.load() != state::StateConnected) return;
  changeState(state::StateStopping);
  _stop();
  changeState(state::StateStopped);
}

void Backend::SetProxyAll(bool flag) {
  std::lock_guard lk(lock);
  if (!socksListener) return;
  log::Debug("proxyall changed", {{"flag", flag}});
  socksHandler->SetProxyAll(flag);
}

void Backend::Exit() {
  std::shared_ptr<tunnel::ClientTunnelConnector> t;
  {
    std::lock_guard tl(tun_mu_);
    exiting_ = true;
    t = tun;
  }
  if (t) t->Stop();
}

std::shared_ptr<tunnel::ClientTunnelConnector> Backend::Connector() const {
  std::lock_guard tl(tun_mu_);
  return tun;
}

std::shared_ptr<clientSocksHandler> Backend::SocksHandler() const {
  std::lock_guard lk(lock);
  return socksHandler;
}

std::string Backend::HttpListenAddr() const {
  std::lock_guard lk(lock);
  return httpListener ? httpListener->LocalAddr().String() : std::string();
}

std::string Backend::SocksListenAddr() const {
  std::lock_guard lk(lock);
  return socksListener ? socksListener->LocalAddr().String() : std::string();
}

}  // namespace qv::quendarvale
