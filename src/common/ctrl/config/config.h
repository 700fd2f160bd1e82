// The service-wide settings for clients.
//
// The reply holds the upload account's credentials (LogSftpUserConfig): it
// is never logged.
#pragma once

#include "base/result.h"
#include "common/ctrl/path/config.h"

namespace qv::ctrl {

// "/director/global/config", body null, no cookie headers; the whole body as
// exactly one JSON value, pass-through decoding.
Result<path::RemoteConfigReply> GetServerGlobalConfig();

}  // namespace qv::ctrl
