// The control-service arguments and the transport of control requests: a
// POST tried over the fronting round trippers in order until one gives a
// usable answer.
//
// Header names go on the wire in canonical form ("locale" as "Locale",
// "cookie_user_c" as "Cookie_user_c"). Each attempt has a response time-out
// (a setting, 60 s by default) after which it counts as a transport failure,
// so an answer that never comes cannot hold a caller for ever.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/message.h"
#include "base/json/codec.h"

namespace qv::ctrl {

using HeaderMap = std::map<std::string, std::string>;

inline constexpr Duration kDefaultResponseTimeout = std::chrono::seconds(60);
// The most a reply body may hold: a service (or what poses as one) cannot
// make us keep more, nor decode it.
inline constexpr size_t kMaxReplyBody = 16 << 20;

struct CtrlArgs {
  // The service's base URL; each request replaces its path.
  http::Url DirectorCtrlUrl;
  // The fronting round trippers, tried in this order.
  std::vector<http::RoundTripperPtr> DirectorCtrlRT;
  // Time one attempt may take, the reading of its response body included.
  Duration ResponseTimeout = kDefaultResponseTimeout;
};

// Makes the arguments and stores them as the process-wide instance.
std::shared_ptr<const CtrlArgs> InitCtrlArgs(http::Url url, std::vector<http::RoundTripperPtr> rts,
                                             Duration response_timeout = kDefaultResponseTimeout);
// The process-wide instance (null before InitCtrlArgs).
std::shared_ptr<const CtrlArgs> GetCtrlArgs();

// One request over rts, first to last, each tried at most once with the
// whole body:
//  - a transport failure (or the response time-out) logs "ctrl::RoundTrip
//    roundtrip" and tries the next;
//  - status 200 gives the response (the caller reads and closes its body);
//  - any other status up to 500 gives err::ErrorStatus at once;
//  - a status above 500 logs "ctrl::RoundTrip status code" and tries the next;
//  - none left (or none at all): "all transport failed".
Result<http::Response> ctrlRoundTrip(const std::vector<http::RoundTripperPtr>& rts, std::string_view url,
                                     std::string_view method, const HeaderMap& header, std::string_view body,
                                     Duration response_timeout = kDefaultResponseTimeout);

// The JSON text sent for an object: its encoding, or nothing when it cannot
// be encoded; no object (nullptr) is sent as null.
template <class T>
std::string EncodeRequestBody(const T& obj) {
  auto text = json::Encode(obj);
  return text ? std::move(*text) : std::string();
}
inline std::string EncodeRequestBody(std::nullptr_t) { return "null"; }

// POSTs an already encoded object as JSON ("Content-Type" set).
Result<http::Response> CtrlRoundTripPostBody(const std::vector<http::RoundTripperPtr>& rts, std::string_view url,
                                             std::optional<HeaderMap> header, std::string body,
                                             Duration response_timeout = kDefaultResponseTimeout);

// POSTs obj (a record, or nullptr) encoded as JSON.
template <class T>
Result<http::Response> CtrlRoundTripPostObject(const std::vector<http::RoundTripperPtr>& rts, std::string_view url,
                                               std::optional<HeaderMap> header, const T& obj,
                                               Duration response_timeout = kDefaultResponseTimeout) {
  return CtrlRoundTripPostBody(rts, url, std::move(header), EncodeRequestBody(obj), response_timeout);
}

}  // namespace qv::ctrl
