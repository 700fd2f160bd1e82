/*
 * Implements the real environment by handing calls to the system clocks, resolver, TCP dialer and
 * qv::Spawn, through one shared object that Default() creates on first use.
 */
#include "base/env.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/net/tcp.h"

namespace qv {

namespace {

class RealEnv : public Env {
 public:
  TimePoint Now() override { return Clock::now(); }
  WallClock::time_point WallNow() override { return WallClock::now(); }

  bool SleepFor(Duration d, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate never holds, so wait_for returns false on time-out and on stop alike. The
    // second test tells them apart, and a stop that arrives just as d runs out still counts as
    // stopped.
    return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
  }

  Result<std::vector<net::IP>> LookupIP(std::string_view host, Deadline deadline, std::stop_token stop) override {
    return net::SystemResolver().LookupIP(host, deadline, stop);
  }

  Result<net::ConnPtr> DialTcp(std::string_view address, Deadline deadline, std::stop_token stop) override {
    auto c = net::TcpDialer{.resolver = this}.Dial(address, deadline, stop);
    if (!c) return Fail(c.error());
    return net::ConnPtr(*c);
  }

  void Spawn(std::string name, std::function<void()> fn) override { qv::Spawn(std::move(name), std::move(fn)); }
};

}  // namespace

const std::shared_ptr<Env>& Env::Default() {
  // Never destroyed: detached tasks keep using it while the process ends.
  static const auto* env = new std::shared_ptr<Env>(std::make_shared<RealEnv>());
  return *env;
}

// Goes through the virtual WallNow, so an Env with its own clock governs this too. The cast drops
// the fraction: 12.9 s gives 12.
int64_t Env::UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

}  // namespace qv
