// The client program (quendarvale-local, on the local profile's fixed
// loopback ports, against the fixtures) beside the peers set up by
// scripts/setup, all on loopback and in the same run:
//  - vs_microsocks_conn_rate: short connections per second, 32 clients at
//    once, through the SOCKS5 proxy to a loopback destination, direct;
//  - vs_microsocks_connect_p50: sequential set-up time (connect, greeting,
//    request, reply), the two proxies taking turns of 50, lower is better;
//  - vs_microsocks_idle_rss: resident memory of the proxy's process per
//    idle relayed connection with 1000 open, lower is better;
//  - vs_ss_tunnel_1GiB: a 1 GiB download through the tunnel with SOCKS5 in
//    front, against ss-local -> ss-server, aes-256-gcm both;
//  - vs_ss_tunnel_cpu: processor seconds per GiB of the client's process
//    (quendarvale-local, ss-local), lower is better;
//  - socks_direct_1GiB, http_direct_1GiB: the same download through the
//    proxies directly, beside the straight download.
// With QV_BENCH_SOCKS_ONLY set in the environment the run ends after the
// vs_microsocks lines, for quick comparisons of the SOCKS5 server.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "client/quendarvale/local_profile.h"
#include "fixtures/fake_control.h"
#include "fixtures/fake_registry.h"
#include "fixtures/files.h"
#include "fixtures/recording_opener.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using bench::Check;
namespace fs = std::filesystem;

constexpr size_t kTransfer = size_t{1} << 30;
constexpr int kRounds = 2;
constexpr int kRateClients = 32;
constexpr int kRateConnections = 6400;
constexpr int kSetUps = 2000;
// Set-ups through one proxy before the other's turn.
constexpr int kSetUpTurn = 50;
constexpr int kIdleConns = 1000;
// On the client's built-in domain list: routed through the tunnel.
constexpr char kTunnelled[] = "google.com";
constexpr char kOurSocks[] = "127.0.0.1:19181";
constexpr char kOurHttp[] = "127.0.0.1:19180";
constexpr char kSsKey[] = "bench-key-of-the-peer";

// The programs started, ended at exit too: a failed set-up leaves through
// std::exit, past their owners' destructors.
std::vector<pid_t>& Children() {
  static auto* pids = new std::vector<pid_t>;
  return *pids;
}

void EndChildren() {
  for (pid_t pid : Children()) ::kill(-pid, SIGKILL);
}

uint16_t FreePort() {
  auto ln = net::ListenTcp("127.0.0.1:0");
  Check(ln.has_value(), "free port");
  uint16_t port = (*ln)->LocalAddr().port;
  (void)(*ln)->Close();
  return port;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Waits until something accepts on addr.
void WaitListening(const std::string& addr, fixtures::ChildProcess& p, const std::string& what) {
  for (const auto end = Clock::now() + 20s;;) {
    if (auto c = net::DialTcp(addr, 1s)) {
      (void)(*c)->Close();
      return;
    }
    Check(Clock::now() < end && p.Running(), what + " did not start: " + p.Stderr());
    std::this_thread::sleep_for(20ms);
  }
}

std::unique_ptr<fixtures::ChildProcess> StartPeer(std::vector<std::string> argv, const std::string& addr) {
  auto p = fixtures::ChildProcess::Start(argv);
  Check(p.has_value(), "start " + argv[0]);
  Children().push_back((*p)->pid());
  WaitListening(addr, **p, argv[0]);
  return std::move(*p);
}

long ProcessRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A destination that accepts and keeps its ends (hold) or closes them at
// once, in one thread.
class Sink {
 public:
  explicit Sink(bool hold) : hold_(hold), ln_(*net::ListenTcp("127.0.0.1:0")) {
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        if (!hold_) {
          (void)(*c)->Close();
          continue;
        }
        std::lock_guard lk(mu_);
        held_.push_back(*c);
      }
    });
  }
  ~Sink() {
    (void)ln_->Close();
    thread_.join();
    for (auto& c : held_) (void)c->Close();
  }
  uint16_t port() const { return ln_->LocalAddr().port; }
  size_t held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  const bool hold_;
  std::shared_ptr<net::TcpListener> ln_;
  std::mutex mu_;
  std::vector<net::ConnPtr> held_;
  std::thread thread_;
};

// Short connections per second through a SOCKS5 proxy, kRateClients at once.
double ConnRate(const std::string& proxy, uint16_t dest_port) {
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kRateClients; ++i) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < kRateConnections) {
        auto c = bench::OpenSocks(proxy, socks::kHostIPv4, "127.0.0.1", dest_port);
        (void)c->Close();
      }
    });
  }
  for (auto& t : clients) t.join();
  return kRateConnections / bench::Seconds(Clock::now() - start);
}

