// test-labels: unit tsan
#include "client/common/report/report_ping.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "base/net/tcp.h"
#include "client/common/backevent/backevent.h"
#include "fixtures/fake_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/recorder.h"
#include "fixtures/scripted_conn.h"

namespace qv::report {
namespace {

using namespace std::chrono_literals;
using Pxy = std::shared_ptr<const path::ProxyInfo>;

Pxy Proxy(std::string addr, std::string name) {
  auto p = std::make_shared<path::ProxyInfo>();
  p->Addr = std::move(addr);
  p->Name = std::move(name);
  return p;
}

// What a scripted ping gives: a connection that took some time, or an error.
struct Outcome {
  Duration took{};
  Error err;
};

Outcome Took(Duration d) { return {d, {}}; }
Outcome Ms(int ms) { return Took(std::chrono::milliseconds(ms)); }
// A refused connection: the server counts as unreachable.
Outcome Refused() {
  return {{}, OpError("dial", "tcp", "127.0.0.1:1", Wrap("connect", SysError(ECONNREFUSED)))};
}
// A failure of no network kind: no sample.
Outcome Odd() { return {{}, Error::New("odd failure")}; }

// Pings and reports under the test's control. Each ping waits for the test
// to answer it; the fake clock advances by exactly what the answer says.
class Script {
 public:
  Script() {
    // The env keeps this dialer, so the dialer keeps the env only weakly.
    env_->dialer.Fallback([s = s_, weak_env = std::weak_ptr<fixtures::FakeEnv>(env_)](
                              std::string_view addr, Deadline, std::stop_token stop) -> Result<net::ConnPtr> {
      auto [took, err] = s->Dial(std::string(addr), stop);
      if (auto env = weak_env.lock()) env->clock.Advance(took);
      if (err) return Fail(err);
      return net::ConnPtr(std::make_shared<fixtures::ScriptedConn>());
    });
  }
  PingOptions Options(Duration interval = 0ms) {
    PingOptions o;
    o.interval = interval;
    o.env = env_;
    o.client_ip = [] { return std::string("203.0.113.9"); };
    o.report = [s = s_](const path::PingReportRequest& req) -> Result<path::PingReportReply> {
      s->reports.Add(req);
      if (s->fail_reports) return Fail(Error::New("service away"));
      return path::PingReportReply{};
    };
    return o;
  }

  // Answers the ping under way and waits until the task has dealt with it:
  // its next ping has begun.
  void Answer(Outcome o) {
    std::unique_lock lk(s_->mu);
    ASSERT_TRUE(s_->cv.wait_for(lk, 10s, [&] { return s_->waiting; })) << "no ping under way";
    uint64_t call = s_->calls;
    s_->queue.push_back(std::move(o));
    s_->cv.notify_all();
    ASSERT_TRUE(s_->cv.wait_for(lk, 10s, [&] { return s_->waiting && s_->calls > call; }))
        << "the task did not come back";
  }
  void AnswerAll(std::initializer_list<Outcome> outcomes) {
    for (const auto& o : outcomes) Answer(o);
  }

  // Waits for a ping of addr to be under way.
  bool PingUnderWay(const std::string& addr) {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, 10s, [&] { return s_->waiting && s_->last_addr == addr; });
  }

  // While released, pings end at once without a sample, so a stop that
  // waits for the task is not held by an unanswered ping.
  void Release(bool on) {
    std::lock_guard lk(s_->mu);
    s_->released = on;
    s_->cv.notify_all();
  }

  void FailReports(bool on) { s_->fail_reports = on; }
  fixtures::Recorder<path::PingReportRequest>& reports() { return s_->reports; }
  std::vector<uint32_t> ReportedPings() {
    std::vector<uint32_t> pings;
    for (const auto& r : s_->reports.Values()) pings.push_back(r.Ping);
    return pings;
  }

