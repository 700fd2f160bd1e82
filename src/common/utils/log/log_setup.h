// Setting up the process-wide log: standard output and, given a path, the
// size-rotating log file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace qv::logsetup {

// Rotation of the log file: 20 MB, two old files, 30 days, not compressed.
inline constexpr int kMaxSizeMB = 20;
inline constexpr int kMaxBackups = 2;
inline constexpr int kMaxAgeDays = 30;

// The level of the process's log: debug for development, else info.
inline log::Level LevelFor(bool development) { return development ? log::Level::kDebug : log::Level::kInfo; }

// The sinks of a log: standard output and, for a non-empty path, the file.
// Compression is not offered (old files stay plain text).
Result<std::vector<std::shared_ptr<spdlog::sinks::sink>>> NewZapCore(const std::string& path, log::Level level,
                                                                     int max_size_mb, int max_backups,
                                                                     int max_age_days, bool compress = false);

// Installs the sinks of NewZapCore as the process-wide log. A file that
// cannot be opened is the error; standard output is installed regardless.
Error NewZapDevelopmenet(const std::string& path);
Error NewZapProduction(const std::string& path);
Error InitLog(bool development, const std::string& path);

// For tests: the same with a size limit in bytes.
Error InitLogWithLimit(bool development, const std::string& path, size_t max_bytes);

}  // namespace qv::logsetup
