/*
 * Swaps a program file for new bytes by way of two hidden names beside it. Apply checks the digest
 * and the target first, so a refusal there leaves the disk alone. WriteNew then puts a complete
 * file under the new name, a hard link keeps the old program reachable, and the rename makes the
 * switch. Later failures remove what they left, except a failed rollback, which keeps the old
 * file.
 */
#include "client/quendarvale/update/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/utils/crypto/crypto.h"
#include "platform/fs.h"

namespace qv::update {

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Error PathError(std::string_view op, const std::string& path, int code) {
  return Wrap(std::string(op) + " " + path, SysError(code));
}

Error SystemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", to, errno);
  return {};
}

// lstat does not follow links, so a symbolic link counts as present even when it points nowhere.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error WriteNew(const std::string& path, std::string_view data, mode_t mode) {
  ::unlink(path.c_str());
  // O_EXCL makes the call fail unless it creates the file itself, which is why any leftover is
  // unlinked just before.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return PathError("open", path, errno);
  Error err;
  // The mode is set apart from open, which the umask would narrow.
  if (::fchmod(fd, mode) != 0) err = PathError("chmod", path, errno);
  // write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the other 6.
  while (!err && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::fsync(fd) != 0) err = PathError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

void SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Error Apply(std::string_view data, const ApplyOptions& o) {
  std::string got = crypto::Md5(data);
  if (Hex(o.Checksum) != got) {
    return Error::New("Updated file has wrong checksum. Expected: " + Hex(o.Checksum) + ", got: " + got);
  }
  const std::string& target = o.TargetPath;
  if (target.empty()) return Error::New("the executable's path is not known");
  // c_str() ends at the first NUL, so the calls below would act on a shorter path.
  if (target.find('\0') != std::string::npos) return PathError("stat", target, EINVAL);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return PathError("stat", target, errno);
  size_t slash = target.rfind('/');
  // "/opt/app" gives "/opt", "/app" gives "/" and a bare "app" gives ".".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string new_path = dir + "/." + name + ".new";
  std::string old_path = dir + "/." + name + ".old";
  auto rename = o.rename ? o.rename : SystemRename;

  if (Error e = WriteNew(new_path, data, st.st_mode & 07777)) return e;
  ::unlink(old_path.c_str());
  // Linking instead of renaming keeps the target's own name in place throughout.
  if (::link(target.c_str(), old_path.c_str()) != 0) {
    Error e = PathError("link", old_path, errno);
    ::unlink(new_path.c_str());
    return e;
  }
  if (Error e = rename(new_path, target)) {
    ::unlink(new_path.c_str());
    if (!Exists(target)) {
      if (Error back = rename(old_path, target)) return RollbackError(e, back);
    }
    ::unlink(old_path.c_str());
    return e;
  }
  // Flushing the folder makes the rename itself durable; a failure is ignored because the switch
  // has already happened.
  SyncFolder(dir);
  // A file that cannot go yet (as a running program's on some systems)
  // stays, hidden.
  if (::unlink(old_path.c_str()) != 0) (void)platform::SetFileHidden(old_path);
  return {};
}

}  // namespace qv::update
