#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "base/fmt.h"
#include "base/json/quote.h"

namespace qv::log {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::map<int, std::function<void(Level, std::string_view)>> captures;
  int next_capture = 1;
};

State& S() {
  static State* s = new State();  // never destroyed: tasks may log during exit
  return *s;
}

const char* LevelText(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "DEBUG";
}

std::string_view CallerPath(std::string_view file) {
  // Sources are compiled with paths relative to the repository; drop "src/".
  if (file.starts_with("src/")) file.remove_prefix(4);
  return file;
}

std::string NowText() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03}{}", std::string_view(buf, n), ms, zone);
}

}  // namespace

Field::Field(std::string_view key, std::string_view v) : key_(key), json_(json::Quote(v)) {}
Field::Field(std::string_view key, bool v) : key_(key), json_(v ? "true" : "false") {}
Field::Field(std::string_view key, double v) : key_(key), json_(fmt::format("{}", v)) {}
Field::Field(std::string_view key, const qv::Error& e) : key_(key), json_(json::Quote(e ? e.Text() : "<nil>")) {}
Field::Field(std::string_view key, std::chrono::nanoseconds d) : key_(key), json_(json::Quote(FormatDuration(d))) {}
Field Field::Raw(std::string_view key, std::string json) { return Field(RawTag{}, key, std::move(json)); }

std::string FormatLine(Level level, std::string_view msg, Fields fields, const std::source_location& loc) {
  std::string line = NowText();
  line += '\t';
  line += LevelText(level);
  line += '\t';
  line += CallerPath(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += '\t';
  line += msg;
  if (fields.size() > 0) {
    line += "\t{";
    bool first = true;
    for (const auto& f : fields) {
      if (!first) line += ", ";
      first = false;
      json::AppendQuoted(line, f.key());
      line += ": ";
      line += f.json();
    }
    line += '}';
  }
  return line;
}

void Write(Level level, std::string_view msg, Fields fields, const std::source_location& loc) {
  auto& s = S();
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::function<void(Level, std::string_view)>> caps;
  {
    std::lock_guard lk(s.mu);
    logger = s.logger;
    if (!logger && s.captures.empty()) return;
    for (auto& [_, fn] : s.captures) caps.push_back(fn);
  }
  std::string line = FormatLine(level, msg, fields, loc);
  if (logger) logger->info(line);
  for (auto& fn : caps) fn(level, line);
}

void Fatal(std::string_view msg, Fields f, std::source_location loc) {
  Write(Level::kFatal, msg, f, loc);
  Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace {
void EnsureLogger(State& s) {
  if (!s.logger) {
    s.logger = std::make_shared<spdlog::logger>("qv");
    s.logger->set_pattern("%v");
    s.logger->set_level(spdlog::level::trace);
    s.logger->flush_on(spdlog::level::trace);
  }
}
}  // namespace

void EnableConsole() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  EnsureLogger(s);
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_pattern("%v");
  s.logger->sinks().push_back(sink);
}

void AddSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  EnsureLogger(s);
  sink->set_pattern("%v");
  s.logger->sinks().push_back(std::move(sink));
}

void Flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lk(S().mu);
    logger = S().logger;
  }
  if (logger) logger->flush();
}

int AddCapture(std::function<void(Level, std::string_view)> fn) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  int h = s.next_capture++;
  s.captures[h] = std::move(fn);
  return h;
}

void RemoveCapture(int handle) {
  std::lock_guard lk(S().mu);
  S().captures.erase(handle);
}

}  // namespace qv::log
