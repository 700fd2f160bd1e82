// The routing handler behind the local SOCKS5 server:
//  - tunnel_socks_1GiB: a 1 GiB download through the server with this
//    handler over a tunnel (AEAD stream, TLS, multiplexer) to the fake proxy
//    service, which runs as a program of its own, beside a straight loopback
//    transfer in the same run; with the processor seconds per GiB of both
//    ends (this process, which also holds the download's source and sink,
//    and the proxy service's process);
//  - socks_route_connect_latency: 2000 sequential short connections to a
//    direct destination, the set-up time (connect, negotiation, request,
//    reply) at p50 and p99, beside the same through the bare server with a
//    direct handler.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "base/log.h"
#include "base/net/tcp.h"
#include "client/quendarvale/socks_handle.h"
#include "common/socks/server.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_proxy.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/socks_direct.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTransfer = size_t{1} << 30;
constexpr size_t kChunk = 256 * 1024;
constexpr int kRounds = 2;
constexpr int kConnections = 2000;

using bench::Check;
using bench::Seconds;

struct Figures {
  double mibs = 0, cpu = 0, peer_cpu = 0;
};

// Reads kTransfer bytes from c.
Figures Drain(net::Conn& c, pid_t peer) {
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  const double cpu0 = bench::SelfCpu(), peer0 = peer ? bench::ProcessCpu(peer) : 0;
  const auto start = Clock::now();
  while (got < kTransfer) {
    auto r = c.Read(buf);
    got += r.n;
    if (r.err) break;
  }
  const double secs = Seconds(Clock::now() - start);
  Check(got == kTransfer, "transfer ended early");
  const double gib = static_cast<double>(kTransfer) / (1 << 30);
  return {static_cast<double>(kTransfer) / (1 << 20) / secs, (bench::SelfCpu() - cpu0) / gib,
          peer ? (bench::ProcessCpu(peer) - peer0) / gib : 0};
}

// Sends kTransfer bytes on every connection it accepts.
class Source {
 public:
  Source() : ln_(*net::ListenTcp("127.0.0.1:0")) {
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::thread([conn = *c] {
          std::vector<uint8_t> buf(kChunk, 0x5a);
          for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
            if (net::WriteAll(*conn, buf)) break;
          }
          (void)conn->Close();
        }).detach();
      }
    });
  }
  ~Source() {
    (void)ln_->Close();
    thread_.join();
  }
  uint16_t port() const { return ln_->LocalAddr().port; }
  net::TcpListener& listener() { return *ln_; }

 private:
  std::shared_ptr<net::TcpListener> ln_;
  std::thread thread_;
};

Figures Straight() {
  Source src;
  auto c = net::DialTcp("127.0.0.1:" + std::to_string(src.port()), 5s);
  Check(c.has_value(), "dial source");
  auto f = Drain(**c, 0);
  (void)(*c)->Close();
  return f;
}

// The fake proxy service as a child process, with the control service in
// this process serving its list.
struct TunnelEnv {
  fixtures::CtrlEnv ctrl;
  bench::ProxyProcess proxy{{"--cookie", "uc", "--dest", "bulk.test=127.0.0.1", "--server", "bench.test"}};
  std::shared_ptr<const net::CertPool> pool = proxy.pool;
  std::string pem = proxy.pem;

  TunnelEnv() {
    ctrl.StoreUserAndDevice();
    ctrl.service().ServeServerList(proxy.servers);
  }
  // The handler's Quit stops its connector, so every server gets its own.
  std::shared_ptr<tunnel::ClientTunnelConnector> Connector() const {
    auto c = std::make_shared<tunnel::ClientTunnelConnector>();
    c->ProxyCaCerts = pool;
    c->ProxyCaCertsBytes = pem;
    return c;
  }
};

// The SOCKS5 server with the routing handler and its broker.
struct RoutedServer {
  std::shared_ptr<quendarvale::clientSocksHandler> handler;
  std::shared_ptr<net::TcpListener> ln = *net::ListenTcp("127.0.0.1:0");
  std::unique_ptr<socks::Server> server;
  std::thread serving, broker;

