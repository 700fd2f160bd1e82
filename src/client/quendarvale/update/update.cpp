/*
 * Runs the periodic version check and, for a forced version, the download and replacement of the
 * program. Run keeps the version to compare against in a local variable and passes it to update,
 * which returns its next value and whether to wait the long or the short interval. Progress goes
 * into newVer_ under newVerMu_, where NewVerInfo reads it from other tasks. Stop works only
 * through the clock's Wake.
 */
#include "client/quendarvale/update/update.h"

#include "base/log.h"
#include "client/quendarvale/update/apply.h"
#include "client/quendarvale/update/semver.h"
#include "common/ctrl/update/update.h"
#include "platform/executable.h"

namespace qv::update {

namespace {

class SteadyCheckClock : public CheckClock {
 public:
  TimePoint Now() override { return Clock::now(); }
  // Wait tells whether the latch was closed, hence the negation. The latch is not reopened here,
  // so a Wake that comes before the first sleep also ends the loop.
  bool SleepUntil(TimePoint at) override { return !woken_.Wait(at); }
  void Wake() override { woken_.Close(); }

 private:
  Latch woken_;
};

// The bytes of a hexadecimal text; empty when it is not one, which no
// digest matches.
std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd length cannot be whole bytes. For valid input each pair gives one byte: "4f" is 4 << 4
  // | 15, or 79.
  if (hex.size() % 2 != 0) return {};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string EncodeInfo(const VersionInfo& v) {
  auto text = json::Encode(v);
  return text ? *text : std::string();
}

}  // namespace

std::shared_ptr<CheckClock> SystemCheckClock() { return std::make_shared<SteadyCheckClock>(); }

// options_ is const, so the defaults are filled in on the parameter before it is moved into the
// member. The download limit is set whatever the caller gave.
Updater::Updater(UpdaterOptions options) : options_([&] {
  if (!options.check) options.check = ctrl::CheckUpdate;
  if (!options.clock) options.clock = SystemCheckClock();
  if (options.os.empty()) options.os = platform::OsName();
  options.download.MaxSize = kMaxDownload;
  return std::move(options);
}()) {}

void Updater::Run() {
  log::Debug("start updater");
  std::string current = options_.initialVersion;
  // Starting with the present moment makes the first check run without a wait.
  TimePoint next = options_.clock->Now();
  while (options_.clock->SleepUntil(next)) {
    auto [version, found] = update(current);
    if (version != current) {
      log::Debug("version update", {{"cur_version", current}, {"new_version", version}});
      // An optional version moves current forward too, though the program is unchanged. Once 2.1.0
      // was reported, the next reply of 2.1.0 compares equal and counts as nothing new.
      current = version;
    }
    next = options_.clock->Now() + (found ? options_.interval : options_.retryInterval);
  }
}

void Updater::Stop() {
  log::Debug("stop updater");
  options_.clock->Wake();
}

std::string Updater::NewVerInfo() {
  std::lock_guard lk(newVerMu_);
  if (!newVer_.Ver.empty()) return EncodeInfo(newVer_);
  return EncodeInfo({options_.initialVersion, "", newVer_.VerUrl, newVer_.Status});
}

std::pair<std::string, bool> Updater::update(const std::string& current) {
  auto reply = options_.check(options_.os);
  if (!reply) return {current, false};
  auto cur = ParseSemVer(current);
  auto ser = ParseSemVer(reply->Version);
  // An unreadable version on either side counts as no update, as does an equal or lower one, so
  // the program is not downgraded.
  if (!cur || !ser || Compare(*ser, *cur) <= 0) return {current, false};

  log::Info("check update", {log::Field::Raw("result", json::Encode(*reply).value_or("null")),
                             {"curVer", current},
                             {"serVer", reply->Version}});
  setNewVerInfo(reply->Version, reply->Info);
  setUpdateStatus(UpdateAvailable, *reply);
  if (!reply->Force) {
    setNewVerUrl(reply->Url);
    return {reply->Version, true};
  }

  setUpdateStatus(UpdateDownloading, *reply);
  log::Info("download update from: %s", {{"url", reply->Url}});
  auto body = download::Get(reply->Url, options_.download);
  if (!body) {
    log::Error("fail to download: %v", {{"err", body.error()}});
    setUpdateStatus(UpdateFailed, *reply);
    // Returning the old version keeps the new one higher at the next check, which is what makes a
    // failed update run again.
    return {current, false};
  }
  Error err = Apply(*body, {options_.filePath, FromHex(reply->Hash), options_.rename});
  if (err) {
    log::Error("error to update", {{"err", err}});
    if (auto* rb = err.As<RollbackError>()) {
      log::Error("failed to rollback from bad update", {{"err", rb->rollback()}});
    }
    setUpdateStatus(UpdateFailed, *reply);
    return {current, false};
  }
  setUpdateStatus(UpdateDone, *reply);
  log::Info("update completed.");
  return {reply->Version, true};
}

void Updater::setUpdateStatus(int status, const path::LatestVersionReply& reply) {
  std::lock_guard lk(newVerMu_);
  newVer_.Status = status;
  // The address is stored on failure so that the dashboard can offer a download by hand.
  if (status == UpdateFailed) newVer_.VerUrl = reply.Url;
}

void Updater::setNewVerInfo(const std::string& version, const std::string& notes) {
  std::lock_guard lk(newVerMu_);
  newVer_.Ver = version;
  newVer_.VerLog = notes;
}

void Updater::setNewVerUrl(const std::string& url) {
  std::lock_guard lk(newVerMu_);
  newVer_.VerUrl = url;
}

std::unique_ptr<Updater> NewUpdater(std::shared_ptr<const net::CertPool> roots) {
  UpdaterOptions o;
  if (auto path = platform::ExecutablePath()) {
    o.filePath = *path;
  } else {
    // The updater is still built: checks work without a path, and Apply refuses the empty one.
    log::Error("cannot tell the executable's path", {{"err", path.error()}});
  }
  o.os = std::string(platform::OsName());
  o.download.Roots = std::move(roots);
  return std::make_unique<Updater>(std::move(o));
}

}  // namespace qv::update
