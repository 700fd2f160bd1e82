/*
 * Divides by 1024 at most twice; zero and negative counts never enter the loop and stay in B.
 */
#include "common/utils/bytes/bytes.h"

#include <fmt/format.h>

namespace qv::bytes {

std::string ByteCountToShow(int64_t b) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB"};
  double x = static_cast<double>(b);
  size_t unit = 0;
  while (unit < 2 && x > 1024) {
    x /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f}{}", x, kUnits[unit]);
}

}  // namespace qv::bytes
