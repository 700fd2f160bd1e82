// What the whole-path benchmarks share: set-up checks, processor time,
// percentiles, the "bench:" lines, an HTTP origin of one large body, the
// fake proxy service as a program of its own, and short SOCKS5 connections.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/codec.h"
#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "common/ctrl/path/proxy.h"
#include "common/socks/dialer.h"
#include "common/socks/message.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"

namespace qv::bench {

using namespace std::chrono_literals;

inline void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: setup failed: %s\n", what.c_str());
    std::exit(1);
  }
}

inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of this process, all threads.
inline double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc.
inline double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double Percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// One figure beside its baseline; a cost says lower-is-better.
inline void Print(const char* name, double value, const char* unit, double baseline, bool lower_is_better = false) {
  std::printf("bench: %s %.3f %s baseline %.3f ratio %.3f%s\n", name, value, unit, baseline, value / baseline,
              lower_is_better ? " lower-is-better" : "");
}

// Reads up to the end of a message head; returns the bytes read beyond it.
inline std::string ReadHead(net::Conn& c) {
  std::string got;
  uint8_t buf[4096];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    auto r = c.Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    Check(!r.err, "reading a head: " + r.err.Text());
  }
  return got.substr(end + 4);
}

// Sends a GET of target (Host: authority) on conn and reads size bytes of
// body, within two minutes; the error that cut it short.
inline Error GetBody(net::Conn& conn, const std::string& target, const std::string& authority, size_t size) {
  (void)conn.SetDeadline(After(120s));
  if (auto w = net::WriteAll(conn, net::AsBytes("GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"))) {
    return w;
  }
  size_t got = ReadHead(conn).size();
  std::vector<uint8_t> buf(256 * 1024);
  while (got < size) {
    auto r = conn.Read(buf);
    got += r.n;
    if (r.err) return r.err;
  }
  return {};
}

// Answers every GET with size bytes and a Content-Length.
class BulkOrigin {
 public:
  static constexpr size_t kChunk = 256 * 1024;

  explicit BulkOrigin(size_t size) : size_(size), ln_(*net::ListenTcp("127.0.0.1:0")) {
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::thread([conn = *c, size = size_] {
          ReadHead(*conn);
          std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
          if (net::WriteAll(*conn, net::AsBytes(head))) return;
          std::vector<uint8_t> buf(kChunk, 0x5a);
          for (size_t sent = 0; sent < size; sent += kChunk) {
            if (net::WriteAll(*conn, std::span(buf).first(std::min(kChunk, size - sent)))) return;
          }
          uint8_t rest[64];
          conn->Read(rest);
          (void)conn->Close();
        }).detach();
      }
    });
  }
  ~BulkOrigin() {
    (void)ln_->Close();
    accept_.join();
  }
  BulkOrigin(const BulkOrigin&) = delete;
  BulkOrigin& operator=(const BulkOrigin&) = delete;

  std::string address() const { return ln_->LocalAddr().String(); }
  uint16_t port() const { return ln_->LocalAddr().port; }

 private:
  const size_t size_;
  std::shared_ptr<net::TcpListener> ln_;
  std::thread accept_;
};

// The fake proxy service (the fake_proxy program), with its server list and
// the CA of its certificates.
struct ProxyProcess {
  fixtures::TempDir tmp{"bench-proxy"};
  std::unique_ptr<fixtures::ChildProcess> proc;
  std::vector<path::ProxyInfo> servers;
  std::shared_ptr<const net::CertPool> pool;
  std::string pem;

  // args: its --cookie, --dest and --server options.
  explicit ProxyProcess(std::vector<std::string> args) {
    const std::string list = tmp.File("list.json"), ca = tmp.File("ca.pem");
    std::vector<std::string> argv = {std::string(QV_BINARY_DIR) + "/fake_proxy", "--ca-out", ca, "--list-out", list};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = fixtures::ChildProcess::Start(argv);
    Check(p.has_value(), "start fake_proxy");
    proc = std::move(*p);
    const auto end = Clock::now() + 20s;
    while (proc->Stdout().find("serving") == std::string::npos) {
      Check(Clock::now() < end && proc->Running(), "fake_proxy did not start: " + proc->Stderr());
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(list);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    path::ServerListReply reply;
    Check(!json::Decode(text, reply) && reply.Servers, "server list");
    servers = *reply.Servers;
    std::ifstream ca_in(ca);
    pem.assign(std::istreambuf_iterator<char>(ca_in), {});
    auto roots = net::CertPool::FromPem(pem);
    Check(roots.has_value(), "CA");
    pool = *roots;
  }
};

// A SOCKS5 CONNECT through server, answered with success.
inline socks::SocksConnPtr OpenSocks(const std::string& server, uint8_t type, const std::string& host,
                                     uint16_t port) {
  socks::SocksDialer dialer{.Timeout = 10s};
  auto c = dialer.Dial(server);
  Check(c.has_value(), "socks dial");
  Check(!socks::WriteSocksRequest(**c, {socks::kCmdConnect, type, host, port}).err, "socks request");
  auto reply = socks::ReadSocksReply(**c);
  Check(reply && reply->Rep == socks::kRepSuccess, "socks reply");
  return *c;
}

// Set-up times in microseconds of n sequential connections through server
// (connect, negotiation, request, reply), sorted.
inline std::vector<double> SocksSetUps(int n, const std::string& server, uint8_t type, const std::string& host,
                                       uint16_t port) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto c = OpenSocks(server, type, host, port);
    us.push_back(Seconds(Clock::now() - start) * 1e6);
    (void)c->Close();
  }
  std::sort(us.begin(), us.end());
  return us;
}

// The same for several servers compared with each other, n set-ups each,
// taken in turns of block set-ups per server: a busy moment of the machine
// then hits them alike, where one server's whole series after another's
// would each see a different moment.
inline std::vector<std::vector<double>> SocksSetUpsInTurns(int n, int block, const std::vector<std::string>& servers,
                                                           uint8_t type, const std::string& host, uint16_t port) {
  std::vector<std::vector<double>> us(servers.size());
  for (int done = 0; done < n; done += block) {
    for (size_t s = 0; s < servers.size(); ++s) {
      auto part = SocksSetUps(std::min(block, n - done), servers[s], type, host, port);
      us[s].insert(us[s].end(), part.begin(), part.end());
    }
  }
  for (auto& u : us) std::sort(u.begin(), u.end());
  return us;
}

}  // namespace qv::bench