 private:
  struct State {
    Outcome Dial(const std::string& addr, std::stop_token stop) {
      std::unique_lock lk(mu);
      ++calls;
      waiting = true;
      last_addr = addr;
      cv.notify_all();
      cv.wait_for(lk, stop, 10s, [&] { return !queue.empty() || released; });
      waiting = false;
      cv.notify_all();
      if (queue.empty()) return {{}, Error::New("unscripted ping")};
      Outcome o = std::move(queue.front());
      queue.pop_front();
      return o;
    }

    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Outcome> queue;
    bool waiting = false, released = false;
    uint64_t calls = 0;
    std::string last_addr;
    std::atomic<bool> fail_reports{false};
    fixtures::Recorder<path::PingReportRequest> reports;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::shared_ptr<fixtures::FakeEnv> env_ = std::make_shared<fixtures::FakeEnv>();
};

class ReportPingTest : public ::testing::Test {
 protected:
  // A monitor with the built-in limits, pinging a at once.
  reportPing& Start(Pxy proxy, Duration interval = 0ms) {
    mon_.emplace(script_.Options(interval));
    mon_->InitReportPing(5, 100);
    mon_->onProxyConnResult(std::move(proxy), 0);
    return *mon_;
  }
  // Runs a reaction that ends the ping task, which may be waiting for an
  // answer meanwhile.
  template <class F>
  void Stopping(F&& f) {
    script_.Release(true);
    f();
    script_.Release(false);
  }
  void TearDown() override {
    script_.Release(true);
    mon_.reset();
  }

