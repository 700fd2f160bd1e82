/*
 * Writes a cookie as one fixed JSON text, with both values quoted and escaped.
 */
#include "common/auth/cookie.h"

#include "base/json/quote.h"

namespace qv::auth {

std::string Cookie::String() const {
  std::string out = "{\"Type\":";
  json::AppendQuoted(out, Type);
  out += ",\"Value\":";
  json::AppendQuoted(out, Value);
  out += '}';
  return out;
}

}  // namespace qv::auth
