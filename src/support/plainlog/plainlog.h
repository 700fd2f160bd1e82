// The plain diagnostic lines of the desktop-integration packages
// (translate, exectool, proxyhelper, trayhost): text on standard error with
// a local date and time in front ("2026/12/26 17:05:09 Setting locale en"),
// apart from the process-wide structured log.
#pragma once

#include <string_view>

#include "base/printf.h"

namespace qv::plainlog {

// Writes one line; a line break is added unless the text ends with one.
void Line(std::string_view text);

// The line formatted printf-style with the values (type-checked, see
// base/printf.h).
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Line(qv::Printf(format, args...));
}

}  // namespace qv::plainlog
