// Reports to the control service: latency, server switches and problems.
// Cookies in these reports are never logged.
#pragma once

#include <string_view>

#include "base/result.h"
#include "common/ctrl/path/report.h"

namespace qv::ctrl {

// A latency report ("/director/report/ping", cookie headers); pass-through
// decoding, so code 0 with null data is a ServerRespError with code 0.
Result<path::PingReportReply> DirectorPingReport(const path::PingReportRequest& req);

// A server switch ("/director/report/proxy/switch", no cookie headers; the
// two control cookies travel in the body as plain texts). Request and
// decoding errors unchanged; a code other than 0 a ServerRespError; code 0
// is success whatever the data.
Error DirectorUserSwitchProxy(std::string_view user_cookie, std::string_view dev_cookie,
                              std::string_view server_name, std::string_view server_addr);

// A problem report naming the uploaded archive's remote path
// ("/director/report/problem", no cookie headers); decoded as
// DirectorUserSwitchProxy.
Error DirectorReportProblem(std::string_view username, std::string_view mail, std::string_view file_path,
                            std::string_view description, std::string_view type, std::string_view os,
                            std::string_view client_version);

}  // namespace qv::ctrl
