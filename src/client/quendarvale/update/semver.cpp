/*
 * Parses strict version texts and orders them. ParseSemVer peels the text from the right, build
 * first, then pre-release, and hands the remaining three numbers to Number; any bad part makes the
 * whole text no version. Compare relies on the parser's ban on leading zeroes when it orders
 * numeric identifiers by length.
 */
#include "client/quendarvale/update/semver.h"

#include <algorithm>
#include <charconv>

namespace qv::update {

namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// Reads s[0], so callers must have ruled out an empty text first. "0" passes, "01" does not.
bool NoLeadingZero(std::string_view s) { return s.size() == 1 || s[0] != '0'; }

std::optional<uint64_t> Number(std::string_view s) {
  if (!IsDigits(s) || !NoLeadingZero(s)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number past 64 bits, such as 18446744073709551616, is refused here rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives at least one part and keeps empty ones: "1..2" becomes "1", "" and "2", and the callers'
// checks then refuse the empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numeric identifiers stay text, so they may be longer than a uint64_t can hold.
int CompareIdentifier(std::string_view a, std::string_view b) {
  bool na = IsDigits(a), nb = IsDigits(b);
  if (na && nb) {
    // Without leading zeroes the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  SemVer v;
  // The build goes first because it may contain "-": in "1.0.0+a-b" that dash starts no
  // pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : Split(text.substr(plus + 1), '.')) {
      if (!IsIdentifier(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : Split(text.substr(dash + 1), '.')) {
      if (!IsIdentifier(id) || (IsDigits(id) && !NoLeadingZero(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = Split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = Number(core[0]), minor = Number(core[1]), patch = Number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // 1.0.0-rc.1 is lower than 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifier(a.pre[i], b.pre[i])) return c;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace qv::update
