// JSON string quoting with the system's escaping rules: '<', '>' and '&' as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, control characters as
// \n \r \t or \u00XX, and every byte that is not valid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace qv::json {

void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace qv::json
