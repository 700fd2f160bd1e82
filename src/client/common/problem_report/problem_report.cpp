/*
 * Packs a summary and copies of the log files into a compressed archive, uploads it over SFTP and
 * then tells the control service where it lies. Report accepts one job at a time and hands it to a
 * background task, which packs, uploads, cleans up and only then clears the running flag. Callers
 * follow the job through the status, the byte counters and Wait. The digest, the account and the
 * temporary file name belong to the task while that flag is set.
 */
#include "client/common/problem_report/problem_report.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "common/ctrl/report/report.h"
#include "common/utils/client-db/client_db.h"
#include "common/utils/host/host.h"

namespace qv::problem_report {

namespace {

// Buffer size in bytes for copying the logs, packing and uploading.
constexpr size_t kBlock = 32768;

std::string BackupLogPath(const std::string& log) { return log + "~"; }

// Takes the reason from errno, so call it straight after the call that failed.
Error SysErr(std::string_view op, const std::string& path) {
  return Wrap(std::string(op) + " " + path, SysError(errno));
}

// Borrows the descriptor and never closes it; the caller's Fd must outlive the reader. A read of 0
// bytes becomes the end-of-file error that progressCopy looks for.
class FdReader : public net::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, Eof()};
      // An interrupted read is simply tried again.
      if (errno != EINTR) return {0, Wrap("read", SysError(errno))};
    }
  }

 private:
  int fd_;
};

// Holds only a view, so the text must outlive the reader.
class TextReader : public net::Reader {
 public:
  explicit TextReader(std::string_view text) : rest_(text) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    if (rest_.empty()) return {0, Eof()};
    // With 10 bytes left and a buffer of 4, successive reads give 4, 4 and 2, then end of file.
    size_t n = std::min(buf.size(), rest_.size());
    std::copy_n(rest_.data(), n, buf.data());
    rest_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view rest_;
};

// The current entry's content into the archive; libarchive takes at most
// what the entry's header announced.
class EntryWriter : public net::Writer {
 public:
  explicit EntryWriter(archive* a) : a_(a) {}
  net::IoResult Write(std::span<const uint8_t> buf) override {
    la_ssize_t n = archive_write_data(a_, buf.data(), buf.size());
    // libarchive may have no text for an error, and a string must not be built from null.
    if (n < 0) return {0, Error::New(archive_error_string(a_) ? archive_error_string(a_) : "archive write failed")};
    // A count below the buffer size is passed on as it is; progressCopy turns it into "short
    // write".
    return {static_cast<size_t>(n), {}};
  }

 private:
  archive* a_;
};

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(text ? text : "archive error");
}

// Sole owner of a descriptor. Copying is disabled so that two objects cannot close the same
// number.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Returns the result of close for callers that must know it. The descriptor becomes -1, so the
  // destructor or a second call does nothing and returns 0.
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Copies the log to its "~" path, made for the user alone whatever an old
// copy's mode was.
void copyLog(const std::string& log) {
  // Failures are only logged, so one missing log does not stop the report.
  std::string backup = BackupLogPath(log);
  Fd in(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    log::Error("backup log file error", {{"log", log}, {"err", SysErr("open", log)}});
    return;
  }
  Fd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The mode passed to open applies only when the file is created; fchmod covers a copy that
  // already existed.
  if (out.get() < 0 || ::fchmod(out.get(), 0600) != 0) {
    log::Error("backup log file error", {{"log", log}, {"err", SysErr("open", backup)}});
    return;
  }
  std::vector<char> buf(kBlock);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return;
    // A write that takes fewer bytes than were read also ends the copy as a failure.
    if (n < 0 || ::write(out.get(), buf.data(), static_cast<size_t>(n)) != n) {
      log::Error("backup log file error", {{"log", log}, {"err", SysErr("copy", backup)}});
      return;
    }
  }
}

}  // namespace

