// The log's file sink: a file that is rotated by size.
//
// When a line would take the file past the size limit, the file is renamed
// to an old file beside it, named after it with the time of the rotation
// ("quendarvale-2026-12-26T18-50-00.123.log" for "quendarvale.log"), and a
// new file is begun. Of the old files the newest max_backups are kept, and
// any older than max_age removed; old files are not compressed. The file is
// created with mode 0600 and missing folders with 0700, since the log names
// what the user browses; an existing file or folder that is a link is not
// followed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

namespace spdlog::sinks {
class sink;
}

namespace qv::log {

struct RotatingFileOptions {
  std::string path;
  size_t max_bytes = 20 * 1024 * 1024;
  int max_backups = 2;
  std::chrono::hours max_age = std::chrono::hours(24 * 30);
};

// Opens (or creates) the file; errors are those of making the folder or
// opening the file.
Result<std::shared_ptr<spdlog::sinks::sink>> NewRotatingFileSink(const RotatingFileOptions& options);

}  // namespace qv::log
