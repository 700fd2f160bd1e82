#include "platform/tempdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::platform {

Result<std::string> UserTempDir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return std::string(t);
  std::string dir = "/tmp/quendarvale-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Wrap("mkdir " + dir, SysError(errno)));
  // Anyone may make a name under /tmp first: only a folder of our own, closed
  // to others, may hold our files.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Wrap("lstat " + dir, SysError(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Fail(Error::New("temporary folder " + dir + " is not the user's own"));
  }
  return dir;
}

}  // namespace qv::platform
