// test-labels: unit tsan
#include "common/utils/host/host.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "base/net/udp.h"
#include "fixtures/fake_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/udp_responder.h"
#include "platform/host.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, in whole seconds.
struct FakeUnixClock {
  // Shared with each Options made below, so that advancing this clock also moves the time seen by
  // a look-up already built from them.
  std::shared_ptr<fixtures::FakeEnv> env = std::make_shared<fixtures::FakeEnv>();
  ClientIPLookup::Options Options(Duration io_timeout = 2s) {
    ClientIPLookup::Options o;
    o.env = env;
    o.io_timeout = io_timeout;
    return o;
  }
  void operator+=(int64_t seconds) { env->clock.Advance(std::chrono::seconds(seconds)); }
};

fixtures::UdpResponder Answering(std::string answer) {
  return fixtures::UdpResponder([answer](const std::string&) { return answer; });
}

TEST(ClientIP, SendsExactlyTheProbeTextAndCachesTheAnswerAsItIs) {
  auto service = Answering("203.0.113.9\n");
  FakeUnixClock clock;
  ClientIPLookup lookup(clock.Options());
  lookup.SetServer(service.Addr());
  // Has to exist before the look-up runs, since the log line checked below is written during the
  // probe.
  fixtures::LogCapture logs;
  EXPECT_EQ(lookup.ClientIP(), "203.0.113.9\n");
  EXPECT_EQ(service.Received(), std::vector<std::string>{"REMOTE_IP"});
  EXPECT_TRUE(logs.Contains("远程IP"));

  // Kept for the process: no later probe, even once the service is gone and
  // the interval has passed.
  service.Stop();
  clock += 3600;
  EXPECT_EQ(lookup.ClientIP(), "203.0.113.9\n");
}

TEST(ClientIP, AnswerIsCutAt2048Bytes) {
  auto service = Answering(std::string(2048, '1') + "tail");
  // Default options: this look-up uses its built-in clock and deadline, which is enough for a
  // single probe.
  ClientIPLookup lookup;
  lookup.SetServer(service.Addr());
  EXPECT_EQ(lookup.ClientIP(), std::string(2048, '1'));
}

TEST(ClientIP, EmptyAnswerIsASuccessThatIsNotCached) {
  std::atomic<int> n{0};
  // Only the first probe gets the empty answer; the count lets the second one get an address.
  fixtures::UdpResponder service([&](const std::string&) { return ++n == 1 ? "" : "198.51.100.1"; });
  FakeUnixClock clock;
  ClientIPLookup lookup(clock.Options());
  lookup.SetServer(service.Addr());
  EXPECT_EQ(lookup.ClientIP(), "");
  // Exactly 10 seconds is enough for a new probe. An empty answer is not cached, yet it does not
  // lift the interval either, so the clock has to move.
  clock += 10;
  EXPECT_EQ(lookup.ClientIP(), "198.51.100.1");
  EXPECT_EQ(service.Received().size(), 2u);
}

TEST(ClientIP, WithoutAnAddressNothingCountsAsAProbe) {
  auto service = Answering("192.0.2.5");
  FakeUnixClock clock;
  ClientIPLookup lookup(clock.Options());
  // get_client_ip hands back the error itself, while ClientIP turns the same failure into an empty
  // string.
  auto r = lookup.get_client_ip();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "have not set udp server");
  EXPECT_EQ(lookup.ClientIP(), "");
  // The refused probes did not start the interval.
  lookup.SetServer(service.Addr());
  // The clock has not moved since the refusals, so this passes only if they left the interval
  // unstarted.
  EXPECT_EQ(lookup.ClientIP(), "192.0.2.5");
}

TEST(ClientIP, SilentServiceTimesOutAndTheIntervalHoldsFailedProbesToo) {
  // Bound, never read: the probe's datagram is taken and never answered.
  auto silent = net::ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().Text();
  FakeUnixClock clock;
  ClientIPLookup lookup(clock.Options(200ms));
  lookup.SetServer((*silent)->LocalAddr().String());
  fixtures::LogCapture logs;

  auto start = Clock::now();
  auto first = lookup.get_client_ip();
  // A little under the 200 ms deadline, to allow for timer rounding.
  EXPECT_GE(Clock::now() - start, 190ms);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Timeout()) << first.error().Text();
  EXPECT_TRUE(logs.Contains("读取失败"));

  // The advances add up, so the calls fall at 9, 10 and 15 seconds after the first probe. The
  // refusal at 9 must not restart the interval, or the call at 10 would be refused too. The probe
  // at 10 does restart it, so the call at 15 is only 5 seconds later and is refused.
  struct Step {
    int64_t advance;
    bool refused_at_once;
  };
  // 9 seconds later: refused without sending; 10 seconds after the failed
  // probe: allowed again (and times out again).
  for (Step s : {Step{9, true}, Step{1, false}, Step{5, true}}) {
    clock += s.advance;
    start = Clock::now();
    auto r = lookup.get_client_ip();
    ASSERT_FALSE(r);
    if (s.refused_at_once) {
      EXPECT_EQ(r.error().Text(), "too frequent get client ip");
      // Shorter than the 200 ms deadline, so a call that had waited on the socket would fail here.
      EXPECT_LT(Clock::now() - start, 150ms);
    } else {
      EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
    }
  }
  EXPECT_EQ(lookup.ClientIP(), "");
}

TEST(ClientIP, ConcurrentCallersShareOneProbe) {
  auto service = fixtures::UdpResponder([](const std::string&) {
    // Holds the first probe open long enough for the other callers to arrive while it is still
    // running.
    std::this_thread::sleep_for(50ms);
    return std::optional<std::string>("192.0.2.77");
  });
  FakeUnixClock clock;
  ClientIPLookup lookup(clock.Options());
  lookup.SetServer(service.Addr());
  std::vector<std::thread> callers;
  // Sized before the threads start: each thread writes only its own element, and the vector must
  // not reallocate under them.
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = lookup.ClientIP(); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "192.0.2.77");
  EXPECT_EQ(service.Received().size(), 1u);
}

TEST(Hostname, IsTheSystemsName) {
  auto name = platform::ComputerName();
  ASSERT_TRUE(name);
  EXPECT_EQ(Hostname(), name->empty() ? "windows" : *name);
}

// In a name space of its own, the computer's name is set empty.
TEST(Hostname, EmptySystemNameGivesWindows) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The name is changed in a child, so the test process keeps its own name space; the result comes
  // back through the pipe.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Sent back unchanged when the name space or the empty name can't be had, which the parent
    // turns into a skipped test.
    std::string out = "skip";
    if (unshare(CLONE_NEWUTS) == 0 && sethostname("", 0) == 0) out = Hostname();
    (void)!write(fds[1], out.data(), out.size());
    // Ends the child at once, without running exit handlers or going on into the remaining tests.
    _exit(0);
  }
  // The parent must drop its write end, or the read below would never see end of file if the child
  // died without writing.
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  // A failed or empty read gives an empty string, which matches neither "skip" nor "windows" and
  // so fails the test.
  std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (got == "skip") GTEST_SKIP() << "no permission for a name space of its own";
  EXPECT_EQ(got, "windows");
}

}  // namespace
}  // namespace qv::host
