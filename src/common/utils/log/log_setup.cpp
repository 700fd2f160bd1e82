/*
 * Collects the sinks of the process-wide log and hands them to the base log, standard output first
 * and then the file. The Init functions get their list from Sinks, directly or through NewZapCore,
 * and pass it to Install, which also deals with a failed list.
 */
#include "common/utils/log/log_setup.h"

#include <spdlog/sinks/stdout_sinks.h>

#include "base/log_file.h"

namespace qv::logsetup {

namespace {

// A file that fails to open loses the console sink as well, since only the error is returned;
// Install makes up for that.
Result<std::vector<std::shared_ptr<spdlog::sinks::sink>>> Sinks(const std::string& path, size_t max_bytes,
                                                                int max_backups, int max_age_days) {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!path.empty()) {
    log::RotatingFileOptions o;
    o.path = path;
    o.max_bytes = max_bytes;
    o.max_backups = max_backups;
    o.max_age = std::chrono::hours(24 * max_age_days);
    auto file = log::NewRotatingFileSink(o);
    if (!file) return Fail(file.error());
    sinks.push_back(*file);
  }
  return sinks;
}

// On an error the console is still turned on, so the process keeps a log while the caller learns
// of the failure.
Error Install(const Result<std::vector<std::shared_ptr<spdlog::sinks::sink>>>& sinks) {
  if (!sinks) {
    log::EnableConsole();
    return sinks.error();
  }
  for (const auto& s : *sinks) log::AddSink(s);
  return {};
}

}  // namespace

Result<std::vector<std::shared_ptr<spdlog::sinks::sink>>> NewZapCore(const std::string& path, log::Level level,
                                                                     int max_size_mb, int max_backups,
                                                                     int max_age_days, bool compress) {
  (void)level;  // every sink takes every level; the threshold is the logger's
  (void)compress;
  // The cast comes first so that the product is computed in size_t: 20 gives 20971520 bytes, while
  // 2048 would overflow an int.
  return Sinks(path, static_cast<size_t>(max_size_mb) * 1024 * 1024, max_backups, max_age_days);
}

Error NewZapDevelopmenet(const std::string& path) { return InitLog(true, path); }
Error NewZapProduction(const std::string& path) { return InitLog(false, path); }

Error InitLog(bool development, const std::string& path) {
  return Install(NewZapCore(path, LevelFor(development), kMaxSizeMB, kMaxBackups, kMaxAgeDays, false));
}

Error InitLogWithLimit(bool development, const std::string& path, size_t max_bytes) {
  return Install(Sinks(path, max_bytes, kMaxBackups, kMaxAgeDays));
}

}  // namespace qv::logsetup