// Builds the text that compressInfo packs as "user.info": an empty line, then one label and value
// per line.
std::string digestInfo::String() const {
  std::string s = "\n";
  auto line = [&](std::string_view label, std::string_view value) {
    s.append(label).append("：").append(value).append("\n");
  };
  line("操作系统", Os);
  line("用户名", Username);
  line("客户端版本", ClientVer);
  line("浏览器信息", BrowserInfo);
  line("用户邮箱", UserMail);
  line("用户公网IP", LocalAddr);
  line("问题类型", ProblemType);
  line("问题描述", ProblemDescription);
  line("设备名称", DevName);
  line("当前是否连接代理", IsConnected ? "true" : "false");
  line("当前连接的代理", ProxyName);
  line("时间戳", std::to_string(Timestamp));
  return s;
}

digestInfo NewDigestInfo(std::string_view os, std::string_view client_ver, std::string_view browser_info,
                         std::string_view user_mail, std::string_view proxy_name, std::string_view description,
                         std::string_view problem_type) {
  digestInfo d;
  d.Os = os;
  d.ClientVer = client_ver;
  d.BrowserInfo = browser_info;
  d.UserMail = user_mail;
  d.ProblemDescription = description;
  d.ProblemType = problem_type;
  d.LocalAddr = host::ClientIP();
  // A non-empty proxy name is what marks the client as connected.
  if (!proxy_name.empty()) {
    d.IsConnected = true;
    d.ProxyName = proxy_name;
  }
  auto& db = clientdb::GetClientDB();
  if (auto user = db.GetUser()) d.Username = user->Username;
  if (auto device = db.GetDeivce()) d.DevName = device->DevName;
  // Also becomes part of the remote file name, beside the device name.
  d.Timestamp = Env::Default()->UnixNow();
  return d;
}

// Makes a user or device name usable as one part of the remote path. "a/b" becomes "a_b", ".."
// becomes "__" and "..x" becomes "__x", while ".x" stays as it is. An empty name stays empty.
std::string SafePathComponent(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
    // below 0x20 without this cast.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  if (s.starts_with("..") || s == ".") {
    for (size_t i = 0; i < s.size() && s[i] == '.'; ++i) s[i] = '_';
  }
  return s;
}

ProblemReporter::ProblemReporter(std::vector<std::string> log_files, std::string temp_dir, ReporterOptions options)
    : logFiles_(std::move(log_files)), TempDir_(std::move(temp_dir)), options_(std::move(options)) {}

ProblemReporter::~ProblemReporter() {
  // The task uses this object's members, so the destructor must wait for it; cancelling first,
  // including the handle given to the SFTP connection, is meant to keep that wait short.
  cancel_->Cancel();
  scope_.Cancel();
  scope_.Wait();
}

bool ProblemReporter::Report(digestInfo digest, std::string_view account_text) {
  std::lock_guard lk(lock_);
  // While a report runs, its digest and account must not change, so a second request is refused
  // before anything is touched.
  if (running_.load()) return false;
  // Decoding may fill part of its target before it fails.
  path::LogSftpUserConfig account = sftpUser_;
  if (auto err = json::Decode(account_text, account)) {
    log::Error("sftpUser配置出错，无法解析", {{"err", err}});
    return false;
  }
  sftpUser_ = std::move(account);
  ProblemReporterStatus before = status_.load();
  status_ = ReportStarted;
  digest_ = std::move(digest);
  totalBs_ = 0;
  curWrite_ = 0;
  // Set before the task starts. Set afterwards, it could overwrite the false that a quick task had
  // already stored.
  running_ = true;
  if (!scope_.Spawn("problem-report", [this] { report(); })) {
    // No task was started, so the earlier status comes back and the digest is dropped.
    digest_ = {};
    status_ = before;
    std::lock_guard idle(idle_mu_);
    running_ = false;
    return false;
  }
  return true;
}

int64_t ProblemReporter::GetProgress() const {
  int64_t total = totalBs_.load();
  if (total < 1) return 0;
  // Whole percent, rounded down: 500 of 2000 bytes gives 25. The check above avoids a division by
  // zero.
  return curWrite_.load() * 100 / total;
}

// Without a deadline it waits until no report runs; with one, false means that a report was still
// running when it passed.
bool ProblemReporter::Wait(Deadline deadline) const {
  std::unique_lock lk(idle_mu_);
  auto idle = [&] { return !running_.load(); };
  if (!deadline) {
    idle_cv_.wait(lk, idle);
    return true;
  }
  return idle_cv_.wait_until(lk, *deadline, idle);
}

