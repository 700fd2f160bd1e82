// test-labels: slow ports
// The running client under load, loopback only, every run bounded in count
// and time: thousands of idle and active connections through each proxy,
// descriptor exhaustion, and slow-header clients on the HTTP proxy. Each
// case prints its figures (connections, threads, descriptors, resident
// memory, recovery times) as "load:" lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/client_program.h"

namespace qv::fixtures {
namespace {

using namespace std::chrono_literals;

// A sanitizer's build of the client keeps freed memory in quarantine (so
// its resident memory does not come back), and its run-time checks need
// descriptors of their own (so it cannot run out of them cleanly).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint16_t kHttpPort = 19180;
constexpr uint16_t kSocksPort = 19181;

// What a process holds, from /proc.
struct Usage {
  int threads = 0;
  int fds = 0;
  long rss_kib = 0;
  double cpu_s = 0;  // user and system time so far
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return u;
}

void Report(std::string_view what, const Usage& u) {
  std::printf("load: %-40s threads %5d fds %6d rss %7ld KiB\n", std::string(what).c_str(), u.threads, u.fds,
              u.rss_kib);
  std::fflush(stdout);
}

// Many loopback connections driven by one poll loop in the test's thread.
class Swarm {
 public:
  ~Swarm() { Close(); }

  // Opens n connections to 127.0.0.1:port; the number that connected.
  size_t Open(uint16_t port, size_t n, Duration within) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<size_t> pending;
    for (size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      c_.push_back({fd});
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
          c_.back().ended = true;
          continue;
        }
        pending.push_back(c_.size() - 1);
      }
    }
    const TimePoint end = Clock::now() + within;
    while (!pending.empty() && Clock::now() < end) {
      std::vector<pollfd> p;
      for (size_t i : pending) p.push_back({c_[i].fd, POLLOUT, 0});
      ::poll(p.data(), p.size(), 100);
      std::vector<size_t> still;
      for (size_t k = 0; k < p.size(); ++k) {
        if (!p[k].revents) {
          still.push_back(pending[k]);
          continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(p[k].fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) c_[pending[k]].ended = true;
      }
      pending.swap(still);
    }
    for (size_t i : pending) c_[i].ended = true;
    size_t ok = 0;
    for (const auto& c : c_) ok += !c.ended;
    return ok;
  }

  // Sends out(i) on connection i, then reads until it holds want bytes (0:
  // until the peer ends it) or the time is up.
  void Exchange(const std::function<std::string(size_t)>& out, size_t want, Duration within) {
    for (size_t i = 0; i < c_.size(); ++i) {
      c_[i].out = out(i);
      c_[i].sent = 0;
    }
    Drive(want, Clock::now() + within);
  }

  // Sends bytes on every open connection that still takes them; reads
  // what arrives; the number of connections the peer has ended.
  size_t Trickle(std::string_view bytes) {
    for (auto& c : c_) {
      if (!c.ended) c.out.append(bytes);
    }
    Drive(SIZE_MAX, Clock::now() + 10ms);
    return Ended();
  }

  size_t Ended() const {
    size_t n = 0;
    for (const auto& c : c_) n += c.ended;
    return n;
  }
  size_t size() const { return c_.size(); }
  const std::string& answer(size_t i) const { return c_[i].in; }

  void Close() {
    for (auto& c : c_) ::close(c.fd);
    c_.clear();
  }

 private:
  struct Conn {
    int fd;
    std::string out{};
    size_t sent = 0;
    std::string in{};
    bool ended = false;
  };

  bool Done(const Conn& c, size_t want) const {
    return c.ended || (want != 0 && want != SIZE_MAX && c.in.size() >= want);
  }

  void Drive(size_t want, TimePoint end) {
    std::vector<pollfd> p;
    std::vector<size_t> idx;
    char buf[65536];
    for (;;) {
      p.clear();
      idx.clear();
      for (size_t i = 0; i < c_.size(); ++i) {
        const Conn& c = c_[i];
        if (Done(c, want)) continue;
        p.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0)), 0});
        idx.push_back(i);
      }
      if (p.empty()) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return;
      if (::poll(p.data(), p.size(), static_cast<int>(std::min<long>(left, 200))) <= 0) continue;
      for (size_t k = 0; k < p.size(); ++k) {
        Conn& c = c_[idx[k]];
        if (p[k].revents & POLLOUT) {
          ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) c.sent += static_cast<size_t>(n);
        }
        if (p[k].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            c.ended = true;
          }
        }
      }
    }
  }

  std::vector<Conn> c_;
};

