// Handing a dashboard address to the user's default browser.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::quendarvale {

// Asks the system to open url with its default handler and reports the
// opener's failure; callers log it as "open view error".
Error OpenView(std::string_view url);

// Opens the connect page of a running instance, given that instance's base
// URL (read from the instance file, so written by another process): only a
// URL of the exact form a dashboard hands out, "http://localhost:PORT/"
// followed by 32 lower-case letters or digits and "/", is opened, followed
// by "connect"; anything else is refused with "not a dashboard address".
Error CallAppView(std::string_view base_url);

}  // namespace qv::quendarvale
