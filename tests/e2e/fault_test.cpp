// test-labels: slow ports
// Faults around the running client, loopback only and bounded in time: the
// tunnel server dropping its tunnels or frozen mid-transfer, a destination resetting
// mid-download, a local application that stops reading a tunnelled
// download, the control service's first front refusing, and the process
// killed while it writes its store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "base/json/codec.h"
#include "common/ctrl/path/proxy.h"
#include "common/utils/appdata/appdata.h"
#include "common/utils/crypto/default_keys.h"
#include "fixtures/client_program.h"

namespace qv::fixtures {
namespace {

using namespace std::chrono_literals;

// An HTTP destination that answers every request with a body announced as
// `announced` bytes, sends `sent` of them (a pause after each 64 KiB), then
// resets the connection or closes it.
class Download : public LoopbackServer {
 public:
  Download(size_t announced, size_t sent, bool reset, Duration pause = Duration::zero())
      : announced_(announced), sent_(sent), reset_(reset), pause_(pause) {
    Run();
  }
  ~Download() override { Stop(); }
  uint16_t port() const { return addr().port; }

 protected:
  void Serve(net::Conn& conn) override {
    std::string head;
    uint8_t b;
    while (!head.ends_with("\r\n\r\n") && head.size() < 8192) {
      if (conn.Read(std::span(&b, 1)).err) return;
      head += static_cast<char>(b);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced_) + "\r\n\r\n";
    if (net::WriteAll(conn, net::AsBytes(reply))) return;
    std::string chunk(64 << 10, 'd');
    for (size_t left = sent_; left > 0;) {
      size_t n = std::min(left, chunk.size());
      if (net::WriteAll(conn, std::span(reinterpret_cast<const uint8_t*>(chunk.data()), n))) return;
      left -= n;
      if (pause_ > Duration::zero()) std::this_thread::sleep_for(pause_);
    }
    if (reset_) {
      (void)conn.Abort();
    } else {
      (void)conn.Close();
    }
  }

