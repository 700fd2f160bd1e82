#include "common/utils/token/token.h"

#include <openssl/rand.h>

#include <cstdint>

namespace qv::token {

Result<std::string> RandomToken(size_t n) {
  constexpr unsigned kSize = kTokenAlphabet.size();
  // Bytes at or above the largest multiple of the alphabet's size would
  // favour its first characters; they are drawn again.
  constexpr unsigned kLimit = 256 / kSize * kSize;
  std::string out;
  out.reserve(n);
  uint8_t buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) return Fail(Error::New("random token: random source failed"));
    for (uint8_t b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kTokenAlphabet[b % kSize]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace qv::token
