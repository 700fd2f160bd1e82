// The proxy-server list and the white list of the control service.
//
// The server list holds the servers' keys in their arguments: neither the
// reply nor any server's arguments are ever logged.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "common/ctrl/path/proxy.h"

namespace qv::ctrl {

// The servers, leaving out those req names ("/director/server/list", cookie
// headers). Pass-through decoding of the first JSON value: request errors
// (an ErrorStatus included) and decoding errors unchanged, a code other than
// 0 or no data a ServerRespError.
Result<path::ServerListReply> DirectorServerList(const path::ServerListRequest& req);

// The hosts that go direct, when the service holds a list newer than version
// ("/director/whitelist", cookie headers, decoded as DirectorServerList).
Result<path::WhiteListReply> DirectorWhiteList(int64_t version);

}  // namespace qv::ctrl