 private:
  const size_t announced_, sent_;
  const bool reset_;
  const Duration pause_;
};

// curl's exit status and what it printed, for one download.
struct Fetch {
  int status = -1;
  std::string output;
};

Fetch CurlFetch(const std::vector<std::string>& proxy, const std::string& url, int max_seconds) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-m", std::to_string(max_seconds)};
  argv.insert(argv.end(), proxy.begin(), proxy.end());
  argv.push_back(url);
  auto r = platform::Run(argv, {.stderr_to = platform::RunOptions::Stderr::kCapture, .search_path = true});
  if (!r) return {-1, r.error().Text()};
  auto* exit = r->exit.As<platform::ExitError>();
  return {exit ? exit->status() : 0, r->output};
}

const std::vector<std::string> kViaHttp = {"-x", "http://127.0.0.1:19180"};
const std::vector<std::string> kViaSocks = {"--socks5-hostname", "127.0.0.1:19181"};

long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

class Faults : public ClientProgram {
 protected:
  void SetUp() override {
    client_ = Start();
    ASSERT_TRUE(client_);
    ASSERT_TRUE(Connected()) << client_->Stdout();
  }
  std::string Url(std::string_view host, uint16_t port, std::string_view path) const {
    return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  }
  std::unique_ptr<ChildProcess> client_;
};

// The tunnel server ends its tunnels in the middle of a download: the
// download ends with an error within its deadline (never taken for whole),
// and the next tunnelled requests get a new tunnel.
TEST_F(Faults, TunnelDroppedMidTransfer) {
  Download slow(256 << 20, 256 << 20, false, 2ms);
  for (const auto& via : {kViaHttp, kViaSocks}) {
    SCOPED_TRACE(via[0]);
    int logins = proxy_.Stats(kProxy).logins;
    auto fetch = std::async(std::launch::async, [&] { return CurlFetch(via, Url(kTunnelled, slow.port(), "/big"), 30); });
    std::this_thread::sleep_for(1s);
    const TimePoint dropped = Clock::now();
    proxy_.DropTunnels(kProxy);
    ASSERT_EQ(fetch.wait_for(20s), std::future_status::ready);
    Fetch f = fetch.get();
    std::printf("fault: download ended %.2f s after the tunnel dropped: curl %d %s", 
                std::chrono::duration<double>(Clock::now() - dropped).count(), f.status, f.output.c_str());
    EXPECT_NE(f.status, 0) << "a cut download taken for whole";
    EXPECT_NE(f.status, 28) << "the download hung until curl's time-out";
    EXPECT_TRUE(Eventually([&] { return Curl(via, Site(kTunnelled, "/after")) == Expected("/after"); }));
    EXPECT_GT(proxy_.Stats(kProxy).logins, logins);
  }
}

// A destination resetting mid-download: the application sees a reset, not a
// clean end, direct and through the tunnel, through either proxy. One path
// cannot tell: a raw stream through the tunnel, since the multiplexer hands
// its streams' readers a peer's reset as the end of the stream; there the
// application sees the connection closed early.
TEST_F(Faults, DestinationResetReachesTheApplication) {
  Download resetting(4 << 20, 1 << 20, true);
  // curl's 56: a failure receiving data (the reset); 18: a clean end before
  // the announced length.
  struct Case {
    const std::vector<std::string>& via;
    const char* host;
    std::vector<int> statuses;
  } cases[] = {
      {kViaHttp, "127.0.0.1", {56}},
      {kViaHttp, kTunnelled, {56}},
      {kViaSocks, "127.0.0.1", {56}},
      {kViaSocks, kTunnelled, {56, 18}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.via[0] + " " + tc.host);
    Fetch f = CurlFetch(tc.via, Url(tc.host, resetting.port(), "/reset"), 20);
    EXPECT_NE(std::find(tc.statuses.begin(), tc.statuses.end(), f.status), tc.statuses.end()) << f.output;
  }
  // A clean end before the announced length stays a clean end.
  Download short_body(4 << 20, 1 << 20, false);
  Fetch f = CurlFetch(kViaSocks, Url("127.0.0.1", short_body.port(), "/short"), 20);
  EXPECT_EQ(f.status, 18) << f.output;
}

// A local application that stops reading a tunnelled download: the client's
// memory stays bounded and other tunnelled streams keep flowing.
TEST_F(Faults, StalledReaderStaysBounded) {
  Download endless(1ull << 30, 1ull << 30, false);
  const long before = RssKib(client_->pid());
  // The raw request through the SOCKS5 proxy, by name, so it is tunnelled.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(19181);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int small = 16 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req("\x05\x01\x00\x05\x01\x00\x03", 7);
  req += static_cast<char>(std::strlen(kTunnelled));
  req += kTunnelled;
  req += static_cast<char>(endless.port() >> 8);
  req += static_cast<char>(endless.port() & 0xff);
  req += "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Nothing more is read from fd: the download backs up into the client.
  long peak = before;
  int flowing = 0;
  for (int i = 0; i < 10; ++i) {
    flowing += Curl(kViaSocks, Site(kTunnelled, "/other-" + std::to_string(i))) == Expected("/other-" + std::to_string(i));
    peak = std::max(peak, RssKib(client_->pid()));
    std::this_thread::sleep_for(300ms);
  }
  ::close(fd);
  std::printf("fault: stalled reader: rss %ld KiB before, %ld KiB at most; %d of 10 other streams served\n", before,
              peak, flowing);
  EXPECT_EQ(flowing, 10);
  EXPECT_LT(peak, before + 64 * 1024);
}

// Killed at random moments while it writes its store (every state change
// rewrites the file): the file left is always a whole store.
TEST_F(Faults, StoreWholeAfterKillMidWrite) {
  std::string store;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (e.path().filename() == appdata::FileName()) store = e.path().string();
  }
  ASSERT_FALSE(store.empty()) << "no store file";
  const std::string folder = std::filesystem::path(store).parent_path().string();
  const appdata::Keys keys{std::string(crypto::kDefaultStoreDigestKey), std::string(crypto::kDefaultStoreDataKey)};
  std::mt19937 rng(28);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // A start rewrites the store (registration, settings) within its first
    // moments: the kill lands somewhere in them.
    client_->Kill(Duration::zero());
    client_ = Start();
    ASSERT_TRUE(client_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 700));
    ::kill(client_->pid(), SIGKILL);
    ASSERT_TRUE(client_->Wait(10s));
    appdata::AppData db(folder, keys);
    EXPECT_FALSE(db.Load()) << "a torn store file";
    EXPECT_EQ(db.GetVersion(), appdata::kVersion);
    std::filesystem::remove(tmp() + "/quendarvale-release-pid-lock");
  }
  client_ = Start();
  ASSERT_TRUE(client_);
  EXPECT_TRUE(Connected());
}