std::string SocksConnect(uint16_t port) {
  std::string m("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  m += static_cast<char>(port >> 8);
  m += static_cast<char>(port & 0xff);
  return m;
}
// The SOCKS answers before the destination's bytes: method choice and reply.
constexpr size_t kSocksAnswer = 2 + 10;
constexpr std::string_view kConnectAnswer = "HTTP/1.0 200 OK\r\n\r\n";

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

class Load : public ClientProgram {
 protected:
  void SetUp() override {
    // The test holds both ends of every connection to its destinations.
    // 5000 connections are 10000 descriptors on each side.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 32768) {
      rlimit raised{32768, 32768};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 12000) GTEST_SKIP() << "needs 12000 descriptors, the limit is " << lim.rlim_cur;
    client_ = Start();
    ASSERT_TRUE(client_);
    ASSERT_TRUE(Connected()) << client_->Stdout();
    // The child's limit may be lower than the test's: give it the same.
    ASSERT_EQ(::prlimit(client_->pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
    ASSERT_TRUE(Warm());
    idle_ = UsageOf(client_->pid());
    Report("idle", idle_);
  }

  // One request through each proxy, so the lazily made pieces exist.
  bool Warm() {
    return Curl({"-x", "http://127.0.0.1:19180"}, Site("127.0.0.1", "/warm")) == Expected("/warm") &&
           Curl({"--socks5", "127.0.0.1:19181"}, Site("127.0.0.1", "/warm")) == Expected("/warm");
  }

  // Threads and descriptors back to their idle level (a few of each may
  // come and go with the client's own timers); the time it took.
  std::optional<Duration> BackToIdle(Duration within) {
    const TimePoint start = Clock::now();
    bool ok = Eventually(
        [&] {
          Usage u = UsageOf(client_->pid());
          return u.threads <= idle_.threads + 4 && u.fds <= idle_.fds + 4;
        },
        within);
    if (!ok) return std::nullopt;
    return Clock::now() - start;
  }

  // After the load: threads and descriptors back to idle, and memory within
  // a bound of it (thread stacks and buffers are given back).
  void ExpectRecovered() {
    auto back = BackToIdle(60s);
    ASSERT_TRUE(back) << "threads/descriptors stayed up";
    Usage after = UsageOf(client_->pid());
    Report("after", after);
    std::printf("load: back to idle in %.1f s\n", Seconds(*back));
    if (!kSanitized) EXPECT_LT(after.rss_kib, idle_.rss_kib + 128 * 1024);
  }

  static double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

  std::unique_ptr<ChildProcess> client_;
  Usage idle_;
};

// 5000 connections held idle on each proxy, past its cap of concurrent
// connections; then every one sends its request and every one is answered.
TEST_F(Load, IdleConnectionsThroughEachProxyAllServed) {
  constexpr size_t kConns = 5000;
  const uint16_t site = PortOf(site_.address());
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "HTTP");
    Swarm swarm;
    ASSERT_EQ(swarm.Open(socks ? kSocksPort : kHttpPort, kConns, 30s), kConns);
    std::this_thread::sleep_for(1s);
    Usage held = UsageOf(client_->pid());
    Report(socks ? "5000 idle held, SOCKS5" : "5000 idle held, HTTP", held);
    EXPECT_TRUE(client_->Running());
    const TimePoint start = Clock::now();
    swarm.Exchange(
        [&](size_t i) {
          std::string path = "/idle-" + std::to_string(i);
          std::string get = "GET " + (socks ? path : "http://127.0.0.1:" + std::to_string(site) + path) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site) + "\r\nConnection: close\r\n\r\n";
          return socks ? SocksConnect(site) + get : get;
        },
        0, 120s);
    size_t served = 0;
    for (size_t i = 0; i < swarm.size(); ++i) {
      served += swarm.answer(i).ends_with(Expected("/idle-" + std::to_string(i)));
    }
    std::printf("load: %zu of %zu idle connections served in %.1f s\n", served, kConns, Seconds(Clock::now() - start));
    EXPECT_EQ(served, kConns);
    swarm.Close();
    ExpectRecovered();
  }
}

