#include "client/quendarvale/singleapp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "client/quendarvale/view.h"

namespace qv::quendarvale {

namespace {

Error Sys(std::string_view op, const std::string& path, int code) {
  return Wrap(std::string(op) + " " + path, SysError(code));
}

// Nothing a dashboard writes is near this long; the rest of a larger file
// is not read.
constexpr size_t kMaxInstanceFile = 4096;

}  // namespace

const Error& ErrAnother() {
  static const Error* e = new Error(Error::New("Another process running."));
  return *e;
}

Result<SingleApp> SingleApp::NewSingleApp(std::string path) {
  auto process = platform::PidLock::New(path + "-pid-lock");
  if (!process) return Fail(process.error());
  auto rw = platform::PidLock::New(path + "-rw-lock");
  if (!rw) return Fail(rw.error());
  return SingleApp(std::move(*process), std::move(*rw), std::move(path));
}

// The other instance holds this lock only for one small read or write, so
// a short wait nearly always gets it; giving up at once would leave the
// second instance running without a guard beside the first.
Error SingleApp::lockInstanceFile() {
  auto deadline = std::chrono::steady_clock::now() + kInstanceFileLockWait;
  for (;;) {
    Error err = rwLock.TryLock();
    if (!err || !err.Is<platform::LockedError>() || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::pair<std::string, Error> SingleApp::Start() {
  Error err = processLock.TryLock();
  if (!err) return {"", {}};
  if (!err.Is<platform::LockedError>()) return {"", err};
  if (auto e = lockInstanceFile()) return {"", e};
  std::string text;
  Error read_err;
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not written yet: the running instance has not got its dashboard up.
    if (errno != ENOENT) read_err = Sys("open", p, errno);
  } else {
    char buf[kMaxInstanceFile];
    while (text.size() < kMaxInstanceFile) {
      ssize_t n = ::read(fd, buf, kMaxInstanceFile - text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_err = Sys("read", p, errno);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  (void)rwLock.Unlock();
  if (read_err) return {"", read_err};
  return {text, ErrAnother()};
}

Error SingleApp::Write(std::string_view url) {
  if (auto err = lockInstanceFile()) return err;
  // 0600 and no link followed: the file lives in a temporary folder and
  // tells other processes where the dashboard is.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = Sys("open", p, errno);
    (void)rwLock.Unlock();
    return err;
  }
  (void)!::write(fd, url.data(), url.size());
  ::close(fd);
  (void)rwLock.Unlock();
  return {};
}

void SingleApp::Close() { (void)processLock.Unlock(); }

bool preStart(SingleApp& app) {
  auto [url, err] = app.Start();
  if (err.SameAs(ErrAnother())) {
    log::Debug("检查到另一个进程正在运行,打开参数为：", {{"url", url}});
    if (!url.empty()) {
      if (auto e = CallAppView(url)) log::Error("打开时发生错误", {{"err", e}});
    }
    return false;
  }
  if (err) {
    log::Error("APP启动发生错误", {{"err", err}});
    return true;
  }
  return true;
}

}  // namespace qv::quendarvale