// A burst of page loads while the control service takes connections and
// never answers: every load gets its answer within one control time-out
// (60 s). The sharing QR code, which asks the service, falls back to the
// download page then; the pages answer whatever their templates allow.
TEST_F(Faults, DashboardBurstWhileServiceBlackHoled) {
  for (const char* path : {"/director/global/config", "/director/latest_qrcode_url", "/director/latest_version"}) {
    control_->On(path, Reply::Close().After(10min));
  }
  std::string base = ReadBytes(tmp() + "/quendarvale-release");
  ASSERT_TRUE(base.starts_with("http://localhost:")) << base;
  constexpr int kLoads = 40;
  const char* const kPages[] = {"connect", "settings", "language", "client/qrcode"};
  const TimePoint start = Clock::now();
  std::vector<std::future<Fetch>> loads;
  for (int i = 0; i < kLoads; ++i) {
    loads.push_back(std::async(std::launch::async, [&base, page = kPages[i % 4]] {
      auto r = platform::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-m", "75", base + page},
                             {.stderr_to = platform::RunOptions::Stderr::kCapture, .search_path = true});
      return r ? Fetch{r->exit ? 1 : 0, r->output} : Fetch{-1, r.error().Text()};
    }));
  }
  int answered = 0, qrcodes = 0;
  for (int i = 0; i < kLoads; ++i) {
    Fetch f = loads[i].get();
    answered += f.status == 0 && f.output.size() == 3 && f.output != "000";
    if (i % 4 == 3) {
      qrcodes += f.output == "200";
      EXPECT_EQ(f.output, "200") << "the QR code without the service";
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("fault: %d of %d page loads answered (%d QR codes) in %.1f s with the service black-holed\n", answered,
              kLoads, qrcodes, took);
  EXPECT_EQ(answered, kLoads);
  EXPECT_LT(took, 70.0);
}

// The tunnel server as a program of its own, frozen with SIGSTOP in the
// middle of a download: the download ends within the local proxy's
// per-operation time-out (30 s) rather than hanging, and once the server
// runs again a new tunnelled request is served.
class FrozenServer : public ClientProgram {
 protected:
  void SetUp() override {
    std::vector<std::string> argv = {std::string(QV_BINARY_DIR) + "/fake_proxy",
                                     "--ca-cert", quendarvale::kLocalCaCertFile,
                                     "--ca-key", quendarvale::kLocalCaKeyFile,
                                     "--list-out", dir_.File("servers.json"),
                                     "--dest", std::string(kTunnelled) + "=127.0.0.1",
                                     "--server", "frozen.quendarvale.test"};
    for (int i = 1; i <= 20; i++) {
      for (const char* kind : {"uc-", "dc-"}) {
        argv.push_back("--cookie");
        argv.push_back(kind + std::to_string(i));
      }
    }
    auto p = ChildProcess::Start(argv);
    ASSERT_TRUE(p) << p.error().Text();
    server_ = std::move(*p);
    ASSERT_TRUE(Eventually([&] { return server_->Stdout().find("fake_proxy serving") != std::string::npos; }))
        << server_->Stderr();
    path::ServerListReply list;
    ASSERT_FALSE(json::Decode(ReadBytes(dir_.File("servers.json")), list));
    ASSERT_TRUE(list.Servers && !list.Servers->empty());
    control_->ServeServerList(*list.Servers);
    client_ = Start();
    ASSERT_TRUE(client_);
    ASSERT_TRUE(Connected()) << client_->Stdout();
  }
  void TearDown() override {
    if (server_) ::kill(server_->pid(), SIGCONT);
  }
  std::unique_ptr<ChildProcess> server_, client_;
};

TEST_F(FrozenServer, ConnectionsEndWithinTheirDeadlines) {
  Download slow(256 << 20, 256 << 20, false, 2ms);
  const std::string url = "http://" + std::string(kTunnelled) + ":" + std::to_string(slow.port()) + "/big";
  for (const auto& via : {kViaSocks, kViaHttp}) {
    SCOPED_TRACE(via[0]);
    ASSERT_EQ(Curl(via, Site(kTunnelled, "/before")), Expected("/before"));
    auto fetch = std::async(std::launch::async, [&] { return CurlFetch(via, url, 90); });
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const TimePoint frozen = Clock::now();
    ASSERT_EQ(fetch.wait_for(60s), std::future_status::ready) << "the download outlived its deadline";
    Fetch f = fetch.get();
    const double took = std::chrono::duration<double>(Clock::now() - frozen).count();
    std::printf("fault: download ended %.1f s after the server froze: curl %d %s", took, f.status, f.output.c_str());
    EXPECT_NE(f.status, 0) << "a cut download taken for whole";
    EXPECT_NE(f.status, 28) << "ended by curl's own time-out";
    EXPECT_LT(took, 45.0);
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    EXPECT_TRUE(Eventually([&] { return Curl(via, Site(kTunnelled, "/thawed")) == Expected("/thawed"); }, 60s));
  }
}

// The control service's first front refuses connections: the next front
// serves the client.
class SecondFront : public ClientProgram {
 protected:
  SecondFront() : ClientProgram("127.0.0.1:28102") {}
};

TEST_F(SecondFront, FirstFrontRefusingNextOneUsed) {
  auto c = Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(Connected()) << c->Stdout();
  EXPECT_EQ(Curl(kViaHttp, Site(kTunnelled, "/front2")), Expected("/front2"));
}

}  // namespace
}  // namespace qv::fixtures
