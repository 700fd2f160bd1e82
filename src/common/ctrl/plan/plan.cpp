/*
 * Fetches the plans without cookie headers, leaves request and decoding errors to StandardDecoding
 * and moves out the list.
 */
#include "common/ctrl/plan/plan.h"

#include "common/ctrl/director/director.h"

namespace qv::ctrl {

Result<std::optional<std::vector<path::Plan>>> DirectorPlan() {
  auto reply = StandardDecoding<path::PlanListReply>(DirectorRequest("/director/plan/list", path::PlanListRequest{}, false));
  if (!reply) return Fail(reply.error());
  return std::move(reply->Plans);
}

}  // namespace qv::ctrl
