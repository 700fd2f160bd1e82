/*
 * Fetches the service-wide client settings in a single call, handing request and decoding errors
 * to the caller unchanged.
 */
#include "common/ctrl/config/config.h"

#include "common/ctrl/director/director.h"

namespace qv::ctrl {

Result<path::RemoteConfigReply> GetServerGlobalConfig() {
  return PassThroughDecoding<path::RemoteConfigReply>(DirectorRequest("/director/global/config", nullptr, false),
                                                      Reading::kWholeBody);
}

}  // namespace qv::ctrl
