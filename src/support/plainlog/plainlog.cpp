#include "support/plainlog/plainlog.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace qv::plainlog {

void Line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  if (line.back() != '\n') line += '\n';
  // One write per line, so lines of several threads never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(2, rest.data(), rest.size());
    if (w <= 0) return;
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace qv::plainlog
