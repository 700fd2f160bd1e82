// File-system pieces that depend on the operating system.
//
// Errors are SysError values (wrapped with the operation and path, like
// "open /x/y: no such file or directory"), so callers test the kind with
// As<SysError>()->code().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::platform {

// The current user's home folder: $HOME when set and not empty, else the
// user's entry in the password database.
Result<std::string> HomeDir();

// Gives a file the hidden attribute. A name that begins with a dot is hidden
// already on this system, so only the file's existence is checked; the
// errors are those of the file system (ENOENT for a missing file, EINVAL for
// a path holding a NUL character). Nothing is created.
Error SetFileHidden(std::string_view path);

// The whole content of a file; a file of more than limit bytes fails with
// EFBIG before its content is read.
Result<std::string> ReadFile(std::string_view path, size_t limit = SIZE_MAX);

// Replaces a file's content in one step: the data goes into a new file beside
// it (path + ".new", created with the given mode), is flushed to the disk,
// and the new file is renamed over the old one. A crash or a full disk leaves
// either the old content or the new, never a mix or an empty file. On
// failure the new file is removed.
Error ReplaceFile(std::string_view path, std::string_view data, unsigned mode);

}  // namespace qv::platform
