// The per-user temporary folder.
#pragma once

#include <string>

#include "base/result.h"

namespace qv::platform {

// $TMPDIR when set and not empty; else the folder "/tmp/quendarvale-<uid>",
// made with mode 0700 when missing. A folder found there is used only when
// it is a real folder (not a link), owned by this user and closed to
// everyone else; otherwise the error "temporary folder <path> is not the
// user's own".
Result<std::string> UserTempDir();

}  // namespace qv::platform
