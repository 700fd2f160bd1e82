// Opening a URL with the desktop's default handler (the default browser).
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::platform {

// Starts "xdg-open" (found on PATH) with url as its one argument, never
// through a shell, and returns once it has started; the handler's own exit
// is awaited in a task of its own, and a failing one is logged as "xdg-open
// failed" with its status. Errors: those of starting the program
// ("start xdg-open: ..."), for example when it is not installed.
Error OpenURL(std::string_view url);

}  // namespace qv::platform
