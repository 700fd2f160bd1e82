// test-labels: e2e ports
// The client program run as a user runs it (fixtures/client_program.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixtures/client_program.h"

namespace qv::fixtures {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(ClientProgram, ServesBothProxiesDirectAndTunnelled) {
  auto c = Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(Connected()) << c->Stdout();
  const std::vector<std::string> http = {"-x", "http://127.0.0.1:19180"};
  const std::vector<std::string> socks = {"--socks5-hostname", "127.0.0.1:19181"};
  EXPECT_EQ(Curl(http, Site("127.0.0.1", "/direct")), Expected("/direct"));
  EXPECT_EQ(Curl(http, Site(kTunnelled, "/via-http")), Expected("/via-http"));
  EXPECT_EQ(Curl(socks, Site(kTunnelled, "/via-socks")), Expected("/via-socks"));
  EXPECT_EQ(Curl(socks, Site("127.0.0.1", "/direct-socks")), Expected("/direct-socks"));
  EXPECT_GE(proxy_.Stats(kProxy).streams, 2);

  // The tunnel dropped by the server: the next tunnelled request gets a new one.
  int logins = proxy_.Stats(kProxy).logins;
  proxy_.DropTunnels(kProxy);
  EXPECT_TRUE(Eventually([&] { return Curl(http, Site(kTunnelled, "/again")) == Expected("/again"); }));
  EXPECT_GT(proxy_.Stats(kProxy).logins, logins);

  struct stat st{};
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home() + "/quendarvale").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each stop signal ends the program cleanly with the system proxy off, also
// after a hang-up.
TEST_F(ClientProgram, StopSignals) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  } cases[] = {
      {"SIGINT", {SIGINT}},
      {"SIGTERM", {SIGTERM}},
      {"SIGQUIT", {SIGQUIT}},
      {"SIGHUP then SIGINT", {SIGHUP, SIGINT}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(LogFile());
    auto c = Start();
    ASSERT_TRUE(c);
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(Eventually([&] { return HelperShow().starts_with("http://localhost:"); })) << HelperShow();
    for (size_t i = 0; i < tc.signals.size(); i++) {
      ::kill(c->pid(), tc.signals[i]);
      if (i + 1 < tc.signals.size()) {
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(c->Running()) << "a hang-up ended the program";
      }
    }
    EXPECT_EQ(c->Wait(10s), std::optional<int>(0)) << c->Stdout();
    EXPECT_EQ(HelperShow(), "") << "the system proxy was left on";
  }
}

TEST_F(ClientProgram, LaterStartsShowTheRunningOne) {
  RecordingOpener& opener = opener_;
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(Connected());
  std::string base = ReadBytes(tmp() + "/quendarvale-release");
  ASSERT_TRUE(base.starts_with("http://localhost:")) << base;
  ASSERT_TRUE(opener.WaitForCalls(1, 10s)) << "the first start opens its own connect page";
  for (int i = 0; i < 2; i++) {
    auto later = Start();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->Wait(10s), std::optional<int>(0));
  }
  ASSERT_TRUE(opener.WaitForCalls(3, 10s));
  for (const auto& call : opener.Calls()) EXPECT_EQ(call, std::vector<std::string>{base + "connect"});
  EXPECT_TRUE(first->Running());
}

// A lock file left behind, naming a live process (a reused number) or
// holding nothing readable, is taken over.
TEST_F(ClientProgram, LeftBehindLockTakenOver) {
  for (std::string content : {std::to_string(::getpid()) + "\n", std::string("\x01garbage")}) {
    WriteBytes(tmp() + "/quendarvale-release-pid-lock", content);
    auto c = Start();
    ASSERT_TRUE(c);
    ASSERT_TRUE(Connected()) << c->Stdout();
    EXPECT_EQ(ReadBytes(tmp() + "/quendarvale-release-pid-lock"), std::to_string(c->pid()) + "\n");
    ::kill(c->pid(), SIGTERM);
    EXPECT_EQ(c->Wait(10s), std::optional<int>(0));
    fs::remove(LogFile());
  }
}

TEST_F(ClientProgram, UnknownOptionPrintsUsage) {
  auto c = Start({"-bogus"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Wait(10s), std::optional<int>(2));
  EXPECT_NE(c->Stderr().find("-cmd\n    \tcommand line without launching gui"), std::string::npos) << c->Stderr();
}

}  // namespace
}  // namespace qv::fixtures
