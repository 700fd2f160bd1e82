/*
 * Checks for paths, hides files and creates folder chains, turning system failures into errors
 * that name the operation.
 */
#include "common/utils/fileutils/fileutils.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs.h"

namespace qv::fileutils {

Result<bool> PathExists(std::string_view path) {
  // A NUL would end the path early in the system call, so "a\0b" would test "a".
  if (path.find('\0') != std::string_view::npos) return Fail(Wrap("stat", SysError(EINVAL)));
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::path(std::string(path)), ec);
  if (!ec) return true;
  // Only ENOENT means absent; a path that runs through a plain file (ENOTDIR) is a failure.
  if (st.type() == std::filesystem::file_type::not_found && ec == std::errc::no_such_file_or_directory) return false;
  return Fail(Wrap("stat " + std::string(path), SysError(ec.value())));
}

Error SetFileHidden(std::string_view path) { return platform::SetFileHidden(path); }

Error MkdirAll(std::string_view path, unsigned mode) {
  if (path.find('\0') != std::string_view::npos) return Wrap("mkdir", SysError(EINVAL));
  std::string p(path);
  // Each prefix ending before a "/", then the whole path.
  for (size_t i = 1; i <= p.size(); ++i) {
    // Starting at 1 avoids an empty prefix for a leading slash: "/a/b" gives "/a", then "/a/b".
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Wrap("mkdir " + part, SysError(errno));
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
  // folder.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Wrap("mkdir " + p, SysError(errno));
  if (!S_ISDIR(st.st_mode)) return Wrap("mkdir " + p, SysError(ENOTDIR));
  return {};
}

}  // namespace qv::fileutils
