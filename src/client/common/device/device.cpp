#include "client/common/device/device.h"

#include <shared_mutex>

#include "common/ctrl/user/session.h"
#include "common/utils/client-db/client_db.h"

namespace qv::device {

DeviceStatus::DeviceStatus(Duration sync_interval) : interval_(sync_interval) {}

DeviceStatus::~DeviceStatus() {
  stop_.Close();
  if (sync_.joinable()) sync_.join();
}

std::shared_ptr<ClientReconnect> DeviceStatus::Target() {
  std::lock_guard lk(mu_);
  return client_;
}

void DeviceStatus::StartSync(std::shared_ptr<ClientReconnect> target) {
  SetLogged(clientdb::GetClientDB().GetUser().has_value());
  std::lock_guard lk(mu_);
  client_ = std::move(target);
  if (sync_.joinable()) return;
  sync_ = std::thread([this] {
    while (!stop_.WaitFor(interval_)) UpdateStatus();
  });
}

void DeviceStatus::UpdateStatus() {
  auto& db = clientdb::GetClientDB();
  // The user whose session the answer is about.
  auto checked = db.GetUser();
  auto answer = ctrl::IsDeviceLogged();
  if (!answer.known) return;
  SetLogged(answer.logged);
  if (answer.logged || !checked) return;
  bool dropped = false;
  {
    // An account signed in while the check was in flight is not the user
    // that was signed out: it stays.
    std::unique_lock session(ctrl::ProcessUserSession().session_mutex());
    auto current = db.GetUser();
    if (current && current->CtrlCookie == checked->CtrlCookie) {
      db.CleanUser();
      db.CleanUserProxyInfo();
      ctrl::ClearCacheUserInfo();
      dropped = true;
    }
  }
  if (!dropped) return;
  if (auto target = Target()) target->ReconnectIfNeed();
}

DeviceStatus& GetDeviceStatus() {
  // Never destroyed: its task runs until the process ends.
  static auto* status = new DeviceStatus();
  return *status;
}

void SetDevLogged(bool logged) { GetDeviceStatus().SetLogged(logged); }

}  // namespace qv::device
