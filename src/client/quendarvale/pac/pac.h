// The system-proxy switch: while the client is connected, the current
// user's proxy settings point at the dashboard's PAC URL.
//
// The client core drives it from its state reactions: on connecting it
// calls PrivilegeEscalation, SetPAC and StartPacCheck; on stopping
// StopPacCheck and UnsetPAC; at exit UnsetPACAtExit, after which nothing
// points the system at the (then dead) PAC URL again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace qv::pac {

// What the switch needs of the helper tool (support/proxyhelper in the
// client; tests give their own).
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Error EnsureHelperToolPresent(std::string_view name) = 0;
  virtual Error On(std::string_view url) = 0;
  virtual Error Off(std::string_view url) = 0;
  virtual Error Verify(std::string_view url) = 0;
};

// The driver of the carried helper tool.
std::shared_ptr<Driver> HelperDriver();

// The PAC check: rounds one interval apart, each trying Verify up to
// attempts times with pause between tries.
struct CheckTiming {
  Duration round_interval = std::chrono::seconds(15);
  Duration retry_pause = std::chrono::seconds(1);
  int rounds = 4;
  int attempts = 3;
};

class Switch {
 public:
  explicit Switch(std::shared_ptr<Driver> driver, CheckTiming timing = {});
  // Stops a running check and waits for it.
  ~Switch();
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  // Writes the helper tool "pac-cmd": "Unable to set up pac setting tool: %s".
  Error PrivilegeEscalation();

  // Points the system at url. The switch counts as set even when that
  // failed, so the next UnsetPAC cleans up a half-applied setting. Does
  // nothing once UnsetPACAtExit has run.
  void SetPAC(std::string_view url);
  // Switches url off again when set; a failure leaves the switch set, so
  // the next call tries again. Without a SetPAC before, runs nothing.
  void UnsetPAC(std::string_view url);
  // The exit's UnsetPAC: afterwards SetPAC does nothing.
  void UnsetPACAtExit(std::string_view url);
  bool IsSet() const;

  // Starts a check of url in a task of its own; when one round fails every
  // attempt, on_failure runs once in that task and the check ends. A new
  // check replaces the current one as the one StopPacCheck ends.
  void StartPacCheck(std::string_view url, std::function<void()> on_failure);
  // Ends the current check and waits until it has ended; at once when there
  // is none or it was stopped already.
  void StopPacCheck();

 private:
  struct Check {
    Latch stop;
    Latch done;
  };
  static void RunCheck(std::shared_ptr<Driver> driver, CheckTiming timing, std::shared_ptr<Check> check,
                       std::string url, std::function<void()> on_failure);
  void UnsetLocked(std::string_view url);

  const std::shared_ptr<Driver> driver_;
  const CheckTiming timing_;
  mutable std::mutex mu_;  // the switch lock
  bool is_set_ = false;
  bool exited_ = false;
  std::mutex check_mu_;
  std::shared_ptr<Check> check_;
};

// The process-wide switch over the helper tool, and the calls the client
// core makes on it.
Switch& Default();
inline Error PrivilegeEscalation() { return Default().PrivilegeEscalation(); }
inline void SetPAC(std::string_view url) { Default().SetPAC(url); }
inline void UnsetPAC(std::string_view url) { Default().UnsetPAC(url); }
inline void UnsetPACAtExit(std::string_view url) { Default().UnsetPACAtExit(url); }
inline void StartPacCheck(std::string_view url, std::function<void()> on_failure) {
  Default().StartPacCheck(url, std::move(on_failure));
}
inline void StopPacCheck() { Default().StopPacCheck(); }

}  // namespace qv::pac