// Resident memory growth of pid per idle relayed connection.
double IdleRss(const std::string& proxy, pid_t pid) {
  Sink dest(true);
  std::vector<net::ConnPtr> held;
  // A few first, so one-time costs stay out.
  for (int i = 0; i < 8; ++i) held.push_back(bench::OpenSocks(proxy, socks::kHostIPv4, "127.0.0.1", dest.port()));
  std::this_thread::sleep_for(300ms);
  const long before = ProcessRssKiB(pid);
  for (int i = 0; i < kIdleConns; ++i) {
    auto c = bench::OpenSocks(proxy, socks::kHostIPv4, "127.0.0.1", dest.port());
    Check(!net::WriteAll(*c, net::AsBytes("hello")), "write through relay");
    held.push_back(c);
  }
  for (const auto end = Clock::now() + 10s; dest.held() < held.size() && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  const long after = ProcessRssKiB(pid);
  for (auto& c : held) (void)c->Close();
  return static_cast<double>(after - before) / kIdleConns;
}

struct Download {
  double mibs = 0, cpu = 0;  // cpu: seconds per GiB of the proxy's process; 0 for a failed one

  void KeepBest(const Download& d) {
    if (d.mibs == 0) return;
    cpu = mibs == 0 ? d.cpu : std::min(cpu, d.cpu);
    mibs = std::max(mibs, d.mibs);
  }
};

enum class Via { kStraight, kSocks, kHttp };

Download Get(Via via, const std::string& proxy, const std::string& host, const bench::BulkOrigin& origin,
             pid_t measured) {
  const double cpu0 = measured ? bench::ProcessCpu(measured) : bench::SelfCpu();
  const auto start = Clock::now();
  const std::string authority = host + ":" + std::to_string(origin.port());
  std::string target = "/big";
  net::ConnPtr conn;
  if (via == Via::kSocks) {
    const bool ip = host == "127.0.0.1";
    conn = bench::OpenSocks(proxy, ip ? socks::kHostIPv4 : socks::kHostDomain, host, origin.port());
  } else {
    auto c = net::DialTcp(via == Via::kStraight ? origin.address() : proxy, 5s);
    Check(c.has_value(), "dial");
    conn = *c;
    if (via == Via::kHttp) target = "http://" + authority + target;
  }
  if (Error err = bench::GetBody(*conn, target, authority, kTransfer)) {
    // The tunnel's multiplexer resets a stream whose reader falls 4 MiB
    // behind (it has no flow control); a busy machine may cause that. The
    // round counts for nothing.
    std::fprintf(stderr, "bench: download via %s cut short: %s\n", proxy.c_str(), err.Text().c_str());
    return {};
  }
  const double secs = bench::Seconds(Clock::now() - start);
  (void)conn->Close();
  const double cpu = (measured ? bench::ProcessCpu(measured) : bench::SelfCpu()) - cpu0;
  const double gib = static_cast<double>(kTransfer) / (1 << 30);
  return {static_cast<double>(kTransfer) / (1 << 20) / secs, cpu / gib};
}

const fixtures::TestCa& LocalCa() {
  static const auto* ca = new fixtures::TestCa(fixtures::CertKey{
      fixtures::ReadBytes(quendarvale::kLocalCaCertFile), fixtures::ReadBytes(quendarvale::kLocalCaKeyFile)});
  return *ca;
}

// quendarvale-local against the fixtures (the fake proxy service as a
// program of its own, with certificates from the local profile's CA), in a
// home of its own, until its first tunnel is up.
struct OurProgram {
  fixtures::TempDir dir{"bench-program"};
  fixtures::RecordingOpener opener;
  bench::ProxyProcess proxy{ProxyArgs()};
  std::unique_ptr<fixtures::FakeControl> control;
  std::unique_ptr<fixtures::FakeRegistry> registry;
  std::unique_ptr<fixtures::ChildProcess> proc;

  static std::vector<std::string> ProxyArgs() {
    std::vector<std::string> args = {"--ca-cert", quendarvale::kLocalCaCertFile, "--ca-key",
                                     quendarvale::kLocalCaKeyFile, "--dest", std::string(kTunnelled) + "=127.0.0.1",
                                     "--server", "proxy1.quendarvale.test,cipher=AEAD_AES_256_GCM"};
    for (int i = 1; i <= 20; i++) {
      for (const char* kind : {"uc-", "dc-"}) {
        args.push_back("--cookie");
        args.push_back(kind + std::to_string(i));
      }
    }
    return args;
  }

  OurProgram() {
    Children().push_back(proxy.proc->pid());
    for (const char* d : {"home", "tmp"}) fs::create_directories(dir.File(d));
    fs::permissions(dir.File("tmp"), fs::perms::owner_all);
    fixtures::FakeControlOptions o;
    o.https = true;
    o.listen = "127.0.0.1:28101";
    o.service_host = "director.quendarvale.test";
    o.ca = &LocalCa();
    control = std::make_unique<fixtures::FakeControl>(o);
    registry = std::make_unique<fixtures::FakeRegistry>(*control);
    control->ServeServerList(proxy.servers);
    auto p = fixtures::ChildProcess::Start(
        {std::string(QV_BINARY_DIR) + "/quendarvale-local", "-cmd"},
        {.env = {"HOME=" + dir.File("home"), "TMPDIR=" + dir.File("tmp"), "APPDATA=" + dir.File("appdata"),
                 "XDG_CONFIG_HOME=" + dir.File("config"), "GSETTINGS_BACKEND=keyfile",
                 "PROCESSOR_ARCHITECTURE=AMD64"}});
    Check(p.has_value(), "start quendarvale-local");
    proc = std::move(*p);
    Children().push_back(proc->pid());
    const std::string log = dir.File("home") + "/quendarvale/quendarvale.log";
    for (const auto end = Clock::now() + 30s;
         fixtures::ReadBytes(log).find("Setting system proxy") == std::string::npos;) {
      Check(Clock::now() < end && proc->Running(), "quendarvale-local did not connect: " + proc->Stderr());
      std::this_thread::sleep_for(50ms);
    }
  }
  ~OurProgram() {
    proc.reset();
    control->Stop();
  }
};

}  // namespace
}  // namespace qv

