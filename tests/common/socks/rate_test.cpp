// test-labels: unit tsan
#include "common/socks/rate.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/scripted_conn.h"

namespace qv::socks {
namespace {

using namespace std::chrono_literals;

// Runs first in this program: no tunnel has been wrapped yet.
TEST(Rate, ZeroBeforeTheFirstTunnel) { EXPECT_EQ(GetRate(), (std::pair<int64_t, int64_t>{0, 0})); }

TEST(RateConn, CountsBytesReturnedAndHandedOver) {
  auto recorder = RateRecorder::NewRateRecorder(1h);
  auto inner = std::make_shared<fixtures::ScriptedConn>(std::string(100, 'r'));
  RateConn conn(inner, recorder);
  uint8_t buf[4096];
  auto r = conn.Read(buf);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(recorder->GetRate(), (std::pair<int64_t, int64_t>{0, 100}));
  EXPECT_TRUE(IsEof(conn.Read(buf).err));
  EXPECT_EQ(recorder->GetRate().second, 100);
  ASSERT_FALSE(conn.Write(net::AsBytes("seven b")).err);
  EXPECT_EQ(recorder->GetRate(), (std::pair<int64_t, int64_t>{7, 100}));
  EXPECT_EQ(inner->written(), "seven b");
  recorder->Stop();
}

TEST(RateRecorder, TickEmptiesTheCounters) {
  auto recorder = RateRecorder::NewRateRecorder(20ms);
  recorder->AddUp(5);
  recorder->AddDown(100);
  const auto deadline = Clock::now() + 5s;
  while (recorder->GetRate() != std::pair<int64_t, int64_t>{0, 0} && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(recorder->GetRate(), (std::pair<int64_t, int64_t>{0, 0}));
  // After Stop nothing empties them any more.
  recorder->Stop();
  std::this_thread::sleep_for(30ms);
  recorder->AddDown(9);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(recorder->GetRate().second, 9);
}

TEST(Rate, ProcessWideRecorderStartsWithTheFirstTunnel) {
  auto conn = NewRateConn(std::make_shared<fixtures::ScriptedConn>("abc"));
  uint8_t buf[16];
  EXPECT_EQ(conn->Read(buf).n, 3u);
  // The tick (1 s) may have emptied it in between; it is at most what moved.
  auto [up, down] = GetRate();
  EXPECT_EQ(up, 0);
  EXPECT_LE(down, 3);
  StartRecorder();
  EXPECT_EQ(GetRate(), (std::pair<int64_t, int64_t>{0, 0}));
  StopRecorder();
}

}  // namespace
}  // namespace qv::socks
