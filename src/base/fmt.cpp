/*
 * Turns a duration into text by choosing the unit from its magnitude and splitting whole and
 * fractional parts with integer arithmetic, so no digit is lost to rounding.
 */
#include "base/fmt.h"

#include <cstdint>

namespace qv {

namespace {

// Writes v / 10^prec with its fraction, trailing zeros trimmed.
std::string Fraction(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string s = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Puts back the leading zeros that to_string drops: 1050 with prec 3 leaves 50, padded to
    // "050", then trimmed to "05" for "1.05".
    f = std::string(static_cast<size_t>(prec) - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = Fraction(u, 3) + "µs";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t rem = u % 1'000'000'000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = Fraction(s * 1'000'000'000ULL + rem, 9) + "s";
    // Once hours show, zero minutes are kept: 3600 s gives "1h0m0s".
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace qv
