// Control-service calls: the request to a "/director/..." path with the
// cookie and locale headers, and the two ways of reading its reply.
//
// Reply reading: the body goes into a response::JsonResponse whose Data
// starts as an empty T. Streaming reading decodes the first JSON value as it
// arrives and ignores what follows; whole-body reading reads to the end (a
// failure on the way is not reported of its own: what came is decoded) and
// accepts exactly one JSON value. The body is closed in every case. Either
// way a body past kMaxReplyBody fails ("reply body larger than 16777216
// bytes") before anything more of it is read or decoded.
//
// Cookie headers and request bodies are never logged.
#pragma once

#include <string>
#include <string_view>

#include "common/ctrl/base/base.h"
#include "common/err/err.h"
#include "common/http/response/response.h"

namespace qv::ctrl {

// The cookie headers of the stored user and device: "cookie_user_c" and
// "cookie_device_c" with their control cookies, each when stored (the
// device's even when empty); "request cookie is nil" when neither is.
Result<HeaderMap> getDirectorCookie();

// POSTs body (JSON text) to path of the process-wide base URL, with the
// stored locale ("en-US" when none is stored) and, when need_cookie, the
// cookie headers (none when nothing is stored). Gives a status-200 response.
Result<http::Response> DirectorRequestBody(std::string_view path, std::string body, bool need_cookie);

template <class T>
Result<http::Response> DirectorRequest(std::string_view path, const T& obj, bool need_cookie) {
  return DirectorRequestBody(path, EncodeRequestBody(obj), need_cookie);
}

enum class Reading { kStreaming, kWholeBody };

// The body to its end or first failure (which is not reported of its own:
// what came is the result); fails past kMaxReplyBody. The body stays open.
Result<std::string> ReadWholeReply(http::Body& body);

// The reply's JSON value (see above); the body is closed.
Result<json::Value> ReadReplyValue(http::Response& resp, Reading reading);

template <class T>
Result<response::JsonResponse<T>> ReadReply(http::Response& resp, Reading reading) {
  auto v = ReadReplyValue(resp, reading);
  if (!v) return Fail(v.error());
  response::JsonResponse<T> env;
  env.Data.emplace();
  if (auto e = json::DecodeValue(*v, env)) return Fail(e);
  return env;
}

// Standard decoding: a failed request gives "I_ERR_REQ_FAILED", an
// undecodable reply "I_ERR_REP_FAILED", a code other than 0 a
// ServerRespError, no data "I_ERR_REP_FAILED".
template <class T>
Result<T> StandardDecoding(Result<http::Response> resp, Reading reading = Reading::kStreaming) {
  if (!resp) return Fail(err::LocalError("I_ERR_REQ_FAILED"));
  auto env = ReadReply<T>(*resp, reading);
  if (!env) return Fail(err::LocalError("I_ERR_REP_FAILED"));
  if (env->Code != 0) return Fail(err::NewServerRespError(env->Code, env->Msg));
  if (!env->Data) return Fail(err::LocalError("I_ERR_REP_FAILED"));
  return std::move(*env->Data);
}

// Pass-through decoding: the request's error and the decoding error
// unchanged; a code other than 0 or no data a ServerRespError.
template <class T>
Result<T> PassThroughDecoding(Result<http::Response> resp, Reading reading = Reading::kStreaming) {
  if (!resp) return Fail(resp.error());
  auto env = ReadReply<T>(*resp, reading);
  if (!env) return Fail(env.error());
  if (env->Code != 0 || !env->Data) return Fail(err::NewServerRespError(env->Code, env->Msg));
  return std::move(*env->Data);
}

}  // namespace qv::ctrl
