/*
 * Asks for the host name, leaving the zeroed buffer's last byte as its terminator.
 */
#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace qv::platform {

Result<std::string> ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(SysError(errno));
  return std::string(buf);
}

}  // namespace qv::platform
