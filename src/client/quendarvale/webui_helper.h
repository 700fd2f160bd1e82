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
#include <string_view>

#include "base/error.h"
#include "base/http/server.h"
#include "base/result.h"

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

// A body that cannot be read or is not the expected JSON: 400, plain text.
void replyMalformed(http::ResponseWriter& w);
// 200 and no body: the pages take it as nothing to do.
void replyEmpty(http::ResponseWriter& w);
// JSON bytes without the envelope, labelled as plain text as content
// detection would; the pages parse them themselves.
void replyRaw(http::ResponseWriter& w, std::string_view bytes);
// A status with a plain-text body.
void replyText(http::ResponseWriter& w, int status, std::string_view text);

}  // namespace qv::quendarvale