  RoutedServer(std::shared_ptr<tunnel::ClientTunnelConnector> connector, bool proxy_all,
               std::shared_ptr<tunnel::DataTunnel> first) {
    handler = std::make_shared<quendarvale::clientSocksHandler>(
        connector, proxy_all, quendarvale::RoutingLists{[] { return nullptr; }, [] { return nullptr; }, {}});
    server = std::make_unique<socks::Server>("", 60s, handler, nullptr);
    serving = std::thread([this] { (void)server->Serve(ln); });
    if (first) broker = std::thread([h = handler, first] { h->run(first); });
  }
  ~RoutedServer() {
    (void)ln->Close();
    serving.join();
    if (broker.joinable()) broker.join();
    handler->WaitIdle(10s);
  }
};

Figures Tunnelled(TunnelEnv& env) {
  Source src;
  auto connector = env.Connector();
  auto first = connector->GetDataTunnelWithDirector(20s);
  Check(first.has_value(), "first tunnel: " + (first ? std::string() : first.error().Text()));
  RoutedServer s(connector, true, *first);
  auto c = bench::OpenSocks(s.ln->LocalAddr().String(), socks::kHostDomain, "bulk.test", src.port());
  auto f = Drain(*c, env.proxy.proc->pid());
  (void)c->Close();
  return f;
}

// The same download from a stream of the tunnel itself, without the local
// server and its relay: what the tunnel stack alone allows.
Figures StreamOnly(TunnelEnv& env) {
  Source src;
  auto connector = env.Connector();
  auto t = connector->GetDataTunnelWithDirector(20s);
  Check(t.has_value(), "tunnel");
  auto dc = (*t)->NewDataConnection();
  Check(dc != nullptr, "stream");
  auto rep = fixtures::SocksConnect(*dc, "bulk.test", src.port());
  Check(rep && rep->Rep == socks::kRepSuccess, "stream request");
  auto f = Drain(*dc, env.proxy.proc->pid());
  (void)dc->Close();
  (*t)->Close();
  connector->Stop();
  return f;
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  // The machine is shared: each figure is the best of a few rounds, the
  // straight transfer measured in every round beside the tunnelled one.
  Figures straight, tunnelled, stream;
  {
    TunnelEnv env;
    for (int round = 0; round < qv::kRounds; ++round) {
      Figures s = Straight(), t = Tunnelled(env), o = StreamOnly(env);
      if (s.mibs > straight.mibs) straight = s;
      if (t.mibs > tunnelled.mibs) tunnelled = t;
      if (o.mibs > stream.mibs) stream = o;
    }
  }
  bench::Print("tunnel_socks_1GiB", tunnelled.mibs, "MiB/s", straight.mibs);
  bench::Print("tunnel_stream_1GiB", stream.mibs, "MiB/s", straight.mibs);
  bench::Print("tunnel_socks_1GiB_client_cpu", tunnelled.cpu, "s/GiB", straight.cpu, true);
  bench::Print("tunnel_socks_1GiB_server_cpu", tunnelled.peer_cpu, "s/GiB", straight.cpu, true);

  fixtures::EchoServer echo;
  std::vector<double> routed, bare;
  {
    RoutedServer s(std::make_shared<tunnel::ClientTunnelConnector>(), false, nullptr);
    routed = bench::SocksSetUps(kConnections, s.ln->LocalAddr().String(), socks::kHostIPv4, "127.0.0.1",
                                 echo.addr().port);
  }
  {
    auto ln = *net::ListenTcp("127.0.0.1:0");
    auto handler = std::make_shared<fixtures::DirectHandler>();
    socks::Server server("", 60s, handler, nullptr);
    std::thread serving([&] { (void)server.Serve(ln); });
    bare = bench::SocksSetUps(kConnections, ln->LocalAddr().String(), socks::kHostIPv4, "127.0.0.1", echo.addr().port);
    (void)ln->Close();
    serving.join();
    handler->WaitIdle(10s);
  }
  bench::Print("socks_route_connect_latency_p50", bench::Percentile(routed, 0.50), "us", bench::Percentile(bare, 0.50),
               true);
  bench::Print("socks_route_connect_latency_p99", bench::Percentile(routed, 0.99), "us", bench::Percentile(bare, 0.99),
               true);
  return 0;
}
