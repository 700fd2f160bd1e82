// Parsing JSON texts into Boost.JSON values, strictly (no comments, no
// trailing commas, nesting up to kMaxDepth levels). Bytes that are not valid
// UTF-8 inside strings are accepted as they are, like the system's peers do;
// an escape of a lone UTF-16 surrogate reads as U+FFFD, as the service
// writes it.
//
// Errors carry our own short texts and never quote the input, which may hold
// cookies, keys or passwords.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace qv::json {

using Value = boost::json::value;

inline constexpr size_t kMaxDepth = 128;

// Exactly one value; white space may surround it. An empty or truncated text
// fails with an UnexpectedEofError ("json: unexpected EOF"); anything but
// white space after the value fails with "json: invalid data after top-level
// value".
Result<Value> Parse(std::string_view text);

// The first value of a text and where the rest begins, like reading one value
// from a stream: "1 2" and "{}x" both give a value. A text of white space only
// fails with Eof() (no value at all); a truncated value with an
// UnexpectedEofError.
struct FirstValue {
  Value value;
  // Offset of the first byte that is not white space after the value (the
  // text's size when nothing follows).
  size_t rest = 0;
};
Result<FirstValue> ParseFirst(std::string_view text);

// The first value of a stream, reading no further than the chunk that
// completes it: what follows is neither read nor checked. A stream that ends
// before any value gives Eof(), one that ends inside a value an
// UnexpectedEofError; a failed read gives the reader's error.
Result<Value> ReadFirst(io::Reader& r);

}  // namespace qv::json
