// Throughput of the local HTTP proxy over our SOCKS5 server with a direct
// handler: a 1 GiB plain download and a 1 GiB download through CONNECT, each
// beside the same download straight from the origin, in the same run. The
// processor time of a download (every party runs in this process) is also
// given, since on a busy machine the throughput of a path with more threads
// in it suffers more than its cost says.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "base/fmt.h"
#include "base/net/tcp.h"
#include "fixtures/proxy_stack.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTransfer = size_t{1} << 30;
constexpr size_t kChunk = 256 * 1024;
constexpr int kRounds = 3;

using bench::Check;
using bench::ReadHead;

enum class Path { kStraight, kPlain, kConnect };

struct Figures {
  double mibs = 0;  // from connect to the last body byte
  double cpu = 0;   // seconds of processor time, all threads
};

Figures Download(Path path, const std::string& origin, const std::string& proxy) {
  const double cpu_start = bench::SelfCpu();
  const auto start = Clock::now();
  auto c = net::DialTcp(path == Path::kStraight ? origin : proxy, 5s);
  Check(c.has_value(), "dial");
  net::Conn& conn = **c;
  (void)conn.SetDeadline(After(60s));
  std::string target = "/big";
  if (path == Path::kPlain) target = "http://" + origin + "/big";
  if (path == Path::kConnect) {
    Check(!net::WriteAll(conn, net::AsBytes("CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n")),
          "CONNECT");
    Check(ReadHead(conn).empty(), "CONNECT answer");
  }
  Check(!net::WriteAll(conn, net::AsBytes("GET " + target + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n")), "GET");
  size_t got = ReadHead(conn).size();
  std::vector<uint8_t> buf(kChunk);
  while (got < kTransfer) {
    auto r = conn.Read(buf);
    got += r.n;
    Check(!r.err, "body: " + r.err.Text());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)conn.Close();
  return {static_cast<double>(kTransfer) / (1 << 20) / secs, bench::SelfCpu() - cpu_start};
}

void Report(const char* name, const Figures& f, const Figures& straight) {
  std::printf("bench: %s %.0f MiB/s baseline %.0f ratio %.2f\n", name, f.mibs, straight.mibs, f.mibs / straight.mibs);
  std::printf("bench: %s_cpu %.2f s baseline %.2f ratio %.2f lower-is-better\n", name, f.cpu, straight.cpu,
              f.cpu / straight.cpu);
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  bench::BulkOrigin origin(kTransfer);
  fixtures::ChainProxy proxy;
  // The best round of each path, taken in turns so that a busy moment of
  // the machine hits them alike.
  Figures best[3];
  for (int round = 0; round < kRounds; ++round) {
    for (Path p : {Path::kStraight, Path::kPlain, Path::kConnect}) {
      Figures f = Download(p, origin.address(), proxy.http_address());
      Figures& b = best[static_cast<int>(p)];
      b.mibs = std::max(b.mibs, f.mibs);
      b.cpu = round == 0 ? f.cpu : std::min(b.cpu, f.cpu);
    }
  }
  Report("http_proxy_plain_1GiB", best[1], best[0]);
  Report("http_proxy_connect_1GiB", best[2], best[0]);
  return 0;
}
