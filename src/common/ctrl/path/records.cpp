// Text forms and orderings of the control-service records.
#include <algorithm>

#include "base/fmt.h"
#include "common/ctrl/path/device.h"
#include "common/ctrl/path/payment.h"
#include "common/ctrl/path/proxy.h"
#include "common/ctrl/path/user.h"

namespace qv::path {

std::string DevInfo::String() const { return json::Encode(*this).value_or(""); }
std::string RegDevice::String() const { return json::Encode(*this).value_or(""); }
std::string RegUser::String() const { return json::Encode(*this).value_or(""); }
std::string UserAuthInfo::String() const { return json::Encode(*this).value_or(""); }
std::string UserResetPwdInfo::String() const { return json::Encode(*this).value_or(""); }
std::string OrderRecord::String() const { return json::Encode(*this).value_or(""); }

std::string ProxyInfo::String() const {
  return Sprintf("ProxyInfo{addr:%s arg:%s type:%s name:%s loc:%s icon:%s}", Addr, Args, Type, Name, Location, Icon);
}

// The orderings are described by a "less" that looks at one side only, which
// is no strict weak ordering; a stable partition gives the intended order.
void SortDirectorServer(std::vector<ProxyInfo>& servers) {
  std::stable_partition(servers.begin(), servers.end(), [](const ProxyInfo& p) { return p.Type != "meek"; });
}

void SortDeviceInfoList(DeviceInfoList& rows) {
  std::stable_partition(rows.begin(), rows.end(), [](const DeviceInfo& d) { return d.IsCurrent; });
}

}  // namespace qv::path
