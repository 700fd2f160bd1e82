// A running Backend with the fixtures (the control service in this
// process, the fake proxy service as a program of its own):
//  - backend_{socks,http}_{direct,tunnel}_1GiB: a 1 GiB HTTP download
//    through the SOCKS5 proxy and through the HTTP proxy, to the origin
//    directly and (for the listed name) through the tunnel, each beside the
//    same download straight from the origin in the same run; with the
//    processor seconds per GiB of this process (which also holds the
//    origin and the sink) and, tunnelled, of the proxy service's process;
//  - backend_socks_{direct,tunnel}_connect_p50/p99: 2000 sequential short
//    connections through the SOCKS5 proxy, the set-up time (connect,
//    negotiation, request, reply), beside the bare SOCKS5 server with a
//    direct handler.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "client/quendarvale/backend.h"
#include "common/socks/server.h"
#include "fixtures/backend_env.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/socks_direct.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using bench::Check;

constexpr size_t kTransfer = size_t{1} << 30;
constexpr int kRounds = 2;
constexpr int kConnections = 2000;
constexpr char kListed[] = "bulk.test";

enum class Path { kStraight, kSocks, kHttp };

struct Figures {
  double mibs = 0, cpu = 0, peer_cpu = 0;  // cpu: seconds per GiB

  void KeepBest(const Figures& f, bool first) {
    mibs = std::max(mibs, f.mibs);
    cpu = first ? f.cpu : std::min(cpu, f.cpu);
    peer_cpu = first ? f.peer_cpu : std::min(peer_cpu, f.peer_cpu);
  }
};

// One download of the origin's body; host is what the proxy is asked for.
Figures Download(Path path, const bench::BulkOrigin& origin, const std::string& host,
                 const quendarvale::Backend& backend, pid_t peer) {
  const double cpu0 = bench::SelfCpu(), peer0 = peer ? bench::ProcessCpu(peer) : 0;
  const auto start = Clock::now();
  const std::string authority = host + ":" + std::to_string(origin.port());
  net::ConnPtr conn;
  std::string target = "/big";
  if (path == Path::kStraight) {
    auto c = net::DialTcp(origin.address(), 5s);
    Check(c.has_value(), "dial the origin");
    conn = *c;
  } else if (path == Path::kSocks) {
    const bool ip = host == "127.0.0.1";
    conn = bench::OpenSocks(backend.SocksListenAddr(), ip ? socks::kHostIPv4 : socks::kHostDomain, host,
                            origin.port());
  } else {
    auto c = net::DialTcp(backend.HttpListenAddr(), 5s);
    Check(c.has_value(), "dial the HTTP proxy");
    conn = *c;
    target = "http://" + authority + target;
  }
  Error err = bench::GetBody(*conn, target, authority, kTransfer);
  Check(!err, "body: " + err.Text());
  const double secs = bench::Seconds(Clock::now() - start);
  (void)conn->Close();
  const double gib = static_cast<double>(kTransfer) / (1 << 30);
  return {static_cast<double>(kTransfer) / (1 << 20) / secs, (bench::SelfCpu() - cpu0) / gib,
          peer ? (bench::ProcessCpu(peer) - peer0) / gib : 0};
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  fixtures::CtrlEnv ctrl;
  ctrl.StoreUserAndDevice();
  bench::ProxyProcess proxy(
      {"--cookie", "uc", "--dest", std::string(kListed) + "=127.0.0.1", "--server", "bench.test"});
  ctrl.service().ServeServerList(proxy.servers);

  auto filter = std::make_shared<filter_network::DomainFilter>("", filter_network::DomainFilterOptions{});
  Check(!filter->LoadByDomainBytes(std::string("VERSION:1\n") + kListed, false), "domain list");
  quendarvale::BackendArgs args;
  args.HttpAddr = "127.0.0.1:0";
  args.SocksAddr = "127.0.0.1:0";
  args.ProxyCaCerts = proxy.pool;
  args.ProxyCaCertsBytes = proxy.pem;
  args.Routing = {[] { return nullptr; }, [filter] { return filter; }, {}};
  args.SocksTimeout = 60s;
  auto backend = quendarvale::Backend::New(std::make_shared<fixtures::CountingBackendClient>());
  Check(!backend->Start(args), "start");
  for (const auto end = Clock::now() + 30s; backend->GetState() != state::StateConnected;) {
    Check(Clock::now() < end && backend->GetState() == state::StateConnecting, "first tunnel");
    std::this_thread::sleep_for(10ms);
  }

  // The best round of each path, taken in turns so that a busy moment of
  // the machine hits them alike.
  struct Run {
    const char* name;
    Path path;
    const char* host;
  } runs[] = {
      {"straight", Path::kStraight, "127.0.0.1"},
      {"backend_socks_direct_1GiB", Path::kSocks, "127.0.0.1"},
      {"backend_http_direct_1GiB", Path::kHttp, "127.0.0.1"},
      {"backend_socks_tunnel_1GiB", Path::kSocks, kListed},
      {"backend_http_tunnel_1GiB", Path::kHttp, kListed},
  };
  std::vector<Figures> best(std::size(runs));
  {
    bench::BulkOrigin origin(kTransfer);
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < std::size(runs); ++i) {
        const bool tunnelled = std::string_view(runs[i].host) == kListed;
        best[i].KeepBest(Download(runs[i].path, origin, runs[i].host, *backend, tunnelled ? proxy.proc->pid() : 0),
                         round == 0);
      }
    }
  }
  const Figures& straight = best[0];
  for (size_t i = 1; i < std::size(runs); ++i) {
    const std::string name = runs[i].name;
    bench::Print(name.c_str(), best[i].mibs, "MiB/s", straight.mibs);
    bench::Print((name + "_cpu").c_str(), best[i].cpu, "s/GiB", straight.cpu, true);
    if (std::string_view(runs[i].host) == kListed) {
      bench::Print((name + "_server_cpu").c_str(), best[i].peer_cpu, "s/GiB", straight.cpu, true);
    }
  }

  fixtures::EchoServer echo;
  const auto direct = bench::SocksSetUps(kConnections, backend->SocksListenAddr(), socks::kHostIPv4, "127.0.0.1",
                                         echo.addr().port);
  const auto tunnel =
      bench::SocksSetUps(kConnections, backend->SocksListenAddr(), socks::kHostDomain, kListed, echo.addr().port);
  std::vector<double> bare;
  {
    auto ln = *net::ListenTcp("127.0.0.1:0");
    auto handler = std::make_shared<fixtures::DirectHandler>();
    socks::Server server("", 60s, handler, nullptr);
    std::thread serving([&] { (void)server.Serve(ln); });
    bare = bench::SocksSetUps(kConnections, ln->LocalAddr().String(), socks::kHostIPv4, "127.0.0.1",
                              echo.addr().port);
    (void)ln->Close();
    serving.join();
    handler->WaitIdle(10s);
  }
  for (double p : {0.50, 0.99}) {
    const std::string at = p == 0.50 ? "p50" : "p99";
    bench::Print(("backend_socks_direct_connect_" + at).c_str(), bench::Percentile(direct, p), "us",
                 bench::Percentile(bare, p), true);
    bench::Print(("backend_socks_tunnel_connect_" + at).c_str(), bench::Percentile(tunnel, p), "us",
                 bench::Percentile(bare, p), true);
  }
  backend->Stop();
  return 0;
}
