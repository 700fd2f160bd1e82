// The computer's identity as the operating system reports it.
#pragma once

#include <string>

#include "base/result.h"

namespace qv::platform {

// The computer's name (the host name); it may be empty.
Result<std::string> ComputerName();

}  // namespace qv::platform
