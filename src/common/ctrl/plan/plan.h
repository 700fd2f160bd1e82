// The plans on sale.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "common/ctrl/path/plan.h"

namespace qv::ctrl {

// "/director/plan/list", body {}, no cookie headers, standard decoding: the
// reply's plans (empty or none as the reply has them).
Result<std::optional<std::vector<path::Plan>>> DirectorPlan();

}  // namespace qv::ctrl