// 2000 connections through each proxy moving 64 KiB each way at once, to
// an echo destination: every byte comes back, in order.
TEST_F(Load, ActiveConnectionsThroughEachProxy) {
  constexpr size_t kConns = 2000;
  constexpr size_t kBytes = 64 << 10;
  EchoServer echo;
  const uint16_t port = PortOf(echo.address());
  std::string payload(kBytes, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i * 7 % 26);
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "HTTP");
    const std::string head = socks ? SocksConnect(port)
                                   : "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(port) + "\r\n\r\n";
    const size_t answer_head = socks ? kSocksAnswer : kConnectAnswer.size();
    Swarm swarm;
    ASSERT_EQ(swarm.Open(socks ? kSocksPort : kHttpPort, kConns, 30s), kConns);
    const TimePoint start = Clock::now();
    swarm.Exchange([&](size_t) { return head + payload; }, answer_head + kBytes, 120s);
    Usage busy = UsageOf(client_->pid());
    size_t whole = 0;
    for (size_t i = 0; i < swarm.size(); ++i) {
      const std::string& a = swarm.answer(i);
      whole += a.size() == answer_head + kBytes && a.compare(answer_head, kBytes, payload) == 0 &&
               (socks || a.starts_with(kConnectAnswer));
    }
    std::printf("load: %zu of %zu active connections moved %zu KiB each way in %.1f s\n", whole, kConns, kBytes >> 10,
                Seconds(Clock::now() - start));
    Report(socks ? "2000 active, SOCKS5" : "2000 active, HTTP", busy);
    EXPECT_EQ(whole, kConns);
    swarm.Close();
    ExpectRecovered();
  }
}

// Out of descriptors: the accept loops back off (little CPU while the
// limit holds) and serve again as soon as descriptors are free.
TEST_F(Load, DescriptorExhaustionBacksOffAndRecovers) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' checks fail without descriptors";
  rlimit saved{};
  ASSERT_EQ(::prlimit(client_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(idle_.fds + 64);
  ASSERT_EQ(::prlimit(client_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  Swarm http, socks;
  ASSERT_EQ(http.Open(kHttpPort, 300, 30s), 300u);
  ASSERT_EQ(socks.Open(kSocksPort, 300, 30s), 300u);
  std::this_thread::sleep_for(500ms);
  Usage before = UsageOf(client_->pid());
  std::this_thread::sleep_for(3s);
  Usage during = UsageOf(client_->pid());
  Report("at the descriptor limit", during);
  const double cpu = during.cpu_s - before.cpu_s;
  std::printf("load: %.2f s of CPU in 3 s at the limit\n", cpu);
  EXPECT_LT(cpu, 1.0) << "accept loops spin at the limit";
  ASSERT_TRUE(client_->Running()) << client_->Stdout() << client_->Stderr();
  EXPECT_LE(during.fds, static_cast<int>(low.rlim_cur));

  http.Close();
  socks.Close();
  ASSERT_EQ(::prlimit(client_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  const TimePoint start = Clock::now();
  EXPECT_TRUE(Eventually([&] { return Warm(); }, 30s));
  std::printf("load: both proxies served again %.2f s after descriptors were freed\n",
              Seconds(Clock::now() - start));
  EXPECT_TRUE(BackToIdle(60s));
}

// 1000 clients that send their request head a byte at a time are cut by the
// HTTP proxy's header time-out (30 s), while the SOCKS5 proxy keeps serving.
TEST_F(Load, SlowHeadersCutWhileSocksServes) {
  constexpr size_t kConns = 1000;
  const std::string head = "GET " + Site("127.0.0.1", "/slow") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  Swarm slow;
  ASSERT_EQ(slow.Open(kHttpPort, kConns, 30s), kConns);
  const TimePoint start = Clock::now();
  size_t pos = 0, socks_ok = 0, socks_tries = 0;
  std::optional<Duration> all_cut;
  while (Clock::now() - start < 50s) {
    if (slow.Trickle(std::string_view(&head[pos % head.size()], 1)) == kConns) {
      all_cut = Clock::now() - start;
      break;
    }
    ++pos;
    if (pos % 8 == 0) {
      ++socks_tries;
      socks_ok += Curl({"--socks5", "127.0.0.1:19181"}, Site("127.0.0.1", "/meanwhile")) == Expected("/meanwhile");
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(all_cut) << slow.Ended() << " of " << kConns << " cut";
  std::printf("load: %zu slow-header clients cut after %.1f s; SOCKS5 served %zu of %zu meanwhile\n", kConns,
              Seconds(*all_cut), socks_ok, socks_tries);
  EXPECT_GE(*all_cut, 29s);
  EXPECT_LE(*all_cut, 40s);
  EXPECT_GT(socks_tries, 0u);
  EXPECT_EQ(socks_ok, socks_tries);
  slow.Close();
  EXPECT_TRUE(BackToIdle(60s));
}

}  // namespace
}  // namespace qv::fixtures
