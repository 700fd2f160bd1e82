// Writes a file only when its content differs, so a carried program or
// library that is already in place is left untouched (and never rewritten
// while another process runs or has mapped it).
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::savefile {

// Makes the file at path hold exactly data with the permission mode. An
// existing file with the same bytes is not written; only its mode is set
// when it differs. Otherwise the data goes into a new file that is renamed
// over the old one, so a reader sees the old bytes or the new, never a
// truncated or half-written file. Errors: "Unexpected error opening %s: %s"
// (the file cannot be looked at), "Unable to write to file at %s: %s".
Error Save(std::string_view path, std::string_view data, unsigned mode);

}  // namespace qv::savefile
