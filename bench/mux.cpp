// Throughput of the stream multiplexer over loopback TCP: one stream, and
// 100 streams at once, beside a straight loopback transfer in the same run.
// The three run in turns, a few rounds each, and each figure is its best
// round, so a busy moment of the machine does not favour one of them.
// Beside the speed (MB/s of payload) goes the processor time the whole
// process spent per GiB, which a loaded machine disturbs far less.
//
// First, the memory a client session holds while one of four streams has a
// reader that stopped and the peer keeps sending: the peak resident memory
// above the idle session, beside its target.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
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
  (void)r.SetReadDeadline(After(60s));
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
  // The receiving threads compete for the processor with the rest of the
  // run: they may fall far behind for a moment, which the unread cap would
  // punish with a reset. This measures the speed of moving bytes instead.
  mux::Options opts;
  opts.max_unread = per_stream;
  auto client = mux::NewClient(p.client);
  auto server = mux::NewServer(p.server, opts);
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

// Resident memory now (VmRSS) or at its peak (VmHWM), in KiB.
long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

constexpr int kStalledStreams = 4;
constexpr size_t kStalledTotal = size_t{2} << 30;
constexpr long kStalledTargetMiB = 32;

// The peer of the stalled-reader run, in a process of its own so that its
// memory stays out of the figure: accepts the four streams and sends a
// quarter of the total on each.
[[noreturn]] void StalledPeer(net::TcpListener& l) {
  auto c = l.Accept();
  if (!c) _exit(1);
  auto server = mux::NewServer(*c);
  std::vector<std::thread> senders;
  for (int i = 0; i < kStalledStreams; ++i) {
    auto s = server->Accept(After(30s));
    if (!s) _exit(1);
    senders.emplace_back([s = *s] {
      // "open" came with the stream; "go" once the client has measured.
      uint8_t word[6];
      (void)s->SetReadDeadline(After(60s));
      if (net::ReadFull(*s, word)) _exit(1);
      Send(*s, kStalledTotal / kStalledStreams);
      (void)s->Close();
    });
  }
  for (auto& t : senders) t.join();
  // Until the client has seen the end and closes the session.
  while (server->Accept()) {
  }
  _exit(0);
}

struct StalledFigures {
  double idle_mib = 0, peak_mib = 0;
  int reset = 0;  // streams that ended with an error
  bool ok = false;
};

// Must run before the process has started any thread: it forks the peer.
StalledFigures StalledReader() {
  StalledFigures f;
  auto l = net::ListenTcp("127.0.0.1:0");
  if (!l) return f;
  pid_t pid = fork();
  if (pid < 0) return f;
  if (pid == 0) StalledPeer(**l);
  // The listener stays open here until the peer is gone: closing it shuts
  // the socket down in both processes.
  auto conn = net::DialTcp("127.0.0.1:" + std::to_string((*l)->LocalAddr().port), 5s);
  if (conn) {
    auto client = mux::NewClient(*conn);
    std::vector<mux::StreamPtr> streams;
    for (int i = 0; i < kStalledStreams; ++i) {
      auto s = client->OpenStream();
      if (!s || (*s)->Write(net::AsBytes("open")).err) break;
      streams.push_back(*s);
    }
    if (streams.size() == kStalledStreams) {
      std::this_thread::sleep_for(200ms);
      f.idle_mib = StatusKiB("VmRSS") / 1024.0;
      // Restart the peak from here.
      std::ofstream("/proc/self/clear_refs") << "5";
      std::atomic<int> reset{0};
      std::vector<std::thread> readers;
      // The last stream's reader has stopped; the others read to the end.
      for (int i = 0; i + 1 < kStalledStreams; ++i) {
        readers.emplace_back([&, s = streams[i]] {
          std::vector<uint8_t> buf(kChunk);
          (void)s->SetReadDeadline(After(120s));
          for (;;) {
            auto r = s->Read(buf);
            if (r.err) {
              if (!IsEof(r.err)) ++reset;
              break;
            }
          }
        });
      }
      for (auto& s : streams) s->Write(net::AsBytes("go"));
      for (auto& t : readers) t.join();
      // The stopped stream was reset: its read fails at once.
      uint8_t one;
      (void)streams.back()->SetReadDeadline(After(5s));
      auto last = streams.back()->Read({&one, 1});
      if (last.err && !IsEof(last.err) && !last.err.Timeout()) ++reset;
      f.reset = reset;
      f.peak_mib = StatusKiB("VmHWM") / 1024.0;
      f.ok = true;
    }
    (void)client->Close();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  f.ok = f.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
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
  const StalledFigures stalled = StalledReader();
  if (!stalled.ok) {
    std::printf("stalled reader: the run failed\n");
  } else {
    const double above = stalled.peak_mib - stalled.idle_mib;
    std::printf("stalled reader: idle %.1f MiB, peak %.1f MiB while the peer sent %zu MiB over %d streams, %d reset\n",
                stalled.idle_mib, stalled.peak_mib, kStalledTotal >> 20, kStalledStreams, stalled.reset);
    std::printf("bench: mux_stalled_reader_rss %.1f MiB baseline %ld ratio %.3f lower-is-better\n", above,
                kStalledTargetMiB, above / kStalledTargetMiB);
  }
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
