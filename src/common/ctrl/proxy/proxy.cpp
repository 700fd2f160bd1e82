/*
 * Asks for the server list and the white list, both with cookie headers, and leaves errors and the
 * unwrapping of the data to PassThroughDecoding.
 */
#include "common/ctrl/proxy/proxy.h"

#include "common/ctrl/director/director.h"

namespace qv::ctrl {

Result<path::ServerListReply> DirectorServerList(const path::ServerListRequest& req) {
  return PassThroughDecoding<path::ServerListReply>(DirectorRequest("/director/server/list", req, true));
}

Result<path::WhiteListReply> DirectorWhiteList(int64_t version) {
  return PassThroughDecoding<path::WhiteListReply>(
      DirectorRequest("/director/whitelist", path::WhiteListReq{version}, true));
}

}  // namespace qv::ctrl
