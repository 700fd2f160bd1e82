// test-labels: unit tsan
#include "base/env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "base/net/tcp.h"
#include "fixtures/fake_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Env, RealSleepEndsEarlyOnStop) {
  Env& env = *Env::Default();
  EXPECT_NEAR(static_cast<double>(env.UnixNow()), static_cast<double>(std::time(nullptr)), 2.0);
  auto start = env.Now();
  EXPECT_TRUE(env.SleepFor(20ms, {}));
  EXPECT_GE(env.Now() - start, 20ms);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  start = env.Now();
  EXPECT_FALSE(env.SleepFor(1h, stop.get_token()));
  stopper.join();
  EXPECT_LT(env.Now() - start, 10s);
  EXPECT_FALSE(env.SleepFor(1h, stop.get_token()));
}

TEST(Env, RealDialReachesLoopback) {
  auto ln = *net::ListenTcp("127.0.0.1:0");
  auto c = Env::Default()->DialTcp(ln->LocalAddr().String(), After(5s), {});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), ln->LocalAddr());
  EXPECT_EQ(Env::Or(nullptr), Env::Default());
}

TEST(FakeClock, SleepsWakeWhenTheClockPassesTheirEnd) {
  fixtures::FakeEnv env;
  const TimePoint t0 = env.Now();
  const int64_t unix0 = env.UnixNow();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(env.SleepFor(10s, {}));
    woke = true;
  });
  ASSERT_TRUE(env.clock.WaitSleepers(1));
  env.clock.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  env.clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(env.Now() - t0, 10s);
  EXPECT_EQ(env.UnixNow() - unix0, 10);

  // A stop wakes a sleep the clock never reaches.
  std::stop_source stop;
  std::thread stopped([&] { EXPECT_FALSE(env.SleepFor(1h, stop.get_token())); });
  ASSERT_TRUE(env.clock.WaitSleepers(1));
  stop.request_stop();
  stopped.join();

  env.clock.SetAutoAdvance(true);
  EXPECT_TRUE(env.SleepFor(5s, {}));
  EXPECT_EQ(env.Now() - t0, 15s);
  EXPECT_EQ(env.clock.Sleeps(), (std::vector<Duration>{10s, 1h, 5s}));
}

}  // namespace
}  // namespace qv
