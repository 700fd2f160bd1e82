// The dashboard's connection routes and the records they read and answer:
// connect and disconnect (at most one accepted change per 2 seconds), the
// connection status, the version record, the server switch (paying
// accounts, at most once per 7 seconds), the proxy-all option, the share
// button and problem reports. Also the reply and text helpers that the
// notice and payment routes share with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/json/codec.h"
#include "common/http/response/response.h"

namespace qv::quendarvale {

// The body of /settings/options.
struct settingsOption {
  std::string Id;     // "proxy-all" is the only option
  int64_t State = 0;  // 0 off, 1 on; anything else is ignored
};

// The data of /client/info. With no current proxy the first three texts
// stay empty and deviceLogged false.
struct clientInfoReply {
  std::string location;
  std::string icon;    // the server's flag code
  std::string speed;   // bytes received in the current second, "12.00KB/s"
  int64_t clientStatus = 0;  // state::Convert of the backend's state
  bool deviceLogged = false;
  std::string connected_time;  // "hh:mm:ss"; empty before the first connect
};

// The body of /problem_report.
struct ReportProblemRequest {
  std::string ProblemType;
  std::string ProblemDescription;
  std::string UserMail;
  std::string BrowserInfo;
};

// The most of a problem description that a report carries.
inline constexpr size_t kMaxProblemDescription = 500;

// The first bytes of text, at most max of them, ending on a character
// boundary of its UTF-8.
std::string CutUtf8(std::string_view text, size_t max);

// An absolute http or https URL with a host: the only addresses from the
// service that the pages are given to open.
bool IsWebAddress(std::string_view url);

// A built reply: the envelope {code, msg, data} as the handler fills it.
template <class T = json::RawValue>
void replyEnvelope(const http::ServerRequest& r, http::ResponseWriter& w, int64_t code, std::string msg,
                   std::optional<T> data = std::nullopt) {
  response::JsonResponse<T> env{code, std::move(msg), std::move(data)};
  (void)response::WriteJsonResponse(r, w, env);
}

}  // namespace qv::quendarvale

template <>
struct qv::json::Fields<qv::quendarvale::settingsOption> {
  using T = qv::quendarvale::settingsOption;
  static constexpr auto kFields = std::make_tuple(F("Id", &T::Id), F("State", &T::State));
};

template <>
struct qv::json::Fields<qv::quendarvale::clientInfoReply> {
  using T = qv::quendarvale::clientInfoReply;
  static constexpr auto kFields =
      std::make_tuple(F("location", &T::location), F("icon", &T::icon), F("speed", &T::speed),
                      F("clientStatus", &T::clientStatus), F("deviceLogged", &T::deviceLogged),
                      F("connected_time", &T::connected_time));
};

template <>
struct qv::json::Fields<qv::quendarvale::ReportProblemRequest> {
  using T = qv::quendarvale::ReportProblemRequest;
  static constexpr auto kFields =
      std::make_tuple(F("problem_type", &T::ProblemType), F("problem_description", &T::ProblemDescription),
                      F("user_mail", &T::UserMail), F("browser_info", &T::BrowserInfo));
};
