#include "common/utils/email/email.h"

#include <cstddef>
#include <cstdint>

namespace qv::email {

namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

size_t NameRun(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && NameChar(s[i])) ++i;
  return i - from;
}

// The width of the UTF-8 sequence at s[i]; 1 for a byte that begins no
// valid sequence.
size_t CharWidth(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return 2;
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    // No overlong forms and no surrogates.
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F)) return 1;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    if ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F)) return 1;
    return 4;
  }
  return 1;
}

}  // namespace

bool CheckEmail(std::string_view text) {
  size_t local = NameRun(text, 0);
  if (local == 0 || local >= text.size() || text[local] != '@') return false;
  size_t at = local + 1;
  size_t domain = NameRun(text, at);
  if (domain == 0) return false;
  // The pair may take two characters of the run itself ("a@bcd")...
  if (domain >= 3) return true;
  // ...or follow the run: a character that is no line end, then a name
  // character ("a@b.c").
  size_t next = at + domain;
  if (next >= text.size() || text[next] == '\n') return false;
  size_t after = next + CharWidth(text, next);
  return after < text.size() && NameChar(text[after]);
}

}  // namespace qv::email
