/*
 * Builds one tab-separated line per log call and hands it to the spdlog sinks and to registered
 * callbacks. Write tests the threshold, copies the logger and the callbacks out of the shared
 * State under its mutex, then formats and delivers with the mutex released. Until EnableConsole,
 * AddSink or AddCapture has been called, Write returns without formatting. Control characters in
 * messages are escaped so that they cannot split a line.
 */
#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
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

// Kept outside State so that Enabled needs no mutex. Relaxed order is enough because no other data
// is published through it.
std::atomic<Level> threshold{Level::kDebug};

// mu guards the other members. The logger is a shared_ptr so that a copy taken under the lock can
// be used after it is released.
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
  // Sources are compiled with paths relative to the repository (a compiler
  // cache may hand them over relative to the build folder); drop "src/".
  while (file.starts_with("../")) file.remove_prefix(3);
  if (file.starts_with("src/")) file.remove_prefix(4);
  return file;
}

// The message with control characters escaped as in JSON strings.
void AppendMessage(std::string& out, std::string_view msg) {
  static const char kHex[] = "0123456789abcdef";
  for (char ch : msg) {
    // Where char is signed, a UTF-8 byte such as 0xE2 would be negative and pass for a control
    // character; the cast lets it through unchanged.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
}

spdlog::level::level_enum SpdLevel(Level l) {
  switch (l) {
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    case Level::kFatal: return spdlog::level::critical;
  }
  return spdlog::level::debug;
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
    // With the sign taken first, the divisions work on a positive number: 19800 gives +0530 and
    // -12600 gives -0330.
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03}{}", std::string_view(buf, n), ms, zone);
}

}  // namespace

Field::Field(std::string_view key, double v) : key_(key), json_(fmt::format("{}", v)) {}
Field Field::Raw(std::string_view key, std::string json) { return Field(key, std::move(json), 0); }

void Field::AppendString(std::string& out, std::string_view text) { json::AppendQuoted(out, text); }
void Field::AppendText(std::string& out, const Field& f) { AppendString(out, f.text_); }
void Field::AppendError(std::string& out, const Field& f) {
  // obj_ must still point to a live qv::Error here. Write formats before it returns, so the error
  // need not outlive the log call.
  const auto& e = *static_cast<const qv::Error*>(f.obj_);
  AppendString(out, e ? e.Text() : "<nil>");
}
void Field::AppendDuration(std::string& out, const Field& f) {
  AppendString(out, FormatDuration(std::chrono::nanoseconds(f.nanos_)));
}

void Field::AppendJson(std::string& out) const {
  if (append_) {
    append_(out, *this);
  } else {
    // Raw JSON from our writer holds no control character; should one come,
    // it must not break the line either.
    AppendMessage(out, json_);
  }
}

std::string FormatLine(Level level, std::string_view msg, Fields fields, const std::source_location& loc) {
  std::string line = NowText();
  line += '\t';
  line += LevelText(level);
  line += '\t';
  line += CallerPath(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += '\t';
  AppendMessage(line, msg);
  if (fields.size() > 0) {
    line += "\t{";
    bool first = true;
    for (const auto& f : fields) {
      if (!first) line += ", ";
      first = false;
      json::AppendQuoted(line, f.key());
      line += ": ";
      f.AppendJson(line);
    }
    line += '}';
  }
  return line;
}

void SetLevel(Level l) { threshold.store(l, std::memory_order_relaxed); }
Level GetLevel() { return threshold.load(std::memory_order_relaxed); }
bool Enabled(Level l) { return l >= GetLevel(); }

void Write(Level level, std::string_view msg, Fields fields, const std::source_location& loc) {
  if (!Enabled(level)) return;
  auto& s = S();
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::function<void(Level, std::string_view)>> caps;
  {
    std::lock_guard lk(s.mu);
    logger = s.logger;
    if (!logger && s.captures.empty()) return;
    // The callbacks are copied so that they run unlocked: one that logs or calls AddCapture itself
    // would otherwise deadlock on mu. A copy may still run just after RemoveCapture has returned,
    // so what it uses must live past that call.
    for (auto& [_, fn] : s.captures) caps.push_back(fn);
  }
  std::string line = FormatLine(level, msg, fields, loc);
  // Passed as a string view, the line is not taken for a format string, so braces in it are
  // printed as they are.
  if (logger) logger->log(SpdLevel(level), spdlog::string_view_t(line));
  for (auto& fn : caps) fn(level, line);
}

void Fatal(std::string_view msg, Fields f, std::source_location loc) {
  Write(Level::kFatal, msg, f, loc);
  // _Exit runs no destructors or atexit handlers and may leave stdio buffers unwritten, so both
  // flushes must come first.
  Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace {
// Callers must hold mu, as this tests and sets the shared logger.
void EnsureLogger(State& s) {
  if (!s.logger) {
    s.logger = std::make_shared<spdlog::logger>("qv");
    s.logger->set_pattern("%v");
    // Filtering is left to threshold; at its default level spdlog would drop the debug lines.
    s.logger->set_level(spdlog::level::trace);
    s.logger->flush_on(spdlog::level::warn);
  }
}
}  // namespace

// A further call adds another stdout sink, so lines would then be printed twice.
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
  // The line already holds the time and level, so the sink prints the message alone. The logger's
  // own pattern was set before it had sinks and does not reach this one.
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
  // Handles count up from 1 and are not reused after removal, so an old one cannot remove a later
  // capture.
  int h = s.next_capture++;
  s.captures[h] = std::move(fn);
  return h;
}

void RemoveCapture(int handle) {
  std::lock_guard lk(S().mu);
  S().captures.erase(handle);
}

}  // namespace qv::log
