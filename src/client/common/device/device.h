// Whether this device is signed in with the control service, kept in step
// with the service: at start, at every backend start and every 180 seconds.
// When the service reports this device signed out while a user is stored,
// the user is dropped so the device falls back to its anonymous user.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace qv::device {

// The client object's reconnection, called after a signed-out user was
// dropped.
class ClientReconnect {
 public:
  virtual ~ClientReconnect() = default;
  virtual void Reconnect() = 0;
  virtual void ReconnectIfNeed() = 0;
};

inline constexpr Duration kSyncInterval = std::chrono::seconds(180);

class DeviceStatus {
 public:
  explicit DeviceStatus(Duration sync_interval = kSyncInterval);
  // Ends the sync task (the process-wide instance is never destroyed).
  ~DeviceStatus();
  DeviceStatus(const DeviceStatus&) = delete;
  DeviceStatus& operator=(const DeviceStatus&) = delete;

  bool IsLogged() const { return is_logged_.load(); }
  void SetLogged(bool logged) { is_logged_.store(logged); }

  // Sets the flag to whether a user is stored, remembers target and starts
  // the sync task: wait the interval, check, and again, for ever. Once.
  void StartSync(std::shared_ptr<ClientReconnect> target);

  // One check against the service's user info. Without an answer nothing
  // changes. Otherwise the flag follows it, and when the device is signed
  // out the stored user, if it is still the one that was checked, is
  // deleted with the user proxy list (under the session lock), the user-info
  // cache cleared and the target's ReconnectIfNeed called.
  void UpdateStatus();

 private:
  std::shared_ptr<ClientReconnect> Target();

  std::atomic<bool> is_logged_{false};
  const Duration interval_;
  std::mutex mu_;
  std::shared_ptr<ClientReconnect> client_;  // under mu_
  Latch stop_;
  std::thread sync_;
};

// The process-wide device status.
DeviceStatus& GetDeviceStatus();
// Sets its flag.
void SetDevLogged(bool logged);

}  // namespace qv::device