void ProblemReporter::report() {
  status_ = compressInfo() ? ReportCompressFailed : ReportCompressed;
  status_ = reporting() ? ReportUploadFailed : ReportDone;
  // Must come before running_ is cleared, or a new report could have its digest wiped by this one.
  clean();
  {
    // Changing the flag under idle_mu_ means Wait cannot test it, miss the notification and then
    // sleep.
    std::lock_guard lk(idle_mu_);
    running_ = false;
  }
  idle_cv_.notify_all();
}

// Shared by packing and upload; curWrite_ grows by what the writer accepted, even when that write
// then fails.
Error ProblemReporter::progressCopy(net::Writer& to, net::Reader& from) {
  std::vector<uint8_t> buf(kBlock);
  for (;;) {
    auto r = from.Read(buf);
    // Bytes are written before the read error is examined, since one result may carry both data
    // and end of file.
    if (r.n > 0) {
      auto w = to.Write(std::span<const uint8_t>(buf.data(), r.n));
      curWrite_ += static_cast<int64_t>(w.n);
      if (w.err) return w.err;
      if (w.n != r.n) return Error::New("short write");
    }
    if (IsEof(r.err)) return {};
    if (r.err) return r.err;
  }
}

Error ProblemReporter::compressInfo() {
  status_ = ReportCompressing;
  // mkostemp overwrites the six X characters in place, so name holds the real path afterwards.
  std::string name = TempDir_ + "/vorn-problem-reportXXXXXX";
  // mkostemp makes the file for the user alone.
  Fd file(::mkostemp(name.data(), O_CLOEXEC));
  if (file.get() < 0) {
    Error err = SysErr("create", name);
    log::Error("create temp file error", {{"err", err}});
    return err;
  }
  // Recorded as soon as the file exists, so that clean removes it after a later failure too.
  tempFile_ = name;

  // A tar header states the size before the content, so copies are packed instead of logs that may
  // still be growing.
  for (const auto& log : logFiles_) copyLog(log);

  std::string summary = digest_.String();
  // The total is the summary plus the log copies. With 200, 1000 and 800 bytes it is 2000, and
  // progress stands at 60 once the first log is packed.
  totalBs_ = static_cast<int64_t>(summary.size());
  struct LogEntry {
    std::string copy;
    std::string name;
    struct stat st;
  };
  std::vector<LogEntry> logs;
  for (const auto& log : logFiles_) {
    LogEntry e{BackupLogPath(log), std::filesystem::path(log).filename().string(), {}};
    Fd f(::open(e.copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0 || ::fstat(f.get(), &e.st) != 0) continue;
    totalBs_ += static_cast<int64_t>(e.st.st_size);
    logs.push_back(std::move(e));
  }

  // Declared after file, so on an early return the archive is freed while its descriptor is still
  // open.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  if (!a || !entry) return Error::New("out of memory");
  Error err;
  // Gzip over the ustar format; a last-block size of 1 leaves the end of the output unpadded.
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK || archive_write_set_format_ustar(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), file.get()) != ARCHIVE_OK) {
    err = ArchiveError(a.get());
    log::Error("压缩摘要信息失败", {{"err", err}});
    return err;
  }
  EntryWriter content(a.get());

  archive_entry_set_pathname(entry.get(), "user.info");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0777);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(summary.size()));
  // libarchive's results get lower as they get worse, so a warning passes and only a real failure
  // stops the packing.
  if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
    err = ArchiveError(a.get());
  } else {
    TextReader from(summary);
    err = progressCopy(content, from);
  }
  if (err) {
    log::Error("压缩摘要信息失败", {{"err", err}});
    return err;
  }

  for (const auto& e : logs) {
    Fd f(::open(e.copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) continue;
    // The entry object is reused; clearing it keeps the previous file's fields out of this header.
    archive_entry_clear(entry.get());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // The mask keeps the permission bits and drops the file type, which is set separately above.
    archive_entry_set_perm(entry.get(), e.st.st_mode & 07777);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.st.st_size));
    archive_entry_set_mtime(entry.get(), e.st.st_mtim.tv_sec, 0);
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
      err = ArchiveError(a.get());
    } else {
      FdReader from(f.get());
      err = progressCopy(content, from);
    }
    if (err) {
      log::Error("write log info error", {{"err", err}});
      return err;
    }
  }

  // The end marker and the gzip trailer go out here: a failure leaves a
  // truncated archive, which is not a packed one.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    err = ArchiveError(a.get());
  } else if (file.Close() != 0) {
    // A failed close can be the first sign that written data was lost.
    err = SysErr("close", name);
  }
  if (err) log::Error("close report archive error", {{"err", err}});
  return err;
}

