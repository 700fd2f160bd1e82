// test-labels: unit tsan
#include "client/quendarvale/pac/pac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace qv::pac {
namespace {

using namespace std::chrono_literals;

// Records the calls; Verify answers from a script of results (then ok).
class FakeDriver final : public Driver {
 public:
  Error EnsureHelperToolPresent(std::string_view name) override {
    Record("ensure " + std::string(name));
    return ensure_err;
  }
  Error On(std::string_view url) override {
    Record("on " + std::string(url));
    return on_err;
  }
  Error Off(std::string_view url) override {
    Record("off " + std::string(url));
    return off_err;
  }
  Error Verify(std::string_view url) override {
    Record("verify " + std::string(url));
    std::lock_guard lk(mu_);
    verifies_++;
    if (verify_script_.empty()) return {};
    Error e = verify_script_.front();
    verify_script_.pop_front();
    return e;
  }

  void ScriptVerify(std::vector<Error> results) {
    std::lock_guard lk(mu_);
    verify_script_.assign(results.begin(), results.end());
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Verifies() {
    std::lock_guard lk(mu_);
    return verifies_;
  }

  Error ensure_err, on_err, off_err;

 private:
  void Record(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<Error> verify_script_;
  int verifies_ = 0;
};

const std::string kUrl = "http://localhost:1/p/zul.pac";

TEST(PacSwitch, SetAndUnset) {
  auto driver = std::make_shared<FakeDriver>();
  Switch sw(driver);
  sw.UnsetPAC(kUrl);  // never set: no helper runs
  EXPECT_TRUE(driver->Calls().empty());

  driver->on_err = Error::New("call EnsureHelperToolPresent() first");
  sw.SetPAC(kUrl);
  EXPECT_TRUE(sw.IsSet());  // a half-applied setting still gets cleaned up

  driver->off_err = Error::New("Unexpected output x");
  sw.UnsetPAC(kUrl);
  EXPECT_TRUE(sw.IsSet());  // failed: the next unset tries again
  driver->off_err = {};
  sw.UnsetPAC(kUrl);
  EXPECT_FALSE(sw.IsSet());
  sw.UnsetPAC(kUrl);
  EXPECT_EQ(driver->Calls(), (std::vector<std::string>{"on " + kUrl, "off " + kUrl, "off " + kUrl}));
}

// The exit switches the proxy off for good: a state reaction that comes
// late must not point the system at a PAC URL nobody serves any more.
TEST(PacSwitch, NoSetAfterTheExitsUnset) {
  auto driver = std::make_shared<FakeDriver>();
  Switch sw(driver);
  sw.SetPAC(kUrl);
  sw.UnsetPACAtExit(kUrl);
  sw.SetPAC(kUrl);
  EXPECT_FALSE(sw.IsSet());
  EXPECT_EQ(driver->Calls(), (std::vector<std::string>{"on " + kUrl, "off " + kUrl}));
}

TEST(PacSwitch, PrivilegeEscalationWritesPacCmd) {
  auto driver = std::make_shared<FakeDriver>();
  Switch sw(driver);
  EXPECT_FALSE(sw.PrivilegeEscalation());
  driver->ensure_err = Error::New("Unable to access pac asset: x");
  EXPECT_EQ(sw.PrivilegeEscalation().Text(), "Unable to set up pac setting tool: Unable to access pac asset: x");
  EXPECT_EQ(driver->Calls(), (std::vector<std::string>{"ensure pac-cmd", "ensure pac-cmd"}));
}

class PacCheck : public ::testing::Test {
 protected:
  // Bounded waits for what the check task does.
  static bool WaitUntil(const std::function<bool()>& done) {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (done()) return true;
    }
    return false;
  }
  bool WaitForVerifies(int n) {
    return WaitUntil([&] { return driver_->Verifies() >= n; });
  }
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  std::atomic<int> failures_{0};
  std::atomic<bool> ended_{false};
};

TEST_F(PacCheck, RoundsPassWithARetry) {
  Switch sw(driver_, {.round_interval = 2ms, .retry_pause = 1ms});
  driver_->ScriptVerify({Error::New("first fails")});
  sw.StartPacCheck(kUrl, [&] { failures_++; });
  ASSERT_TRUE(WaitForVerifies(5));
  sw.StopPacCheck();
  // Round one: a failure, then a pass; rounds two to four pass at once.
  EXPECT_EQ(driver_->Verifies(), 5);
  EXPECT_EQ(failures_, 0);
}

TEST_F(PacCheck, ThreeFailuresRunTheActionOnceAndEndTheCheck) {
  Switch sw(driver_, {.round_interval = 1ms, .retry_pause = 1ms});
  Error bad = Error::New("Unexpected output");
  driver_->ScriptVerify({bad, bad, bad, bad, bad, bad});
  sw.StartPacCheck(kUrl, [&] {
    failures_++;
    ended_ = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  sw.StopPacCheck();  // ended by itself: returns at once
  EXPECT_EQ(failures_, 1);
  EXPECT_EQ(driver_->Verifies(), 3);
}

TEST_F(PacCheck, StopDuringTheRetryPauseReturnsPromptly) {
  Switch sw(driver_, {.round_interval = 1ms, .retry_pause = 1h});
  driver_->ScriptVerify({Error::New("fails")});
  sw.StartPacCheck(kUrl, [&] { failures_++; });
  ASSERT_TRUE(WaitForVerifies(1));
  auto start = Clock::now();
  sw.StopPacCheck();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(failures_, 0);
  EXPECT_EQ(driver_->Verifies(), 1);
}

TEST_F(PacCheck, StopWithoutACheckOrTwice) {
  Switch sw(driver_, {.round_interval = 1h});
  auto start = Clock::now();
  sw.StopPacCheck();
  sw.StartPacCheck(kUrl, [&] { failures_++; });
  sw.StopPacCheck();
  sw.StopPacCheck();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(driver_->Verifies(), 0);
}

// A new check replaces the current one as the one a stop ends.
TEST_F(PacCheck, NewCheckReplacesTheCurrent) {
  Switch sw(driver_, {.round_interval = 1h});
  sw.StartPacCheck(kUrl, [] {});
  sw.StartPacCheck(kUrl, [] {});
  auto start = Clock::now();
  sw.StopPacCheck();
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace qv::pac
