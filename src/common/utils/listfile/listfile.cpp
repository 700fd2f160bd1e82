/*
 * Takes apart a digest-prefixed list text without copying it. CheckDigest yields a view of the
 * text behind the digest, ScanLines cuts such a text into lines, and HeaderVersion reads the
 * number from a header line. The views point into the caller's buffer, which must outlive them.
 */
#include "common/utils/listfile/listfile.h"

#include <charconv>

#include "base/log.h"
#include "common/utils/crypto/crypto.h"

namespace qv::listfile {

Result<std::string_view> CheckDigest(std::string_view plain) {
  constexpr size_t kDigest = 64;
  if (plain.size() < kDigest) return Fail(Error::New("digest is error."));
  // The size check must come first, as substr throws when its start lies past the end.
  std::string_view text = plain.substr(kDigest);
  if (plain.substr(0, kDigest) != crypto::Sha256(text)) return Fail(Error::New("digest is error."));
  return text;
}

void ScanLines(std::string_view text, const std::function<bool(std::string_view line)>& each) {
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without an LF, lf + 1 would wrap to 0 and the loop would never end; dropping the whole text
    // ends it.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return;
    if (!each(line)) return;
  }
}

namespace {

std::string_view Trim(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

}  // namespace

std::string_view TrimSpaceCrLf(std::string_view s) { return Trim(s, " \r\n"); }
std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

Result<int64_t> HeaderVersion(std::string_view line, int64_t min, int64_t max) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    log::Error("版本号格式不正确");
    return Fail(Error::New("error version format"));
  }
  std::string_view v = line.substr(colon + 1);
  v = TrimSpaceCrLf(v.substr(0, v.find(':')));
  // A leading "+" is a sign like "-".
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  int64_t n = 0;
  // from_chars takes "-" but no "+", so "+5" is parsed as "5"; the sign comparison below refuses
  // "+-5".
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || digits.starts_with('-') != v.starts_with('-') || ec != std::errc() ||
      end != digits.data() + digits.size() || n < min || n > max) {
    bool range = ec == std::errc::result_out_of_range || (ec == std::errc() && end == digits.data() + digits.size());
    Error err = Error::New(std::string(range ? "version out of range: " : "version not a number: ") + std::string(v));
    log::Error("转换version值出错", {{"err", err}});
    return Fail(Error::New("error version value"));
  }
  return n;
}

}  // namespace qv::listfile
