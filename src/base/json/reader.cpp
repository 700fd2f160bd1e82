#include "base/json/reader.h"

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>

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

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

Result<FirstValue> ParseFirst(std::string_view text) {
  if (SkipSpace(text, 0) == text.size()) return Fail(Eof());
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
  char buf[4096];
  for (;;) {
    auto res = r.Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
    std::string_view chunk(buf, res.n);
    if (!started) {
      size_t at = SkipSpace(chunk, 0);
      started = at < chunk.size();
      chunk.remove_prefix(at);
    }
    if (!chunk.empty()) {
      boost::system::error_code ec;
      p.write_some(chunk.data(), chunk.size(), ec);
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
