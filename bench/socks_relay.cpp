// Throughput of the local SOCKS5 server (direct handler) and of
// CopyLoopTimeout, each beside a straight loopback transfer measured just
// before it, and the resident memory per idle relayed connection.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/log.h"
#include "base/net/tcp.h"
#include "common/socks/copy.h"
#include "common/socks/dialer.h"
#include "common/socks/message.h"
#include "common/socks/server.h"
#include "fixtures/socks_direct.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTransfer = size_t{1} << 30;
constexpr size_t kChunk = 64 * 1024;
constexpr int kIdleRelays = 500;
constexpr int kRounds = 3;
constexpr double kIdleTargetKiB = 100;

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: setup failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Sends kTransfer bytes into `in` while draining `out`; MiB/s of the whole.
double Transfer(net::Conn& in, net::Conn& out) {
  std::thread sender([&] {
    std::vector<uint8_t> buf(kChunk, 0x5a);
    for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
      if (net::WriteAll(in, buf)) return;
    }
  });
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  const auto start = Clock::now();
  while (got < kTransfer) {
    auto r = out.Read(buf);
    got += r.n;
    if (r.err) break;
  }
  const double secs = Seconds(Clock::now() - start);
  sender.join();
  Check(got == kTransfer, "transfer ended early");
  return static_cast<double>(kTransfer) / (1 << 20) / secs;
}

struct Pair {
  std::shared_ptr<net::TcpConn> a, b;
};

Pair Connect(net::TcpListener& ln) {
  auto a = net::DialTcp(ln.LocalAddr().String(), 5s);
  Check(a.has_value(), "dial");
  auto b = ln.Accept();
  Check(b.has_value(), "accept");
  return {*a, std::static_pointer_cast<net::TcpConn>(*b)};
}

double Straight() {
  auto ln = *net::ListenTcp("127.0.0.1:0");
  auto p = Connect(*ln);
  return Transfer(*p.a, *p.b);
}

double ThroughCopyLoop() {
  auto ln = *net::ListenTcp("127.0.0.1:0");
  auto left = Connect(*ln);
  auto right = Connect(*ln);
  std::thread relay([&] { socks::CopyLoopTimeout(left.b, right.a, 30s); });
  double mibs = Transfer(*left.a, *right.b);
  (void)left.a->Close();
  relay.join();
  return mibs;
}

// A SOCKS5 server with the direct handler on loopback.
struct DirectServer {
  std::shared_ptr<net::TcpListener> ln = *net::ListenTcp("127.0.0.1:0");
  std::shared_ptr<fixtures::DirectHandler> handler = std::make_shared<fixtures::DirectHandler>();
  socks::Server server{"", 60s, handler, nullptr};
  std::thread serving{[this] { (void)server.Serve(ln); }};
  // The relays end once their connections are closed; none outlives its run.
  ~DirectServer() {
    (void)ln->Close();
    serving.join();
    handler->WaitIdle(10s);
  }
  socks::SocksConnPtr Open(uint16_t dest_port) {
    socks::SocksDialer dialer{.Timeout = 10s};
    auto c = dialer.Dial(ln->LocalAddr().String());
    Check(c.has_value(), "socks dial");
    Check(!socks::WriteSocksRequest(**c, {socks::kCmdConnect, socks::kHostIPv4, "127.0.0.1", dest_port}).err,
          "socks request");
    auto reply = socks::ReadSocksReply(**c);
    Check(reply && reply->Rep == socks::kRepSuccess, "socks reply");
    return *c;
  }
};

double ThroughServer() {
  auto dest = *net::ListenTcp("127.0.0.1:0");
  DirectServer s;
  auto client = s.Open(dest->LocalAddr().port);
  auto far = dest->Accept();
  Check(far.has_value(), "accept at destination");
  double mibs = Transfer(*client, **far);
  (void)client->Close();
  return mibs;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Opens kIdleRelays relayed connections that then stay idle; the growth of
// resident memory per connection. The destination only holds its ends.
double IdleRelayKiB() {
  auto dest = *net::ListenTcp("127.0.0.1:0");
  DirectServer s;
  std::vector<net::ConnPtr> held;
  // One relay first, so one-time costs (the first tasks, buffers) stay out.
  held.push_back(s.Open(dest->LocalAddr().port));
  held.push_back(*dest->Accept());
  std::this_thread::sleep_for(200ms);
  const long before = RssKiB();
  for (int i = 0; i < kIdleRelays; ++i) {
    auto c = s.Open(dest->LocalAddr().port);
    Check(!net::WriteAll(*c, net::AsBytes("hello")), "write through relay");
    held.push_back(c);
    auto far = dest->Accept();
    Check(far.has_value(), "accept at destination");
    held.push_back(*far);
  }
  std::this_thread::sleep_for(500ms);
  const long after = RssKiB();
  for (auto& c : held) (void)c->Close();
  return static_cast<double>(after - before) / kIdleRelays;
}

void Print(const char* name, double value, const char* unit, double baseline, bool lower_is_better = false) {
  std::printf("bench: %s %.1f %s baseline %.1f ratio %.3f%s\n", name, value, unit, baseline, value / baseline,
              lower_is_better ? " lower-is-better" : "");
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  // Relay endings log at error level; they are not part of the figures.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  const double idle = IdleRelayKiB();
  Print("socks_idle_relay_rss", idle, "KiB/conn", kIdleTargetKiB, true);

  // The machine is shared: each figure is the best of a few rounds, the
  // straight transfer measured in every round beside the relayed ones.
  double straight = 0, server = 0, copy = 0;
  for (int round = 0; round < kRounds; ++round) {
    straight = std::max(straight, Straight());
    server = std::max(server, ThroughServer());
    copy = std::max(copy, ThroughCopyLoop());
  }
  Print("socks_server_direct_1GiB", server, "MiB/s", straight);
  Print("socks_copyloop_1GiB", copy, "MiB/s", straight);
  return 0;
}