  Script script_;
  std::optional<reportPing> mon_;
};

TEST_F(ReportPingTest, JudgesTheAverageOfAllSamples) {
  struct Case {
    const char* name;
    std::vector<Outcome> samples;
    bool too_high;
    std::vector<uint32_t> reported;  // one per sample that found it too high
  };
  const Case cases[] = {
      {"four slow samples are too few", {Ms(500), Ms(500), Ms(500), Ms(500)}, false, {}},
      {"the fifth slow sample", {Ms(500), Ms(500), Ms(500), Ms(500), Ms(500)}, true, {500}},
      {"unreachable samples stay out of the average", {Ms(80), Ms(90), Refused(), Ms(100), Ms(110)}, false, {}},
      {"unreachable throughout", {Refused(), Refused(), Refused(), Refused(), Refused()}, true, {0}},
      {"sub-millisecond successes are fast",
       {Took(300us), Took(300us), Took(999us), Took(1us), Took(0us)}, false, {}},
      {"sub-millisecond successes count as 0 ms",
       {Took(400us), Took(400us), Took(400us), Took(400us), Ms(450)}, false, {}},
      {"one fast success among failures", {Refused(), Refused(), Refused(), Refused(), Took(500us)}, false, {}},
      {"at the limit", {Ms(100), Ms(100), Ms(100), Ms(100), Ms(100)}, true, {100}},
      {"under the limit", {Ms(99), Ms(99), Ms(99), Ms(99), Ms(99)}, false, {}},
      {"milliseconds and average truncated",
       {Took(100900us), Took(100900us), Took(100900us), Took(100900us), Took(99900us)}, false, {}},
      {"other failures add no sample", {Ms(500), Ms(500), Ms(500), Ms(500), Odd(), Odd()}, false, {}},
      {"a sum beyond 32 bits", {Ms(2'000'000'000), Ms(2'000'000'000), Ms(2'000'000'000), Ms(2'000'000'000),
       Ms(2'000'000'000)}, true, {2'000'000'000}},
      {"samples accumulate while under the limit",
       {Ms(50), Ms(50), Ms(50), Ms(50), Ms(50), Ms(250), Ms(250), Ms(250)}, true, {107, 125}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    // Failed reports keep the samples, so every judgement stays visible.
    script.FailReports(true);
    reportPing mon(script.Options());
    mon.InitReportPing(5, 100);
    mon.onProxyConnResult(Proxy("192.0.2.7:443", "tokyo-1"), 0);
    for (const auto& o : c.samples) script.Answer(o);
    EXPECT_EQ(mon.DelayTooHigh(), c.too_high);
    EXPECT_EQ(script.ReportedPings(), c.reported);
    for (const auto& r : script.reports().Values()) {
      EXPECT_EQ(r.ServerAddr, "192.0.2.7:443");
      EXPECT_EQ(r.ServerName, "tokyo-1");
      EXPECT_EQ(r.ClientIP, "203.0.113.9");
    }
    script.Release(true);
  }
}

TEST_F(ReportPingTest, AnsweredReportEmptiesTheSamples) {
  reportPing& mon = Start(Proxy("192.0.2.7:443", "tokyo-1"));
  script_.FailReports(true);
  script_.AnswerAll({Ms(500), Ms(500), Ms(500), Ms(500), Ms(500)});
  // Not delivered: the next sample judges and reports again.
  script_.FailReports(false);
  script_.Answer(Ms(500));
  EXPECT_EQ(script_.ReportedPings(), (std::vector<uint32_t>{500, 500}));
  EXPECT_FALSE(mon.DelayTooHigh());
  script_.AnswerAll({Ms(300), Ms(300), Ms(300), Ms(300)});
  EXPECT_FALSE(mon.DelayTooHigh());
  EXPECT_EQ(script_.reports().Size(), 2u);
  script_.Answer(Ms(300));
  EXPECT_EQ(script_.ReportedPings(), (std::vector<uint32_t>{500, 500, 300}));
}

TEST_F(ReportPingTest, StopDuringTheWaitReturnsAtOnce) {
  fixtures::LogCapture logs;
  reportPing& mon = Start(Proxy("192.0.2.7:443", "tokyo-1"), 1h);
  auto t0 = Clock::now();
  mon.onStateChange(state::StateStopping, state::StateStopped);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(logs.Contains("report ping stop"));
  EXPECT_TRUE(logs.Contains("stop ping thread"));
  // The proxy is kept after the stop.
  ASSERT_NE(mon.Proxy(), nullptr);
  EXPECT_EQ(mon.Proxy()->Addr, "192.0.2.7:443");
}

TEST_F(ReportPingTest, StopEndsAPingUnderWay) {
  reportPing& mon = Start(Proxy("192.0.2.7:443", "tokyo-1"));
  script_.FailReports(true);
  script_.AnswerAll({Ms(500), Ms(500), Ms(500), Ms(500)});
  ASSERT_TRUE(script_.PingUnderWay("192.0.2.7:443"));
  auto t0 = Clock::now();
  mon.onStateChange(state::StateStopping, state::StateStopped);
  EXPECT_LT(Clock::now() - t0, 5s);
  // The ping ended by the stop is no sample and starts no report.
  EXPECT_FALSE(mon.DelayTooHigh());
  EXPECT_EQ(script_.reports().Size(), 0u);
}

TEST_F(ReportPingTest, OnlyAStopEndsPinging) {
  fixtures::LogCapture logs;
  reportPing& mon = Start(Proxy("192.0.2.7:443", "tokyo-1"), 1h);
  for (auto s : {state::StateStarting, state::StateConnecting, state::StateConnected, state::StateStopping}) {
    mon.onStateChange(state::StateStopped, s);
  }
  EXPECT_FALSE(logs.Contains("stop ping thread"));
}

TEST_F(ReportPingTest, SameAddressWhilePingingChangesNothing) {
  fixtures::LogCapture logs;
  reportPing& mon = Start(Proxy("192.0.2.7:443", "tokyo-1"));
  script_.AnswerAll({Ms(500), Ms(500), Ms(500)});
  mon.onProxyConnResult(Proxy("192.0.2.7:443", "tokyo-1b"), 0);
  EXPECT_EQ(logs.Count("start report ping"), 1);
  EXPECT_EQ(mon.Proxy()->Name, "tokyo-1");
  // The samples were kept: two more make five.
  script_.AnswerAll({Ms(500), Ms(500)});
  EXPECT_EQ(script_.ReportedPings(), (std::vector<uint32_t>{500}));
}

TEST_F(ReportPingTest, AnotherAddressRestartsWithoutTheOldSamples) {
  reportPing& mon = Start(Proxy("192.0.2.7:443", "tokyo-1"));
  script_.FailReports(true);
  script_.AnswerAll({Ms(500), Ms(500), Ms(500), Ms(500), Ms(500)});
  ASSERT_TRUE(mon.DelayTooHigh());
  Stopping([&] { mon.onProxyConnResult(Proxy("192.0.2.8:443", "osaka-1"), 0); });
  EXPECT_FALSE(mon.DelayTooHigh());
  EXPECT_EQ(mon.Proxy()->Addr, "192.0.2.8:443");
  ASSERT_TRUE(script_.PingUnderWay("192.0.2.8:443"));
  script_.AnswerAll({Ms(500), Ms(500), Ms(500), Ms(500)});
  EXPECT_FALSE(mon.DelayTooHigh());
  script_.Answer(Ms(500));
  EXPECT_TRUE(mon.DelayTooHigh());
  EXPECT_EQ(script_.reports().Values().back().ServerAddr, "192.0.2.8:443");
}

TEST_F(ReportPingTest, ReconnectToTheSameServerIsPingedAgain) {
  reportPing& mon = Start(Proxy("192.0.2.7:443", "tokyo-1"));
  script_.AnswerAll({Ms(500), Ms(500)});
  Stopping([&] { mon.onStateChange(state::StateStopping, state::StateStopped); });
  EXPECT_FALSE(mon.DelayTooHigh());
  mon.onProxyConnResult(Proxy("192.0.2.7:443", "tokyo-1"), 0);
  ASSERT_TRUE(script_.PingUnderWay("192.0.2.7:443"));
  // Counted afresh: the two samples before the stop are gone.
  script_.AnswerAll({Ms(500), Ms(500), Ms(500), Ms(500)});
  EXPECT_TRUE(script_.ReportedPings().empty());
  script_.Answer(Ms(500));
  EXPECT_EQ(script_.ReportedPings(), (std::vector<uint32_t>{500}));
}

TEST_F(ReportPingTest, ReadersSeeConsistentStateWhileSampling) {
  reportPing& mon = Start(Proxy("192.0.2.7:443", "tokyo-1"));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done) {
      mon.DelayTooHigh();
      if (!mon.Proxy()) ++missing;
    }
  });
  for (int i = 0; i < 20; ++i) script_.Answer(i % 3 ? Ms(500) : Refused());
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);
}

