// The self-updater: asks the control service for the newest client version
// at once, then one hour after a check that found a newer version and ten
// minutes after any other check.
//
// A newer version that the service does not force is only recorded, for the
// dashboard to offer its download page. A forced one is downloaded straight
// from the address in the reply (connect and idle time-outs, status 200
// only, at most 256 MiB), checked against the reply's MD5 digest and written
// over the program's own file (apply.h); it takes effect at the next start.
// A forced version that failed is tried again at the next check.
//
// Run serves on the caller's task until Stop. NewVerInfo may be called from
// any task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/result.h"
#include "base/sync.h"
#include "client/quendarvale/client_config.h"
#include "common/ctrl/path/update.h"
#include "common/http/download/download.h"

namespace qv::update {

enum : int {
  UpdateNone = 0,         // no newer version known
  UpdateAvailable = 1,    // a newer version is known
  UpdateFailed = 2,       // a forced update failed; VerUrl holds its address
  UpdateDownloading = 3,  // a forced update is being downloaded and applied
  UpdateDone = 4,         // a forced update has been written over the program
};

// What the dashboard's version call returns.
struct VersionInfo {
  std::string Ver;     // the newest version known
  std::string VerLog;  // its release notes
  std::string VerUrl;  // where to download it by hand
  int Status = UpdateNone;
};

// The time the check loop runs by, and its wait, which Wake cuts short for
// good. Tests step a manual clock.
class CheckClock {
 public:
  virtual ~CheckClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until Now() reaches at; false once woken.
  virtual bool SleepUntil(TimePoint at) = 0;
  virtual void Wake() = 0;
};

// The steady clock.
std::shared_ptr<CheckClock> SystemCheckClock();

inline constexpr Duration kFoundInterval = std::chrono::hours(1);
inline constexpr Duration kRetryInterval = std::chrono::minutes(10);
inline constexpr size_t kMaxDownload = size_t{256} << 20;

struct UpdaterOptions {
  // The running client's version.
  std::string initialVersion{quendarvale::kClientVersion};
  // The wait after a check that found a newer version, and after any other.
  Duration interval = kFoundInterval;
  Duration retryInterval = kRetryInterval;
  // The program's file; empty when the platform cannot tell (a forced
  // update then fails).
  std::string filePath;
  // The system named in the check; empty: this platform's.
  std::string os;
  // The check; empty: ctrl::CheckUpdate.
  std::function<std::optional<path::LatestVersionReply>(std::string_view os)> check;
  // How a forced update is fetched (its MaxSize is kMaxDownload).
  download::Options download;
  // Renames for the applier; empty: rename(2).
  std::function<Error(const std::string& from, const std::string& to)> rename;
  // Empty: SystemCheckClock().
  std::shared_ptr<CheckClock> clock;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The check loop; returns once Stop was called (at once when it was
  // called before). A check under way ends first, within its time-outs.
  void Run();
  // Never blocks.
  void Stop();

  // The JSON of the version record; before a newer version is known, the
  // running version with the record's address and status.
  std::string NewVerInfo();

 private:
  // One check against the current version: the version to compare against
  // from now on, and whether a newer one was found.
  std::pair<std::string, bool> update(const std::string& current);
  void setUpdateStatus(int status, const path::LatestVersionReply& reply);
  void setNewVerInfo(const std::string& version, const std::string& notes);
  void setNewVerUrl(const std::string& url);

  const UpdaterOptions options_;
  std::mutex newVerMu_;
  VersionInfo newVer_;  // under newVerMu_
};

// An updater for this program: its file from the platform, this platform's
// system name, the roots given for downloads (the system's when null).
std::unique_ptr<Updater> NewUpdater(std::shared_ptr<const net::CertPool> roots);

}  // namespace qv::update

namespace qv {
template <>
struct json::Fields<update::VersionInfo> {
  using T = update::VersionInfo;
  static constexpr auto kFields = std::make_tuple(F("ver", &T::Ver), F("verLog", &T::VerLog),
                                                  F("verUrl", &T::VerUrl), F("status", &T::Status));
};
}  // namespace qv
