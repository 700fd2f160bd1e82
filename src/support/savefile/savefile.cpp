/*
 * Brings a file to the given bytes and mode with as little writing as possible. Save looks at the
 * path first, has SameContent compare what is there chunk by chunk, and hands the data to
 * platform::ReplaceFile only when the two differ or the file is missing.
 */
#include "support/savefile/savefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/printf.h"
#include "platform/fs.h"

namespace qv::savefile {

namespace {

constexpr size_t kChunk = 65536;

// Equal only when the file can be read to its end and holds exactly data.
bool SameContent(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool same = false;
  struct stat st {};
  // A file of another size is ruled out without reading it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == data.size()) {
    std::string buf(kChunk, '\0');
    size_t at = 0;
    same = true;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // The file may have grown since fstat, so the bound is tested before the compare.
      if (n < 0 || at + static_cast<size_t>(n) > data.size() ||
          data.compare(at, static_cast<size_t>(n), std::string_view(buf.data(), static_cast<size_t>(n))) != 0) {
        same = false;
        break;
      }
      if (n == 0) break;
      at += static_cast<size_t>(n);
    }
    // A file that shrank while being read ends early and must not pass as equal.
    same = same && at == data.size();
  }
  ::close(fd);
  return same;
}

}  // namespace

Error Save(std::string_view path_view, std::string_view data, unsigned mode) {
  std::string path(path_view);
  struct stat st {};
  // c_str() would be cut at the NUL and name a different file.
  if (path.find('\0') != std::string::npos) {
    return Error::New(Printf("Unexpected error opening %s: %s", path, SysError(EINVAL).Message()));
  }
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::New(Printf("Unexpected error opening %s: %s", path, SysError(errno).Message()));
  } else if (SameContent(path, data)) {
    if ((st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
    return {};
  }
  if (Error err = platform::ReplaceFile(path, data, mode)) {
    return Error::New(Printf("Unable to write to file at %s: %s", path, err.Text()));
  }
  // The creation mode passed through the umask; the file gets the mode
  // asked for, as an existing file would.
  ::chmod(path.c_str(), mode);
  return {};
}

}  // namespace qv::savefile
