// Throughput of the stream multiplexer over loopback TCP: one stream, and
// 100 streams at once, beside a straight loopback transfer in the same run.
// The three run in turns, a few rounds each, and each figure is its best
// round (in MB/s of payload), so a busy moment of the machine does not
// favour one of them.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/mux/client.h"
#include "common/mux/server.h"
#include "fixtures/tcp_pair.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 64 << 10;  // what a relay moves per call
constexpr int kRounds = 5;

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

double MBps(size_t bytes, Duration d) { return bytes / 1e6 / std::chrono::duration<double>(d).count(); }

double Straight(size_t total) {
  auto p = fixtures::MakeTcpPair();
  if (!p.client) return 0;
  auto start = Clock::now();
  std::thread w([&] { Send(*p.client, total); });
  bool ok = Drain(*p.server, total);
  w.join();
  return ok ? MBps(total, Clock::now() - start) : 0;
}

double Streams(int streams, size_t per_stream) {
  auto p = fixtures::MakeTcpPair();
  if (!p.client) return 0;
  auto client = mux::NewClient(p.client);
  auto server = mux::NewServer(p.server);
  std::atomic<int> failed{0};
  auto start = Clock::now();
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
  auto took = Clock::now() - start;
  return failed ? 0 : MBps(streams * per_stream, took);
}

void Report(const char* name, double value, double baseline) {
  std::printf("bench: %s %.0f MB/s baseline %.0f ratio %.3f\n", name, value, baseline,
              baseline > 0 ? value / baseline : 0);
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  constexpr size_t kTotal = size_t{512} << 20;
  double straight = 0, one = 0, many = 0;
  for (int i = 0; i < kRounds; ++i) {
    straight = std::max(straight, Straight(kTotal));
    one = std::max(one, Streams(1, kTotal));
    many = std::max(many, Streams(100, kTotal / 100));
  }
  std::printf("loopback straight %.0f MB/s, one stream %.0f MB/s, 100 streams %.0f MB/s\n", straight, one, many);
  Report("mux_one_stream", one, straight);
  Report("mux_100_streams", many, straight);
  return 0;
}
