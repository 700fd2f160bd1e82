/*
 * Finds the home folder and reads, checks and replaces files through direct system calls, giving
 * failures back as errors that name the operation and the path. Paths arrive as string views, so
 * the file functions first refuse an embedded NUL and then copy the path into a terminated string.
 * ReplaceFile depends on its order: write the side file, fsync, close, rename, then sync the
 * folder.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qv::platform {

namespace {

Error PathError(std::string_view op, std::string_view path, int code) {
  return Wrap(std::string(op) + " " + std::string(path), SysError(code));
}

// A system call stops at the first NUL, so a path holding one would act on a different, shorter
// name.
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    // write may take fewer bytes than it is given: with 10 given and 4 taken, the next round sends
    // the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes a rename durable; some file systems refuse fsync on folders, which
// does not make the new content any less complete.
void SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "x" gives ".", "/x" gives "/" and "/a/b" gives "/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error code; a user without an entry is a return of 0 with found left
  // null.
  if (rc != 0) return Fail(Wrap("user home", SysError(rc)));
  if (!found || !pw.pw_dir || !*pw.pw_dir) return Fail(Error::New("user home: no entry for the current user"));
  return std::string(pw.pw_dir);
}

Error SetFileHidden(std::string_view path) {
  if (HasNul(path)) return PathError("sethidden", path, EINVAL);
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return PathError("sethidden", path, errno);
  return {};
}

Result<std::string> ReadFile(std::string_view path, size_t limit) {
  if (HasNul(path)) return Fail(PathError("open", path, EINVAL));
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  // Some files, such as those in /proc, report size 0 and still hold data, so passing this check
  // proves nothing and the loop counts for itself.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Fail(PathError("read", path, EFBIG));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int code = errno;
      ::close(fd);
      return Fail(PathError("read", path, code));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the limit as well.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Fail(PathError("read", path, EFBIG));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error ReplaceFile(std::string_view path_view, std::string_view data, unsigned mode) {
  if (HasNul(path_view)) return PathError("open", path_view, EINVAL);
  std::string path(path_view);
  std::string tmp = path + ".new";
  // O_TRUNC clears what an interrupted run left under this name; O_NOFOLLOW makes a symbolic link
  // there an error instead of writing through it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  Error err = WriteAll(fd, data);
  if (!err && ::fsync(fd) != 0) err = SysError(errno);
  // The close runs even after a failure, and the earlier error is the one kept.
  if (::close(fd) != 0 && !err) err = SysError(errno);
  if (err) {
    ::unlink(tmp.c_str());
    return Wrap("write " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, code);
  }
  SyncFolderOf(path);
  return {};
}

}  // namespace qv::platform
