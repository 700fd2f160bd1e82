// Random texts for secrets that travel in URLs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::token {

// The characters of RandomToken.
inline constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// n characters, each drawn independently and uniformly from kTokenAlphabet
// with the system's cryptographic random source. Fails only when that
// source fails.
Result<std::string> RandomToken(size_t n);

}  // namespace qv::token