namespace qv {
namespace {
int Run();
}  // namespace
}  // namespace qv

int main() {
  // A fixture that cannot start throws; the programs started go with it.
  try {
    return qv::Run();
  } catch (const std::exception& e) {
    qv::bench::Check(false, e.what());
  }
  return 1;
}

namespace qv {
namespace {

int Run() {
  signal(SIGPIPE, SIG_IGN);
  std::atexit(EndChildren);
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  OurProgram ours;
  const pid_t our_pid = ours.proc->pid();
  const std::string micro_addr = Loopback(FreePort());
  auto micro = StartPeer({"microsocks", "-i", "127.0.0.1", "-p", micro_addr.substr(10)}, micro_addr);
  const std::string ss_server_addr = Loopback(FreePort());
  auto ss_server = StartPeer({"ss-server", "-s", "127.0.0.1", "-p", ss_server_addr.substr(10), "-k", kSsKey, "-m",
                              "aes-256-gcm"},
                             ss_server_addr);
  const std::string ss_local_addr = Loopback(FreePort());
  auto ss_local = StartPeer({"ss-local", "-s", "127.0.0.1", "-p", ss_server_addr.substr(10), "-b", "127.0.0.1", "-l",
                             ss_local_addr.substr(10), "-k", kSsKey, "-m", "aes-256-gcm"},
                            ss_local_addr);

  {
    Sink dest(false);
    double our_rate = 0, micro_rate = 0;
    for (int round = 0; round < kRounds; ++round) {
      our_rate = std::max(our_rate, ConnRate(kOurSocks, dest.port()));
      micro_rate = std::max(micro_rate, ConnRate(micro_addr, dest.port()));
    }
    bench::Print("vs_microsocks_conn_rate", our_rate, "conn/s", micro_rate);

    const auto setups = bench::SocksSetUpsInTurns(kSetUps, kSetUpTurn, {kOurSocks, micro_addr}, socks::kHostIPv4,
                                                  "127.0.0.1", dest.port());
    bench::Print("vs_microsocks_connect_p50", bench::Percentile(setups[0], 0.5), "us",
                 bench::Percentile(setups[1], 0.5), true);
  }
  const double our_idle = IdleRss(kOurSocks, our_pid);
  const double micro_idle = IdleRss(micro_addr, micro->pid());
  bench::Print("vs_microsocks_idle_rss", our_idle, "KiB/conn", micro_idle, true);
  // The downloads take most of the run.
  if (std::getenv("QV_BENCH_SOCKS_ONLY")) return 0;

  // Downloads taken in turns, best of the rounds, so that a busy moment of
  // the machine hits them alike.
  struct Run {
    Via via;
    std::string proxy, host;
    pid_t measured;
  } runs[] = {
      {Via::kStraight, "", "127.0.0.1", 0},
      {Via::kSocks, kOurSocks, "127.0.0.1", our_pid},
      {Via::kHttp, kOurHttp, "127.0.0.1", our_pid},
      {Via::kSocks, kOurSocks, kTunnelled, our_pid},
      {Via::kSocks, ss_local_addr, "127.0.0.1", ss_local->pid()},
  };
  std::vector<Download> best(std::size(runs));
  {
    bench::BulkOrigin origin(kTransfer);
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < std::size(runs); ++i) {
        best[i].KeepBest(Get(runs[i].via, runs[i].proxy, runs[i].host, origin, runs[i].measured));
      }
    }
  }
  bench::Print("socks_direct_1GiB", best[1].mibs, "MiB/s", best[0].mibs);
  bench::Print("http_direct_1GiB", best[2].mibs, "MiB/s", best[0].mibs);
  bench::Print("vs_ss_tunnel_1GiB", best[3].mibs, "MiB/s", best[4].mibs);
  bench::Print("vs_ss_tunnel_cpu", best[3].cpu, "s/GiB", best[4].cpu, true);
  return 0;
}

}  // namespace
}  // namespace qv
