#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv::platform {

std::string_view OsName() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

Result<std::string> ExecutablePath() {
  // readlink does not say when it cut the name short, so grow until it fits.
  std::vector<char> buf(4096);
  for (int i = 0; i < 6; ++i) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(Wrap("readlink /proc/self/exe", SysError(errno)));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
  return Fail(Wrap("readlink /proc/self/exe", SysError(ENAMETOOLONG)));
}

}  // namespace qv::platform
