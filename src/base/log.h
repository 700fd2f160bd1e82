// The process-wide structured logger.
//
//   log::Debug("dial failed", {{"addr", addr}, {"err", err}});
//
// One line per entry: local time (ISO 8601 with milliseconds), the level in
// capitals, the caller's path:line, the message and the named fields as one
// JSON object, separated by tabs. Entries logged before any sink is set up go
// nowhere. Secrets never become fields: wrap them in Secret, which shows
// "***".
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

// A named field; the value is kept JSON-encoded.
class Field {
 public:
  Field(std::string_view key, std::string_view v);
  Field(std::string_view key, const char* v) : Field(key, std::string_view(v ? v : "")) {}
  Field(std::string_view key, const std::string& v) : Field(key, std::string_view(v)) {}
  Field(std::string_view key, bool v);
  Field(std::string_view key, double v);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string_view key, I v) : key_(key), json_(std::to_string(v)) {}
  Field(std::string_view key, const Error& e);
  Field(std::string_view key, const Secret&) : Field(key, std::string_view("***")) {}
  template <class Rep, class Period>
  Field(std::string_view key, std::chrono::duration<Rep, Period> d)
      : Field(key, std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Field(std::string_view key, std::chrono::nanoseconds d);
  // Anything with String() (addresses, records that may be shown).
  template <class T>
    requires(!kNeverLogged<T>) && requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Field(std::string_view key, const T& v) : Field(key, std::string_view(std::string(v.String()))) {}

  // A value that is already JSON text.
  static Field Raw(std::string_view key, std::string json);

  const std::string& key() const { return key_; }
  const std::string& json() const { return json_; }

 private:
  struct RawTag {};
  Field(RawTag, std::string_view key, std::string json) : key_(key), json_(std::move(json)) {}
  std::string key_;
  std::string json_;
};

using Fields = std::initializer_list<Field>;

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

// Formats one line (without the trailing newline), as the sinks receive it.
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
