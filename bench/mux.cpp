// Throughput of the stream multiplexer over loopback TCP: one stream, and
// 100 streams at once, beside a straight loopback transfer in the same run.
// The three run in turns, a few rounds each, and each figure is its best
// round, so a busy moment of the machine does not favour one of them.
// Beside the speed (MB/s of payload) goes the processor time the whole
// process spent per GiB, which a loaded machine disturbs far less.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "common/mux/client.h"
#include "common/mux/server.h"
#include "fixtures/tcp_pair.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 64 << 10;  // what a relay moves per call
constexpr int kRounds = 7;

// Writes total bytes on w in relay-sized calls.
bool Send(net::Conn& w, size_t total) {
  std::vector<uint8_t> buf(kChunk, 0x5a);
  for (size_t sent = 0; sent < total; sent += kChunk) {
    if (net::WriteAll(w, std::span(buf).first(std::min(kChunk, total - sent)))) return false;
  }
  return true;
}

// Reads until total bytes have arrived.
bool Drain(net::Conn& r, size_t total) {
  std::vector<uint8_t> buf(kChunk);
  r.SetReadDeadline(After(60s));
  for (size_t got = 0; got < total;) {
    auto res = r.Read(buf);
    got += res.n;
    if (res.err && got < total) return false;
  }
  return true;
}

// The processor time of every thread of the process so far, in seconds.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Figures {
  double mbps = 0;
  double cpu_ms_per_gib = 0;
};

// Measures a transfer of total bytes that run() makes; nothing when it fails.
template <class Run>
Figures Measure(size_t total, Run run) {
  double cpu = CpuSeconds();
  auto start = Clock::now();
  if (!run()) return {};
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {total / 1e6 / secs, (CpuSeconds() - cpu) * 1e3 / (total / double(1 << 30))};
}

void KeepBest(Figures& best, const Figures& f) {
  if (f.mbps == 0) return;
  best.mbps = std::max(best.mbps, f.mbps);
  best.cpu_ms_per_gib = best.cpu_ms_per_gib == 0 ? f.cpu_ms_per_gib : std::min(best.cpu_ms_per_gib, f.cpu_ms_per_gib);
}

Figures Straight(size_t total) {
  auto p = fixtures::MakeTcpPair();
  if (!p.client) return {};
  return Measure(total, [&] {
    std::thread w([&] { Send(*p.client, total); });
    bool ok = Drain(*p.server, total);
    w.join();
    return ok;
  });
}

Figures Streams(int streams, size_t per_stream) {
  auto p = fixtures::MakeTcpPair();
  if (!p.client) return {};
  auto client = mux::NewClient(p.client);
  auto server = mux::NewServer(p.server);
  return Measure(streams * per_stream, [&] {
    std::atomic<int> failed{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < streams; ++i) {
      tasks.emplace_back([&] {
        auto s = client->OpenStream();
        if (!s || !Send(**s, per_stream)) ++failed;
      });
      tasks.emplace_back([&] {
        auto s = server->Accept(After(30s));
        if (!s || !Drain(**s, per_stream)) ++failed;
      });
    }
    for (auto& t : tasks) t.join();
    return failed == 0;
  });
}

void Report(const char* name, const Figures& f, const Figures& straight) {
  std::printf("bench: %s %.0f MB/s baseline %.0f ratio %.3f\n", name, f.mbps, straight.mbps,
              straight.mbps > 0 ? f.mbps / straight.mbps : 0);
  std::printf("bench: %s_cpu %.0f ms/GiB baseline %.0f ratio %.3f lower-is-better\n", name, f.cpu_ms_per_gib,
              straight.cpu_ms_per_gib, straight.cpu_ms_per_gib > 0 ? f.cpu_ms_per_gib / straight.cpu_ms_per_gib : 0);
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  constexpr size_t kTotal = size_t{512} << 20;
  Figures straight, one, many;
  for (int i = 0; i < kRounds; ++i) {
    KeepBest(straight, Straight(kTotal));
    KeepBest(one, Streams(1, kTotal));
    KeepBest(many, Streams(100, kTotal / 100));
  }
  std::printf("loopback straight %.0f MB/s %.0f ms/GiB, one stream %.0f MB/s %.0f ms/GiB, 100 streams %.0f MB/s %.0f ms/GiB\n",
              straight.mbps, straight.cpu_ms_per_gib, one.mbps, one.cpu_ms_per_gib, many.mbps, many.cpu_ms_per_gib);
  Report("mux_one_stream", one, straight);
  Report("mux_100_streams", many, straight);
  return 0;
}
