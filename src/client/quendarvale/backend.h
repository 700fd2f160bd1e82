// Backend: the two local proxies (SOCKS5 and HTTP, which forwards through
// the SOCKS5 one) on loopback, the service session set up at every start,
// the first tunnel, and the connection state, announced with STATE_CHANGE
// on the backend loop at every assignment, in the order of the assignments.
//
//   from        event                          to
//   0, 2, 4     Start                          1
//   1           a listener cannot be opened    2 (listeners closed again)
//   1           both listeners open            3
//   3           the tunnel task got a tunnel   5 (the broker runs)
//   3           the tunnel task gave up        4 (listeners closed)
//   5           Stop                           6, then 0 (listeners closed)
//   3, 5        Start                          unchanged, "[backend] already started"
//   all but 5   Stop                           unchanged
//
// Start holds the backend's lock across its control-service calls (device
// status, device renewal, anonymous sign-in), so a Stop, a second Start or a
// SetProxyAll waits for them. The lock order is the backend's lock, then the
// session lock, then the user-info cache; the dashboard's current-proxy lock
// is taken under the backend's lock (by the stop) and never the other way
// round. The device-status check runs under the backend's lock and may call
// the reconnect target's ReconnectIfNeed, which must therefore not call into
// the backend (the client object's does nothing).
//
// The tunnel task makes at most two attempts, with session recovery
// (ctrl_err::ErrorProcess) after each failure; recovery answering "give up"
// ends the attempts.
//
// Both listeners bind loopback IP addresses only: any other listen address
// is refused before anything is opened. The stop closes both listeners and
// waits for their serving tasks; connections already accepted are not
// waited for and not ended by it or by a later start (a running download
// holds no lock), except the tunnelled ones, which end with the tunnel.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/proxy.h"
#include "base/net/conn.h"
#include "base/net/tls.h"
#include "base/result.h"
#include "base/sync.h"
#include "client/common/connect/tunnel/connector.h"
#include "client/common/state/state.h"
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/socks_handle.h"
#include "common/socks/server.h"

namespace qv::quendarvale {

struct BackendArgs {
  std::string HttpAddr = "127.0.0.1:19180";
  std::string SocksAddr = "127.0.0.1:19181";
  // The proxy CA ("certs/root.crt"), as a pool and as its PEM text.
  std::shared_ptr<const net::CertPool> ProxyCaCerts;
  std::string ProxyCaCertsBytes;
  // Handed to the latency monitor.
  int PingCheckCount = 5;
  int PingHighest = 100;

  // The routing handler's lists: the process-wide white list and domain
  // list, and the built-in direct hosts.
  RoutingLists Routing;
  // Per-operation time-out of the connections the SOCKS5 server accepts.
  Duration SocksTimeout = std::chrono::seconds(30);
  // The HTTP proxy's SOCKS5 dialer: its connect time-out, the limit of every
  // read and write of a forwarded exchange and the idle limit of CONNECT
  // relays.
  Duration HttpSocksTimeout = std::chrono::seconds(300);
  // What every tunnel request is given: the first tunnel's and the broker's
  // replacements.
  Duration TunnelTimeout = kTunnelAcquireTimeout;
  // The connectors' passes.
  tunnel::ConnectorOptions Connector;
};

// The arguments from a settings record: its listen addresses, proxy CA (an
// unparsable one fails), ping limits, direct hosts and pass pause.
Result<BackendArgs> NewBackendArgs(const clientConfig& config);

// What the backend needs of the client object.
class BackendClient {
 public:
  virtual ~BackendClient() = default;
  // Start clears the PAC-tip flag (isShowPacTip).
  virtual void ClearPacTip() = 0;
  // The stop clears the dashboard's current proxy (webUI::ClearCurrProxy),
  // called with the backend's lock held.
  virtual void ClearCurrProxy() = 0;
};

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  // A tunnel task holds the backend until it ends.
  static std::shared_ptr<Backend> New(std::shared_ptr<BackendClient> client);
  // Closes the listeners like a stop (without announcing anything) and
  // waits for their serving tasks.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // "[backend] already started" in states 3 and 5; otherwise the start
  // above. Only a listener that cannot be opened (or a listen address that
  // is not loopback) is an error; the first tunnel is obtained afterwards
  // by a task of its own.
  Error Start(const BackendArgs& args);
  // Acts only in state 5.
  void Stop();
  // Read without the lock.
  state::State GetState() const { return state_.load(); }
  // Hands the flag to the running routing handler; while no SOCKS5
  // listener is open nothing changes (the next Start reads the stored flag).
  void SetProxyAll(bool flag);

  // For the process's exit: cancels the current connector's acquisition
  // (and any later start's at once), so a start-up still obtaining its
  // first tunnel never keeps the process alive. The listeners stay.
  void Exit();

  // What the current (or last) start made; none before the first.
  std::shared_ptr<tunnel::ClientTunnelConnector> Connector() const;
  std::shared_ptr<clientSocksHandler> SocksHandler() const;
  // The addresses the listeners are bound to; empty while closed.
  std::string HttpListenAddr() const;
  std::string SocksListenAddr() const;

 private:
  explicit Backend(std::shared_ptr<BackendClient> client);

  void changeState(state::State n);
  Error startSocksProxy(const std::string& addr, bool proxy_all, const BackendArgs& args);
  Error startHttpProxy(const std::string& http_addr, const std::string& socks_addr, const BackendArgs& args);
  void _stop();
  void tunnelTask(std::shared_ptr<tunnel::ClientTunnelConnector> tun, std::shared_ptr<clientSocksHandler> handler,
                  Duration timeout);

  const std::shared_ptr<BackendClient> Client;

  mutable std::mutex lock;
  WaitGroup wg;
  std::atomic<state::State> state_{state::StateStopped};

  net::ListenerPtr httpListener;                  // under lock
  std::shared_ptr<http::ProxyServer> httpProxy;   // under lock
  net::ListenerPtr socksListener;                 // under lock
  std::shared_ptr<socks::Server> socksProxy;      // under lock
  std::shared_ptr<clientSocksHandler> socksHandler;  // under lock
  // Earlier starts' servers: destroying one would close the connections it
  // still serves (and wait for their tasks), which a stop leaves running.
  std::vector<std::shared_ptr<http::ProxyServer>> retired_http_;  // under lock
  std::vector<std::shared_ptr<socks::Server>> retired_socks_;     // under lock

  // Apart from lock, so the exit never waits for a start's control calls.
  mutable std::mutex tun_mu_;
  std::shared_ptr<tunnel::ClientTunnelConnector> tun;  // under tun_mu_
  bool exiting_ = false;                               // under tun_mu_
};

}  // namespace qv::quendarvale