Error ProblemReporter::reporting() {
  status_ = ReportUploading;
  totalBs_ = 0;
  curWrite_ = 0;
  sftp_client::ConnectOptions o = options_.sftp;
  // Set on a copy of the options; this is the handle that the destructor cancels.
  o.cancel = cancel_;
  auto client = sftp_client::Connect(sftpUser_.Username, sftpUser_.Password, sftpUser_.Addr, o);
  if (!client) {
    log::Error("sftp client error", {{"err", client.error()}});
    return client.error();
  }
  // With Dir "/in" and user "a/b" the folder is "/in/a_b/"; device "pc" and timestamp 17 then give
  // "/in/a_b/pc-17.tar.gz".
  std::string dir = sftpUser_.Dir + "/" + SafePathComponent(digest_.Username) + "/";
  if (auto err = (*client)->MkdirAll(dir)) {
    log::Error("sftp create dir error", {{"err", err}});
    return err;
  }
  std::string remote = dir + SafePathComponent(digest_.DevName) + "-" + std::to_string(digest_.Timestamp) + ".tar.gz";
  auto file = (*client)->Create(remote);
  if (!file) {
    log::Error("sftp client error", {{"err", file.error()}});
    return file.error();
  }
  Error err;
  // An empty name means that no temporary file was created; the -1 leads to the error branch
  // below.
  Fd archive_file(tempFile_.empty() ? -1 : ::open(tempFile_.c_str(), O_RDONLY | O_CLOEXEC));
  if (archive_file.get() < 0) {
    err = tempFile_.empty() ? Error::New("no report archive") : SysErr("open", tempFile_);
  } else {
    FdReader from(archive_file.get());
    err = progressCopy(**file, from);
  }
  // The server's answer to the close is the last word on the upload.
  if (Error closed = (*file)->Close(); !err) err = closed;
  if (err) {
    log::Error("upload report to remote error", {{"err", err}});
    return err;
  }
  // Sent only after the upload has closed without error, because it passes on the remote path. A
  // failure here still makes the whole report count as ReportUploadFailed.
  err = ctrl::DirectorReportProblem(digest_.Username, digest_.UserMail, remote, digest_.ProblemDescription,
                                    digest_.ProblemType, digest_.Os, digest_.ClientVer);
  if (err) log::Error("report error", {{"err", err}});
  return err;
}

void ProblemReporter::clean() {
  // The result is ignored, since a copy that was never made has nothing to remove.
  for (const auto& log : logFiles_) ::unlink(BackupLogPath(log).c_str());
  if (!tempFile_.empty()) ::unlink(tempFile_.c_str());
  tempFile_.clear();
  // Drops the user's details as soon as the report is over.
  digest_ = {};
}

std::shared_ptr<ProblemReporter> NewProblemReporter(std::vector<std::string> log_files, std::string temp_dir,
                                                    ReporterOptions options) {
  return std::make_shared<ProblemReporter>(std::move(log_files), std::move(temp_dir), std::move(options));
}

namespace {
std::mutex instance_mu;
// Call with instance_mu held. The pointer is allocated once and never freed, so no destructor runs
// on it at process exit.
std::shared_ptr<ProblemReporter>& Instance() {
  static auto* p = new std::shared_ptr<ProblemReporter>();
  return *p;
}
}  // namespace

void SetProblemReporter(std::shared_ptr<ProblemReporter> reporter) {
  std::lock_guard lk(instance_mu);
  Instance() = std::move(reporter);
}

std::shared_ptr<ProblemReporter> GetProblemReporter() {
  std::lock_guard lk(instance_mu);
  // The returned copy keeps the reporter alive even if it is replaced meanwhile.
  return Instance();
}

}  // namespace qv::problem_report
