// The problem-report uploader: a summary of the user's report and a copy of
// the client's log, packed into a tar.gz archive, uploaded by SFTP to the
// account the control service hands out, then filed with the service under
// the archive's remote path.
//
// One report runs at a time, in a task of its own, from its acceptance by
// Report until its temporary files are gone. Its progress is the status
// byte; the status path of one report is
//   6 or 7 (idle) -> 0 -> 1 (packing) -> 4 or 5 -> 2 (upload) -> 6 or 7.
// A packing failure does not stop the upload: what was packed (possibly
// nothing) is uploaded, so such a report ends in 7 only when the upload or
// the filing fails too. The archive ("vorn-problem-report" with a random
// suffix, in the reporter's folder) and the copies of the logs (their paths
// with "~" appended) are made readable by the user only and removed however
// the report ends.
//
// On the upload server the archive goes to "<dir>/<user name>/<device
// name>-<Unix seconds>.tar.gz"; the two names are made safe as path
// components first (SafePathComponent), so the path stays inside <dir>.
// The upload account is a credential: it never reaches a log line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/task_scope.h"
#include "common/ctrl/path/config.h"
#include "common/utils/sftp_client/sftp_client.h"

namespace qv::problem_report {

enum ProblemReporterStatus : uint8_t {
  ReportStarted = 0,
  ReportCompressing = 1,
  ReportUploading = 2,
  ReportCompressed = 4,
  ReportCompressFailed = 5,
  ReportDone = 6,
  ReportUploadFailed = 7,
};

// The summary of one report.
struct digestInfo {
  std::string Os;
  std::string Username;
  std::string ClientVer;
  std::string BrowserInfo;
  std::string UserMail;
  std::string LocalAddr;  // the public IP
  std::string ProblemType;
  std::string ProblemDescription;
  std::string DevName;
  bool IsConnected = false;
  std::string ProxyName;
  int64_t Timestamp = 0;  // Unix seconds

  // The text stored as "user.info": a line feed, then one "label：value"
  // line for each field in order.
  std::string String() const;
};

// A summary from the form's values, the stored account's user name and
// device name (empty when none is stored), the public IP ("" when unknown)
// and the current time. A non-empty proxy name marks it as sent while
// connected.
digestInfo NewDigestInfo(std::string_view os, std::string_view client_ver, std::string_view browser_info,
                         std::string_view user_mail, std::string_view proxy_name, std::string_view description,
                         std::string_view problem_type);

// name as one path component: "/", "\", NUL and control characters become
// "_", and so do the leading dots of a name that begins with ".." or is ".".
// The empty name stays empty.
std::string SafePathComponent(std::string_view name);

struct ReporterOptions {
  // The upload server's host key and the connection's time-outs.
  sftp_client::ConnectOptions sftp;
};

class ProblemReporter {
 public:
  // Idle (status 6). log_files are packed in this order; temp_dir holds the
  // archive while a report runs.
  ProblemReporter(std::vector<std::string> log_files, std::string temp_dir, ReporterOptions options);
  // Cuts a running report short and waits for it.
  ~ProblemReporter();
  ProblemReporter(const ProblemReporter&) = delete;
  ProblemReporter& operator=(const ProblemReporter&) = delete;

  // Starts a report with the upload account given as JSON text ("user",
  // "password", "addr", "dir"; keys left out keep the values of the last
  // accepted text). True when the report was accepted; false while one runs
  // and for a text that is not the account's JSON (logged, status
  // unchanged).
  bool Report(digestInfo digest, std::string_view account_text);
  ProblemReporterStatus GetStatus() const { return status_.load(); }
  // Per cent of the current phase's bytes done: of the uncompressed bytes
  // while packing; the upload sets no total, so 0 throughout it.
  int64_t GetProgress() const;
  // Waits until no report runs; false when the deadline passed first.
  bool Wait(Deadline deadline = std::nullopt) const;

 private:
  void report();
  Error compressInfo();
  Error reporting();
  void clean();
  Error progressCopy(net::Writer& to, net::Reader& from);

  std::atomic<int64_t> totalBs_{0};
  std::atomic<int64_t> curWrite_{0};
  std::atomic<ProblemReporterStatus> status_{ReportDone};
  const std::vector<std::string> logFiles_;
  digestInfo digest_;        // of the running report; written only while none runs
  std::mutex lock_;          // serialises Report
  std::string tempFile_;     // used by the report task only
  path::LogSftpUserConfig sftpUser_;  // written only while no report runs
  const std::string TempDir_;
  const ReporterOptions options_;

  std::atomic<bool> running_{false};
  mutable std::mutex idle_mu_;
  mutable std::condition_variable idle_cv_;
  std::shared_ptr<sftp_client::Canceller> cancel_ = std::make_shared<sftp_client::Canceller>();
  TaskScope scope_;
};

// The reporter of the client, made idle at start-up.
std::shared_ptr<ProblemReporter> NewProblemReporter(std::vector<std::string> log_files, std::string temp_dir,
                                                    ReporterOptions options);
// The process-wide instance (none until start-up stores one).
void SetProblemReporter(std::shared_ptr<ProblemReporter> reporter);
std::shared_ptr<ProblemReporter> GetProblemReporter();

}  // namespace qv::problem_report
