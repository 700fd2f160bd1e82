#include "base/json/reader.h"

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>

#include <string>

namespace qv::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

Error Truncated() { return Wrap("json", UnexpectedEof()); }

Error FromBoost(const boost::system::error_code& ec) {
  if (ec == boost::json::error::too_deep) return Error::New("json: nesting too deep");
  if (ec == boost::json::error::incomplete) return Truncated();
  return Error::New("json: invalid syntax");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsHigh(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLow(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Whether rest (fewer than 6 bytes) may begin an escape of a low surrogate.
bool MayBeLow(std::string_view rest) {
  for (size_t k = 0; k < rest.size(); ++k) {
    char c = rest[k];
    bool ok = k == 0   ? c == '\\'
              : k == 1 ? c == 'u'
              : k == 2 ? (c == 'd' || c == 'D')
              : k == 3 ? HexValue(c) >= 0xC
                       : HexValue(c) >= 0;
    if (!ok) return false;
  }
  return true;
}

// Boost.JSON refuses escapes of lone UTF-16 surrogates, where the service's
// encoder and our own reading turn each into U+FFFD: this rewrites every
// such escape (a high one not followed by a low one, a low one alone) into
// "\ufffd" in place, keeping every offset. in_string carries the scan over
// pieces of a stream. Without end, the scan stops at an escape whose meaning
// the bytes after it still decide and returns its offset (the rest is to be
// scanned again with more bytes); else it returns s.size().
size_t FixLoneSurrogates(std::string& s, bool& in_string, bool end) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      ++i;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    if (i + 6 > s.size()) {
      // An escape cut short: the parser judges it once it is whole.
      if (!end) return i;
      break;
    }
    int v = Hex4(s, i + 2);
    if (!IsHigh(v) && !IsLow(v)) {
      i += 6;
      continue;
    }
    if (IsHigh(v)) {
      std::string_view next = std::string_view(s).substr(i + 6);
      if (next.size() < 6 && !end && MayBeLow(next)) return i;
      if (next.size() >= 6 && next[0] == '\\' && next[1] == 'u' && IsLow(Hex4(next, 2))) {
        i += 12;
        continue;
      }
    }
    s.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return s.size();
}

// Whether text holds an escape that may be of a surrogate (most texts hold
// none and are parsed as they are).
bool MayHoldSurrogates(std::string_view text) {
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    if (i + 2 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
  }
  return false;
}

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

Result<FirstValue> ParseFirst(std::string_view text) {
  if (SkipSpace(text, 0) == text.size()) return Fail(Eof());
  std::string fixed;
  if (MayHoldSurrogates(text)) {
    fixed = text;
    bool in_string = false;
    FixLoneSurrogates(fixed, in_string, true);
    text = fixed;
  }
  boost::json::stream_parser p({}, Options());
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Fail(FromBoost(ec));
  if (!p.done()) return Fail(Truncated());
  return FirstValue{p.release(), SkipSpace(text, n)};
}

Result<Value> Parse(std::string_view text) {
  auto first = ParseFirst(text);
  if (!first) return Fail(IsEof(first.error()) ? Truncated() : first.error());
  if (first->rest != text.size()) return Fail(Error::New("json: invalid data after top-level value"));
  return std::move(first->value);
}

Result<Value> ReadFirst(io::Reader& r) {
  boost::json::stream_parser p({}, Options());
  bool started = false;
  bool in_string = false;
  // Bytes read but not given to the parser yet: an escape whose meaning the
  // next bytes decide.
  std::string pending;
  char buf[4096];
  for (;;) {
    auto res = r.Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
    std::string_view chunk(buf, res.n);
    if (!started) {
      size_t at = SkipSpace(chunk, 0);
      started = at < chunk.size();
      chunk.remove_prefix(at);
    }
    pending.append(chunk);
    size_t ready = FixLoneSurrogates(pending, in_string, static_cast<bool>(res.err));
    if (ready > 0) {
      // Boost.JSON 1.81 tells a suspended parse by an end pointer equal to
      // the parser's own address: a piece ending right where the parser
      // lies (a buffer beside it on the stack) would read as unfinished. A
      // string of its own never ends there.
      std::string piece = pending.substr(0, ready);
      pending.erase(0, ready);
      boost::system::error_code ec;
      p.write_some(piece.data(), piece.size(), ec);
      if (ec) return Fail(FromBoost(ec));
      if (p.done()) return p.release();
    }
    if (IsEof(res.err)) {
      if (!started) return Fail(Eof());
      // A number at the very end is complete only now.
      boost::system::error_code ec;
      p.finish(ec);
      if (ec || !p.done()) return Fail(ec ? FromBoost(ec) : Truncated());
      return p.release();
    }
    if (res.err) return Fail(res.err);
  }
}

}  // namespace qv::json
