/*
 * Switches the system proxy to a PAC URL and back through a Driver, and verifies the setting from
 * a background task. mu_ guards the set and exited flags and stays held during On and Off, so the
 * two never overlap on one Switch. check_mu_ guards just the pointer to the latest check, whose
 * stop and done signals link the task to StopPacCheck. After UnsetPACAtExit, SetPAC leaves the
 * system proxy alone.
 */
#include "client/quendarvale/pac/pac.h"

#include "base/log.h"
#include "base/printf.h"
#include "support/proxyhelper/proxyhelper.h"

namespace qv::pac {

namespace {

class ProxyHelperDriver final : public Driver {
 public:
  Error EnsureHelperToolPresent(std::string_view name) override { return proxyhelper::EnsureHelperToolPresent(name); }
  Error On(std::string_view url) override { return proxyhelper::On(url); }
  Error Off(std::string_view url) override { return proxyhelper::Off(url); }
  Error Verify(std::string_view url) override { return proxyhelper::Verify(url); }
};

}  // namespace

std::shared_ptr<Driver> HelperDriver() { return std::make_shared<ProxyHelperDriver>(); }

Switch::Switch(std::shared_ptr<Driver> driver, CheckTiming timing) : driver_(std::move(driver)), timing_(timing) {}

Switch::~Switch() { StopPacCheck(); }

Error Switch::PrivilegeEscalation() {
  if (Error err = driver_->EnsureHelperToolPresent("pac-cmd")) {
    return Error::New(Printf("Unable to set up pac setting tool: %s", err.Text()));
  }
  return {};
}

void Switch::SetPAC(std::string_view url) {
  std::lock_guard lk(mu_);
  if (exited_) {
    log::Debug("System proxy left alone after exit", {{"pac_url", url}});
    return;
  }
  log::Info("Setting system proxy");
  log::Info("Serving PAC file", {{"pac_url", url}});
  if (Error err = driver_->On(url)) log::Error("Unable to set system proxy", {{"err", err}});
  // Set even when On failed, so a later unset still calls Off.
  is_set_ = true;
}

void Switch::UnsetLocked(std::string_view url) {
  if (!is_set_) return;
  log::Info("Unsetting quendarvale as system proxy");
  if (Error err = driver_->Off(url)) {
    log::Error("Unable to unset system proxy", {{"err", err}});
    // is_set_ stays true here, so a later unset tries Off again.
    return;
  }
  log::Info("Unset system proxy");
  is_set_ = false;
}

void Switch::UnsetPAC(std::string_view url) {
  std::lock_guard lk(mu_);
  UnsetLocked(url);
}

void Switch::UnsetPACAtExit(std::string_view url) {
  std::lock_guard lk(mu_);
  // Raised before the unset and not cleared afterwards: a SetPAC still waiting for mu_ finds it
  // and cannot turn the proxy on again.
  exited_ = true;
  UnsetLocked(url);
}

bool Switch::IsSet() const {
  std::lock_guard lk(mu_);
  return is_set_;
}

void Switch::StartPacCheck(std::string_view url, std::function<void()> on_failure) {
  auto check = std::make_shared<Check>();
  {
    std::lock_guard lk(check_mu_);
    check_ = check;
  }
  Spawn("pac-check", [driver = driver_, timing = timing_, check, url = std::string(url),
                      on_failure = std::move(on_failure)]() mutable {
    RunCheck(std::move(driver), timing, std::move(check), std::move(url), std::move(on_failure));
  });
}

void Switch::RunCheck(std::shared_ptr<Driver> driver, CheckTiming timing, std::shared_ptr<Check> check,
                      std::string url, std::function<void()> on_failure) {
  for (int round = 0; round < timing.rounds; ++round) {
    if (check->stop.WaitFor(timing.round_interval)) break;
    log::Debug("检查PAC设置");
    bool passed = false;
    bool stopped = false;
    for (int attempt = 1; attempt <= timing.attempts; ++attempt) {
      Error err = driver->Verify(url);
      if (!err) {
        passed = true;
        break;
      }
      log::Error("校验PAC出错", {{"checkCount", attempt}, {"err", err}});
      // No pause follows the last attempt: with three attempts there are pauses after the first
      // and the second.
      if (attempt < timing.attempts && check->stop.WaitFor(timing.retry_pause)) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    if (!passed) {
      log::Debug("通知界面pac检查不通过");
      // Runs on the check's own task before done is closed, so a handler that itself stopped this
      // check through StopPacCheck would wait for its own return.
      if (on_failure) on_failure();
      break;
    }
  }
  check->done.Close();
  log::Debug("PAC Check结束");
}

// Copies the pointer under the lock and waits outside it, so StartPacCheck is not held up. The
// task looks at stop only in its pauses, so this can wait for a Verify in progress to return.
void Switch::StopPacCheck() {
  std::shared_ptr<Check> check;
  {
    std::lock_guard lk(check_mu_);
    check = check_;
  }
  if (!check || !check->stop.Close()) return;
  check->done.Wait();
  log::Debug("停止PAC检查");
}

Switch& Default() {
  static auto* s = new Switch(HelperDriver());  // used by the exit sequence: never destroyed
  return *s;
}

}  // namespace qv::pac
