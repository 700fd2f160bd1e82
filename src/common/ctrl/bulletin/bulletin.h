// The service's notices.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "common/ctrl/path/bulletin.h"

namespace qv::ctrl {

// The notices ("/director/bulletin/list", cookie headers, standard
// decoding): the reply's list, which may be empty or none (null). A failed
// request gives "I_ERR_REQ_FAILED", an undecodable reply or no data
// "I_ERR_REP_FAILED", a code other than 0 a ServerRespError.
Result<std::optional<std::vector<path::Bulletin>>> DirectorBulletinLists();

}  // namespace qv::ctrl
