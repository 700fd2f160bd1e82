// The running program as the operating system names it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::platform {

// The system the program was built for, as the control service names
// systems: "windows" or "linux".
std::string_view OsName();

// The full path of the running program's executable file (here the target
// of /proc/self/exe).
Result<std::string> ExecutablePath();

}  // namespace qv::platform
