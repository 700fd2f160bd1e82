/*
 * Sends delay, server-switch and problem reports. The ping report goes out with cookie headers and
 * returns a decoded record. The other two copy their arguments into a request, send it without
 * cookie headers and let CodeOnlyDecoding reduce the answer to an Error.
 */
#include "common/ctrl/report/report.h"

#include "common/ctrl/director/director.h"

namespace qv::ctrl {

namespace {

// Success is code 0; the data is not read.
Error CodeOnlyDecoding(Result<http::Response> resp) {
  if (!resp) return resp.error();
  // RawValue leaves the data as JSON text, so one helper serves replies whatever their data looks
  // like.
  auto env = ReadReply<json::RawValue>(*resp, Reading::kStreaming);
  if (!env) return env.error();
  if (env->Code != 0) return err::NewServerRespError(env->Code, env->Msg);
  return {};
}

}  // namespace

Result<path::PingReportReply> DirectorPingReport(const path::PingReportRequest& req) {
  return PassThroughDecoding<path::PingReportReply>(DirectorRequest("/director/report/ping", req, true));
}

// The parameters share one type, so a swapped pair still compiles: the name precedes the address
// here, but follows it in the request.
Error DirectorUserSwitchProxy(std::string_view user_cookie, std::string_view dev_cookie,
                              std::string_view server_name, std::string_view server_addr) {
  path::ReportUserSwitchProxyRequest req;
  req.ServerAddr = std::string(server_addr);
  req.ServerName = std::string(server_name);
  req.UserCookie = std::string(user_cookie);
  req.DevCookie = std::string(dev_cookie);
  return CodeOnlyDecoding(DirectorRequest("/director/report/proxy/switch", req, false));
}

// Seven views of one type: type comes after description here, yet before FilePath in the record.
Error DirectorReportProblem(std::string_view username, std::string_view mail, std::string_view file_path,
                            std::string_view description, std::string_view type, std::string_view os,
                            std::string_view client_version) {
  path::ReportProblemRequest req;
  req.Username = std::string(username);
  req.UserMail = std::string(mail);
  req.Type = std::string(type);
  req.FilePath = std::string(file_path);
  req.Description = std::string(description);
  req.Os = std::string(os);
  req.ClientVersion = std::string(client_version);
  return CodeOnlyDecoding(DirectorRequest("/director/report/problem", req, false));
}

}  // namespace qv::ctrl
