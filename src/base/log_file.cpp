/*
 * Appends finished log lines to one file and starts a new one when a line would pass the size
 * limit. A path is turned into a sink by making its folder, opening the file, taking its present
 * size and clearing old files. Each line then goes out through sink_it_, which may first call
 * rotate, and that comes back through the same opening step. The descriptor and the running size
 * are shared by these steps, which spdlog's base class runs under its mutex while logging.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

namespace qv::log {

namespace {

namespace fs = std::filesystem;

Error Sys(std::string_view op, const std::string& path, int code) {
  return Wrap(std::string(op) + " " + path, SysError(code));
}

// Every missing folder on the way, 0700; an existing one is left as it is.
Error MakeFolders(const fs::path& dir) {
  // The recursion ends here for a relative path: "a/b" asks for "a", whose parent is empty.
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Sys("mkdir", dir.string(), ENOTDIR);
    return {};
  }
  if (auto err = MakeFolders(dir.parent_path())) return err;
  // EEXIST is accepted because another process may make the folder between the stat and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Sys("mkdir", dir.string(), errno);
  return {};
}

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(RotatingFileOptions o) : o_(std::move(o)) {
    fs::path p(o_.path);
    dir_ = p.parent_path();
    stem_ = p.stem().string();
    ext_ = p.extension().string();
  }
  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Open() {
    if (auto err = MakeFolders(dir_)) return err;
    int fd = ::open(o_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Sys("open", o_.path, errno);
    struct stat st{};
    // Bytes left by earlier runs count towards the limit, since O_APPEND continues an existing
    // file.
    size_ = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    fd_ = fd;
    prune();
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // With the "%v" pattern this yields the ready-made line plus a newline.
    formatter_->format(msg, buf);
    if (fd_ < 0) return;
    // A line longer than the limit still goes whole into a file of its own.
    if (size_ > 0 && size_ + buf.size() > o_.max_bytes) rotate();
    if (fd_ < 0) return;
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses lines, never the process
      p += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<size_t>(n);
    }
  }
  // Lines go straight to write() with no buffer in the process, so there is nothing to push out.
  void flush_() override {}

 private:
  std::string backupName() const {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char t[32];
    std::strftime(t, sizeof t, "%Y-%m-%dT%H-%M-%S", &tm);
    return (dir_ / fmt::format("{}-{}.{:03}{}", stem_, t, ms, ext_)).string();
  }

  void rotate() {
    ::close(fd_);
    // Cleared before reopening: if Open fails, sink_it_ drops lines instead of writing to a
    // descriptor number that may by then belong to something else.
    fd_ = -1;
    std::string old = backupName();
    // Two rotations within one millisecond must not overwrite each other.
    for (int i = 1; ::access(old.c_str(), F_OK) == 0 && i < 100; i++) old = backupName() + "." + std::to_string(i);
    ::rename(o_.path.c_str(), old.c_str());
    if (Open()) return;
    size_ = 0;
    prune();
  }

  // Old files are those named "<stem>-<time><ext>"; their names sort by
  // time.
  void prune() {
    std::error_code ec;
    std::vector<fs::path> olds;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      std::string n = e.path().filename().string();
      // The second form of ending, ext_ plus a dot, catches the numbered names rotate gives on a
      // clash, such as "app-<time>.log.1".
      if (n.size() > stem_.size() + 1 + ext_.size() && n.starts_with(stem_ + "-") &&
          (n.ends_with(ext_) || n.find(ext_ + ".") != std::string::npos) && e.is_regular_file(ec)) {
        olds.push_back(e.path());
      }
    }
    // Newest first, so an index is the number of newer files: with max_backups 2, indexes 0 and 1
    // stay and 2 onwards go.
    std::sort(olds.begin(), olds.end(), std::greater<>());
    auto cutoff = fs::file_time_type::clock::now() - o_.max_age;
    for (size_t i = 0; i < olds.size(); i++) {
      bool too_many = static_cast<int>(i) >= o_.max_backups;
      // When the time can't be read, ec is set and the file is not taken as too old.
      bool too_old = fs::last_write_time(olds[i], ec) < cutoff && !ec;
      if (too_many || too_old) fs::remove(olds[i], ec);
    }
  }

  RotatingFileOptions o_;
  fs::path dir_;
  std::string stem_, ext_;
  int fd_ = -1;
  size_t size_ = 0;
};

}  // namespace

Result<std::shared_ptr<spdlog::sinks::sink>> NewRotatingFileSink(const RotatingFileOptions& options) {
  auto sink = std::make_shared<RotatingFileSink>(options);
  sink->set_pattern("%v");
  if (auto err = sink->Open()) return Fail(err);
  return std::shared_ptr<spdlog::sinks::sink>(sink);
}

}  // namespace qv::log
