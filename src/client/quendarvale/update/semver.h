// Semantic versions (SemVer 2.0.0), strictly: three dot-separated numbers
// without leading zeroes, then an optional pre-release ("-" and
// dot-separated identifiers of [0-9A-Za-z-], numeric ones without leading
// zeroes) and an optional build ("+" and identifiers of the same
// characters). "2.2", "v2.2.0" and "02.1.0" are not versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::update {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

std::optional<SemVer> ParseSemVer(std::string_view text);

// Precedence: negative, zero or positive as a is lower than, equal to or
// higher than b. Pre-releases come before their release, identifiers
// compare numerically when both are numbers, a number before a word, more
// identifiers after fewer; the build is ignored.
int Compare(const SemVer& a, const SemVer& b);

}  // namespace qv::update
