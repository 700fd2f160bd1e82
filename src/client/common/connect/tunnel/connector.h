// ClientTunnelConnector: obtains a logged-in tunnel to one of the service's
// proxy servers, and remembers the addresses of the servers it was given.
//
// A request for a tunnel runs passes. Each pass asks the control service for
// the server list, leaving out the servers of the pass before (and the
// latency monitor's server when it is too slow), puts every server whose type
// is not "meek" first, and tries the servers in parallel: `ParallelAttempts`
// (10) at once, one more after each failure and after each `ExtraTokenPause`
// (500 ms) without a result; the first accepted tunnel login wins, and any
// later winner is closed by its own attempt. A pass is limited to twice the
// caller's time-out t; each attempt's dial, TLS handshake and login to t.
// The first empty list is replaced by the monitor's server, when there is
// one; an empty list ends its pass at once; a second empty list ends the
// request ("director server list is empty"), and so does a failed list
// request. A pause of `PassPause` (1 s) separates two passes.
//
// Stop cancels: the pass under way ends promptly, later requests fail at
// once, and no PROXY_CHANGED is sent once Stop has returned (a tunnel won
// meanwhile is closed). Attempts still under way end on their own, each
// within its t.
//
// Every attempt is reported on the backend loop with PROXY_CONNRESULT
// ("connfail", "tunsucc", "tunfail"), the winner once more ("tunestd"); a
// tunnel obtained is announced with PROXY_CHANGED. Servers are logged by
// address, name and type only: their arguments hold their keys.
//
// IsProxyServer may be called from any thread while a request runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/net/ip.h"
#include "base/net/tls.h"
#include "base/result.h"
#include "base/sync.h"
#include "client/common/conn/dialer.h"
#include "client/common/connect/tunnel/data_tunnel.h"
#include "common/auth/cookie.h"
#include "common/ctrl/path/proxy.h"
#include "common/ctrl/proxy/proxy.h"
#include "common/meek/duplex.h"

namespace qv::tunnel {

struct DataTunnelInfo {
  net::ConnPtr C;  // logged in
  path::ProxyInfo P;
};
// The result of one attempt.
using ConnectDataTunnelRet = DataTunnelInfo;

// Servers to leave out of the next list: name -> address.
using IgnoreMap = std::map<std::string, std::string>;

using ServerListFunc = std::function<Result<path::ServerListReply>(const path::ServerListRequest&)>;

// What the connector asks of the latency monitor; an unset function counts
// as "not too slow" and "no server".
struct LatencyView {
  std::function<bool()> DelayTooHigh;
  std::function<std::shared_ptr<const path::ProxyInfo>()> Proxy;
};

struct ConnectorOptions {
  Duration PassPause = std::chrono::seconds(1);
  Duration ExtraTokenPause = std::chrono::milliseconds(500);
  int ParallelAttempts = 10;
  // The idle time of the tunnels' multiplexers.
  Duration TunnelIdle = kTunnelIdle;
  // The polling sessions of "meek" servers.
  meek::DuplexOptions Meek;
};

// What a request fails with once Stop was called.
Error ErrConnectorStopped();

class ClientTunnelConnector {
 public:
  ClientTunnelConnector() = default;
  ClientTunnelConnector(const ClientTunnelConnector&) = delete;
  ClientTunnelConnector& operator=(const ClientTunnelConnector&) = delete;

  // A running tunnel, announced with PROXY_CHANGED (its latency: the ms the
  // whole acquisition took).
  Result<std::shared_ptr<DataTunnel>> GetDataTunnelWithDirector(Duration t);
  // The passes. No stored user: err::ErrorStatus 460 and nothing is asked.
  Result<DataTunnelInfo> GetDataTunnelInfoWithDirector(Duration t);
  // One parallel connect over servers, in their order, limited to limit.
  // An empty list fails at once.
  Result<DataTunnelInfo> ConnectDataTunnelParallel(const auth::Cookie& cookie,
                                                   const std::vector<path::ProxyInfo>& servers, Duration t,
                                                   Duration limit);
  // One attempt: transport stack and login, within t.
  std::optional<ConnectDataTunnelRet> ConnectDataTunnel(const auth::Cookie& cookie, const path::ProxyInfo& p,
                                                        Duration t);
  // The tunnel login cookie of the stored user, if there is one.
  std::optional<auth::Cookie> GetDirectorConnectCookie();

  // Records the host of "host:port" when it is an IP address.
  void AddProxyServer(std::string_view addr);
  // True when host is an IP address equal to a recorded one (an IPv4
  // address equals its IPv4-mapped form).
  bool IsProxyServer(std::string_view host);
  void CleanProxyServers();
  // Deletes the stored user and device proxy lists.
  void CleanProxyInfo();

  // Orders servers in place: every type but "meek" first.
  static std::vector<path::ProxyInfo>& rankProxy(std::vector<path::ProxyInfo>& servers);
  // Adds the latency monitor's server when it is too slow.
  void ignoredDataTunnel(IgnoreMap& m);

  void Stop();

  // Set before the first request.
  std::shared_ptr<const net::CertPool> ProxyCaCerts;
  std::string ProxyCaCertsBytes;
  // The attempts' TCP dials, tasks and measured times.
  std::shared_ptr<qv::Env> Environment = qv::Env::Default();
  ServerListFunc ServerList = ctrl::DirectorServerList;
  LatencyView Monitor;
  ConnectorOptions Options;

 private:
  struct parallel;
  // What attempts need; they may outlive the connector.
  struct attemptEnv {
    std::shared_ptr<const net::CertPool> ca;
    std::string ca_bytes;
    std::shared_ptr<qv::Env> env;
    meek::DuplexOptions meek;
  };
  attemptEnv env() const { return {ProxyCaCerts, ProxyCaCertsBytes, qv::Env::Or(Environment), Options.Meek}; }
  static std::optional<ConnectDataTunnelRet> connectDataTunnel(const attemptEnv& env, const auth::Cookie& cookie,
                                                               const path::ProxyInfo& p, Duration t);
  bool stopped() const { return quit_.Closed(); }

  std::mutex ProxyServerLock;
  std::vector<net::IP> ProxyServers;         // under ProxyServerLock
  std::set<std::string> ProxyServersMap;     // under ProxyServerLock

  // Guards quit_ against the parallel connects under way and the
  // announcement of a new tunnel.
  std::mutex stop_mu_;
  Latch quit_;
  std::set<std::shared_ptr<parallel>> running_;  // under stop_mu_
};

}  // namespace qv::tunnel
