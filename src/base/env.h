// Env: the outside world as the logic sees it. The clocks, sleeping, name
// look-ups, dialing and starting tasks all go through one Env, so that a test
// hands a component a fake one (tests/fixtures/fake_env.h) and runs it in
// milliseconds of real time, with no name server and no stray connection.
//
// Components take a std::shared_ptr<Env> (empty meaning Env::Default()),
// because their tasks may outlive them. Deadlines handed to an Env are
// points of its own steady clock; the connections it gives keep deadlines of
// the real steady clock, as every net::Conn does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "base/net/resolve.h"
#include "base/result.h"
#include "base/sync.h"

namespace qv {

using WallClock = std::chrono::system_clock;

class Env : public net::Resolver {
 public:
  // The process's own environment: the system's clocks, resolver, TCP and
  // threads. Never destroyed.
  static const std::shared_ptr<Env>& Default();
  // env, or Default() when env is empty.
  static std::shared_ptr<Env> Or(std::shared_ptr<Env> env) { return env ? std::move(env) : Default(); }

  // The steady clock, of which deadlines are points.
  virtual TimePoint Now() = 0;
  // The time of day.
  virtual WallClock::time_point WallNow() = 0;
  // WallNow in whole seconds since the Unix epoch.
  int64_t UnixNow();

  // Waits for d; false when stop was requested first (at once if it was
  // requested before the call).
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;

  // net::Resolver::LookupIP: the addresses of a host.

  // A TCP connection to "host:port", the name looked up with LookupIP, by
  // net::TcpDialer's rules: within deadline for look-up and connection,
  // every address tried, ended by a stop request.
  virtual Result<net::ConnPtr> DialTcp(std::string_view address, Deadline deadline, std::stop_token stop) = 0;

  // Starts fn as a task of its own (see qv::Spawn).
  virtual void Spawn(std::string name, std::function<void()> fn) = 0;
};

}  // namespace qv
