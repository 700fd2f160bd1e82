#include "common/utils/fileutils/fileutils.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs.h"

namespace qv::fileutils {

Result<bool> PathExists(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(Wrap("stat", SysError(EINVAL)));
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::path(std::string(path)), ec);
  if (!ec) return true;
  if (st.type() == std::filesystem::file_type::not_found && ec == std::errc::no_such_file_or_directory) return false;
  return Fail(Wrap("stat " + std::string(path), SysError(ec.value())));
}

Error SetFileHidden(std::string_view path) { return platform::SetFileHidden(path); }

}  // namespace qv::fileutils
