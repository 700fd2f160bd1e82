// The time of a request answered by two small writes 5 ms apart, through
// the SOCKS5 server (direct handler) and through the local HTTP proxy (the
// chain over that SOCKS5 server), beside the same exchange straight to the
// origin, in the same run. A relay that holds the second write back for a
// delayed ACK shows as about 40 ms on top of the 5 ms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/proxy_stack.h"
#include "fixtures/two_writes.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using fixtures::TwoWritePath;

constexpr int kRounds = 10;
constexpr int kExchangesPerRound = 30;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: setup failed: %s\n", what.c_str());
    std::exit(1);
  }
}

double Percentile(std::vector<double> ms, double p) {
  std::sort(ms.begin(), ms.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(i, ms.size() - 1)];
}

void Report(const char* path, const std::vector<double>& ms, const std::vector<double>& straight) {
  for (auto [label, p] : {std::pair{"p50", 0.5}, std::pair{"p99", 0.99}}) {
    double v = Percentile(ms, p), base = Percentile(straight, p);
    std::printf("bench: socks_small_write_latency_%s_%s %.2f ms baseline %.2f ratio %.2f lower-is-better\n", path,
                label, v, base, v / base);
  }
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  fixtures::TwoWriteOrigin origin(5ms);
  fixtures::ChainProxy proxy;
  const TwoWritePath paths[] = {TwoWritePath::kStraight, TwoWritePath::kSocks, TwoWritePath::kHttpProxy};
  std::vector<double> ms[3];
  // Rounds in turns, each on a fresh connection, so that a busy moment of
  // the machine hits every path alike.
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string via = paths[i] == TwoWritePath::kSocks ? proxy.socks_address() : proxy.http_address();
      auto client = fixtures::TwoWriteClient::Open(paths[i], origin.address(), via);
      Check(client.has_value(), "connect");
      for (int n = 0; n < kExchangesPerRound; ++n) {
        auto d = client->Exchange();
        Check(d.has_value(), "exchange: " + (d ? std::string() : d.error().Text()));
        ms[i].push_back(std::chrono::duration<double, std::milli>(d->total).count());
      }
      client->Close();
    }
  }
  Report("socks5", ms[1], ms[0]);
  Report("http_proxy", ms[2], ms[0]);
  return 0;
}