// Through the backend loop, as the client runs it.
TEST_F(ReportPingTest, FollowsTheBackendEventsInOrder) {
  fixtures::LogCapture logs;
  mon_.emplace(script_.Options());
  mon_->InitReportPing(5, 100);
  // Later calls change nothing: neither the limits nor the listeners.
  mon_->InitReportPing(1, 1);
  backevent::Event_PROXY_CHANGED(Proxy("192.0.2.7:443", "tokyo-1"), 1200);
  ASSERT_TRUE(script_.PingUnderWay("192.0.2.7:443"));
  EXPECT_EQ(logs.Count("start report ping"), 1);
  script_.AnswerAll({Ms(500), Ms(500), Ms(500), Ms(500)});
  EXPECT_FALSE(mon_->DelayTooHigh());

  // A stop followed at once by a tunnel to another server: the reactions
  // keep that order, so the new server is pinged.
  script_.Release(true);
  backevent::Event_STATE_CHANGE(state::StateStopping, state::StateStopped);
  backevent::Event_PROXY_CHANGED(Proxy("192.0.2.8:443", "osaka-1"), 900);
  for (int i = 0; i < 1000 && logs.Count("start report ping") < 2; ++i) std::this_thread::sleep_for(5ms);
  script_.Release(false);
  ASSERT_TRUE(script_.PingUnderWay("192.0.2.8:443"));
  script_.AnswerAll({Ms(500), Ms(500), Ms(500), Ms(500), Ms(500)});
  EXPECT_EQ(script_.ReportedPings(), (std::vector<uint32_t>{500}));
  EXPECT_EQ(script_.reports().Values()[0].ServerName, "osaka-1");
}

// The real ping: a TCP connection to the address, opened and closed.
TEST(ReportPingDial, PingsOverTcp) {
  auto ln = net::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string open_addr = (*ln)->LocalAddr().String();
  auto closed = net::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string closed_addr = (*closed)->LocalAddr().String();
  (void)(*closed)->Close();

  auto reports = std::make_shared<fixtures::Recorder<path::PingReportRequest>>();
  PingOptions o;
  o.interval = 10ms;
  o.client_ip = [] { return std::string(); };
  o.report = [reports](const path::PingReportRequest& req) -> Result<path::PingReportReply> {
    reports->Add(req);
    return path::PingReportReply{};
  };
  fixtures::LogCapture logs;
  reportPing mon(o);
  mon.InitReportPing(1, 100);

  mon.onProxyConnResult(Proxy(open_addr, "local"), 0);
  const std::string sampled = "\"server\": \"" + open_addr + "\", \"pingRet\": ";
  for (int i = 0; i < 1000 && logs.Count(sampled) < 4; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(logs.Count(sampled), 4);
  EXPECT_FALSE(logs.Contains("ping error"));
  EXPECT_EQ(reports->Size(), 0u);

  // Unreachable: one sample is enough with a count of 1; reported as 0 ms.
  mon.onProxyConnResult(Proxy(closed_addr, "gone"), 0);
  ASSERT_TRUE(reports->WaitFor(1));
  EXPECT_EQ(reports->Values()[0].ServerAddr, closed_addr);
  EXPECT_EQ(reports->Values()[0].Ping, 0u);
  EXPECT_EQ(reports->Values()[0].ServerName, "gone");
  mon.onStateChange(state::StateStopping, state::StateStopped);
  (void)(*ln)->Close();
}

}  // namespace
}  // namespace qv::report
