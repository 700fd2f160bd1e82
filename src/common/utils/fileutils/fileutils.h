// File-system helpers of the client.
#pragma once

#include <string_view>

#include "base/result.h"

namespace qv::fileutils {

// true when the path exists; false without error when it does not; any
// other failure (access denied, a NUL in the path) is returned.
Result<bool> PathExists(std::string_view path);

// Gives a file the hidden attribute (platform::SetFileHidden): a missing file
// fails with the "not found" error and nothing is created.
Error SetFileHidden(std::string_view path);

// Creates a folder and every missing parent, each with the mode given (less
// the process's umask); folders already there are left as they are.
Error MkdirAll(std::string_view path, unsigned mode);

}  // namespace qv::fileutils
