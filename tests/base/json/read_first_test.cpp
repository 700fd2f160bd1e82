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

}  // namespace
}  // namespace qv::json
