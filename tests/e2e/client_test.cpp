// test-labels: e2e ports
// The client program run as a user runs it (fixtures/client_program.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/url.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "fixtures/client_program.h"

namespace qv::fixtures {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the client as a child process and judges it from outside: by curl through its two local
// proxies, its exit status, the files it leaves, the system proxy helper, the tray model, and the
// calls recorded by the fake opener and collector. Connected() comes before the checks that need a
// running tunnel. State that arrives with a delay is polled with Eventually, while exit is awaited
// with a 10 s bound. Tests that run the client in rounds delete its log between them, so one round
// cannot pass on the evidence of another.
TEST_F(ClientProgram, ServesBothProxiesDirectAndTunnelled) {
  auto c = Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(Connected()) << c->Stdout();
  const std::vector<std::string> http = {"-x", "http://127.0.0.1:19180"};
  // This curl option leaves the name to the proxy, so the client sees kTunnelled itself and not an
  // address looked up by curl.
  const std::vector<std::string> socks = {"--socks5-hostname", "127.0.0.1:19181"};
  EXPECT_EQ(Curl(http, Site("127.0.0.1", "/direct")), Expected("/direct"));
  EXPECT_EQ(Curl(http, Site(kTunnelled, "/via-http")), Expected("/via-http"));
  EXPECT_EQ(Curl(socks, Site(kTunnelled, "/via-socks")), Expected("/via-socks"));
  EXPECT_EQ(Curl(socks, Site("127.0.0.1", "/direct-socks")), Expected("/direct-socks"));
  // The two requests to kTunnelled need a stream each; the bound leaves room for streams the
  // client opens for itself.
  EXPECT_GE(proxy_.Stats(kProxy).streams, 2);

  // The tunnel dropped by the server: the next tunnelled request gets a new one.
  int logins = proxy_.Stats(kProxy).logins;
  proxy_.DropTunnels(kProxy);
  // Requests made before the client notices the loss may fail, hence the retries. The login count
  // taken before the drop then tells a new tunnel from a surviving one.
  EXPECT_TRUE(Eventually([&] { return Curl(http, Site(kTunnelled, "/again")) == Expected("/again"); }));
  EXPECT_GT(proxy_.Stats(kProxy).logins, logins);

  struct stat st{};
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: the log is for its owner alone,
  // as is its folder below.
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
    // The system proxy must be seen switched on first, or the empty answer expected after the stop
    // would prove nothing.
    ASSERT_TRUE(Eventually([&] { return HelperShow().starts_with("http://localhost:"); })) << HelperShow();
    for (size_t i = 0; i < tc.signals.size(); i++) {
      ::kill(c->pid(), tc.signals[i]);
      // Every signal but the last must leave the client running. For {SIGHUP, SIGINT} the check
      // runs after index 0 and is skipped after index 1, where the exit is awaited instead.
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
  // Waiting for the first call before starting more clients makes the later count exact: one call
  // from the first start and two from the loop give three.
  ASSERT_TRUE(opener.WaitForCalls(1, 10s)) << "the first start opens its own connect page";
  for (int i = 0; i < 2; i++) {
    auto later = Start();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->Wait(10s), std::optional<int>(0));
  }
  ASSERT_TRUE(opener.WaitForCalls(3, 10s));
  // The same address in all three calls shows that the later starts pointed to the running client
  // instead of serving pages of their own.
  for (const auto& call : opener.Calls()) EXPECT_EQ(call, std::vector<std::string>{base + "connect"});
  EXPECT_TRUE(first->Running());
}

// A lock file left behind, naming a live process (a reused number) or
// holding nothing readable, is taken over.
TEST_F(ClientProgram, LeftBehindLockTakenOver) {
  // The test's own process number is certain to belong to a live process that is not the client.
  for (std::string content : {std::to_string(::getpid()) + "\n", std::string("\x01garbage")}) {
    WriteBytes(tmp() + "/quendarvale-release-pid-lock", content);
    auto c = Start();
    ASSERT_TRUE(c);
    ASSERT_TRUE(Connected()) << c->Stdout();
    // The exact content, number and line end, shows that the lock was rewritten for the new
    // process and not just ignored.
    EXPECT_EQ(ReadBytes(tmp() + "/quendarvale-release-pid-lock"), std::to_string(c->pid()) + "\n");
    ::kill(c->pid(), SIGTERM);
    EXPECT_EQ(c->Wait(10s), std::optional<int>(0));
    fs::remove(LogFile());
  }
}

// Without "cmd" the tray shows the connection state, follows the language
// switch, and every way out (a stop signal, the quit entry, the end of the
// desktop session) ends the program cleanly with the system proxy off.
TEST_F(ClientProgram, TrayMode) {
  const std::string connected_icon = ReadBytes(std::string(QV_SOURCE_DIR) + "/assets/icons/connected/24.ico");
  struct Case {
    const char* name;
    std::function<void(ChildProcess&)> end;
  } cases[] = {
      {"SIGTERM", [](ChildProcess& c) { ::kill(c.pid(), SIGTERM); }},
      {"the quit entry", [&](ChildProcess&) { TrayCommand("click 5"); }},
      {"the session's end", [&](ChildProcess&) { TrayCommand("end"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The check for "stop updater" at the end of a round reads this log, so a line from the
    // previous round must not remain.
    fs::remove(LogFile());
    // Emptied before the start, so that nothing left by the previous round can act on the new
    // client.
    WriteBytes(TrayControl(), "");
    auto c = Start({});
    ASSERT_TRUE(c);
    ASSERT_TRUE(Connected()) << c->Stdout();
    ASSERT_TRUE(Eventually([&] {
      // One snapshot serves all three conditions, so the icon and both entries are compared as of
      // the same moment.
      auto m = TrayModel();
      return TrayIcon(m) == connected_icon && TrayEntry(m, 0)["disabled"] == true &&
             TrayEntry(m, 1)["disabled"] == false;
    })) << boost::json::serialize(TrayModel());

    std::string base = ReadBytes(tmp() + "/quendarvale-release");
    // --noproxy "*" sends the request straight to the client's own pages, whatever proxy the
    // environment names; -d makes it a POST.
    auto set = platform::Run({"curl", "-sS", "-m", "10", "--noproxy", "*", "-d", R"({"locale":"en_US"})",
                              base + "setlang"},
                             {.search_path = true, .env = {}});
    // Covers two failures: curl could not be run at all, or it ran and ended with an error.
    ASSERT_TRUE(set && !set->exit) << (set ? set->output : set.error().Text());
    EXPECT_TRUE(Eventually([&] {
      auto m = TrayModel();
      // Entry 5 is also the one that the "click 5" case presses, so its title confirms that the
      // index still means quit.
      return TrayEntry(m, 0)["title"] == "Connect" && TrayEntry(m, 5)["title"] == "Quit" &&
             m["tooltip"] == "quendarvale";
    })) << boost::json::serialize(TrayModel());

    tc.end(*c);
    EXPECT_EQ(c->Wait(10s), std::optional<int>(0)) << c->Stdout();
    EXPECT_EQ(HelperShow(), "") << "the system proxy was left on";
    for (const auto& e : fs::directory_iterator(tmp())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("systray_temp_icon")) << "the tray's quit did not run";
    }
    EXPECT_NE(ReadBytes(LogFile()).find("stop updater"), std::string::npos);
  }
}

// The launch event before the first tunnel, a connection event for it, both
// to the local profile's collector on loopback.
TEST_F(ClientProgram, UsageEventsReachTheLocalCollector) {
  auto c = Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(Connected()) << c->Stdout();
  std::map<std::string, std::map<std::string, std::string>> by_action;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : collector_->RequestsTo("/collect")) {
      boost::urls::url u;
      // The body is form-encoded, which has the syntax of a URL query, so the URL parser splits
      // and decodes it.
      u.set_encoded_query(r.body);
      std::map<std::string, std::string> form;
      for (auto p : u.params()) form[p.key] = p.value;
      // Keyed by action: a later event with the same "ea" replaces the earlier one, and repeated
      // polls over the same requests do no harm.
      by_action[form["ea"]] = form;
    }
    // Uses count because operator[] would insert an empty form and make a missing event look
    // present.
    return by_action.count("launch") && by_action.count("conn");
  })) << collector_->Requests().size();
  ::kill(c->pid(), SIGTERM);
  EXPECT_EQ(c->Wait(10s), std::optional<int>(0));

  auto& launch = by_action["launch"];
  EXPECT_EQ(launch["v"], "1");
  EXPECT_EQ(launch["tid"], "UA-00000000-2");
  EXPECT_EQ(launch["cid"].size(), 36u) << launch["cid"];
  EXPECT_EQ(launch["an"], "quendarvale-release");
  EXPECT_EQ(launch["av"], "2.1.0");
  EXPECT_EQ(launch["ua"], "windows_amd64");
  EXPECT_EQ(launch["ec"], "client");
  EXPECT_TRUE(launch["el"].starts_with("launch_unknown_windows_amd64_")) << launch["el"];
  EXPECT_EQ(launch["ev"], "0");

  auto& conn = by_action["conn"];
  const auto server = proxy_.Servers().at(0);
  // Both events must carry the same client id, or the collector could not tell that they come from
  // one installation.
  EXPECT_EQ(conn["cid"], launch["cid"]);
  EXPECT_TRUE(conn["el"].starts_with(server.Addr + "_" + server.Type + "_")) << conn["el"];
  // Needed beside the digit check, which an empty string would pass: find_first_not_of returns
  // npos for it.
  EXPECT_FALSE(conn["ev"].empty());
  EXPECT_EQ(conn["ev"].find_first_not_of("0123456789"), std::string::npos) << conn["ev"];
}

TEST_F(ClientProgram, UnknownOptionPrintsUsage) {
  auto c = Start({"-bogus"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Wait(10s), std::optional<int>(2));
  // The text searched for includes the line break and the tab, so the layout of the usage text is
  // checked along with its words.
  EXPECT_NE(c->Stderr().find("-cmd\n    \tcommand line without launching gui"), std::string::npos) << c->Stderr();
}

}  // namespace
}  // namespace qv::fixtures
