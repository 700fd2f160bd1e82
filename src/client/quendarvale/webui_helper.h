// The texts and reply forms that the dashboard's JSON routes share.
//
// Replies of the JSON routes:
// - coded: response::WriteJsonResponseWithCode, the prepared envelope of a
//   result code (Chinese text unless the request's "Locale" is "en_US");
// - built: response::WriteJsonResponse of an envelope the handler fills,
//   starting from code -1 when it may fail, or from code 0, an empty text
//   and null data when it always succeeds;
// - malformed, empty and raw: below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/server.h"
#include "base/json/codec.h"
#include "base/result.h"
#include "common/http/response/response.h"

namespace qv::quendarvale {

// The most a dashboard request body may hold; the pages send a few hundred
// bytes.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

// The text a reply shows for an error:
// - a LocalError: its text in the stored locale (English when none is
//   stored);
// - a ServerRespError: the service's message as sent;
// - an ErrorStatus: the translation of its text (480 and 481 name message
//   keys; any other status gives the empty text);
// - anything else, no error included: the translation of "I_ERR_UNKNOWN".
std::string errorMessage(const Error& err);

// The request body, up to kMaxRequestBody bytes; a longer one fails.
Result<std::string> ReadRequestBody(http::ServerRequest& r);

// The request body as record T: a JSON object (within kMaxRequestBody)
// whose values fit T's fields; none for anything else, which the route
// answers with replyMalformed.
template <class T>
std::optional<T> DecodeRequest(http::ServerRequest& r) {
  auto body = ReadRequestBody(r);
  if (!body) return std::nullopt;
  auto value = json::Parse(*body);
  if (!value || !value->is_object()) return std::nullopt;
  T out{};
  if (json::DecodeValue(*value, out)) return std::nullopt;
  return out;
}

// A body that cannot be read or is not the expected JSON: 400, plain text.
void replyMalformed(http::ResponseWriter& w);
// The prepared envelope of a result code (coded reply).
void replyCoded(const http::ServerRequest& r, http::ResponseWriter& w, int64_t code);
// A built envelope with code, msg and null data.
void replyEnvelope(const http::ServerRequest& r, http::ResponseWriter& w, int64_t code, std::string msg);
// A built envelope of code 0, an empty text and data.
template <class T>
void replyData(const http::ServerRequest& r, http::ResponseWriter& w, T data) {
  (void)response::WriteJsonResponse(r, w, response::JsonResponse<T>{0, "", std::move(data)});
}
// 200 and no body: the pages take it as nothing to do.
void replyEmpty(http::ResponseWriter& w);
// JSON bytes without the envelope, labelled as plain text as content
// detection would; the pages parse them themselves.
void replyRaw(http::ResponseWriter& w, std::string_view bytes);
// A status with a plain-text body.
void replyText(http::ResponseWriter& w, int status, std::string_view text);

}  // namespace qv::quendarvale
