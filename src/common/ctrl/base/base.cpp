/*
 * Holds the process-wide control-service arguments and sends one control request over a list of
 * round trippers until one of them settles it. InitCtrlArgs publishes an immutable snapshot that
 * GetCtrlArgs hands out. CtrlRoundTripPostBody adds the JSON content type and passes on to
 * ctrlRoundTrip, which takes its transports as a parameter and does not consult the stored
 * arguments.
 */
#include "common/ctrl/base/base.h"

#include <atomic>

#include "base/log.h"
#include "common/err/err.h"

namespace qv::ctrl {

namespace {

// Never destroyed: its round trippers' connections must not be torn down
// while the process exits under live threads.
std::atomic<std::shared_ptr<const CtrlArgs>>& Instance() {
  static auto* args = new std::atomic<std::shared_ptr<const CtrlArgs>>();
  return *args;
}

}  // namespace

std::shared_ptr<const CtrlArgs> InitCtrlArgs(http::Url url, std::vector<http::RoundTripperPtr> rts,
                                             Duration response_timeout) {
  auto args = std::make_shared<const CtrlArgs>(CtrlArgs{std::move(url), std::move(rts), response_timeout});
  // The swap is atomic, and a caller still holding an earlier snapshot keeps it alive and
  // unchanged until it lets go.
  Instance().store(args);
  return args;
}

std::shared_ptr<const CtrlArgs> GetCtrlArgs() { return Instance().load(); }

Result<http::Response> ctrlRoundTrip(const std::vector<http::RoundTripperPtr>& rts, std::string_view url,
                                     std::string_view method, const HeaderMap& header, std::string_view body,
                                     Duration response_timeout) {
  const Error all_failed = Error::New("all transport failed");
  if (rts.empty()) return Fail(all_failed);
  for (const auto& rt : rts) {
    // Every try gets a new request with its own copy of the body, so nothing a failed attempt used
    // up carries over.
    auto req = http::NewRequest(method, url, std::string(body));
    if (!req) return Fail(req.error());
    for (const auto& [k, v] : header) req->header.set(http::CanonicalHeaderKey(k), v);
    // Counted afresh per attempt: three transports at 60 s can hold the caller for about 180 s.
    req->deadline = After(response_timeout);
    auto resp = rt->RoundTrip(*req);
    if (!resp) {
      log::Error("ctrl::RoundTrip roundtrip", {{"dest", std::string(url)}, {"err", resp.error()}});
      continue;
    }
    if (resp->status == 200) return resp;
    (void)resp->body->Close();
    // 204, 404 and 500 all end the loop here as errors; 503 falls through to the next transport.
    if (resp->status <= 500) return Fail(err::ErrorStatus(resp->status));
    log::Error("ctrl::RoundTrip status code", {{"status_code", resp->status}});
  }
  return Fail(all_failed);
}

Result<http::Response> CtrlRoundTripPostBody(const std::vector<http::RoundTripperPtr>& rts, std::string_view url,
                                             std::optional<HeaderMap> header, std::string body,
                                             Duration response_timeout) {
  HeaderMap h = header ? std::move(*header) : HeaderMap();
  h["Content-Type"] = "application/json";
  return ctrlRoundTrip(rts, url, "POST", h, body, response_timeout);
}

}  // namespace qv::ctrl
