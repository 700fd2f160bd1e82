// The process-wide structured logger.
//
//   log::Debug("dial failed", {{"addr", addr}, {"err", err}});
//
// One line per entry: local time (ISO 8601 with milliseconds), the level in
// capitals, the caller's path:line, the message and the named fields as one
// JSON object, separated by tabs. The message is our own fixed text; what
// comes from outside (reply bodies, stored values, names from peers) goes in
// fields. Control characters are escaped in both, so no text can break a
// line or forge one. Entries logged before any sink is set up go nowhere.
// Secrets never become fields: wrap them in Secret, which shows "***".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"

namespace spdlog::sinks {
class sink;
}

namespace qv {

// A text that must never reach a log line or a screen.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string v) : v_(std::move(v)) {}
  const std::string& value() const { return v_; }
  bool empty() const { return v_.empty(); }
  bool operator==(const Secret&) const = default;

 private:
  std::string v_;
};

namespace log {

// A type whose String() is a credential opts out of log fields:
//   template <> inline constexpr bool kNeverLogged<auth::Cookie> = true;
template <class T>
inline constexpr bool kNeverLogged = false;

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

// A named field. It refers to its key and value and turns the value into
// JSON only when the entry is written (never below the level threshold), so
// build it in the logging call, as the examples above do.
class Field {
 public:
  Field(std::string_view key, std::string_view v) : key_(key), text_(v), append_(&AppendText) {}
  Field(std::string_view key, const char* v) : Field(key, std::string_view(v ? v : "")) {}
  Field(std::string_view key, const std::string& v) : Field(key, std::string_view(v)) {}
  Field(std::string_view key, bool v) : key_(key), json_(v ? "true" : "false") {}
  Field(std::string_view key, double v);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string_view key, I v) : key_(key), json_(std::to_string(v)) {}
  Field(std::string_view key, const Error& e) : key_(key), obj_(&e), append_(&AppendError) {}
  Field(std::string_view key, const Secret&) : Field(key, std::string_view("***")) {}
  template <class Rep, class Period>
  Field(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), nanos_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()), append_(&AppendDuration) {}
  // Anything with String() (addresses, records that may be shown).
  template <class T>
    requires(!kNeverLogged<T>) && requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Field(std::string_view key, const T& v) : key_(key), obj_(&v), append_(&AppendStringOf<T>) {}

  // A value that is already JSON text.
  static Field Raw(std::string_view key, std::string json);

  std::string_view key() const { return key_; }
  // Appends the value as JSON.
  void AppendJson(std::string& out) const;

 private:
  using AppendFn = void (*)(std::string& out, const Field& f);
  Field(std::string_view key, std::string json, int) : key_(key), json_(std::move(json)) {}
  static void AppendText(std::string& out, const Field& f);
  static void AppendError(std::string& out, const Field& f);
  static void AppendDuration(std::string& out, const Field& f);
  static void AppendString(std::string& out, std::string_view text);
  template <class T>
  static void AppendStringOf(std::string& out, const Field& f) {
    AppendString(out, std::string(static_cast<const T*>(f.obj_)->String()));
  }

  std::string_view key_;
  std::string_view text_;
  const void* obj_ = nullptr;
  int64_t nanos_ = 0;
  std::string json_;          // the value itself when append_ is null
  AppendFn append_ = nullptr;
};

using Fields = std::initializer_list<Field>;

// Entries below the threshold are dropped before anything of them is
// formatted (debug, everything, until set otherwise). Entries at warn and
// above reach the sinks' files at once; lower ones when the sinks flush.
void SetLevel(Level threshold);
Level GetLevel();
bool Enabled(Level level);

void Write(Level level, std::string_view msg, Fields fields, const std::source_location& loc);

inline void Debug(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) {
  Write(Level::kDebug, msg, f, loc);
}
inline void Info(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) {
  Write(Level::kInfo, msg, f, loc);
}
inline void Warn(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) {
  Write(Level::kWarn, msg, f, loc);
}
inline void Error(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) {
  Write(Level::kError, msg, f, loc);
}
// Logs, flushes every sink and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current());

// Formats one line (without the trailing newline), as the sinks receive it,
// whatever the threshold.
std::string FormatLine(Level level, std::string_view msg, Fields fields, const std::source_location& loc);

// Sinks. The console sink writes to standard output.
void EnableConsole();
void AddSink(std::shared_ptr<spdlog::sinks::sink> sink);
void Flush();

// Tests: receive every formatted line; returns a handle for RemoveCapture.
int AddCapture(std::function<void(Level, std::string_view line)> fn);
void RemoveCapture(int handle);

}  // namespace log
}  // namespace qv
