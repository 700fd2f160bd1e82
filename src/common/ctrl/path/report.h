// Report records: latency, server switches and problem reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/codec.h"
#include "common/ctrl/path/proxy.h"

namespace qv::path {

// Holds the bodies of three reports: measured delay, a switch of server, and a problem described
// by the user. The ping report has a reply record, decoded by DirectorPingReport. The other two
// have none, because their senders look only at the reply's code.
struct PingReportRequest {
  std::string ServerAddr;
  std::string ServerName;
  uint32_t Ping = 0;  // average delay, milliseconds
  std::string ClientIP;
};

struct PingReportReply {
  // The server's Args hold its key, so this reply must stay out of log text. Test the optional
  // before use.
  std::optional<ProxyInfo> Server;
};

// The cookies are the plain control-cookie values.
struct ReportUserSwitchProxyRequest {
  std::string ServerAddr;
  std::string ServerName;
  // Both cookies travel in the body, since DirectorUserSwitchProxy sends its request without
  // cookie headers.
  std::string UserCookie;
  std::string DevCookie;
};

// Carries the archive's path and not its content, so the upload has to come before the report if
// the path is to name a file.
struct ReportProblemRequest {
  std::string Username;
  std::string UserMail;
  std::string Type;
  std::string FilePath;  // the uploaded archive's path on the upload server
  std::string Description;
  std::string Os;
  std::string ClientVersion;
};

}  // namespace qv::path

namespace qv {
template <>
struct json::Fields<path::PingReportRequest> {
  using T = path::PingReportRequest;
  static constexpr auto kFields = std::make_tuple(F("server_addr", &T::ServerAddr), F("server_name", &T::ServerName),
                                                  F("ping", &T::Ping), F("client_ip", &T::ClientIP));
};
template <>
struct json::Fields<path::PingReportReply> {
  static constexpr auto kFields = std::make_tuple(F("server", &path::PingReportReply::Server));
};
template <>
struct json::Fields<path::ReportUserSwitchProxyRequest> {
  using T = path::ReportUserSwitchProxyRequest;
  static constexpr auto kFields = std::make_tuple(F("server_addr", &T::ServerAddr), F("server_name", &T::ServerName),
                                                  F("user_cookie", &T::UserCookie), F("dev_cookie", &T::DevCookie));
};
template <>
struct json::Fields<path::ReportProblemRequest> {
  using T = path::ReportProblemRequest;
  // "usermail" and "filepath" are single words, unlike "client_version".
  static constexpr auto kFields =
      std::make_tuple(F("username", &T::Username), F("usermail", &T::UserMail), F("type", &T::Type),
                      F("filepath", &T::FilePath), F("description", &T::Description), F("os", &T::Os),
                      F("client_version", &T::ClientVersion));
};
}  // namespace qv
