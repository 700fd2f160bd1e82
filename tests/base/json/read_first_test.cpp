#include <gtest/gtest.h>

#include <deque>

#include <boost/json/serialize.hpp>

#include "base/json/reader.h"

namespace qv::json {
namespace {

// Gives its pieces one per read, then end of stream (or a failure).
struct Pieces : io::Reader {
  std::deque<std::string> pieces;
  Error end = Eof();
  size_t reads = 0;
  io::IoResult Read(std::span<uint8_t> buf) override {
    ++reads;
    if (pieces.empty()) return {0, end};
    std::string p = pieces.front();
    pieces.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    return {p.size(), {}};
  }
};

TEST(JsonReadFirst, StopsAtTheFirstValue) {
  struct Case {
    std::vector<std::string> pieces;
    const char* want;  // serialized value, or an error text
  } cases[] = {
      {{"{\"a\":", "1}", "{\"never\":read}"}, "{\"a\":1}"},
      {{"  [1,2] ", "garbage"}, "[1,2]"},
      {{"{}{}"}, "{}"},
      {{"12"}, "12"},  // a number ends with the stream
      {{" \n"}, "EOF"},
      {{"{\"a\":"}, "json: unexpected EOF"},
      {{"<html>"}, "json: invalid syntax"},
  };
  for (const auto& c : cases) {
    Pieces r;
    r.pieces.assign(c.pieces.begin(), c.pieces.end());
    auto v = ReadFirst(r);
    EXPECT_EQ(v ? boost::json::serialize(*v) : v.error().Text(), c.want) << c.pieces[0];
  }
  Pieces r;
  r.pieces = {"{\"a\":1}", "more"};
  ASSERT_TRUE(ReadFirst(r));
  EXPECT_EQ(r.reads, 1u);
  EXPECT_EQ(r.pieces.size(), 1u);
}

TEST(JsonReadFirst, PassesReadFailures) {
  Pieces r;
  r.pieces = {"{\"a\""};
  r.end = ErrTimeout();
  auto v = ReadFirst(r);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Timeout());
}

// A value whose last byte ends a read, or comes alone in the next one.
TEST(JsonReadFirst, ValueEndingAtAReadBoundary) {
  const std::string head = "{\"code\":0,\"msg\":\"", tail = "\",\"data\":{\"count\":2}}";
  for (size_t size : {4096, 4097, 8192, 8193}) {
    std::string text = head + std::string(size - head.size() - tail.size(), 'a') + tail;
    Pieces r;
    for (size_t at = 0; at < text.size(); at += 4096) r.pieces.push_back(text.substr(at, 4096));
    auto v = ReadFirst(r);
    ASSERT_TRUE(v.has_value()) << size << ": " << v.error().Text();
    EXPECT_EQ(boost::json::serialize(*v), text) << size;
  }
}

// Escapes of lone UTF-16 surrogates read as U+FFFD, in whole texts and in
// streams cut anywhere.
TEST(JsonReader, LoneSurrogatesReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // serialized
  } cases[] = {
      {"lone high", R"(["a\ud800b"])", "[\"a" + fffd + "b\"]"},
      {"lone low", R"(["\uDC00"])", "[\"" + fffd + "\"]"},
      {"reversed pair", R"(["\udc00\ud800"])", "[\"" + fffd + fffd + "\"]"},
      {"valid pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"high before a pair", R"(["\ud800\ud83d\ude00"])", "[\"" + fffd + "\xF0\x9F\x98\x80\"]"},
      {"high before another escape", R"(["\ud800\n"])", "[\"" + fffd + "\\n\"]"},
      {"escaped backslash", R"(["\\ud800"])", R"(["\\ud800"])"},
      {"in a key", R"({"\udfff":1})", "{\"" + fffd + "\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = Parse(c.in);
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    EXPECT_EQ(boost::json::serialize(*whole), c.want);
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      Pieces r;
      r.pieces = {c.in.substr(0, cut), c.in.substr(cut)};
      auto v = ReadFirst(r);
      ASSERT_TRUE(v.has_value()) << cut << ": " << v.error().Text();
      EXPECT_EQ(boost::json::serialize(*v), c.want) << cut;
    }
  }
  // A complete value is not held back by an escape that looks like a high
  // surrogate's: nothing more is read.
  Pieces r;
  r.pieces = {R"(["\ud800"])", "never read"};
  ASSERT_TRUE(ReadFirst(r).has_value());
  EXPECT_EQ(r.pieces.size(), 1u);
}

}  // namespace
}  // namespace qv::json
