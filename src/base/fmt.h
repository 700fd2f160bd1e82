// Formatting helpers on top of fmt.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <string>
#include <string_view>

namespace qv {

// printf-style formatting for texts that come from tables ("status: %d").
// Never throws: a format that does not fit its arguments gives the format
// followed by the arguments, so a wrong table entry shows instead of crashing.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const std::exception&) {
    std::string out(format);
    ((out += " " + fmt::format("{}", args)), ...);
    return out;
  }
}

// A duration in the system's short form: "0s", "500ms", "1.5s", "2m30s",
// "1h0m0s", "250µs", "10ns".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qv
