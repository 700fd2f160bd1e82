// clientSocksHandler: the routing of every connection of the local SOCKS5
// server, and the broker of the current tunnel's data connections.
//
// Each connection is negotiated (no authentication), its request read, and
// routed by needTunnel: direct connections are dialled and relayed here
// (answered with the outgoing connection's local address); tunnelled ones
// get a stream of the current tunnel from the broker task (run), which owns
// that tunnel and replaces it when it can no longer open a stream. The
// request then travels in the stream and the proxy server's reply reaches
// the client through the relay. A connection that gets no stream, or whose
// request is still waiting when the handler's serving ends, is closed
// without a reply.
//
// While a replacement is under way, new tunnel-bound connections are closed
// at once; requests already waiting for the broker wait for its outcome.
// The broker serves one request at a time; obtaining a tunnel can take
// minutes, during which it answers nothing and does not notice Quit.
//
// Quit (the SOCKS5 server calls it once when its serving ends) ends the
// broker, closes every waiting request and cancels the connector's passes
// (ClientTunnelConnector::Stop). Stop waits for the lock under which the
// connector announces PROXY_CHANGED, so Quit must never be called from a
// listener of the backend loop.
//
// Direct relays depend on nothing of the handler and outlive Quit;
// tunnelled relays end with their tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/ip.h"
#include "base/sync.h"
#include "client/common/connect/tunnel/connector.h"
#include "client/common/filter_network/filter_network.h"
#include "client/common/white_list/white_list.h"
#include "common/socks/message.h"
#include "common/socks/server.h"

namespace qv::quendarvale {

inline constexpr Duration kTunnelAcquireTimeout = std::chrono::seconds(300);

// The lists the routing decision reads; by default the process-wide ones.
struct RoutingLists {
  std::function<std::shared_ptr<white_list::WhiteList>()> WhiteList = white_list::GetWhiteList;
  std::function<std::shared_ptr<filter_network::DomainFilter>()> DomainFilter = filter_network::GetDomainFilter;
  // Compared exactly, case included, when there is no white list: the
  // built-in direct hosts (clientConfig::DirectHosts).
  std::vector<std::string> DirectHosts;
};

// What one waiting tunnel-bound connection receives from the broker: one
// data connection, or the channel closed when there is none.
struct connectionRequest {
  Chan<std::shared_ptr<tunnel::DataConnection>> ret;
};

class clientSocksHandler : public socks::Handler, public std::enable_shared_from_this<clientSocksHandler> {
 public:
  clientSocksHandler(std::shared_ptr<tunnel::ClientTunnelConnector> connector, bool proxy_all, RoutingLists lists,
                     Duration acquire_timeout = kTunnelAcquireTimeout);
  clientSocksHandler(const clientSocksHandler&) = delete;
  clientSocksHandler& operator=(const clientSocksHandler&) = delete;

  void ServeSocks(socks::SocksConnPtr conn) override;
  void Quit() override;

  // The broker task's body, from the first tunnel until Quit; then the
  // current tunnel is closed.
  void run(std::shared_ptr<tunnel::DataTunnel> first);

  void SetProxyAll(bool v) { proxyAll.store(v); }
  bool ProxyAll() const { return proxyAll.load(); }
  bool IsChangingTunnel() const { return is_changing_tunnel.load(); }

  // The routing decision: true to tunnel. No network request is made.
  bool needTunnel(uint8_t host_type, std::string_view host) const;
  void directConnect(const socks::SocksRequest& req, const socks::SocksConnPtr& conn) const;
  // A stream of cur, or of the tunnel that replaces it; the tunnel current
  // afterwards (none after a failed replacement).
  std::pair<std::shared_ptr<tunnel::DataTunnel>, std::shared_ptr<tunnel::DataConnection>> getDataConnection(
      std::shared_ptr<tunnel::DataTunnel> cur);
  // In 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
  static bool isPrivate(const net::IP& ip);
  // The host goes direct by the white list (or the built-in direct hosts).
  bool ignoreServerIp(std::string_view host) const;

  // Waits until no connection is being served by ServeSocks any more.
  bool WaitIdle(Duration timeout) const { return active_.Wait(After(timeout)); }

 private:
  void serve(const socks::SocksConnPtr& conn);

  // The only way to the broker; closed by Quit, which wakes every request
  // still waiting to be taken.
  const std::shared_ptr<Chan<std::shared_ptr<connectionRequest>>> ch =
      std::make_shared<Chan<std::shared_ptr<connectionRequest>>>();
  Latch quit;
  std::atomic<bool> proxyAll;
  const std::shared_ptr<tunnel::ClientTunnelConnector> tun;
  std::atomic<bool> is_changing_tunnel{false};
  const RoutingLists lists_;
  const Duration acquire_timeout_;
  WaitGroup active_;
};

}  // namespace qv::quendarvale
