// test-labels: unit tsan
#include "client/quendarvale/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/meek/round_tripper.h"
#include "fixtures/temp_dir.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;

// An entry is kept only with one comma and a front that parses, and one bad entry does not stop
// those after it. The kept ones stay in order, and a front without a port gets 443.
TEST(ClientFronting, EntriesThatDoNotSplitInTwoAreSkipped) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> fronts;  // the kept ones' addresses, in order
  } cases[] = {
      {{"https://a.test/,h.test", "https://b.test/,h.test"}, {"a.test:443", "b.test:443"}},
      {{"https://a.test/,h.test,extra", "https://b.test:8443/,h.test"}, {"b.test:8443"}},
      {{"https://a.test/", "https://b.test/,h.test"}, {"b.test:443"}},
      {{"not a url,h.test", "https://c.test/,h.test"}, {"c.test:443"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto rts = parseMeekRoundTripperList(c.entries);
    std::vector<std::string> fronts;
    for (const auto& rt : rts) fronts.push_back(std::dynamic_pointer_cast<meek::MeekRoundTripper>(rt)->FrontAddress());
    EXPECT_EQ(fronts, c.fronts) << c.entries.size();
  }
}

TEST(ClientOptions, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: go on
    bool cmd;
  } cases[] = {
      {{}, -1, false},          {{"-cmd"}, -1, true},    {{"--cmd"}, -1, true},
      {{"-cmd=false"}, -1, false}, {{"-cmd=true"}, -1, true}, {{"-cmd=maybe"}, 2, false},
      {{"-unknown"}, 2, false}, {{"-h"}, 0, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> store = {"quendarvale"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of store, so store must be complete before this loop;
    // adding to it later could move the strings and leave argv dangling.
    for (auto& s : store) argv.push_back(s.data());
    clientOptions o;
    EXPECT_EQ(parseOptions(static_cast<int>(argv.size()), argv.data(), o), c.status) << store.back();
    // The flag is compared only when parsing says to go on; with status 0 or 2 its value does not
    // matter.
    if (c.status < 0) EXPECT_EQ(o.cmd, c.cmd) << store.back();
  }
  EXPECT_EQ(usageText("q"), "Usage of q:\n  -cmd\n    \tcommand line without launching gui\n");
}

TEST(ClientInit, NoValidFrontingEntry) {
  fixtures::TempDir home("client-home");
  ::setenv("HOME", home.path().c_str(), 1);
  clientConfig config;
  // The first entry has two commas and the second none, so both are skipped and init is left with
  // an empty list, which it reports as an error.
  config.DirectorCtrlMeek = {"https://a.test/,h,x", "https://b.test/"};
  auto c = std::make_shared<qvClient>(config, std::nullopt);
  Error err = c->init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no vaild meek configuration for director ctrl");
}

// Exit functions run once each, however many exits run at once; a second
// exit never blocks; the end waits for a function still running.
TEST(ClientExit, QueueRunsOnceAndEndWaitsForRunningFunction) {
  auto c = std::make_shared<qvClient>(clientConfig{}, std::nullopt);
  std::atomic<int> first{0}, second{0};
  std::atomic<bool> second_done{false};
  Latch started;
  c->addExitFunc([&] { first++; });
  c->addExitFunc([&] {
    second++;
    started.Close();
    // Keeps this function running long enough for the second exit to be timed: it must return
    // within 200ms, while second_done is still false.
    std::this_thread::sleep_for(300ms);
    second_done = true;
  });
  // Runs on a thread of its own because this exit stays inside the slow function, and the test
  // needs a second exit meanwhile.
  std::thread a([&] { c->exit(Error::New("boom")); });
  ASSERT_TRUE(started.WaitFor(5s));
  auto t0 = Clock::now();
  c->exit({});  // finds the queue empty: returns at once
  EXPECT_LT(Clock::now() - t0, 200ms);
  EXPECT_FALSE(second_done);
  Error err = c->waitForExit();
  EXPECT_TRUE(second_done) << "the end came while an exit function ran";
  a.join();
  // A third exit, after everything has ended, must not run the functions again; both counts below
  // stay at 1.
  c->exit({});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // The exit that finished first handed its error over.
  EXPECT_FALSE(err);
}

TEST(ClientSettings, ProxyAllOptionStoredAndOthersIgnored) {
  auto c = std::make_shared<qvClient>(clientConfig{}, std::nullopt);
  c->setOptionProxyAll(1);
  EXPECT_TRUE(c->getSettings().ProxyAll);
  // Only 0 and 1 are taken as values; 2 leaves the stored true as it was.
  c->setOptionProxyAll(2);
  EXPECT_TRUE(c->getSettings().ProxyAll);
  c->setOptionProxyAll(0);
  EXPECT_FALSE(c->getSettings().ProxyAll);
  EXPECT_EQ(c->getSettings().HttpProxy, "127.0.0.1:19180");
  EXPECT_EQ(c->getSettings().SocksProxy, "127.0.0.1:19181");
}

}  // namespace
}  // namespace qv::quendarvale
