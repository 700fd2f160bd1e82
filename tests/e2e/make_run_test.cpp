// test-labels: e2e ports
// What `make run` runs once it has built (scripts/run_local): the printed
// addresses work, and SIGTERM leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/net/tcp.h"
#include "fixtures/files.h"
#include "fixtures/process.h"
#include "fixtures/recording_opener.h"
#include "fixtures/temp_dir.h"
#include "platform/process.h"

namespace qv::fixtures {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One dial bounded to a second: a refusal and a time-out both count as not listening. The
// connection is closed at once, as only its success matters.
bool Listening(const std::string& addr) {
  auto c = net::DialTcp(addr, 1s);
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

TEST(MakeRun, PrintedAddressesServeAndTermStopsAll) {
  RecordingOpener opener;  // the client opens its dashboard: not in a real browser
  TempDir dir("make-run");
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "tmp");
  fs::permissions(dir.path() / "tmp", fs::perms::owner_all);
  // HOME, TMPDIR and the configuration directories all point into the test's own temporary
  // directory, so the run starts from empty state and its log can be found below.
  auto run = ChildProcess::Start(
      {std::string(QV_SOURCE_DIR) + "/scripts/run_local", QV_BINARY_DIR},
      {.env = {"HOME=" + dir.File("home"), "TMPDIR=" + dir.File("tmp"), "APPDATA=" + dir.File("appdata"),
               "XDG_CONFIG_HOME=" + dir.File("config"), "GSETTINGS_BACKEND=keyfile"}});
  ASSERT_TRUE(run) << run.error().Text();
  auto& p = **run;
  auto end = Clock::now() + 30s;
  // The "Ctrl-C" text marks the end of start-up. An early exit of the script ends the wait too, so
  // a failed start is reported without using up the 30 s.
  while (p.Stdout().find("Ctrl-C") == std::string::npos && p.Running() && Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  std::string out = p.Stdout();
  ASSERT_NE(out.find("Ctrl-C"), std::string::npos) << out << p.Stderr();

  std::istringstream lines(out);
  std::vector<std::string> got, tries;
  for (std::string line; std::getline(lines, line);) {
    got.push_back(line);
    if (line.starts_with("Try: ")) tries.push_back(line.substr(5));
  }
  // Guards the fixed indexes below: three address lines and two "Try: " lines make at least five.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "HTTP proxy: 127.0.0.1:19180");
  EXPECT_EQ(got[1], "SOCKS5 proxy: 127.0.0.1:19181");
  EXPECT_TRUE(got[2].starts_with("Dashboard: http://localhost:") && got[2].ends_with("/connect")) << got[2];
  ASSERT_EQ(tries.size(), 2u);
  for (const auto& t : tries) {
    // "curl -x http://127.0.0.1:19180 URL", run as printed (without a shell).
    std::istringstream words(t);
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    ASSERT_EQ(argv.size(), 4u) << t;
    // Inserted right after the program name, giving "curl -sS -m 10 -x PROXY URL": no progress
    // meter, errors still shown, and a stalled proxy fails after 10 s.
    argv.insert(argv.begin() + 1, {"-sS", "-m", "10"});
    auto r = platform::Run(argv, {.search_path = true});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->output.starts_with("hello from /")) << t << ": " << r->output;
  }

  // The launch event went to the local collector, which answered.
  std::string log = dir.File("home") + "/quendarvale/quendarvale.log";
  // Reads the log anew on each call, because the client is still writing it while the test polls.
  auto reported = [&] { return ReadBytes(log).find("report return:") != std::string::npos; };
  for (auto until = Clock::now() + 10s; !reported() && Clock::now() < until;) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(reported());
  EXPECT_EQ(ReadBytes(log).find("error to report google analytics event"), std::string::npos);

  ::kill(p.pid(), SIGTERM);
  // An empty result fails this comparison just as a nonzero exit status does.
  EXPECT_EQ(p.Wait(15s), std::optional<int>(0)) << p.Stderr();
  // Looked at only after the wait on the script, and with EXPECT, so every address still served is
  // named.
  for (const char* addr :
       {"127.0.0.1:19180", "127.0.0.1:19181", "127.0.0.1:28101", "127.0.0.1:28103", "127.0.0.1:28106"}) {
    EXPECT_FALSE(Listening(addr)) << addr << " still served";
  }
}

}  // namespace
}  // namespace qv::fixtures
