// The reply envelope {code, msg, data} of the control service and of the
// dashboard's JSON replies, the result-code tables, and the dashboard's
// writers of envelopes.
//
// The tables (one Simplified Chinese with 36 codes, one English with 31) and
// the prepared replies built from them are constant and read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/http/server.h"
#include "base/json/codec.h"

namespace qv::response {

// Data of type T: a record with a field table, or json::RawValue for any
// JSON. Reading a reply starts from Data holding an empty record: "data"
// as an object fills it, null empties Data, and an absent "data" leaves the
// empty record (which counts as data).
template <class T>
struct JsonResponse {
  int64_t Code = 0;
  std::string Msg;
  std::optional<T> Data;
};

// Code -> message.
const std::map<int64_t, std::string>& ChineseCodeTable();
const std::map<int64_t, std::string>& EnglishCodeTable();
// Code -> the bytes {"code":N,"msg":M,"data":null}.
const std::map<int64_t, std::string>& ChinesePrepared();
const std::map<int64_t, std::string>& EnglishPrepared();

// The request's "Locale" header, empty when absent.
std::string GetLangFromRequest(const http::ServerRequest& r);
// The English prepared table for exactly "en_US", the Chinese one otherwise.
const std::map<int64_t, std::string>& SelectLang(const http::ServerRequest& r);

// Answers with the prepared reply of code in the request's language (status
// 200, "application/json; charset=utf-8"). A code the table lacks writes no
// body and gives "invalid code".
net::IoResult WriteJsonResponseWithCode(const http::ServerRequest& r, http::ResponseWriter& w, int64_t code);

// Answers with the envelope as JSON and a newline.
template <class T>
Error WriteJsonResponse(const http::ServerRequest&, http::ResponseWriter& w, const JsonResponse<T>& env) {
  w.Header().set("Content-Type", "application/json; charset=utf-8");
  auto text = json::Encode(env);
  if (!text) return text.error();
  return w.Write(*text + "\n").err;
}

}  // namespace qv::response

namespace qv {
template <class T>
struct json::Fields<response::JsonResponse<T>> {
  using E = response::JsonResponse<T>;
  static constexpr auto kFields = std::make_tuple(F("code", &E::Code), F("msg", &E::Msg), F("data", &E::Data));
};
}  // namespace qv
